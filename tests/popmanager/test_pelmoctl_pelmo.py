"""pelmoctl against the real pelmo: the manager password is saved with
"pelmoctl pass", pelmo is started on that tree and a table of command
lines runs in order through the real client, each compared line by line
with what the client prints and with its exit status. Between rows the
effect is checked from outside where there is one (a POP3 login with
poplib refused while a user is disabled or the server is off line). Then
a live session is listed and aborted by its channel, a password saved
while pelmo runs is taken at the next command, CONFIG shows no password,
and a live log runs until a shutdown ends the server. A welcome text of
the administrator's own (with the APOP stamp) passes the greeting check.

The script runs itself again in a network namespace of its own; users are
those of a per-domain passwd file owned by uid 43210."""

import os
import poplib
import re
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e_pelmo"))
import pmctl_harness as h  # noqa: E402
import test_sessions as ts  # noqa: E402

e2e = h.e2e
PW = "ctl-Pw-9x"
PW2 = "second-Pw-7"
HEAD = ["Pelmoctl 1.0.0", "Trying to connect to hostname '127.0.0.1'...connected!"]
BYE = "+OK bye"
REFUSED = "-ERR invalid manager command or wrong version of pelmoctl"
STATUS = [
    "+OK 5",
    re.compile(r"PELMO Version \S+ port:\d+ started [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "),
    re.compile(r"PELMO uptime = 0 days 00:0\d hours:mins      Authentication: unix_user"),
    re.compile(r"Current sessions = [1-9]\d*, h=\d+,\d+,  peak = [1-9]\d*"),
    "Total bad connections 0.",
    re.compile(r"Connections processed = \d+,  Messages served = \d+, Kilobytes served = \d+"),
    ".",
]


def pop_user_reply(port, user):
    """pelmo's answer to USER (the error text when it refuses)."""
    p = poplib.POP3("127.0.0.1", port, timeout=20)
    try:
        return p.user(user).decode()
    except poplib.error_proto as e:
        return e.args[0].decode()
    finally:
        p.close()


