"""Starting and stopping the real SMTP server trelk for end-to-end tests.

A TrelkServer owns a temporary directory tree (work, log, drop and
watchdog directories), a configuration file written into it and a free
unprivileged port on 127.0.0.1. It starts the built trelk in the
foreground (-nofork -i CONF), waits until it listens, and stops it with
the exit marker "trelk.exit" (SIGTERM would count as a crash). Clients
can bind to other loopback addresses (127.0.0.2, ...) to play other
peers. Every started process is stopped and the tree removed on close.

NsdServer runs the Debian nsd (package "nsd") as the DNS server of a test:
its own configuration, pid file and zone files in a temporary directory,
no remote control, only the zones the test writes, on port 53 of a
loopback address of the test's own (127.0.2.x), which the test then names
in `dns_host`. nsd is authoritative only: it never recurses.
"""

import email
import email.policy
import mailbox
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e  # noqa: E402
from e2e import free_port, wait_for  # noqa: E402,F401  (the harness's own names)

BUILD = os.environ.get("ORV_BUILD", "")
TRELK = os.path.join(BUILD, "trelk", "trelk")
NSD = "/usr/sbin/nsd"


class TrelkServer:
    """One trelk process with its own tree, configuration and port."""

    def __init__(self, conf_extra=None, sysadmin=True, port=None):
        self.tmp = tempfile.mkdtemp(prefix="trelk_e2e_")
        self.port = port or free_port()
        self.dirs = {}
        for d in ("work", "log", "drop", "sentrel", "home"):
            self.dirs[d] = os.path.join(self.tmp, d) + "/"
            os.makedirs(self.dirs[d])
        self.conf = os.path.join(self.tmp, "orvane.conf")
        self.proc = None
        self.out = None
        self.write_conf(conf_extra or [], sysadmin)

    # ---- configuration and files ----
    def base_conf(self, sysadmin=True):
        lines = [
            "trelk_path " + self.dirs["home"],
            "work_path " + self.dirs["work"],
            "log_path " + self.dirs["log"],
            "drop_path " + self.dirs["drop"],
            "sentrel_path " + self.dirs["sentrel"],
            "pelmo_path " + self.dirs["home"],
            "smtp_port %d" % self.port,
            "bind_in 127.0.0.1",
            "dns_host 127.0.0.1",
            "host_domain test.example",
        ]
        if sysadmin:
            lines.append("sysadmin postmaster@test.example")
        return lines

    def write_conf(self, extra, sysadmin=True, path=None):
        """Writes the configuration: the base lines, then the extra lines; an
        extra line whose key is one of the base keys replaces that line."""
        extra = list(extra)
        keys = {l.split()[0] for l in extra if l.strip() and not l.startswith("#")}
        base = [l for l in self.base_conf(sysadmin) if l.split()[0] not in keys]
        with open(path or self.conf, "w") as f:
            f.write("\n".join(base + extra) + "\n")

    def path(self, kind, name):
        return os.path.join(self.dirs[kind], name)

    def users_file(self, lines, name="virt.passwd", owner=None):
        """Writes a passwd file of the test's users (one text per line) into
        the tree, given to uid and gid owner when the test may; its path."""
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        if owner is not None:
            try:
                os.chown(path, owner, owner)
            except PermissionError:
                pass
        return path

    def drop_text(self, name):
        """The text of the drop file name, "" when there is none."""
        path = self.path("drop", name)
        if not os.path.isfile(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()

    def script(self, name, body):
        """An executable shell script in the tree running body; its path."""
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    @property
    def pidfile(self):
        return self.path("sentrel", "trelk.pid")

    @property
    def marker(self):
        return self.path("sentrel", "trelk.exit")

    @property
    def logname(self):
        return self.path("log", "trelk.log")

    def log(self):
        try:
            with open(self.logname, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def session_logged(self, text):
        """The session log lines " in=NN: " + text (any channel number)."""
        return re.findall(r" in=\d\d: " + re.escape(text), self.log())

    def output(self):
        """Standard output and error of the process so far."""
        try:
            with open(self.out.name, errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    # ---- process ----
    def start(self, args=None, wait_listen=True, timeout=20):
        """Starts trelk; with wait_listen, returns once the port accepts."""
        if args is None:
            args = ["-nofork", "-i", self.conf]
        if self.out:
            self.out.close()  # a restart: the output of the new run only
        self.out = open(os.path.join(self.tmp, "stdout.txt"), "w+")
        self.proc = subprocess.Popen([TRELK] + args, cwd=self.tmp, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if wait_listen:
            ok = wait_for(lambda: self.proc.poll() is not None or self.listening(), timeout)
            if not ok or self.proc.poll() is not None:
                raise AssertionError("trelk did not start:\n" + self.output())
            wait_for(lambda: os.path.exists(self.pidfile), timeout)
        return self.proc

    def run_to_end(self, args=None, timeout=30):
        """Runs trelk expecting it to stop by itself; returns its exit status."""
        self.start(args, wait_listen=False)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("trelk did not stop:\n" + self.output())

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.settimeout(3)
                try:
                    s.recv(1)  # a welcome or a refusal: the engine is up
                except OSError:
                    pass
            return True
        except OSError:
            return False

    def stop(self, timeout=30):
        """Stops trelk with the exit marker; returns its exit status."""
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        open(self.marker, "w").close()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("trelk ignored its exit marker")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def close(self):
        """Stops the process if it still runs and removes the tree."""
        try:
            if self.proc and self.proc.poll() is None:
                try:
                    self.stop(timeout=20)
                except AssertionError:
                    pass
        finally:
            self.kill()
            if self.out:
                self.out.close()
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- clients ----
    def connect(self, source="127.0.0.1", timeout=10):
        """A raw client socket, bound to the source loopback address."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return SmtpLines(s)


def port53_open(addr):
    """True when something accepts TCP connections on addr port 53."""
    try:
        with socket.create_connection((addr, 53), timeout=1):
            return True
    except OSError:
        return False


def zone_text(origin, records):
    """A zone file for origin: SOA and NS lines, then the record lines."""
    head = ["$ORIGIN %s." % origin, "$TTL 300",
            "@ SOA ns.%s. admin.%s. 1 3600 600 86400 300" % (origin, origin),
            "@ NS ns.%s." % origin]
    return "\n".join(head + list(records)) + "\n"


class NsdServer:
    """One nsd on addr port 53 serving zones {origin: [record lines]}."""

    def __init__(self, addr, zones):
        self.addr = addr
        self.zones = dict(zones)
        self.dir = tempfile.mkdtemp(prefix="trelk_nsd_")
        self.proc = None

    def _write(self):
        d = self.dir
        conf = ["server:", "  ip-address: %s" % self.addr, "  port: 53", "  do-ip6: no",
                '  username: ""', '  chroot: ""', '  zonesdir: "%s"' % d,
                '  pidfile: "%s/nsd.pid"' % d, '  xfrdfile: "%s/xfrd.state"' % d,
                '  zonelistfile: "%s/zone.list"' % d, '  database: ""',
                '  logfile: "%s/nsd.log"' % d, "  server-count: 1", "  verbosity: 1",
                "remote-control:", "  control-enable: no"]
        for n, (origin, records) in enumerate(sorted(self.zones.items())):
            fname = "z%d.zone" % n
            with open(os.path.join(d, fname), "w") as f:
                f.write(zone_text(origin, records))
            conf += ["zone:", "  name: %s" % origin, "  zonefile: %s" % fname]
        with open(os.path.join(d, "nsd.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")

    def log(self):
        try:
            with open(os.path.join(self.dir, "nsd.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, timeout=10):
        """Starts nsd (in the foreground, in a process group of its own) and
        waits until it answers on TCP."""
        if port53_open(self.addr) and not wait_for(lambda: not port53_open(self.addr), timeout):
            raise AssertionError("something already serves DNS on %s" % self.addr)
        self._write()
        self.proc = subprocess.Popen([NSD, "-d", "-c", os.path.join(self.dir, "nsd.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_for(lambda: self.proc.poll() is not None or port53_open(self.addr), timeout) \
                or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("nsd did not start on %s:\n%s" % (self.addr, self.log()))
        return self

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)  # nsd and the server processes it forked
        except ProcessLookupError:
            pass

    def stop(self):
        """Stops nsd with its children and waits until the address is free."""
        if self.proc:
            self._signal_group(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.proc.wait(10)
            if not wait_for(lambda: not port53_open(self.addr), 5):
                self._signal_group(signal.SIGKILL)
            self.proc = None
        wait_for(lambda: not port53_open(self.addr), 10)

    def restart(self, zones):
        """Serves new zones: stops nsd, rewrites its files, starts it again."""
        self.stop()
        self.zones = dict(zones)
        self.start()

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class SmtpLines(e2e.LineClient):
    """A line-oriented view of a client socket: a silent server fails the
    test, a last line without CR LF before the close is returned."""

    def reply(self, timeout=None):
        """All lines of one (possibly multi-line) SMTP reply."""
        lines = []
        while True:
            l = self.line(timeout)
            if l is None:
                return lines
            lines.append(l)
            if len(l) < 4 or l[3] != "-":
                return lines

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()


class TrelkTestCase(unittest.TestCase):
    """Test case base: servers made through self.server() are always closed."""

    def server(self, conf_extra=None, **kw):
        srv = TrelkServer(conf_extra, **kw)
        self.addCleanup(srv.close)
        return srv

    def started(self, conf_extra=None, **kw):
        srv = self.server(conf_extra, **kw)
        srv.start()
        return srv

    def started_virtual(self, users, extra=(), domain="virt.example", owner=43210):
        """A started trelk on port 25 (the test's own network namespace) with
        one virtual domain whose users are the names given, delivered to
        the drop directory as "vd_" + user; mail the server queues for its
        own domain comes back to it over port 25. "$TMP" in an extra line
        stands for the server's tree."""
        srv = self.server(sysadmin=False, port=25)
        os.chmod(srv.tmp, 0o755)
        pw = srv.users_file(["%s:x:%d:%d::/nonexistent:/bin/sh" % (u, owner, owner) for u in users],
                            owner=owner)
        srv.write_conf(["dns_host 127.0.2.142", "vdomain vd 127.0.0.1 %s %s" % (domain, srv.dirs["drop"]),
                        "vdomain_passwd %s %s" % (domain, pw)] + [l.replace("$TMP", srv.tmp) for l in extra],
                       sysadmin=False)
        srv.start()
        return srv

    def box(self, srv, user):
        """The messages of a virtual user's drop (started_virtual), read
        with mailbox.mbox; [] while there is none."""
        path = srv.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return list(box)
        finally:
            box.close()

    def nsd(self, addr, zones):
        """A started nsd serving zones on addr, always stopped at the end."""
        ns = NsdServer(addr, zones)
        self.addCleanup(ns.close)
        return ns.start()

    def client(self, srv, source="127.0.0.1"):
        c = srv.connect(source)
        self.addCleanup(c.close)
        return c


def queue_files(srv):
    """Paths of the queue message files anywhere in the server's tree."""
    found = []
    for top, _dirs, files in os.walk(srv.tmp):
        found += [os.path.join(top, f) for f in files if f.startswith("q_") and f.endswith(".itm")]
    return found


def notifications(srv):
    """The queued messages that are delivery status notifications, parsed."""
    found = []
    for name in queue_files(srv):
        with open(name, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        if msg.get_content_type() == "multipart/report":
            found.append(msg)
    return found


def in_own_netns():
    """Re-runs the calling test script in a network namespace of its own
    (loopback up) when it is not in one yet; for tests on port 25."""
    e2e.enter_namespaces("ORV_OWN_NETNS")


def main():
    if not os.access(TRELK, os.X_OK):
        raise SystemExit("trelk binary not found at %s (set ORV_BUILD)" % TRELK)
    unittest.main(verbosity=2)
