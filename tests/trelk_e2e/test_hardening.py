"""End-to-end tests of the SMTP server's input and file guards, through the
real trelk with raw sockets and smtplib: an over-long command line is
answered once and its tail never runs (message data keeps its long lines);
the line after an AUTH step, whatever its outcome, reaches no log and no
reply, with and without protocol-data logging; "hacker.log" holds no AUTH
data and is capped; logs are created 0640 and fixed-name files planted as
symbolic links are left alone; the busy refusal ends in CR LF; the listen
backlog is the system's maximum; a failed watch file is a fatal exit."""

import base64
import glob
import os
import smtplib
import socket
import stat
import subprocess
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

WELCOME = "220 test.example TRELK ESMTP Mail Server"
VIRT_WELCOME = "220 virt.example TRELK ESMTP Mail Server"  # the vdomain bound to 127.0.0.1
TOO_LONG = "501 Error: Line too long"
NOOP_OK = "250 Command NOOP OK"
WITHHELD = "500 Command not recognised"
OWNER = 43210
ALICE_PW = "Alice-Secret-6620"
CRAM_KEY = "Cram-Key-4471"


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


def plain(user, password):
    return b64("\0%s\0%s" % (user, password))


def log_files(srv):
    """Every file the server writes its logs to: the log directory (main
    and daily logs), the hacking logs in the work directory, its output."""
    found = {}
    for root, _, files in os.walk(srv.dirs["log"]):
        for name in files:
            found[name] = os.path.join(root, name)
    for path in glob.glob(srv.path("work", "hacker*.log")):
        found[os.path.basename(path)] = path
    found["stdout"] = srv.out.name
    texts = {}
    for name, path in found.items():
        with open(path, "rb") as f:
            texts[name] = f.read().decode("latin-1")
    return texts


def session(srv, helo="client.example", welcome=WELCOME):
    c = srv.connect()
    assert c.reply() == [welcome]
    if helo:
        assert c.cmd("EHLO " + helo)[-1] == "250 HELP"
    return c


class LongCommandLines(th.TrelkTestCase):
    def test_tail_of_long_line_never_runs(self):
        srv = self.started(["log_level info"])
        head = "NOOP " + "x" * 4083  # the first piece the server takes
        tail = "RCPT TO:<postmaster@test.example>"
        cases = [
            ("in one write", [head + tail + "\r\n"]),
            ("tail in a later packet", [head, tail + "\r\n"]),
            ("20000 bytes, line end alone", [head + tail + "y" * 20000, "\r", "\n"]),
            ("bare line feed", [head + tail + "\n"]),
            ("just over the buffer", ["NOOP " + "z" * 4100 + "\r\n"]),
        ]
        for name, chunks in cases:
            with self.subTest(name):
                c = session(srv)
                self.addCleanup(c.close)
                self.assertEqual(c.cmd("MAIL FROM:<a@client.example>"), ["250 Command MAIL OK"])
                for chunk in chunks:
                    c.send(chunk)
                    time.sleep(0.1)
                self.assertEqual(c.reply(), [TOO_LONG])
                # The next command is answered as such: the tail gave no reply.
                self.assertEqual(c.cmd("NOOP"), [NOOP_OK])
                c.close()
        self.assertEqual(srv.log().count("Possible hacking attempt from 127.0.0.1"), len(cases))
        self.assertEqual(srv.session_logged("Command from domain client.example [127.0.0.1]: rcpt"), [])
        with open(srv.path("work", "hacker.log"), encoding="latin-1") as f:
            self.assertEqual(f.read().count("Hacking attempt from ip address"), len(cases))

    def test_long_lines_of_message_data_are_kept(self):
        srv = self.started(["relay_to remote.example"])
        long_body = "".join(chr(ord("a") + i % 26) for i in range(5000)) + "END-OF-LONG"
        long_header = "X-Long: " + "h" * 5000 + "END-OF-HEADER"
        msg = "Subject: long\r\n%s\r\n\r\nfirst\r\n%s\r\nlast\r\n" % (long_header, long_body)
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail("a@client.example", ["b@remote.example"], msg), {})
        items = th.wait_for(lambda: [os.path.join(r, f) for r, _, fs in os.walk(srv.tmp)
                                     for f in fs if f.startswith("q_") and f.endswith(".itm")], 5)
        self.assertEqual(len(items), 1)
        with open(items[0], encoding="latin-1") as f:
            text = f.read()
        joined = text.replace("\n\t", "").replace("\n", "")
        self.assertIn(long_body, joined)
        self.assertIn("h" * 5000 + "END-OF-HEADER", joined)
        self.assertIn("\nlast\n", text)


