#!/usr/bin/python3
"""A small outside authenticator for the RCPT relay tests: reads request
lines on standard input and answers each on standard output.

Usage: relay_authent.py

"check USER PASSWORD": the password "good" is answered "+OK USER 1/1", the
password "relay" "+OK USER 1/1 relay="true"", anything else "-ERR USER
unknown".
"lookup USER" is answered "-ERR USER unknown". "exit" ends the program.
"""

import sys


def main():
    for line in sys.stdin:
        w = line.rstrip("\n").split(" ")
        if w[0] == "exit":
            return
        user = w[1] if len(w) > 1 else ""
        if w[0] == "check" and len(w) > 2 and w[2] == "good":
            reply = "+OK %s 1/1" % user
        elif w[0] == "check" and len(w) > 2 and w[2] == "relay":
            reply = '+OK %s 1/1 relay="true"' % user
        else:
            reply = "-ERR %s unknown" % user
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
