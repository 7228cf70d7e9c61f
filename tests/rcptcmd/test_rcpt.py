"""End-to-end tests of RCPT TO through the real trelk: every refusal of the
command and the address with its literal reply, NOTIFY and ORCPT, the
recipient limits per message and per session, the tarpit, the relay
decision for recipients in domains that are not local (nothing granted,
forward_from_ip, relay_to, suspend_domain, relay_to_gateway, forward_from,
forward_from_and_ip, the relay-check process, SMTP authentication with
auth_allow "relay" and "relayparam"), delayed refusals (delay_badrcpt),
local users found through a per-domain passwd file, the rules applied
before the relay decision (forwards, domain users, bad_rcpt), and the
block-list actions at RCPT with their per-recipient exceptions (through
nsd)."""

import base64
import os
import re
import sys
import time
import warnings

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OWNER = 43210  # owner of the per-domain passwd file: uid and gid of its users
NS = "127.0.2.77"  # this file's own name server address

NORELAY = "551 Command RCPT User not local and relaying not permitted from you (%s)"
DELAYED = "250 Command RCPT accepted"
RELAY_DSN = "501 Recipient is not local, and you do not have relay permission"


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class RcptCase(th.TrelkTestCase):
    def trelk(self, extra=(), **kw):
        return self.started(["log_level debug", "log_chain true"] + list(extra), **kw)

    def session(self, srv, sender="<s@sender.example>", source="127.0.0.1", helo="HELO client.example"):
        c = self.client(srv, source)
        self.assertEqual(c.reply()[0][:4], "220 ")
        self.assertEqual(c.cmd(helo)[-1][:3], "250")
        if sender is not None:
            self.assertEqual(c.cmd("MAIL FROM:" + sender), ["250 Command MAIL OK"])
        return c

    def assert_dialogue(self, c, steps):
        for cmd, want in steps:
            self.assertEqual(c.cmd(cmd), [want], cmd)

    def logged(self, srv, text, timeout=3):
        """Session log lines " in=NN: " + text (any channel); waits a little,
        as a line may be written just after the reply it belongs to."""
        return th.wait_for(lambda: srv.session_logged(text), timeout)

    def not_logged(self, srv, text, settle=0.5):
        """True when no such line is there, after letting the server settle."""
        time.sleep(settle)
        return not srv.session_logged(text)

    def wait_logged(self, srv, text, timeout=5):
        return self.logged(srv, text, timeout)

    def script(self, srv, name, body):
        return srv.script(name, body)


