"""End-to-end tests of the POP3 server pelmo: the real program started with
-foreground -i CONF -port P on 127.0.0.1, spoken to with poplib and raw
sockets. The script runs itself again inside new network and mount
namespaces with an overlay on /etc, so the system account it adds for the
password-database login exists only there.
"""

import hashlib
import os
import poplib
import re
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e  # noqa: E402
from e2e import crypt_hash, free_port, wait_for  # noqa: E402,F401

BUILD = os.environ.get("ORV_BUILD", "")
PELMO = e2e.PELMO
PASS_TOOL = e2e.POP_PASS_TOOL
SYS_USER = "orvpoptest"


def enter_namespaces():
    """Runs the calling script again in its own network and mount namespaces,
    with an overlay on /etc (for the system accounts the tests make)."""
    e2e.enter_namespaces("ORV_PELMO_NS", ("/etc",))


class Server(e2e.PopServer):
    """One pelmo process with its own tree and configuration."""

    def __init__(self, extra="", manager_password="mgr-secret-1", conf_path=None, with_i=True):
        super().__init__("orv_pelmo_", ("work", "log", "drop", "sentrel", "vdrop"))
        pw = self.path("example.passwd")
        with open(pw, "w") as f:
            f.write("alice:%s:1:1:Alice:/nonexistent:/bin/false\n" % crypt_hash("alice-pw"))
            f.write("nopass::1:1:No pass:/nonexistent:/bin/false\n")
            f.write("short:%s:1:1:six fields only\n" % crypt_hash("x"))
            f.write("last:%s:1:1:Last:/nonexistent:/bin/false" % crypt_hash("last-pw"))
        os.chown(pw, 43210, 43210)
        self.write_conf(["authent_timeout 1",
                         "vdomain ex @example.test example.test %s/vdrop/" % self.tree,
                         "vdomain ex2 127.0.0.2 example.test %s/vdrop/" % self.tree,
                         "vdomain_passwd example.test %s" % pw,
                         extra], conf_path, manager_password)
        self.launch(with_i)

    def wait_log(self, text, seconds=10):
        """The output once it holds text (log lines reach the file late)."""
        deadline = time.time() + seconds
        out = self.output()
        while text not in out and time.time() < deadline:
            time.sleep(0.1)
            out = self.output()
        return out

    def stop(self):
        self.close()


Raw = e2e.PopClient


class MainServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.check_call(["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/false",
                               "-p", crypt_hash("sys-pw"), SYS_USER])
        subprocess.check_call(["useradd", "-M", "-p", "", SYS_USER + "e"])
        cls.srv = Server("bind_in 0.0.0.0").wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_greeting_without_apop(self):
        c = Raw(self.srv.port)
        self.assertEqual(c.line(), "+OK PELMO Version number supressed.")
        c.close()

    def test_auth_state_replies(self):
        c = Raw(self.srv.port)
        c.line()
        table = [
            ("CAPA", "+OK Capability list follows"),
            ("NOOP", "+OK"),
            ("STLS", "-ERR not permitted for current user"),
            ("AUTH PLAIN", "-ERR Authentication method PLAIN not supported"),
            ("QUI", "-ERR Invalid command not logged in"),
            ("PASS secret", "-ERR Invalid command not logged in"),
            ("RETR 1", "-ERR Invalid command not logged in"),
            ("APOP alice 0123", "-ERR Authentication method APOP not supported"),
            ("user somebody", "+OK somebody nice to hear from you - password required"),
            ("AUTH PLAIN", "-ERR Invalid command not logged in"),
            ("STAT", "-ERR Invalid command not logged in"),
            ("NOOP", "+OK"),
        ]
        for cmd, want in table:
            got = c.cmd(cmd)
            self.assertEqual(got, want, cmd)
            if cmd == "CAPA":
                self.assertEqual([c.line() for _ in range(4)], ["TOP", "USER", "UIDL", "."])
        self.assertRegex(c.cmd("XTRAUTH"), r"^token \d+$")
        self.assertEqual(c.cmd("quit"), "+OK")
        self.assertEqual(c.f.readline(), b"")
        c.close()

    def test_quit_before_user(self):
        c = Raw(self.srv.port)
        c.line()
        self.assertEqual(c.cmd("QUIT"), "+OK bye")
        self.assertEqual(c.f.readline(), b"")
        c.close()

    def login(self, user, password, host="127.0.0.1"):
        p = poplib.POP3(host, self.srv.port, timeout=10)
        try:
            p.user(user)
            return p.pass_(password).decode()
        finally:
            p.close()

    def test_logins(self):
        ok = [
            ("alice@example.test", "alice-pw", "127.0.0.1", "+OK alice has 0 mail messages"),
            ("ALICE@example.test", "alice-pw", "127.0.0.1", "+OK alice has 0 mail messages"),
            ("alice", "alice-pw", "127.0.0.2", "+OK alice has 0 mail messages"),
            (SYS_USER, "sys-pw", "127.0.0.1", "+OK %s has 0 mail messages" % SYS_USER),
        ]
        for user, pw, host, want in ok:
            self.assertEqual(self.login(user, pw, host), want, user)
            # a second login is answered the same (from the cache)
            self.assertEqual(self.login(user, pw, host), want, user)
        bad = [
            ("alice@example.test", "wrong"),
            ("alice", "alice-pw"),            # a host user, not the domain's
            ("nopass@example.test", ""),
            ("short@example.test", "x"),
            ("last@example.test", "last-pw"),  # line without its newline
            (SYS_USER, "wrong"),
            (SYS_USER + "e", ""),
            ("nosuchuser", "x"),
        ]
        for user, pw in bad:
            with self.assertRaises(poplib.error_proto, msg=user) as e:
                self.login(user, pw)
            self.assertEqual(e.exception.args[0], b"-ERR authentication failed", user)
        log = self.srv.output()
        self.assertIn("POP does not allow accounts without passwords", log)
        self.assertNotIn("alice-pw", log)
        self.assertNotIn("sys-pw", log)

    def test_password_throttle_and_session(self):
        c = Raw(self.srv.port)
        c.line()
        c.cmd("USER alice@example.test")
        self.assertEqual(c.cmd("PASS wrong"), "-ERR authentication failed")
        self.assertEqual(c.cmd("PASS alice-pw"),
                         "-ERR too soon for another password - try again later")
        t0 = time.time()
        self.assertEqual(c.cmd("PASS alice-pw"), "+OK alice has 0 mail messages")
        self.assertGreaterEqual(time.time() - t0, 9)
        self.assertEqual(c.cmd("FOO"), "-ERR Invalid command")
        self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
        c.close()

    def test_guessing_guard(self):
        for i in range(10):
            with self.assertRaises(poplib.error_proto, msg=i) as e:
                self.login("guessme", "wrong-%d" % i)
            self.assertEqual(e.exception.args[0], b"-ERR authentication failed")
        with self.assertRaises(poplib.error_proto) as e:
            self.login("guessme", "any")
        self.assertEqual(e.exception.args[0],
                         b"-ERR too many guesses - wait 10 minutes then try again")
        # another user from the same address is not barred
        with self.assertRaises(poplib.error_proto) as e:
            self.login("guessme2", "wrong")
        self.assertEqual(e.exception.args[0], b"-ERR authentication failed")
        text = "login: 10 failed logins from (127.0.0.1 guessme)"
        self.assertIn(text, self.srv.wait_log(text))

    def test_long_command_line(self):
        c = Raw(self.srv.port)
        c.line()
        c.s.sendall(b"X" * 9990 + b"NOOP\r\nCAPA\r\n")
        self.assertEqual(c.line(), "-ERR command line too long")
        self.assertEqual(c.line(), "+OK Capability list follows")
        c.close()


    def test_pipelined_commands_answered_in_order(self):
        c = Raw(self.srv.port)
        c.line()
        c.s.sendall(b"NOOP\r\nCAPA\r\nUSER bob\r\nQUIT\r\n")
        got = [c.line() for _ in range(7)]
        self.assertEqual(got, ["+OK", "+OK Capability list follows", "TOP", "USER", "UIDL", ".",
                               "+OK bob nice to hear from you - password required"])
        self.assertEqual(c.line(), "+OK")
        self.assertEqual(c.f.readline(), b"")
        c.close()


