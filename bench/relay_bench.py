#!/usr/bin/env python3
"""Relay benchmark of the SMTP server, run by hand (not by CI).

Starts the built trelk on a temporary tree (listening on a free port of
127.0.2.120) and postfix's smtp-sink on 127.0.2.121, with a gateway entry
that sends the mail of the remote domain relay.example to the sink. Then it
sends N messages of SIZE bytes for that domain over S parallel SMTP
sessions and reports the messages per second trelk accepted and the
messages per second it delivered to the sink (a message counts as
delivered once its queue file is gone, i.e. the sink acknowledged it; the
sink's own count is shown beside it). With --other HOST:PORT the same load
is also sent to another SMTP server; only its accept rate is measured,
unless that server is configured to relay to the sink itself.

  /usr/bin/python3 bench/relay_bench.py [--build DIR] [-n 2000] [-s 8]
        [--size 4096] [--max-send 10] [--other HOST:PORT --other-rcpt-domain D]
"""
import os
import shutil
import subprocess
import tempfile
import time

from benchlib import add_other, arg_parser, free_port, send_load, start_trelk, stop_trelk, trelk_tree, wait_port

TRELK_ADDR = "127.0.2.120"
SINK_ADDR = "127.0.2.121"
SMTP_SINK = "/usr/sbin/smtp-sink"


def start_sink():
    """smtp-sink counting the messages it accepts; returns (process, port, dump dir)."""
    port = free_port(SINK_ADDR)
    dump = tempfile.mkdtemp(prefix="orvsink")
    os.chmod(dump, 0o777)
    args = [SMTP_SINK, "-d", os.path.join(dump, "%H%M%S.")]
    if os.geteuid() == 0:
        args += ["-u", "nobody"]
    proc = subprocess.Popen(args + ["%s:%d" % (SINK_ADDR, port), "256"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(SINK_ADDR, port, proc, "smtp-sink")
    return proc, port, dump


def start_relay_trelk(build, sink_port, max_send):
    """A trelk on a fresh tree relaying relay.example to the sink; returns (process, tree, port)."""
    tree = trelk_tree("orvrelay")
    proc, port = start_trelk(build, tree, TRELK_ADDR, [
        "dns_host 127.0.2.99", "no_autohost true", "log_level error", "forward_from_ip 127.0.0.1",
        "gateway relay.example %s:%d" % (SINK_ADDR, sink_port), "max_send %d" % max_send,
    ])
    return proc, tree, port


def queued(tree):
    """Queue files still waiting in trelk's work directory."""
    return sum(1 for f in os.listdir(os.path.join(tree, "work")) if f.startswith("q_") and f.endswith(".idx"))


def numbered(domain):
    """Recipient of the k-th message of session i: an address of its own in domain."""
    return lambda i, k: "r%d.%d@%s" % (i, k, domain)


def main():
    ap = arg_parser(__doc__)
    ap.add_argument("--max-send", type=int, default=10, help="trelk's max_send (parallel deliveries)")
    ap.add_argument("--timeout", type=int, default=600, help="seconds to wait for the deliveries")
    add_other(ap, "relay.example")
    a = ap.parse_args()

    sink, sink_port, dump = start_sink()
    try:
        proc, tree, port = start_relay_trelk(os.path.abspath(a.build), sink_port, a.max_send)
        try:
            t0 = time.time()
            accepted, secs = send_load(TRELK_ADDR, port, a.n, a.s, a.size, "relay bench", numbered("relay.example"))
            while queued(tree) and time.time() - t0 < a.timeout:
                time.sleep(0.05)
            total = time.time() - t0
            left = queued(tree)
        finally:
            stop_trelk(proc, tree)
        at_sink = len(os.listdir(dump))
    finally:
        sink.terminate()
        sink.wait(10)
        shutil.rmtree(dump, ignore_errors=True)
    delivered = accepted - left
    print("trelk: %d messages of %d bytes over %d sessions, max_send %d" % (a.n, a.size, a.s, a.max_send))
    print("trelk: accepted %d in %.2f s, %.1f messages/s" % (accepted, secs, accepted / secs if secs else 0))
    print("trelk: delivered %d (sink counted %d, %d left queued) in %.2f s from the first accept, %.1f messages/s"
          % (delivered, at_sink, left, total, delivered / total if total else 0))
    if a.other:
        host, oport = a.other.rsplit(":", 1)
        acc, osecs = send_load(host, int(oport), a.n, a.s, a.size, "relay bench", numbered(a.other_rcpt_domain))
        print("other %s: accepted %d in %.2f s, %.1f messages/s" % (a.other, acc, osecs, acc / osecs if osecs else 0))


if __name__ == "__main__":
    main()