class Syntax(RcptCase):
    def test_refusals_in_order(self):
        srv = self.trelk(["ban_rcptto *@banned.example"])
        long200 = "<" + "a" * 183 + "@remote.example>"      # 200 characters with the brackets
        long201 = "<" + "a" * 184 + "@remote.example>"
        self.assertEqual(len(long200), 200)
        cases = [
            ("RCPT TO:", "501 Command RCPT expecting TO:<recipient>"),
            ("RCPT", "501 Command RCPT expecting TO:<recipient>"),
            ("RCPT FROM:<a@remote.example>", "501 Command RCPT expecting TO:<recipient>"),
            ("RCPT TO:" + long201, "501 Command RCPT rejected. RCPT is too long"),
            ("RCPT TO:" + long200, NORELAY % "127.0.0.1"),
            ("RCPT TO:a@remote.example", "501 Command RCPT missing brackets"),
            ("RCPT TO:<a@remote.example", "501 Command RCPT mis-placed brackets"),
            ("RCPT TO:<a<b@remote.example>", "501 Command RCPT mis-placed brackets"),
            ("RCPT TO:<a>b@remote.example>", "501 Command RCPT unbalanced brackets"),
            ("RCPT TO:<x@banned.example>", "501 Command RCPT rejected: the sysadmin here has banned (x@banned.example)"),
            ("RCPT TO:<@hop.example>", "501 Command RCPT no final recpient"),
            ("RCPT TO:<@hop.example,@hop2.example>", "501 Command RCPT no final recpient"),
            ("RCPT TO:<user@>", "501 Command RCPT no final domain"),
            ("RCPT TO:<a@remote.example;b@remote.example>", "501 Command RCPT only one address per line permitted"),
            ("RCPT TO:<a(b@remote.example>", "501 Command RCPT invalid TO address <a(b@remote.example>"),
            ("RCPT TO:<a@remote..example>", "501 Command RCPT invalid TO address <a@remote..example>"),
            ("RCPT TO:<a@remote.example@x.example>",
             "501 Command RCPT invalid TO address <a@remote.example@x.example>"),
            ('RCPT TO:<"unclosed@remote.example>', '501 Command RCPT invalid TO address <"unclosed@remote.example>'),
            ("RCPT TO:<\xe9@remote.example>", "501 Command RCPT invalid TO address <\xe9@remote.example>"),
            ("RCPT TO:<|cmd@test.example>", "501 Command RCPT pipe not expected"),
            ("RCPT TO:<a/b@test.example>", "550 Unknown local user"),
            ('RCPT TO:<"a\\\\b"@test.example>', "550 Unknown local user"),
            ("RCPT TO:<a\\b@test.example>", "501 Command RCPT invalid TO address <a\\b@test.example>"),
            # Blanks around the bracketed path are taken off; a bare name gets the host domain.
            ("RCPT TO: <a@remote.example>", NORELAY % "127.0.0.1"),
            ("RCPT TO:<  a@remote.example >", NORELAY % "127.0.0.1"),
            ('RCPT TO:<"a b"@remote.example>', NORELAY % "127.0.0.1"),
            ("RCPT TO:<@hop.example:a@remote.example>", NORELAY % "127.0.0.1"),
        ]
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:4], "220 ")
        c.cmd("HELO client.example")
        self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"),
                         ["503 Command RCPT rejected: no vaild FROM:<sender> received"])
        self.assertEqual(c.cmd("MAIL FROM:<s@sender.example>"), ["250 Command MAIL OK"])
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd(cmd), [want])
        self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
        log = srv.log()
        self.assertIn("Command RCPT rejected: x@banned.example is banned", log)
        self.assertIn("Command RCPT invalid TO address", log)
        self.assertIn("Command RCPT NOT OK (stonewalled local user with \\ or / in the name)", log)
        self.assertIn("Command RCPT rejected: no vaild FROM:<sender> received", log)
        # The route's first hop is not local and no_route is true: the route was dropped.
        self.assertTrue(self.logged(srv, "Command RCPT NOT OK (no relaying permission)"))
        self.assertNotIn("to rcpt chain", log)

    def test_untimely_rcpt_counts_bad_commands(self):
        srv = self.trelk(["bad_commands 2"])
        c = self.session(srv, sender=None)
        want = "503 Command RCPT rejected: no vaild FROM:<sender> received"
        self.assertEqual(c.cmd("RCPT TO:<a@test.example>"), [want])
        self.assertEqual(c.cmd("RCPT TO:<a@test.example>"), [want])
        c.send("RCPT TO:<a@test.example>\r\n")
        self.assertEqual(c.reply(), [want])
        self.assertTrue(c.closed())

    def test_fix_brackets(self):
        srv = self.trelk(["fix_brackets true"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:a@remote.example"), [NORELAY % "127.0.0.1"])

    def test_route_with_local_first_hop(self):
        # no_route false: a local first hop is dropped, a remote one stays and
        # decides the relay question.
        srv = self.trelk(["no_route false", "relay_to hop.example"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<@test.example:a@remote.example>"), [NORELAY % "127.0.0.1"])
        self.assertEqual(c.cmd("RCPT TO:<@test.example,@hop.example:a@remote.example>"),
                         ["250 Command RCPT (remote) OK"])
        self.assertTrue(self.logged(srv, "Adding <@hop.example:a@remote.example> to rcpt chain"))

    def test_domain_block(self):
        srv = self.trelk(["domain_block test.example blocked.example"])
        c = self.session(srv, sender="<s@blocked.example>")
        self.assertEqual(c.cmd("RCPT TO:<a@test.example>"),
                         ["551 The destination domain is rejecting mail from you (127.0.0.1)"])
        self.assertTrue(self.logged(srv, "Command RCPT NOT OK (blocked domain)"))


class Params(RcptCase):
    def test_notify_and_orcpt(self):
        srv = self.trelk(["relay_to remote.example"])
        c = self.session(srv)
        ok = "250 Command RCPT (remote) OK"
        never = "501 NOTIFY=NEVER cannot be used with other notify values"
        cases = [
            ("NOTIFY", "501 NOTIFY requires a value"),
            ("NOTIFY=", "501 NOTIFY requires a value"),
            ("NOTIFY=never,success", never),
            ("NOTIFY=SUCCESS,NEVER", never),
            ("NOTIFY=delay,never", never),
            ("NOTIFY=bogus", "501 Unknown NOTIFY value bogus"),
            ("NOTIFY=success NOTIFY=failure", "501 Multiple NOTIFY commands are not permitted"),
            ("ORCPT", "501 ORCPT requires a value"),
            ("ORCPT=rfc822;a@b.example ORCPT=rfc822;c@d.example", "501 Multiple ORCPT commands are not permitted"),
            ("NOTIFY=success,failure ORCPT=rfc822;x@y.example", ok),
            ("NOTIFY=never", ok),
            ("SIZE=10 X-UNKNOWN=1", ok),
            ("NOTIFY=delay ORCPT=rfc822;q@y.example NOTIFY=never", "501 Multiple NOTIFY commands are not permitted"),
        ]
        for n, (params, want) in enumerate(cases):
            with self.subTest(params=params):
                self.assertEqual(c.cmd("RCPT TO:<u%d@remote.example> %s" % (n, params)), [want])
        # Refused parameters add no record; accepted ones do.
        log = srv.log()
        self.assertNotIn("Adding <u0@remote.example>", log)
        self.assertIn("Adding <u9@remote.example> to rcpt chain", log)
        self.assertNotIn("Adding <u12@remote.example>", log)


class Limits(RcptCase):
    def test_max_rcpts(self):
        cases = [
            ([], "127.0.0.1", "551 Too many RCPTs from you"),
            (["max_rcpt_except_ip 127.0.0.2"], "127.0.0.2", "250 Command RCPT (remote) OK"),
            (["max_rcpt_except_ip 127.0.0.2"], "127.0.0.1", "551 Too many RCPTs from you"),
            (["delay_badrcpt true"], "127.0.0.1", DELAYED),
        ]
        for extra, source, third in cases:
            with self.subTest(extra=extra, source=source):
                srv = self.trelk(["relay_to remote.example", "max_rcpts 2"] + extra)
                c = self.session(srv, source=source)
                # A refused recipient does not count.
                delayed = "delay_badrcpt true" in extra
                self.assertEqual(c.cmd("RCPT TO:<x@other.example>"),
                                 [DELAYED if delayed else NORELAY % source])
                self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), ["250 Command RCPT (remote) OK"])
                self.assertEqual(c.cmd("RCPT TO:<b@remote.example>"), ["250 Command RCPT (remote) OK"])
                self.assertEqual(c.cmd("RCPT TO:<c@remote.example>"), [third])
                # The limit is per message: a new transaction starts at 0.
                self.assertEqual(c.cmd("RSET")[0][:3], "250")
                self.assertEqual(c.cmd("MAIL FROM:<s@sender.example>"), ["250 Command MAIL OK"])
                self.assertEqual(c.cmd("RCPT TO:<d@remote.example>"), ["250 Command RCPT (remote) OK"])
        # The delayed form records the failure text for a DSN.
        self.assertTrue(self.logged(srv, "Adding <c@remote.example> to rcpt chain (uinfo=501 Too many recipients "
                                         "for this message)"))

    def test_max_rcpts_session(self):
        srv = self.trelk(["relay_to remote.example", "max_rcpts_session 3"])
        c = self.session(srv)
        too_many = "503 Command RCPT rejected: Too many RCPTs from you this session"
        self.assert_dialogue(c, [
            ("RCPT TO:<a@remote.example>", "250 Command RCPT (remote) OK"),
            ("RCPT TO:<bad", "501 Command RCPT mis-placed brackets"),  # every RCPT counts
            ("RCPT TO:<b@remote.example>", "250 Command RCPT (remote) OK"),
            ("RCPT TO:<c@remote.example>", too_many),
        ])
        c.cmd("RSET")
        c.cmd("MAIL FROM:<s@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<d@remote.example>"), [too_many])
        self.assertTrue(self.logged(srv, "Command RCPT rejected: Too many RCPTs this session"))
        # A new connection starts again.
        c2 = self.session(srv)
        self.assertEqual(c2.cmd("RCPT TO:<e@remote.example>"), ["250 Command RCPT (remote) OK"])


class Tarpit(RcptCase):
    def timed(self, c, cmd):
        t0 = time.monotonic()
        r = c.cmd(cmd)
        return r, time.monotonic() - t0

    def test_tarpit_holds_and_releases(self):
        srv = self.trelk(["relay_to remote.example", "tarpit_start 5"])
        c = self.session(srv)
        for n in range(5):
            self.assertEqual(c.cmd("RCPT TO:<a%d@remote.example>" % n), ["250 Command RCPT (remote) OK"])
        # The 6th RCPT is held (1 second) and answered after its release.
        r, _ = self.timed(c, "RCPT TO:<a5@remote.example>")
        self.assertEqual(r, ["250 Command RCPT (remote) OK"])
        self.assertTrue(self.logged(srv, "RCPT extracted (TO:<a5@remote.example>) () () () from tarparam"))
        # The next one counts as the 8th: held 2 seconds.
        r, took = self.timed(c, "RCPT TO:<a6@remote.example> NOTIFY=success")
        self.assertEqual(r, ["250 Command RCPT (remote) OK"])
        self.assertGreater(took, 0.9)
        stuck = re.findall(r"At (\d+) a message from 127\.0\.0\.1 got stuck in the tarpit until (\d+) seconds",
                           srv.log())
        self.assertEqual([int(b) - int(a) for a, b in stuck], [1, 2])
        self.assertEqual(len(self.logged(srv, "At ")), 4)  # two holds, two releases
        self.assertIn("got freed from the tarpit", srv.log())
        # A held parameter was replayed too.
        self.assertIn("RCPT extracted (TO:<a6@remote.example>) (NOTIFY=success) () () from tarparam", srv.log())

    def test_tarpit_start_below_five_and_exempt_clients(self):
        cases = [
            (["tarpit_start 1"], "127.0.0.1", 2),          # counts as 5: the 6th and the 7th (8th) are held
            (["tarpit_start 6"], "127.0.0.1", 1),
            (["tarpit_start 5", "tarpit_except 127.0.0.1"], "127.0.0.1", 0),
            (["tarpit_start 5", "tarpit_except 127.0.0.1"], "127.0.0.2", 2),
        ]
        for extra, source, holds in cases:
            with self.subTest(extra=extra, source=source):
                srv = self.trelk(["relay_to remote.example"] + extra)
                c = self.session(srv, source=source)
                for n in range(7):
                    self.assertEqual(c.cmd("RCPT TO:<b%d@remote.example>" % n), ["250 Command RCPT (remote) OK"])
                time.sleep(0.3)
                stuck = re.findall(r"got stuck in the tarpit", srv.log())
                self.assertEqual(len(stuck), holds)

    def test_client_leaving_while_held(self):
        srv = self.trelk(["relay_to remote.example", "tarpit_start 5"])
        c = self.session(srv)
        for n in range(5):
            c.cmd("RCPT TO:<c%d@remote.example>" % n)
        c.send("RCPT TO:<held@remote.example>\r\n")
        self.assertTrue(self.wait_logged(srv, "At "))
        c.close()
        # The paused channel notices the close once it is released; the
        # server goes on serving.
        self.assertTrue(th.wait_for(lambda: "got freed from the tarpit" in srv.log(), 10))
        c2 = self.session(srv)
        self.assertEqual(c2.cmd("RCPT TO:<d@remote.example>"), ["250 Command RCPT (remote) OK"])


class Relay(RcptCase):
    def test_relay_rules(self):
        cases = [
            # (config, client, sender, recipient, reply)
            ([], "127.0.0.1", "<s@sender.example>", "<x@remote.example>", NORELAY % "127.0.0.1"),
            (["forward_from_ip 127.0.0.2"], "127.0.0.2", "<s@sender.example>", "<x@remote.example>",
             "250 Command RCPT OK"),
            (["forward_from_ip 127.0.0.2"], "127.0.0.1", "<s@sender.example>", "<x@remote.example>",
             NORELAY % "127.0.0.1"),
            (["forward_from_ip 127.0.0.3-9"], "127.0.0.4", "<s@sender.example>", "<x@remote.example>",
             "250 Command RCPT OK"),
            (["relay_to partner.example"], "127.0.0.1", "<s@sender.example>", "<x@partner.example>",
             "250 Command RCPT (remote) OK"),
            (["relay_to partner.example"], "127.0.0.1", "<s@sender.example>", "<x@Partner.EXAMPLE>",
             "250 Command RCPT (remote) OK"),
            (["relay_to partner.example"], "127.0.0.1", "<s@sender.example>", "<x@other.example>",
             NORELAY % "127.0.0.1"),
            (["relay_to *.partner.example"], "127.0.0.1", "<s@sender.example>", "<x@mx.partner.example>",
             "250 Command RCPT (remote) OK"),
            (["suspend_domain held.example"], "127.0.0.1", "<s@sender.example>", "<x@held.example>",
             "250 Command RCPT (remote) OK"),
            (["relay_to_gateway true", "gateway gw.example 127.0.0.9"], "127.0.0.1", "<s@sender.example>",
             "<x@gw.example>", "250 Command RCPT (remote) OK"),
            (["relay_to_gateway false", "gateway gw.example 127.0.0.9"], "127.0.0.1", "<s@sender.example>",
             "<x@gw.example>", NORELAY % "127.0.0.1"),
            (["relay_to_gateway true", "gateway * 127.0.0.9"], "127.0.0.1", "<s@sender.example>",
             "<x@gw.example>", NORELAY % "127.0.0.1"),
            (["forward_from trusted.example"], "127.0.0.1", "<s@trusted.example>", "<x@remote.example>",
             "250 Command RCPT (non-local) OK"),
            (["forward_from boss@sender.example"], "127.0.0.1", "<boss@sender.example>", "<x@remote.example>",
             "250 Command RCPT (non-local) OK"),
            (["forward_from trusted.example"], "127.0.0.1", "<s@sender.example>", "<x@remote.example>",
             NORELAY % "127.0.0.1"),
            # The null sender is judged by the HELO name.
            (["forward_from client.example"], "127.0.0.1", "<>", "<x@remote.example>",
             "250 Command RCPT (non-local) OK"),
            (["forward_from_and_ip pair.example 127.0.0.3"], "127.0.0.3", "<s@pair.example>",
             "<x@remote.example>", "250 Command RCPT (non-local) OK"),
            (["forward_from_and_ip pair.example 127.0.0.3"], "127.0.0.1", "<s@pair.example>",
             "<x@remote.example>", NORELAY % "127.0.0.1"),
            (["forward_from_and_ip pair.example 127.0.0.3"], "127.0.0.3", "<s@else.example>",
             "<x@remote.example>", NORELAY % "127.0.0.3"),
            (["forward_from_and_ip boss@pair.example 127.0.0.*"], "127.0.0.5", "<boss@pair.example>",
             "<x@remote.example>", "250 Command RCPT (non-local) OK"),
            (["forward_from_and_ip boss@pair.example 127.0.0.*"], "127.0.0.5", "<clerk@pair.example>",
             "<x@remote.example>", NORELAY % "127.0.0.5"),
            (["forward_from_and_ip pair.example"], "127.0.0.1", "<s@pair.example>",
             "<x@remote.example>", NORELAY % "127.0.0.1"),
        ]
        for extra, source, sender, rcpt, want in cases:
            with self.subTest(extra=extra, source=source, sender=sender, rcpt=rcpt):
                srv = self.trelk(extra)
                c = self.session(srv, sender=sender, source=source)
                self.assertEqual(c.cmd("RCPT TO:" + rcpt), [want])
                added = self.logged(srv, "Adding %s to rcpt chain" % rcpt)
                self.assertEqual(len(added), 1 if want.startswith("250") else 0)
                if not want.startswith("250"):
                    self.assertTrue(self.logged(srv, "Command RCPT NOT OK (no relaying permission)"))

    def test_granted_lines_logged(self):
        srv = self.trelk(["forward_from_ip 127.0.0.2", "relay_to partner.example"])
        c = self.session(srv, source="127.0.0.2")
        self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), ["250 Command RCPT OK"])
        self.assertEqual(c.cmd("RCPT TO:<a@partner.example>"), ["250 Command RCPT (remote) OK"])
        self.assertTrue(self.logged(srv, "Relaying permitted by forward_from_ip"))
        self.assertTrue(self.logged(srv, "Command RCPT OK (relaying allowed)"))
        self.assertTrue(self.logged(srv, "Command RCPT OK (relay_to allowed)"))

    def test_relay_check_process(self):
        cases = [
            ("exit 1", "250 Command RCPT OK", "given"),
            ("exit 7", "250 Command RCPT OK", "given"),
            ("exit 0", NORELAY % "127.0.0.1", "denied"),
            ("kill -9 $$", NORELAY % "127.0.0.1", "denied"),
        ]
        for body, want, word in cases:
            with self.subTest(body=body):
                srv = self.server()
                prog = self.script(srv, "relaycheck.sh", body)
                srv.write_conf(["log_level debug", "log_chain true", "relay_check_process %s $WHOIP" % prog])
                srv.start()
                c = self.session(srv)
                self.assertEqual(c.cmd("RCPT TO:<x@remote.example>"), [want])
                self.assertTrue(self.logged(srv, "Permission to relay %s by process" % word))
                if want.startswith("250"):
                    self.assertTrue(self.logged(srv, "Relaying permitted by external process"))
        # A program that cannot be run grants nothing.
        srv = self.trelk(["relay_check_process /nonexistent/relaycheck $WHOIP"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<x@remote.example>"), [NORELAY % "127.0.0.1"])

    def test_delay_badrcpt(self):
        srv = self.trelk(["delay_badrcpt true", "ban_rcptto *@banned.example"])
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("RCPT TO:<x@remote.example>", DELAYED),
            ("RCPT TO:<y@banned.example>", DELAYED),
            ("RCPT TO:<a/b@test.example>", DELAYED),
            # Syntax refusals are never delayed.
            ("RCPT TO:<user@>", "501 Command RCPT no final domain"),
        ])
        log = srv.log()
        self.assertIn("delayed DSN for <x@remote.example>/<s@sender.example>", log)
        self.assertIn("Adding <x@remote.example> to rcpt chain (uinfo=%s)" % RELAY_DSN, log)
        self.assertIn("Adding y@banned.example to rcpt chain (uinfo=501 The sysadmin here has banned this address)",
                      log)
        self.assertIn("Adding <a/b@test.example> to rcpt chain (uinfo=501 The recipient's name has an invalid "
                      "character in it)", log)
        self.assertTrue(self.logged(srv, "Command RCPT NOT OK (no relaying permission)"))


