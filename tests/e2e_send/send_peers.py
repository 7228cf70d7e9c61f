"""Peers and helpers of the end-to-end tests of trelk's outbound side.

Recorder: a receiving SMTP server built on aiosmtpd, run in a thread of the
test on a 127.0.2.x address. It keeps the exact bytes every client sent
(so MAIL and RCPT lines with their parameters and the message data, still
dot-stuffed, can be compared byte for byte and checked for bare CR or LF)
and answers from a script that the test may change between attempts: the
EHLO reply or the capabilities it lists, the replies to STARTTLS, AUTH,
MAIL, single RCPTs, DATA, the final dot and RSET (or a closed connection
instead), a delay before the reply to the final dot and a pause in reading
the data. aiosmtpd refuses MAIL and RCPT parameters it does not know (RET,
ENVID, NOTIFY, ORCPT), so its MAIL and RCPT commands are replaced here by
scripted ones; everything else is aiosmtpd's own. It also counts the
connections open at once.

Refuser: a small TCP server of our own for what aiosmtpd cannot play: a
greeting that refuses, a connection closed at once, or a peer (also a name
server) that accepts and never says anything. Proxy: a line proxy in front
of a peer. Both take their connections from a Listener.

Sink: postfix's smtp-sink, which writes every message it accepts to a file
of a dump directory (used for loads).

RelayServer: a trelk on its own 127.0.2.x address and port 25 (the port a
notification to a local user is delivered to: the server hands queued mail
for its own domains to the first bind_in address on port 25), with the
local domain virt.example (user alice, whose mbox drop is read with
Python's mailbox), relaying allowed for the local client, no automatic
host domains, the test's nsd as its only name server and gateway entries
or MX records leading to the peers.

SendCase: the test-case base with the helpers the scripts share; main()
runs a script under a lock so that two runs of it never share addresses.
"""

import asyncio
import email
import fcntl
import glob
import mailbox
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
import trelk_harness as th  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP  # noqa: E402

NS_ADDR = "127.0.2.99"          # the nsd of the DNS tests (dns_host of every server here)
SMTP_SINK = "/usr/sbin/smtp-sink"
OWNER = 43210                   # owner of the local domain's passwd file
LOCAL = "virt.example"
ALICE = "alice@virt.example"
CLIENT = "client.example"
ASCTIME_RE = r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [-+]\d{4}"


def port_open(addr, port):
    try:
        with socket.create_connection((addr, port), timeout=1):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- recorder

class Session:
    """One connection to a recorder: the bytes received, in order."""

    def __init__(self, peer):
        self.peer = peer
        self.raw = bytearray()
        self.data_accepted = []   # per DATA command: whether 354 was given
        self.closed = False

    def split(self):
        """(commands, messages): the command lines outside DATA (text,
        without CR LF) and the data of every accepted DATA as received,
        dot-stuffing and CR LF kept, without the final dot line."""
        buf, pos, cmds, msgs = bytes(self.raw), 0, [], []
        accepted = list(self.data_accepted)
        while pos < len(buf):
            end = buf.find(b"\r\n", pos)
            if end < 0:
                cmds.append(buf[pos:].decode("latin-1"))
                break
            line = buf[pos:end]
            pos = end + 2
            cmds.append(line.decode("latin-1"))
            if line.upper() == b"DATA" and accepted and accepted.pop(0):
                stop = buf.find(b"\r\n.\r\n", pos - 2)
                if stop < 0:
                    msgs.append(buf[pos:])
                    break
                msgs.append(buf[pos:stop + 2])
                pos = stop + 5
        return cmds, msgs

    @property
    def commands(self):
        return self.split()[0]

    @property
    def messages(self):
        return self.split()[1]

    def verbs(self):
        return [c.split(" ", 1)[0].split(":", 1)[0].upper() for c in self.commands]

    def bare_line_ends(self):
        """Positions of a LF without CR before it or a CR without LF after it."""
        b = bytes(self.raw)
        bad = [m.start() for m in re.finditer(rb"(?<!\r)\n", b)]
        bad += [m.start() for m in re.finditer(rb"\r(?!\n)", b)]
        return sorted(bad)


def take(script, key, default=None):
    """The scripted value for key: a list gives its items one per use, the
    last one for every later use."""
    v = script.get(key)
    if isinstance(v, list):
        return (v.pop(0) if len(v) > 1 else v[0]) if v else default
    return v or default


