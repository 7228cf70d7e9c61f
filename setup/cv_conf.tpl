# ---------------- CORVEL (list server) settings ----------------
# SMTP server the list server sends its mail through
corvel_smtp_host 127.0.0.1

# Size in bytes at which the list server starts a new log file
corvel_rotate 1000000

# Port of the list server's admin channel
corvel_port 7111