class Authenticated(RcptCase):
    """AUTH through the passwd method of a virtual domain (authstate 1) and
    through an outside authenticator that grants relaying (authstate 5)."""

    def passwd_server(self, extra):
        srv = self.server()
        pw = srv.users_file(["alice:%s:1:1::/home/alice:/bin/sh" % crypt.crypt("Secret-77", crypt.mksalt(crypt.METHOD_SHA512))],
                            owner=OWNER)
        srv.write_conf(["log_level debug", "log_chain true", "show_ehlo auth",
                        "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        srv.start()
        return srv

    def authed(self, srv, user, password):
        c = self.session(srv, sender=None, helo="EHLO client.example")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (user, password))), ["235 Authentication succeeded"])
        self.assertEqual(c.cmd("MAIL FROM:<s@sender.example>"), ["250 Command MAIL OK"])
        return c

    def test_auth_allow(self):
        cases = [
            ([], NORELAY % "127.0.0.1"),
            (["auth_allow relay"], "250 Command RCPT OK (authenticated channel)"),
            (["auth_allow TRUE"], "250 Command RCPT OK (authenticated channel)"),
            (["auth_allow relayparam"], NORELAY % "127.0.0.1"),        # no grant from the authenticator
            (["auth_allow relayparam", "relay_to remote.example"], "250 Command RCPT (remote) OK"),
            (["auth_allow relay,relayparam"], NORELAY % "127.0.0.1"),
        ]
        for extra, want in cases:
            with self.subTest(extra=extra):
                srv = self.passwd_server(extra)
                c = self.authed(srv, "alice", "Secret-77")
                self.assertEqual(c.cmd("RCPT TO:<x@remote.example>"), [want])
                # Without AUTH the same server refuses.
                c2 = self.session(srv)
                relayed = "relay_to remote.example" in extra
                self.assertEqual(c2.cmd("RCPT TO:<x@remote.example>")[0][:3], "250" if relayed else "551")
                if relayed:
                    self.assertTrue(self.logged(srv, "Command RCPT OK (relay_to allowed)"))

    def test_authenticated_channel_logs_user(self):
        srv = self.passwd_server(["auth_allow relay"])
        c = self.authed(srv, "alice", "Secret-77")
        self.assertEqual(c.cmd("RCPT TO:<x@remote.example>"), ["250 Command RCPT OK (authenticated channel)"])
        self.assertTrue(self.logged(srv, "Command RCPT OK (authenticated channel. User alice)"))
        # Authentication survives a new transaction.
        c.cmd("RSET")
        c.cmd("MAIL FROM:<s@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<y@remote.example>"), ["250 Command RCPT OK (authenticated channel)"])

    def external_server(self, extra):
        return self.trelk(["authent_method external", "authent_number 1",
                           "authent_process /usr/bin/python3 " + os.path.join(HERE, "relay_authent.py")]
                          + list(extra))

    def test_relayparam_with_relay_grant(self):
        cases = [
            (["auth_allow relayparam"], "relay", "250 Command RCPT OK (authenticated user)"),
            (["auth_allow relayparam"], "good", NORELAY % "127.0.0.1"),
            (["auth_allow relay"], "relay", "250 Command RCPT OK (authenticated channel)"),
            ([], "relay", NORELAY % "127.0.0.1"),
        ]
        for extra, password, want in cases:
            with self.subTest(extra=extra, password=password):
                srv = self.external_server(extra)
                c = self.authed(srv, "joe", password)
                self.assertEqual(c.cmd("RCPT TO:<x@remote.example>"), [want])
                if want.endswith("(authenticated user)"):
                    self.assertTrue(self.logged(srv, "Command RCPT OK (authenticated user. User joe)"))