class _RecordingSMTP(SMTP):
    """aiosmtpd's server with the raw input kept and scripted replies."""

    line_length_limit = 1 << 20   # long data lines must arrive whole
    recorder = None

    def connection_made(self, transport):
        self.rec = Session(transport.get_extra_info("peername"))
        self.recorder.add(self.rec)
        self.recorder.opened(+1)
        self.counted = True
        super().connection_made(transport)

    def uncount(self):
        """The session stops counting as open at QUIT or at its end, which
        comes first: the sender lets the connection go right after QUIT,
        and this loop may see its next connection before that close."""
        if self.counted:
            self.counted = False
            self.recorder.opened(-1)

    def data_received(self, data):
        self.rec.raw += data
        if self.counted and b"QUIT" in data.upper() and "QUIT" in self.rec.verbs():
            self.uncount()
        super().data_received(data)

    def connection_lost(self, exc):
        self.rec.closed = True
        self.uncount()
        super().connection_lost(exc)

    async def answer(self, reply):
        """Sends a scripted reply; "DROP" closes the connection instead."""
        if reply == "DROP":
            self.transport.close()
            return
        await self.push(reply)

    async def smtp_EHLO(self, hostname):
        reply = take(self.recorder.script, "ehlo")
        if reply:
            if reply.startswith("2"):
                self._set_rset_state()
                self.session.host_name = hostname
                self.session.extended_smtp = True
            await self.answer(reply)
            return
        await super().smtp_EHLO(hostname)

    async def smtp_STARTTLS(self, arg):
        await self.answer(take(self.recorder.script, "starttls", "454 4.7.0 TLS not available"))

    async def smtp_AUTH(self, arg):
        await self.answer(take(self.recorder.script, "auth", "235 2.7.0 Authentication successful"))

    async def smtp_HELO(self, hostname):
        reply = take(self.recorder.script, "helo")
        if reply:
            await self.push(reply)
            return
        await super().smtp_HELO(hostname)

    @staticmethod
    def _path(arg, keyword):
        m = re.match(r"\s*%s\s*<([^>]*)>" % keyword, arg or "", re.I)
        return m.group(1) if m else None

    async def smtp_MAIL(self, arg):
        addr = self._path(arg, "FROM:")
        if addr is None:
            await self.push("501 Syntax: MAIL FROM:<address>")
            return
        reply = take(self.recorder.script, "mail", "250 OK")
        if reply.startswith("2"):
            self.envelope.mail_from = addr
        await self.answer(reply)

    async def smtp_RCPT(self, arg):
        addr = self._path(arg, "TO:")
        if addr is None or self.envelope.mail_from is None:
            await self.push("503 Error: need MAIL command" if addr else "501 Syntax: RCPT TO:<address>")
            return
        reply = self.recorder.script.get("rcpt", {}).get(addr.lower(), "250 OK")
        if reply.startswith("2"):
            self.envelope.rcpt_tos.append(addr)
        await self.answer(reply)

    async def smtp_DATA(self, arg):
        reply = take(self.recorder.script, "data") if self.envelope.rcpt_tos else None
        if reply:
            self.rec.data_accepted.append(False)
            await self.answer(reply)
            return
        self.rec.data_accepted.append(bool(self.envelope.rcpt_tos) and not arg)
        pause = self.recorder.script.get("data_pause", 0)
        if pause and self.envelope.rcpt_tos:
            # stop reading for a while: the sender's socket fills and blocks
            self.transport.pause_reading()
            self.loop.call_later(pause, self.transport.resume_reading)
        await super().smtp_DATA(arg)


class _Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        caps = self.recorder.script.get("caps", ["8BITMIME", "DSN"])
        return [responses[0]] + ["250-" + c for c in caps] + ["250 HELP"]

    async def handle_DATA(self, server, session, envelope):
        delay = take(self.recorder.script, "dot_delay", 0)
        if delay:
            await asyncio.sleep(delay)
        return await self._reply(server, "dot", "250 OK queued")

    async def handle_RSET(self, server, session, envelope):
        return await self._reply(server, "rset", "250 OK")

    async def _reply(self, server, key, default):
        """A scripted reply for aiosmtpd to send; for "DROP" the connection
        is closed and aiosmtpd's reply goes nowhere."""
        reply = take(self.recorder.script, key, default)
        if reply == "DROP":
            server.transport.close()
            return "421 closed"
        return reply


class _Controller(Controller):
    def __init__(self, recorder, addr, port):
        super().__init__(_Handler(recorder), hostname=addr, port=port, ready_timeout=10)
        self.recorder = recorder

    def factory(self):
        s = _RecordingSMTP(self.handler, hostname="sink.example")
        s.recorder = self.recorder
        return s


