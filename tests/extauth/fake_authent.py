"""A stand-in external authenticator for the POP3 server's tests: reads
request lines on standard input and answers on standard output, by user
name. Every start and request is appended to the log file named by the
first argument ("start PID VERSION", then the request words)."""

import os
import sys
import time

LOG = sys.argv[1]
DROP = sys.argv[2] if len(sys.argv) > 2 else "/tmp"


def note(text):
    with open(LOG, "a") as f:
        f.write(text + "\n")


def answer(words):
    cmd = words[0] if words else ""
    if cmd == "exit":
        note("exit %d" % os.getpid())
        sys.exit(0)
    if cmd == "lookup":
        return "+OK %s %s/%s 1001" % (words[1], DROP, words[1])
    if cmd != "check" or len(words) < 4:
        return "-ERR bad request"
    user, password = words[1], words[2]
    if user == "slow":
        time.sleep(3)
    if user == "late":  # the right password is answered sooner than a wrong one
        time.sleep(1.5 if password == "late-pw" else 3)
    if user == "crash":
        os._exit(3)
    if password != user + "-pw":
        return "-ERR wrong password for %s" % user
    table = {
        "dead": "-DEAD database offline",
        "weird": "maybe later",
        "sync": "+OK someone %s/sync 1001" % DROP,
        "alpha": "+OK alpha %s/alpha dave" % DROP,
        "root": "+OK root %s/root 0" % DROP,
        "nouid": "+OK nouid %s/nouid" % DROP,
        "disabled": '+OK disabled %s/disabled 1001 POPDISABLED="TRUE"' % DROP,
        "iponly": '+OK iponly %s/iponly 1001 ip="127.0.0.1"' % DROP,
        "ipother": '+OK ipother %s/ipother 1001 ip="127.0.0.12"' % DROP,
        "ipprefix": '+OK ipprefix %s/ipprefix 1001 ip="127.0.0."' % DROP,
        "dotdot": "+OK dotdot %s/../etc/x 1001" % DROP,
    }
    return table.get(user, "+OK %s %s/%s 1001\r" % (user, DROP, user))


note("start %d %s" % (os.getpid(), os.environ.get("PELMO_VERSION", "-")))
for line in sys.stdin:
    words = line.split()
    note("req %d %s" % (os.getpid(), " ".join(words)))
    sys.stdout.write(answer(words) + "\n")
    sys.stdout.flush()
