"""Shared pieces of the list mail road's end-to-end tests.

The scripts run in a network namespace of their own (`enter_netns` runs
the script again under `unshare -n` and brings lo up), so the recorder's
fixed address 127.0.2.1 belongs to the test. Road owns one tree: the real
trelk (tests/trelk_e2e harness) on a free port of 127.0.0.1 with a virtual
domain of members whose drops are mbox files, and the real corvel sharing
its configuration file; "lists.dat" is written before trelk starts, since
trelk builds its list aliases from it. Recorder is an SMTP peer that
answers each command with a scripted reply and records every transaction.
"""

import concurrent.futures
import email
import email.policy
import mailbox
import os
import signal
import smtplib
import subprocess
import sys
import threading
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
import trelk_harness as th  # noqa: E402
import e2e  # noqa: E402  (put on the path by trelk_harness)

BUILD = os.environ.get("ORV_BUILD", "")
CORVEL = os.path.join(BUILD, "listserver", "corvel")
OWNER = 43210
VDOM = "virt.example"
HOST = "test.example"
REC_ADDR = "127.0.2.1"


def enter_netns():
    """Runs the calling script again inside a new network namespace."""
    e2e.enter_namespaces("ORV_ROAD_NS")


class Recorder(e2e.ThreadedServer):
    """A scripted SMTP peer on REC_ADDR:port. reply(verb, n) gives the text
    of the n-th command of that verb (0-based over the recorder's life), or
    None for the default; hold_dot maps a "." number to seconds of silence
    before its reply; rcpt(address) gives the reply to a RCPT TO of that
    address, or None for the default. Sessions: {"commands": [...], "tx":
    [{"mail", "rcpts", "lines", "reply"}], "closed"}, "reply" being the
    answer to the transaction's end of data."""

    def __init__(self, port=2525, reply=None, hold_dot=None, rcpt=None):
        self.reply = reply or (lambda verb, n: None)
        self.rcpt = rcpt
        self.hold_dot = dict(hold_dot or {})
        self.counts = {}
        self.lock = threading.Lock()
        super().__init__(REC_ADDR, port)

    def new_session(self):
        return {"commands": [], "tx": [], "closed": False}

    def _answer(self, verb):
        with self.lock:
            n = self.counts.get(verb, 0)
            self.counts[verb] = n + 1
        r = self.reply(verb, n)
        if r is None:
            r = {"greeting": "220 recorder", "DATA": "354 go on", "QUIT": "221 bye"}.get(verb, "250 ok")
        return n, r

    def session(self, conn, sess):
        f = conn.makefile("rb")
        conn.sendall((self._answer("greeting")[1] + "\r\n").encode())
        tx = None
        while True:
            raw = f.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            sess["commands"].append(line)
            verb = line.split(":")[0].split(" ")[0].upper()
            if verb == "MAIL":
                tx = {"mail": line, "rcpts": [], "lines": None}
            n, r = self._answer(verb)
            if verb == "RCPT" and tx is not None:
                address = line[line.find("<") + 1:line.rfind(">")]
                r = (self.rcpt and self.rcpt(address)) or r
                if r.startswith("2"):
                    tx["rcpts"].append(address)
            if verb == "DATA" and r.startswith("354"):
                conn.sendall((r + "\r\n").encode())
                lines = []
                while True:
                    raw = f.readline()
                    if not raw:
                        return
                    d = raw.decode("latin-1").rstrip("\r\n")
                    if d == ".":
                        break
                    lines.append(d)
                tx["lines"] = lines
                sess["tx"].append(tx)
                sess["commands"].append(".")
                n, r = self._answer(".")
                tx["reply"] = r
                time.sleep(self.hold_dot.get(n, 0))
            conn.sendall((r + "\r\n").encode())
            if verb == "QUIT":
                return

    def transactions(self):
        return [t for s in self.sessions for t in s["tx"]]


