"""Rig of the watchdog's end-to-end tests.

Every scenario runs as process 1 of namespaces of its own (mount, network,
host name, pid: `unshare -m -n -u -p -f --mount-proc`), so the fixed ports
25, 110, 7110 and 7111 and the fixed file /etc/orvane.conf are private to
it: loopback is brought up, the host name becomes "wdhost", and an overlay
on /etc holds the test's /etc/hosts and /etc/orvane.conf (the machine's own
/etc is never written). As process 1 the scenario reaps the services that
detach from the watchdog, and at its end every process of the namespace is
killed. The tree lives in /tmp under a name that holds none of the words
the watchdog's start-up probes look for in a command line.
"""

import mailbox
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e  # noqa: E402
from e2e import lib_hash, wait_for  # noqa: E402,F401  (the rig's own names)

BUILD = os.path.abspath(os.environ.get("ORV_BUILD", "."))
SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
SENTREL = os.path.join(BUILD, "watchdog", "sentrel")
TRELK = os.path.join(BUILD, "trelk", "trelk")
PASSTOOL = e2e.CTLPASS_TOOL
HERE = os.path.dirname(os.path.abspath(__file__))
FORBIDDEN = ("pm", "cv", "ov_", "trelk", "pelmo", "corvel", "imvane")
HOSTNAME = "wdhost"
OWNER = 43210          # owner of the per-domain passwd file: uid and gid of its users
PASSWORD = "Wd-secret.42"
T = unittest.TestCase()
T.maxDiff = None


