"""End-to-end tests of the SMTP server's guards against guessing and replay,
through the real trelk, the real trelkctl and smtplib: a proof captured from
one command cannot be replayed however many challenges are asked for, a
challenge serves only the connection that asked for it, wrong proofs from
one address make it wait but never bar the administrator, an address holds
at most four unproved challenges and a challenge left unanswered closes its
connection, and an AUTH guessing loop from one address is refused after
auth_fail_max failures (counted in refusals, not time)."""

import base64
import os
import smtplib
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402
from e2e import lib_hash  # noqa: E402
from test_admin import PASS, REFUSED, TRELKCTL, AdminCase, Manager  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

OK = ["+OK 0 q-files found"]
TOO_MANY = "-ERR Too many manager connections from your address"
BARRED = (454, b"4.7.0 Too many authentication failures, try later")


def logged(srv, text):
    """The session log lines of text, waiting for the log's next flush."""
    return th.wait_for(lambda: srv.session_logged(text), 15)


def is_final(line):
    return line.startswith("+OK") or line.startswith("-ERR") or line.startswith("token ")


class Replay(AdminCase):
    def test_captured_proof_cannot_be_replayed(self):
        srv = self.admin()
        a = self.manager(srv)
        t = a.token()
        captured = str(lib_hash(PASS, t))
        self.assertEqual(a.cmd("queue_count", proof=captured), OK)
        # The old attack: ask for challenges until the captured one comes
        # back, then send the captured proof with another command. One
        # connection has one challenge at a time, always the same one.
        b = self.manager(srv, "127.0.0.5")
        seen = {b.token() for _ in range(300)}
        self.assertEqual(len(seen), 1)
        self.assertNotIn(t, seen)
        self.assertEqual(b.cmd("config sysadmin", proof=captured), [REFUSED])
        # Its 300 lines did not flood the log: one line a second per address.
        self.assertTrue(logged(srv, "Command from domain 127.0.0.5: xtrauth"))
        self.assertLess(len(srv.session_logged("Command from domain 127.0.0.5: xtrauth")), 30)
        # The connection that used it cannot use it again either.
        self.assertEqual(a.cmd("config sysadmin", proof=captured), [REFUSED])
        # New connections, as the loop would open them: never the captured
        # challenge, never one twice, and far beyond the old 1..9999.
        tokens = []
        for i in range(300):
            m = Manager(self.client(srv, "127.0.1.%d" % (i % 60 + 1)))
            tokens.append(m.token())
            m.c.close()
        self.assertNotIn(t, tokens)
        self.assertEqual(len(set(tokens)), len(tokens))
        self.assertGreater(sum(x > 9999 for x in tokens), 290)
        self.assertTrue(all(0 < x < 2 ** 31 for x in tokens))

    def test_challenge_serves_only_its_connection(self):
        srv = self.admin()
        a, b = self.manager(srv), self.manager(srv, "127.0.0.8")
        t = a.token()
        proof = str(lib_hash(PASS, t))
        self.assertEqual(b.cmd("queue_count", proof=proof), [REFUSED])
        b.token()  # b's own challenge is another one
        self.assertEqual(b.cmd("queue_count", proof=proof), [REFUSED])
        self.assertEqual(a.cmd("queue_count", proof=proof), OK)