class Recorder:
    """A recording SMTP server on addr (port 25 or a free port).

    script keys: "ehlo" (a reply replacing the whole EHLO answer), "caps"
    (the EHLO capability words, default 8BITMIME and DSN), "helo",
    "starttls", "auth", "mail", "rcpt" ({lower-case address: reply}),
    "data" (reply to the DATA command), "dot" (reply to the final dot),
    "dot_delay" (seconds before it), "data_pause" (seconds of not reading
    after DATA, so that the sender's socket fills), "rset". A reply may hold several lines
    joined by CR LF; "DROP" closes the connection instead of replying; a
    list gives its replies one per use, the last one for the rest."""

    def __init__(self, addr, port=None, **script):
        self.addr = addr
        self.port = port or th.free_port(addr)
        self.script = dict(script)
        self._sessions = []
        self._lock = threading.Lock()
        self.open_now = self.open_peak = 0
        self.ctl = None

    def add(self, s):
        with self._lock:
            self._sessions.append(s)

    def opened(self, d):
        """Counts open connections and keeps the highest number seen."""
        with self._lock:
            self.open_now += d
            self.open_peak = max(self.open_peak, self.open_now)

    def start(self):
        self.ctl = _Controller(self, self.addr, self.port)
        self.ctl.start()
        return self

    def stop(self):
        if self.ctl:
            self.ctl.stop()
            self.ctl = None

    @property
    def sessions(self):
        """The sessions in which the client sent anything (the controller's
        own start-up probe sends nothing)."""
        with self._lock:
            return [s for s in self._sessions if s.raw]

    def messages(self):
        return [m for s in self.sessions for m in s.messages]

    def wait_messages(self, n, timeout=30):
        return th.wait_for(lambda: len(self.messages()) >= n, timeout)

    def wait_sessions_closed(self, n, timeout=30):
        return th.wait_for(lambda: len([s for s in self.sessions if s.closed]) >= n, timeout)

    def transcript(self):
        """All sessions as text, for failure messages."""
        return "\n----\n".join(bytes(s.raw).decode("latin-1")[:3000] for s in self.sessions)


