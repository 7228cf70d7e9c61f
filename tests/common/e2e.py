"""Pieces shared by the end-to-end test scripts of every program.

- wait_for and free_port: polling a condition, a free port of a loopback address.
- enter_namespaces: the calling script run again in a network namespace
  of its own (and a mount namespace with overlays over fixed folders).
- LineClient: a line-oriented view of a client socket (CR LF lines), the
  base of the SMTP client of tests/trelk_e2e and the watchdog's manager
  client.
- ThreadedServer: a listening socket served by a thread of its own, one
  thread per connection; the base of the scripted SMTP recorders.
- CTLPASS_TOOL, save_ctlpass, tool_hash, lib_hash: the manager password
  file ctlpass.dat written by the suite's own module (the helper program
  of tests/common), the challenge hash computed by the suite's function,
  and the tests' own port of that hash.
- PopServer, PopClient, pop_login, crypt_hash: one POP3 server pelmo on a
  tree of its own (folders, configuration, manager password, start, output,
  stop), a raw line client for it, a poplib login and the crypt(3) hash of
  a passwd file line.

Scripts import it as `e2e` after putting this folder on sys.path.
"""

import glob
import hashlib
import os
import poplib
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("ORV_BUILD", "")
CTLPASS_TOOL = os.path.join(BUILD, "tests", "common", "orv_ctlpass_tool")
PELMO = os.path.join(BUILD, "pelmo", "pelmo")
POP_PASS_TOOL = os.path.join(BUILD, "tests", "trelk_mail", "trelk_mail_pop_pass_tool")


def wait_for(pred, timeout, step=0.05):
    """Polls pred until it is true or timeout seconds passed; its last value."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def _outgoing_ports_start():
    """The first port of the kernel's range for outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(addr="127.0.0.1"):
    """A TCP port on addr that nothing uses right now, for a server started
    later. It is taken below the range of outgoing connections: a port the
    kernel hands out (bind to port 0) is also what it gives the next client
    connection of a test running beside this one, which would then hold it
    when the server binds it."""
    top = max(_outgoing_ports_start(), 10001)
    for _ in range(500):
        port = random.randrange(10000, top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((addr, port))
            except OSError:
                continue
            return port
    raise OSError("no free port on %s below %d" % (addr, top))


def enter_namespaces(flag, overlaid=()):
    """Runs the calling script again (once) under `unshare -n`, with `-m`
    too when overlaid names folders, and exits with its status. In that run
    (the environment variable flag is "1") it brings lo up and lays an
    overlay over each folder of overlaid, its upper layer in a temporary
    folder of the first run, so what the test writes there (/etc/...) stays
    inside the namespace."""
    if os.environ.get(flag) != "1":
        top = tempfile.mkdtemp(prefix="orv_ns_")
        env = dict(os.environ, ORV_NS_OVERLAY=top)
        env[flag] = "1"
        unshare = ["unshare", "-n"] + (["-m", "--propagation", "private"] if overlaid else [])
        try:
            rc = subprocess.call(unshare + [sys.executable] + sys.argv, env=env)
        finally:
            shutil.rmtree(top, ignore_errors=True)
        sys.exit(rc)
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    top = os.environ["ORV_NS_OVERLAY"]
    for n, d in enumerate(overlaid):
        upper, work = os.path.join(top, "u%d" % n), os.path.join(top, "w%d" % n)
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o",
                               "lowerdir=%s,upperdir=%s,workdir=%s" % (d, upper, work), d])


# ---- the manager password and its challenge hash ----

def lib_hash(password, challenge):
    """The manager challenge response, ported: SHA-256 of the challenge as
    four big-endian bytes followed by the password; its first three bytes."""
    d = hashlib.sha256(struct.pack(">I", challenge & 0xFFFFFFFF) + password.encode("latin-1")).digest()
    return d[0] << 16 | d[1] << 8 | d[2]


def save_ctlpass(workdir, password):
    """Writes workdir's ctlpass.dat with the suite's module; the exit status."""
    return subprocess.run([CTLPASS_TOOL.encode(), b"save", workdir.encode(),
                           password.encode("latin-1")], stdin=subprocess.DEVNULL).returncode


def tool_hash(password, challenge):
    """The challenge response computed by the suite's own function."""
    out = subprocess.run([CTLPASS_TOOL.encode(), b"hash", password.encode("latin-1"),
                          b"%d" % challenge], capture_output=True, check=True)
    return int(out.stdout)


# ---- clients ----

class LineClient:
    """A line-oriented view of a client socket. A subclass chooses what a
    silent peer means (timeout_fails: an AssertionError rather than
    socket.timeout) and whether a last line without CR LF before the peer
    closes counts as a line (partial_at_close)."""

    timeout_fails = True
    partial_at_close = True
    chunk = 4096

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def line(self, timeout=None):
        """The next CR LF line without its end; None when the peer closed."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        while b"\r\n" not in self.buf:
            try:
                chunk = self.sock.recv(self.chunk)
            except socket.timeout:
                if not self.timeout_fails:
                    raise
                raise AssertionError("no reply; have %r" % self.buf)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if self.buf and self.partial_at_close:
                    rest, self.buf = self.buf, b""
                    return rest.decode("latin-1")
                return None
            self.buf += chunk
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode("latin-1")

    def closed(self, timeout=10):
        """True when the peer closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                d = self.sock.recv(4096)
                if not d:
                    return True
                self.buf += d
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