def run_cases(test, cases):
    """Runs the callables of {name: fn} side by side, each as a subtest of test."""
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as ex:
        futs = {n: ex.submit(f) for n, f in cases.items()}
        for n, fut in sorted(futs.items()):
            with test.subTest(n):
                fut.result()


def read(path):
    """The text of a file, or None when it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def users_lst(addresses):
    return "".join("u:%s\tf:\tp:\tt:0\n" % a for a in addresses)


class Road:
    """trelk and corvel sharing one tree and one configuration file."""

    def __init__(self, lists, members=(), extra=(), smtp=None, users=None):
        self.trelk = th.TrelkServer()
        self.tmp = self.trelk.tmp
        self.cp = os.path.join(self.tmp, "corvel")
        os.makedirs(self.cp)
        names = set(users or ()) | {m.split("@")[0] for m in members if m.endswith("@" + VDOM)}
        self.pw = os.path.join(self.tmp, "virt.passwd")
        with open(self.pw, "w") as f:
            f.write("".join("%s:x:1:1::%s:/bin/sh\n" % (u, self.tmp) for u in sorted(names) or ["nobody"]))
        try:
            os.chown(self.pw, OWNER, OWNER)
        except PermissionError:
            pass
        conf = ["log_level debug", "corvel_loglvl debug", "corvel_path " + self.cp + "/",
                "host_domain " + HOST,
                "vdomain vd 127.0.0.1 %s %s" % (VDOM, self.trelk.dirs["drop"]),
                "vdomain_passwd %s %s" % (VDOM, self.pw),
                "corvel_smtp_host " + (smtp or "127.0.0.1:%d" % self.trelk.port)] + list(extra)
        self.trelk.write_conf(conf)
        with open(os.path.join(self.cp, "lists.dat"), "w") as f:
            f.write(lists)
        self.corvel = None

    def members_file(self, listname, addresses):
        d = os.path.join(self.cp, listname.replace(".", "_"))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "users.lst"), "w") as f:
            f.write(users_lst(addresses))

    def start_trelk(self):
        self.trelk.start()

    def start_corvel(self, listen=False):
        args = [CORVEL, "-nodetach"] + ([] if listen else ["-nolisten"]) + ["-ini", self.trelk.conf]
        self.corvel = subprocess.Popen(args,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.STDOUT, cwd=self.tmp)

    def stop_corvel(self, timeout=30):
        if self.corvel and self.corvel.poll() is None:
            open(self.trelk.path("sentrel", "corvel.exit"), "w").close()
            try:
                self.corvel.wait(timeout)
            except subprocess.TimeoutExpired:
                self.corvel.kill()
                self.corvel.wait()
                raise AssertionError("corvel ignored its exit marker")

    def kill_corvel(self):
        self.corvel.send_signal(signal.SIGKILL)
        self.corvel.wait(10)

    def close(self):
        try:
            if self.corvel and self.corvel.poll() is None:
                self.corvel.kill()
                self.corvel.wait(10)
        finally:
            self.trelk.close()

    def corvel_log(self):
        try:
            with open(self.trelk.path("log", "corvel.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def post(self, sender, rcpt, subject, body="hello list\n", headers=""):
        text = "From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n%s\r\n%s" % (
            sender, rcpt, subject, headers, body.replace("\n", "\r\n"))
        with smtplib.SMTP("127.0.0.1", self.trelk.port, timeout=30) as s:
            s.helo("client.example")
            return s.sendmail(sender, [rcpt], text)

    def mbox(self, user):
        """The messages in a member's drop, parsed with email."""
        found = [os.path.join(d, "vd_" + user) for d, _, fs in os.walk(self.trelk.dirs["drop"])
                 if "vd_" + user in fs]
        if not found:
            return []
        path = found[0]
        box = mailbox.mbox(path, create=False)
        try:
            return [email.message_from_bytes(m.as_bytes(), policy=email.policy.compat32) for m in box]
        finally:
            box.close()
