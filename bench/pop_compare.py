#!/usr/bin/env python3
"""Side-by-side benchmark of pelmo and another POP3 server, run by hand (not by CI).

Both servers get the same mailboxes: U users u0.. (password bench-pw), each
with an mbox of M messages of SIZE bytes. For each count of parallel
clients (--clients, default 1 and 32) and each round, the built pelmo (on a
fresh tree, the mbox as each user's drop) and, with --other HOST:PORT, the
other server (the mbox written fresh as DIR/<user>/inbox below --other-home,
the rest of DIR/<user> removed) are run in turn, the order alternating from
round to round. Each run lets the clients log in as every user twice:

  first   the first login, on mail the server has never seen (pelmo takes
          the drop into its store, the other server builds its indexes)
  second  the next login, on the same messages

A session is USER, PASS, STAT, UIDL, RETR of every message and QUIT (nothing
is deleted); each client is a process of its own, the users shared out among
them. Every figure (messages retrieved per second, and the median time of
UIDL) is printed per round, with the CPU time the clients took per message
(what bounds the figures the clients can measure), then the medians of the
rounds with the ratio pelmo / other. pelmo runs with --slaves slaves (default 8)
taking the drops over at first login, as an installation with its slave
program does. Run it inside a private network namespace (unshare -n).

  /usr/bin/python3 bench/pop_compare.py [--build DIR] [-u 64] [-m 200] [--size 4096]
        [--clients 1,32] [--rounds 3] [--slaves 8] [--other HOST:PORT --other-home DIR [--other-owner UID:GID]]
"""
import argparse
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pop_bench import make_tree, mbox_text, start_pelmo, stop_pelmo  # noqa: E402

PASSWORD = "bench-pw"


class PopConn:
    """A POP3 client connection reading its replies in blocks."""

    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout)
        self.buf = bytearray()

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise OSError("connection closed by the server")
        self.buf += data

    def line(self):
        """The next status line; an error unless it is +OK."""
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                break
            self._more()
        line = bytes(self.buf[:end])
        del self.buf[:end + 2]
        if not line.startswith(b"+OK"):
            raise OSError("server said %r" % line[:200])
        return line

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def multi(self, text):
        """Sends a command with a multi-line answer; the length of its data."""
        self.cmd(text)
        start = 0
        while True:
            if self.buf.startswith(b".\r\n"):
                end = 0
                break
            end = self.buf.find(b"\r\n.\r\n", start)
            if end >= 0:
                end += 2
                break
            start = max(0, len(self.buf) - 4)
            self._more()
        del self.buf[:end + 3]
        return end

    def close(self):
        self.sock.close()


def session(host, port, user, timeout):
    """One session of user: (messages, bytes retrieved, seconds UIDL took)."""
    c = PopConn(host, port, timeout)
    try:
        c.line()
        c.cmd("USER " + user)
        c.cmd("PASS " + PASSWORD)
        n = int(c.cmd("STAT").split()[1])
        t0 = time.perf_counter()
        c.multi("UIDL")
        uidl = time.perf_counter() - t0
        got = 0
        for k in range(1, n + 1):
            got += c.multi("RETR %d" % k)
        c.cmd("QUIT")
        return n, got, uidl
    finally:
        c.close()


def client(host, port, users, timeout, barrier, out):
    """A client process: the sessions of its users, one after the other."""
    try:
        barrier.wait(timeout)
        msgs, nbytes, uidls = 0, 0, []
        for u in users:
            n, got, uidl = session(host, port, u, timeout)
            msgs, nbytes = msgs + n, nbytes + got
            uidls.append(uidl)
        out.put((msgs, nbytes, uidls, None))
    except Exception as e:  # reported by the parent, which fails the run
        out.put((0, 0, [], "%s: %s" % (type(e).__name__, e)))


