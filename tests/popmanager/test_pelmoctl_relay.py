"""pelmoctl relaying manager commands to a fake POP manager endpoint: a
table of command lines with the bytes the endpoint must receive, what the
client prints and its exit status; the greeting check, the challenge token
in its odd shapes, the "quit" and time-out rules, the password sources,
and the password gone from the process's argument list."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pmctl_harness as h  # noqa: E402

e2e = h.e2e
PASS = "sesame"
CONNECTED = "Trying to connect to hostname '127.0.0.1'...connected!\n"
REFUSED = "tcp_open failed for host {127.0.0.1}\nPELMO may not be running.\n"


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = h.FakeManager()
        cls.tree = h.Tree()
        cls.conf = cls.tree.conf(["pop_port %d" % cls.fake.port])
        assert e2e.save_ctlpass(cls.tree.path("work"), PASS) == 0
        # The configuration a command line without -i reads.
        with open("/etc/orvane.conf", "w") as f:
            f.write("work_path %s/\npop_port %d\n" % (cls.tree.path("work"), cls.fake.port))

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        cls.tree.close()
        os.unlink("/etc/orvane.conf")

    def expect_sent(self, sess, lines, password=PASS):
        """The session received exactly lines (HASH: the response to its token)."""
        want = "".join(l.replace("HASH", str(e2e.tool_hash(password, sess["token"] or 0))) + "\r\n"
                       for l in lines)
        self.assertEqual(sess["data"].decode("latin-1"), want)

    def test_table(self):
        c = ["-i", self.conf]
        ok = [(0, b"+OK done\r\n")]
        cases = [
            # name, argv, script, lines received, texts printed, status
            ("command word lower-cased", c + ["STATUS"], {"reply": [(0, b"+OK 5\r\nPELMO Version\r\n.\r\n")]},
             ["xtrauth", "pelmoxtra HASH status", "quit"], [CONNECTED, "+OK 5\r\nPELMO Version\r\n.\r\n+OK bye"], 0),
            ("arguments as typed", c + ["Add_User", "Kelp"], {},
             ["xtrauth", "pelmoxtra HASH add_user Kelp", "quit"], ["+OK done"], 0),
            ("-i out of order is the command", ["-port", str(self.fake.port), "-i", "other", "status"], {},
             ["xtrauth", "pelmoxtra HASH -i other status", "quit"], [CONNECTED], 0),
            ("-port over pop_port", ["-i", self.tree.conf(["pop_port 1"], "p1.conf"), "-port",
                                     str(self.fake.port), "online"], {},
             ["xtrauth", "pelmoxtra HASH online", "quit"], [CONNECTED], 0),
            ("shutdown 30 sends no quit", c + ["shutdown", "30"], {"close": "reply", "reply": ok},
             ["xtrauth", "pelmoxtra HASH shutdown 30"], ["+OK done"], 0),
            ("shutdown 59 sends no quit", c + ["shutdown", "59"], {"close": "reply", "reply": ok},
             ["xtrauth", "pelmoxtra HASH shutdown 59"], [], 0),
            ("shutdown 120 quits", c + ["shutdown", "120"], {},
             ["xtrauth", "pelmoxtra HASH shutdown 120", "quit"], [], 0),
            ("shutdown alone quits", c + ["shutdown"], {}, ["xtrauth", "pelmoxtra HASH shutdown", "quit"], [], 0),
            ("sendlog prints until close", c + ["sendlog"],
             {"close": "reply", "reply": [(0, b"+OK Echoing\r\n"), (0.5, b"line one\r\n"), (0.5, b"line two\r\n")]},
             ["xtrauth", "pelmoxtra HASH sendlog"], ["+OK Echoing\r\nline one\r\nline two\r\n"], 0),
            ("unlimited wait: -ERR makes it quit", c + ["sendlog"], {"reply": [(0, b"-ERR not now\r\n")]},
             ["xtrauth", "pelmoxtra HASH sendlog", "quit"], ["-ERR not now\r\n+OK bye"], 2),
            ("refusal gives status 2", c + ["bins", "kelp"], {"reply": [(0, b"-ERR Cant open\r\n")]},
             ["xtrauth", "pelmoxtra HASH bins kelp", "quit"], ["-ERR Cant open\r\n+OK bye"], 2),
            ("token split over two reads", c + ["status"],
             {"token": [(0, b"tok"), (0.4, b"en 77\r\n")], "token_value": 77},
             ["xtrauth", "pelmoxtra HASH status", "quit"], ["waiting for rest of line", "+OK done"], 0),
            ("text before the token line", c + ["status"],
             {"token": [(0, b"+OK noise\r\ntoken 78\r\n")], "token_value": 78},
             ["xtrauth", "pelmoxtra HASH status", "quit"], ["+OK noise\r\n", "+OK done"], 0),
            ("no token: the password is never sent", c + ["status"],
             {"token": [(0, b"-ERR unknown command\r\n")], "close": "token"},
             ["xtrauth"], ["-ERR unknown command\r\n", "Error: No valid token returned\n"], 1),
            ("token without a number", c + ["status"], {"token": [(0, b"token x\r\n")], "close": "token"},
             ["xtrauth"], ["Error: No valid token returned\n"], 1),
            ("product name in any case", c + ["status"], {"greeting": b"+OK orVANE pop3 here\r\n"},
             ["xtrauth", "pelmoxtra HASH status", "quit"], ["+OK done"], 0),
            ("not the suite's server", c + ["status"], {"greeting": b"+OK some other server\r\n"}, [],
             ["\nYou have tried to connect pelmoctl to a non-Orvane server.\n\n"
              "Pelmoctl received the response: some other server\n"
              "Pelmoctl expected the response: PELMO Version number supressed.\n"
              "\nPelmoctl will now exit.  Please ensure that you are running Orvane on the\nspecified server.\n"],
             255),
            ("silence after the command", c + ["config"], {"reply": [], "close": "never"},
             ["xtrauth", "pelmoxtra HASH config", "quit"], ["PELMO connection timed out\n"], 0),
            ("-passwd over the stored password", c + ["-passwd", "other pw", "status"], {},
             ["xtrauth", "pelmoxtra HASH status", "quit"], ["+OK done"], 0),
            ("-dom names the host", c + ["-dom", "127.0.0.7", "status"], {},
             ["xtrauth", "pelmoxtra HASH status", "quit"], ["hostname '127.0.0.7'...connected!"], 0),
            ("pelmoctl_host names the host",
             ["-i", self.tree.conf(["pop_port %d" % self.fake.port, "pelmoctl_host 127.0.0.8"], "h.conf"), "status"],
             {}, ["xtrauth", "pelmoxtra HASH status", "quit"], ["hostname '127.0.0.8'...connected!"], 0),
        ]
        for name, argv, script, sent, outs, status in cases:
            with self.subTest(name):
                self.fake.reset(script)
                rc, out = h.run(argv, cwd=self.tree.dir)
                self.assertEqual(rc, status, out)
                self.assertTrue(out.startswith("Pelmoctl 1.0.0\n"), out)
                for o in outs:
                    self.assertIn(o, out)
                self.assertTrue(e2e.wait_for(lambda: self.fake.sessions and self.fake.sessions[0]["closed"], 5))
                self.assertEqual(len(self.fake.sessions), 1)
                sess = self.fake.sessions[0]
                self.expect_sent(sess, sent, "other pw" if "-passwd" in argv else PASS)
                host = argv[argv.index("-dom") + 1] if "-dom" in argv else "127.0.0.8" if "h.conf" in argv[1] \
                    else "127.0.0.1"
                self.assertEqual(sess["local"], host)

    def test_refused_before_connecting(self):
        bare = h.Tree()
        try:
            cases = [
                # name, argv, texts printed, status
                ("no manager password and no terminal", ["-i", bare.conf(["pop_port %d" % self.fake.port]),
                                                         "status"],
                 ["Error: no manager password is set"], 1),
                ("command line over 999 characters", ["-i", self.conf, "status", "x" * 990],
                 ["Error: manager command longer than 999 characters"], 1),
                ("nothing listens", ["-i", bare.conf(["pop_port %d" % e2e.free_port()], "closed.conf"),
                                     "-passwd", "x", "status"], ["Trying to connect to hostname '127.0.0.1'...",
                                                                 REFUSED], 1),
                ("no command word: usage", ["-i", self.conf],
                 ["Useage: pelmoctl [-i inifile] [-port n]  [-dom domain] [-passwd password] command\n"
                  "Use: pelmoctl help      For a list of valid commands\n"], 0),
                ("configuration missing", ["-i", bare.path("missing.conf"), "status"],
                 ["Error: ovc_readn: Can't open config file %s\n" % bare.path("missing.conf")], 1),
            ]
            for name, argv, outs, status in cases:
                with self.subTest(name):
                    self.fake.reset({})
                    rc, out = h.run(argv, cwd=bare.dir)
                    self.assertEqual(rc, status, out)
                    for o in outs:
                        self.assertIn(o, out)
                    time.sleep(0.2)
                    self.assertEqual(self.fake.sessions, [])
        finally:
            bare.close()

    def test_fast_reads_first_2000_lines(self):
        conf = self.tree.conf(["# filler %d" % i for i in range(2100)] + ["pop_port %d" % self.fake.port],
                              "long.conf")
        self.fake.reset({})
        rc, out = h.run(["-i", conf, "-port", "1", "-fast", "status"], cwd=self.tree.dir)
        self.assertIn("-fast so not reading rest of config file to check for errors", out)
        self.assertIn(REFUSED, out)
        rc, out = h.run(["-i", conf, "status"], cwd=self.tree.dir)
        self.assertEqual(rc, 0, out)
        self.assertNotIn("-fast so not reading", out)

    def test_password_not_in_process_list(self):
        self.fake.reset({"greeting": [(1.5, h.WELCOME)]})
        p = subprocess.Popen([h.PELMOCTL, "-i", self.conf, "-passwd", "hushhush", "status"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(e2e.wait_for(lambda: self.fake.sessions, 5))
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                args = f.read()
            self.assertIn(b"-passwd", args)
            self.assertNotIn(b"hushhush", args)
        finally:
            out = p.communicate(timeout=30)[0].decode()
        self.assertEqual(p.returncode, 0, out)
        self.expect_sent(self.fake.sessions[0], ["xtrauth", "pelmoxtra HASH status", "quit"], "hushhush")


if __name__ == "__main__":
    e2e.enter_namespaces("PMCTL_RELAY_NS", overlaid=["/etc"])
    unittest.main()
