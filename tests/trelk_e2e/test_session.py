"""End-to-end tests of incoming SMTP sessions through the real trelk: the
welcome and its template, the connection limits with their refusal texts,
idle time-outs, bans and reject_slow, the dispatcher's fixed replies, the
255-character line rule with "hacker.log", and pipelined commands."""

import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

WELCOME = "220 test.example TRELK ESMTP Mail Server"


class Welcome(th.TrelkTestCase):
    def test_default_welcome_with_smtplib(self):
        srv = self.started()
        s = smtplib.SMTP(timeout=10)
        self.addCleanup(s.close)
        code, msg = s.connect("127.0.0.1", srv.port)
        self.assertEqual((code, msg), (220, b"test.example TRELK ESMTP Mail Server"))
        self.assertEqual(s.noop(), (250, b"Command NOOP OK"))

    def test_welcome_template(self):
        srv = self.started([r"smtp_welcome Hi $WHOIP\nat $HOST [$HOSTIP] for $ADMIN$ $X"])
        c = self.client(srv, "127.0.0.2")
        self.assertEqual(c.reply(), ["220-Hi 127.0.0.2",
                                     "220 at test.example [127.0.0.1] for postmaster@test.example$ $X"])


class Dispatcher(th.TrelkTestCase):
    def test_fixed_replies(self):
        srv = self.started()
        c = self.client(srv)
        self.assertEqual(c.reply(), [WELCOME])
        cases = [
            ("NOOP", "250 Command NOOP OK"),
            ("noop with words", "250 Command NOOP OK"),
            ("SEND FROM:<a@b>", "502 This command is not implemented"),
            ("EXPN list", "502 This command is not implemented"),
            ("TURN", "502 Command TURN is not implemented, as it presents a security risk"),
            ("FROBNICATE x", "500 Command frobnicate not recognised"),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), [want])

    def test_blank_line_gets_no_reply(self):
        srv = self.started()
        c = self.client(srv)
        c.reply()
        c.send("\r\n   \r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["250 Command NOOP OK"])

    def test_pipelined_commands_answered_in_order(self):
        srv = self.started()
        c = self.client(srv)
        c.reply()
        verbs = ["noop", "xa", "turn", "xb", "expn", "noop", "xc"] * 20
        c.send("".join(v + "\r\n" for v in verbs))
        want = {"noop": "250 Command NOOP OK", "turn": "502 Command TURN is not implemented, "
                "as it presents a security risk", "expn": "502 This command is not implemented"}
        for v in verbs:
            self.assertEqual(c.reply(), [want.get(v, "500 Command %s not recognised" % v)])

    def test_line_length_rule_and_hacker_log(self):
        srv = self.started()
        c = self.client(srv, "127.0.0.3")
        c.reply()
        ok_line = "x" * 255
        self.assertEqual(c.cmd(ok_line), ["500 Command %s not recognised" % ok_line])
        hacker = srv.path("work", "hacker.log")
        self.assertFalse(os.path.exists(hacker))
        long_line = "A" * 250 + "\xe9" + "B" * 9
        self.assertEqual(c.cmd(long_line), ["501 Error: Line too long"])
        self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])  # the session goes on
        with open(hacker, encoding="latin-1") as f:
            text = f.read()
        self.assertRegex(text, r"^Time \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n")
        self.assertIn("Hacking attempt from ip address 127.0.0.3\n", text)
        self.assertIn("Hacking attempt data:\n", text)
        hexpart = text.split("Hacking attempt data:\n", 1)[1]
        rows = hexpart.rstrip("\n").split("\n")
        self.assertEqual([len(r) for r in rows], [80] * 6 + [30])  # 255 bytes, 40 a row
        self.assertEqual("".join(rows), ("41" * 250 + "E9" + "42" * 4))


