"""End-to-end tests of SMTP authentication through the real trelk: AUTH
PLAIN, LOGIN and CRAM-MD5 with Python's smtplib, raw protocol lines and
Debian's swaks; the refusals in order; the passwd method against per-domain
passwd files (domain guessing by local IP and by suffix, empty, locked,
"x" and malformed password fields); the refusal of blanks and control
characters in user names and passwords; the built-in method; the external
method through a small authenticator (success, failure, relay attributes,
request forms, a dead and a silent authenticator); and that no password or
CRAM-MD5 digest reaches any file under the log directory."""

import base64
import hashlib
import hmac
import os
import smtplib
import subprocess
import sys
import warnings

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SWAKS = "/usr/bin/swaks"
OWNER = 43210  # owner of the per-domain passwd files: uid and gid of their users

WELCOME = "220 virt.example TRELK ESMTP Mail Server"  # the vdomain bound to 127.0.0.1
OK = "235 Authentication succeeded"
FAILED = "535 Authentication failed"
CRAM_FAILED = "535 AUTH CRAM-MD5 failed"
TEMPFAIL = "454 Temporary authentication failure, try again later"

# Passwords of the fixture users: distinct texts that the log scan looks for.
PASSWORDS = {
    "alice": "Al1ce-Pw-7731",
    "bob": "B0b-Pw-5529",
    "spaced": "pass with blanks 88",
    "cram": "Cram-Key-Text-4410",
}


def b64(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return base64.b64encode(data).decode()


def plain(user, password, authzid=""):
    return b64("%s\0%s\0%s" % (authzid, user, password))


def sha512(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


class AuthCase(th.TrelkTestCase):
    """Servers with a virtual domain bound to 127.0.0.1 (virt.example), a
    virtual domain found by the suffix ".shop" (shop.example), a passwd file
    for each, and a CRAM-MD5 key for 127.0.0.1."""

    def auth_server(self, extra=(), start=True, shop_first=True):
        srv = self.server()
        virt = srv.users_file([
            "alice:%s:1:1:Alice:/home/alice:/bin/sh" % sha512(PASSWORDS["alice"]),
            "spaced:%s:1:1::/home/spaced:/bin/sh" % sha512(PASSWORDS["spaced"]),
            "nopass::1:1::/home/nopass:/bin/sh",
            "shadowed:x:1:1::/home/shadowed:/bin/sh",
            "locked:!%s:1:1::/home/locked:/bin/sh" % sha512("locked-pw"),
            "badhash:$9$nonsense$:1:1::/home/badhash:/bin/sh",
            "short:%s:1:1" % sha512("short-pw"),
        ], owner=OWNER)
        shop = srv.users_file(["bob:%s:1:1::/home/bob:/bin/sh" % sha512(PASSWORDS["bob"])], "shop.passwd", OWNER)
        vdoms = ["vdomain sh .shop shop.example " + srv.dirs["drop"],
                 "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"]]
        if not shop_first:
            vdoms.reverse()
        conf = ["log_level debug", "show_ehlo auth", "show_cram-md5 true"] + vdoms + [
            "vdomain_passwd virt.example " + virt,
            "vdomain_passwd shop.example " + shop,
            "cram_key 127.0.0.1 " + PASSWORDS["cram"],
            # The cases fail many logins from one address; the bar that
            # follows has tests of its own (trelk_e2e/test_guards.py).
            "auth_fail_max 1000",
        ] + list(extra)
        srv.write_conf(conf)
        if start:
            srv.start()
        return srv

    def smtp(self, srv, helo="client.example"):
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=15)
        self.addCleanup(s.close)
        s.ehlo(helo)
        return s

    def session(self, srv, helo="client.example", source="127.0.0.1"):
        c = self.client(srv, source)
        self.assertEqual(c.reply(), [WELCOME])
        if helo:
            self.assertEqual(c.cmd("EHLO " + helo)[-1], "250 HELP")
        return c

    def assert_dialogue(self, c, steps):
        for cmd, want in steps:
            self.assertEqual(c.cmd(cmd), [want], cmd)

    def assert_relay_reply(self, c, want):
        """A transaction to a remote recipient gets the RCPT reply want."""
        self.assertEqual(c.cmd("MAIL FROM:<a@remote.example>"), ["250 Command MAIL OK"])
        self.assertEqual(c.cmd("RCPT TO:<b@far.example>"), [want])

    def assert_logged(self, srv, text, count=None):
        """A session log line " in=NN: " + text (any channel number)."""
        hits = srv.session_logged(text)
        if count is None:
            self.assertTrue(hits, "not logged: %r" % text)
        else:
            self.assertEqual(len(hits), count, text)

    def assert_no_secrets(self, srv, secrets):
        """No secret (nor its base64 form) in any file under the log directory."""
        found = []
        for root, _, files in os.walk(srv.dirs["log"]):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                for s in secrets:
                    for form in {s, b64(s)}:
                        if form.encode("latin-1") in data:
                            found.append((name, s, form))
        self.assertEqual(found, [])


