"""A stand-in authenticator for the manager's AUTH tests: every line it
reads is appended to the log file named by its argument; a line "exit"
ends it, "check ..." and "lookup ..." are refused, any other line is
answered with an information line and "+OK done"."""

import sys

log = sys.argv[1]
for line in sys.stdin:
    with open(log, "a") as f:
        f.write(line)
    word = line.split(" ", 1)[0].strip()
    if word == "exit":
        break
    if word in ("check", "lookup"):
        print("-ERR no such user", flush=True)
    else:
        print("changing the entry", flush=True)
        print("+OK done", flush=True)
