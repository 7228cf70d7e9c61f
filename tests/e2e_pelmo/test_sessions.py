"""End-to-end tests of whole POP3 sessions against the real pelmo: a
fixture mbox drop is taken over and burst at login, read with raw sockets
(byte for byte), poplib and fetchmail (keep mode, UIDL stability), and
changed by DELE, RSET and QUIT. Also: a dropped connection commits
nothing, a second session of the same user is refused, the store shrinks
when mail is purged, pelmo killed with SIGKILL while it commits leaves a
store that the next session reads whole, and the whole road from smtplib
through trelk to poplib.

The script runs itself again in a network namespace of its own; users are
those of a per-domain passwd file owned by uid 43210.
"""

import glob
import os
import poplib
import random
import select
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("ORV_BUILD", "")
SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
OWNER = 43210
SEED = int(os.environ.get("ORV_POP_CRASH_SEED") or random.SystemRandom().randrange(1 << 31))

sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "common")))
import trelk_harness as th  # noqa: E402
import e2e  # noqa: E402
from e2e import crypt_hash, free_port  # noqa: E402,F401  (names other scripts import from here)

PELMO = e2e.PELMO
PASS_TOOL = e2e.POP_PASS_TOOL


class Pelmo(e2e.PopServer):
    """One pelmo process on a tree of its own (or on a given configuration)."""

    stdout_name = "pelmo.stdout"
    log_pattern = "pelmo*.log"

    def __init__(self, conf_lines=None, tree=None, conf=None, vdomain_key="127.0.0.1"):
        super().__init__("orv_popsess_", ("work", "log", "drop", "sentrel", "vdrop") if conf is None else (),
                         tree)
        os.chmod(self.tree, 0o755)
        if conf is None:
            pw = self.path("example.passwd")
            with open(pw, "w") as f:
                for u in ("alice", "bob", "carol"):
                    f.write("%s:%s:%d:%d::/nonexistent:/bin/false\n" % (u, crypt_hash(u + "-pw"), OWNER, OWNER))
            os.chown(pw, OWNER, OWNER)
            self.write_conf(["vdomain ex %s example.test %s/vdrop/" % (vdomain_key, self.tree),
                             "vdomain_passwd example.test %s" % pw] + (conf_lines or []))
        else:
            self.conf = conf

    def start(self):
        return self.launch().wait_ready()

    def drop(self, user="alice"):
        return os.path.join(self.tree, "vdrop", "ex_" + user)

    def store(self, user="alice"):
        return self.drop(user) + ".bin"

    def bins(self, user="alice"):
        return sorted(glob.glob(os.path.join(self.store(user), "bin*.dat")))

    def stop(self):
        self.stop_process()


class Raw(e2e.PopClient):
    """A raw POP3 client that reads replies and multi-line data as bytes."""

    def __init__(self, port):
        super().__init__(port)
        self.greeting = self.line()

    def data(self):
        """The raw bytes of a multi-line answer up to its "." line."""
        out = b""
        while True:
            l = self.f.readline()
            if not l:
                raise AssertionError("connection ended in data: %r" % out)
            if l == b".\r\n":
                return out
            out += l

    def login(self, user="alice", password=None):
        self.cmd("USER " + user)
        return self.cmd("PASS " + (password or user + "-pw"))


def mbox(messages):
    """A drop holding the messages (header and body texts with LF line ends)
    as deliveries write it: a blank line before each later separator line."""
    return "\n".join("From sender@example.org Sat Jan  1 00:00:00 2000\n%s" % m for m in messages)


def wire(header, body, uidl, status="U"):
    """A message as RETR sends it: the stored header lines, the added lines,
    the Status line, the blank line and the body, with CR LF, dot-stuffed."""
    if body.endswith("\n"):
        body = body[:-1]
    lines = header.split("\n") + ["X-PELMO: Version number supressed", "X-UIDL: " + uidl,
                                  "Status: " + status, ""] + body.split("\n")
    return "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines).encode("latin-1")


FIXTURE = [
    ("Subject: first\nFrom: a@example.org\nTo: alice@example.test", "plain body line\nsecond line"),
    ("Subject: second\nFrom: b@example.org", ".leading dot\n..two dots\n>From quoted in the drop\nend"),
    ("Subject: third\nFrom: c@example.org", "x" * 300 + "\n" + "\n".join("line %d" % i for i in range(200))),
]


def fixture_drop():
    # the drop quotes a body line beginning "From " with one more ">"
    msgs = []
    for h, b in FIXTURE:
        msgs.append("%s\n\n%s\n" % (h, b.replace(">From quoted", ">>From quoted")))
    return mbox(msgs)


def write_drop(srv, text, user="alice"):
    if os.path.exists(srv.drop(user)) and os.path.getsize(srv.drop(user)):
        text = "\n" + text
    with open(srv.drop(user), "a") as f:
        f.write(text)
    os.chown(srv.drop(user), OWNER, OWNER)