class Listener:
    """A listening TCP socket on addr:port (backlog waiting connections)
    whose thread hands every accepted connection to accepted(conn) until
    stopped; start() starts the thread."""

    def __init__(self, addr, port, backlog, accepted):
        self.accepted = accepted
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.listen(backlog)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _serve(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted(c)

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class Refuser:
    """A TCP server on addr:port that greets every client with one line
    (e.g. a 554 refusal) and closes the connection when the client sends
    QUIT, closes, or after `hold` seconds; counts the connections. With no
    greeting it closes every connection at once; with greeting "" it says
    nothing at all (a peer that accepts and then hangs)."""

    def __init__(self, addr, port, greeting, hold=10):
        self.addr, self.port, self.greeting, self.hold = addr, port, greeting, hold
        self.connections = 0
        self.received = []
        self.listener = Listener(addr, port, 256, self._accepted)

    def start(self):
        self.listener.start()
        return self

    def _accepted(self, c):
        self.connections += 1
        if self.greeting is None:
            c.close()
            return
        threading.Thread(target=self._talk, args=(c,), daemon=True).start()

    def _talk(self, c):
        with c:
            c.settimeout(self.hold)
            try:
                if self.greeting:
                    c.sendall(self.greeting.encode() + b"\r\n")
                data = b""
                while b"QUIT" not in data.upper():
                    d = c.recv(4096)
                    if not d:
                        break
                    data += d
                self.received.append(data)
            except OSError:
                pass

    def stop(self):
        self.listener.stop()


class Proxy:
    """A line proxy on addr (free port): it may send a prompt line first,
    reads one request line, may echo it, connects to the first "address
    port" pair of the request and then passes bytes both ways. Keeps the
    requests it got."""

    def __init__(self, addr, prompt=None, echo=False):
        self.addr, self.prompt, self.echo = addr, prompt, echo
        self.port = th.free_port(addr)
        self.requests = []
        self.listener = Listener(addr, self.port, 8, self._accepted).start()

    def _accepted(self, c):
        threading.Thread(target=self._client, args=(c,), daemon=True).start()

    def _client(self, c):
        try:
            c.settimeout(20)
            if self.prompt:
                c.sendall(self.prompt.encode() + b"\r\n")
            req = b""
            while b"\r\n" not in req:
                d = c.recv(1)
                if not d:
                    return
                req += d
            line = req[:-2].decode("latin-1")
            self.requests.append(line)
            if self.echo:
                c.sendall(req)
            m = re.search(r"(\d+\.\d+\.\d+\.\d+)[ :](\d+)", line)
            up = socket.create_connection((m.group(1), int(m.group(2))), timeout=20)
        except (OSError, AttributeError):
            c.close()
            return
        for a, b in ((c, up), (up, c)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.stop()


# -------------------------------------------------------------------- sink

class Sink:
    """smtp-sink on addr:port writing each message to a file of its own."""

    def __init__(self, addr, port=None):
        self.addr = addr
        self.port = port or th.free_port(addr)
        self.dir = tempfile.mkdtemp(prefix="orv_sink_")
        os.chmod(self.dir, 0o777)   # smtp-sink writes as nobody
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [SMTP_SINK, "-u", "nobody", "-d", os.path.join(self.dir, "%Y%m%d%H%M%S."),
             "%s:%d" % (self.addr, self.port), "256"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not th.wait_for(lambda: self.proc.poll() is not None or port_open(self.addr, self.port), 10) \
                or self.proc.poll() is not None:
            raise AssertionError("smtp-sink did not start on %s:%d" % (self.addr, self.port))
        return self

    def files(self):
        return sorted(glob.glob(os.path.join(self.dir, "*")))

    def count(self):
        return len(self.files())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# ------------------------------------------------------------ relay server

class RelayServer(th.TrelkServer):
    """A trelk listening on addr port 25 with the local domain virt.example."""

    def __init__(self, addr, conf_extra=()):
        self.addr = addr
        super().__init__(None, port=25)
        pw = os.path.join(self.tmp, "virt.passwd")
        with open(pw, "w") as f:
            f.write("alice:x:1:1::/home/alice:/bin/sh\n")
        os.chown(pw, OWNER, OWNER)
        self.write_conf([
            "vdomain vd 127.0.0.1 %s %s" % (LOCAL, self.dirs["drop"]),
            "vdomain_passwd %s %s" % (LOCAL, pw),
            "forward_from_ip 127.0.0.1",
            "no_autohost true",
            "log_level debug",
        ] + list(conf_extra))

    def base_conf(self, sysadmin=True):
        out = []
        for line in super().base_conf(sysadmin):
            key = line.split()[0]
            out.append({"bind_in": "bind_in " + self.addr, "dns_host": "dns_host " + NS_ADDR}.get(key, line))
        return out

    def listening(self):
        try:
            with socket.create_connection((self.addr, self.port), timeout=1) as s:
                s.settimeout(3)
                try:
                    s.recv(1)
                except OSError:
                    pass
            return True
        except OSError:
            return False

    def close(self):
        """Stops the server, keeps its output, removes the tree."""
        if self.proc and self.proc.poll() is None:
            try:
                self.stop(timeout=20)
            except AssertionError:
                pass
        if self.out and not self.out.closed:
            self.final_output = self.output()
        super().close()

    final_output = ""

    def start(self, args=None, wait_listen=True, timeout=20):
        if wait_listen and port_open(self.addr, self.port):
            raise AssertionError("something already listens on %s:25" % self.addr)
        return super().start(args, wait_listen, timeout)

    # ---- queue files ----
    def queue(self):
        """{number: index text} of the queue files in the work directory."""
        out = {}
        for p in glob.glob(os.path.join(self.dirs["work"], "q_*.idx")):
            m = re.search(r"q_(\d+)\.idx$", p)
            try:
                with open(p, encoding="latin-1") as f:
                    out[int(m.group(1))] = f.read()
            except FileNotFoundError:
                pass
        return out

    def work_files(self):
        return sorted(os.listdir(self.dirs["work"]))

    def drop(self, user="alice"):
        """The messages of a local user's mbox drop, parsed with email."""
        path = self.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k)) for k in box.keys()]
        finally:
            box.close()


