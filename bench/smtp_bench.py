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
import argparse
import mailbox
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_trelk(build, users):
    """A trelk on a fresh tree; returns (process, tree, port)."""
    tree = tempfile.mkdtemp(prefix="orvbench")
    for d in ("work", "log", "drop", "sentrel", "home"):
        os.makedirs(os.path.join(tree, d))
    with open(os.path.join(tree, "users.passwd"), "w") as f:
        for i in range(users):
            f.write("u%d:x:1000:1000::%s/home:/bin/false\n" % (i, tree))
    port = free_port()
    conf = os.path.join(tree, "orvane.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "trelk_path %s/home/" % tree, "work_path %s/work/" % tree, "log_path %s/log/" % tree,
            "drop_path %s/drop/" % tree, "sentrel_path %s/sentrel/" % tree, "pelmo_path %s/home/" % tree,
            "smtp_port %d" % port, "bind_in 127.0.0.1", "host_domain mail.bench.example",
            "sysadmin postmaster@bench.example", "dns_host 127.0.0.1", "log_level error",
            "vdomain bn 127.0.0.1 bench.example %s/drop/" % tree,
            "vdomain_passwd bench.example %s/users.passwd" % tree,
            "max_rcpts_session 1000000", "fromip_max 100000000", "tcp_max 2000",
        ]) + "\n")
    proc = subprocess.Popen([os.path.join(build, "trelk", "trelk"), "-nofork", "-i", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, cwd=tree)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return proc, tree, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("trelk did not start")


def stop_trelk(proc, tree):
    open(os.path.join(tree, "sentrel", "trelk.exit"), "w").close()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(tree, ignore_errors=True)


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


def send_load(host, port, n, sessions, size, rcpts):
    """Sends n messages over `sessions` parallel sessions; returns (accepted, seconds)."""
    body = "Subject: bench\r\n\r\n" + ("x" * 70 + "\r\n") * max(1, size // 72)
    counts = [0] * sessions
    per = [n // sessions + (1 if i < n % sessions else 0) for i in range(sessions)]

    def worker(i):
        s = smtplib.SMTP(host, port, timeout=60)
        s.ehlo("bench.client")
        for k in range(per[i]):
            rcpt = rcpts[(i + k) % len(rcpts)]
            try:
                s.sendmail("bench@client.example", [rcpt], body)
                counts[i] += 1
            except smtplib.SMTPException:
                pass
        s.quit()

    t0 = time.time()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts), time.time() - t0


def stored(tree, users):
    total = 0
    for i in range(users):
        path = os.path.join(tree, "drop", "bn_u%d" % i)
        if os.path.exists(path):
            total += len(mailbox.mbox(path))
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("-n", type=int, default=2000, help="messages")
    ap.add_argument("-s", type=int, default=8, help="parallel sessions")
    ap.add_argument("--size", type=int, default=4096, help="message size in bytes")
    ap.add_argument("--users", type=int, default=1, help="local users the messages go to")
    ap.add_argument("--other", help="HOST:PORT of another SMTP server to compare with")
    ap.add_argument("--other-rcpt-domain", default="localhost", help="recipient domain at the other server")
    a = ap.parse_args()

    proc, tree, port = start_trelk(os.path.abspath(a.build), a.users)
    try:
        rcpts = ["u%d@bench.example" % i for i in range(a.users)]
        accepted, secs = send_load("127.0.0.1", port, a.n, a.s, a.size, rcpts)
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
        acc, osecs = send_load(host, int(oport), a.n, a.s, a.size, rc)
        print("other %s: accepted %d, %.1f messages/s" % (a.other, acc, acc / osecs if osecs else 0))


if __name__ == "__main__":
    main()
