#!/usr/bin/env python3
"""Throughput benchmark of the POP3 server, run by hand (not by CI).

Starts the built pelmo on a temporary tree with U users of a virtual domain,
each with an mbox drop of M messages of SIZE bytes, then fetches and deletes
every message over S parallel poplib sessions (one user per session at a
time), and reports messages and bytes per second and pelmo's peak memory.
The login of each session includes the burst of its drop into the store.
With --other HOST:PORT the same fetch-and-delete run goes to another POP3
server (its users named by --other-user, "%d" for the user number, with
--other-password, holding the mail already), and both figures are printed
side by side.

  /usr/bin/python3 bench/pop_bench.py [--build DIR] [-u 20] [-m 50]
        [--size 4096] [-s 8] [--other HOST:PORT --other-user u%d --other-password PW]
"""
import argparse
import os
import poplib
import shutil
import subprocess
import tempfile
import threading
import time

from benchlib import free_port, stop_server, wait_port
from smtp_bench import peak_kib


def mbox_text(msgs, size):
    """An mbox of msgs messages of about size bytes each (LF line ends)."""
    body = ("p" * 70 + "\n") * max(1, size // 71)
    return "\n".join("From b@bench.example Sat Jan  1 00:00:00 2000\nSubject: m%d\n\n%s" % (k, body)
                     for k in range(msgs))


def make_tree(build, users, msgs, size, owner=None, slaves=0):
    """A pelmo tree with users u0.. of a virtual domain (password bench-pw),
    each with an mbox drop of msgs messages; users and drops belong to owner
    (uid and gid, default this process's); with slaves > 0 that many slaves
    (the built vassel) take the drops over at login; returns (tree, conf, port)."""
    uid, gid = owner or (os.getuid(), os.getgid())
    tree = tempfile.mkdtemp(prefix="orvpopbench")
    os.chmod(tree, 0o755)
    for d in ("work", "log", "drop", "sentrel", "vdrop"):
        os.makedirs(os.path.join(tree, d))
    pw = subprocess.check_output(["openssl", "passwd", "-6", "bench-pw"], text=True).strip()
    passwd = os.path.join(tree, "users.passwd")
    with open(passwd, "w") as f:
        for i in range(users):
            f.write("u%d:%s:%d:%d::/nonexistent:/bin/false\n" % (i, pw, uid, gid))
    os.chown(passwd, uid, gid)
    text = mbox_text(msgs, size)
    for i in range(users):
        drop = os.path.join(tree, "vdrop", "pb_u%d" % i)
        with open(drop, "w") as f:
            f.write(text)
        os.chown(drop, uid, gid)
    port = free_port("127.0.0.1")
    conf = os.path.join(tree, "orvane.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "work_path %s/work/" % tree, "log_path %s/log/" % tree, "drop_path %s/drop/" % tree,
            "sentrel_path %s/sentrel/" % tree, "pelmo_path %s/" % tree, "host_domain mail.bench.example",
            "dns_host 127.0.0.1", "log_level error", "guessing_allow true",
            "max_per_ip 0",  # every benchmark client comes from 127.0.0.1
            "vdomain pb 127.0.0.1 bench.example %s/vdrop/" % tree,
            "vdomain_passwd bench.example %s" % passwd]
            + (["slave_number %d" % slaves, "slave_process %s" % os.path.join(build, "slave", "vassel")]
               if slaves > 0 else [])) + "\n")
    subprocess.check_call([os.path.join(build, "tests", "trelk_mail", "trelk_mail_pop_pass_tool"), "save",
                           os.path.join(tree, "work"), "bench-manager-1"])
    return tree, conf, port


def start_pelmo(build, tree, conf, port):
    """The built pelmo on tree, listening on 127.0.0.1:port; returns the process."""
    proc = subprocess.Popen([os.path.join(build, "pelmo", "pelmo"), "-foreground", "-i", conf, "-port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, cwd=tree)
    try:
        wait_port("127.0.0.1", port, proc, "pelmo")
    except SystemExit:
        shutil.rmtree(tree, ignore_errors=True)
        raise
    return proc


def stop_pelmo(proc, tree):
    stop_server(proc, tree, "pelmo")


def fetch_all(host, port, names, password, sessions):
    """Fetches and deletes every message of every user; (messages, bytes, seconds)."""
    todo = list(names)
    lock = threading.Lock()
    counts = [0, 0]

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                name = todo.pop()
            p = poplib.POP3(host, port, timeout=120)
            p.user(name)
            p.pass_(password)
            n, _ = p.stat()
            got = 0
            for k in range(1, n + 1):
                _, lines, octets = p.retr(k)
                got += octets
                p.dele(k)
            p.quit()
            with lock:
                counts[0] += n
                counts[1] += got

    t0 = time.time()
    threads = [threading.Thread(target=worker) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts[0], counts[1], time.time() - t0


def report(who, msgs, nbytes, secs, extra=""):
    print("%s: %d messages, %d bytes in %.2f s: %.1f messages/s, %.0f KiB/s%s" % (
        who, msgs, nbytes, secs, msgs / secs if secs else 0, nbytes / 1024 / secs if secs else 0, extra))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("-u", type=int, default=20, help="users")
    ap.add_argument("-m", type=int, default=50, help="messages per user")
    ap.add_argument("--size", type=int, default=4096, help="message size in bytes")
    ap.add_argument("-s", type=int, default=8, help="parallel sessions")
    ap.add_argument("--other", help="HOST:PORT of another POP3 server to compare with")
    ap.add_argument("--other-user", default="u%d", help="user names there, %%d the user number")
    ap.add_argument("--other-password", default="", help="their password")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tree, conf, port = make_tree(build, a.u, a.m, a.size)
    proc = start_pelmo(build, tree, conf, port)
    try:
        msgs, nbytes, secs = fetch_all("127.0.0.1", port, ["u%d" % i for i in range(a.u)], "bench-pw", a.s)
        mem = peak_kib(proc.pid)
    finally:
        stop_pelmo(proc, tree)
    print("%d users x %d messages of %d bytes over %d sessions" % (a.u, a.m, a.size, a.s))
    report("pelmo", msgs, nbytes, secs, ", peak memory %d KiB" % mem)
    if a.other:
        host, oport = a.other.rsplit(":", 1)
        names = [a.other_user % i if "%d" in a.other_user else a.other_user for i in range(a.u)]
        report("other %s" % a.other, *fetch_all(host, int(oport), names, a.other_password, a.s))


if __name__ == "__main__":
    main()
