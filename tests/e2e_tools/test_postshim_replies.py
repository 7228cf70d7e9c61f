"""postshim against a recording SMTP peer with scripted replies: whole and
multi-line replies across reads, 251 and 4xx answers, a DATA not answered
354, silence, the exit statuses, dot-stuffing, the recipients of -t and
the refusal of line breaks in addresses. A message the server did not take
is kept: in the spool directory for later when it could not take it now,
else in dead.letter (status 1). The spool never outlives a run."""

import os
import pwd
import signal
import subprocess
import time

import tools_harness as h

SENDER = "<tester@test.example>"
MSG = "Subject: recorded\n\nline one\n.dotted\nlast\n"


class PostshimReplies(h.ToolsCase):
    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.tree, "spool")
        os.mkdir(self.spool)
        self.intake = os.path.join(self.tree, "intake")
        os.mkdir(self.intake, 0o755)
        self.conf(["sendmail_temp " + self.spool, "host_domain test.example", "spool_dir " + self.intake])

    def conf(self, lines):
        h.write_file("/etc/orvane.conf", "\n".join(lines) + "\n")

    def postshim(self, args, stdin=MSG, **kw):
        p = self.run_tool([h.POSTSHIM, "-host", "127.0.0.1", "-f", SENDER] + args, stdin, **kw)
        self.assertEqual(os.listdir(self.spool), [], "spool left behind")
        return p

    def test_replies_and_status(self):
        split = [(0, b"25"), (0.3, b"0-first part\r\n250"), (0.3, b" last part\r\n")]
        cases = [
            # name, replies, args, status, commands after HELO, message sent, where it is kept
            ("multi-line and split", {"greeting": "220-one\n220-two\n220 three", "HELO": split, "RCPT": split},
             ["a@x.example"], 0, ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", ".", "QUIT"], True, None),
            ("251 not accepted", {"RCPT": ["251 will forward", h.OK]}, ["a@x.example", "b@x.example"], 0,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "RCPT TO:<b@x.example>", "DATA", ".", "QUIT"], True,
             None),
            ("251 only", {"RCPT": "251 will forward"}, ["a@x.example"], 1,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "QUIT"], False, "dead"),
            ("4xx to MAIL", {"MAIL": "451 later"}, ["a@x.example"], 0, ["MAIL FROM:" + SENDER, "QUIT"], False,
             "intake"),
            ("5xx to MAIL", {"MAIL": "553 no"}, ["a@x.example"], 1, ["MAIL FROM:" + SENDER, "QUIT"], False, "dead"),
            # The To: line names b too, which the intake would send to again.
            ("4xx to RCPT", {"RCPT": ["450 busy", "550 unknown"]}, ["a@x.example", "b@x.example"], 1,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "RCPT TO:<b@x.example>", "QUIT"], False, "dead"),
            ("4xx to one RCPT", {"RCPT": ["450 busy", "550 unknown"]}, ["-t"], 0,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "QUIT"], False, "intake"),
            ("DATA not 354", {"DATA": "250 what"}, ["a@x.example"], 1,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", "QUIT"], False, "dead"),
            ("4xx to the dot", {".": "452 full"}, ["a@x.example"], 0,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", ".", "QUIT"], True, "intake"),
            ("5xx to the dot", {".": "554 spam"}, ["a@x.example"], 1,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", ".", "QUIT"], True, "dead"),
            ("greeting 421", {"greeting": "421 go away"}, ["a@x.example"], 0, None, False, "intake"),
            ("no reply to the dot", {".": None}, ["a@x.example"], 0,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", "."], True, "intake"),
            ("late greeting", {"greeting": [(3, b"220 slow\r\n")]}, ["a@x.example"], 0,
             ["MAIL FROM:" + SENDER, "RCPT TO:<a@x.example>", "DATA", ".", "QUIT"], True, None),
        ]
        for name, replies, args, status, cmds, sent, kept in cases:
            with self.subTest(name):
                rec = self.recorder(replies, hold=2)
                self.addCleanup(rec.close)
                stdin = MSG if "-t" not in args else "To: a@x.example\n" + MSG
                p = self.postshim(args, stdin)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertTrue(rec.wait_sessions(1))
                s = rec.sessions[0]
                if cmds is not None:
                    self.assertEqual(s["commands"][0], "HELO test.example")
                    self.assertEqual(s["commands"][1:], cmds)
                self.assertEqual(s["message"] is not None, sent)
                if sent:
                    self.assertIn("..dotted", s["message"])
                if name == "251 only":
                    self.assertIn(b"Failed to send message to any users", p.stdout)
                files = os.listdir(self.intake)
                dead = self.dead_letter()
                if kept == "intake":
                    self.assertEqual(len(files), 1, files)
                    self.assertRegex(files[0], r"^postshim\..*\.eml$")
                    text = h.read_file(os.path.join(self.intake, files[0]))
                    self.assertTrue(text.startswith("Return-Path: %s\n" % SENDER), text)
                    self.assertIn("\nSubject: recorded\n", text)
                    self.assertIn("\n\nline one\n.dotted\nlast\n", text)
                    self.assertIn(b"sent from there", p.stderr)
                    os.unlink(os.path.join(self.intake, files[0]))
                else:
                    self.assertEqual(files, [])
                if kept == "dead":
                    self.assertRegex(dead, r"^From tester@test\.example \w{3} \w{3} ")
                    self.assertIn("\nSubject: recorded\n", dead)
                    self.assertIn(b"saved in " + self.tree.encode() + b"/dead.letter", p.stderr)
                    os.unlink(os.path.join(self.tree, "dead.letter"))
                else:
                    self.assertEqual(dead, "")
                rec.close()

    def test_kept_without_spool_directory(self):
        # No spool_dir, nothing listening: dead.letter, in the working
        # directory when there is no home to write to.
        self.conf(["sendmail_temp " + self.spool, "host_domain test.example"])
        p = self.postshim(["r@x.example"])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Could not connect to SMTP server 127.0.0.1 25", p.stdout)
        self.assertIn(b"no spool_dir is set", p.stderr)
        self.assertIn("\nSubject: recorded\n", self.dead_letter())
        cwd = os.path.join(self.tree, "cwd")
        os.mkdir(cwd)
        p = self.postshim(["r@x.example"], env={"HOME": os.path.join(self.tree, "no-such-home")}, cwd=cwd)
        self.assertEqual(p.returncode, 1)
        self.assertIn("\nSubject: recorded\n", h.read_file(os.path.join(cwd, "dead.letter")))

    def test_no_recipient_anywhere(self):
        rec = self.recorder()
        p = self.postshim([], stdin="Subject: nobody\n\nbody\n")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Failed to send message to any users", p.stdout)
        self.assertTrue(rec.wait_sessions(1))
        self.assertEqual(rec.sessions[0]["commands"], ["HELO test.example", "MAIL FROM:" + SENDER, "QUIT"])

    def test_header_recipients_bcc_and_dots(self):
        cases = [
            # args, message, RCPT lines, message lines sent
            (["-t"], "To: a@x.example, b@x.example\nBcc: c@x.example\nSubject: s\n\n.x\n.\nafter\n",
             ["<a@x.example>", "<b@x.example>", "<c@x.example>"],
             ["To: a@x.example, b@x.example", "Subject: s", "From: " + SENDER, "", "..x"]),
            (["-oi", "-t"], "To: a@x.example\nSubject: s\n\n.\n.x\n",
             ["<a@x.example>"], ["To: a@x.example", "Subject: s", "From: " + SENDER, "", "..", "..x"]),
            (["r@x.example"], "hello\n", ["<r@x.example>"], ["From: " + SENDER, "To: <r@x.example>", "", "hello"]),
            (["-mailfromenv@x.example", "r@x.example"], "Subject: s\n\nb\n", ["<r@x.example>"], None),
            (["-mailfrom", "r@x.example"], "Subject: s\n\nb\n", ["<r@x.example>"], None),
            (["--", "-r@x.example"], "Subject: s\n\nb\n", ["<-r@x.example>"], None),
            (["-f", "<>", "r@x.example"], "hello\n", ["<r@x.example>"],
             ["From: " + SENDER, "To: <r@x.example>", "", "hello"]),
            (["-f", "", "r@x.example"], "hello\n", ["<r@x.example>"], None),
            (["-F", "Full Name", "-odi", "-oem", "-B", "8BITMIME", "r@x.example"], "Subject: s\n\nb\n",
             ["<r@x.example>"], None),
            (["bad\r\naddr@x.example", "r@x.example"], "Subject: s\n\nb\n", ["<r@x.example>"], None),
        ]
        for args, msg, rcpts, lines in cases:
            with self.subTest(args=args):
                rec = self.recorder()
                p = self.postshim(args, stdin=msg)
                self.assertEqual(p.returncode, 0, p.stdout)
                self.assertTrue(rec.wait_sessions(1))
                s = rec.sessions[0]
                self.assertEqual([c[8:] for c in s["commands"] if c.startswith("RCPT TO:")], rcpts)
                if lines is not None:
                    self.assertEqual(h.without_added(s["message"]), lines)
                header = s["message"][:s["message"].index("")]
                self.assertEqual(len([l for l in header if l.startswith("Date: ")]), 1, header)
                self.assertEqual(len([l for l in header if l.startswith("Message-ID: <")]), 1, header)
                if "-F" in args:
                    self.assertIn('From: "Full Name" ' + SENDER, header)
                mail = [c for c in s["commands"] if c.startswith("MAIL FROM:")]
                if args[0].startswith("-mailfrom"):
                    self.assertEqual(mail, ["MAIL FROM:<env@x.example>" if args[0] != "-mailfrom" else "MAIL FROM:<>"])
                elif args[0] == "-f":  # the null sender
                    self.assertEqual(mail, ["MAIL FROM:<>"])
                else:
                    self.assertEqual(mail, ["MAIL FROM:" + SENDER])
                rec.close()

    def test_sender_with_line_break_ends_before_connecting(self):
        rec = self.recorder()
        p = self.run_tool([h.POSTSHIM, "-host", "127.0.0.1", "-f", "a@x\r\nRCPT TO:<evil@x>", "r@x.example"], MSG)
        self.assertEqual(p.returncode, 1)
        time.sleep(0.5)
        self.assertEqual(rec.sessions, [])
        self.assertEqual(os.listdir(self.spool), [])

    def test_port_from_configuration_and_default_sender(self):
        rec = self.recorder(port=2525)
        self.conf(["sendmail_temp " + self.spool, "host_domain conf.example", "TRELK_PORT 2525"])
        p = self.run_tool([h.POSTSHIM, "r@x.example"], MSG)  # the local host name, the login name
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertTrue(rec.wait_sessions(1))
        s = rec.sessions[0]
        self.assertEqual(s["commands"][:2], ["HELO conf.example", "MAIL FROM:<root@conf.example>"])
        name = pwd.getpwuid(0).pw_gecos.split(",")[0]
        self.assertIn('From: "%s" <root@conf.example>' % name if name else "From: <root@conf.example>", s["message"])

    def test_configuration_as_the_servers_read_it(self):
        """The configuration is read as the servers read it: an #include
        file counts, a long line is one line (its tail is no key line of its
        own), a long directory name is whole, and /etc/mail_server.id may
        name another file."""
        rec = self.recorder(port=2525)
        deep = os.path.join(self.spool, "a-rather-long-directory-name-for-temporary-files" * 3)
        os.mkdir(deep)
        inc = h.write_file(os.path.join(self.tree, "tools.inc"), "TRELK_PORT 2525\nhost_domain inc.example\n")
        lines = ["# " + "x" * 97 + " TRELK_PORT 2526", "sendmail_temp " + deep, "#include " + inc]
        env = dict(os.environ, HOME=self.tree)
        for n, conf in enumerate(("/etc/orvane.conf", "/etc/other.conf"), 1):
            with self.subTest(conf=conf):
                if conf != "/etc/orvane.conf":
                    h.write_file("/etc/mail_server.id", "config other.conf\n")
                    self.addCleanup(os.unlink, "/etc/mail_server.id")
                    self.conf(["TRELK_PORT 2526"])  # no longer the file named
                h.write_file(conf, "\n".join(lines) + "\n")
                p = subprocess.Popen([h.POSTSHIM, "r@x.example"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.tree, env=env)
                p.stdin.write(MSG.encode())
                p.stdin.flush()
                self.assertTrue(h.th.wait_for(lambda: os.listdir(deep), 10))  # the spool is there
                out, err = p.communicate(timeout=30)  # closes the input
                self.assertEqual(p.returncode, 0, (out, err))
                self.assertTrue(rec.wait_sessions(n))
                self.assertEqual(rec.sessions[n - 1]["commands"][:2],
                                 ["HELO inc.example", "MAIL FROM:<root@inc.example>"])
                self.assertEqual(os.listdir(deep), [])

    def test_no_connection_and_no_unique_spool(self):
        p = self.postshim(["r@x.example"])  # nothing listens on port 25: kept for the server
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Could not connect to SMTP server 127.0.0.1 25", p.stdout)
        self.assertEqual(len(os.listdir(self.intake)), 1)
        self.conf(["sendmail_temp " + os.path.join(self.tree, "missing")])
        p = self.run_tool([h.POSTSHIM, "-host", "127.0.0.1", "r@x.example"], MSG)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"missing/orvane", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "orvane.tmp")))

    def test_spool_removed_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig=sig):
                p = subprocess.Popen([h.POSTSHIM, "-host", "127.0.0.1", "r@x.example"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, cwd=self.tree)
                p.stdin.write(b"Subject: half\n\nstill writing\n")
                p.stdin.flush()
                self.assertTrue(h.th.wait_for(lambda: os.listdir(self.spool), 10))
                p.send_signal(sig)
                self.assertEqual(p.wait(10), -sig)
                p.stdin.close()
                self.assertEqual(os.listdir(self.spool), [])

    def test_relay_bs(self):
        # Line ends are converted on the byte stream: a CR ending one read
        # and the LF starting the next are one CR LF; a lone LF becomes CR LF.
        rec = self.recorder()
        p = subprocess.Popen([h.POSTSHIM, "-bs"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.tree)
        self.assertTrue(h.th.wait_for(lambda: rec.sessions, 10))
        p.stdin.write(b"HELO relay.example\r")
        p.stdin.flush()
        time.sleep(0.5)
        p.stdin.write(b"\nNOOP\nQUIT\r\n")
        p.stdin.flush()
        out = p.stdout.read()
        self.assertEqual(p.wait(10), 0)
        p.stdin.close()
        p.stdout.close()
        self.assertEqual(rec.sessions[0]["commands"], ["HELO relay.example", "NOOP", "QUIT"])
        self.assertEqual(out, b"220 recorder ready\r\n250 ok\r\n250 ok\r\n221 bye\r\n")
        rec.close()
        # After standard input ended the relay waits for the replies still
        # owed, until the server closes ...
        rec = self.recorder({"greeting": None}, hold=3)
        t0 = time.monotonic()
        p = self.run_tool([h.POSTSHIM, "-bs"], "HELO x\n", timeout=20)
        self.assertEqual((p.returncode, p.stdout), (0, b""))  # no message was passed on
        self.assertGreater(time.monotonic() - t0, 2.5)
        rec.close()
        # ... and when the server closes while standard input stays open.
        rec = self.recorder({"HELO": "421 closing"})
        with subprocess.Popen([h.POSTSHIM, "-bs"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as p:
            p.stdin.write(b"HELO x\r\nQUIT\r\n")
            p.stdin.flush()
            t0 = time.monotonic()
            self.assertEqual(p.wait(10), 0)
            self.assertLess(time.monotonic() - t0, 5)
        rec.close()
        p = self.run_tool([h.POSTSHIM, "-bs"], "HELO x\n")  # nothing listens now
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Could not connect to SMTP server", p.stdout)

    def test_debug_copy(self):
        rec = self.recorder()
        p = self.postshim(["-debug", "r@x.example"])
        self.assertEqual(p.returncode, 0)
        dbg = os.path.join(self.tree, "sendmail.debug")
        text = h.read_file(dbg)
        for want in ("Using temp file (%s/orvane" % self.spool, "Open socket to (127.0.0.1:25)", "Waiting for welcome",
                     "<-- 220 recorder ready", "--> MAIL FROM:%s" % SENDER, "--> ..dotted", "Sending terminating dot"):
            self.assertIn(want, text)
        self.assertEqual(os.stat(dbg).st_mode & 0o777, 0o600)
        rec.close()

    def test_call_log(self):
        rec = self.recorder()
        log = "/usr/local/orvane/sendmail.log"
        if os.path.exists(log):
            os.unlink(log)
        p = self.postshim(["-oi", "r@x.example"])
        self.assertEqual(p.returncode, 0)
        text = h.read_file(log)
        lines = text.split("\n")
        self.assertRegex(lines[0], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertEqual(lines[1], " root %s -host 127.0.0.1 -f %s -oi r@x.example " % (h.POSTSHIM, SENDER))
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        rec.close()


if __name__ == "__main__":
    h.enter_namespaces()
    h.th.main()