class Sessions(unittest.TestCase):
    def setUp(self):
        self.srv = Pelmo().start()
        self.addCleanup(self.srv.close)

    def client(self, login=True, user="alice"):
        c = Raw(self.srv.port)
        self.addCleanup(c.close)
        if login:
            self.assertRegex(c.login(user), r"^\+OK %s has \d+ mail messages$" % user)
        return c

    def uidls(self, c):
        self.assertRegex(c.cmd("UIDL"), r"^\+OK \d+ \(\d+\)$")
        return dict(l.split(" ", 1) for l in c.data().decode().split("\r\n") if l)

    def test_byte_exact_exchange(self):
        write_drop(self.srv, fixture_drop())
        c = self.client(login=False)
        self.assertEqual(c.greeting, "+OK PELMO Version number supressed.")
        self.assertEqual(c.cmd("USER alice"), "+OK alice nice to hear from you - password required")
        self.assertEqual(c.cmd("PASS alice-pw"), "+OK alice has 3 mail messages")
        self.assertEqual(os.path.getsize(self.srv.drop()), 0)  # taken over into the store
        ids = self.uidls(c)
        self.assertEqual(sorted(ids), ["1", "2", "3"])
        self.assertEqual(len(set(ids.values())), 3)
        want = [wire(h, b, ids[str(i + 1)]) for i, (h, b) in enumerate(FIXTURE)]
        sizes = [len(w) - (1 if i == 1 else 0) * 2 for i, w in enumerate(want)]  # stuffing is not counted
        self.assertEqual(c.cmd("STAT"), "+OK 3 %d" % sum(sizes))
        self.assertEqual(c.cmd("LIST"), "+OK 3 (%d)" % sum(sizes))
        self.assertEqual(c.data(), b"".join(b"%d %d\r\n" % (i + 1, s) for i, s in enumerate(sizes)))
        self.assertEqual(c.cmd("LIST 2"), "+OK 2 %d" % sizes[1])
        self.assertEqual(c.cmd("UIDL 3"), "+OK 3 %s" % ids["3"])
        for n in (1, 3, 2):
            self.assertEqual(c.cmd("RETR %d" % n), "+OK %d octets" % sizes[n - 1])
            got = c.data()
            self.assertEqual(got, want[n - 1], n)
        # message 1 without dot lines: the size is the bytes sent
        self.assertEqual(sizes[0], len(want[0]))
        # read now: Status RO, one byte more
        self.assertEqual(c.cmd("LIST 1"), "+OK 1 %d" % (sizes[0] + 1))
        self.assertEqual(c.cmd("RETR 1"), "+OK %d octets" % (sizes[0] + 1))
        self.assertEqual(c.data(), wire(FIXTURE[0][0], FIXTURE[0][1], ids["1"], "RO"))
        self.assertEqual(c.cmd("LAST"), "+OK 3")
        # TOP: the header with its blank line, then the first k body lines
        self.assertEqual(c.cmd("TOP 3 0"), "+OK %d octets" % (sizes[2] + 1))
        head = wire(FIXTURE[2][0], "", ids["3"], "RO")[:-2]
        self.assertEqual(c.data(), head)
        self.assertEqual(c.cmd("TOP 3 2"), "+OK %d octets" % (sizes[2] + 1))
        self.assertEqual(c.data(), head + ("x" * 300 + "\r\nline 0\r\n").encode())
        table = [
            ("RETR 4", "-ERR invalid message number 4"),
            ("RETR x", "-ERR invalid message number 0"),
            ("TOP 9 1", "-ERR no such message 9"),
            ("LIST 4", "-ERR invalid message number"),
            ("UIDL 0x", "-ERR invalid message number"),
            ("NOOP", "+OK"),
            ("FOO", "-ERR Invalid command"),
        ]
        for cmd, reply in table:
            self.assertEqual(c.cmd(cmd), reply, cmd)
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        self.assertEqual(c.f.readline(), b"")

    def test_message_numbers_are_plain_decimals(self):
        write_drop(self.srv, fixture_drop())
        c = self.client()
        bad = ["4294967297", "4294967296", "2147483648", "18446744073709551617", "1abc", "1e9", "+1", "-1",
               "0", "00", "1 2", "1x", "0x1", " ", "\t1\t1", "1.0", "\u00b9"]
        for arg in bad:
            for verb, reply in (("DELE", "-ERR invalid message number"), ("LIST", "-ERR invalid message number"),
                                ("UIDL", "-ERR invalid message number")):
                if arg.strip() == "" and verb != "DELE":
                    continue  # no argument: the whole listing
                self.assertEqual(c.cmd("%s %s" % (verb, arg)), reply, "%s %r" % (verb, arg))
            self.assertEqual(c.cmd("RETR %s" % arg), "-ERR invalid message number 0", repr(arg))
            if arg.split() == [arg]:
                self.assertEqual(c.cmd("TOP %s 0" % arg), "-ERR no such message 0", repr(arg))
        # beyond the messages, the number is named as sent
        self.assertEqual(c.cmd("RETR 4"), "-ERR invalid message number 4")
        self.assertEqual(c.cmd("RETR 2147483647"), "-ERR invalid message number 2147483647")
        # good forms: leading zeros, blanks before the number; TOP's line count likewise plain
        self.assertRegex(c.cmd("LIST 003"), r"^\+OK 3 \d+$")
        self.assertRegex(c.cmd("UIDL  2"), r"^\+OK 2 \S+$")
        for k in ("-1", "1x", "+0", "1 1"):
            self.assertEqual(c.cmd("TOP 1 %s" % k), "-ERR invalid number of lines", k)
        self.assertRegex(c.cmd("TOP 1 99999999999999999999"), r"^\+OK \d+ octets$")
        c.data()
        # nothing was deleted by any of the bad numbers
        self.assertRegex(c.cmd("STAT"), r"^\+OK 3 \d+$")
        self.assertEqual(c.cmd("DELE 01"), "+OK ")
        self.assertRegex(c.cmd("STAT"), r"^\+OK 2 \d+$")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")

    def test_sizes_are_the_octets_sent_for_every_drop_format(self):
        # LF drop lines, CR LF drop lines, a mix, a last line without its
        # line end, a header without the blank line, a bare CR in a line
        msgs = [
            "Subject: lf\nFrom: a@example.org\n\nbody\n.dot\n",
            "Subject: crlf\r\nFrom: b@example.org\r\n\r\nbody one\r\n.dot\r\nbody two\r\n",
            "Subject: mixed\r\nFrom: c@example.org\n\r\nline\r\nbare\nend\r\n",
            "Subject: cr inside\nFrom: d@example.org\n\nodd\rline\nlast\n",
        ]
        text = "".join("From s@example.org Sat Jan  1 00:00:00 2000\n%s\n" % m for m in msgs)
        text += "From s@example.org Sat Jan  1 00:00:00 2000\nSubject: header only\nFrom: e@example.org"
        write_drop(self.srv, text)
        for status in ("U", "RO"):
            c = self.client()
            n = int(c.cmd("STAT").split()[1])
            self.assertEqual(n, 5)
            total = 0
            for i in range(1, n + 1):
                size = int(c.cmd("LIST %d" % i).split()[2])
                self.assertEqual(c.cmd("RETR %d" % i), "+OK %d octets" % size, i)
                raw = c.data()
                lines = raw.split(b"\r\n")
                self.assertEqual(lines[-1], b"", raw)  # every line ends with CR LF
                self.assertFalse(any(b"\n" in l for l in lines), raw)  # and no LF is left bare
                unstuffed = sum(len(l) + 2 - (1 if l.startswith(b"..") else 0) for l in lines[:-1])
                self.assertEqual(unstuffed, size, (i, status, raw))
                total += size
            # every message is read now: the listing counts the Status RO lines
            self.assertRegex(c.cmd("LIST"), r"^\+OK 5 \(\d+\)$")
            sizes = [int(l.split()[1]) for l in c.data().decode().split("\r\n") if l]
            self.assertEqual(c.cmd("STAT"), "+OK 5 %d" % sum(sizes))
            self.assertEqual(sum(sizes) - total, 5 if status == "U" else 0)  # "Status: RO" is one byte longer
            c.cmd("QUIT")
        p = poplib.POP3("127.0.0.1", self.srv.port, timeout=20)
        try:
            p.user("alice")
            p.pass_("alice-pw")
            for i, size in ((int(k), int(v)) for k, v in (l.split() for l in p.list()[1])):
                resp, lines, octets = p.retr(i)
                self.assertEqual(resp, b"+OK %d octets" % size)
                self.assertEqual(octets, size, i)
            p.quit()
        finally:
            p.close()

    def test_sizes_of_a_large_mailbox_are_measured_while_others_are_served(self):
        # alice's first STAT measures some 24 MB of text; bob's NOOP, sent
        # just after it, is answered before the measure is over, and the
        # sizes stay exact, also for a message measured over several steps
        big = "Subject: mixed big\r\n\n" + "".join(
            ("." if i % 89 == 0 else "") + "line %06d %s%s" % (i, "z" * (i % 60), "\r\n" if i % 3 else "\n")
            for i in range(15000)) + "end\n"
        filler = ["Subject: filler %d\n\n%s\n" % (i, ("filler text " * 8 + "\n") * 1000) for i in range(230)]
        write_drop(self.srv, mbox(filler[:100] + [big] + filler[100:]))
        write_drop(self.srv, mbox(["Subject: small\n\nhi\n"]), user="bob")
        a = self.client()  # first, so that its channel is served first in a pass
        b = self.client(user="bob")
        a.s.sendall(b"STAT\r\n")
        b.s.sendall(b"NOOP\r\n")
        self.assertEqual(b.line(), "+OK")
        self.assertEqual(select.select([a.s], [], [], 0)[0], [], "STAT answered before bob's NOOP")
        stat = a.line().split()
        self.assertEqual(stat[:2], ["+OK", "231"])
        self.assertRegex(a.cmd("LIST"), r"^\+OK 231 \(%s\)$" % stat[2])
        sizes = [int(l.split()[1]) for l in a.data().decode().split("\r\n") if l]
        self.assertEqual(sum(sizes), int(stat[2]))
        self.assertGreater(sizes[100], 2 * 256 * 1024)  # measured over several steps
        for n in (101, 1, 231):
            self.assertEqual(a.cmd("RETR %d" % n), "+OK %d octets" % sizes[n - 1])
            lines = a.data().split(b"\r\n")
            self.assertFalse(any(b"\n" in l for l in lines[:-1]), n)
            self.assertEqual(sum(len(l) + 2 - (1 if l.startswith(b"..") else 0) for l in lines[:-1]), sizes[n - 1])
        self.assertEqual(a.cmd("QUIT"), "+OK bye alice")

    def test_large_message_in_pieces(self):
        body = "\n".join(("." if i % 97 == 0 else "") + "body line %06d %s" % (i, "y" * (i % 70))
                         for i in range(20000))
        write_drop(self.srv, mbox(["Subject: big\n\n%s\n" % body]))
        p = poplib.POP3("127.0.0.1", self.srv.port, timeout=20)
        try:
            p.user("alice")
            p.pass_("alice-pw")
            resp, lines, octets = p.retr(1)
            self.assertEqual(lines[-20000:], [l.encode() for l in body.split("\n")])
            self.assertEqual(lines[:2], [b"Subject: big", b"X-PELMO: Version number supressed"])
            self.assertEqual(lines[3:5], [b"Status: U", b""])
            p.quit()
        finally:
            p.close()

    def test_dele_rset_quit(self):
        write_drop(self.srv, fixture_drop())
        c = self.client()
        ids = self.uidls(c)
        table = [
            ("DELE 1", "+OK "),
            ("DELE 1", "-ERR message 1 already deleted or moved"),
            ("RETR 1", "-ERR message 1 is marked as deleted or moved"),
            ("TOP 1 0", "-ERR message 1 is marked as deleted or moved"),
            ("LIST 1", "-ERR invalid message number"),
            ("DELE 9", "-ERR invalid message number"),
            ("DELE ALL", "-ERR invalid message number"),
            ("STAT", None),
            ("RSET", "+OK "),
            ("DELE 2", "+OK "),
        ]
        for cmd, reply in table:
            got = c.cmd(cmd)
            if reply is not None:
                self.assertEqual(got, reply, cmd)
            else:
                self.assertRegex(got, r"^\+OK 2 \d+$")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        c = self.client()
        self.assertEqual(c.cmd("STAT")[:6], "+OK 2 ")
        self.assertEqual(self.uidls(c), {"1": ids["1"], "2": ids["3"]})
        self.assertEqual(c.cmd("DELE all"), "+OK 2 messages deleted")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        c = self.client()
        self.assertEqual(c.cmd("LIST"), "+OK 0 (0)")
        self.assertEqual(c.data(), b"")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        self.assertEqual(self.srv.bins(), [])  # every bin went with its last message
        self.assertEqual([f for f in os.listdir(self.srv.store()) if f.endswith(".tmp")], [])

    def test_dropped_connection_commits_nothing(self):
        write_drop(self.srv, fixture_drop())
        c = self.client()
        for n in (1, 2, 3):
            self.assertEqual(c.cmd("DELE %d" % n), "+OK ")
        c.close()
        deadline = time.time() + 10
        while True:  # the server sees the end of the connection, then the store is free
            c = Raw(self.srv.port)
            r = c.login()
            if r != "-ERR you are already connected" or time.time() > deadline:
                break
            c.close()
            time.sleep(0.2)
        self.addCleanup(c.close)
        self.assertEqual(r, "+OK alice has 3 mail messages")

    def test_second_session_refused(self):
        write_drop(self.srv, fixture_drop())
        first = self.client()
        second = self.client(login=False)
        second.cmd("USER alice")
        self.assertEqual(second.cmd("PASS alice-pw"), "-ERR you are already connected")
        self.assertEqual(first.cmd("STAT")[:6], "+OK 3 ")
        self.assertEqual(first.cmd("QUIT"), "+OK bye alice")
        self.assertEqual(first.f.readline(), b"")  # closed: the session's locks are gone
        # another server sharing the store holds the user's lock file
        import fcntl
        with open(self.srv.drop() + ".flk", "a") as lk:
            fcntl.flock(lk, fcntl.LOCK_EX | fcntl.LOCK_NB)
            third = self.client(login=False)
            third.cmd("USER alice")
            self.assertEqual(third.cmd("PASS alice-pw"), "-ERR mylock you are already connected on another server")
            self.assertEqual(os.path.getsize(self.srv.store() + "/msg.idx"), 16 + 44 * 3)
        fourth = self.client()
        self.assertEqual(fourth.cmd("STAT")[:6], "+OK 3 ")

    def test_store_shrinks_on_purge(self):
        big = "z" * 70 + "\n"
        msgs = ["Subject: m%d\n\n%s" % (i, big * (1500 + i)) for i in range(60)]  # ~6.5 MB: two bins
        write_drop(self.srv, mbox(msgs))
        c = self.client()
        ids = self.uidls(c)
        before = sum(os.path.getsize(b) for b in self.srv.bins())
        self.assertGreaterEqual(len(self.srv.bins()), 2)
        keep = [5, 37, 58]
        for n in range(1, 61):
            if n not in keep:
                self.assertEqual(c.cmd("DELE %d" % n), "+OK ")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        after = sum(os.path.getsize(b) for b in self.srv.bins())
        self.assertLess(after, before / 10)
        c = self.client()
        self.assertEqual(self.uidls(c), {str(i + 1): ids[str(n)] for i, n in enumerate(keep)})
        for i, n in enumerate(keep):
            self.assertEqual(c.cmd("RETR %d" % (i + 1))[:4], "+OK ")
            self.assertEqual(c.data(), wire("Subject: m%d" % (n - 1), big * (1500 + n - 1), ids[str(n)]), n)
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        self.assertEqual([f for f in os.listdir(self.srv.store()) if f.endswith((".tmp", ".new"))], [])

    def test_fetchmail_keep_sees_stable_uidls(self):
        write_drop(self.srv, fixture_drop())
        home = tempfile.mkdtemp(prefix="orv_fetchmail_")
        self.addCleanup(shutil.rmtree, home, True)
        rc = os.path.join(home, ".fetchmailrc")
        out = os.path.join(home, "out.mbox")
        with open(rc, "w") as f:
            f.write("set no syslog\nset idfile %s/.fetchids\n"
                    "poll 127.0.0.1 service %d protocol pop3 uidl auth password:\n"
                    "  user alice password alice-pw is root here keep fetchall\n"
                    "  mda \"/bin/sh -c 'cat >> %s; echo >> %s'\" sslproto '' no sslcertck\n"
                    % (home, self.srv.port, out, out))
        os.chmod(rc, 0o600)

        def fetch():
            env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
            r = subprocess.run(["fetchmail", "-f", rc, "-v", "--nodetach", "--uidl", "-k"], env=env,
                               capture_output=True, text=True, timeout=60)
            return r

        r = fetch()
        self.assertIn(r.returncode, (0,), r.stdout + r.stderr)
        with open(out) as f:
            first = f.read()
        self.assertEqual(first.count("Subject: "), 3)
        # fetchmail without fetchall takes only what it has not seen
        with open(rc) as f:
            text = f.read().replace(" fetchall", "")
        with open(rc, "w") as f:
            f.write(text)
        r = fetch()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)  # 1: no new mail
        write_drop(self.srv, mbox(["Subject: fourth\n\nnew body\n"]))
        r = fetch()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out) as f:
            text = f.read()
        self.assertEqual(text.count("Subject: "), 4)
        self.assertTrue(text.startswith(first))
        self.assertIn("Subject: fourth", text[len(first):])


