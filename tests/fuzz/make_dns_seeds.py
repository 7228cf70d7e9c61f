#!/usr/bin/python3
"""Writes the seed corpus of fuzz_dns into seeds/dns/.

Each seed is one or two lookups as fuzz_dns reads them: a flags byte
(bit 0: the first lookup is a PTR lookup of 4.3.2.1.in-addr.arpa, else an
MX lookup of example.org; bit 1: no disk cache; bit 2: a second lookup, of
example.net or with bit 3 a PTR lookup of 8.7.6.5.in-addr.arpa) and then
the answers in turn, each [wait][length, 2 bytes][DNS message with ID 0,
which answers the pending query]; the wait byte holds seconds in its low 7
bits and sends the answer to the second lookup with its top bit (TO2). The
set holds good MX, A, CNAME and PTR conversations and the hostile answers
of tests/dns/fake_dns.py. Run it again after changing the list.
"""
import os
import struct

MX, A, CNAME, PTR = 15, 1, 5, 12


def name(n):
    out = b""
    for label in n.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(an=0, ns=0, ar=0, rcode=0, qd=1, qid=0):
    return struct.pack(">HHHHHH", qid, 0x8180 | rcode, qd, an, ns, ar)


def question(qname, qtype):
    return name(qname) + struct.pack(">HH", qtype, 1)


def rr(owner, rtype, rdata, rdlen=None):
    if rdlen is None:
        rdlen = len(rdata)
    return owner + struct.pack(">HHIH", rtype, 1, 300, rdlen) + rdata


def a(ip):
    return bytes(int(p) for p in ip.split("."))


def mx(pref, host):
    return struct.pack(">H", pref) + name(host)


def msg(qname, qtype, records=(), an=None, ns=0, ar=0, rcode=0, qid=0):
    body = b"".join(records)
    if an is None:
        an = len(records) - ns - ar
    return header(an, ns, ar, rcode, qid=qid) + question(qname, qtype) + body


def seed(flags, *answers):
    out = bytes([flags])
    for wait, m in answers:
        out += bytes([wait]) + struct.pack(">H", len(m)) + m
    return out


Q = b"\xc0\x0c"  # pointer to the question name
TO2 = 0x80  # wait-byte bit: the answer is for the second lookup
ORG = "example.org"
PTRN = "4.3.2.1.in-addr.arpa"

