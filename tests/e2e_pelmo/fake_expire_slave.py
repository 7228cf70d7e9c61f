"""A stand-in slave process for the expiry run tests of the POP3 server:
answers "expire DROP USER ..." by user name once the file "release-USER"
exists next to the configuration (given as the only argument, as the real
slave gets it); "bad" gets an error answer at once. Every request is
appended to "requests.log" there."""

import os
import sys
import time

DIR = os.path.dirname(sys.argv[1])

for line in sys.stdin:
    words = line.split()
    if not words or words[0] == "exit":
        break
    with open(os.path.join(DIR, "requests.log"), "a") as f:
        f.write(line)
    user = words[2] if len(words) > 2 else ""
    if user == "bad":
        reply = "-ERR Expire error: no store here"
    else:
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(DIR, "release-" + user)) and time.time() < deadline:
            time.sleep(0.05)
        reply = "+OK %s Expire done 1 2" % user
    sys.stdout.write(reply + "\n")
    sys.stdout.flush()
