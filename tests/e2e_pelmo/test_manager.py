"""End-to-end tests of the POP3 server's manager channel: a manager client
written from the protocol (XTRAUTH for a challenge, one PELMOXTRA line with
the challenge hash of the manager password) talks to the real pelmo. The
command table with its exact replies, the address check and the lock-out
by address, one use per challenge, AUTH without the text in any log, the
user administration against live and idle users (read back with poplib,
mailbox and a struct reader of "users.idx"), SHUTDOWN and DIE.

The script runs itself again in a network namespace of its own (it uses
127.0.0.2 to 127.0.0.4 as client addresses); users are those of a
per-domain passwd file owned by uid 43210.
"""

import mailbox
import os
import poplib
import re
import socket
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_sessions as ts  # noqa: E402
import e2e  # noqa: E402

PW = "mgr-secret-1"
REFUSED = "-ERR invalid manager command or wrong version of pelmoctl"
BARRED = "-ERR you have been temporarily barred from using PELMOXTRA commands"
BAD_ARGS = "-ERR incorrect arguments.  Type 'pelmoctl help' for instructions."
AUTHENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manager_authent.py")


class Manager:
    """The manager client: each command on a connection of its own, from
    the given source address."""

    def __init__(self, port, password=PW, source="127.0.0.1"):
        self.port, self.password, self.source = port, password, source

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20, source_address=(self.source, 0))
        f = s.makefile("rb")
        greeting = f.readline()
        assert greeting.startswith(b"+OK"), greeting
        return s, f

    @staticmethod
    def send(s, text):
        s.sendall(text.encode("latin-1") + b"\r\n")

    @staticmethod
    def line(f):
        return f.readline().decode("latin-1").rstrip("\r\n")

    def challenge(self, s, f):
        self.send(s, "XTRAUTH")
        word, token = self.line(f).split(" ")
        assert word == "token", word
        return int(token)

    def run(self, command, proof=None):
        """The reply lines of one command (QUIT follows at once; its own
        "+OK bye" is left out)."""
        s, f = self.connect()
        try:
            token = self.challenge(s, f)
            self.send(s, "PELMOXTRA %s %s" % (e2e.lib_hash(self.password, token) if proof is None else proof,
                                              command))
            self.send(s, "QUIT")
            lines = [l.decode("latin-1").rstrip("\r\n") for l in f.readlines()]
        finally:
            f.close()
            s.close()
        if lines and lines[-1] == "+OK bye":
            lines.pop()
        return lines

    def run_final(self, command):
        """The reply lines up to the first "+OK" or "-ERR" line (replies
        that come after the command has returned)."""
        s, f = self.connect()
        try:
            token = self.challenge(s, f)
            self.send(s, "PELMOXTRA %d %s" % (e2e.lib_hash(self.password, token), command))
            out = []
            while True:
                l = self.line(f)
                out.append(l)
                if not l or l.startswith(("+OK", "-ERR")):
                    return out
        finally:
            f.close()
            s.close()


def read_users(path):
    """The version text and the (name, drop_user, hbna) records of users.idx."""
    with open(path, "rb") as f:
        data = f.read()
    version = data[:8].split(b"\0")[0].decode()
    (n,) = struct.unpack_from("<i", data, 8)
    assert len(data) == 12 + 88 * n, (len(data), n)
    recs = []
    for i in range(n):
        name, drop, hbna = struct.unpack_from("<80sB3xi", data, 12 + 88 * i)
        recs.append((name.split(b"\0")[0].decode(), drop, hbna))
    return version, recs


def subjects(path):
    box = mailbox.mbox(path, create=False)
    try:
        return [m["Subject"] for m in box]
    finally:
        box.close()


def pop_subjects(port, user):
    p = poplib.POP3("127.0.0.1", port, timeout=20)
    try:
        p.user(user)
        p.pass_(user + "-pw")
        out = []
        for i in range(len(p.list()[1])):
            lines = p.top(i + 1, 0)[1]
            out += [l.decode()[9:] for l in lines if l.startswith(b"Subject: ")]
        p.quit()
        return out
    finally:
        p.close()


