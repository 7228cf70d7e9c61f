#!/usr/bin/python3
"""A small DNS-over-TCP server for the resolver tests.

It answers well-formed and deliberately malformed replies chosen by the
question name, logs every question it receives (one "name type" line per
query, for the cache tests) and, with --silent, accepts connections and
queries but never answers. Standard library only; loopback only.

Names (case-blind):
  *.ok.            MX 10 mx.<name> with its address 192.0.2.10 as glue
  split.ok.        the same answer, written in two parts 200 ms apart
  partial.ok.      MX 10 h1.partial.ok. and MX 20 h2.partial.ok. without
                   glue; h1 has the address 192.0.2.21, h2 is never answered
  len8000.bad.     a length prefix of 0x8000
  ancount50.bad.   ANCOUNT 50 and no records
  selfptr.bad.     an owner name that is a compression pointer to itself
  label40.bad.     an owner name with the length byte 0x40
  rdlen2.bad.      an A record with RDLENGTH 2
  cut.bad.         an answer that ends inside the RDATA of its A record
  servfail.bad.    reply code 2 (SERVFAIL)
  refused.bad.     reply code 5 (REFUSED)
  *.nosoa.         no records at all for every query, and no SOA (an empty
                   answer that is no real negative answer)
  *.withsoa.       no records for every query, with the zone's SOA in the
                   authority section (a real NODATA answer)
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time


def read_name(msg, pos):
    """Reads an uncompressed question name; returns (name, next position)."""
    labels = []
    while msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    return ".".join(labels) + ".", pos + 1


def enc_name(name):
    out = b""
    for label in name.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(qid, rcode=0, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, an, ns, ar)


def rr(owner, rtype, rdata, rdlen=None):
    if rdlen is None:
        rdlen = len(rdata)
    return owner + struct.pack(">HHIH", rtype, 1, 300, rdlen) + rdata


def good_mx(qid, question, name):
    host = enc_name("mx." + name)
    body = rr(b"\xc0\x0c", 15, struct.pack(">H", 10) + host)
    body += rr(host, 1, bytes([192, 0, 2, 10]))
    return header(qid, an=1, ar=1) + question + body


def answer(qid, question, name, qtype):
    """The reply for one query: a list of byte strings to write in turn."""
    a4 = bytes([192, 0, 2, 99])
    bad = {
        "ancount50.bad.": lambda: header(qid, an=50) + question,
        "selfptr.bad.": lambda: (lambda pre: pre + struct.pack(">H", 0xC000 | len(pre))
                                 + struct.pack(">HHIH", 1, 1, 300, 4) + a4)(
                                     header(qid, an=1) + question),
        "label40.bad.": lambda: header(qid, an=1) + question + rr(b"\x40" + b"a" * 64 + b"\0", 1, a4),
        "rdlen2.bad.": lambda: header(qid, an=1) + question + rr(b"\xc0\x0c", 1, a4[:2]),
        "cut.bad.": lambda: header(qid, an=1) + question + rr(b"\xc0\x0c", 1, a4[:2], rdlen=4),
        "servfail.bad.": lambda: header(qid, rcode=2) + question,
        "refused.bad.": lambda: header(qid, rcode=5) + question,
    }
    if name == "partial.ok." and qtype == 15:
        body = b"".join(rr(b"\xc0\x0c", 15, struct.pack(">H", pref) + enc_name(host))
                        for pref, host in ((10, "h1.partial.ok."), (20, "h2.partial.ok.")))
        msg = header(qid, an=2) + question + body
        return [struct.pack(">H", len(msg)) + msg]
    if name == "h1.partial.ok." and qtype == 1:
        msg = header(qid, an=1) + question + rr(b"\xc0\x0c", 1, bytes([192, 0, 2, 21]))
        return [struct.pack(">H", len(msg)) + msg]
    if name == "h2.partial.ok.":
        return []
    if name.endswith(".nosoa."):
        msg = header(qid) + question
        return [struct.pack(">H", len(msg)) + msg]
    if name.endswith(".withsoa."):
        zone = enc_name("withsoa.")
        soa = enc_name("ns.withsoa.") + enc_name("admin.withsoa.") + struct.pack(">IIIII", 1, 3600, 600, 86400, 300)
        msg = header(qid, ns=1) + question + rr(zone, 6, soa)
        return [struct.pack(">H", len(msg)) + msg]
    if name == "len8000.bad.":
        return [b"\x80\x00" + header(qid) + question]
    if name in bad:
        msg = bad[name]()
        return [struct.pack(">H", len(msg)) + msg]
    if name.endswith(".ok.") and qtype == 15:
        msg = struct.pack(">H", 0) + good_mx(qid, question, name)
        msg = struct.pack(">H", len(msg) - 2) + msg[2:]
        if name == "split.ok.":
            cut = len(msg) // 2
            return [msg[:cut], msg[cut:]]
        return [msg]
    msg = header(qid, rcode=3) + question
    return [struct.pack(">H", len(msg)) + msg]


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, args, lock):
    conn.settimeout(60)
    try:
        while True:
            head = recv_exact(conn, 2)
            if head is None:
                return
            msg = recv_exact(conn, struct.unpack(">H", head)[0])
            if msg is None:
                return
            qid = struct.unpack(">H", msg[:2])[0]
            name, pos = read_name(msg, 12)
            qtype = struct.unpack(">H", msg[pos:pos + 2])[0]
            with lock:
                with open(args.log, "a") as f:
                    f.write("%s %d\n" % (name.lower(), qtype))
            if args.silent:
                continue
            parts = answer(qid, msg[12:pos + 4], name.lower(), qtype)
            for i, part in enumerate(parts):
                if i:
                    time.sleep(0.2)
                conn.sendall(part)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--log", required=True)
    p.add_argument("--silent", action="store_true")
    args = p.parse_args()
    if not args.addr.startswith("127."):
        sys.exit("loopback addresses only")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.addr, args.port))
    srv.listen(50)
    lock = threading.Lock()
    with open(args.log + ".ready", "w") as f:
        f.write(str(os.getpid()))
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args, lock), daemon=True).start()


if __name__ == "__main__":
    main()