# ---- servers ----

class ThreadedServer:
    """A listening socket on addr:port (0: a free one, then in self.port)
    served by a thread. Each accepted connection appends new_session() to
    self.sessions and is served by session(conn, sess) in a thread of its
    own; an OSError ends it, and the session record is then marked
    "closed" and the connection closed. A subclass sets what session()
    reads before calling this constructor, since a peer may connect at
    once."""

    def __init__(self, addr, port, backlog=5):
        self.sessions = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.stop_flag = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def new_session(self):
        return {"commands": [], "closed": False}

    def session(self, conn, sess):
        raise NotImplementedError

    def close(self):
        """Stops accepting; the port is free when this returns."""
        self.stop_flag = True
        self.thread.join(10)

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.stop_flag:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            sess = self.new_session()
            self.sessions.append(sess)
            threading.Thread(target=self._run, args=(conn, sess), daemon=True).start()
        self.sock.close()

    def _run(self, conn, sess):
        try:
            self.session(conn, sess)
        except OSError:
            pass
        finally:
            sess["closed"] = True
            conn.close()


# ---- the POP3 server ----

def crypt_hash(password):
    """A SHA-512 crypt(3) hash of password, for a passwd file line."""
    return subprocess.check_output(["openssl", "passwd", "-6", password], text=True).strip()


def pop_conf_lines(tree):
    """The configuration lines every pelmo of the tests has: its folders
    below tree, the host name, a loopback resolver and debug logging."""
    return ["work_path %s/work/" % tree, "log_path %s/log/" % tree, "drop_path %s/drop/" % tree,
            "sentrel_path %s/sentrel/" % tree, "pelmo_path %s/" % tree, "host_domain mail.test",
            "dns_host 127.0.0.1", "log_level debug"]


class PopServer:
    """One pelmo process on a tree: a temporary one of its own (removed by
    close) or the caller's. write_conf writes the configuration and the
    manager password, launch starts pelmo (again) with its standard output
    in the file stdout_name, output reads that and the log files matching
    log_pattern, stop_process stops it with its exit marker (killed after
    ten seconds)."""

    stdout_name = "stdout"
    log_pattern = "*"

    def __init__(self, prefix="orv_pelmo_", dirs=("work", "log", "drop", "sentrel"), tree=None):
        self.own = tree is None
        self.tree = tree or tempfile.mkdtemp(prefix=prefix)
        for d in dirs:
            os.makedirs(self.path(d), exist_ok=True)
        self.port = free_port()
        self.conf = None
        self.out = None
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def write_conf(self, lines, conf_path=None, manager_password="mgr-secret-1"):
        """Writes the shared lines and lines to conf_path (orvane.conf in the
        tree by default) and, unless manager_password is None, the manager
        password file in work/."""
        self.conf = conf_path or self.path("orvane.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(pop_conf_lines(self.tree) + list(lines) + [""]))
        if manager_password:
            subprocess.check_call([POP_PASS_TOOL, "save", self.path("work"), manager_password])

    def launch(self, with_i=True):
        """Starts pelmo -foreground [-i CONF] -port P; returns self."""
        if self.out:
            self.out.close()
        self.out = open(self.path(self.stdout_name), "w+")
        args = [PELMO, "-foreground"] + (["-i", self.conf] if with_i else []) + ["-port", str(self.port)]
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        return self

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def wait_ready(self, seconds=10):
        """Returns self once pelmo listens; fails when it ends or stays deaf."""
        if not wait_for(lambda: self.proc.poll() is not None or self.accepts(), seconds):
            raise AssertionError("pelmo did not listen")
        if self.proc.poll() is not None:
            raise AssertionError("pelmo ended: %s" % self.output())
        return self

    def output(self):
        """Standard output so far, then the log files."""
        text = ""
        if self.out:
            self.out.flush()
            with open(self.out.name, errors="replace") as f:
                text = f.read()
        for name in sorted(glob.glob(self.path("log", self.log_pattern))):
            with open(name, errors="replace") as f:
                text += f.read()
        return text

    def stop_process(self):
        if self.proc and self.proc.poll() is None:
            with open(self.path("sentrel", "pelmo.exit"), "w"):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        """Stops pelmo and removes the tree when it is the server's own."""
        self.stop_process()
        if self.out:
            self.out.close()
        if self.own:
            shutil.rmtree(self.tree, ignore_errors=True)


class PopClient:
    """A line-oriented raw POP3 client (replies as text without CR LF)."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.s = socket.create_connection((host, port), timeout=timeout)
        self.f = self.s.makefile("rb")

    def line(self):
        return self.f.readline().decode("latin-1").rstrip("\r\n")

    def cmd(self, text):
        self.s.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def close(self):
        self.f.close()
        self.s.close()


def pop_login(port, user, password, timeout=20):
    """The reply to PASS with poplib (or the error text it raises); the
    session is ended with QUIT."""
    p = poplib.POP3("127.0.0.1", port, timeout=timeout)
    try:
        p.user(user)
        return p.pass_(password).decode()
    except poplib.error_proto as e:
        return e.args[0].decode()
    finally:
        try:
            p.quit()
        except (poplib.error_proto, OSError):
            pass
        p.close()
