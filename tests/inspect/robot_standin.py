#!/usr/bin/python3
"""A stand-in for the virus robot: reads "<handle> SCAN <message> <envelope>"
lines on standard input and answers by the word after "ROBOT:" in the
message file. Every request line is appended to the file named by the
first argument, so that tests can see the handles.

  CLEAN, MODIFIED, TEMPFAIL, DISCARD   the verdict (CR LF line end)
  REJECT       "<handle> REJECT bad thing"
  HANDLE       the handle alone
  WEIRD        an unknown verdict
  WRONG        an answer for another handle
  SILENT       no answer
  HALF         half an answer line, never finished
  DIE          exits without answering
  HOLD         answers only after the next request, after that one's answer
"""

import re
import sys

log = open(sys.argv[1], "a", buffering=1)
held = []


def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


for line in sys.stdin:
    log.write(line.rstrip("\r\n") + "\n")
    words = line.split()
    if len(words) != 4 or words[1] != "SCAN":
        continue
    handle, msg = words[0], words[2]
    with open(msg, errors="replace") as f:
        m = re.search(r"ROBOT:([A-Z]+)", f.read())
    what = m.group(1) if m else "CLEAN"
    if what in ("CLEAN", "MODIFIED", "TEMPFAIL", "DISCARD"):
        out("%s %s\r\n" % (handle, what))
    elif what == "REJECT":
        out("%s REJECT bad thing\n" % handle)
    elif what == "HANDLE":
        out("%s\n" % handle)
    elif what == "WEIRD":
        out("%s MAYBE later\n" % handle)
    elif what == "WRONG":
        out("%d CLEAN\n" % (int(handle) + 1000))
    elif what == "HALF":
        out("%s CLE" % handle)
    elif what == "DIE":
        sys.exit(0)
    elif what == "HOLD":
        held.append(handle)
        continue
    for h in held:
        out("%s CLEAN\n" % h)
    held = []
