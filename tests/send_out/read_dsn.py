#!/usr/bin/python3
"""Reads a delivery status notification back with Python's email package
and prints what the unit tests check, one "key=value" line each (line ends
in values written as \\n)."""
import email
import email.policy
import sys


def show(key, value):
    text = "" if value is None else str(value)
    print("%s=%s" % (key, text.replace("\\", "\\\\").replace("\n", "\\n")))


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    for h in ("From", "To", "Subject", "X-AutoResponder", "Message-ID", "Date"):
        show(h.lower(), msg.get(h))
    show("ctype", msg.get_content_type())
    show("report-type", msg.get_param("report-type"))
    show("boundary", msg.get_boundary())
    show("defects", len(msg.defects))
    parts = msg.get_payload() if msg.is_multipart() else []
    show("parts", ",".join(p.get_content_type() for p in parts))
    for p in parts:
        ct = p.get_content_type()
        if ct == "text/plain":
            show("text", p.get_payload())
        elif ct == "message/delivery-status":
            blocks = p.get_payload()
            show("mta", blocks[0].get("Reporting-MTA"))
            show("envid", blocks[0].get("Original-Envelope-ID"))
            show("nrcpt", len(blocks) - 1)
            for i, b in enumerate(blocks[1:]):
                for k, v in b.items():
                    show("rcpt.%d.%s" % (i, k.lower()), v)
        elif ct == "message/rfc822":
            inner = p.get_payload()[0]
            show("orig.subject", inner.get("Subject"))
            show("orig.body", inner.get_payload())


main()
