#!/usr/bin/env python3
"""Throughput benchmark of the SMTP server, run by hand (not by CI).

Starts the built trelk on a temporary tree with a local domain of U users,
sends N messages of SIZE bytes over S parallel SMTP sessions, and reports
the messages per second accepted and stored (every message counted only once
it is found in the users' drop files) and trelk's peak memory. With --other
HOST:PORT the same load is also sent to another SMTP server, so both figures
stand side by side (only "accepted" can be measured there).

  /usr/bin/python3 bench/smtp_bench.py [--build DIR] [-n 2000] [-s 8]
        [--size 4096] [--users 1] [--other HOST:PORT --other-rcpt-domain D]
"""
import mailbox
import os

from benchlib import add_other, arg_parser, send_load, start_trelk, stop_trelk, trelk_tree


def start_bench_trelk(build, users):
    """A trelk on a fresh tree with a local domain of `users` users; returns (process, tree, port)."""
    tree = trelk_tree("orvbench")
    with open(os.path.join(tree, "users.passwd"), "w") as f:
        for i in range(users):
            f.write("u%d:x:1000:1000::%s/home:/bin/false\n" % (i, tree))
    proc, port = start_trelk(build, tree, "127.0.0.1", [
        "dns_host 127.0.0.1", "log_level error", "vdomain bn 127.0.0.1 bench.example %s/drop/" % tree,
        "vdomain_passwd bench.example %s/users.passwd" % tree,
    ])
    return proc, tree, port


def peak_kib(pid):
    """Peak resident memory of a process in KiB (0 when unknown)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def round_robin(rcpts):
    """Recipient of the k-th message of session i: the addresses in turn."""
    return lambda i, k: rcpts[(i + k) % len(rcpts)]


def stored(tree, users):
    total = 0
    for i in range(users):
        path = os.path.join(tree, "drop", "bn_u%d" % i)
        if os.path.exists(path):
            total += len(mailbox.mbox(path))
    return total


def main():
    ap = arg_parser(__doc__)
    ap.add_argument("--users", type=int, default=1, help="local users the messages go to")
    add_other(ap, "localhost")
    a = ap.parse_args()

    proc, tree, port = start_bench_trelk(os.path.abspath(a.build), a.users)
    try:
        rcpts = ["u%d@bench.example" % i for i in range(a.users)]
        accepted, secs = send_load("127.0.0.1", port, a.n, a.s, a.size, "bench", round_robin(rcpts))
        on_disk = stored(tree, a.users)
        mem = peak_kib(proc.pid)
    finally:
        stop_trelk(proc, tree)
    print("trelk: %d messages of %d bytes over %d sessions to %d users" % (a.n, a.size, a.s, a.users))
    print("trelk: accepted %d, stored %d, %.1f messages/s, peak memory %d KiB" %
          (accepted, on_disk, on_disk / secs if secs else 0, mem))
    if a.other:
        host, oport = a.other.rsplit(":", 1)
        rc = ["u%d@%s" % (i, a.other_rcpt_domain) for i in range(a.users)]
        acc, osecs = send_load(host, int(oport), a.n, a.s, a.size, "bench", round_robin(rc))
        print("other %s: accepted %d, %.1f messages/s" % (a.other, acc, acc / osecs if osecs else 0))


if __name__ == "__main__":
    main()