class AgainstPelmo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ts.Pelmo(["manager_ip_address 127.0.0.1"])
        with open(cls.srv.conf, "a") as f:
            f.write("pop_port %d\n" % cls.srv.port)
        # a second configuration on the same tree whose pop_port leads nowhere
        cls.other = cls.srv.path("other.conf")
        with open(cls.srv.conf) as f, open(cls.other, "w") as o:
            o.write(f.read().replace("pop_port %d\n" % cls.srv.port, "pop_port 1\n"))

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def expect(self, argv, server_lines, status, head=HEAD):
        """Runs pelmoctl; its own lines (head) and then the server's lines,
        each ended by CR LF, exactly (a pattern must match the whole line;
        server_lines None: any). The server's lines without CR LF."""
        rc, out = h.run(argv)
        got = out.split("\n")
        self.assertEqual(got[-1], "", out)
        got = got[:-1]
        self.assertEqual(got[:len(head)], head, out)
        server = got[len(head):]
        for line in server:
            self.assertTrue(line.endswith("\r"), repr(line))
        if server_lines is not None:
            self.assertEqual(len(server), len(server_lines), out)
        for line, want in zip(server, server_lines or []):
            if isinstance(want, str):
                self.assertEqual(line[:-1], want, out)
            else:
                self.assertRegex(line[:-1], "^(?:%s)$" % want.pattern)
        self.assertEqual(rc, status, out)
        return [l[:-1] for l in server]

    def test_commands(self):
        c = ["-i", self.srv.conf]
        port = self.srv.port
        # the password the table relies on is the one saved here, not the tree's first one
        self.expect(c + ["pass", PW], ["New password saved ok"], 0, head=["Pelmoctl 1.0.0"])
        self.assertEqual(h.pop_get_pass(self.srv.path("work")), PW)
        self.srv.start()
        login_refused = "-ERR PELMO Offline: (Manager offline command)"

        table = [
            # name, argv, server lines, status, check afterwards
            ("status, word lower-cased", c + ["STATUS"], STATUS + [BYE], 0, None),
            ("no user disabled", c + ["list_disabled"], ["+OK 0 disabled users:", ".", BYE], 0, None),
            ("disable", c + ["disable", "ex_bob"], ["+OK ex_bob disabled", BYE], 0,
             lambda: self.assertEqual(e2e.pop_login(port, "bob", "bob-pw"), "-ERR Sorry bob currently disabled")),
            ("disable twice is refused", c + ["disable", "ex_bob"], ["-ERR cant disable ex_bob", BYE], 2, None),
            ("disable without a name", c + ["disable"], ["-ERR must supply username", BYE], 2, None),
            ("one user disabled", c + ["listdisabled"], ["+OK 1 disabled users:", "User ex_bob disabled", ".", BYE],
             0, None),
            ("enable", c + ["enable", "ex_bob"], ["+OK ex_bob enabled", BYE], 0,
             lambda: self.assertEqual(e2e.pop_login(port, "bob", "bob-pw"), "+OK bob has 0 mail messages")),
            ("enable twice is refused", c + ["Enable", "ex_bob"], ["-ERR cant enable ex_bob", BYE], 2, None),
            ("the login added its user", c + ["list_users"],
             ["+OK 1 (id name drop_user last_bulletin_read)", "    0               ex_bob 0", ".", BYE], 0, None),
            ("adduser", c + ["adduser", "ex_dan"], ["+OK User ex_dan added ok", BYE], 0, None),
            ("adduser lower-cases", c + ["add_user", "EX_Eve"],
             ["+OK User ex_eve added ok {username lowercased}", BYE], 0, None),
            ("adduser twice is refused", c + ["adduser", "ex_dan"], ["-ERR Cant add user ex_dan", BYE], 2, None),
            ("three users", c + ["listusers"],
             ["+OK 3 (id name drop_user last_bulletin_read)", "    0               ex_bob 0",
              "    1               ex_dan 0", "    2               ex_eve 0", ".", BYE], 0, None),
            ("deluser", c + ["deluser", "ex_dan"], ["+OK User ex_dan deleted", BYE], 0, None),
            ("deluser twice is refused", c + ["del_user", "ex_dan"], ["-ERR Cant delete user ex_dan", BYE], 2, None),
            ("offline", c + ["offline"], ["+OK PELMO offline", BYE], 0,
             lambda: self.assertEqual(pop_user_reply(port, "alice"), login_refused)),
            ("status shows the reason", c + ["status"],
             [STATUS[0], re.compile(STATUS[1].pattern + r"Offline: \(Manager offline command\)"), STATUS[2],
              STATUS[3], "Total bad connections 1.  Bad connections by category:  ",
              "     %-35s: 1" % "user disabled"] + STATUS[5:] + [BYE], 0, None),
            ("online", c + ["online"], ["+OK PELMO online", BYE], 0,
             lambda: self.assertEqual(pop_user_reply(port, "alice"),
                                      "+OK alice nice to hear from you - password required")),
            ("abortchan beyond the channels", c + ["abortchan", "1024"], ["-ERR cant abort chan 1024", BYE], 2, None),
            ("abortchan far beyond", c + ["abort_chan", "99999"], ["-ERR cant abort chan 99999", BYE], 2, None),
            ("abortchan without a number", c + ["abortchan"], ["-ERR you must supply chan number", BYE], 2, None),
            ("sleep waits without limit", c + ["sleep", "1"], ["+OK sleeping for 1 seconds", BYE], 0, None),
            ("unknown command", c + ["nosuch", "x"], ["-ERR invalid manager command = NOSUCH", BYE], 2, None),
            ("wrong password", c + ["-passwd", "wrong", "online"], [REFUSED, BYE], 2, None),
            ("right password given", c + ["-passwd", PW, "online"], ["+OK PELMO online", BYE], 0, None),
            ("relay through -port", ["-i", self.other, "-port", str(port), "online"], ["+OK PELMO online", BYE], 0,
             None),
        ]
        for name, argv, lines, status, check in table:
            with self.subTest(name):
                self.expect(argv, lines, status)
                if check:
                    check()
        # without -port the other configuration's pop_port is tried
        rc, out = h.run(["-i", self.other, "online"])
        self.assertEqual(rc, 1, out)
        self.assertIn("tcp_open failed for host {127.0.0.1}\nPELMO may not be running.\n", out)

        # a live session listed and aborted by its channel number
        p = ts.Raw(port)
        try:
            self.assertEqual(p.login("alice"), "+OK alice has 0 mail messages")
            lines = self.expect(c + ["list_current"], None, 0)
            self.assertEqual(lines[0], "chan     ip-number          username       contime  live state sent")
            self.assertEqual(lines[-1], BYE)
            rows = [l for l in lines if " ex_alice " in l]
            self.assertEqual(len(rows), 1, lines)
            # drop waits for replies without limit; its refusal ends it all the same
            self.expect(c + ["drop", "alice@example.test"], ["-ERR ex_alice is connected", BYE], 2)
            chan = re.match(r"^\[(\d+)\] ", rows[0]).group(1)
            self.expect(c + ["abortchan", chan], ["+OK chan %s aborted" % chan, BYE], 0)
            self.assertEqual(p.line(), "-ERR aborted by PELMO manager")
            self.assertEqual(p.f.readline(), b"")
        finally:
            p.close()

        # a new password saved while pelmo runs: the first command makes it reload
        self.expect(c + ["password", PW2], ["New password saved ok"], 0, head=["Pelmoctl 1.0.0"])
        self.expect(c + ["online"], ["+OK wrong version problem fixed by reload", "+OK PELMO online", BYE], 0)
        self.assertTrue(e2e.wait_for(
            lambda: "reload solved 'Invalid manager command {password error}'" in self.srv.output(), 10))
        self.expect(c + ["online"], ["+OK PELMO online", BYE], 0)
        self.expect(c + ["-passwd", PW, "online"], [REFUSED, BYE], 2)

        lines = self.expect(c + ["config"], None, 0)
        self.assertRegex(lines[0], r"^\+OK \d+ Config settings:$")
        self.assertEqual(lines[-2:], [".", BYE])
        self.assertIn("%20s  %d" % ("pop_port", port), lines)
        self.assertIn("%20s  %s" % ("work_path", self.srv.path("work") + "/"), lines)
        self.assertNotIn("manager_password", [l.split()[0] for l in lines if l.strip()])
        for pw in (PW, PW2):
            self.assertNotIn(pw, "\n".join(lines))
            self.assertNotIn(pw, self.srv.output())

        # a live log follows until the server ends; shutdown 0 sends no "quit", the server answers and ends
        log = subprocess.Popen([h.PELMOCTL] + c + ["sendlog"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(e2e.wait_for(lambda: "xtra command = SENDLOG" in self.srv.output(), 10))
            lines = self.expect(c + ["shutdown", "0"], None, 0)
            self.assertEqual(lines[0], "+OK PELMO Shutting down in <0 seconds...")
            # a tick within the shutdown second closes the channels still open first
            self.assertIn(lines[1:], ([], ["-ERR PELMO Shutting down"]))
            self.assertEqual(self.srv.proc.wait(10), 1)
            out = log.communicate(timeout=20)[0].decode("latin-1")
        finally:
            if log.poll() is None:
                log.kill()
                log.wait()
        self.assertEqual(log.returncode, 0, out)
        self.assertTrue(out.startswith("\n".join(HEAD) + "\n"), out)
        shown = out.split("\n")[2:]
        self.assertRegex(shown[0], r"^\+OK Echoing \w+ level log messages to chan \d+\r$")
        self.assertTrue(any("xtra command = SHUTDOWN" in l for l in shown), out)
        self.assertIn("PELMO closing down in 0 seconds", self.srv.output())
        rc, out = h.run(c + ["status"])
        self.assertEqual(rc, 1, out)
        self.assertIn("PELMO may not be running.", out)


class Greetings(unittest.TestCase):
    def test_own_welcome_with_stamp(self):
        # a welcome of the administrator's own, followed by the APOP stamp
        srv = ts.Pelmo(["manager_ip_address 127.0.0.1", "pop_welcome Mail service ready", "apop_enable true"])
        self.addCleanup(srv.close)
        srv.start()
        c = ts.Raw(srv.port)
        self.assertRegex(c.greeting, r"^\+OK Mail service ready <[^>]+>$")
        c.close()
        rc, out = h.run(["-i", srv.conf, "-port", str(srv.port), "online"])
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, "\n".join(HEAD) + "\n+OK PELMO online\r\n+OK bye\r\n")


class AfterGuessing(unittest.TestCase):
    """The real pelmoctl after twenty wrong proofs from its own address:
    answered after the address's pause, never barred."""

    def test_pelmoctl_after_twenty_wrong_proofs(self):
        srv = ts.Pelmo(["manager_ip_address 127.0.0.1"])
        self.addCleanup(srv.close)
        with open(srv.conf, "a") as f:
            f.write("pop_port %d\n" % srv.port)
        rc, out = h.run(["-i", srv.conf, "pass", PW])
        self.assertEqual(rc, 0, out)
        srv.start()
        socks = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=40)
            socks.append((s, s.makefile("rb")))
            self.assertTrue(socks[-1][1].readline().startswith(b"+OK"))
        try:
            for _ in range(5):
                for s, f in socks:
                    s.sendall(b"XTRAUTH\r\n")
                    token = int(f.readline().split()[1])
                    s.sendall(b"PELMOXTRA %d STATUS\r\n" % e2e.lib_hash("wrong", token))
                self.assertEqual([f.readline().decode().rstrip() for s, f in socks], [REFUSED] * 4)
        finally:
            for s, f in socks:
                f.close()
                s.close()
        rc, out = h.run(["-i", srv.conf, "online"])
        self.assertEqual(rc, 0, out)
        self.assertIn("+OK PELMO online", out)


if __name__ == "__main__":
    e2e.enter_namespaces("PMCTL_PELMO_NS")
    unittest.main(verbosity=2)
