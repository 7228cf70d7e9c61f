"""orvreply and orvsift run directly against a recording SMTP peer: the
reply forms of orvreply, its bounce, list and robot tests, the history
files and the 251 answer; orvsift's rewritten envelope, the feed sent as
it comes, multi-line and split replies, refusals answered with QUIT at
once, 4xx, a slow server and the usage texts."""

import os
import shutil
import time

import tools_harness as h

INCOMING = ("From: Joe Sender <joe@x.example>\nTo: Box <box@here.example>\nSubject: question\n"
            "X-Rcpt-To: <box@here.example>\n\nbody line\n")
REPLY = "Thanks for your mail.\n.dotted line\nBye\n"
# Reply-file lines of 998 bytes and beyond go out whole, the one cut where
# a short reader would split it beginning with a dot.
LONG = ["w" * 998, "v" * 498 + "." + "u" * 1500]


class OrvreplyRuns(h.ToolsCase):
    def setUp(self):
        super().setUp()
        self.tool = self.copy_tool(h.ORVREPLY)
        self.reply = h.write_file(os.path.join(self.tree, "reply.txt"), REPLY)
        self.hist = os.path.join(self.tree, "hist")
        self.conf()

    def conf(self, extra=()):
        h.write_file("/etc/orvreply.conf", "\n".join(["smtphost 127.0.0.1", "smtpport 2526"] + list(extra)) + "\n")

    def run_reply(self, args, msg=INCOMING, env=None, fresh=True):
        """One run; with fresh, the history of earlier runs is forgotten
        (a sender gets one reply a week, history setting or not)."""
        if fresh:
            shutil.rmtree("/usr/local/orvane/respond_work", ignore_errors=True)
        return self.run_tool([self.tool] + args, msg, env=env)

    def test_plain_reply(self):
        cases = [
            # args, message, RCPT, message lines
            ([self.reply], INCOMING, "<joe@x.example>",
             ["From: autoresponder@" + os.uname().nodename, "To: <joe@x.example>", "Subject: Auto-Responder",
              "X-From:  Joe Sender <joe@x.example>", "X-Autoresponder: Orvreply", "",
              "Thanks for your mail.", "..dotted line", "Bye"]),
            ([self.reply, "-echo", "-from", "me@here.example\r\nBcc: evil@x"],
             "from: joe@x.example\nReply-To: Other <Back@x.example>\nSubject: question\n\nb\n", "<Back@x.example>",
             ["From: me@here.example", "To: <Back@x.example>", "Subject:  question",
              "X-From:  joe@x.example", "X-Autoresponder: Orvreply", "",
              "Thanks for your mail.", "..dotted line", "Bye"]),
            ([self.reply, "-subject", "Away\nBcc: evil@x"], INCOMING, "<joe@x.example>", None),
            ([h.write_file(os.path.join(self.tree, "long.txt"), "\n".join(LONG) + "\n")], INCOMING,
             "<joe@x.example>",
             ["From: autoresponder@" + os.uname().nodename, "To: <joe@x.example>", "Subject: Auto-Responder",
              "X-From:  Joe Sender <joe@x.example>", "X-Autoresponder: Orvreply", ""] + LONG),
        ]
        for args, msg, rcpt, lines in cases:
            with self.subTest(args=args):
                rec = self.recorder(port=2526)
                p = self.run_reply(args, msg, env={"MAILFROM": "<joe@x.example>"})
                self.assertEqual(p.returncode, 0, p.stdout)
                self.assertTrue(rec.wait_sessions(1))
                s = rec.sessions[0]
                self.assertEqual(s["commands"][0], "HELO " + os.uname().nodename)
                self.assertEqual(s["commands"][1:], ["MAIL FROM:<>", "RCPT TO:" + rcpt, "DATA", ".", "QUIT"])
                header = h.header_of(s["message"])
                self.assertIn("Auto-Submitted: auto-replied", header)
                self.assertEqual(len([l for l in header if l.startswith("Date: ")]), 1)
                self.assertEqual(len([l for l in header if l.startswith("Message-ID: <")]), 1)
                if lines:
                    self.assertEqual(h.without_added(s["message"]), lines)
                else:
                    self.assertIn("Subject: Away", s["message"])
                    self.assertFalse(any(l.startswith("Bcc") for l in s["message"]))
                rec.close()

    def test_own_header_reply(self):
        html = h.write_file(os.path.join(self.tree, "html.txt"),
                            "Subject: Out of office\nhtml=on\n\n<p>Away</p>\n.x\n")
        rec = self.recorder(port=2526)
        p = self.run_reply([html, "-hasheader", "-subject", "ignored"])
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertTrue(rec.wait_sessions(1))
        self.assertIn("Auto-Submitted: auto-replied", rec.sessions[0]["message"])
        self.assertEqual(h.without_added(rec.sessions[0]["message"]),
                         ["To: <joe@x.example>", "X-From:  Joe Sender <joe@x.example>", "X-Autoresponder: Orvreply",
                          "Subject: Out of office", "From: <box@here.example>", "Content-type: text/html", "",
                          "<p>Away</p>", "..x"])

    def test_not_answered(self):
        self.conf(["ignore_if_from noreply,bulk.example", "ignore_if_header X-Loop"])
        cases = [
            # name, message, MAILFROM, status
            ("mailer-daemon", "From: MAILER-DAEMON@x.example\n\nb\n", None, 0),
            ("autoresponder header", "From: a@x.example\nX-Autoresponder: Orvreply\n\nb\n", None, 0),
            ("list header", "From: a@x.example\nMailing-List: list x\n\nb\n", None, 0),
            ("null return path", "From: a@x.example\nReturn-Path: < >\n\nb\n", None, 0),
            ("null MAIL FROM", "From: a@x.example\n\nb\n", "<>", 0),
            ("ignore_if_from", "From: NoReply@x.example\n\nb\n", None, 0),
            ("ignore_if_header", "From: a@x.example\nx-loop: yes\n\nb\n", None, 0),
            ("nobody to answer", "Subject: who\n\nb\n", None, 1),
        ]
        for name, msg, mailfrom, status in cases:
            with self.subTest(name):
                rec = self.recorder(port=2526)
                p = self.run_reply([self.reply], msg, env={"MAILFROM": mailfrom} if mailfrom else None)
                self.assertEqual(p.returncode, status, p.stdout)
                time.sleep(0.3)
                self.assertEqual(rec.sessions, [])
                rec.close()
        rec = self.recorder(port=2526)
        p = self.run_reply([self.reply, "other.txt"])
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"More than one filename", p.stdout)
        p = self.run_reply([])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stdout.startswith(b"Usage: orvreply file.name"))
        self.assertEqual(rec.sessions, [])

    def test_history(self):
        self.conf(["keep_history true", "history_timeout 1", "history_path " + self.hist])
        rec = self.recorder(port=2526)
        for n in range(2):
            p = self.run_reply([self.reply], fresh=False)
            self.assertEqual(p.returncode, 0)
        self.assertTrue(rec.wait_sessions(1))
        time.sleep(0.3)
        self.assertEqual(len(rec.sessions), 1)  # the second message got no reply
        his = os.path.join(self.hist, "bo", "xz", "box@here.example.his")
        self.assertRegex(h.read_file(his), r"^\d+ <joe@x\.example>\n$")
        # A delivery address with separators: a safe name below the history directory.
        p = self.run_reply([self.reply], "From: a@x.example\nX-Rcpt-To: <../evil@here.example>\n\nb\n", fresh=False)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(rec.wait_sessions(2))
        self.assertEqual(sorted(os.listdir(self.hist)), ["__", "bo"])
        self.assertRegex(h.read_file(os.path.join(self.hist, "__", "_e", "_._evil@here.example.his")),
                         r"^\d+ <a@x\.example>\n$")
        # An expired line is dropped by the next check.
        with open(his, "w") as f:
            f.write("100 <old@x.example>\n")
        p = self.run_reply([self.reply], fresh=False)
        self.assertTrue(rec.wait_sessions(3))
        self.assertRegex(h.read_file(his), r"^\d{9,} <joe@x\.example>\n$")
        self.assertEqual(os.listdir(os.path.dirname(his)), ["box@here.example.his"])

    def test_refusals_and_status(self):
        cases = [
            ({"RCPT": "251 forwarded"}, 1, b"Failed to send message to any users"),
            ({"RCPT": "450 later"}, 75, b"Failed to send message to any users"),
            ({"DATA": "451 no"}, 75, None),
            ({".": "554 spam"}, 1, None),
            ({"greeting": "220-a\n220 b", "HELO": [(0, b"2"), (0.3, b"50 split\r\n")]}, 0, None),
        ]
        for replies, status, text in cases:
            with self.subTest(replies=replies):
                rec = self.recorder(replies, port=2526)
                p = self.run_reply([self.reply])
                self.assertEqual(p.returncode, status, p.stdout)
                if text:
                    self.assertIn(text, p.stdout)
                self.assertTrue(rec.wait_sessions(1))
                self.assertEqual(rec.sessions[0]["message"] is not None, "." in replies or status == 0)
                rec.close()
        p = self.run_reply([self.reply])  # nothing listens
        self.assertEqual(p.returncode, 75)
        self.assertIn(b"Could not connect to SMTP server", p.stdout)