SEEDS = {
    "mx-glue": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org")),
                                         rr(name("mx.example.org"), A, a("192.0.2.10"))], an=1, ar=1))),
    "mx-then-a": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org"))])),
                      (1, msg("mx.example.org", A, [rr(Q, A, a("192.0.2.11"))]))),
    "mx-two-hosts-partial": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "h1.example.org")),
                                                      rr(Q, MX, mx(20, "h2.example.org"))])),
                                 (0, msg("h1.example.org", A, [rr(Q, A, a("192.0.2.21"))]))),
    "mx-compressed-target": seed(0, (0, msg(ORG, MX, [rr(Q, MX, struct.pack(">H", 5) + b"\x04mail\xc0\x0c"),
                                                      rr(b"\x04mail\xc0\x0c", A, a("192.0.2.12"))], an=1, ar=1))),
    "cname-then-mx": seed(0, (0, msg(ORG, MX, [rr(Q, CNAME, name("alias.example.net"))])),
                          (0, msg("alias.example.net", MX, [rr(Q, MX, mx(5, "mx.example.net"))])),
                          (0, msg("mx.example.net", A, [rr(Q, A, a("192.0.2.30"))]))),
    "no-mx-then-a": seed(0, (0, msg(ORG, MX, [])),
                         (0, msg(ORG, A, [rr(Q, A, a("192.0.2.40"))]))),
    "no-mx-no-a": seed(0, (0, msg(ORG, MX, [])), (0, msg(ORG, A, [], rcode=3))),
    "mx-ip-literal": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "192.0.2.7"))]))),
    "mx-slow-second-query": seed(0, (30, msg(ORG, MX, [])),
                                 (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org")),
                                                   rr(name("mx.example.org"), A, a("192.0.2.10"))], an=1, ar=1))),
    "mx-authority-additional": seed(2, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org")),
                                                         rr(Q, 2, name("ns.example.org")),
                                                         rr(name("mx.example.org"), A, a("192.0.2.10")),
                                                         rr(name("ns.example.org"), A, a("192.0.2.53"))],
                                             an=1, ns=1, ar=2))),
    "mx-many-hosts": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(i, "h%d.example.org" % i)) for i in range(120)]))),
    "mx-eight-hosts": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(i, "h%d.example.org" % i)) for i in range(8)])),
                           *[(0, msg("h%d.example.org" % i, A, [rr(Q, A, a("192.0.2.%d" % (50 + i)))]))
                             for i in range(7)]),
    "two-mx-interleaved": seed(4, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org"))])),
                               (TO2, msg("example.net", MX, [rr(Q, CNAME, name("alias.example.com"))])),
                               (1, msg("mx.example.org", A, [rr(Q, A, a("192.0.2.11"))])),
                               (TO2, msg("alias.example.com", MX, [rr(Q, MX, mx(5, "192.0.2.12"))]))),
    "mx-and-ptr": seed(4 | 8, (TO2, msg("8.7.6.5.in-addr.arpa", PTR, [rr(Q, PTR, name("h.example.net"))])),
                       (0, msg(ORG, MX, [rr(Q, MX, mx(10, "mx.example.org"))])),
                       (0, msg("mx.example.org", A, [rr(Q, A, a("192.0.2.11"))]))),
    "nxdomain": seed(0, (0, msg(ORG, MX, [], rcode=3))),
    "servfail": seed(0, (0, msg(ORG, MX, [], rcode=2))),
    "refused": seed(0, (0, msg(ORG, MX, [], rcode=5))),
    "stale-id": seed(0, (0, msg(ORG, MX, [rr(Q, MX, mx(10, "192.0.2.7"))], qid=1))),
    "timeout-then-answer": seed(0, (120, msg(ORG, MX, [rr(Q, MX, mx(10, "192.0.2.7"))]))),
    "ptr-one": seed(1, (0, msg(PTRN, PTR, [rr(Q, PTR, name("host.example.org"))]))),
    "ptr-two": seed(1, (0, msg(PTRN, PTR, [rr(Q, PTR, name("a.example.org")),
                                           rr(Q, PTR, name("b.example.org"))]))),
    "ptr-none": seed(1, (0, msg(PTRN, PTR, []))),
    "ptr-nxdomain": seed(1, (0, msg(PTRN, PTR, [], rcode=3))),
    # The hostile answers of tests/dns/fake_dns.py.
    "ancount50": seed(0, (0, header(an=50) + question(ORG, MX))),
    "selfptr": seed(0, (0, (lambda pre: pre + struct.pack(">H", 0xC000 | len(pre))
                            + struct.pack(">HHIH", A, 1, 300, 4) + a("192.0.2.99"))(
                                header(an=1) + question(ORG, MX)))),
    "label40": seed(0, (0, msg(ORG, MX, [rr(b"\x40" + b"a" * 64 + b"\0", A, a("192.0.2.99"))]))),
    "rdlen2": seed(0, (0, msg(ORG, MX, [rr(Q, A, a("192.0.2.99")[:2])]))),
    "cut": seed(0, (0, msg(ORG, MX, [rr(Q, A, a("192.0.2.99")[:2], rdlen=4)]))),
    "forward-pointer": seed(0, (0, msg(ORG, MX, [rr(b"\xc0\x40", A, a("192.0.2.99"))]))),
    "truncated-header": seed(0, (0, header(an=1)[:7])),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "dns")
    os.makedirs(out, exist_ok=True)
    for n, data in sorted(SEEDS.items()):
        with open(os.path.join(out, n), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
