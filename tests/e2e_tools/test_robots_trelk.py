"""orvreply and orvsift run by the real trelk as "|prog" targets on mail
sent with smtplib: the autoresponder's reply lands in the sender's drop
with "X-Autoresponder: Orvreply" and the null sender, once per sender
within history_timeout; the envelope robot moves mail for an old domain to
the same user at virt.example with its body unchanged. The RFC 3834 rules
of the autoresponder as an alias program, a client's forged X-Rcpt-To
line, and the envelope robot run with a recipient no pattern matches."""

import email
import email.policy
import mailbox
import os
import shutil
import smtplib
import time

import tools_harness as h

OWNER = 43210
USERS = ("alice", "bob") + tuple("u%02d" % i for i in range(20))
REPLY = "I am away.\n.dotted reply line\n"
BODY = "first line\n.\n.x line\n..two dots\nFrom the start\nlast line\n"


class RobotsTrelk(h.ToolsCase):
    def trelk(self, extra=()):
        srv = self.server(port=25)
        pw = os.path.join(srv.tmp, "virt.passwd")
        h.write_file(pw, "".join("%s:x:1:1::%s:/bin/sh\n" % (u, srv.tmp) for u in USERS))
        os.chown(pw, OWNER, OWNER)
        self.aliases = os.path.join(self.tree, "virt.aliases")
        srv.write_conf(["log_level debug", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "alias_file_domain virt.example " + self.aliases]
                       + list(extra))
        return srv

    def messages(self, srv, user):
        path = srv.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return [(m.get_from(), email.message_from_bytes(m.as_bytes(), policy=email.policy.compat32))
                    for m in box]
        finally:
            box.close()

    def wait_messages(self, srv, user, n, timeout=30):
        self.assertTrue(h.th.wait_for(lambda: len(self.messages(srv, user)) >= n, timeout),
                        "%s has no message %d:\n%s" % (user, n, srv.log()[-3000:]))
        return self.messages(srv, user)

    def send(self, sender, rcpt, subject, body=BODY, headers=(), envelope=None):
        msg = "From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n%s\r\n%s" % (
            sender, rcpt, subject, "".join(l + "\r\n" for l in headers), body.replace("\n", "\r\n"))
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.helo("client.example")
            self.assertEqual(s.sendmail(sender if envelope is None else envelope, [rcpt], msg), {})

    def autoresponder(self):
        """A started trelk with the alias away@virt.example answered by
        orvreply, whose configuration names no history setting."""
        tool = self.copy_tool(h.ORVREPLY)
        reply = h.write_file(os.path.join(self.tree, "reply.txt"), REPLY)
        h.write_file("/etc/orvreply.conf", "smtphost 127.0.0.1\nsmtpport 25\n")
        shutil.rmtree("/usr/local/orvane/respond_work", ignore_errors=True)
        srv = self.trelk()
        h.write_file(self.aliases, "away: \"|%s %s -subject Away\"\n" % (tool, reply))
        srv.start()
        return srv

    def test_rfc3834_rules(self):
        srv = self.autoresponder()
        cases = [
            # envelope sender (None: the From address), header lines, answered
            (None, ["Message-ID: <m1@client.example>", "References: <r0@client.example>\r\n <r1@client.example>"],
             True),
            ("", [], False),
            ("MAILER-DAEMON@client.example", [], False),
            ("owner-news@client.example", [], False),
            ("news-request@client.example", [], False),
            (None, ["Precedence: bulk"], False),
            (None, ["Precedence: list"], False),
            (None, ["Precedence: junk"], False),
            (None, ["Auto-Submitted: auto-generated"], False),
            (None, ["Auto-Submitted: auto-replied"], False),
            (None, ["Auto-Submitted: no"], True),
            (None, ["List-Id: <news.client.example>"], False),
            (None, ["List-Unsubscribe: <mailto:news-off@client.example>"], False),
            (None, ["List-Post: <mailto:news@client.example>"], False),
            (None, ["X-Mailing-List: news"], False),
            (None, ["Mailing-List: news"], False),
            (None, ["X-Autoresponder: other"], False),
            (None, ["X-Loop: away@virt.example"], False),
            (None, ["X-Loop: someone-else@client.example"], True),
        ]
        for i, (envelope, headers, answered) in enumerate(cases):
            self.send("u%02d@virt.example" % i, "away@virt.example", "rule %d" % i, headers=headers,
                      envelope=envelope)
        for i, (envelope, headers, answered) in enumerate(cases):
            if answered:
                self.wait_messages(srv, "u%02d" % i, 1)
        time.sleep(3)
        for i, (envelope, headers, answered) in enumerate(cases):
            with self.subTest(envelope=envelope, headers=headers):
                got = self.messages(srv, "u%02d" % i)
                self.assertEqual(len(got), 1 if answered else 0)
                if answered:
                    from_line, m = got[0]
                    self.assertRegex(from_line, r"^\s*\w{3} \w{3} ")  # the null sender
                    self.assertEqual(m["Auto-Submitted"], "auto-replied")
                    self.assertRegex(m["Date"], r"^\w{3}, \d{1,2} \w{3} \d{4} ")
                    self.assertRegex(m["Message-ID"], r"^<.+@.+>$")
        m = self.messages(srv, "u00")[0][1]
        self.assertEqual(m["In-Reply-To"], "<m1@client.example>")
        self.assertEqual(m["References"].split(), ["<r0@client.example>", "<r1@client.example>", "<m1@client.example>"])
        # One reply a week per sender without any history setting.
        self.send("u00@virt.example", "away@virt.example", "again")
        time.sleep(3)
        self.assertEqual(len(self.messages(srv, "u00")), 1)

    def test_forged_rcpt_to(self):
        srv = self.autoresponder()
        for i in range(3):
            self.send("alice@virt.example", "away@virt.example", "forged %d" % i,
                      headers=["X-Rcpt-To: <forged%d@virt.example>" % i])
        self.wait_messages(srv, "alice", 1)
        time.sleep(3)
        self.assertEqual(len(self.messages(srv, "alice")), 1)
        # The history is the alias's own, under the server's X-Rcpt-To.
        hist = "/usr/local/orvane/respond_work"
        files = [os.path.relpath(os.path.join(d, f), hist) for d, _, fs in os.walk(hist) for f in fs]
        self.assertEqual(files, ["aw/ay/away@virt.example.his"])

    def test_envelope_robot_unmatched_recipient(self):
        tool = self.copy_tool(h.ORVSIFT)
        srv = self.trelk(["forward *@old.example |%s -r<*@older.example><*@virt.example>" % tool])
        h.write_file(self.aliases, "")
        srv.start()
        self.send("bob@client.example", "alice@old.example", "unmatched")
        log = os.path.join(self.tree, "orvsift.log")
        self.assertTrue(h.th.wait_for(lambda: "not sent" in h.read_file(log), 20), srv.log()[-3000:])
        time.sleep(4)
        text = h.read_file(log)
        # One run, nothing sent back to itself, no mail for alice.
        self.assertEqual(text.count("No -r pair changed the recipient (<alice@old.example>), not sent"), 1, text)
        self.assertNotIn("Message delivered", text)
        self.assertEqual(self.messages(srv, "alice"), [])

    def test_autoresponder_alias(self):
        tool = self.copy_tool(h.ORVREPLY)
        reply = h.write_file(os.path.join(self.tree, "reply.txt"), REPLY)
        hist = os.path.join(self.tree, "hist")
        h.write_file("/etc/orvreply.conf", "smtphost 127.0.0.1\nsmtpport 25\nkeep_history true\n"
                     "history_timeout 1\nhistory_path %s\n" % hist)
        srv = self.trelk()
        # Blanks outside double quotes do not count in an alias line.
        h.write_file(self.aliases, "away: \"|%s %s -subject Away\"\n" % (tool, reply))
        srv.start()
        self.send("alice@virt.example", "away@virt.example", "first")
        got = self.wait_messages(srv, "alice", 1)
        from_line, m = got[0]
        self.assertEqual(m["X-Autoresponder"], "Orvreply")
        self.assertEqual(m["Subject"], "Away")
        self.assertEqual(m["To"], "<alice@virt.example>")
        self.assertEqual(m.get_payload(), REPLY)
        # The null sender: nothing but the date after "From ".
        self.assertRegex(from_line, r"^\s*\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        # The log line follows the delivery, which the drop shows first.
        self.assertTrue(h.th.wait_for(lambda: "Local delivery from <> to alice@virt.example" in srv.log(), 10),
                        srv.log()[-3000:])
        his = os.path.join(hist, "aw", "ay", "away@virt.example.his")
        self.assertRegex(h.read_file(his), r"^\d+ <alice@virt\.example>\n$")
        # Within the period alice gets no second reply; bob gets his first.
        self.send("alice@virt.example", "away@virt.example", "second")
        self.send("bob@virt.example", "away@virt.example", "from bob")
        self.assertEqual(self.wait_messages(srv, "bob", 1)[0][1]["X-Autoresponder"], "Orvreply")
        time.sleep(2)
        self.assertEqual(len(self.messages(srv, "alice")), 1)
        self.assertEqual(len(h.read_file(his).splitlines()), 2)

    def test_envelope_robot_moves_domain(self):
        tool = self.copy_tool(h.ORVSIFT)
        for dotstuff in ("false", "true"):
            with self.subTest(dotstuff_robot=dotstuff):
                srv = self.trelk(["dotstuff_robot " + dotstuff,
                                  "forward *@old.example |%s -r<*@old.example><*@virt.example>" % tool])
                h.write_file(self.aliases, "")
                srv.start()
                self.send("bob@client.example", "alice@old.example", "moved " + dotstuff)
                from_line, m = self.wait_messages(srv, "alice", 1)[0]
                self.assertEqual(m["Subject"], "moved " + dotstuff)
                self.assertEqual(m.get_payload(), BODY.replace("\nFrom the", "\n>From the"))
                self.assertTrue(from_line.startswith("bob@client.example "), from_line)
                log = h.read_file(os.path.join(self.tree, "orvsift.log"))
                self.assertIn("MAIL FROM = (<bob@client.example>), RCPT TO = (<alice@virt.example>)", log)
                srv.close()
                os.unlink(os.path.join(self.tree, "orvsift.log"))


if __name__ == "__main__":
    h.enter_namespaces()
    h.th.main()