def alive(pid):
    """True for a process that exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return default


# ---- process 1 of the namespace: reaping and spawning ----
_managed = set()
_spawn_lock = threading.Lock()


def _reaper():
    """Reaps orphans that the scenario did not start itself."""
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            info = None
        if info is not None:
            with _spawn_lock:
                if info.si_pid not in _managed:
                    try:
                        os.waitpid(info.si_pid, 0)
                    except ChildProcessError:
                        pass
                    continue
        time.sleep(0.02)


def run(cmd, timeout=60, **kw):
    """subprocess.run whose child the reaper leaves alone."""
    with _spawn_lock:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        _managed.add(p.pid)
    try:
        out, _ = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        with _spawn_lock:
            _managed.discard(p.pid)
    return p.returncode, out.decode("latin-1")


def clean_tmpdir():
    """A new directory under /tmp whose path holds no probe word."""
    while True:
        d = tempfile.mkdtemp(prefix="wdg", dir="/tmp")
        if not any(w in d.lower() for w in FORBIDDEN):
            os.chmod(d, 0o755)
            return d
        os.rmdir(d)


def namespace_setup(base):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    socket.sethostname(HOSTNAME)
    up, work = os.path.join(base, "etc-up"), os.path.join(base, "etc-work")
    os.makedirs(up)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/etc,upperdir=%s,workdir=%s" % (up, work), "/etc"], check=True)
    with open("/etc/hosts", "w") as f:
        f.write("127.0.0.1 localhost %s\n" % HOSTNAME)
    T.assertEqual(socket.gethostbyname(HOSTNAME), "127.0.0.1")


class Rig:
    """The tree, configuration and watched services of one scenario."""

    def __init__(self):
        self.base = clean_tmpdir()
        namespace_setup(self.base)
        self.d = {}
        for k in ("wd", "log", "work", "drop", "home", "bin", "corvel"):
            self.d[k] = os.path.join(self.base, k) + "/"
            os.makedirs(self.d[k])
        pw = os.path.join(self.base, "virt.passwd")
        with open(pw, "w") as f:
            f.write("admin:x:%d:%d::/nonexistent:/bin/sh\n" % (OWNER, OWNER))
        os.chown(pw, OWNER, OWNER)
        self.conf_lines = [
            "trelk_path " + self.d["home"], "work_path " + self.d["work"],
            "log_path " + self.d["log"], "drop_path " + self.d["drop"],
            "sentrel_path " + self.d["wd"], "pelmo_path " + self.d["home"],
            "corvel_path " + self.d["corvel"], "bind_in 127.0.0.1", "dns_host 127.0.0.1",
            "host_domain test.example", "sysadmin postmaster@test.example",
            "vdomain vd 127.0.0.1 virt.example " + self.d["drop"],
            "vdomain_passwd virt.example " + pw]
        self.write_conf()
        os.symlink(TRELK, os.path.join(self.d["bin"], "trelk"))
        shutil.copy(os.path.join(HERE, "fake_pop.py"), os.path.join(self.d["bin"], "pelmo_fake.py"))
        rc, out = run([PASSTOOL, "save", self.d["work"], PASSWORD])
        T.assertEqual(rc, 0, out)
        for h in (0, 1, 77, 2147483647):
            rc, out = run([PASSTOOL, "hash", PASSWORD, str(h)])
            T.assertEqual(int(out), lib_hash(PASSWORD, h), "python port of lib_hash")
        threading.Thread(target=_reaper, daemon=True).start()

    def write_conf(self, extra=()):
        with open("/etc/orvane.conf", "w") as f:
            f.write("\n".join(self.conf_lines + list(extra)) + "\n")

    def path(self, kind, name):
        return os.path.join(self.d[kind], name)

    # ---- control files ----
    def watfile(self, name, lines, mode=0o644):
        p = self.path("wd", name)
        with open(p, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        os.chmod(p, mode)
        return p

    def trelk_wat(self, time_=1, rest=5, sysadmin="admin@virt.example"):
        return self.watfile("trelk.wat", [
            "exec %s -i /etc/orvane.conf" % self.path("bin", "trelk"), "time %d" % time_,
            "rest %d" % rest, "sysadmin " + sysadmin, "logfile " + self.path("log", "trelk.log"),
            "pidf " + self.path("wd", "trelk.pid")])

    def pop_exec(self, port=110):
        return "/usr/bin/python3 %s %s %s %d" % (self.path("bin", "pelmo_fake.py"), self.d["wd"],
                                                self.path("log", "pelmo.log"), port)

    def pop_wat(self, time_=1, rest=5, sysadmin="ops@example.org", extra=()):
        return self.watfile("pelmo.wat", [
            "exec " + self.pop_exec(), "time %d" % time_, "rest %d" % rest,
            "sysadmin " + sysadmin, "logfile " + self.path("log", "pelmo.log"),
            "pidf " + self.path("wd", "pelmo.pid")] + list(extra))

    # ---- the watchdog ----
    def start_sentrel(self, expect_running=True):
        """Runs sentrel (it detaches); its output. With expect_running, waits
        for its pid file and returns once it holds a live process."""
        rc, out = run([SENTREL], cwd=self.base)
        self.start_out = out
        if expect_running:
            T.assertEqual(rc, 0, out)
            ok = wait_for(lambda: self.sentrel_pid() and alive(self.sentrel_pid()), 30)
            T.assertTrue(ok, "sentrel did not start:\n" + out + self.log())
        return rc, out

    def sentrel_pid(self):
        t = read(self.path("wd", "sentrel.pid")).strip()
        return int(t) if t.isdigit() else 0

    def log(self):
        return read(self.path("log", "sentrel.log"))

    def wait_log(self, text, timeout=40, count=1):
        """Waits until the watchdog's log holds text (a string or a compiled
        pattern) count times; fails with the log otherwise."""
        def n():
            lg = self.log()
            return len(text.findall(lg)) if hasattr(text, "findall") else lg.count(text)
        if not wait_for(lambda: n() >= count, timeout):
            raise AssertionError("log lacks %r (x%d):\n%s" % (text, count, self.log()))

    def watching(self):
        """Waits until the watch loop runs."""
        self.wait_log("** Entering watch loop", 60)

    def stop_sentrel(self, timeout=40):
        pid = self.sentrel_pid()
        open(self.path("wd", "sentrel.exit"), "w").close()
        T.assertTrue(wait_for(lambda: not alive(pid), timeout), "sentrel ignored sentrel.exit")

    # ---- services ----
    def pid_of(self, name):
        t = read(self.path("wd", name + ".pid")).strip()
        return int(t) if t.lstrip("-").isdigit() else 0

    def wait_pid(self, name, other_than=0, timeout=40):
        ok = wait_for(lambda: self.pid_of(name) not in (0, other_than) and alive(self.pid_of(name)), timeout)
        T.assertTrue(ok, "%s did not (re)start:\n%s" % (name, self.log()))
        return self.pid_of(name)

    def mbox(self, user):
        path = self.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        return list(mailbox.mbox(path, create=False))

    def close(self):
        try:
            os.kill(-1, signal.SIGKILL)  # every other process of this pid namespace
        except ProcessLookupError:
            pass
        time.sleep(0.2)
        shutil.rmtree(self.base, ignore_errors=True)


def greeting(port, timeout=5):
    """The first line a service on port of this host sends, or None."""
    try:
        with socket.create_connection((HOSTNAME, port), timeout=timeout) as s:
            s.settimeout(timeout)
            buf = b""
            while b"\n" not in buf:
                chunk = s.recv(1000)
                if not chunk:
                    break
                buf += chunk
            return buf.split(b"\r\n")[0].decode("latin-1")
    except OSError:
        return None


class Listener:
    """A thread serving port on all addresses: each connection gets the
    pieces of greet (bytes, sent with pause seconds between them) and is
    then held open (hold) or closed. greet None: a silent listener."""

    def __init__(self, port, greet=None, pause=0.0, hold=30):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", port))
        self.sock.listen(20)
        self.greet, self.pause, self.hold = greet, pause, hold
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        try:
            for piece in (self.greet or []):
                c.sendall(piece)
                time.sleep(self.pause)
            time.sleep(self.hold)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.sock.close()


class Manager(e2e.LineClient):
    """A client of the watchdog's manager port: a silent watchdog raises
    socket.timeout, a line cut short by the close is no line."""

    timeout_fails = False
    partial_at_close = False
    chunk = 65536

    def __init__(self, port=7110, source="127.0.0.1", timeout=30):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        super().__init__(sock)
        self.first = self.line()

    def challenge(self):
        m = re.fullmatch(r"hash (\d+)", self.first or "")
        T.assertIsNotNone(m, "greeting %r" % self.first)
        return int(m.group(1))

    def cmd(self, text, timeout=60):
        self.send(text + "\r\n")
        return self.line(timeout)

    def data(self, timeout=60):
        """The "data" lines of a file transfer up to "dataend"."""
        out = []
        while True:
            l = self.line(timeout)
            T.assertIsNotNone(l, "closed within a transfer")
            if l == "dataend":
                return out
            T.assertTrue(l.startswith("data "), l)
            out.append(l[5:])

    def auth(self, password=PASSWORD):
        return self.cmd("password %d" % lib_hash(password, self.challenge()))


def main(scenarios):
    """Inside a namespace (--scenario NAME): runs that scenario. Otherwise
    runs every scenario at once, each in namespaces of its own."""
    if len(sys.argv) > 2 and sys.argv[1] == "--scenario":
        fn = scenarios[sys.argv[2]]
        rig = None
        try:
            rig = Rig()
            fn(rig)
            print("PASS", sys.argv[2])
            code = 0
        except Exception:
            traceback.print_exc()
            if rig:
                print("---- sentrel.log ----\n" + rig.log())
            code = 1
        finally:
            if rig:
                rig.close()
        sys.stdout.flush()
        os._exit(code)
    for p in (SENTREL, TRELK, PASSTOOL):
        if not os.access(p, os.X_OK):
            raise SystemExit("%s not built (set ORV_BUILD)" % p)
    names = sys.argv[1:] or list(scenarios)
    procs = {}
    for n in names:
        out = tempfile.TemporaryFile()
        procs[n] = (subprocess.Popen(["unshare", "-m", "-n", "-u", "-p", "-f", "--mount-proc",
                                      sys.executable, os.path.abspath(sys.argv[0]), "--scenario", n],
                                     stdout=out, stderr=subprocess.STDOUT), out)
    failed = []
    for n, (p, out) in procs.items():
        try:
            p.wait(timeout=400)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        out.seek(0)
        print("==== scenario %s (exit %s)\n%s" % (n, p.returncode, out.read().decode("latin-1")))
        if p.returncode != 0:
            failed.append(n)
    if failed:
        print("FAILED:", " ".join(failed))
        sys.exit(1)
    print("all %d scenarios passed" % len(names))
