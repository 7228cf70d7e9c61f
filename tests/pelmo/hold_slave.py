"""A stand-in slave process for the POP3 server's takeover tests: a burst
of a user whose name ends in "hold" is never answered (it leaves the file "holding" beside the
configuration; the slave stays busy until the server
ends), every other burst is answered at once without touching the store,
so that the server's own finishing step takes over what the drop holds.
Started as "hold_slave.py CONFIG" like the real slave."""

import os
import sys

for line in sys.stdin:
    words = line.split()
    if not words or words[0] == "exit":
        break
    user = words[2] if len(words) > 2 else ""
    if user.endswith("hold"):
        open(os.path.join(os.path.dirname(sys.argv[1]), "holding"), "w").close()
        continue
    sys.stdout.write("+OK %s Burst done\n" % user)
    sys.stdout.flush()