class Mechanisms(AuthCase):
    """smtplib through each mechanism, against the passwd method."""

    def test_smtplib_table(self):
        srv = self.auth_server()
        cases = [
            # mechanism, user, password, expected reply
            ("PLAIN", "alice@virt.example", PASSWORDS["alice"], OK),
            ("PLAIN", "alice", PASSWORDS["alice"], OK),  # guessed by the local IP
            ("PLAIN", "ALICE@VIRT.EXAMPLE", PASSWORDS["alice"], OK),  # names compare without case
            ("PLAIN", "bob.shop", PASSWORDS["bob"], OK),  # guessed by the suffix
            ("PLAIN", "bob@shop.example", PASSWORDS["bob"], OK),
            ("PLAIN", "spaced@virt.example", PASSWORDS["spaced"], OK),  # blanks in a password are fine
            ("PLAIN", "alice@virt.example", "wrong-pw", FAILED),
            ("PLAIN", "alice@virt.example", PASSWORDS["alice"] + "x", FAILED),
            ("PLAIN", "alice@virt.example", "", FAILED),
            ("PLAIN", "bob@virt.example", PASSWORDS["bob"], FAILED),  # bob is in the other domain's file
            ("PLAIN", "nosuch@virt.example", "whatever", FAILED),
            ("PLAIN", "nopass@virt.example", "", FAILED),  # empty password field
            ("PLAIN", "shadowed@virt.example", "x", FAILED),  # "x" in a per-domain file
            ("PLAIN", "locked@virt.example", "locked-pw", FAILED),
            ("PLAIN", "badhash@virt.example", "anything", FAILED),  # crypt fails on the salt
            ("PLAIN", "short@virt.example", "short-pw", FAILED),  # line without seven fields
            ("LOGIN", "alice@virt.example", PASSWORDS["alice"], OK),
            ("LOGIN", "alice", PASSWORDS["alice"], OK),
            ("LOGIN", "bob.shop", PASSWORDS["bob"], OK),
            ("LOGIN", "alice@virt.example", "wrong-pw", FAILED),
            ("LOGIN", "nosuch@virt.example", "whatever", FAILED),
            ("CRAM-MD5", "anyone", PASSWORDS["cram"], OK),  # the key proves the peer
            ("CRAM-MD5", "anyone", "not-the-key", CRAM_FAILED),
        ]
        for mech, user, password, want in cases:
            with self.subTest(mech=mech, user=user):
                s = self.smtp(srv)
                s.user, s.password = user, password
                fn = {"PLAIN": s.auth_plain, "LOGIN": s.auth_login, "CRAM-MD5": s.auth_cram_md5}[mech]
                try:
                    code, msg = s.auth(mech, fn)
                except smtplib.SMTPAuthenticationError as e:
                    code, msg = e.smtp_code, e.smtp_error
                self.assertEqual("%d %s" % (code, msg.decode()), want)
                # The server is still there and the session goes on.
                self.assertEqual(s.noop(), (250, b"Command NOOP OK"))
                s.close()
        self.assert_logged(srv, "Guessed user alice to be alice from virt.example, based on the IP number they "
                                "connected to")
        self.assertIn("Guessed user bob.shop to be bob from shop.example, based on their suffix", srv.log())
        self.assertIn("could not get unix passwd for vd_nosuch (no such user)", srv.log())
        self.assertIn("could not get unix passwd for nopass (invalid password)", srv.log())
        self.assertIn("passwd for alice (wrong password)", srv.log())

    def test_login_default_prefers_cram_then_relogin_refused(self):
        """smtplib's login() picks CRAM-MD5 from the EHLO list; a second AUTH
        after success is refused."""
        srv = self.auth_server()
        s = self.smtp(srv)
        self.assertEqual(s.login("whoever", PASSWORDS["cram"]), (235, b"Authentication succeeded"))
        self.assertEqual(s.docmd("AUTH", "PLAIN " + plain("alice", PASSWORDS["alice"])),
                         (503, b"Command AUTH rejected: you are already authenticated"))

    def test_passwd_uid_gid_of_file_owner_and_user_as_given(self):
        srv = self.auth_server()
        s = self.smtp(srv)
        self.assertEqual(s.docmd("AUTH", "PLAIN " + plain("Alice", PASSWORDS["alice"]))[0], 235)
        self.assertIn("sending unix lookup Alice to cmd_user_lookup", srv.log())

    def test_guess_by_ip_when_ip_line_comes_first(self):
        """The first vdomain line that matches decides: with the IP line first,
        "bob.shop" is looked up in virt.example and fails."""
        srv = self.auth_server(shop_first=False)
        s = self.smtp(srv)
        self.assertEqual(s.docmd("AUTH", "PLAIN " + plain("bob.shop", PASSWORDS["bob"]))[0], 535)
        self.assertIn("Guessed user bob.shop to be bob.shop from virt.example, based on the IP number", srv.log())


