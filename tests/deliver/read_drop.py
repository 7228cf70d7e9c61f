#!/usr/bin/python3
# Independent reader of delivered mail for the delivery tests: reads an mbox
# drop file or a maildir with Python's mailbox module and prints every
# message as hex-encoded records, one per line:
#   MSG / FROM <hex> / SUB <subdir> / RAW <hex> / HDR <hex name> <hex value> / END
# Exit status 2 when the mailbox cannot be opened.
import mailbox
import sys


def hx(s):
    if isinstance(s, str):
        s = s.encode('latin-1', 'replace')
    return s.hex() if s else '-'


def main():
    kind, path = sys.argv[1], sys.argv[2]
    try:
        if kind == 'mbox':
            box = mailbox.mbox(path, create=False)
        else:
            box = mailbox.Maildir(path, factory=None, create=False)
        keys = list(box.keys())
    except Exception as e:  # a missing or unreadable mailbox
        print('ERROR', hx(str(e)))
        return 2
    if kind != 'mbox':
        keys.sort()
    for key in keys:
        msg = box.get_message(key)
        print('MSG')
        if kind == 'mbox':
            print('FROM', hx(msg.get_from()))
        else:
            print('SUB', msg.get_subdir())
        print('RAW', hx(box.get_bytes(key)))
        for name, value in msg.items():
            print('HDR', hx(name), hx(str(value)))
        print('END')
    return 0


sys.exit(main())
