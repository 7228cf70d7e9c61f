"""Pieces of the POP manager client's end-to-end tests: a fake POP
manager endpoint with scripted replies that records every byte it
receives, a temporary tree with a configuration file, and the runs of
pelmoctl itself.

FakeManager serves connections one after the other. A script is a dict:
  greeting  the first text sent (default the default welcome), or chunks
  token     list of (delay, bytes) chunks answered to "xtrauth"; None: no answer
  reply     list of (delay, bytes) chunks answered to the "pelmoxtra" line
  close     "token": close after the token answer; "reply": after the
            reply; "quit": after "quit" (default); a word of lines: after
            answering it;
            "never": only when the client closes
  lines     replies to other lines: {first word: [(delay, bytes)]}
Each session records its bytes in sess["data"] and the token it gave."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "store"))
import e2e  # noqa: E402
import store_reader  # noqa: E402

BUILD = e2e.BUILD
PELMOCTL = os.path.join(BUILD, "popmanager", "pelmoctl")
SMTP_GET = os.path.join(BUILD, "tests", "popmanager", "pmctl_smtp_pass_get")
POP_PASS_TOOL = e2e.POP_PASS_TOOL
STORE_TOOL = os.path.join(BUILD, "tests", "store", "store_tool")
WELCOME = b"+OK PELMO Version number supressed.\r\n"


class FakeManager:
    def __init__(self, addr="0.0.0.0"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.script = {}
        self.sessions = []
        self.next_token = 4711
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def reset(self, script):
        self.script = script
        self.sessions = []

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.sock.close()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            sess = {"data": b"", "token": None, "closed": False}
            self.sessions.append(sess)
            threading.Thread(target=self._session, args=(conn, sess), daemon=True).start()

    def _send(self, conn, chunks):
        for delay, b in chunks:
            if delay:
                time.sleep(delay)
            conn.sendall(b)

    def _session(self, conn, sess):
        sc = self.script
        try:
            sess["local"] = conn.getsockname()[0]
            g = sc.get("greeting", WELCOME)
            self._send(conn, [(0, g)] if isinstance(g, bytes) else g)
            buf = b""
            conn.settimeout(0.2)
            while not self.stop.is_set():
                try:
                    d = conn.recv(4096)
                except socket.timeout:
                    continue
                if not d:
                    break
                sess["data"] += d
                buf += d
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    if self._line(conn, sess, sc, line.decode("latin-1")):
                        return
        except OSError:
            pass
        finally:
            sess["closed"] = True
            conn.close()

    def _line(self, conn, sess, sc, line):
        """Answers one received line; True when the connection ends."""
        word = line.split(" ", 1)[0].lower()
        if word == "xtrauth":
            token = sc.get("token", "default")
            if token == "default":
                sess["token"] = self.next_token
                self.next_token += 1
                token = [(0, b"token %d\r\n" % sess["token"])]
            elif "token_value" in sc:
                sess["token"] = sc["token_value"]
            if token:
                self._send(conn, token)
            if sc.get("close") == "token":
                return True
        elif word == "pelmoxtra":
            self._send(conn, sc.get("reply", [(0, b"+OK done\r\n")]))
            if sc.get("close", "quit") == "reply":
                return True
        elif word == "quit":
            if sc.get("close", "quit") == "quit":
                conn.sendall(b"+OK bye\r\n")
                return True
        elif word in sc.get("lines", {}):
            self._send(conn, sc["lines"][word])
            if sc.get("close") == word:
                return True
        return False


class Tree:
    """A temporary folder with work/, bulletins/ and a configuration file
    (conf(...)); removed by close."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orv_pmctl_")
        for d in ("work", "bulletins", "log"):
            os.makedirs(self.path(d))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def conf(self, extra=(), name="orvane.conf"):
        """Writes the configuration file name; a line of extra replaces the
        base line of the same key."""
        base = ["work_path %s/" % self.path("work"), "log_path %s/" % self.path("log"),
                "bulletin_path %s" % self.path("bulletins"), "host_domain mail.test", "dns_host 127.0.0.1"]
        keys = {l.split()[0] for l in extra if l.split() and not l.startswith("#")}
        lines = [l for l in base if l.split()[0] not in keys] + list(extra)
        with open(self.path(name), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.path(name)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run(args, stdin=b"", cwd=None, timeout=60):
    """Runs pelmoctl with args; (status, output as text)."""
    p = subprocess.run([PELMOCTL] + args, input=stdin, capture_output=True, cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1") + p.stderr.decode("latin-1")


def pop_get_pass(workdir):
    p = subprocess.run([POP_PASS_TOOL, "get", workdir], capture_output=True)
    return p.stdout.decode("latin-1") if p.returncode == 0 else None


def smtp_get_pass(workdir):
    p = subprocess.run([SMTP_GET, workdir], capture_output=True)
    return p.stdout.decode("latin-1") if p.returncode == 0 else None