class Protocol(AuthCase):
    """Exact replies of the exchange and of its refusals."""

    def test_refusals_in_order(self):
        srv = self.auth_server()
        c = self.session(srv, helo=None)
        self.assert_dialogue(c, [
            ("AUTH PLAIN " + plain("alice", PASSWORDS["alice"]), "503 Command AUTH not permitted before HELO/EHLO"),
            ("AUTH FOO", "503 Command AUTH not permitted before HELO/EHLO"),
            ("HELO client.example", "250 virt.example. Hello client.example (127.0.0.1)"),
            ("AUTH FOO", "503 Command AUTH rejected: That AUTH method is not available here"),
            ("AUTH DIGEST-MD5", "503 Command AUTH rejected: That AUTH method is not available here"),
            ("AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string"),
            ("AUTH PLAIN !!!!", "503 Command AUTH rejected: must provide a valid authentication string"),
            ("AUTH PLAIN " + b64("no-nul-bytes"), "503 Command AUTH rejected: must provide a valid authentication string"),
            ("AUTH PLAIN " + b64("only\0one"), "503 Command AUTH rejected: must provide a valid authentication string"),
            ("AUTH plain " + plain("alice", "bad"), FAILED),
            ("AUTH PLAIN " + plain("alice", PASSWORDS["alice"], authzid="someone"), OK),
            ("AUTH PLAIN " + plain("alice", PASSWORDS["alice"]), "503 Command AUTH rejected: you are already authenticated"),
            ("AUTH LOGIN", "503 Command AUTH rejected: you are already authenticated"),
        ])
        for text in ("Premature AUTH", "Unsupported AUTH type", "Invalid AUTH command: Zero length auth string",
                     "Invalid AUTH command: Invalid auth string", "Duplicate AUTH command (already done)",
                     "AUTH failed", "AUTH succeeded", "Dispatching AUTH PLAIN check for alice"):
            self.assert_logged(srv, text)

    def test_late_auth_after_mail(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:<someone@remote.example>")[0][:3], "250")
        self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", PASSWORDS["alice"])),
                         ["503 Command AUTH rejected: not permitted after MAIL FROM"])
        self.assert_logged(srv, "Late AUTH")

    def test_login_exchange_lines(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            (b64("alice"), "334 UGFzc3dvcmQ6"),
            (b64(PASSWORDS["alice"]), OK),
            ("NOOP", "250 Command NOOP OK"),
        ])
        self.assert_logged(srv, "Commencing AUTH LOGIN protocol")
        self.assert_logged(srv, "Got AUTH LOGIN username alice")
        self.assert_logged(srv, "Dispatching AUTH LOGIN check for alice")

    def test_login_initial_response_is_the_user_name(self):
        srv = self.auth_server()
        cases = [
            ([("AUTH LOGIN " + b64("alice"), "334 UGFzc3dvcmQ6"), (b64(PASSWORDS["alice"]), OK)]),
            ([("AUTH LOGIN " + b64("alice"), "334 UGFzc3dvcmQ6"), (b64("wrong"), FAILED)]),
            ([("AUTH LOGIN !!!", "501 AUTH LOGIN protocol error: Could not decode username response"),
              ("NOOP", "250 Command NOOP OK")]),
        ]
        for steps in cases:
            with self.subTest(first=steps[0][0]):
                c = self.session(srv)
                self.assert_dialogue(c, steps)
                c.close()

    def test_login_decode_errors_return_to_start(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            ("!!!", "501 AUTH LOGIN protocol error: Could not decode username response"),
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            (b64("alice"), "334 UGFzc3dvcmQ6"),
            ("!!!", "501 AUTH LOGIN protocol error: Could not decode password response"),
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            (b64("alice"), "334 UGFzc3dvcmQ6"),
            (b64(PASSWORDS["alice"]), OK),
        ])
        self.assert_logged(srv, "Could not decode username response")
        self.assert_logged(srv, "Could not decode password response")

    def test_login_interrupted_by_command_with_blank(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            ("NOOP now", "250 Command NOOP OK"),
            # Back in state 0: a base64 line is an unknown command, and as it
            # follows an AUTH step it is not echoed.
            (b64("alice"), "500 Command not recognised"),
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            (b64("alice"), "334 UGFzc3dvcmQ6"),
            ("NOOP again", "250 Command NOOP OK"),
            (b64(PASSWORDS["alice"]), "500 Command not recognised"),
            ("NOOP", "250 Command NOOP OK"),
            ("XYZZY", "500 Command xyzzy not recognised"),  # after a command, echoed again
        ])
        self.assert_no_secrets(srv, [PASSWORDS["alice"]])
        self.assertIn("Out of step command during AUTH LOGIN. Resetting auth state", srv.log())

    def test_cram_exchange(self):
        srv = self.auth_server(["cram_key *.helo.example other-key-for-helo"])
        key = PASSWORDS["cram"].encode()

        def challenge(c, helo=None):
            r = c.cmd("AUTH CRAM-MD5")
            self.assertEqual(len(r), 1)
            self.assertTrue(r[0].startswith("334 "), r)
            text = base64.b64decode(r[0][4:]).decode()
            self.assertRegex(text, r"^\d+@test\.example$")
            return text

        def answer(user, k, text, upper=False):
            d = hmac.new(k, text.encode(), hashlib.md5).hexdigest()
            return b64("%s %s" % (user, d.upper() if upper else d))

        cases = [
            # what the client sends after the challenge, expected reply
            (lambda t: answer("zed", key, t), OK),
            (lambda t: answer("zed", key, t, upper=True), OK),
            (lambda t: answer("zed", b"wrong", t), CRAM_FAILED),
            (lambda t: answer("zed", key, t + "x"), CRAM_FAILED),
            (lambda t: b64("zed-without-blank"), "501 AUTH CRAM-MD5 protocol error: Could not decode response"),
            (lambda t: "!!!", "501 AUTH CRAM-MD5 protocol error: Could not decode response"),
            (lambda t: b64("zed " + hmac.new(key, t.encode(), hashlib.md5).hexdigest()[:31]), CRAM_FAILED),
        ]
        for make, want in cases:
            with self.subTest(want=want):
                c = self.session(srv)
                t = challenge(c)
                self.assertEqual(c.cmd(make(t)), [want])
                self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
                c.close()
        log = srv.log()
        self.assert_logged(srv, "Commencing AUTH CRAM-MD5 protocol")
        self.assert_logged(srv, "AUTH CRAM-MD5 succeeded for user zed, ip 127.0.0.1")
        self.assert_logged(srv, "Mismatching CRAM-MD5 response from user zed, ip 127.0.0.1")
        self.assert_logged(srv, "Could not decode CRAM-MD5 response from ip 127.0.0.1")
        # The mismatch line carries no digests.
        for line in log.splitlines():
            if "Mismatching CRAM-MD5" in line:
                self.assertNotRegex(line, r"[0-9A-Fa-f]{32}")

        # A peer on another IP: no key by IP; the HELO name pattern gives one.
        c = self.session(srv, helo="box.helo.example", source="127.0.0.2")
        t = challenge(c)
        self.assertEqual(c.cmd(answer("zed", b"other-key-for-helo", t)), [OK])
        c.close()
        c = self.session(srv, helo="box.elsewhere.example", source="127.0.0.2")
        t = challenge(c)
        self.assertEqual(c.cmd(answer("zed", key, t)), ["501 AUTH CRAM-MD5 protocol error: Could not acquire key"])
        self.assertIn("Could not find CRAM-MD5 key for ip 127.0.0.2 (unknown)", srv.log())

    def test_cram_partway_then_other_auth(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assertTrue(c.cmd("AUTH CRAM-MD5")[0].startswith("334 "))
        self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", PASSWORDS["alice"])),
                         ["503 Command AUTH rejected: you are already partway thorugh the AUTH process"])
        self.assert_logged(srv, "Duplicate AUTH command (out of order)")

    def test_cram_without_keys(self):
        srv = self.auth_server(["cram_key 10.9.9.9 unrelated"], start=False)
        # Replace the configuration's key for 127.0.0.1 by one for another peer.
        with open(srv.conf) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("cram_key 127.0.0.1")]
        with open(srv.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        srv.start()
        c = self.session(srv)
        self.assertTrue(c.cmd("AUTH CRAM-MD5")[0].startswith("334 "))
        self.assertEqual(c.cmd(b64("zed 00000000000000000000000000000000")),
                         ["501 AUTH CRAM-MD5 protocol error: Could not acquire key"])

    def test_auth_survives_rset_not_the_connection(self):
        srv = self.auth_server()
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("AUTH PLAIN " + plain("alice", PASSWORDS["alice"]), OK),
            ("RSET", "250 Command RSET OK"),
            ("AUTH LOGIN", "503 Command AUTH rejected: you are already authenticated"),
        ])
        c.close()
        c = self.session(srv)  # most likely the same channel number again
        self.assertEqual(c.cmd("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])


class Relaying(AuthCase):
    """The relay decision of RCPT reads what AUTH left in the session."""

    RELAY_NO = "551 Command RCPT User not local and relaying not permitted from you (127.0.0.1)"

    def test_relay_after_auth_by_setting(self):
        cases = [
            # auth_allow values, authenticate?, expected RCPT reply
            ([], False, self.RELAY_NO),
            ([], True, self.RELAY_NO),
            (["auth_allow relay"], False, self.RELAY_NO),
            (["auth_allow relay"], True, "250 Command RCPT OK (authenticated channel)"),
            (["auth_allow true"], True, "250 Command RCPT OK (authenticated channel)"),
        ]
        for extra, auth, want in cases:
            with self.subTest(extra=extra, auth=auth):
                srv = self.auth_server(extra)
                c = self.session(srv)
                if auth:
                    self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", PASSWORDS["alice"])), [OK])
                else:
                    self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", "wrong")), [FAILED])
                self.assert_relay_reply(c, want)
                srv.close()


class BadCharacters(AuthCase):
    """User names with blanks or control characters, and passwords with
    control characters, are refused before any request is made."""

    def test_refused_per_mechanism(self):
        srv = self.auth_server()
        cases = [
            ("AUTH PLAIN " + plain("ali ce", PASSWORDS["alice"]), FAILED),
            ("AUTH PLAIN " + plain("alice\x01", PASSWORDS["alice"]), FAILED),
            ("AUTH PLAIN " + plain("alice\tx", PASSWORDS["alice"]), FAILED),
            ("AUTH PLAIN " + plain("alice@virt.example", PASSWORDS["alice"] + "\n"), FAILED),
            ("AUTH PLAIN " + plain("alice@virt.example", PASSWORDS["alice"] + "\ncheck root x"), FAILED),
            ("AUTH PLAIN " + plain("alice@virt.example", "\x7f" + PASSWORDS["alice"]), FAILED),
            ("AUTH PLAIN " + plain("", PASSWORDS["alice"]), FAILED),
            # A NUL after the right password must not cut it back to the right one.
            ("AUTH PLAIN " + plain("alice@virt.example", PASSWORDS["alice"] + "\0junk"), FAILED),
            ("AUTH PLAIN " + plain("alice@virt.example", PASSWORDS["alice"] + "\0"), FAILED),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                c = self.session(srv)
                self.assertEqual(c.cmd(line), [want])
                c.close()
        login_cases = [("ali ce", PASSWORDS["alice"]), ("alice\r", PASSWORDS["alice"]),
                       ("alice", PASSWORDS["alice"] + "\x00"), ("alice", PASSWORDS["alice"] + "\r\n")]
        for user, password in login_cases:
            with self.subTest(login=user):
                c = self.session(srv)
                self.assert_dialogue(c, [("AUTH LOGIN", "334 VXNlcm5hbWU6"), (b64(user), "334 UGFzc3dvcmQ6"),
                                         (b64(password), FAILED)])
                c.close()
        with self.subTest(mech="CRAM-MD5"):
            c = self.session(srv)
            t = base64.b64decode(c.cmd("AUTH CRAM-MD5")[0][4:])
            d = hmac.new(PASSWORDS["cram"].encode(), t, hashlib.md5).hexdigest()
            self.assertEqual(c.cmd(b64("ze\x01d " + d)), [CRAM_FAILED])
        refused = srv.log().count("AUTH refused: bad character in user name or password")
        self.assertEqual(refused, len(cases) + len(login_cases))
        # None of them reached the passwd walk.
        self.assertNotIn("password walk for ali", srv.log())
        self.assertEqual(srv.log().count("password walk for"), 0)


class Methods(AuthCase):
    def test_builtin_method_grants_nothing(self):
        srv = self.auth_server(["authent_method quindle"])
        s = self.smtp(srv)
        self.assertEqual(s.docmd("AUTH", "PLAIN " + plain("alice", PASSWORDS["alice"])),
                         (535, b"Authentication failed"))

    def test_unix_user_unknown_system_user(self):
        """Without a domain and with no vdomain for the local IP, the user is
        a system user; a name that no account has fails."""
        srv = self.server()
        srv.write_conf(["log_level debug", "show_ehlo auth"])
        srv.start()
        s = self.smtp(srv)
        self.assertEqual(s.docmd("AUTH", "PLAIN " + plain("no_such_user_zq81", "pw"))[0], 535)
        self.assertIn("Couldn't guess user no_such_user_zq81's domain, assuming local user no_such_user_zq81",
                      srv.log())
        self.assertIn("could not get unix passwd for no_such_user_zq81 (no such user)", srv.log())


class Swaks(AuthCase):
    """Debian's swaks as the client, one run per mechanism and outcome."""

    def swaks(self, srv, mech, user, password):
        r = subprocess.run([SWAKS, "--server", "127.0.0.1:%d" % srv.port, "--ehlo", "swaks.example",
                            "--auth", mech, "--auth-user", user, "--auth-password", password,
                            "--quit-after", "AUTH", "--timeout", "15"],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr

    def test_swaks_table(self):
        self.assertTrue(os.access(SWAKS, os.X_OK), "swaks is not installed (scripts/packages.txt)")
        srv = self.auth_server()
        cases = [
            ("PLAIN", "alice@virt.example", PASSWORDS["alice"], OK),
            ("PLAIN", "alice@virt.example", "wrong", FAILED),
            ("LOGIN", "bob.shop", PASSWORDS["bob"], OK),
            ("LOGIN", "bob.shop", "wrong", FAILED),
            ("CRAM-MD5", "zed", PASSWORDS["cram"], OK),
            ("CRAM-MD5", "zed", "wrong", CRAM_FAILED),
        ]
        for mech, user, password, want in cases:
            with self.subTest(mech=mech, want=want):
                rc, out = self.swaks(srv, mech, user, password)
                self.assertIn(("<-  " if want == OK else "<** ") + want, out)
                self.assertEqual(rc == 0, want == OK, out)


class NoSecretsInLogs(AuthCase):
    def test_debug_run_leaves_no_password_in_logs(self):
        srv = self.auth_server(["log_data true"])
        secrets = list(PASSWORDS.values()) + ["wrong-pw-5150"]
        s = self.smtp(srv)
        s.docmd("AUTH", "PLAIN " + plain("alice@virt.example", PASSWORDS["alice"]))
        s.close()
        s = self.smtp(srv)
        s.docmd("AUTH", "PLAIN " + plain("alice@virt.example", "wrong-pw-5150"))
        s.close()
        s = self.smtp(srv)
        s.user, s.password = "bob.shop", PASSWORDS["bob"]
        s.auth("LOGIN", s.auth_login, initial_response_ok=False)
        s.close()
        s = self.smtp(srv)
        s.user, s.password = "spaced@virt.example", PASSWORDS["spaced"]
        s.auth("LOGIN", s.auth_login)
        s.close()
        digests = []
        for key in (PASSWORDS["cram"], "not-the-key"):
            c = self.session(srv)
            t = base64.b64decode(c.cmd("AUTH CRAM-MD5")[0][4:])
            d = hmac.new(key.encode(), t, hashlib.md5).hexdigest()
            expected = hmac.new(PASSWORDS["cram"].encode(), t, hashlib.md5).hexdigest()
            digests += [d, d.upper(), expected, expected.upper()]
            c.cmd(b64("zed " + d))
            c.close()
        # The PLAIN strings as sent, too.
        secrets += [plain("alice@virt.example", PASSWORDS["alice"])]
        srv.stop()
        self.assertIn("AUTH succeeded", srv.log())
        self.assertIn("Mismatching CRAM-MD5", srv.log())
        self.assert_no_secrets(srv, secrets + digests)


class External(AuthCase):
    """The external method through the lookup pool and the shared fake
    authenticator of the lookup-pool tests (tests/children/fake_authent.py)."""

    FAKE = os.path.join(HERE, "..", "children", "fake_authent.py")

    def external_server(self, rows, extra=(), timeout=2):
        """A server whose single authenticator answers from rows (request
        key, answer); returns the server and the authenticator's request log."""
        self.assertTrue(os.path.exists(self.FAKE), self.FAKE)
        srv = self.auth_server(start=False)
        table = os.path.join(srv.tmp, "authent.tab")
        asklog = os.path.join(srv.tmp, "authent.log")
        with open(table, "w") as f:
            f.write("".join("%s\t%s\n" % row for row in rows))
        conf_extra = ["authent_method external",
                      "authent_process /usr/bin/python3 %s %s %s" % (self.FAKE, table, asklog),
                      "authent_number 1", "authent_timeout %d" % timeout] + list(extra)
        with open(srv.conf, "a") as f:
            f.write("\n".join(conf_extra) + "\n")
        srv.start()
        self.assertTrue(th.wait_for(lambda: "** nspawn is" in srv.log(), 5), "the external lookup pool did not start")
        return srv, asklog

    def asks(self, asklog):
        try:
            with open(asklog) as f:
                return [l for l in f.read().splitlines() if l.startswith("check")]
        except FileNotFoundError:
            return []

    def test_external_replies(self):
        pw = PASSWORDS["alice"]
        srv, asklog = self.external_server([
            ("check vd_alice " + pw, "+OK vd_alice 1/1"),
            ("check vd_relayer " + pw, '+OK vd_relayer 1/1 relay="true"'),
            ("check vd_norelay " + pw, '+OK vd_norelay 1/1 relay="false"'),
            ("check vd_other " + pw, "+OK vd_somebody 1/1"),  # answers for another user
            ("check vd_dead " + pw, "-DEAD broken store"),
            ("check vd_alice wrong", "-ERR bad password"),
        ])
        cases = [
            ("alice", pw, OK),
            ("alice@virt.example", "wrong", FAILED),
            ("relayer", pw, OK),
            ("norelay", pw, OK),
            ("nobody", pw, FAILED),  # the fake's "-ERR unknown"
            ("dead", pw, TEMPFAIL),
            ("other", pw, TEMPFAIL),  # the echo does not match: never a grant
        ]
        for user, password, want in cases:
            with self.subTest(user=user):
                c = self.session(srv)
                self.assertEqual(c.cmd("AUTH PLAIN " + plain(user, password)), [want])
                self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
                c.close()
        self.assertEqual(self.asks(asklog)[:2], ["check vd_alice " + pw, "check vd_alice wrong"])
        self.assert_logged(srv, "sending check for alice to external lookup")

    def test_request_forms(self):
        cases = [
            ([], "bob@shop.example", "check sh_bob pw"),
            ([], "bob.shop", "check sh_bob pw"),
            (["authent_domain true"], "bob@shop.example", "check bob@shop.example pw"),
            (["authent_domain true"], "joe@test.example", "check joe@test.example pw"),
            (["authent_domain true", "authent_domain_legacy true"], "joe@test.example", "check joe pw"),
            (["authent_domain true", "authent_domain_legacy true"], "bob@shop.example", "check bob@shop.example pw"),
            (["authent_domain true", "host_domain test.example", "host_domain second.example"], "joe@second.example",
             "check joe@test.example pw"),
            (["preserve_domain true", "host_domain test.example", "host_domain second.example"], "joe@second.example",
             "check joe@second.example pw"),
            (["authent_autohost true", "host_domain test.example", "host_domain second.example"], "joe@second.example",
             "check joe@second.example pw"),
        ]
        for extra, user, ask in cases:
            with self.subTest(extra=extra, user=user):
                srv, asklog = self.external_server([], extra=extra)
                c = self.session(srv)
                self.assertEqual(c.cmd("AUTH PLAIN " + plain(user, "pw")), [FAILED])
                self.assertEqual(self.asks(asklog), [ask])
                srv.close()

    def test_relay_grant_of_the_authenticator(self):
        pw = PASSWORDS["alice"]
        rows = [("check vd_yes " + pw, '+OK vd_yes 1/1 relay="true"'),
                ("check vd_no " + pw, '+OK vd_no 1/1 relay="false"'),
                ("check vd_plain " + pw, "+OK vd_plain 1/1")]
        no = Relaying.RELAY_NO
        cases = [
            (["auth_allow relayparam"], "yes", "250 Command RCPT OK (authenticated user)"),
            (["auth_allow relayparam"], "no", no),
            (["auth_allow relayparam"], "plain", no),
            (["auth_allow relay"], "yes", "250 Command RCPT OK (authenticated channel)"),
            (["auth_allow relay"], "plain", "250 Command RCPT OK (authenticated channel)"),
        ]
        for extra, user, want in cases:
            with self.subTest(extra=extra, user=user):
                srv, asklog = self.external_server(rows, extra=extra)
                c = self.session(srv)
                self.assertEqual(c.cmd("AUTH PLAIN " + plain(user, pw)), [OK])
                self.assert_relay_reply(c, want)
                srv.close()

    def test_refused_names_never_reach_the_authenticator(self):
        srv, asklog = self.external_server([("*", "+OK {user} 1/1")])
        for user, password in (("a b", "pw"), ("a\x01", "pw"), ("alice", "pw\ncheck root pw"), ("", "pw")):
            with self.subTest(user=user, password=password):
                c = self.session(srv)
                self.assertEqual(c.cmd("AUTH PLAIN " + plain(user, password)), [FAILED])
                c.close()
        self.assertEqual(self.asks(asklog), [])

    def test_dead_and_silent_authenticators_never_grant(self):
        for answer in ("!die", "!silent", "!sleep 4 +OK vd_alice 1/1"):
            with self.subTest(answer=answer):
                srv, asklog = self.external_server([("check vd_alice " + PASSWORDS["alice"], answer)])
                c = self.session(srv)
                self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", PASSWORDS["alice"])), [TEMPFAIL])
                self.assert_logged(srv, "AUTH dead or timed out")
                self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
                self.assertEqual(c.cmd("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
                srv.close()

    def test_late_answer_does_not_reach_the_next_session(self):
        """A session closes while its check is with the authenticator; the
        late grant must not authenticate the next session on the channel."""
        pw = PASSWORDS["alice"]
        srv, asklog = self.external_server([("check vd_alice " + pw, "!sleep 1.5 +OK vd_alice 1/1"),
                                            ("check vd_alice wrong", "!sleep 3 -ERR bad password")],
                                           timeout=10)
        c = self.session(srv)
        c.send("AUTH PLAIN " + plain("alice", pw) + "\r\n")
        th.wait_for(lambda: "check vd_alice " + pw in self.asks(asklog), 5)
        c.close()
        c2 = self.session(srv)
        self.assertEqual(c2.cmd("AUTH PLAIN " + plain("alice", "wrong")), [FAILED])

    def test_no_password_in_logs_external(self):
        srv, asklog = self.external_server([("check vd_alice " + PASSWORDS["alice"], "+OK vd_alice 1/1")],
                                           extra=["log_data true"])
        c = self.session(srv)
        self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", PASSWORDS["alice"])), [OK])
        c.close()
        c = self.session(srv)
        self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", "wrong-pw-5150")), [FAILED])
        c.close()
        c = self.session(srv)
        self.assertEqual(c.cmd("AUTH PLAIN " + plain("alice", "slow-pw-7")), [FAILED])
        c.close()
        srv.stop()
        self.assertIn("AUTH succeeded", srv.log())
        self.assert_no_secrets(srv, [PASSWORDS["alice"], "wrong-pw-5150", "slow-pw-7"])


if __name__ == "__main__":
    th.main()