class OtherServers(unittest.TestCase):
    def test_hangup_reloads_configuration(self):
        srv = Server().wait_ready()
        try:
            a = Raw(srv.port)
            a.line()
            with open(srv.conf, "a") as f:
                f.write("pop_welcome Hello again\n")
            srv.proc.send_signal(signal.SIGHUP)
            wait_for(lambda: "Signal 1 SIGHUP" in srv.output(), 5)
            b = Raw(srv.port)
            self.assertEqual(b.line(), "+OK Hello again")
            self.assertEqual(a.cmd("NOOP"), "+OK")  # the open session goes on
            a.close()
            b.close()
            self.assertIsNone(srv.proc.poll())
        finally:
            srv.stop()

    def test_builtin_test_method_needs_a_configured_word(self):
        login = e2e.pop_login
        srv = Server("authent_method quindle").wait_ready()
        try:
            self.assertEqual(login(srv.port, "wumpus", "wump"), "-ERR authentication failed")
        finally:
            srv.stop()
        srv = Server("authent_method quindle\nquindle_word wump").wait_ready()
        try:
            cases = [("wumpus", "wump", "+OK wumpus has 0 mail messages"),
                     ("wump", "wump", "+OK wump has 0 mail messages"),
                     ("wum", "wump", "-ERR authentication failed"),
                     ("wumpus", "other", "-ERR authentication failed"),
                     (SYS_USER, "sys-pw", "-ERR authentication failed")]
            for user, pw, want in cases:
                self.assertEqual(login(srv.port, user, pw), want, user)
        finally:
            srv.stop()

    def test_reverse_lookups_do_not_hold_the_loop(self):
        # /etc is this script's overlay: 127.0.0.5 has a name in the hosts
        # file; 127.0.0.7 has none there, and the only name server takes
        # the query and never answers, so its lookup hangs for seconds.
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.5 good.pop.test\n")
        with open("/etc/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.9\noptions timeout:4 attempts:1\n")
        mute = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mute.bind(("127.0.0.9", 53))
        srv = Server("lookup_names true\nuser_ip_address 10.*.*.*\n"
                     "user_ip_name *.pop.test").wait_ready()

        def connect(src):
            s = socket.socket()
            s.bind((src, 0))
            s.settimeout(20)
            s.connect(("127.0.0.1", srv.port))
            return s

        try:
            slow = connect("127.0.0.7")
            t0 = time.time()
            good = connect("127.0.0.5")
            self.assertTrue(good.recv(200).startswith(b"+OK "))
            self.assertLess(time.time() - t0, 2.5)
            slow.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                slow.recv(200)  # still waiting for its name
            slow.settimeout(20)
            self.assertEqual(slow.recv(200), b"-ERR You have no permission to talk, Goodbye\r\n")
            self.assertGreater(time.time() - t0, 2)
            local = connect("127.0.0.1")  # "localhost": not a *.pop.test name
            self.assertEqual(local.recv(200), b"-ERR You have no permission to talk, Goodbye\r\n")
            again = connect("127.0.0.5")  # from the cache
            self.assertTrue(again.recv(200).startswith(b"+OK "))
            for s in (slow, good, local, again):
                s.close()
            log = srv.wait_log("Reverse Name lookup failed for {127.0.0.7}")
            self.assertIn("Reverse Name lookup failed for {127.0.0.7}", log)
            self.assertIn("Refusing connection from {localhost}", log)
            self.assertNotIn("Reverse Name lookup failed for {127.0.0.5}", log)
        finally:
            srv.stop()
            mute.close()

    def test_apop_stamp_in_greeting(self):
        srv = Server("apop_enable true").wait_ready()
        try:
            c = Raw(srv.port)
            g = c.line()
            m = re.fullmatch(r"\+OK PELMO Version number supressed\. <([0-9a-f]{16})\.(\d+)\.(\d+)@mail\.test>", g)
            self.assertIsNotNone(m, g)
            self.assertEqual(int(m.group(2)), srv.proc.pid)
            self.assertLessEqual(abs(int(m.group(3)) - time.time()), 5)
            self.assertEqual(c.cmd("APOP alice 0123"),
                             "-ERR Authentication method APOP not supported")
            c.close()
        finally:
            srv.stop()

    def test_apop_digest_is_good_on_its_own_connection_only(self):
        drops = tempfile.mkdtemp(prefix="orv_apop_")
        self.addCleanup(shutil.rmtree, drops, True)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apop_authent.py")
        log = os.path.join(drops, "authent.log")
        # guessing_allow: the replays below meet the digest check, not the guessing guard
        srv = Server("apop_enable true\nguessing_allow true\nauthent_method external\nauthent_number 1\n"
                     "authent_process %s %s %s %s" % (sys.executable, script, drops, log)).wait_ready()
        try:
            def greet():
                c = Raw(srv.port)
                m = re.search(r"<([^<>]+)>$", c.line())
                self.assertIsNotNone(m)
                return c, m.group(1)

            c, stamp = greet()
            digest = hashlib.md5(("<%s>alice-pw" % stamp).encode()).hexdigest()
            self.assertRegex(c.cmd("APOP alice %s" % digest), r"^\+OK alice has \d+ mail messages$")
            self.assertEqual(c.cmd("QUIT"), "+OK bye alice")
            c.close()
            # the sniffed line replayed on new connections, many of them in
            # the same second and on the slot the first one left: never taken
            stamps = {stamp}
            for _ in range(40):
                c, s = greet()
                self.assertNotIn(s, stamps)
                stamps.add(s)
                self.assertRegex(c.cmd("APOP alice %s" % digest), r"^-ERR ")
                c.close()
            # a digest of the stamp the connection was given is taken
            c, s = greet()
            good = hashlib.md5(("<%s>alice-pw" % s).encode()).hexdigest()
            self.assertRegex(c.cmd("APOP alice %s" % good), r"^\+OK alice has \d+ mail messages$")
            c.close()
        finally:
            srv.stop()

    def test_refusals(self):
        srv = Server("max_sessions 1").wait_ready()
        try:
            # The readiness probe's channel may still be open for a moment
            # and count as the one session allowed: wait until a is greeted.
            for _ in range(50):
                a = Raw(srv.port)
                if a.line().startswith("+OK "):
                    break
                a.close()
                time.sleep(0.1)
            else:
                self.fail("no session was greeted")
            b = Raw(srv.port)
            self.assertEqual(b.line(), "-ERR max_sessions exceeded, Goodbye")
            self.assertEqual(b.f.readline(), b"")
            b.close()
            a.close()
        finally:
            srv.stop()
        srv = Server("user_ip_address 10.*.*.*").wait_ready()
        try:
            time.sleep(0.2)
            b = Raw(srv.port)
            self.assertEqual(b.line(), "-ERR You have no permission to talk, Goodbye")
            self.assertEqual(b.f.readline(), b"")
            b.close()
            self.assertIn("Refusing connection from {127.0.0.1}", srv.output())
        finally:
            srv.stop()

    def test_idle_timeout(self):
        srv = Server("pop_timeout 2").wait_ready()
        try:
            c = Raw(srv.port)
            c.line()
            t0 = time.time()
            self.assertRegex(c.line(), r"^-ERR Connection \[\d+:\d+\] timed out closing\.\.\.$")
            self.assertEqual(c.f.readline(), b"")
            self.assertLess(time.time() - t0, 6)
            c.close()
        finally:
            srv.stop()

    def test_flood_from_one_address_keeps_no_one_out(self):
        srv = Server("pop_timeout 6\nmax_sessions 400").wait_ready()

        def connect(src):
            s = socket.socket()
            s.bind((src, 0))
            s.settimeout(20)
            s.connect(("127.0.0.1", srv.port))
            return s, s.makefile("rb")

        held = []
        try:
            # 120 connections from one address: ten are served, the others
            # told why, and at no moment is a client of another address refused
            for i in range(120):
                s, f = connect("127.0.0.5")
                g = f.readline()
                if i < 10:
                    self.assertTrue(g.startswith(b"+OK "), (i, g))
                    held.append((s, f))
                else:
                    self.assertEqual(g, b"-ERR too many connections from your address, Goodbye\r\n", i)
                    self.assertEqual(f.readline(), b"")
                    f.close()
                    s.close()
                if i % 30 == 0:
                    self.assertEqual(e2e.pop_login(srv.port, "alice@example.test", "alice-pw"),
                                     "+OK alice has 0 mail messages")
            # the held ten send NOOP (and unknown commands) without logging
            # in: that is no activity, and pop_timeout after they came they
            # are closed all the same
            t0 = time.time()
            deadline = t0 + 15
            open_ones = list(held)
            while open_ones and time.time() < deadline:
                for s, f in list(open_ones):
                    try:
                        s.sendall(b"NOOP\r\nXYZZY\r\n")
                    except OSError:
                        pass
                    replies = [f.readline(), f.readline()]
                    if replies == [b"+OK\r\n", b"-ERR Invalid command not logged in\r\n"]:
                        continue
                    self.assertTrue(all(r == b"" or r.startswith(b"-ERR Connection") or r.startswith(b"+OK")
                                        or r.startswith(b"-ERR Invalid") for r in replies), replies)
                    self.assertIn(b"", replies + [f.readline()])
                    open_ones.remove((s, f))
                time.sleep(1)
            self.assertEqual(open_ones, [])
            self.assertGreater(time.time() - t0, 3)
            # the address is welcome again once its connections are gone
            s, f = connect("127.0.0.5")
            g = f.readline()
            self.assertTrue(g.startswith(b"+OK "), g)
            f.close()
            s.close()
        finally:
            for s, f in held:
                f.close()
                s.close()
            srv.stop()

    def test_more_connections_than_a_select_mask_holds(self):
        srv = Server("max_sessions 400\nmax_per_ip 0").wait_ready()
        held = []
        try:
            for i in range(300):
                c = Raw(srv.port)
                held.append(c)
                self.assertTrue(c.line().startswith("+OK "), i)
            self.assertEqual(e2e.pop_login(srv.port, "alice@example.test", "alice-pw"),
                             "+OK alice has 0 mail messages")
            self.assertEqual(held[0].cmd("QUIT"), "+OK bye")
            self.assertEqual(held[-1].cmd("CAPA"), "+OK Capability list follows")
        finally:
            for c in held:
                c.close()
            srv.stop()

    def test_exit_marker_stops_and_removes_pid_file(self):
        srv = Server().wait_ready()
        try:
            pidf = srv.path("sentrel", "pelmo.pid")
            with open(pidf) as f:
                self.assertEqual(int(f.read().strip()), srv.proc.pid)
            with open(srv.path("sentrel", "pelmo.exit"), "w"):
                pass
            self.assertEqual(srv.proc.wait(10), 1)
            self.assertFalse(os.path.exists(pidf))
            self.assertFalse(os.path.exists(srv.path("sentrel", "pelmo.exit")))
            self.assertIn("Remove PIDF", srv.output())
        finally:
            srv.stop()

    def test_start_refused_without_manager_password(self):
        srv = Server(manager_password=None)
        try:
            self.assertEqual(srv.proc.wait(10), 1)
            self.assertIn("No password is set for manager access", srv.output())
            self.assertFalse(os.path.exists(srv.path("sentrel", "pelmo.pid")))
        finally:
            srv.stop()

    def test_old_configuration_file_is_migrated(self):
        # /etc is this script's overlay; without -i the configuration file
        # is the default /etc/orvane.conf, which the old name moves to.
        old, new = "/etc/pelmo.conf", "/etc/orvane.conf"
        try:
            srv = Server(conf_path=old, with_i=False).wait_ready()
            try:
                self.assertFalse(os.path.exists(old))
                with open(new) as f:
                    self.assertIn("host_domain mail.test", f.read())
                c = Raw(srv.port)
                self.assertEqual(c.line(), "+OK PELMO Version number supressed.")
                c.close()
            finally:
                srv.stop()
            # both files present: the start is refused with advice
            with open(old, "w") as f:
                f.write("pop_port 110\n")
            out = subprocess.run([PELMO, "-foreground"], capture_output=True, text=True,
                                 timeout=10)
            self.assertEqual(out.returncode, 1)
            self.assertEqual(out.stdout.splitlines(), [
                "Error: Found both /etc/pelmo.conf and /etc/orvane.conf",
                "       The settings from pelmo.conf must be added to orvane.conf",
                "       then delete pelmo.conf and restart pelmo"])
            self.assertTrue(os.path.exists(old))
        finally:
            for p in (old, new):
                if os.path.exists(p):
                    os.unlink(p)

    def test_version(self):
        for args in (["-version"], ["-foreground", "-version"]):
            out = subprocess.run([PELMO] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(out.returncode, 0)
            self.assertRegex(out.stdout, r"^PELMO \S+\.  Build date .+\.\n$")


if __name__ == "__main__":
    enter_namespaces()
    unittest.main(verbosity=2)
