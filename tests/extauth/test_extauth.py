"""External authentication end to end: the real pelmo with the stand-in
authenticator fake_authent.py, spoken to with poplib and raw sockets inside
a private network namespace. Covers the answer table, refusals, the
time-out and the crash (each followed by a fresh authenticator), a late
answer that must not log in the next session on the channel, the answer
cache, the start failure with a wrong authent_process, and the descriptors
an authenticator inherits."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORV_SOURCE", "."), "tests", "store"))
sys.path.insert(0, os.path.join(os.environ.get("ORV_SOURCE", "."), "tests", "common"))
import e2e  # noqa: E402
import store_reader as sr  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
SOURCE = os.environ.get("ORV_SOURCE", ".")
FAKE = os.path.join(SOURCE, "tests", "extauth", "fake_authent.py")


class Server(e2e.PopServer):
    """One pelmo process with its own tree, authenticating with the
    stand-in authenticator (or process) and logging its requests."""

    def __init__(self, extra="", process=None):
        super().__init__("orv_extauth_", ("work", "log", "drop", "sentrel", "bins"))
        self.alog = self.path("authent.log")
        process = process or "%s %s %s %s" % (sys.executable, FAKE, self.alog, self.path("drop"))
        self.write_conf(["authent_method external", "authent_process %s" % process,
                         "bin_path %s/bins/" % self.tree, extra])
        self.launch()

    def authent_log(self):
        try:
            with open(self.alog) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def starts(self):
        return [int(l.split()[1]) for l in self.authent_log() if l.startswith("start ")]

    def requests(self):
        return [l.split(None, 2)[2] for l in self.authent_log() if l.startswith("req ")]

    def stop(self):
        self.close()


login = e2e.pop_login


def wait_for(fn, seconds=10):
    """fn's value once it is true, or its last value after seconds."""
    return e2e.wait_for(fn, seconds)


def children(ppid):
    """Process ids of the children of ppid."""
    out = []
    for p in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % p) as f:
                if p.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == ppid:
                    out.append(int(p))
        except (OSError, ValueError, IndexError):
            pass
    return out


