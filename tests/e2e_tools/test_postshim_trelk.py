"""postshim between local mail programs and the real trelk: Python's
subprocess with -t -oi, bsd-mailx with the stand-in bind-mounted over
/usr/sbin/sendmail (inside the test's mount namespace only), s-nail with
-Smta, cron's argument list and swaks driving -bs. A wrapper records each
caller's arguments. The drops of virt.example's users are read with
Python's mailbox module. Also: a piped -bs session, long header and body
lines byte for byte, -F, an unknown local user, a stopped trelk (the
message waits in trelk's spool directory and is sent once trelk runs), the
mailq name and the fake daemon (detached, keeping no descriptor it was
started with)."""

import email
import email.message
import email.policy
import mailbox
import os
import resource
import signal
import subprocess
import time

import tools_harness as h

OWNER = 43210
USERS = ("alice", "bob", "carol")


class PostshimTrelk(h.ToolsCase):
    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.tree, "spool")
        os.mkdir(self.spool)
        self.intake = os.path.join(self.tree, "intake")
        os.mkdir(self.intake, 0o755)
        h.write_file("/etc/orvane.conf", "sendmail_temp %s\nhost_domain test.example\nspool_dir %s\n"
                     % (self.spool, self.intake))
        self.wrap = h.wrapper(self.tree, h.POSTSHIM)

    def trelk(self, start=True):
        srv = self.server(port=25)
        pw = os.path.join(srv.tmp, "virt.passwd")
        h.write_file(pw, "".join("%s:x:1:1::%s:/bin/sh\n" % (u, srv.tmp) for u in USERS))
        os.chown(pw, OWNER, OWNER)
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"], "vdomain_passwd virt.example " + pw,
                        "spool_dir " + self.intake])
        if start:
            srv.start()
        return srv

    def drop_bytes(self, srv, user):
        """The drop file of user as it is stored (no mailbox module re-folding)."""
        with open(srv.path("drop", "vd_" + user), "rb") as f:
            return f.read()

    def messages(self, srv, user, n=1, timeout=20):
        """The messages of user's drop once it holds n of them."""
        path = srv.path("drop", "vd_" + user)

        def read():
            if not os.path.exists(path):
                return []
            box = mailbox.mbox(path, create=False)
            try:
                return [email.message_from_bytes(m.as_bytes(), policy=email.policy.compat32) for m in box]
            finally:
                box.close()
        self.assertTrue(h.th.wait_for(lambda: len(read()) >= n, timeout), "no mail for %s" % user)
        return read()

    def assertNoSpool(self):
        self.assertEqual(os.listdir(self.spool), [])

    def test_mail_programs(self):
        srv = self.trelk()
        env = dict(os.environ, HOME=self.tree, MAILRC="/dev/null")
        body = "first line\n.\n.x line\n..two dots\nlast line\n"
        # Python's subprocess, header recipients, a Bcc.
        m = email.message.EmailMessage()
        m["From"] = "Tester <tester@test.example>"
        m["To"] = "alice@virt.example"
        m["Cc"] = "Bob <bob@virt.example>"
        m["Bcc"] = "carol@virt.example"
        m["Subject"] = "from subprocess"
        m.set_content(body)
        p = subprocess.run([self.wrap, "-t", "-oi"], input=m.as_bytes(), env=env, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        for u in USERS:
            got = self.messages(srv, u)[0]
            self.assertEqual(got["Subject"], "from subprocess")
            self.assertEqual(got.get_payload(), body)
            self.assertIsNone(got["Bcc"])
            self.assertEqual(got["To"], "alice@virt.example")
        # bsd-mailx runs /usr/sbin/sendmail: the stand-in there, in this namespace only.
        h.bind_mount(self.wrap, "/usr/sbin/sendmail")
        try:
            p = subprocess.run(["bsd-mailx", "-s", "from mailx", "alice@virt.example"], input=b"mailx body\n.x\n",
                               env=env, capture_output=True, timeout=60)
        finally:
            h.umount("/usr/sbin/sendmail")
        self.assertEqual(p.returncode, 0, p.stderr)
        got = self.messages(srv, "alice", 2)[1]
        self.assertEqual(got["Subject"], "from mailx")
        self.assertEqual(got.get_payload(), "mailx body\n.x\n")
        # s-nail with the stand-in as its MTA.
        p = subprocess.run(["s-nail", "-n", "-Smta=" + self.wrap, "-s", "from s-nail", "bob@virt.example"],
                           input=b"s-nail body\n", env=env, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = self.messages(srv, "bob", 2)[1]
        self.assertEqual(got["Subject"], "from s-nail")
        self.assertEqual(got.get_payload(), "s-nail body\n")
        # cron's argument list and message.
        cron = ("From: root (Cron Daemon)\nTo: carol@virt.example\nSubject: Cron <root@vm> echo hi\n"
                "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nX-Cron-Env: <SHELL=/bin/sh>\n\nhi\n")
        p = subprocess.run([self.wrap, "-FCronDaemon", "-odi", "-oem", "-oi", "-t"], input=cron.encode(), env=env,
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        got = self.messages(srv, "carol", 2)[1]
        self.assertEqual(got["Subject"], "Cron <root@vm> echo hi")
        self.assertEqual(got.get_payload(), "hi\n")
        calls = h.recorded_calls(self.tree)
        self.assertEqual(len(calls), 4)
        self.assertEqual(calls[0], ["-t", "-oi"])
        self.assertEqual(calls[1], ["-i", "-t"])  # bsd-mailx: recipients from the header
        self.assertEqual(calls[2], ["-i", "--", "bob@virt.example"])  # s-nail: "--" before them
        self.assertEqual(calls[3], ["-FCronDaemon", "-odi", "-oem", "-oi", "-t"])
        self.assertNoSpool()

    def test_swaks_through_bs(self):
        srv = self.trelk()
        p = subprocess.run(["swaks", "--pipe", h.POSTSHIM + " -bs", "--to", "alice@virt.example",
                            "--from", "bob@virt.example", "--helo", "client.example",
                            "--header", "Subject: from swaks", "--body", "swaks body\n.x"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
        got = self.messages(srv, "alice")[0]
        self.assertEqual(got["Subject"], "from swaks")
        self.assertIn("swaks body", got.get_payload())
        self.assertIn("\n.x", got.get_payload())

    def test_unknown_user_and_stopped_server(self):
        srv = self.trelk()
        p = self.run_tool([h.POSTSHIM, "nobody@virt.example"], "Subject: lost\n\nbody\n")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Failed to send message to any users", p.stdout)
        self.assertIn("\nSubject: lost\n", self.dead_letter())  # kept, as mail programs do
        self.assertNoSpool()
        srv.stop()
        # With trelk down the message waits in its spool directory (never a
        # status 75 for a message nobody keeps) ...
        p = self.run_tool([h.POSTSHIM, "-t", "-fsender@test.example"],
                          "To: alice@virt.example\nSubject: later\n\nbody\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Could not connect to SMTP server", p.stdout)
        self.assertNoSpool()
        self.assertEqual(len(os.listdir(self.intake)), 1)
        # ... and is sent once, to alice alone, when trelk runs again.
        srv = self.trelk()
        got = self.messages(srv, "alice")
        self.assertEqual(got[0]["Subject"], "later")
        self.assertEqual(got[0].get_payload(), "body\n")
        self.assertTrue(h.th.wait_for(lambda: os.listdir(self.intake) == [], 20))
        time.sleep(3)  # further spool scans send nothing more
        self.assertEqual(len(self.messages(srv, "alice")), 1)
        for u in ("bob", "carol"):
            self.assertFalse(os.path.exists(srv.path("drop", "vd_" + u)))

    def test_piped_bs_session(self):
        srv = self.trelk()
        session = (b"HELO c\r\nMAIL FROM:<x@test.example>\r\nRCPT TO:<alice@virt.example>\r\nDATA\r\n"
                   b"Subject: piped\r\n\r\nthrough -bs\r\n.\r\nQUIT\r\n")
        p = subprocess.run(["sh", "-c", "cat | %s -bs" % h.POSTSHIM], input=session, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        codes = [l[:3] for l in p.stdout.decode().split("\r\n") if l[3:4] == " "]
        self.assertEqual(codes, [b"220"[:3].decode(), "250", "250", "250", "354", "250", "221"])
        got = self.messages(srv, "alice")[0]
        self.assertEqual((got["Subject"], got.get_payload()), ("piped", "through -bs\n"))
        # A message the server refuses: every reply still relayed, status 1.
        session = (b"HELO c\r\nMAIL FROM:<x@test.example>\r\nRCPT TO:<nobody@virt.example>\r\nDATA\r\n"
                   b"Subject: refused\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        p = subprocess.run([h.POSTSHIM, "-bs"], input=session, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"\r\n221 ", p.stdout)

    def test_long_lines_and_full_name(self):
        srv = self.trelk()
        refs = "References: " + " ".join("<%03d.thread@test.example>" % i for i in range(35))
        refs = refs[:881]
        self.assertEqual(len(refs), 881)
        body_line = "+" + "x" * 1999
        msg = ("To: bob@virt.example\n%s\nSubject: after the long one\nX-Last: yes\n\nfirst\n%s\nlast\n"
               % (refs, body_line))
        p = self.run_tool([h.POSTSHIM, "-t", "-oi", "-F", "Cron Daemon"], msg)
        self.assertEqual(p.returncode, 0, p.stdout)
        got = self.messages(srv, "bob")[0]
        raw = self.drop_bytes(srv, "bob")
        self.assertIn(b"\n" + refs.encode() + b"\n", raw)
        self.assertIn(b"\n\nfirst\n" + body_line.encode() + b"\nlast\n", raw)
        self.assertEqual((got["Subject"], got["X-Last"]), ("after the long one", "yes"))
        self.assertEqual(got["From"], '"Cron Daemon" <root@test.example>')
        self.assertRegex(got["Date"], r"^\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertRegex(got["Message-ID"], r"^<.+@test\.example>$")

    def test_program_names(self):
        srv = self.trelk()
        mailq = os.path.join(self.tree, "mailq")
        os.symlink(h.POSTSHIM, mailq)
        os.mkdir(os.path.join(self.tree, "mailq.d"))
        other = os.path.join(self.tree, "mailq.d", "sendmail")
        os.symlink(h.POSTSHIM, other)
        with subprocess.Popen([mailq], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as p:  # stdin stays open
            out = p.stdout.read()
            self.assertEqual(p.wait(10), 0)
        self.assertEqual(out, b"Use: trelkctl s\n")
        newaliases = os.path.join(self.tree, "newaliases")
        os.symlink(h.POSTSHIM, newaliases)
        for argv in ([newaliases], [h.POSTSHIM, "-bi"]):
            p = self.run_tool(argv)
            self.assertEqual((p.returncode, p.stdout), (0, b""))
        p = self.run_tool([h.POSTSHIM, "-bq"])
        self.assertEqual((p.returncode, p.stdout), (0, b"Use: trelkctl s\n"))
        # Only the base name counts: a directory named mailq.d changes nothing.
        p = self.run_tool([other, "alice@virt.example"], "Subject: not mailq\n\nbody\n")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(self.messages(srv, "alice")[0]["Subject"], "not mailq")

    def test_fake_daemon(self):
        # It is started holding two descriptors it must not keep: a low one
        # and one above 1023.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        high = 1100
        if hard != resource.RLIM_INFINITY and hard <= high:
            self.skipTest("descriptor limit %d" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, high + 1), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        r, w = os.pipe()
        os.dup2(w, high)
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        self.addCleanup(os.close, high)
        p = subprocess.run([h.POSTSHIM, "-bd"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           pass_fds=(w, high), cwd=self.tree, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertRegex(p.stdout.decode(), r"^Running as a fake daemon pid = \d+\n$")
        pidfile = "/var/run/sendmail.pid"
        self.assertTrue(h.th.wait_for(lambda: h.read_file(pidfile).endswith("\n"), 10))
        pid = int(h.read_file(pidfile))
        os.kill(pid, 0)  # the detached child runs
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:2], [h.POSTSHIM.encode(), b"-bd"])
        self.assertEqual(os.getsid(pid), pid)
        fds = os.listdir("/proc/%d/fd" % pid)
        self.assertEqual(sorted(int(f) for f in fds), [0, 1, 2])
        for f in fds:
            self.assertEqual(os.readlink("/proc/%d/fd/%s" % (pid, f)), "/dev/null")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(h.th.wait_for(lambda: h.read_file("/proc/%d/cmdline" % pid) == "", 10))


if __name__ == "__main__":
    h.enter_namespaces()
    h.th.main()