class Limits(th.TrelkTestCase):
    def test_per_ip_limit_and_exemption(self):
        cases = [
            ([], 7, False),                       # no limit
            (["max_simultaneous 5"], 6, True),    # the seventh is refused
            (["max_simultaneous 5", "max_simultaneous_exempt 127.0.0.2"], 7, False),
        ]
        for extra, admitted, refused in cases:
            with self.subTest(extra=extra):
                srv = self.started(extra)
                conns = [self.client(srv, "127.0.0.2") for _ in range(admitted)]
                for c in conns:
                    self.assertEqual(c.reply(), [WELCOME])
                last = self.client(srv, "127.0.0.2")
                if refused:
                    self.assertEqual(last.reply(), ["435 Sorry only 200 connections permited, try later"])
                    self.assertTrue(last.closed())
                    other = self.client(srv, "127.0.0.3")
                    self.assertEqual(other.reply(), [WELCOME])
                else:
                    self.assertEqual(last.reply(), [WELCOME])
                srv.stop()

    def test_channel_table_full(self):
        srv = self.started(["tcp_max 20"])
        replies = []
        for i in range(40):
            c = self.client(srv, "127.0.0.%d" % (2 + i % 5))
            replies.append(c.line())
        refusals = {"435 Sorry only 20 connections permited, try later",
                    "451 Sorry connections exceeded, try later\n", "451 Sorry connections exceeded, try later"}
        admitted = [r for r in replies if r == WELCOME]
        refused = [r for r in replies if r in refusals]
        self.assertEqual(len(admitted) + len(refused), len(replies), replies)
        self.assertTrue(refused)
        self.assertLessEqual(len(admitted), 20)
        self.assertEqual(replies[:len(admitted)], admitted)  # refusals only once it is full


class TimeoutsAndBans(th.TrelkTestCase):
    def test_idle_timeout(self):
        srv = self.started(["tcp_timeout 30", "tcp_timeout_in 3", "authent_timeout 1", "log_level info"])
        idle = self.client(srv, "127.0.0.2")
        busy = self.client(srv, "127.0.0.3")
        idle.reply()
        busy.reply()
        t0 = time.monotonic()
        for _ in range(6):
            self.assertEqual(busy.cmd("NOOP"), ["250 Command NOOP OK"])
            time.sleep(1)
        self.assertTrue(idle.closed(10))
        self.assertGreaterEqual(time.monotonic() - t0, 3)
        self.assertEqual(busy.cmd("NOOP"), ["250 Command NOOP OK"])
        self.assertTrue(th.wait_for(lambda: "timeout of 3 seconds (127.0.0.2)" in srv.log(), 5))

    def test_banned_ip(self):
        cases = [
            (["ban_ip 127.0.0.2"], "127.0.0.2",
             ["551 You have no permission to connect {127.0.0.2}, Goodbye"]),
            (["ban_ip 127.0.0.2"], "127.0.0.3", [WELCOME]),
            (["ban_ip 127.0.0.*", "ban_ip_except 127.0.0.2"], "127.0.0.2", [WELCOME]),
        ]
        for extra, source, want in cases:
            with self.subTest(extra=extra, source=source):
                srv = self.started(extra + ["log_level info"])
                c = self.client(srv, source)
                self.assertEqual(c.reply(), want)
                if want != [WELCOME]:
                    self.assertTrue(c.closed())
                    self.assertIn("Refusing connection from {%s} (banned ip number)" % source,
                                  _wait_log(srv, "banned ip number"))
                srv.stop()

    def test_reject_slow_holds_banned_peer_silently(self):
        srv = self.started(["ban_ip 127.0.0.2", "reject_slow true"])
        c = self.client(srv, "127.0.0.2")
        self.assertFalse(c.closed(4))  # neither text nor close within seconds
        self.assertEqual(c.buf, b"")
        other = self.client(srv, "127.0.0.3")
        self.assertEqual(other.reply(), [WELCOME])


def _wait_log(srv, text):
    th.wait_for(lambda: text in srv.log(), 5)
    return srv.log()


if __name__ == "__main__":
    th.main()