class ExternalAuth(unittest.TestCase):
    def server(self, extra="authent_timeout 1\nauthent_number 2"):
        s = Server(extra).wait_ready()
        self.addCleanup(s.stop)
        return s

    def test_answer_table(self):
        s = self.server()
        cases = [
            ("alice", "alice-pw", "+OK alice has 0 mail messages"),
            ("alice", "wrong", "-ERR wrong password for alice"),
            ("dead", "dead-pw", "-ERR [SYS/TEMP] database offline"),
            ("weird", "weird-pw", "-ERR [SYS/TEMP] Problem with database - try again later"),
            ("sync", "sync-pw", "-ERR Sync lost. Please try connecting again"),
            ("alpha", "alpha-pw", "-ERR external authenticator returned invalid uid=dave"),
            ("root", "root-pw", "-ERR external authenticator returned invalid uid=0"),
            ("nouid", "nouid-pw", "-ERR external authenticator returned invalid uid="),
            ("disabled", "disabled-pw", "-ERR Your account has been disabled"),
            ("iponly", "iponly-pw", "+OK iponly has 0 mail messages"),
            ("ipother", "ipother-pw", "-ERR You may not connect from IP 127.0.0.1"),
            ("ipprefix", "ipprefix-pw", "-ERR You may not connect from IP 127.0.0.1"),
            ("dotdot", "dotdot-pw", "-ERR authentication failed"),
        ]
        for user, pw, want in cases:
            with self.subTest(user=user, pw=pw):
                self.assertEqual(login(s.port, user, pw), want)
        reqs = s.requests()
        self.assertIn("check alice alice-pw 127.0.0.1", reqs)
        self.assertTrue(wait_for(lambda: "Rejected alice, authent said wrong password for alice" in s.output()))
        self.assertTrue(all(v == "1.0.0" for v in
                            [l.split()[2] for l in s.authent_log() if l.startswith("start ")]))

    def test_names_and_passwords_with_blanks_never_reach_the_authenticator(self):
        s = self.server()
        self.assertEqual(login(s.port, "carol", "two words"), "-ERR authentication failed")
        self.assertEqual(login(s.port, "carol", "tab\there"), "-ERR authentication failed")
        self.assertEqual(login(s.port, "carol x", "carol x-pw"), "-ERR authentication failed")
        self.assertFalse([r for r in s.requests() if "carol" in r])

    def test_timeout_and_crash_restart_the_authenticator(self):
        s = self.server()
        first = wait_for(s.starts)
        self.assertEqual(len(first), 1)  # started with the server
        t0 = time.time()
        self.assertEqual(login(s.port, "slow", "slow-pw"),
                         "-ERR password check failed (authentication (external) timed out)")
        self.assertLess(time.time() - t0, 3)
        self.assertTrue(wait_for(lambda: "auth_poll: Timeout error for slow achan 0" in s.output()))
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % first[0])))
        self.assertEqual(login(s.port, "crash", "crash-pw"), "-ERR [SYS/TEMP] Authent process not talking")
        # A fresh authenticator serves the next login.
        self.assertEqual(login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        self.assertGreaterEqual(len(s.starts()), 3)
        self.assertEqual(s.proc.poll(), None)

    def test_other_sessions_are_served_while_one_waits(self):
        s = self.server("authent_timeout 10\nauthent_number 2")
        slow = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        f = slow.makefile("rb")
        f.readline()
        slow.sendall(b"USER slow\r\n")
        f.readline()
        slow.sendall(b"PASS slow-pw\r\n")
        t0 = time.time()
        self.assertEqual(login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        self.assertLess(time.time() - t0, 2.5)
        self.assertEqual(f.readline(), b"+OK slow has 0 mail messages\r\n")
        slow.close()

    def test_late_answer_does_not_log_in_the_next_session(self):
        s = self.server("authent_timeout 10\nauthent_number 3")
        time.sleep(0.5)  # the probe of wait_ready has left channel 0
        a = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        fa = a.makefile("rb")
        fa.readline()
        a.sendall(b"USER late\r\nPASS late-pw\r\n")
        fa.readline()
        wait_for(lambda: "check late late-pw 127.0.0.1" in s.requests())
        fa.close()
        a.close()
        self.assertTrue(wait_for(lambda: s.output().count("tcp: Socket closed by remote end [0]") >= 2))
        # The next session gets the same channel and still waits for its own
        # answer when the first session's answer comes.
        b = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        fb = b.makefile("rb")
        fb.readline()
        b.sendall(b"USER late\r\nPASS other\r\n")
        self.assertEqual(fb.readline(), b"+OK late nice to hear from you - password required\r\n")
        self.assertEqual(fb.readline(), b"-ERR wrong password for late\r\n")
        time.sleep(1.5)  # the first answer has come by now
        b.sendall(b"STAT\r\n")
        self.assertEqual(fb.readline(), b"-ERR Invalid command not logged in\r\n")
        b.close()
        self.assertTrue(wait_for(lambda: "achan_poll: tcp chan we were working for has gone" in s.output()))

    def test_cache_spares_the_authenticator_but_not_for_another_password(self):
        s = self.server()
        self.assertEqual(login(s.port, "erin", "erin-pw"), "+OK erin has 0 mail messages")
        n = len(s.requests())
        time.sleep(4.2)  # PASS may not follow the last one too soon
        self.assertEqual(login(s.port, "erin", "erin-pw"), "+OK erin has 0 mail messages")
        self.assertEqual(len(s.requests()), n)
        self.assertEqual(login(s.port, "erin", "bad-pw"), "-ERR wrong password for erin")
        self.assertEqual(len(s.requests()), n + 1)
        time.sleep(4.2)
        # The mismatch erased the entry: the right password is asked again.
        self.assertEqual(login(s.port, "erin", "erin-pw"), "+OK erin has 0 mail messages")
        self.assertEqual(len(s.requests()), n + 2)
        self.assertNotIn("erin-pw", s.output())

    def test_authenticator_inherits_no_server_descriptor(self):
        s = self.server()
        pids = wait_for(s.starts)
        self.assertEqual(login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        pid = pids[0]
        fds = sorted(int(x) for x in os.listdir("/proc/%d/fd" % pid))
        self.assertEqual(fds, [0, 1, 2])
        self.assertEqual(os.readlink("/proc/%d/fd/2" % pid), "/dev/null")

    def test_large_drop_is_burst_by_a_slave(self):
        vassel = os.path.join(BUILD, "slave", "vassel")
        s = self.server("authent_timeout 10\nslave_number 2\nslave_burst_size 10000\nlog_slaves true\n"
                        "slave_process %s" % vassel)
        with open(s.path("drop", "big"), "wb") as f:
            for i in range(400):
                f.write(b"From a@b.example Thu Nov 24 18:22:48 1986\nSubject: m%d\n\n%s\n\n" % (i, b"x" * 60))
        with open(s.path("drop", "small"), "wb") as f:
            f.write(b"From a@b.example Thu Nov 24 18:22:48 1986\nSubject: s\n\nsmall\n")
        big = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        fb = big.makefile("rb")
        fb.readline()
        big.sendall(b"USER big\r\nPASS big-pw\r\n")
        fb.readline()
        # Another client is served while the slave works.
        self.assertEqual(login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        self.assertEqual(fb.readline(), b"+OK burst ok big has 400 msgs\r\n")
        big.sendall(b"QUIT\r\n")
        fb.close()
        big.close()
        _v, _raw, nmsgs, _hna, _recs, _len = sr.read_msg_idx(s.path("bins", "big.bin", "msg.idx"))
        self.assertEqual(nmsgs, 400)
        with open(s.path("drop", "big"), "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertTrue(wait_for(lambda: "slave burst request: burst %s big" % s.path("drop", "big") in s.output()))
        self.assertRegex(s.output(), r"Info: Burst of \d+ bytes for big took")
        with open(s.path("log", "slavelog.log")) as f:  # the slave log of log_slaves
            slog = f.read().splitlines()
        self.assertTrue(slog[0].endswith("slave channel logging"), slog)
        self.assertRegex("\n".join(slog[1:]), r"(?m)^\d\d:\d\d:\d\d \d\d \[\d+\]: schan_spawn\(\): slave request "
                                               r"'burst %s big'$" % re.escape(s.path("drop", "big")))
        # A small drop is handed to a slave too: the loop copies no mail
        # while slaves can (an empty drop, alice's above, has nothing to copy).
        self.assertEqual(login(s.port, "small", "small-pw"), "+OK burst ok small has 1 msgs")
        self.assertTrue(wait_for(lambda: "slave burst request: burst %s small" % s.path("drop", "small") in s.output()))
        self.assertNotIn("burst %s alice" % s.path("drop", "alice"), s.output())
        # The slaves inherit no descriptor of the server.
        pids = [pid for pid in children(s.proc.pid) if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(vassel)]
        self.assertTrue(pids)
        for pid in pids:
            self.assertEqual(sorted(int(x) for x in os.listdir("/proc/%d/fd" % pid)), [0, 1, 2])

    def test_slave_failures_reach_the_client(self):
        fake = os.path.join(SOURCE, "tests", "extauth", "fake_slave.py")
        s = self.server("authent_timeout 10\nslave_number 2\nslave_burst_size 100\nslave_timeout 1\n"
                        "slave_process %s %s" % (sys.executable, fake))
        for user in ("hang", "die", "other", "fail", "fine"):
            with open(s.path("drop", user), "wb") as f:
                f.write(b"From a@b.example Thu Nov 24 18:22:48 1986\nSubject: x\n\n" + b"y" * 200 + b"\n")
        cases = [
            ("die", "-ERR external burst error: slave process ended"),
            ("other", "-ERR Synchronisation with external slave lost"),
            ("fail", "-ERR Burst error: mdrop_check failed"),
            ("fine", "+OK burst ok fine has 1 msgs"),
        ]
        for user, want in cases:
            with self.subTest(user=user):
                self.assertEqual(login(s.port, user, user + "-pw"), want)
        # A slave past its time-out is left to finish; the user stays busy
        # until it answers, then logs in.
        self.assertEqual(login(s.port, "hang", "hang-pw"), "-ERR [IN-USE] external burst timed out, try again later")
        self.assertEqual(login(s.port, "hang", "hang-pw"),
                         "-ERR [IN-USE] mailbox is being opened by another session, try again later")
        self.assertTrue(wait_for(lambda: "schan_poll: tcp chan we were working for has gone" in s.output()))
        self.assertEqual(login(s.port, "hang", "hang-pw"), "+OK burst ok hang has 1 msgs")
        self.assertEqual(s.proc.poll(), None)

    def test_wrong_authent_process_stops_the_start(self):
        s = Server("authent_number 2", process="/nonexistent/authent -x")
        self.addCleanup(s.stop)
        self.assertNotEqual(s.proc.wait(15), 0)
        self.assertIn("Error creating authent subprocess on achan 0", s.output())


def main():
    if os.environ.get("ORV_EXTAUTH_NS") != "1":
        env = dict(os.environ, ORV_EXTAUTH_NS="1")
        sys.exit(subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env))
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    unittest.main()


if __name__ == "__main__":
    main()
