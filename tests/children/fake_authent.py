#!/usr/bin/python3
# Stand-in for the outside authentication program in the lookup-pool tests:
# reads one request line at a time on standard input ("lookup ...",
# "check ...", data actions, "exit") and writes one answer line, chosen from
# a table file that is re-read for every request, so a test can change the
# answers while the process runs. Every line received is appended to a log
# file so tests can count the asks that reached a process.
#
# Usage: fake_authent.py TABLE LOG
#
# Table lines: KEY<TAB>ANSWER. KEY is the whole request line, or its first
# two words ("lookup joe@a.example"), or "*" for any request; the first
# line that fits wins; without one the answer is "-ERR unknown {user}".
# ANSWER is written as it stands (with a line feed), after these changes:
#   {user}         the request's second word
#   \r             a carriage return
# and these scripted forms:
#   !sleep N ANS   wait N seconds (fractions allowed), then answer ANS
#   !silent        never answer this request
#   !die           leave without answering
#   !lines A|B|C   several answer lines (for data actions)
#   !split A|N|B   write A, wait N seconds, then write B (one line in two parts)
# The log gets "#start PID FDS" when the process starts, where FDS lists
# its open descriptors above 2 ("-" for none), then each request line.
import os
import sys
import time

table_path, log_path = sys.argv[1], sys.argv[2]


def log(text):
    with open(log_path, "a") as f:
        f.write(text + "\n")


def open_fds():
    fds = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
            fds.append(str(fd))
        except OSError:
            pass
    return ",".join(fds) if fds else "-"


def find_answer(req):
    words = req.split(" ")
    two = " ".join(words[:2])
    user = words[1] if len(words) > 1 else ""
    try:
        with open(table_path) as f:
            rows = [l.rstrip("\n").split("\t", 1) for l in f if "\t" in l]
    except OSError:
        rows = []
    for key, ans in rows:
        if key in (req, two, "*"):
            return ans.replace("{user}", user).replace("\\r", "\r")
    return "-ERR unknown " + user


def put(text):
    sys.stdout.write(text)
    sys.stdout.flush()


fds = open_fds()  # before the log file is opened
log("#start %d %s" % (os.getpid(), fds))
for raw in sys.stdin:
    req = raw.rstrip("\n")
    log(req)
    if req == "exit":
        sys.exit(0)
    ans = find_answer(req)
    if ans.startswith("!sleep "):
        _, secs, rest = ans.split(" ", 2)
        time.sleep(float(secs))
        put(rest + "\n")
    elif ans == "!silent":
        pass
    elif ans == "!die":
        sys.exit(3)
    elif ans.startswith("!lines "):
        for line in ans[7:].split("|"):
            put(line + "\n")
    elif ans.startswith("!split "):
        first, secs, second = ans[7:].split("|", 2)
        put(first)
        time.sleep(float(secs))
        put(second + "\n")
    else:
        put(ans + "\n")