class LocalUsers(RcptCase):
    def local_server(self, extra=()):
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::-1:/bin/sh"], owner=OWNER)
        srv.write_conf(["log_level debug", "log_chain true",
                        "vdomain vd .virt virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        srv.start()
        return srv

    def test_replies(self):
        srv = self.local_server()
        c = self.session(srv)
        cases = [
            ("RCPT TO:<alice@virt.example>", "250 Command RCPT User found OK"),
            ("RCPT TO:<bob@virt.example>", "250 Command RCPT User found OK"),
            ("RCPT TO:<nobody@virt.example>", "550 Command RCPT User <nobody@virt.example> not OK"),
            ("RCPT TO:<nobody-here-4711>", "550 Command RCPT User <nobody-here-4711@test.example> not OK"),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd(cmd), [want])
        log = srv.log()
        self.assertIn("processing alice@virt.example addr", log)
        self.assertIn("Command RCPT <nobody@virt.example> NOT OK (no such user)", log)
        ident = "%d/%d" % (OWNER, OWNER) if os.geteuid() == 0 else r"\d+/\d+"
        self.assertRegex(log, r"Adding alice@virt\.example to rcpt chain \(uinfo=alice\*[^*]*/vd_alice\*[^*]*\*%s\)"
                         % ident)

    def test_unknown_user_delayed(self):
        srv = self.local_server(["delay_badrcpt true"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<nobody@virt.example>"), [DELAYED])
        self.assertEqual(c.cmd("RCPT TO:<alice@virt.example>"), ["250 Command RCPT User found OK"])
        self.assertTrue(self.logged(srv, "Adding <nobody@virt.example> to rcpt chain (uinfo=501 Unknown recipient)"))


class Resolution(RcptCase):
    """The configured rules that RCPT applies before the relay decision."""

    def test_forward_rule_ends_rcpt_before_relay_decision(self):
        srv = self.trelk(["forward *@fwd.example kept@remote.example"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<x@fwd.example>"), ["250 Command RCPT User OK"])
        self.assertTrue(self.logged(srv, "Adding <kept@remote.example> to rcpt chain"))
        self.assertTrue(self.not_logged(srv, "Command RCPT NOT OK (no relaying permission)"))
        # Without a rule the same client may not relay.
        self.assertEqual(c.cmd("RCPT TO:<x@other.example>"), [NORELAY % "127.0.0.1"])

    def test_domain_user(self):
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh"], owner=OWNER)
        table = os.path.join(srv.tmp, "domusers.txt")
        with open(table, "w") as f:
            f.write("*@hosted.example alice@virt.example\n")
        srv.write_conf(["log_level debug", "log_chain true", "vdomain vd .virt virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "domusers " + table])
        srv.start()
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<sales@hosted.example>"), ["250 Command RCPT User found OK"])
        self.assertTrue(self.logged(srv, "User sales@hosted.example is really domainuser alice@virt.example "
                                         "(dropping as alice__virt.example)"))

    def test_bad_rcpt_actions_reach_data(self):
        srv = self.trelk(["relay_to *.remote.example", "bad_rcpt reject *@refuse.remote.example",
                          "bad_rcpt vanish *@vanish.remote.example"])
        c = self.session(srv)
        self.assertEqual(c.cmd("RCPT TO:<a@refuse.remote.example>"), ["250 Command RCPT (remote) OK"])
        # The message is refused at DATA: its recipients were dropped.
        self.assertEqual(c.cmd("DATA"), ["503 Command DATA rejected: no valid rcpt fields"])
        c.cmd("RSET")
        c.cmd("MAIL FROM:<s@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<a@vanish.remote.example>"), ["250 Command RCPT (remote) OK"])
        self.assertEqual(c.cmd("DATA")[0][:3], "354")


# Block-list entries for the client 127.0.0.2.
BLOCK = [
    "2.0.0.127.vanish A 127.0.0.2",
    "2.0.0.127.reject A 127.0.0.2",
    "2.0.0.127.redir A 127.0.0.2",
    "2.0.0.127.ban A 127.0.0.2",
]


class BlockLists(RcptCase):
    def setUp(self):
        self.ns = self.nsd(NS, {"bl.test": BLOCK})

    def rbl_server(self, extra):
        return self.trelk(["dns_host " + NS, "relay_to remote.example"] + list(extra))

    def session2(self, srv, sender="<s@sender.example>"):
        c = self.client(srv, "127.0.0.2")
        first = c.reply()
        if not first or first[0][:4] != "220 ":
            self.fail("no welcome: %r" % first)
        self.assertEqual(c.cmd("HELO client.example")[-1][:3], "250")
        self.assertEqual(c.cmd("MAIL FROM:" + sender), ["250 Command MAIL OK"])
        return c

    def test_reject_with_per_recipient_exception(self):
        srv = self.rbl_server(["rbl_reject reject.bl.test",
                               "rbl_except_rcpt reject.bl.test postmaster@remote.example"])
        c = self.session2(srv)
        rejected = "520 Command RCPT rejected. RBL rejection activated"
        self.assert_dialogue(c, [
            ("RCPT TO:<a@remote.example>", rejected),
            ("RCPT TO:<postmaster@remote.example>", "250 Command RCPT (remote) OK"),
            # The exception for the recipient before never lets this one pass.
            ("RCPT TO:<b@remote.example>", rejected),
        ])
        c.cmd("RSET")
        c.cmd("MAIL FROM:<s@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<c@remote.example>"), [rejected])
        self.assertTrue(self.logged(srv, "Command RCPT rejected, sending server was on a RBL"))
        # A client that is not listed is not affected.
        c1 = self.session(srv)
        self.assertEqual(c1.cmd("RCPT TO:<a@remote.example>"), ["250 Command RCPT (remote) OK"])

    def test_sender_and_envelope_exceptions(self):
        srv = self.rbl_server(["rbl_reject reject.bl.test",
                               "rbl_except_mail reject.bl.test friend@sender.example",
                               "rbl_except_envelope reject.bl.test *@open.example"])
        rejected = "520 Command RCPT rejected. RBL rejection activated"
        c = self.session2(srv, sender="<friend@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), ["250 Command RCPT (remote) OK"])
        c.cmd("RSET")
        # The sender exception of the last transaction is gone.
        c.cmd("MAIL FROM:<other@sender.example>")
        self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), [rejected])
        self.assertEqual(c.cmd("RCPT TO:<x@open.example>")[0][:3], "551")  # excepted; then no relaying
        self.assertEqual(c.cmd("RCPT TO:<b@remote.example>"), [rejected])

    def test_reject_delayed(self):
        srv = self.rbl_server(["rbl_reject reject.bl.test", "delay_badrcpt true"])
        c = self.session2(srv)
        self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), [DELAYED])
        self.assertTrue(self.logged(srv, "Adding <a@remote.example> to rcpt chain (uinfo=501 Delivery refused: "
                                         "your IP number is on a RBL)"))

    def test_vanish_and_redirect(self):
        cases = [
            (["rbl_vanish vanish.bl.test"], "Command RCPT swallowed, RBL server sent it", None),
            (["rbl_redirect redir.bl.test trap@remote.example"],
             "Command RCPT forwarding to <trap@remote.example>, sending server was on a RBL", "<trap@remote.example>"),
        ]
        for extra, line, record in cases:
            with self.subTest(extra=extra):
                srv = self.rbl_server(extra)
                c = self.session2(srv)
                self.assertEqual(c.cmd("RCPT TO:<a@remote.example>"), [DELAYED])
                self.assertTrue(self.logged(srv, line))
                self.assertTrue(self.not_logged(srv, "Adding <a@remote.example>"))
                if record:
                    self.assertTrue(self.logged(srv, "Adding %s to rcpt chain" % record))

    def test_ban_zone_does_not_touch_rcpt(self):
        # A ban hit refuses the connection; the same zone never reaches RCPT.
        srv = self.rbl_server(["rbl_ban ban.bl.test"])
        c = self.client(srv, "127.0.0.2")
        self.assertEqual(c.reply()[0][:4], "551 ")
        c1 = self.session(srv)
        self.assertEqual(c1.cmd("RCPT TO:<a@remote.example>"), ["250 Command RCPT (remote) OK"])


if __name__ == "__main__":
    th.main()