class HashPort(unittest.TestCase):
    def test_port_agrees_with_the_suite(self):
        for pw, ch in [(PW, 1), ("", 77), ("a b", 2147483647), ("\xe9t\xe9", 123456789)]:
            self.assertEqual(e2e.lib_hash(pw, ch), e2e.tool_hash(pw, ch), (pw, ch))


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ts.Pelmo(["manager_ip_address 127.0.0.1,127.0.0.3,127.0.0.4", "cram_key * topsecretkey",
                            "ras_password rassecret", "smtp_auth_out *.test bob bobsecret"]).start()
        cls.m = Manager(cls.srv.port)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_table(self):
        table = [
            ("NOSUCH x", ["-ERR invalid manager command = NOSUCH"]),
            ("DISABLE", ["-ERR must supply username"]),
            ("disable ex_bob", ["+OK ex_bob disabled"]),
            ("disable ex_bob", ["-ERR cant disable ex_bob"]),
            ("Disable ex_carol", ["+OK ex_carol disabled"]),
            ("list_disabled", ["+OK 2 disabled users:", "User ex_carol disabled", "User ex_bob disabled", "."]),
            ("ENABLE ex_carol", ["+OK ex_carol enabled"]),
            ("ENABLE ex_carol", ["-ERR cant enable ex_carol"]),
            ("ENABLE", ["-ERR must supply username"]),
            ("ENABLE ex_bob", ["+OK ex_bob enabled"]),
            ("ABORT", ["-ERR you must supply username"]),
            ("ABORT nobody", ["-ERR cant abort nobody connection"]),
            ("ABORTCHAN", ["-ERR you must supply chan number"]),
            ("ABORTCHAN 1023", ["-ERR cant abort chan 1023"]),
            ("ABORTCHAN 1024", ["-ERR cant abort chan 1024"]),
            ("ABORTCHAN -1", ["-ERR cant abort chan -1"]),
            ("ABORTCHAN x", ["-ERR cant abort chan x"]),
            ("EXPIRE size 10", ["-ERR invalid format for expire command, correct format is "
                                "'pelmoctl expire size n age n'"]),
            ("EXPIRE age 5", ["-ERR invalid format for expire command, correct format is "
                              "'pelmoctl expire size n age n'"]),
            ("EXPIRE age 5 size 10", ["+OK expire with size>10 and age>5 started"]),
            ("expire size 3 age 4", ["+OK expire with size>3 and age>4 started"]),
            ("AUTH change alice", ["-ERR You must use qlauth external authentication for this function to work"]),
            ("FLUSHSTATS", ["+OK Stats file flushed to disk"]),
            ("LOGLEVEL debug", ["+OK log_level = debug"]),
            ("LOGLVL nonsense", ["+OK log_level = debug"]),
            ("Acache_Clear", ["+OK successfully cleared authentication cache"]),
            ("PROFINIT", []),
            ("LISTUSERSADDRESSES *", [BAD_ARGS, "-ERR can't list users addresses"]),
            ("LISTUSERSDROPS", [BAD_ARGS, "-ERR can't list users drop files"]),
            ("LISTDIFFDROPS x", [BAD_ARGS, "-ERR can't list users drop files"]),
            ("DELETEMESSAGE nobody 1", ["-ERR nobody is not a valid user", "-ERR message not deleted"]),
            ("DELETEMESSAGE nobody", ["-ERR message not deleted"]),
            ("REBUILD nobody", ["-ERR nobody is not a valid user"]),
            ("REBUILD nobody@example.test", ["-ERR nobody@example.test (ex_nobody) is not a valid user"]),
            ("BINS nobody", ["-ERR nobody is not a valid user"]),
            ("DELUSER nobody", ["-ERR Cant delete user nobody"]),
            ("ERASEUSER nobody", ["-ERR Can't delete user nobody"]),
            ("SLEEP 1", ["+OK sleeping for 1 seconds"]),
            ("RELOAD", ["+OK configuration file reloaded"]),
            ("ONLINE", ["+OK PELMO online"]),
        ]
        for cmd, want in table:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.m.run(cmd), want)
        self.assertRegex(self.m.run("TESTFILES")[0], r"^\+OK File handles available = \d+ \(test limited to 4000\)$")
        self.assertEqual(os.listdir(self.srv.path("work")).count("xtest0.tmp"), 0)

    def test_offline_refuses_user(self):
        self.assertEqual(self.m.run("OFFLINE"), ["+OK PELMO offline"])
        try:
            c = ts.Raw(self.srv.port)
            self.assertEqual(c.cmd("USER alice"), "-ERR PELMO Offline: (Manager offline command)")
            c.close()
            status = self.m.run("STATUS")
            self.assertRegex(status[1], r"^PELMO Version \S+ port:\S+ started [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "
                                        r"Offline: \(Manager offline command\)$")
        finally:
            self.assertEqual(self.m.run("ONLINE"), ["+OK PELMO online"])
        c = ts.Raw(self.srv.port)
        self.assertEqual(c.cmd("USER alice"), "+OK alice nice to hear from you - password required")
        c.close()

    def test_status(self):
        lines = self.m.run("STATUS")
        self.assertEqual(lines[0], "+OK 5")
        self.assertEqual(lines[-1], ".")
        self.assertRegex(lines[1], r"^PELMO Version \S+ port:\S+ started [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d $")
        self.assertRegex(lines[2], r"^PELMO uptime = 0 days 00:0\d hours:mins      Authentication: unix_user$")
        self.assertRegex(lines[3], r"^Current sessions = [1-9]\d*, h=\d+,\d+,  peak = [1-9]\d*$")
        self.assertRegex(lines[4], r"^Total bad connections (0\.|\d+\.  Bad connections by category:  )$")
        # with a statistics folder (by default the log folder) the served totals follow
        self.assertRegex(lines[-2], r"^Connections processed = \d+,  Messages served = \d+, Kilobytes served = \d+$")

    def test_status_to_the_log(self):
        # the first minute tick of the background work writes the report
        self.assertTrue(e2e.wait_for(lambda: "PELMO uptime = 0 days" in self.srv.output(), 10))
        self.assertNotIn("Info: +OK 5", self.srv.output())

    def test_sleep_keeps_the_server_serving(self):
        s, f = self.m.connect()
        try:
            token = self.m.challenge(s, f)
            self.m.send(s, "PELMOXTRA %d SLEEP 3" % e2e.lib_hash(PW, token))
            self.assertEqual(self.m.line(f), "+OK sleeping for 3 seconds")
            t0 = time.monotonic()
            self.assertEqual(e2e.pop_login(self.srv.port, "bob", "bob-pw"), "+OK bob has 0 mail messages")
            self.assertLess(time.monotonic() - t0, 2.5)
            self.m.send(s, "NOOP")
            self.assertEqual(self.m.line(f), "+OK")  # answered once the channel's sleep is over
            self.assertGreaterEqual(time.monotonic() - t0, 2)
        finally:
            f.close()
            s.close()

    def test_sendlog(self):
        s, f = self.m.connect()
        try:
            token = self.m.challenge(s, f)
            self.m.send(s, "PELMOXTRA %d SENDLOG" % e2e.lib_hash(PW, token))
            self.assertRegex(self.m.line(f), r"^\+OK Echoing \w+ level log messages to chan \d+$")
            self.assertEqual(self.m.run("ONLINE"), ["+OK PELMO online"])
            seen = []
            while not any("xtra command = ONLINE" in l for l in seen):
                seen.append(self.m.line(f))
                self.assertTrue(seen[-1].startswith("log "), seen)
        finally:
            f.close()
            s.close()

    def test_smart_reload(self):
        with open(self.srv.conf, "a") as f:
            f.write("smart_reload true\n")
        try:
            self.assertEqual(self.m.run("RELOAD"), ["+OK configuration file reloaded"])  # reads smart_reload
            self.assertEqual(self.m.run("RELOAD"), ["+OK Combine starting in preparation for reload"])
            self.assertTrue(e2e.wait_for(lambda: "Combine reload completed" in self.srv.output(), 10))
            self.assertEqual(stat.S_IMODE(os.stat(self.srv.conf + "_temp").st_mode), 0o600)
        finally:
            with open(self.srv.conf) as f:
                conf = f.read().replace("smart_reload true\n", "")
            with open(self.srv.conf, "w") as f:
                f.write(conf)
            self.m.run("RELOAD")
        self.assertEqual(self.m.run("RELOAD"), ["+OK configuration file reloaded"])

    def test_config_masks_secrets(self):
        lines = self.m.run("CONFIG")
        self.assertRegex(lines[0], r"^\+OK \d+ Config settings:$")
        self.assertEqual(lines[-1], ".")
        text = "\n".join(lines)
        for secret in ("topsecretkey", "rassecret", "bobsecret", PW):
            self.assertNotIn(secret, text)
        names = [l.split()[0] for l in lines[1:-1] if l.strip()]
        self.assertNotIn("manager_password", names)
        for key in ("cram_key", "ras_password", "smtp_auth_out"):
            self.assertIn("%20s  xxxxxx" % key, lines)
        self.assertIn("%20s  %s/work/" % ("work_path", self.srv.tree), lines)

    def test_listcurrent(self):
        c = ts.Raw(self.srv.port)
        try:
            c.login("alice")
            lines = self.m.run("LISTCURRENT")
            self.assertEqual(lines[0], "chan     ip-number          username       contime  live state sent")
            rows = [l for l in lines[1:] if "ex_alice" in l]
            self.assertEqual(len(rows), 1, lines)
            self.assertRegex(rows[0], r"^\[\d+\] +127\.0\.0\.1 +ex_alice +\d+  +\d+ \d+,4   \d+$")
            self.assertEqual(self.m.run("ABORT ex_alice"), ["+OK ex_alice connection aborted"])
            self.assertEqual(c.line(), "-ERR aborted by PELMO manager")
            self.assertEqual(c.f.readline(), b"")
        finally:
            c.close()