def client_cpu():
    """User and system seconds of the client processes ended so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def login_all(host, port, names, clients, timeout):
    """Every user logs in once over `clients` client processes; dict of figures."""
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(clients + 1)
    out = ctx.Queue()
    procs = [ctx.Process(target=client, args=(host, port, names[i::clients], timeout, barrier, out))
             for i in range(clients)]
    cpu0 = client_cpu()
    for p in procs:
        p.start()
    try:
        barrier.wait(timeout)
        t0 = time.perf_counter()
        got = [out.get(timeout=timeout) for _ in procs]
        secs = time.perf_counter() - t0
    finally:
        for p in procs:
            p.join(10)
            if p.is_alive():
                p.kill()
                p.join()
    cpu = client_cpu() - cpu0
    errors = [g[3] for g in got if g[3]]
    if errors:
        sys.exit("a client failed at %s:%d: %s" % (host, port, errors[0]))
    msgs = sum(g[0] for g in got)
    uidls = [t for g in got for t in g[2]]
    return {"msgs": msgs, "bytes": sum(g[1] for g in got), "rate": msgs / secs,
            "uidl_ms": 1000 * statistics.median(uidls), "client_us": 1e6 * cpu / msgs if msgs else 0}


def run_pelmo(a, clients):
    """Both logins of every user against a fresh pelmo."""
    build = os.path.abspath(a.build)
    tree, conf, port = make_tree(build, a.u, a.m, a.size, a.owner, a.slaves)
    proc = start_pelmo(build, tree, conf, port)
    try:
        return [login_all("127.0.0.1", port, names(a), clients, a.timeout) for _ in ("first", "second")]
    finally:
        stop_pelmo(proc, tree)


def run_other(a, clients):
    """Both logins of every user against the other server, on fresh mailboxes."""
    text = mbox_text(a.m, a.size)
    uid, gid = a.owner
    for u in names(a):
        home = os.path.join(a.other_home, u)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home, 0o700)
        with open(os.path.join(home, "inbox"), "w") as f:
            f.write(text)
        for p in (home, os.path.join(home, "inbox")):
            os.chown(p, uid, gid)
    host, port = a.other.rsplit(":", 1)
    return [login_all(host, int(port), names(a), clients, a.timeout) for _ in ("first", "second")]


def names(a):
    return ["u%d" % i for i in range(a.u)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("-u", type=int, default=64, help="users")
    ap.add_argument("-m", type=int, default=200, help="messages per user")
    ap.add_argument("--size", type=int, default=4096, help="message size in bytes")
    ap.add_argument("--clients", default="1,32", help="counts of parallel clients")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--slaves", type=int, default=8, help="pelmo's slaves taking drops over (0: none)")
    ap.add_argument("--timeout", type=int, default=300, help="seconds a client may wait for a reply")
    ap.add_argument("--owner", default="43210:43210", help="UID:GID owning the mailboxes")
    ap.add_argument("--other", help="HOST:PORT of another POP3 server")
    ap.add_argument("--other-home", help="its users' homes: the mbox of user U is DIR/U/inbox")
    ap.add_argument("--other-name", default="other", help="its name in the figures")
    a = ap.parse_args()
    a.owner = tuple(int(x) for x in a.owner.split(":"))
    if a.other and not a.other_home:
        ap.error("--other needs --other-home")
    counts = [int(x) for x in a.clients.split(",")]
    servers = ["pelmo"] + (["other"] if a.other else [])
    name = {"pelmo": "pelmo", "other": a.other_name}
    print("%d users x %d messages of %d bytes, %d rounds" % (a.u, a.m, a.size, a.rounds), flush=True)
    results = {}
    for r in range(a.rounds):
        for clients in counts:
            for who in servers if r % 2 == 0 else servers[::-1]:
                runs = run_pelmo(a, clients) if who == "pelmo" else run_other(a, clients)
                for login, got in zip(("first", "second"), runs):
                    results.setdefault((clients, login, who), []).append(got)
                    short = "" if got["msgs"] == a.u * a.m else "  (expected %d messages)" % (a.u * a.m)
                    print("round %d %2d clients %-6s %-7s %6d msgs %9d bytes %8.1f msg/s  UIDL %7.2f ms"
                          "  clients' CPU %4.0f us/msg%s" %
                          (r + 1, clients, login, name[who], got["msgs"], got["bytes"], got["rate"],
                           got["uidl_ms"], got["client_us"], short), flush=True)
    print("\nsummary (median of %d rounds; UIDL of %d messages: median time per session)" % (a.rounds, a.m))
    med = lambda rs, k: statistics.median(x[k] for x in rs)  # noqa: E731
    for clients in counts:
        for login in ("first", "second"):
            p = results[(clients, login, "pelmo")]
            line = "%2d clients %-6s login: pelmo %8.1f msg/s, UIDL %7.2f ms" % (
                clients, login, med(p, "rate"), med(p, "uidl_ms"))
            o = results.get((clients, login, "other"))
            if o:
                line += " | %s %8.1f msg/s, UIDL %7.2f ms | pelmo/%s %.2fx" % (
                    name["other"], med(o, "rate"), med(o, "uidl_ms"), name["other"], med(p, "rate") / med(o, "rate"))
            print(line)


if __name__ == "__main__":
    main()
