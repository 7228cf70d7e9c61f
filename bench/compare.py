#!/usr/bin/env python3
"""Side-by-side benchmark of trelk and another SMTP server, run by hand (not by CI).

Runs the same loads, alternating between the built trelk (on a fresh
temporary tree each time) and, with --other HOST:PORT, another SMTP server,
for --rounds rounds (default 3), and prints each figure of every round, then
the median of the rounds with the ratio trelk / other:

  store  N messages of SIZE bytes over S sessions to N different mailboxes
  hot    the same load to one mailbox
  relay  N messages for a remote domain, relayed to an smtp-sink the script
         starts (trelk reaches it through a gateway entry)
  idle   IDLE connections held open, then the time until a new client is
         greeted and the memory the idle connections cost (trelk only)

Stored messages are counted in the mbox files (trelk's drops; for the other
server the files below --other-mbox-dir, when given), relayed ones by the
sink. CPU per message is the server's user and system time over the load
(for the other server the processes given by --other-pids, when given).
The load is sent by postfix's smtp-source when installed, else by Python's
smtplib. Run it inside a private network namespace (unshare -n), as root.
With --syncs, perf counts the fsync and fdatasync calls of the server over
each load (trelk's process; the other server's by program name) and the
journal commits of the whole machine (other work on it included), shown per
message.

  /usr/bin/python3 bench/compare.py [--build DIR] [-n 2000] [-s 20] [--size 5000]
        [--rounds 3] [--loads store,hot,relay,idle] [--syncs] [--idle 1900] [--idle-secs 10] [--sink-port P]
        [--other HOST:PORT --other-domain D --other-mbox-dir DIR
         --other-relay-domain R --other-pids PID,PID | --other-prefix DIR]
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, send_load, start_trelk, stop_trelk, trelk_tree, wait_port  # noqa: E402

SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"
SINK_ADDR = "127.0.2.121"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User and system time of the processes (and their reaped children)."""
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15]) / TICK
        except (OSError, IndexError, ValueError):
            pass
    return total


def procs_of(prefix):
    """Processes whose program lies below prefix (e.g. /usr/lib/postfix/)."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % d).startswith(prefix):
                    out.append(int(d))
            except OSError:
                pass
    return out


def other_pids(a):
    """The other server's processes: --other-pids, or all below --other-prefix."""
    if a.other_prefix:
        return procs_of(a.other_prefix)
    return [int(p) for p in a.other_pids.split(",")] if a.other_pids else []


# Program names of the other server's processes whose syncs are counted.
OTHER_COMMS = {"smtpd", "cleanup", "qmgr", "smtp", "virtual", "local", "master", "trivial-rewrite", "pickup",
               "bounce", "discard", "scache", "anvil", "tlsmgr", "postdrop", "sendmail"}