class Checks(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo(["manager_ip_address 127.0.0.1,127.0.0.3,127.0.0.4", "plain_text true"]).start()
        self.addCleanup(self.srv.close)

    def test_address_and_wrong_proofs(self):
        outside = Manager(self.srv.port, source="127.0.0.2")
        for _ in range(25):  # never counted
            self.assertEqual(outside.run("ONLINE"),
                             ["-ERR invalid manager command from 127.0.0.2- manager_ip_addr wrong"])
        # Twenty wrong proofs from a listed address, four connections at a
        # time (each answer waits for the address's pause): never a bar.
        guesser = Manager(self.srv.port, password="guess", source="127.0.0.3")
        conns = [guesser.connect() for _ in range(4)]
        try:
            for _ in range(5):
                for s, f in conns:
                    guesser.send(s, "PELMOXTRA %d ONLINE" % e2e.lib_hash("guess", guesser.challenge(s, f)))
                self.assertEqual([guesser.line(f) for s, f in conns], [REFUSED] * 4)
            # a fifth connection with a challenge out is refused meanwhile
            s5, f5 = guesser.connect()
            for s, f in conns:
                guesser.send(s, "XTRAUTH")
                self.assertTrue(guesser.line(f).startswith("token "))
            guesser.send(s5, "XTRAUTH")
            self.assertEqual(guesser.line(f5), "-ERR too many manager connections from your address")
            s5.close()
            # and a connection holding a challenge without a proof is closed
            self.assertEqual(conns[0][1].readline(), b"-ERR no manager command within 10 seconds, closing\r\n")
            self.assertEqual(conns[0][1].readline(), b"")
        finally:
            for s, f in conns:
                f.close()
                s.close()
        right = Manager(self.srv.port, source="127.0.0.3")
        self.assertEqual(right.run("ONLINE"), ["+OK PELMO online"])
        self.assertEqual(Manager(self.srv.port, source="127.0.0.4").run("ONLINE"), ["+OK PELMO online"])
        out = self.srv.output()
        self.assertNotIn("pelmoxtra bad password banned", out)
        self.assertIn("Invalid manager command {bad from address} from ip=127.0.0.2", out)
        self.assertNotIn("Pelmo initialization file reloaded", out)

    def test_stranger_line_logged_short(self):
        self.assertEqual(Manager(self.srv.port).run("Z" * 300, proof="1"), [REFUSED])
        self.assertTrue(e2e.wait_for(lambda: "pelmoxtra command (" + "Z" * 64 + ")" in self.srv.output(), 10))
        self.assertNotIn("Z" * 65, self.srv.output())

    def test_challenge_only_on_its_connection(self):
        m = Manager(self.srv.port, source="127.0.0.4")
        (s1, f1), (s2, f2) = m.connect(), m.connect()
        try:
            proof = e2e.lib_hash(PW, m.challenge(s1, f1))
            m.send(s2, "PELMOXTRA %d ONLINE" % proof)
            self.assertEqual(m.line(f2), REFUSED)
            m.send(s1, "PELMOXTRA %d ONLINE" % proof)
            self.assertEqual(m.line(f1), "+OK PELMO online")
        finally:
            for x in (f1, s1, f2, s2):
                x.close()

    def test_challenge_serves_one_command(self):
        m = Manager(self.srv.port, source="127.0.0.4")
        s, f = m.connect()
        try:
            token = m.challenge(s, f)
            proof = e2e.lib_hash(PW, token)
            m.send(s, "PELMOXTRA %d ONLINE" % proof)
            self.assertEqual(m.line(f), "+OK PELMO online")
            m.send(s, "PELMOXTRA %d ONLINE" % proof)
            self.assertEqual(m.line(f), REFUSED)
            m.send(s, "PELMOXTRA %d ONLINE" % e2e.lib_hash(PW, 0))
            self.assertEqual(m.line(f), REFUSED)
            token2 = m.challenge(s, f)
            self.assertNotEqual(token2, token)
            m.send(s, "pelmoxtra %d online" % e2e.lib_hash(PW, token2))
            self.assertEqual(m.line(f), "+OK PELMO online")
        finally:
            f.close()
            s.close()
        # no XTRAUTH on the connection: no challenge at all
        s, f = m.connect()
        try:
            m.send(s, "PELMOXTRA %d ONLINE" % e2e.lib_hash(PW, 0))
            self.assertEqual(m.line(f), REFUSED)
        finally:
            f.close()
            s.close()

    def test_plain_password_only_from_loopback(self):
        self.assertEqual(Manager(self.srv.port, source="127.0.0.4").run("ONLINE", proof=PW), ["+OK PELMO online"])
        self.assertEqual(Manager(self.srv.port).run("ONLINE", proof="wrong"), [REFUSED])
        self.assertNotIn(PW, self.srv.output())


class Auth(unittest.TestCase):
    def test_text_reaches_the_authenticator_and_no_log(self):
        srv = ts.Pelmo(["authent_method external", "authent_number 1", "authent_timeout 2",
                        "authent_process %s %s %s" % (sys.executable, AUTHENT, "AUTHLOG")])
        log = srv.path("authent.log")
        with open(srv.conf) as f:
            conf = f.read().replace("AUTHLOG", log)
        with open(srv.conf, "w") as f:
            f.write(conf)
        srv.start()
        self.addCleanup(srv.close)
        m = Manager(srv.port)
        self.assertEqual(m.run_final("AUTH passwd alice n3w-s3cr3t"), ["changing the entry", "+OK done"])
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(log) and "passwd alice n3w-s3cr3t\n" in open(log).read(),
                                     10))
        self.assertTrue(e2e.wait_for(lambda: "pelmoxtra command (AUTH xxxxxx)" in srv.output(), 10))
        srv.stop_process()
        out = srv.output()
        self.assertNotIn("n3w-s3cr3t", out)


