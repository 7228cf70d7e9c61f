"""Prints the layout of a delivery status notification, one fact a line.

Parsed with Python's email package, so the test sees the notification as
a mail reader would: the top header, each MIME part with its type, the
per-recipient groups of the delivery-status part and the header of the
returned message (or its body length when it has one).
"""

import email
import email.policy
import sys


def main(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    for name in ("From", "To", "Subject", "X-AutoResponder", "MIME-Version"):
        print("header %s: %s" % (name, msg.get(name)))
    print("type %s" % msg.get_content_type())
    print("report-type %s" % msg.get_param("report-type"))
    print("defects %d" % len(msg.defects))
    parts = msg.get_payload()
    print("parts %d" % len(parts))
    for i, part in enumerate(parts):
        ctype = part.get_content_type()
        print("part %d %s" % (i, ctype))
        if ctype == "text/plain":
            for line in part.get_payload().splitlines():
                print("text %s" % line)
        elif ctype == "message/delivery-status":
            groups = part.get_payload()
            print("groups %d" % len(groups))
            for g, block in enumerate(groups):
                for key, value in block.items():
                    if key == "Last-Attempt-Date":
                        value = "date" if email.utils.parsedate(value) else "bad date"
                    print("status %d %s: %s" % (g, key, value))
        elif ctype == "message/rfc822":
            inner = part.get_payload()[0]
            for key, value in inner.items():
                print("inner %s: %s" % (key, value))
            body = inner.get_payload()
            print("inner body %d" % len(body))
            for line in body.splitlines():
                if "truncated" in line:
                    print("inner %s" % line)


if __name__ == "__main__":
    main(sys.argv[1])