class SyncTrace:
    """perf recording of sync calls and journal commits over one load."""

    def __init__(self):
        fd, self.out = tempfile.mkstemp(prefix="orvcmpperf", suffix=".data")
        os.close(fd)
        self.proc = subprocess.Popen(["perf", "record", "-q", "-a", "-o", self.out, "-e",
                                      "syscalls:sys_enter_fsync", "-e", "syscalls:sys_enter_fdatasync", "-e",
                                      "jbd2:jbd2_end_commit"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf has its events set up

    def stop(self, pid=None):
        """(syncs of pid, or of the other server's programs, journal commits)."""
        self.proc.send_signal(2)
        self.proc.wait(60)
        res = subprocess.run(["perf", "script", "-i", self.out, "-F", "comm,pid,event"], capture_output=True,
                             text=True, check=False)
        os.unlink(self.out)
        syncs = commits = 0
        for line in res.stdout.splitlines():
            f = line.split()
            if len(f) < 3:
                continue
            if f[-1].startswith("jbd2:jbd2_end_commit"):
                commits += 1
            elif pid is not None and f[-2] == str(pid) or pid is None and f[0] in OTHER_COMMS:
                syncs += 1
        return syncs, commits


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def count_mbox(paths):
    """Messages in mbox files: lines that start with "From "."""
    n = 0
    for p in paths:
        try:
            with open(p, "rb") as f:
                for line in f:
                    if line.startswith(b"From "):
                        n += 1
        except OSError:
            pass
    return n


def mbox_files(d):
    out = []
    for root, _, files in os.walk(d):
        out += [os.path.join(root, f) for f in files]
    return out


def send(host, port, a, rcpt, numbered):
    """Sends the load; returns seconds taken. rcpt is an address; numbered
    gives every message its own recipient, a number put in front of it."""
    if os.access(SMTP_SOURCE, os.X_OK):
        args = [SMTP_SOURCE, "-s", str(a.s), "-m", str(a.n), "-l", str(a.size), "-f", "bench@client.example",
                "-t", rcpt] + (["-N"] if numbered else []) + ["%s:%d" % (host, port)]
        t0 = time.time()
        subprocess.run(args, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.time() - t0
    local, dom = rcpt.split("@")
    to = (lambda i, k: "%d%s@%s" % (1 + i + k * a.s, local, dom)) if numbered else (lambda i, k: rcpt)
    _, secs = send_load(host, port, a.n, a.s, a.size, "bench", to)
    return secs


def wait_count(fn, want, timeout):
    """Waits until fn() reaches want (or stops growing for 5 s); returns (count, time)."""
    t0 = time.time()
    last, last_t = -1, t0
    while True:
        n = fn()
        now = time.time()
        if n >= want or now - t0 > timeout:
            return n, now
        if n != last:
            last, last_t = n, now
        elif now - last_t > 5:
            return n, now
        time.sleep(0.02)


class Sink:
    """smtp-sink writing every message it accepts into a directory."""

    def __init__(self, port=0):
        self.port = port or free_port(SINK_ADDR)
        self.dump = tempfile.mkdtemp(prefix="orvcmpsink")
        os.chmod(self.dump, 0o777)
        args = [SMTP_SINK, "-d", os.path.join(self.dump, "%H%M%S.")]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]
        self.proc = subprocess.Popen(args + ["%s:%d" % (SINK_ADDR, self.port), "256"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(SINK_ADDR, self.port, self.proc, "smtp-sink")

    def count(self):
        return len(os.listdir(self.dump))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dump, ignore_errors=True)


def trelk_local(build, users):
    """A trelk with a local domain whose users are 1u..<users>u and hot."""
    tree = trelk_tree("orvcmp")
    pw = os.path.join(tree, "users.passwd")
    with open(pw, "w") as f:
        f.write("hot:x:1000:1000::%s/home:/bin/false\n" % tree)
        for i in range(1, users + 1):
            f.write("%du:x:1000:1000::%s/home:/bin/false\n" % (i, tree))
    old = time.time() - 60  # a file that has settled, as on a running host
    os.utime(pw, (old, old))
    written = time.time()
    proc, port = start_trelk(build, tree, "127.0.0.1", [
        "dns_host 127.0.0.1", "log_level error", "vdomain bn 127.0.0.1 bench.example %s/drop/" % tree,
        "vdomain_passwd bench.example %s" % pw, "bomb_max 100000000",  # one sender, one mailbox: no bomb
    ])
    # The change time cannot be set back: trelk reads a file changed within
    # the last 2 s again on every lookup, so the load waits until it has settled.
    time.sleep(max(0.0, written + 2.2 - time.time()))
    return proc, tree, port


def trelk_relay(build, sink):
    tree = trelk_tree("orvcmprelay")
    proc, port = start_trelk(build, tree, "127.0.2.120", [
        "dns_host 127.0.2.99", "no_autohost true", "log_level error", "forward_from_ip 127.0.0.1",
        "gateway relay.example %s:%d" % (SINK_ADDR, sink.port), "max_send 20",
    ])
    return proc, tree, port


def run_trelk(a, load, sink):
    """One load against a fresh trelk: dict of figures."""
    build = os.path.abspath(a.build)
    if load == "relay":
        proc, tree, port = trelk_relay(build, sink)
        host = "127.0.2.120"
    else:
        proc, tree, port = trelk_local(build, a.n)
        host = "127.0.0.1"
    try:
        trace = SyncTrace() if a.syncs else None
        cpu0, before = cpu_seconds([proc.pid]), sink.count() if load == "relay" else 0
        t0 = time.time()
        if load == "relay":
            send(host, port, a, "r@relay.example", True)
            n, t1 = wait_count(lambda: sink.count() - before, a.n, a.timeout)
        else:
            send(host, port, a, "u@bench.example" if load == "store" else "hot@bench.example", load == "store")
            drops = os.path.join(tree, "drop")
            n, t1 = wait_count(lambda: count_mbox(mbox_files(drops)), a.n, a.timeout)
        cpu = cpu_seconds([proc.pid]) - cpu0
        got = {"msgs": n, "rate": n / (t1 - t0), "cpu_ms": 1000 * cpu / n if n else 0, "rss": rss_kib(proc.pid)}
        if trace:
            syncs, commits = trace.stop(proc.pid)
            got.update(syncs=syncs / n if n else 0, commits=commits / n if n else 0)
        return got
    finally:
        stop_trelk(proc, tree)


def run_other(a, load, sink):
    host, port = a.other.rsplit(":", 1)
    port = int(port)
    have_pids = bool(a.other_prefix or a.other_pids)
    if load == "relay":
        count = lambda: sink.count()  # noqa: E731
    elif a.other_mbox_dir:
        count = lambda: count_mbox(mbox_files(a.other_mbox_dir))  # noqa: E731
    else:
        count = None
    before = count() if count else 0
    trace = SyncTrace() if a.syncs else None
    cpu0 = cpu_seconds(other_pids(a))
    t0 = time.time()
    if load == "relay":
        secs = send(host, port, a, "r@" + a.other_relay_domain, True)
    else:
        secs = send(host, port, a, ("u@" if load == "store" else "hot@") + a.other_domain, load == "store")
    if count:
        n, t1 = wait_count(lambda: count() - before, a.n, a.timeout)
        rate = n / (t1 - t0)
    else:
        n, rate = a.n, a.n / secs  # only sent: an upper bound of what it stored
    pids = other_pids(a)
    cpu = cpu_seconds(pids) - cpu0
    got = {"msgs": n, "rate": rate, "cpu_ms": 1000 * cpu / n if have_pids and n else 0,
           "rss": sum(rss_kib(p) for p in pids)}
    if trace:
        syncs, commits = trace.stop()
        got.update(syncs=syncs / n if n else 0, commits=commits / n if n else 0)
    return got


def run_idle(a):
    """IDLE idle connections to a fresh trelk; figures of the new client."""
    build = os.path.abspath(a.build)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.idle + 200  # this process holds the client side of every connection
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    tree = trelk_tree("orvcmpidle")
    proc, port = start_trelk(build, tree, "127.0.0.1", ["dns_host 127.0.0.1", "log_level error",
                                                      "tcp_max %d" % (a.idle + 50)])
    socks = []
    try:
        rss0 = rss_kib(proc.pid)
        for _ in range(a.idle):
            s = socket.create_connection(("127.0.0.1", port), 10)
            s.recv(512)  # the welcome: the connection is admitted
            socks.append(s)
        rss1 = rss_kib(proc.pid)
        cpu0 = cpu_seconds([proc.pid])
        time.sleep(a.idle_secs)  # every connection idle: what the loop burns doing nothing
        idle_cpu = cpu_seconds([proc.pid]) - cpu0
        t0 = time.time()
        s = socket.create_connection(("127.0.0.1", port), 10)
        greet = s.recv(512)
        ms = 1000 * (time.time() - t0)
        s.close()
        return {"held": len(socks), "greet_ms": ms, "kib_each": (rss1 - rss0) / max(1, len(socks)),
                "welcome": greet.startswith(b"220"), "idle_cpu": idle_cpu}
    finally:
        for s in socks:
            s.close()
        stop_trelk(proc, tree)


def ratio(x, y):
    return "%.2fx" % (x / y) if y else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("-n", type=int, default=2000, help="messages per load")
    ap.add_argument("-s", type=int, default=20, help="parallel sessions")
    ap.add_argument("--size", type=int, default=5000, help="message size in bytes")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--loads", default="store,hot,relay,idle")
    ap.add_argument("--idle", type=int, default=1900, help="idle connections of the idle load")
    ap.add_argument("--idle-secs", type=float, default=10, help="seconds the idle connections are held quiet")
    ap.add_argument("--timeout", type=int, default=300, help="seconds to wait for a load to be stored")
    ap.add_argument("--other", help="HOST:PORT of another SMTP server")
    ap.add_argument("--other-domain", default="bench.example", help="its local domain (users hot, 1u, 2u, ...)")
    ap.add_argument("--other-mbox-dir", help="where it stores those users' mbox files")
    ap.add_argument("--other-relay-domain", default="relay.example",
                    help="a domain it relays to %s:<sink port> (printed at start)" % SINK_ADDR)
    ap.add_argument("--other-pids", help="its processes, for CPU and memory")
    ap.add_argument("--other-prefix", help="or: all processes whose program lies below this directory")
    ap.add_argument("--syncs", action="store_true", help="count sync calls and journal commits (perf)")
    ap.add_argument("--sink-port", type=int, default=0, help="port of the sink (default: a free one)")
    a = ap.parse_args()
    loads = a.loads.split(",")
    sink = Sink(a.sink_port) if "relay" in loads else None
    if sink:
        print("sink listening on %s:%d" % (SINK_ADDR, sink.port), flush=True)
    print("load of %d messages of %d bytes over %d sessions, %s" %
          (a.n, a.size, a.s, "smtp-source" if os.access(SMTP_SOURCE, os.X_OK) else "smtplib"), flush=True)
    results = {}
    try:
        for r in range(a.rounds):
            for load in loads:
                if load == "idle":
                    if r == 0:
                        results["idle"] = run_idle(a)
                    continue
                order = ["trelk", "other"] if r % 2 == 0 else ["other", "trelk"]
                for who in order:
                    if who == "other" and not a.other:
                        continue
                    got = run_trelk(a, load, sink) if who == "trelk" else run_other(a, load, sink)
                    results.setdefault((load, who), []).append(got)
                    line = "round %d %-5s %-5s %5d msgs %8.1f msg/s %6.2f ms CPU/msg %7d KiB" % (
                        r + 1, load, who, got["msgs"], got["rate"], got["cpu_ms"], got["rss"])
                    if "syncs" in got:
                        line += " %5.2f syncs/msg %5.2f commits/msg" % (got["syncs"], got["commits"])
                    print(line + "  load %.1f" % os.getloadavg()[0], flush=True)
    finally:
        if sink:
            sink.close()
    print("\nsummary (median of %d rounds)" % a.rounds)
    for load in loads:
        if load == "idle":
            i = results.get("idle")
            if i:
                print("idle  trelk held %d connections, %.1f KiB each, new client greeted in %.1f ms (%s)" %
                      (i["held"], i["kib_each"], i["greet_ms"], "welcome" if i["welcome"] else "NO welcome"))
                print("idle  trelk used %.2f CPU seconds over %.0f idle seconds" % (i["idle_cpu"], a.idle_secs))
            continue
        t = results.get((load, "trelk"), [])
        o = results.get((load, "other"), [])
        med = lambda rs, k: statistics.median(x[k] for x in rs) if rs else 0  # noqa: E731
        syncs = lambda rs: " %.2f syncs/msg %.2f commits/msg" % (med(rs, "syncs"), med(rs, "commits")) \
            if a.syncs else ""  # noqa: E731
        line = "%-5s trelk %8.1f msg/s %6.2f ms CPU/msg%s" % (load, med(t, "rate"), med(t, "cpu_ms"), syncs(t))
        if o:
            line += " | other %8.1f msg/s %6.2f ms CPU/msg%s | rate %s, CPU %s" % (
                med(o, "rate"), med(o, "cpu_ms"), syncs(o), ratio(med(t, "rate"), med(o, "rate")),
                ratio(med(t, "cpu_ms"), med(o, "cpu_ms")))
        print(line)


if __name__ == "__main__":
    main()