class Damage(unittest.TestCase):
    def setUp(self):
        self.srv = Pelmo(["check_corruption true"]).start()
        self.addCleanup(self.srv.close)

    def test_damaged_store_goes_back_to_the_drop(self):
        write_drop(self.srv, fixture_drop())
        c = Raw(self.srv.port)
        self.addCleanup(c.close)
        self.assertEqual(c.login(), "+OK alice has 3 mail messages")
        self.assertEqual(c.cmd("DELE 3"), "+OK ")
        b = self.srv.bins()[0]
        with open(b, "r+b") as f:  # message 1 no longer has its X-UIDL line where its record says
            data = f.read()
            at = data.index(b"X-UIDL: ")
            f.seek(at)
            f.write(b"X-UIDX: ")
        self.assertRegex(c.cmd("UIDL 2"), r"^\+OK 2 \S+$")  # a sound record answers
        self.assertRegex(c.cmd("UIDL 1"), r"^\+OK 1 ")
        self.assertEqual(c.line(), "-ERR Fixing corruption - please try again soon")
        self.assertEqual(c.f.readline(), b"")
        with open(self.srv.drop()) as f:
            text = f.read()
        self.assertEqual(text.count("From PELMO "), 2)  # the deleted message stays deleted
        self.assertEqual(self.srv.bins(), [])
        line = "corruption detected - user ex_alice disconnected and re-dropped"
        deadline = time.time() + 10  # the log file is written through a buffer
        while line not in self.srv.output() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn(line, self.srv.output())
        c2 = Raw(self.srv.port)
        self.addCleanup(c2.close)
        self.assertEqual(c2.login(), "+OK alice has 2 mail messages")
        self.assertEqual(c2.cmd("TOP 2 0").split(" ")[0], "+OK")
        self.assertIn(b"Subject: second", c2.data())

    def test_locked_drop_waits_for_the_delivery(self):
        import fcntl
        write_drop(self.srv, fixture_drop())
        c = Raw(self.srv.port)
        self.addCleanup(c.close)
        with open(self.srv.drop(), "a") as lk:
            fcntl.flock(lk, fcntl.LOCK_EX)  # a delivery in progress
            self.assertEqual(c.cmd("USER alice"), "+OK alice nice to hear from you - password required")
            c.s.sendall(b"PASS alice-pw\r\n")
            c.s.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                c.s.recv(1)  # no reply while the drop is locked
            c.s.settimeout(20)
        t0 = time.time()
        self.assertEqual(c.line(), "+OK alice has 3 mail messages")
        self.assertLess(time.time() - t0, 8)
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")