class SendCase(th.TrelkTestCase):
    """Base of the outbound tests: servers and peers always cleaned up."""

    def relay(self, addr, conf=(), start=True):
        srv = RelayServer(addr, conf)
        self.addCleanup(srv.close)
        self.addCleanup(self.check_output, srv)
        if start:
            srv.start()
        return srv

    def check_output(self, srv):
        """At the end: the server stops on its exit marker, and a build with
        sanitizers reported nothing on its output."""
        if srv.proc and srv.proc.poll() is None:
            srv.stop()
        out = srv.output() or srv.final_output
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(mark, out, out[-6000:])

    def recorder(self, addr, port=None, **script):
        rec = Recorder(addr, port, **script)
        rec.start()
        self.addCleanup(rec.stop)
        return rec

    def refuser(self, addr, port, greeting, hold=10):
        r = Refuser(addr, port, greeting, hold).start()
        self.addCleanup(r.stop)
        return r

    def proxy(self, addr, prompt=None, echo=False):
        p = Proxy(addr, prompt, echo)
        self.addCleanup(p.stop)
        return p

    def sink(self, addr, port=None):
        s = Sink(addr, port)
        self.addCleanup(s.close)
        return s.start()

    def smtp(self, srv):
        s = smtplib.SMTP(srv.addr, srv.port, local_hostname=CLIENT, timeout=30)
        self.addCleanup(s.close)
        return s

    def submit(self, srv, sender, rcpts, text, mail_options=()):
        """One message; rcpts is a list of addresses or of (address,
        [RCPT parameters]) pairs. Every recipient must be accepted."""
        s = self.smtp(srv)
        s.ehlo(CLIENT)
        code, resp = s.mail(sender, list(mail_options))
        self.assertEqual(code, 250, resp)
        for r in rcpts:
            addr, opts = (r, []) if isinstance(r, str) else r
            code, resp = s.rcpt(addr, list(opts))
            self.assertEqual(code, 250, (addr, resp))
        code, resp = s.data(text.encode("latin-1") if isinstance(text, str) else text)
        self.assertEqual(code, 250, resp)
        s.quit()

    def etrn(self, srv, domain):
        """Makes the queued mail of domain due at once. A queue file whose
        rewritten index is still on its way to the disk is held out of the
        queue for that moment, so "no messages" is asked again."""
        end = time.monotonic() + 10
        while True:
            s = self.smtp(srv)
            s.ehlo(CLIENT)
            code, resp = s.docmd("ETRN", domain)
            s.quit()
            if code != 251 or time.monotonic() >= end:
                break
            time.sleep(0.1)
        self.assertEqual(code, 250, resp)

    def wait_queue(self, srv, pred, timeout=30, what="queue state"):
        """Waits until pred(queue) holds; returns the queue."""
        ok = th.wait_for(lambda: pred(srv.queue()), timeout, step=0.2)
        self.assertTrue(ok, "%s not reached; queue %r\nlog tail:\n%s" % (what, srv.queue(), srv.log()[-4000:]))
        return srv.queue()

    def wait_empty_queue(self, srv, timeout=30):
        return self.wait_queue(srv, lambda q: not q, timeout, "empty queue")

    def wait_drop(self, srv, n, timeout=30):
        ok = th.wait_for(lambda: len(srv.drop()) >= n, timeout, step=0.2)
        self.assertTrue(ok, "alice's drop has %d messages, expected %d\nlog tail:\n%s"
                        % (len(srv.drop()), n, srv.log()[-4000:]))
        return srv.drop()

    def assert_no_report(self, srv, settle=2):
        """Nothing was reported to alice: after settle seconds (a report is
        queued when an attempt ends and delivered a second later) her drop
        is empty and no report waits in the queue."""
        time.sleep(settle)
        self.assertEqual(srv.drop(), [])
        self.assertFalse([t for t in srv.queue().values() if "\nrevpath: <>\n" in t], srv.queue())

    def wait_log(self, srv, pattern, timeout=20):
        found = th.wait_for(lambda: re.search(pattern, srv.log(), re.M), timeout, step=0.2)
        self.assertTrue(found, "log line %r not found\nlog tail:\n%s" % (pattern, srv.log()[-4000:]))
        return found


def main(name=None):
    """Runs the test script's cases. The loopback addresses of a script are
    fixed, so two runs of the same script (from two build directories) take
    turns: each holds a lock file named after the script while it runs."""
    name = name or os.path.splitext(os.path.basename(sys.argv[0]))[0]
    lock = open(os.path.join(tempfile.gettempdir(), "orv-%s.lock" % name), "w")
    deadline = time.monotonic() + 240
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("another run of %s holds its addresses" % name)
            time.sleep(0.5)
    th.main()


# ------------------------------------------------------ notification parts

def report_parts(msg):
    """(text part, delivery-status blocks, returned message) of a status
    report; the blocks as lists of (name, value) pairs."""
    assert msg.get_content_type() == "multipart/report", msg.get_content_type()
    parts = msg.get_payload()
    assert [p.get_content_type() for p in parts] == \
        ["text/plain", "message/delivery-status", "message/rfc822"], [p.get_content_type() for p in parts]
    text = parts[0].get_payload()
    blocks = [list(b.items()) for b in parts[1].get_payload()]
    returned = parts[2].get_payload()[0]
    return text, blocks, returned
