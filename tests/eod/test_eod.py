"""End-to-end tests of the end of a message through the real trelk: an
accepted message is queued and its work files are gone; local recipients
(users of a virtual domain's passwd file) are delivered into their drops,
a failed local delivery is reported by an immediate notification (parsed
with Python's email package), a success report is in the queue by the
time of the reply, and a single recipient whose delivery fails
for now is answered 450; the message
process sees the work file and its envelope, its exit code can refuse the
message, and one that hangs is killed at the incoming idle time-out and
the message refused for now; after every final reply the session takes
the next MAIL without RSET. Remote recipients are accepted through
relay_to."""

import glob
import os
import sys
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

OK = "250 Command DATA Processed mail data Ok"
BASE = ["relay_to remote.example"]


queue_files = th.queue_files


def work_files(srv):
    return sorted(n for n in glob.glob(srv.path("work", "m_*")) if "99999" not in n)


notifications = th.notifications


class EodCase(th.TrelkTestCase):
    def local_server(self, extra=()):
        """A server whose virtual domain virt.example has the users alice and bob."""
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::/home/bob:/bin/sh"])
        srv.write_conf(BASE + ["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                               "vdomain_passwd virt.example " + pw] + list(extra))
        return srv

    def drop(self, srv, user):
        return srv.drop_text("vd_" + user)

    def script(self, srv, name, body):
        return srv.script(name, body)

    def session(self, srv):
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:3], "220")
        self.assertEqual(c.cmd("HELO h.example")[0][:3], "250")
        return c

    def send(self, c, body, rcpts=("<bob@remote.example>",), sender="<s@client.example>", timeout=15):
        """One transaction; the reply to the message data."""
        self.assertEqual(c.cmd("MAIL FROM:" + sender)[0][:3], "250")
        for r in rcpts:
            self.assertEqual(c.cmd("RCPT TO:" + r)[0][:3], "250")
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send(body.replace("\n", "\r\n") + "\r\n.\r\n")
        return c.reply(timeout)

    def test_accepted_message_is_queued(self):
        srv = self.started(BASE)
        c = self.session(srv)
        self.assertEqual(self.send(c, "Subject: queued one\n\nthe body"), [OK])
        files = th.wait_for(lambda: queue_files(srv), 5)
        self.assertTrue(files)
        texts = []
        for name in files:
            with open(name, encoding="latin-1") as f:
                texts.append(f.read())
        self.assertTrue(any("Subject: queued one\n" in t and "\nthe body\n" in t for t in texts), texts)
        self.assertEqual(work_files(srv), [])
        # The transaction is over: the next one needs no RSET.
        self.assertEqual(self.send(c, "Subject: queued two\n\nmore"), [OK])
        self.assertEqual(c.cmd("QUIT")[0][:3], "221")

    def test_message_process_sees_file_envelope_and_environment(self):
        srv = self.server(BASE)
        out = os.path.join(srv.tmp, "seen")
        prog = self.script(srv, "copy.sh",
                           'f="$1"\ncp "$f" %s.tmp\ncp "${f%%.tmp}.env" %s.env\n'
                           'printf "%%s|%%s" "$MAILFROM" "$RCPTTO" > %s.vars\nexit 0' % (out, out, out))
        srv.write_conf(BASE + ["message_process %s $FILE" % prog, "message_process_action 0 accept"])
        srv.start()
        c = self.session(srv)
        self.assertEqual(self.send(c, "Subject: seen\n\nbody", ("<bob@remote.example>", "<cy@remote.example>")),
                         [OK])
        with open(out + ".tmp", encoding="latin-1") as f:
            text = f.read()
        self.assertTrue(text.startswith("Received: "), text)
        self.assertIn("\nSubject: seen\n\nbody\n", text)
        # The envelope and RCPTTO list the recipient chain in its (shared) order.
        with open(out + ".env") as f:
            env = f.read().splitlines()
        self.assertEqual(env[0], "From: <s@client.example>")
        self.assertEqual(sorted(env[1:]), ["To: <bob@remote.example>", "To: <cy@remote.example>"])
        with open(out + ".vars") as f:
            sender, rcptto = f.read().split("|")
        self.assertEqual(sender, "<s@client.example>")
        self.assertEqual(rcptto, ", ".join(line[4:] for line in env[1:]))

    def test_exit_codes_refuse_and_the_session_goes_on(self):
        srv = self.server(BASE)
        prog = self.script(srv, "judge.sh", 'grep -q "^Subject: spam" "$1" && exit 4\nexit 0')
        srv.write_conf(BASE + ["message_process %s $FILE" % prog,
                               "message_process_action 4 reject Not wanted here,0 accept"])
        srv.start()
        c = self.session(srv)
        self.assertEqual(self.send(c, "Subject: spam\n\nbuy"), ["570 Not wanted here"])
        self.assertEqual(self.send(c, "Subject: ham\n\nhello"), [OK])
        self.assertEqual(work_files(srv), [])

    def test_hanging_message_process_is_killed(self):
        srv = self.server(BASE)
        pidfile = os.path.join(srv.tmp, "pid")
        prog = self.script(srv, "hang.sh", "echo $$ > %s\nexec sleep 60" % pidfile)
        srv.write_conf(BASE + ["message_process %s $FILE" % prog, "message_process_action * accept",
                               "tcp_timeout_in 3", "authent_timeout 1"])
        srv.start()
        c = self.session(srv)
        t0 = time.monotonic()
        self.assertEqual(self.send(c, "Subject: slow\n\nbody", timeout=20),
                         ["451 Command DATA Message processor failed. Please try again later"])
        self.assertLess(time.monotonic() - t0, 15)
        with open(pidfile) as f:
            pid = int(f.read())
        self.assertTrue(th.wait_for(lambda: not os.path.exists("/proc/%d" % pid), 5))
        self.assertEqual(queue_files(srv), [])
        self.assertEqual(self.send(c, "Subject: next\n\nbody", timeout=20)[0][:3], "451")


    def test_local_recipients_are_delivered(self):
        srv = self.local_server()
        srv.start()
        c = self.session(srv)
        self.assertEqual(self.send(c, "Subject: to the drops\n\nhello both",
                                   ("<alice@virt.example>", "<bob@virt.example>", "<bob@remote.example>")), [OK])
        for user in ("alice", "bob"):
            text = self.drop(srv, user)
            self.assertTrue(text.startswith("From s@client.example  "), text)
            self.assertIn("Subject: to the drops\n", text)
            self.assertIn("\nhello both\n", text)
        self.assertEqual(len(queue_files(srv)), 1)
        self.assertEqual(notifications(srv), [])
        self.assertEqual(work_files(srv), [])

    def test_failed_local_delivery_is_notified_at_once(self):
        srv = self.local_server(["drop_max 1", "bounce_maxlen 1"])
        with open(srv.path("drop", "vd_alice"), "w") as f:
            f.write("x" * 2048)
        srv.start()
        c = self.session(srv)
        body = "Subject: too big for alice\n\n" + "\n".join("line %04d %s" % (i, "y" * 60) for i in range(40))
        self.assertEqual(c.cmd("MAIL FROM:<s@client.example> RET=FULL ENVID=E-1")[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:<alice@virt.example>")[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:<bob@virt.example> NOTIFY=SUCCESS")[0][:3], "250")
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send(body.replace("\n", "\r\n") + "\r\n.\r\n")
        self.assertEqual(c.reply(15), [OK])
        self.assertIn("Subject: too big for alice\n", self.drop(srv, "bob"))
        notes = th.wait_for(lambda: notifications(srv), 5)
        self.assertEqual(len(notes), 1)
        n = notes[0]
        self.assertEqual(n["To"], "<s@client.example>")
        self.assertEqual(n["From"], "POSTMASTER@virt.example")
        self.assertEqual(n["Subject"], "Mail status report")
        self.assertEqual(n.get_param("report-type"), "delivery-status")
        text, status, original = n.get_payload()
        self.assertEqual(text.get_content_type(), "text/plain")
        lines = text.get_payload().splitlines()
        self.assertIn("Your message could not be delivered to the following address:", lines)
        self.assertIn("<alice@virt.example>: Recipient exceeded dropfile size quota", lines)
        self.assertIn("Your message to the following address was successfully delivered.", lines)
        self.assertIn("<bob@virt.example>", lines)
        self.assertEqual(status.get_content_type(), "message/delivery-status")
        groups = status.get_payload()
        self.assertEqual(groups[0]["Reporting-MTA"], "dns; virt.example")
        self.assertEqual(groups[0]["Original-Envelope-Id"], "E-1")
        actions = sorted((g["Action"], g["Status"], g["Diagnostic-Code"]) for g in groups[1:])
        self.assertEqual(actions, [("delivered", "2.5.0", "smtp; 250"), ("failed", "5.5.0", "smtp; 550")])
        self.assertEqual(original.get_content_type(), "message/rfc822")
        inner = original.get_payload()[0]
        self.assertEqual(inner["Subject"], "too big for alice")
        # RET=FULL: the body up to bounce_maxlen (1 kilobyte), then the cut mark.
        self.assertIn("line 0000", inner.get_payload())
        self.assertIn("--------------Copy of message truncated at 1024 bytes--------------", inner.get_payload())
        self.assertNotIn("line 0039", inner.get_payload())

    def test_success_report_is_queued_before_the_reply(self):
        srv = self.local_server()
        srv.start()
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:<s@client.example>")[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:<bob@virt.example> NOTIFY=SUCCESS")[0][:3], "250")
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send("Subject: report it\r\n\r\nbody\r\n.\r\n")
        self.assertEqual(c.reply(15), [OK])
        # Read at once: by the reply the report's pair is in the queue under
        # its own names, and its work file is gone.
        notes = notifications(srv)
        self.assertEqual(len(notes), 1)
        self.assertEqual(notes[0]["Subject"], "Mail status report")
        self.assertEqual(notes[0]["To"], "<s@client.example>")
        itm = queue_files(srv)[0]
        with open(itm[:-len(".itm")] + ".idx") as f:
            self.assertIn("fwd: <s@client.example> ", f.read())
        self.assertEqual(glob.glob(srv.path("work", "m_*")), [])
        self.assertIn("Subject: report it\n", self.drop(srv, "bob"))
        self.assertEqual(c.cmd("QUIT")[0][:3], "221")

    def test_single_recipient_failing_for_now_is_answered_450(self):
        srv = self.local_server()
        os.makedirs(srv.path("drop", "vd_alice"))  # a drop that cannot be opened as a file
        srv.start()
        c = self.session(srv)
        self.assertEqual(self.send(c, "Subject: not now\n\nbody", ("<alice@virt.example>",), timeout=30),
                         ["450 Command DATA Delivery failed. Please try again"])
        self.assertEqual(notifications(srv), [])
        self.assertEqual(queue_files(srv), [])
        self.assertEqual(work_files(srv), [])
        self.assertEqual(self.send(c, "Subject: elsewhere\n\nbody", ("<bob@virt.example>",)), [OK])


if __name__ == "__main__":
    th.main()