class RecentLogins(unittest.TestCase):
    def access(self, srv):
        path = os.path.join(srv.tree, "work", "access.now")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def test_login_is_recorded_but_never_for_the_test_method(self):
        # the test method's users are host users: the domain is bound elsewhere
        cases = [([], "127.0.0.1", "alice", "alice-pw", True),
                 (["authent_method quindle", "quindle_word wump"], "127.0.0.9", "wumpus", "wump", False)]
        for extra, key, user, pw, recorded in cases:
            srv = Pelmo(["forward_user true"] + extra, vdomain_key=key).start()
            try:
                c = Raw(srv.port)
                self.assertRegex(c.login(user, pw), r"^\+OK %s has 0 mail messages$" % user)
                self.assertEqual(c.cmd("QUIT"), "+OK bye %s" % user)
                c.close()
                deadline = time.time() + 5
                while recorded and "127.0.0.1" not in self.access(srv) and time.time() < deadline:
                    time.sleep(0.1)
                text = self.access(srv)
                self.assertEqual("127.0.0.1" in text, recorded, (user, text))
                if recorded:
                    self.assertIn(user, text)
            finally:
                srv.close()


class OldDrop(unittest.TestCase):
    """A drop left at the path of the earlier naming (no hash levels for
    hash_spool 3) is merged into the current drop at login."""

    def setUp(self):
        # lock_id turns dot locking on
        self.srv = Pelmo(["hash_spool 3", "lock_id one"]).start()
        self.addCleanup(self.srv.close)
        self.old = self.srv.drop()  # vdrop/ex_alice, no levels

    def current(self):
        found = glob.glob(os.path.join(self.srv.tree, "vdrop", "n_*", "*", "ex_alice"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def login(self):
        c = Raw(self.srv.port)
        self.addCleanup(c.close)
        return c, c.login()

    def subjects(self, c, n):
        out = []
        for i in range(1, n + 1):
            self.assertTrue(c.cmd("TOP %d 0" % i).startswith("+OK"))
            out += [l for l in c.data().decode().split("\r\n") if l.startswith("Subject: ")]
        return out

    def test_old_drop_is_merged_and_removed(self):
        # first login makes the current drop; then mail waits in both places,
        # the current drop ending without a line end
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 0 mail messages")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        c.close()
        with open(self.current(), "a") as f:
            f.write(mbox(["Subject: new\n\nin the current drop"]))
        with open(self.old, "w") as f:
            f.write(mbox(["Subject: old one\n\nfirst old\n", "Subject: old two\n\nsecond old\n"]))
        os.chown(self.old, OWNER, OWNER)
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 3 mail messages")
        self.assertFalse(os.path.exists(self.old))
        self.assertEqual(self.subjects(c, 3), ["Subject: new", "Subject: old one", "Subject: old two"])
        self.assertTrue(c.cmd("RETR 1").startswith("+OK"))
        self.assertTrue(c.data().endswith(b"in the current drop\r\n"))
        self.srv.stop()
        self.assertIn("concatenating old drop file {%s}" % self.old, self.srv.output())

    def test_old_drop_before_the_first_login(self):
        # no current drop yet: the merge makes it, owned by the user
        with open(self.old, "w") as f:
            f.write(mbox(["Subject: old one\n\nfirst old\n"]))
        os.chown(self.old, OWNER, OWNER)
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 1 mail messages")
        self.assertEqual(self.subjects(c, 1), ["Subject: old one"])
        self.assertFalse(os.path.exists(self.old))
        self.assertEqual(os.stat(self.current()).st_uid, OWNER)

    def test_locked_old_drop_is_left_alone(self):
        # a held dot lock is a failure, never a wait: the login goes on
        # without the old mail, which stays for a later login
        text = mbox(["Subject: old one\n\nfirst old\n"])
        with open(self.old, "w") as f:
            f.write(text)
        with open(self.old + ".lock", "w") as f:
            f.write(str(os.getpid()))
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 0 mail messages")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        c.close()
        with open(self.old) as f:
            self.assertEqual(f.read(), text)
        os.unlink(self.old + ".lock")
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 1 mail messages")
        self.assertFalse(os.path.exists(self.old))

    def test_no_old_drop_needs_no_merge(self):
        c, r = self.login()
        self.assertEqual(r, "+OK alice has 0 mail messages")
        self.assertFalse(os.path.exists(self.old))
        self.srv.stop()
        self.assertIn("can't open source file {%s}" % self.old, self.srv.output())


class BulletinCounter(unittest.TestCase):
    """The bulletin counter comes from the information file "<drop>_inf"
    (unless the user index holds a higher one for a known user)."""

    def bulletin(self, srv, n):
        with open(os.path.join(srv.tree, "work", "bulletins", "%d.txt" % n), "w") as f:
            f.write("Subject: bulletin %d\n\nnews number %d\n" % (n, n))

    def inf(self, srv, hbna):
        with open(srv.drop() + "_inf", "w") as f:
            f.write("hbna %d\nwelcome_done 1\n" % hbna)
        os.chown(srv.drop() + "_inf", OWNER, OWNER)

    def session(self, srv):
        """Logs in, returns the subjects of the messages and quits."""
        c = Raw(srv.port)
        try:
            r = c.login()
            self.assertRegex(r, r"^\+OK alice has \d+ mail messages$")
            subjects = []
            for i in range(1, int(r.split()[3]) + 1):
                self.assertTrue(c.cmd("TOP %d 0" % i).startswith("+OK"))
                subjects += [l for l in c.data().decode().split("\r\n") if l.startswith("Subject: ")]
            self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
            return subjects
        finally:
            c.close()

    def test_counter_from_information_file(self):
        srv = Pelmo()
        self.addCleanup(srv.close)
        os.makedirs(os.path.join(srv.tree, "work", "bulletins"))
        for n in (1, 2, 3):
            self.bulletin(srv, n)
        # a new user whose information file says two bulletins were handled
        self.inf(srv, 2)
        srv.start()
        self.assertEqual(self.session(srv), ["Subject: bulletin 3"])
        srv.stop()
        # a higher count in the information file skips bulletins
        # (the first session's QUIT wrote 3 into it)
        with open(srv.drop() + "_inf") as f:
            self.assertIn("hbna 3\n", f.read())
        for n in (4, 5, 6):
            self.bulletin(srv, n)
        self.inf(srv, 5)
        srv.start()
        self.assertEqual(self.session(srv), ["Subject: bulletin 3", "Subject: bulletin 6"])


class DomainLanguage(unittest.TestCase):
    """The language file of the user's domain translates the login replies."""

    def test_login_replies_in_the_domain_language(self):
        tree = tempfile.mkdtemp(prefix="orv_popsess_")
        lang = os.path.join(tree, "pelmo.lang")
        with open(lang, "w") as f:
            f.write("# pairs of lines: text, translation\n"
                    "%s has %d mail messages\n%s hat %d Nachrichten\n"
                    "you are already connected\nSie sind schon verbunden\n")
        srv = Pelmo(["domain example.test", "host_domain example.test", "prefix ex", "suffix example.test",
                     "drop_path %s/vdrop/" % tree, "language_file_pelmo " + lang, "end_domain"], tree=tree)
        self.addCleanup(shutil.rmtree, tree, True)
        self.addCleanup(srv.close)
        srv.start()
        first = Raw(srv.port)
        self.addCleanup(first.close)
        self.assertEqual(first.login(), "+OK alice hat 0 Nachrichten")
        second = Raw(srv.port)
        self.addCleanup(second.close)
        self.assertEqual(second.login(), "-ERR Sie sind schon verbunden")
        # an untranslated text stays English
        self.assertEqual(first.cmd("STAT"), "+OK 0 0")


class Crash(unittest.TestCase):
    def test_kill_during_commit_leaves_a_whole_store(self):
        """pelmo is killed with SIGKILL at seeded moments after QUIT of a
        session that deleted most messages of a store of several bins; the
        next session lists every message that was not deleted, with its
        text and unique id, and at most the deleted ones besides."""
        rng = random.Random(SEED)
        print("seed", SEED, file=sys.stderr)
        srv = Pelmo()
        self.addCleanup(srv.close)
        srv.start()
        body = lambda i: ("n%d " % i + "q" * 60 + "\n") * (900 + 37 * i)
        msgs = ["Subject: c%d\n\n%s" % (i, body(i)) for i in range(50)]
        write_drop(srv, mbox(msgs))
        known = {}  # unique id -> message number
        c = Raw(srv.port)
        self.assertEqual(c.login(), "+OK alice has 50 mail messages")
        self.assertRegex(c.cmd("UIDL"), r"^\+OK 50")
        for l in c.data().decode().split("\r\n"):
            if l:
                n, u = l.split(" ")
                known[u] = int(n) - 1
        c.cmd("QUIT")
        c.close()
        deleted = set()
        for rnd in range(8):
            c = Raw(srv.port)
            r = c.login()
            self.assertRegex(r, r"^\+OK alice has \d+ mail messages$", srv.output()[-3000:])
            self.assertRegex(c.cmd("UIDL"), r"^\+OK")
            listing = [l.split(" ") for l in c.data().decode().split("\r\n") if l]
            present = {known[u] for _, u in listing}
            self.assertTrue({i for i in range(50)} - deleted <= present, (rnd, sorted(present), sorted(deleted)))
            for n, u in listing:  # every listed message is whole
                self.assertEqual(c.cmd("RETR " + n)[:4], "+OK ")
                i = known[u]
                got = c.data()  # read in an earlier round whose commit went through: RO
                self.assertIn(got, [wire("Subject: c%d" % i, body(i), u, st) for st in ("U", "RO")], (rnd, i))
            if len(listing) <= 2:
                break
            victims = rng.sample(listing, max(1, len(listing) * 2 // 3))
            for n, u in victims:
                c.cmd("DELE " + n)
            c.s.sendall(b"QUIT\r\n")
            time.sleep(rng.uniform(0, 0.05))  # before, during or after the commit
            srv.kill()
            c.close()
            deleted |= {known[u] for _, u in victims}
            srv.start()
        leftovers = [f for f in os.listdir(srv.store()) if f.endswith(".tmp")]
        self.assertLessEqual(len(leftovers), 2, leftovers)


class Road(th.TrelkTestCase):
    def test_smtp_to_trelk_to_pelmo_byte_for_byte(self):
        trelk = self.server()
        os.chmod(trelk.tmp, 0o755)
        pw = trelk.users_file(["alice:%s:%d:%d::/nonexistent:/bin/sh" % (crypt_hash("road-pw"), OWNER, OWNER)],
                              owner=OWNER)
        trelk.write_conf(["dns_host 127.0.2.142", "vdomain vd 127.0.0.1 virt.example %s" % trelk.dirs["drop"],
                          "vdomain_passwd virt.example %s" % pw])
        subprocess.check_call([PASS_TOOL, "save", trelk.dirs["work"], "mgr-secret-1"])
        trelk.start()
        bodies = ["Plain text\r\n.leading dot\r\nFrom the start\r\n>From quoted\r\nlast line\r\n",
                  "".join("line %05d of a longer message %s\r\n" % (i, "w" * (i % 50)) for i in range(3000))]
        for i, b in enumerate(bodies):
            with smtplib.SMTP("127.0.0.1", trelk.port, timeout=20) as s:
                s.sendmail("sender@example.org", ["alice@virt.example"],
                           "Subject: road %d\r\nFrom: sender@example.org\r\n\r\n%s" % (i, b))
        pop = Pelmo(tree=trelk.tmp, conf=trelk.conf).start()
        self.addCleanup(pop.close)
        p = poplib.POP3("127.0.0.1", pop.port, timeout=20)
        try:
            p.user("alice")
            self.assertEqual(p.pass_("road-pw"), b"+OK alice has 2 mail messages")
            for i, b in enumerate(bodies):
                resp, lines, octets = p.retr(i + 1)
                blank = lines.index(b"")
                head = lines[:blank]
                self.assertIn(b"Subject: road %d" % i, head)
                self.assertEqual(head[-1], b"Status: U")
                self.assertTrue(any(h.startswith(b"X-UIDL: ") for h in head))
                self.assertEqual(b"".join(l + b"\r\n" for l in lines[blank + 1:]), b.encode())
            self.assertEqual(p.dele(1), b"+OK ")
            self.assertEqual(p.quit(), b"+OK bye alice")
        finally:
            p.close()
        p = poplib.POP3("127.0.0.1", pop.port, timeout=20)
        try:
            p.user("alice")
            self.assertEqual(p.pass_("road-pw"), b"+OK alice has 1 mail messages")
            p.quit()
        finally:
            p.close()


if __name__ == "__main__":
    if os.environ.get("ORV_POPSESS_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd],
                                 env=dict(os.environ, ORV_POPSESS_NS="1")))
    unittest.main(verbosity=2)
