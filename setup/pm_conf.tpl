# ---------------- PELMO (POP3 server) settings ----------------
# Port the POP3 server listens on
pop_port 110

# Seconds a POP3 client may stay idle before it is disconnected
pop_timeout 600