FEED = "Subject: sift\nX-Rcpt-To: <joe@old.example>\n\nline one\n..x stuffed\n..\nlast\n"


class OrvsiftRuns(h.ToolsCase):
    def setUp(self):
        super().setUp()
        self.tool = self.copy_tool(h.ORVSIFT)

    def sift(self, args, feed=FEED, env=None):
        e = {"MAILFROM": "<Ann@old.example>", "RCPTTO": "<joe@old.example>"}
        e.update(env or {})
        return self.run_tool([self.tool] + args, feed, env={k: v for k, v in e.items() if v is not None})

    def test_rewritten_envelope(self):
        cases = [
            # args, environment, MAIL FROM, RCPT TO
            (["-f<*@old.example><*@new.example>", "-r<*@old.example><*@new.example>"], {},
             "<Ann@new.example>", "<joe@new.example>"),
            (["-r<**@old.example><*@mid.example>", "-r<*@mid.example><*@new.example>"], {},
             "<Ann@old.example>", "<joe@new.example>"),
            (["-debug", "-r<*@old.example><*@new.example>"], {"MAILFROM": None}, "", "<joe@new.example>"),
        ]
        for args, env, mail, rcpt in cases:
            with self.subTest(args=args):
                rec = self.recorder()
                p = self.sift(args, env=env)
                self.assertEqual(p.returncode, 0, p.stdout)
                self.assertTrue(rec.wait_sessions(1))
                s = rec.sessions[0]
                self.assertEqual(s["commands"], ["HELO " + os.uname().nodename, "MAIL FROM:" + mail,
                                                 "RCPT TO:" + rcpt, "DATA", ".", "QUIT"])
                # The feed is already dot-stuffed: sent as it comes, with a
                # Date: and a Message-ID: where it has none.
                self.assertEqual(h.without_added(s["message"]), ["Subject: sift", "X-Rcpt-To: <joe@old.example>", "",
                                                                 "line one", "..x stuffed", "..", "last"])
                self.assertEqual(len(h.header_of(s["message"])), 4)
                log = h.read_file(os.path.join(self.tree, "orvsift.log"))
                self.assertIn("ERROR: MAIL FROM = (%s), RCPT TO = (%s)\n" % (mail, rcpt), log)
                self.assertIn("ERROR: Message delivered: 250 ok\n", log)
                self.assertEqual("**New Process" in log, "-debug" in args)
                os.unlink(os.path.join(self.tree, "orvsift.log"))
                rec.close()

    def test_unchanged_recipient_not_sent(self):
        # Sent on to the address it was run for, the message would come
        # straight back: nothing is sent, the server keeps it (status 75).
        rec = self.recorder()
        for args in (["-r<*@other.example><*@new.example>", "-r<*@old.example><@new.example>", "-rjunk"],
                     ["-debug"], ["-r<*@old.example><*@OLD.example>"]):
            with self.subTest(args=args):
                p = self.sift(args)
                self.assertEqual(p.returncode, 75, p.stdout)
                self.assertIn("No -r pair changed the recipient (<joe@old.example>), not sent",
                              h.read_file(os.path.join(self.tree, "orvsift.log")))
        time.sleep(0.3)
        self.assertEqual(rec.sessions, [])

    def test_feed_end_and_long_lines(self):
        rec = self.recorder()
        feed = "Subject: s\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\n" + "a" * 1500 + ".b\n.\n"
        p = self.sift(["-r<*@old.example><*@new.example>"], feed=feed)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(rec.wait_sessions(1))
        # The final "." of a dot-stuffed feed ends the message; a long line
        # goes out whole; a Date: of the message is kept.
        self.assertEqual(h.without_added(rec.sessions[0]["message"]), ["Subject: s", "", "a" * 1500 + ".b"])
        self.assertIn("Date: Mon, 1 Jan 2024 00:00:00 +0000", rec.sessions[0]["message"])

    def test_replies(self):
        cases = [
            # name, replies, status, commands after the greeting
            ("multi-line greeting", {"greeting": "220-one\n220-two\n220 three",
                                     "MAIL": [(0, b"25"), (0.5, b"0 split\r\n")]}, 0,
             ["HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"]),
            ("RCPT refused", {"RCPT": "550 unknown"}, 1, ["HELO", "MAIL", "RCPT", "QUIT"]),
            ("RCPT 4xx", {"RCPT": "451 later"}, 75, ["HELO", "MAIL", "RCPT", "QUIT"]),
            ("DATA not 354", {"DATA": "250 odd"}, 1, ["HELO", "MAIL", "RCPT", "DATA", "QUIT"]),
            ("dot refused", {".": "554 no"}, 1, ["HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"]),
            ("greeting 554", {"greeting": "554 go away"}, 1, []),
            ("no reply to HELO", {"HELO": None}, 75, ["HELO"]),
            ("slow greeting", {"greeting": [(11, b"220 slow\r\n")]}, 0, ["HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"]),
        ]
        for name, replies, status, verbs in cases:
            with self.subTest(name):
                rec = self.recorder(replies, hold=2)
                p = self.sift(["-r<*@old.example><*@new.example>"])
                self.assertEqual(p.returncode, status, p.stdout)
                self.assertTrue(rec.wait_sessions(1))
                self.assertEqual([c.split(" ")[0].split(":")[0] for c in rec.sessions[0]["commands"]], verbs)
                rec.close()

    def test_usage_and_no_server(self):
        p = self.run_tool([self.tool])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stdout.startswith(b"Usage: orvsift [-f<pattern1><pattern2>]"))
        p = self.sift(["-debug", "-r<*@old.example><*@new.example>"])
        self.assertEqual(p.returncode, 75)
        self.assertIn(b"ERROR: Could not connect to SMTP server", p.stdout)
        p = self.sift(["-r<*@old.example><*@new.example\r\nRCPT TO:<evil@x>>"])
        self.assertNotEqual(p.returncode, 0)


if __name__ == "__main__":
    h.enter_namespaces()
    h.th.main()