class Guessing(AdminCase):
    def test_wrong_proofs_never_bar_the_administrator(self):
        srv = self.admin()
        src = "127.0.0.3"
        bad = [self.manager(srv, src) for _ in range(4)]
        for m in bad:
            for i in range(5):
                m.send("guess%d" % i, "queue_count")
        answers = [m.until(is_final) for m in bad for _ in range(5)]
        self.assertEqual(answers, [[REFUSED]] * 20)
        self.assertTrue(srv.session_logged(
            "*** ALERT *** There have been a suspicious number of manager commands with bad passwords"))
        # The real client from the same address: answered after the pause.
        p = subprocess.run([TRELKCTL, "-i", srv.conf, "-n", "127.0.0.1", "-o", src, "queue_count"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn(OK[0], p.stdout.splitlines())
        # Afterwards the address is answered at once again.
        self.assertEqual(self.manager(srv, src).proved("queue_count"), OK)

    def test_unproved_challenges_are_bounded_and_closed(self):
        srv = self.admin()
        src = "127.0.0.6"
        ms = [self.manager(srv, src) for _ in range(5)]
        for m in ms[:4]:
            m.token()
        ms[4].c.send("xtrauth\r\n")
        self.assertEqual(ms[4].c.line(10), TOO_MANY)
        self.assertTrue(self.manager(srv, "127.0.0.7").token() > 0)  # other addresses are not held
        # Held without a proof for 10 s: closed, and the address may ask again.
        for m in ms[:4]:
            self.assertTrue(m.c.closed(30))
        self.assertTrue(logged(srv, "trelkctl challenge to %s not answered within 10 s: closing" % src))
        self.assertEqual(ms[4].proved("queue_count"), OK)


class AuthGuessing(th.TrelkTestCase):
    USER, PW = "alice", "Alice-Secret-6620"

    def auth_server(self, extra=()):
        srv = self.server()
        pw = srv.users_file(["%s:%s:1:1::/home/alice:/bin/sh"
                             % (self.USER, crypt.crypt(self.PW, crypt.mksalt(crypt.METHOD_SHA512)))], owner=43210)
        srv.write_conf(["show_ehlo auth", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        srv.start()
        return srv

    def login(self, srv, password, source="127.0.0.1"):
        """One AUTH PLAIN on a new connection: the reply code and text."""
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=30, source_address=(source, 0)) as s:
            s.ehlo("client.example")
            blob = base64.b64encode(("\0%s\0%s" % (self.USER, password)).encode()).decode()
            code, text = s.docmd("AUTH", "PLAIN " + blob)
            if code == 454:
                # The connection is closed after the refusal.
                self.assertRaises(smtplib.SMTPServerDisconnected, s.noop)
            return code, text

    def test_guessing_loop_is_refused_after_the_limit(self):
        srv = self.auth_server()
        codes = [self.login(srv, "guess-%d" % i)[0] for i in range(25)]
        self.assertEqual(codes, [535] * 10 + [454] * 15)
        self.assertEqual(self.login(srv, self.PW), BARRED)  # barred for everyone at the address
        self.assertEqual(self.login(srv, self.PW, "127.0.0.9")[0], 235)  # another address logs in
        self.assertTrue(logged(srv, "10 failed AUTH logins from 127.0.0.1"))
        self.assertTrue(logged(srv, "AUTH refused to 127.0.0.1: too many authentication failures"))

    def test_one_session_counts_and_the_limit_is_a_key(self):
        srv = self.auth_server(["auth_fail_max 3"])
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=30) as s:
            s.ehlo("client.example")
            blob = base64.b64encode(("\0%s\0wrong" % self.USER).encode()).decode()
            replies = [s.docmd("AUTH", "PLAIN " + blob)[0] for _ in range(4)]
            self.assertEqual(replies, [535, 535, 535, 454])
            self.assertRaises(smtplib.SMTPServerDisconnected, s.noop)
        # A session past three failures is answered later, never refused early;
        # a correct login after the failures of its own session is not slowed.
        srv2 = self.auth_server()
        with smtplib.SMTP("127.0.0.1", srv2.port, timeout=30) as s:
            s.ehlo("client.example")
            blob = base64.b64encode(("\0%s\0wrong" % self.USER).encode()).decode()
            self.assertEqual([s.docmd("AUTH", "PLAIN " + blob)[0] for _ in range(5)], [535] * 5)
            good = base64.b64encode(("\0%s\0%s" % (self.USER, self.PW)).encode()).decode()
            self.assertEqual(s.docmd("AUTH", "PLAIN " + good)[0], 235)


if __name__ == "__main__":
    import unittest
    unittest.main()
