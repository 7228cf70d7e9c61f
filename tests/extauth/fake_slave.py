"""A stand-in slave process for the POP3 server's slave-pool tests: answers
"burst DROP USER" by user name (the first burst of "hang" takes 3 s), without touching the store (the server's own
finishing step then bursts what is left). Started as
"fake_slave.py CONFIG" like the real slave."""

import os
import sys
import time

for line in sys.stdin:
    words = line.split()
    if not words or words[0] == "exit":
        break
    user = words[2] if len(words) > 2 else ""
    marker = os.path.join(os.path.dirname(sys.argv[1]), "hung-once")
    if user == "hang" and not os.path.exists(marker):  # the first burst only
        open(marker, "w").close()
        time.sleep(3)
    if user == "die":
        os._exit(0)
    if user == "other":
        reply = "+OK someone Burst done"
    elif user == "fail":
        reply = "-ERR Burst error: mdrop_check failed"
    else:
        reply = "+OK %s Burst done" % user
    sys.stdout.write(reply + "\n")
    sys.stdout.flush()
