# ---------------- TRELK (SMTP server) settings ----------------
# Port the SMTP server listens on
smtp_port 25

# Most messages kept in the queue in memory
max_queue 1000

# Name server used for MX and address lookups
# dns_host 127.0.0.1
