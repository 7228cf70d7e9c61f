"""A stand-in external authenticator that checks APOP digests: a request
"check USER DIGEST IP STAMP" is accepted when DIGEST is the MD5 of "<STAMP>"
followed by USER + "-pw"; the answer names a drop in the directory given as
the first argument. Every request is appended to the file named by the
second argument."""

import hashlib
import sys

DROP, LOG = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    words = line.split()
    with open(LOG, "a") as f:
        f.write(" ".join(words[:1] + words[2:]) + "\n")
    if words[:1] == ["exit"]:
        break
    if len(words) < 5 or words[0] != "check":
        print("-ERR bad request", flush=True)
        continue
    user, digest, stamp = words[1], words[2], words[4]
    good = hashlib.md5(("<%s>%s-pw" % (stamp, user)).encode()).hexdigest()
    if digest == good:
        print("+OK %s %s/%s 1001" % (user, DROP, user), flush=True)
    else:
        print("-ERR wrong digest for %s" % user, flush=True)