class Users(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo(["manager_ip_address 127.0.0.1"]).start()
        self.addCleanup(self.srv.close)
        self.m = Manager(self.srv.port)

    def index(self):
        self.assertEqual(self.m.run("RELOAD"), ["+OK configuration file reloaded"])  # saves the index first
        version, recs = read_users(self.srv.path("work", "users.idx"))
        self.assertEqual(version, "1.6")
        return [r[0] for r in recs]

    def test_add_delete(self):
        table = [
            ("ADDUSER ex_bob", ["+OK User ex_bob added ok"]),
            ("ADDUSER ex_bob", ["-ERR Cant add user ex_bob"]),
            ("ADDUSER EX_Dan", ["+OK User ex_dan added ok {username lowercased}"]),
            ("LISTUSERS", ["+OK 2 (id name drop_user last_bulletin_read)", "    0               ex_bob 0",
                           "    1               ex_dan 0", "."]),
        ]
        for cmd, want in table:
            self.assertEqual(self.m.run(cmd), want, cmd)
        self.assertEqual(self.index(), ["ex_bob", "ex_dan"])
        self.assertEqual(self.m.run("DELUSER ex_bob"), ["+OK User ex_bob deleted"])
        self.assertEqual(self.m.run("DELUSER ex_bob"), ["-ERR Cant delete user ex_bob"])
        self.assertEqual(self.index(), ["ex_dan"])
        # a deleted user's next login adds the record again
        self.assertEqual(e2e.pop_login(self.srv.port, "bob", "bob-pw"), "+OK bob has 0 mail messages")
        self.assertEqual(self.index(), ["ex_bob", "ex_dan"])

    def test_live_user_is_refused(self):
        ts.write_drop(self.srv, ts.fixture_drop())
        p = poplib.POP3("127.0.0.1", self.srv.port, timeout=20)
        try:
            p.user("alice")
            self.assertEqual(p.pass_("alice-pw"), b"+OK alice has 3 mail messages")
            for cmd, want in [
                ("ERASEUSER ex_alice", ["-ERR ex_alice is connected", "-ERR Can't delete user ex_alice"]),
                ("DROP ex_alice", ["-ERR ex_alice is connected"]),
                ("REBUILD ex_alice", ["-ERR ex_alice is connected"]),
                ("DELETEMESSAGE ex_alice 1", ["-ERR ex_alice is connected", "-ERR message not deleted"]),
                ("BINS ex_alice", ["-ERR ex_alice currently connected"]),
            ]:
                self.assertEqual(self.m.run(cmd), want, cmd)
            self.assertEqual(len(p.list()[1]), 3)
            p.quit()
        finally:
            p.close()
        self.assertIn("ex_alice", self.index())
        self.assertEqual(pop_subjects(self.srv.port, "alice"), ["first", "second", "third"])

    def test_idle_user_delete_drop_erase(self):
        ts.write_drop(self.srv, ts.fixture_drop())
        self.assertEqual(pop_subjects(self.srv.port, "alice"), ["first", "second", "third"])
        self.assertEqual(self.m.run("DELETEMESSAGE ex_alice 0"), ["-ERR message not deleted"])
        self.assertEqual(self.m.run("DELETEMESSAGE ex_alice 4"), ["-ERR message not deleted"])
        self.assertEqual(self.m.run("DELETEMESSAGE ex_alice 2"), ["+OK message deleted"])
        self.assertEqual(pop_subjects(self.srv.port, "alice"), ["first", "third"])
        bins = self.m.run("BINS ex_alice")
        self.assertRegex(bins[0], r"^\+OK [1-9]\d* 0$")
        self.assertEqual(bins[-1], ".")
        self.assertTrue(any(l.endswith("( 1,2 )") for l in bins[1:-1]), bins)
        # back into the drop: the messages in order, the store gone
        self.assertEqual(self.m.run("DROP alice@example.test"), ["+OK ex_alice converted ok"])
        self.assertEqual(subjects(self.srv.drop()), ["first", "third"])
        self.assertEqual(self.srv.bins(), [])
        self.assertEqual(pop_subjects(self.srv.port, "alice"), ["first", "third"])
        # erased: drop, store and record gone; the next login starts afresh
        ts.write_drop(self.srv, ts.mbox(["Subject: new\n\nbody\n"]))
        self.assertEqual(self.m.run("ERASEUSER ex_alice"), ["+OK User ex_alice erased"])
        self.assertFalse(os.path.exists(self.srv.drop()))
        self.assertFalse(os.path.exists(self.srv.store()))
        self.assertFalse(os.path.exists(self.srv.drop() + "_inf"))
        self.assertNotIn("ex_alice", self.index())
        self.assertEqual(self.m.run("ERASEUSER ex_alice"), ["-ERR Can't delete user ex_alice"])
        self.assertEqual(pop_subjects(self.srv.port, "alice"), [])

    def test_rebuild_and_dropall(self):
        ts.write_drop(self.srv, ts.mbox(["Subject: c1\n\none\n", "Subject: c2\n\ntwo\n"]), "carol")
        self.assertEqual(pop_subjects(self.srv.port, "carol"), ["c1", "c2"])
        self.assertEqual(self.m.run("REBUILD carol@example.test"), ["+OK carol@example.test rebuild suceeded"])
        self.assertEqual(self.srv.bins("carol"), [])
        self.assertEqual(pop_subjects(self.srv.port, "carol"), ["c1", "c2"])
        self.assertEqual(e2e.pop_login(self.srv.port, "bob", "bob-pw"), "+OK bob has 0 mail messages")
        lines = self.m.run("DROPALL")
        self.assertEqual(lines[0], "+OK 2")
        self.assertEqual(lines[-1], ".")
        self.assertEqual(sorted(l.split(" ", 1)[1] for l in lines[1:-1]),
                         ["ex_bob **** no valid msg.idx can't convert", "ex_carol converted ok"])
        self.assertEqual(subjects(self.srv.drop("carol")), ["c1", "c2"])
        self.assertIn("Offline: (Offline for dropall)", self.srv.output())
        self.assertEqual(e2e.pop_login(self.srv.port, "bob", "bob-pw"), "+OK bob has 0 mail messages")

    def test_listings(self):
        for u in ("alice", "bob"):
            e2e.pop_login(self.srv.port, u, u + "-pw")
        self.assertEqual(self.m.run("LISTUSERSADDRESSES *.test addrs.txt"), [".", "+OK address list complete"])
        path = self.srv.path("work", "addrs.txt")
        with open(path) as f:
            self.assertEqual(f.read(), "alice@example.test\nbob@example.test\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        again = self.m.run("LISTUSERSADDRESSES * addrs.txt")
        self.assertRegex(again[0], r"^-ERR couldn't open \{.*/work/addrs\.txt\} - File exists$")
        self.assertEqual(self.m.run("LISTUSERSADDRESSES * ../escape.txt"),
                         ["-ERR couldn't open {../escape.txt} - not a plain file name", "-ERR can't list users addresses"])
        self.assertFalse(os.path.exists(self.srv.path("escape.txt")))
        drops = self.m.run("LISTUSERSDROPS bob")
        self.assertEqual(drops[:3], ["+DATA", "", "ex_bob"])
        self.assertRegex(drops[3], r"^  new: .*/vdrop/")
        self.assertRegex(drops[4], r"^  old: .*/vdrop/")
        self.assertEqual(drops[5:], ["", "+OK drop file list complete"])
        self.assertEqual(self.m.run("LISTDIFFDROPS")[-1], "+OK drop file list complete")


class Ending(unittest.TestCase):
    def test_shutdown(self):
        srv = ts.Pelmo(["manager_ip_address 127.0.0.1"]).start()
        self.addCleanup(srv.close)
        self.assertEqual(Manager(srv.port).run_final("SHUTDOWN 0"), ["+OK PELMO Shutting down in <0 seconds..."])
        self.assertEqual(srv.proc.wait(10), 1)  # the server's ordinary end, not a signal
        self.assertIn("PELMO closing down in 0 seconds", srv.output())
        self.assertFalse(os.path.exists(srv.path("sentrel", "pelmo.pid")))

    def test_die_leaves_the_pid_file(self):
        srv = ts.Pelmo(["manager_ip_address 127.0.0.1"]).start()
        self.addCleanup(srv.close)
        self.assertEqual(Manager(srv.port).run("DIE"), [])
        self.assertLess(srv.proc.wait(10), 0)  # ended by its abort signal
        self.assertTrue(os.path.exists(srv.path("sentrel", "pelmo.pid")))
        out = srv.output()
        self.assertIn("PELMO die command", out)
        self.assertIn("producing backtrace for diagnostics:", out)


if __name__ == "__main__":
    if os.environ.get("ORV_POPMGR_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=dict(os.environ, ORV_POPMGR_NS="1")))
    unittest.main(verbosity=2)