class AuthSecrets(th.TrelkTestCase):
    """The lines after AUTH steps, in every outcome, never reach a log file
    or a reply; the commands that follow are served as usual."""

    def auth_server(self, log_data):
        srv = self.server()
        pw = srv.users_file(["alice:%s:1:1::/home/alice:/bin/sh"
                             % crypt.crypt(ALICE_PW, crypt.mksalt(crypt.METHOD_SHA512))], owner=OWNER)
        srv.write_conf(["log_level debug", "log_data " + log_data, "show_ehlo auth", "show_cram-md5 true",
                        "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "cram_key 127.0.0.1 " + CRAM_KEY])
        srv.start()
        return srv

    def cases(self):
        wrong = "Wrong-Pw-3391"
        blind = b64("Blind-Pw-8120")
        long_plain = plain("alice", "L" * 300)
        return [
            # name, EHLO first, (line, expected reply start) steps, secret lines
            ("PLAIN without string", True,
             [("AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string"),
              (plain("alice", ALICE_PW), WITHHELD), (blind, WITHHELD), ("NOOP", NOOP_OK)],
             [plain("alice", ALICE_PW), ALICE_PW, blind]),
            ("PLAIN failed", True,
             [("AUTH PLAIN " + plain("alice", wrong), "535 Authentication failed"), (blind, WITHHELD)],
             [plain("alice", wrong), wrong, blind]),
            ("PLAIN over-long", True,
             [("AUTH PLAIN " + long_plain, TOO_LONG), (blind, WITHHELD)], [long_plain, blind]),
            ("LOGIN failed", True,
             [("AUTH LOGIN", "334 VXNlcm5hbWU6"), (b64("alice"), "334 UGFzc3dvcmQ6"),
              (b64(wrong), "535 Authentication failed"), (blind, WITHHELD)],
             [b64(wrong), wrong, blind]),
            ("LOGIN before EHLO", False,
             [("AUTH LOGIN", "503 Command AUTH not permitted before HELO/EHLO"),
              (b64("alice"), WITHHELD), (b64(wrong), WITHHELD), ("NOOP", NOOP_OK)],
             [b64("alice"), b64(wrong), wrong]),
            ("LOGIN cancelled at the user name", True,
             [("AUTH LOGIN", "334 VXNlcm5hbWU6"), ("*", "501 AUTH LOGIN protocol error"),
              (blind, WITHHELD)], [blind]),
            ("LOGIN cancelled at the password", True,
             [("AUTH LOGIN", "334 VXNlcm5hbWU6"), (b64("alice"), "334 UGFzc3dvcmQ6"),
              ("*", "501 AUTH LOGIN protocol error"), (blind, WITHHELD)], [blind]),
            ("CRAM-MD5 wrong digest", True,
             [("AUTH CRAM-MD5", "334 "), (b64("anyone " + "0" * 32), "535 AUTH CRAM-MD5 failed"),
              (blind, WITHHELD)], [b64("anyone " + "0" * 32), blind]),
            ("CRAM-MD5 cancelled", True,
             [("AUTH CRAM-MD5", "334 "), ("*", "501 AUTH CRAM-MD5 protocol error"), (blind, WITHHELD)],
             [blind]),
            ("unknown mechanism", True,
             [("AUTH DIGEST-MD5", "503 Command AUTH rejected: That AUTH method is not available here"),
              (blind, WITHHELD), ("MAIL FROM:<a@client.example>", "250 Command MAIL OK")], [blind]),
            ("PLAIN succeeded, then mail", True,
             [("AUTH PLAIN " + plain("alice", ALICE_PW), "235 Authentication succeeded"),
              ("MAIL FROM:<a@client.example>", "250 Command MAIL OK"), ("QUIT", "221")],
             [plain("alice", ALICE_PW), ALICE_PW]),
        ]

    def test_line_after_auth_step_absent_from_logs_and_replies(self):
        for log_data in ("true", "some", "false"):
            srv = self.auth_server(log_data)
            replies, secrets = [], set()
            for name, ehlo, steps, hidden in self.cases():
                with self.subTest(log_data=log_data, case=name):
                    c = session(srv, "client.example" if ehlo else None, VIRT_WELCOME)
                    self.addCleanup(c.close)
                    for line, want in steps:
                        got = c.cmd(line)
                        replies += got
                        self.assertTrue(got and got[-1].startswith(want), (line, got))
                    c.close()
                    secrets.update(hidden)
            srv.stop()
            texts = log_files(srv)
            self.assertIn("trelk.log", texts)
            self.assertTrue([n for n in texts if n.startswith("ov")], texts.keys())  # the daily log
            for secret in secrets:
                for name, text in texts.items():
                    self.assertNotIn(secret.lower(), text.lower(), (log_data, name))
                self.assertFalse([r for r in replies if secret.lower() in r.lower()], secret)
            hack = texts.get("hacker.log", "")
            self.assertIn("Hacking attempt data withheld", hack)
            self.assertNotIn("Hacking attempt data:", hack)
            if log_data == "true":
                self.assertIn("<<< xxxx", texts["trelk.log"])  # the data log ran and masked
            self.assertIn("(line after AUTH not shown)", texts["trelk.log"])
            self.assertIn("Command from domain client.example [127.0.0.1]: mail FROM:<a@client.example>",
                          texts["trelk.log"])


class HackerLog(th.TrelkTestCase):
    def test_cap_moves_full_log_aside_once(self):
        srv = self.server(["log_level info"])
        hack, older = srv.path("work", "hacker.log"), srv.path("work", "hacker1.log")
        with open(hack, "wb") as f:
            f.truncate(4 * 1024 * 1024 - 100)
        srv.start()
        c = session(srv)
        self.addCleanup(c.close)
        for _ in range(20):
            self.assertEqual(c.cmd("X" * 300), [TOO_LONG])
        self.assertEqual(c.cmd("NOOP"), [NOOP_OK])
        self.assertGreaterEqual(os.path.getsize(older), 4 * 1024 * 1024)
        self.assertLess(os.path.getsize(older), 4 * 1024 * 1024 + 4096)
        self.assertLess(os.path.getsize(hack), 20 * 1024)
        with open(hack, encoding="latin-1") as f:
            self.assertTrue(f.read().startswith("Time "))
        self.assertEqual(len(srv.session_logged("Got invalid command line")), 20)
        self.assertEqual(srv.log().count("hacker.log reached"), 1)


class FixedNameFiles(th.TrelkTestCase):
    def test_logs_are_created_0640(self):
        srv = self.started()
        c = session(srv)
        self.addCleanup(c.close)
        self.assertEqual(c.cmd("Y" * 300), [TOO_LONG])
        c.close()
        srv.stop()
        daily = glob.glob(srv.path("log", "ov*.log"))
        self.assertEqual(len(daily), 1)
        for path in [srv.logname, srv.path("work", "hacker.log")] + daily:
            with self.subTest(os.path.basename(path)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_planted_links_are_left_alone(self):
        """hacker.log, newfie.tmp (truncation) and the notice file
        m_99999.tmp as links to outside files: no target changes."""
        srv = self.server(["relay_to remote.example", "max_msgsize 1", "log_level info"])
        targets = {}
        for name in ("hacker.log", "newfie.tmp", "m_99999.tmp"):
            target = os.path.join(srv.tmp, "target-" + name)
            with open(target, "w") as f:
                f.write("keep " + name + "\n")
            os.symlink(target, srv.path("work", name))
            targets[name] = target
        srv.start()
        c = session(srv, None)
        self.addCleanup(c.close)
        self.assertEqual(c.cmd("Z" * 300), [TOO_LONG])
        self.assertEqual(c.cmd("HELO client.example")[0][:3], "250")
        self.assertEqual(c.cmd("MAIL FROM:<a@client.example>")[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:<b@remote.example>")[0][:3], "250")
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send("Subject: big\r\n\r\n" + ("body line of some length\r\n" * 200) + ".\r\n")
        self.assertEqual(c.reply()[0][:3], "250")
        self.assertEqual(c.cmd("NOOP"), [NOOP_OK])
        self.assertIn("Incoming message too big", srv.log())
        for name, target in targets.items():
            with self.subTest(name):
                with open(target) as f:
                    self.assertEqual(f.read(), "keep " + name + "\n")
        self.assertTrue(os.path.islink(srv.path("work", "hacker.log")))


class RepliesAndSockets(th.TrelkTestCase):
    def test_busy_refusal_ends_in_crlf(self):
        srv = self.started(["tcp_max 20"])
        raw = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            self.addCleanup(s.close)
            data = b""
            while b"\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            raw.append(data)
        busy = [r for r in raw if r.startswith(b"451 ")]
        self.assertTrue(busy, raw)
        self.assertEqual(set(busy), {b"451 Sorry connections exceeded, try later\r\n"})
        for r in raw:
            self.assertTrue(r.endswith(b"\r\n") and b"\n" not in r[:-2], r)

    def test_listen_backlog_is_the_system_maximum(self):
        srv = self.started()
        with open("/proc/sys/net/core/somaxconn") as f:
            maximum = int(f.read())
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % srv.port], capture_output=True, text=True,
                             check=True).stdout.split()
        self.assertEqual(out[0], "LISTEN", out)
        self.assertEqual(int(out[2]), maximum)  # Send-Q of a listening socket: its backlog


class FatalExits(th.TrelkTestCase):
    def test_watch_file_failure_exits_1(self):
        srv = self.server()
        os.mkdir(srv.pidfile)  # nothing can create the pid file
        self.assertEqual(srv.run_to_end(), 1, srv.output())
        self.assertIn("*** FATAL *** Cannot create watch file:", srv.output())


if __name__ == "__main__":
    th.main()
