"""Shared pieces of the mail tools' end-to-end tests.

Each test script runs in namespaces of its own: `enter_namespaces` re-runs
the script under `unshare -n -m`, brings the loopback interface up and lays
overlays (upper layers in a temporary directory) over /etc, /usr/local and
/run, so the tools' fixed paths (/etc/orvane.conf, /etc/orvreply.conf,
/usr/local/orvane/sendmail.log, /var/run/sendmail.pid) and port 25 belong
to the test alone. The machine's own files and /usr/sbin/sendmail are never
changed: the stand-in is bind-mounted over /usr/sbin/sendmail only inside
the namespace.

Recorder is an SMTP peer written here: it answers each command with a
scripted reply (sent in pieces with pauses, or not at all) and records
every line it receives.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
import trelk_harness as th  # noqa: E402
import e2e  # noqa: E402  (put on the path by trelk_harness)

BUILD = os.environ.get("ORV_BUILD", "")
TOOLS = os.path.join(BUILD, "tools")
POSTSHIM = os.path.join(TOOLS, "postshim")
ORVREPLY = os.path.join(TOOLS, "orvreply")
ORVSIFT = os.path.join(TOOLS, "orvsift")
OVERLAID = ("/etc", "/usr/local", "/run")


def enter_namespaces():
    """Runs the calling script again inside new network and mount
    namespaces (once); inside, brings lo up and overlays OVERLAID."""
    e2e.enter_namespaces("ORV_TOOLS_NS", OVERLAID)
    # The local host name is what postshim and the -bs relay connect to.
    with open("/etc/hosts", "w") as f:
        f.write("127.0.0.1 localhost %s\n" % socket.gethostname())
    os.makedirs("/usr/local/orvane", exist_ok=True)


def write_file(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def read_file(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wrapper(tree, target, name="sendmail-wrapper"):
    """A shell script in tree that records its argv (one call per block,
    each argument on a line of its own, "CALL" first) into tree/argv.log
    and runs target with the same arguments; its path."""
    log = os.path.join(tree, "argv.log")
    path = os.path.join(tree, name)
    write_file(path, '#!/bin/sh\n{ echo CALL; for a in "$@"; do printf "%%s\\n" "$a"; done; } >> %s\n'
               'exec %s "$@"\n' % (log, target), 0o755)
    return path


def without_added(lines):
    """Message lines without the Date:, Message-ID: and Auto-Submitted: lines
    the tools add."""
    return [l for l in lines if not l.startswith(("Date: ", "Message-ID: ", "Auto-Submitted: "))]


def header_of(lines):
    """The header lines of recorded message lines (up to the empty line)."""
    return lines[:lines.index("")] if "" in lines else list(lines)


def recorded_calls(tree):
    """The argument lists the wrapper recorded."""
    calls = []
    for line in read_file(os.path.join(tree, "argv.log")).splitlines():
        if line == "CALL":
            calls.append([])
        else:
            calls[-1].append(line)
    return calls


def bind_mount(src, dst):
    subprocess.check_call(["mount", "--bind", src, dst])


def umount(dst):
    subprocess.call(["umount", dst])


# ---- the recording SMTP peer ----

OK = "250 ok"


class Recorder(e2e.ThreadedServer):
    """A scripted SMTP server on addr:port. replies maps a command verb
    ("greeting", "HELO", "EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT") to a
    reply: a text (CR LF added per line), a list of pieces
    [(pause seconds, bytes)], or None for no reply at all; a list value
    under "RCPT" gives the replies of successive RCPT commands. Every
    session records its command lines and its message lines."""

    def __init__(self, replies=None, addr="127.0.0.1", port=25, hold=30):
        self.replies = dict(replies or {})
        self.hold = hold  # seconds a silent session stays open
        super().__init__(addr, port)

    def new_session(self):
        return {"commands": [], "message": None, "closed": False}

    def _reply_for(self, verb, n):
        r = self.replies.get(verb, {"greeting": "220 recorder ready", "DATA": "354 go on",
                                    "QUIT": "221 bye"}.get(verb, OK))
        if verb == "RCPT" and isinstance(r, list) and r and not isinstance(r[0], tuple):
            r = r[min(n, len(r) - 1)]
        return r

    def _send(self, conn, r):
        """Sends a reply; False when it is silence."""
        if r is None:
            return False
        if isinstance(r, str):
            conn.sendall(("\r\n".join(r.split("\n")) + "\r\n").encode("latin-1"))
            return True
        for pause, data in r:
            time.sleep(pause)
            conn.sendall(data)
        return True

    def session(self, conn, sess):
        conn.settimeout(self.hold)
        buf = b""
        rcpts = 0
        if not self._send(conn, self._reply_for("greeting", 0)):
            time.sleep(self.hold)
            return
        in_data = False
        lines = []
        while True:
            while b"\r\n" not in buf:
                d = conn.recv(4096)
                if not d:
                    return
                buf += d
            line, buf = buf.split(b"\r\n", 1)
            line = line.decode("latin-1")
            if in_data:
                if line == ".":
                    in_data = False
                    sess["message"] = lines
                    sess["commands"].append(".")
                    verb = "."
                else:
                    lines.append(line)
                    continue
            else:
                sess["commands"].append(line)
                verb = line.split(":")[0].split(" ")[0].upper()
            r = self._reply_for(verb, rcpts)
            if verb == "RCPT":
                rcpts += 1
            if verb == "DATA" and isinstance(r, str) and r.startswith("354"):
                in_data = True
            if not self._send(conn, r):
                time.sleep(self.hold)
                return
            if verb == "QUIT":
                return

    def wait_sessions(self, n=1, timeout=20):
        return th.wait_for(lambda: len(self.sessions) >= n and all(s["closed"] for s in self.sessions[:n]),
                           timeout)


class ToolsCase(th.TrelkTestCase):
    """Test case with a tree of its own, removed at the end."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="orv_tools_")
        os.chmod(self.tree, 0o755)
        self.addCleanup(shutil.rmtree, self.tree, True)

    def recorder(self, replies=None, **kw):
        r = Recorder(replies, **kw)
        self.addCleanup(r.close)
        return r

    def run_tool(self, argv, stdin="", env=None, timeout=60, cwd=None):
        e = dict(os.environ)
        for k in ("MAILFROM", "RCPTTO"):
            e.pop(k, None)
        e["HOME"] = self.tree  # a dead.letter lands in the test's tree
        e.update(env or {})
        return subprocess.run(argv, input=stdin.encode("latin-1"), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=e, timeout=timeout, cwd=cwd or self.tree)

    def dead_letter(self):
        """The text of the dead.letter the tools keep in the test's home."""
        return read_file(os.path.join(self.tree, "dead.letter"))

    def copy_tool(self, path):
        """A copy of a tool in the tree (its log files then lie there)."""
        dst = os.path.join(self.tree, os.path.basename(path))
        shutil.copy(path, dst)
        os.chmod(dst, 0o755)
        return dst
