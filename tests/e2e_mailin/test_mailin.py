"""End-to-end tests of a whole incoming transaction through the real trelk,
with real recipients (users alice and bob of the virtual domain
virt.example): the stored message as a message process sees it (a shell
script that copies the work file and its envelope file beside it): the
Received line from the template first, the added X-Rcpt-To, LF line ends,
dot-stuffing kept, X-UIDL stripped, the no-body marker; the false ends of
data followed by a pipelined second transaction in the same packet, which
must never be answered nor delivered; and the DATA replies of the
end-of-data verdicts that a client can provoke. Clients: raw sockets,
Python's smtplib and Debian's swaks."""

import glob
import mailbox
import os
import re
import smtplib
import subprocess
import sys

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

SWAKS = "/usr/bin/swaks"
OK = "250 Command DATA Processed mail data Ok"
GO = "354 Command DATA Start mail input; end with <CRLF>.<CRLF>"
REFUSED = "550 Message refused: bare CR or LF in message data"
SENDER = "<s@client.example>"
ALICE = "<alice@virt.example>"
BOB = "<bob@virt.example>"
DATE = r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [-+]\d{4}"
DEFAULT_RCVD = r"Received: from h\.example \(\[127\.0\.0\.1\]\) by test\.example ; " + DATE + "$"
EMBEDDED = "MAIL FROM:<evil@x.example>\r\nRCPT TO:<bob@virt.example>\r\nDATA\r\nSubject: smuggled\r\n\r\nsmuggled\r\n"


def no_reply(c, wait=0.7):
    """True when the server sends nothing within wait seconds."""
    c.sock.settimeout(wait)
    try:
        d = c.sock.recv(4096)
    except OSError:
        return True
    c.buf += d
    return not d


def queue_texts(srv):
    """Texts of the queue message files anywhere in the server's tree."""
    texts = []
    for top, _dirs, files in os.walk(srv.tmp):
        for f in files:
            if f.startswith("q_") and f.endswith(".itm"):
                with open(os.path.join(top, f), encoding="latin-1") as fh:
                    texts.append(fh.read())
    return texts


class MailinCase(th.TrelkTestCase):
    def local_server(self, extra=(), process=True, action="0 accept"):
        """A server whose virtual domain virt.example has the users alice and
        bob; with process, a message process keeps every message it sees."""
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::/home/bob:/bin/sh"])
        conf = ["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"], "vdomain_passwd virt.example " + pw]
        if process:
            conf += ["message_process %s $FILE" % self.keeper(srv), "message_process_action " + action]
        srv.write_conf(conf + list(extra))
        return srv

    def keeper(self, srv, exit_code=0):
        """A shell script that copies its work file ($1) and the ".env" file
        beside it into the directory "seen", numbered in order of arrival."""
        seen = os.path.join(srv.tmp, "seen")
        os.makedirs(seen, exist_ok=True)
        return srv.script("keep.sh", 'n=$(ls %s | grep -c "\\.msg$")\ncp "$1" %s/$n.msg\n'
                          'cp "${1%%.tmp}.env" %s/$n.env\nexit %d' % (seen, seen, seen, exit_code))

    def seen(self, srv):
        """[(message bytes as text, envelope text)] in order of arrival."""
        out = []
        d = os.path.join(srv.tmp, "seen")
        n = 0
        while os.path.exists(os.path.join(d, "%d.msg" % n)):
            with open(os.path.join(d, "%d.msg" % n), "rb") as f:
                msg = f.read().decode("latin-1")
            env = ""
            if os.path.exists(os.path.join(d, "%d.env" % n)):
                with open(os.path.join(d, "%d.env" % n)) as f:
                    env = f.read()
            out.append((msg, env))
            n += 1
        return out

    def drop(self, srv, user):
        return srv.drop_text("vd_" + user)

    def session(self, srv, ehlo=False):
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:3], "220")
        self.assertEqual(c.cmd(("EHLO " if ehlo else "HELO ") + "h.example")[-1][:3], "250")
        return c

    def begin(self, c, rcpts=(ALICE,), sender=SENDER):
        self.assertEqual(c.cmd("MAIL FROM:" + sender)[0][:3], "250")
        for r in rcpts:
            self.assertEqual(c.cmd("RCPT TO:" + r)[0][:3], "250", r)
        self.assertEqual(c.cmd("DATA"), [GO])

    def send(self, c, raw, rcpts=(ALICE,), sender=SENDER, timeout=15):
        """One transaction with raw message data (CR LF lines, no final dot)."""
        self.begin(c, rcpts, sender)
        c.send(raw + ".\r\n")
        return c.reply(timeout)

    def work_left(self, srv, wait=3):
        """The work files of incoming channels still there; the final reply
        goes out before they are removed, so they get a moment to go. The
        queue's temporary index names (m_q*), which a delivery attempt of a
        queued message writes and renames, are no channel's."""
        names = lambda: [n for n in glob.glob(srv.path("work", "m_*"))
                         if "99999" not in n and not os.path.basename(n).startswith("m_q")]
        th.wait_for(lambda: not names(), wait)
        return names()


class StoredLines(MailinCase):
    def test_stored_lines_table(self):
        cases = [
            ("one recipient gets X-Rcpt-To", (ALICE,), "Subject: hi\r\nFrom: a@b.example\r\n\r\nbody\r\n",
             ["Subject: hi", "From: a@b.example", "X-Rcpt-To: <alice@virt.example>", "", "body"]),
            ("dot-stuffing kept", (ALICE,), "Subject: d\r\n\r\n..one\r\n...two\r\n..\r\n",
             ["Subject: d", "X-Rcpt-To: <alice@virt.example>", "", "..one", "...two", ".."]),
            ("X-UIDL stripped in any case", (ALICE,),
             "X-UIDL: a\r\nx-uidl: b\r\nX-Uidl:c\r\nSubject: u\r\n\r\nX-UIDL: in the body\r\n",
             ["Subject: u", "X-Rcpt-To: <alice@virt.example>", "", "X-UIDL: in the body"]),
            ("two recipients: no X-Rcpt-To", (ALICE, BOB), "Subject: two\r\n\r\nb\r\n", ["Subject: two", "", "b"]),
            ("X-Rcpt-To and Return-Path of the client left out, the server's added", (ALICE,),
             "X-Rcpt-To: someone\r\n more\r\nReturn-Path: <x@y>\r\nSubject: s\r\n\r\nb\r\n",
             ["Subject: s", "X-Rcpt-To: <alice@virt.example>", "", "b"]),
            ("ORCPT is the added X-Rcpt-To", ("<alice@virt.example> ORCPT=rfc822;al@virt.example",),
             "Subject: o\r\n\r\nb\r\n", ["Subject: o", "X-Rcpt-To: rfc822;al@virt.example", "", "b"]),
            ("no empty line: no-body marker", (ALICE,), "Subject: nobody\r\n",
             ["Subject: nobody", "", "[This message had no body]"]),
            ("empty message: no-body marker", (ALICE,), "", ["", "[This message had no body]"]),
            ("non-header line in the header block", (ALICE,), "Subject: s\r\nnot a header\r\n\r\nb\r\n",
             ["Subject: s", "X-Rcpt-To: <alice@virt.example>", "", "not a header", "", "b"]),
        ]
        srv = self.local_server()
        srv.start()
        c = self.session(srv, ehlo=True)
        for n, (name, rcpts, raw, want) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(self.send(c, raw, rcpts), [OK])
                got = self.seen(srv)
                self.assertEqual(len(got), n + 1)
                msg, env = got[n]
                self.assertNotIn("\r", msg)
                self.assertTrue(msg.endswith("\n"), msg)
                lines = msg[:-1].split("\n")
                self.assertRegex(lines[0], DEFAULT_RCVD)
                self.assertEqual(lines[1:], want)
                # New recipient records go to the head of the chain.
                tos = ["To: " + r.split()[0] for r in reversed(rcpts)]
                self.assertEqual(env.splitlines(), ["From: " + SENDER] + tos)
        self.assertEqual(self.work_left(srv), [])

    def test_received_template_table(self):
        cases = [
            ("default template", [], (ALICE,), SENDER, DEFAULT_RCVD),
            ("hidden client address", ["hide_rcvd_ip 127.0.0.1"], (ALICE,), SENDER,
             r"Received: from h\.example by test\.example ; " + DATE + "$"),
            ("every macro", ["received_template [$REMOTE] [$LOCAL] [$FROM] [$RCPT]"],
             ("<alice@virt.example> ORCPT=rfc822;al@virt.example",), SENDER,
             re.escape("Received: [h.example ([127.0.0.1])] [test.example] [<s@client.example>] "
                       "[rfc822;al@virt.example]") + "$"),
            ("null sender and no ORCPT", ["received_template by $LOCAL from $FROM for $RCPT"], (ALICE,), "<>",
             re.escape("Received: by test.example from <> for (unknown)") + "$"),
            ("same ORCPT twice", ["received_template for $RCPT"],
             ("<alice@virt.example> ORCPT=rfc822;x@virt.example", "<bob@virt.example> ORCPT=rfc822;x@virt.example"),
             SENDER, re.escape("Received: for rfc822;x@virt.example") + "$"),
            # The first record of the chain is the last recipient given.
            ("different ORCPT", ["received_template for $RCPT"],
             ("<alice@virt.example> ORCPT=rfc822;x@virt.example", "<bob@virt.example> ORCPT=rfc822;y@virt.example"),
             SENDER, re.escape("Received: for rfc822;y@virt.example and others") + "$"),
        ]
        for name, conf, rcpts, sender, want in cases:
            with self.subTest(name):
                srv = self.local_server(conf)
                srv.start()
                c = self.session(srv, ehlo=True)
                self.assertEqual(self.send(c, "Subject: r\r\n\r\nb\r\n", rcpts, sender), [OK])
                msg = self.seen(srv)[0][0]
                self.assertRegex(msg.split("\n")[0], want)
                srv.close()

    def test_strip_header_table(self):
        # The server's own Received line is left out when a strip_header value
        # matches "Received" in exact case; message header lines are compared
        # lower-cased, and "*" alone strips them only beside an exception.
        msg = "X-Junk-One: a\r\nX-JUNK-two: b\r\nReceived: from a.example by b.example\r\nSubject: s\r\n\r\nb\r\n"
        tail = ["Subject: s", "X-Rcpt-To: <alice@virt.example>", "", "b"]
        junk = ["X-Junk-One: a", "X-JUNK-two: b"]
        theirs = ["Received: from a.example by b.example"]
        cases = [
            ("no stripping", [], True, junk + theirs + tail),
            ("pattern in other case", ["strip_header x-junk*"], True, theirs + tail),
            ("star alone", ["strip_header *"], False, junk + theirs + tail),
            ("star with an exception", ["strip_header *", "strip_header_except subject"], False, tail),
            ("lower-case received", ["strip_header received"], True, junk + tail),
            ("Received", ["strip_header Received"], False, junk + tail),
            ("Received with its exception", ["strip_header Received", "strip_header_except Received"], True,
             junk + theirs + tail),
        ]
        for name, conf, own, want in cases:
            with self.subTest(name):
                srv = self.local_server(conf)
                srv.start()
                c = self.session(srv)
                self.assertEqual(self.send(c, msg), [OK])
                lines = self.seen(srv)[0][0][:-1].split("\n")
                if own:
                    self.assertRegex(lines[0], DEFAULT_RCVD)
                    lines = lines[1:]
                self.assertEqual(lines, want)
                srv.close()

    def test_message_process_command_forms(self):
        # The work file name replaces "$FILE"; quotes around the word go, and
        # a '$' right after "$FILE" is dropped.
        for form in ("$FILE", '"$FILE"', "$FILE$"):
            with self.subTest(form):
                srv = self.local_server(process=False)
                prog = self.keeper(srv)
                with open(srv.conf, "a") as f:
                    f.write("message_process %s %s\nmessage_process_action * accept\n" % (prog, form))
                srv.start()
                c = self.session(srv)
                self.assertEqual(self.send(c, "Subject: form\r\n\r\nb\r\n"), [OK])
                got = self.seen(srv)
                self.assertEqual(len(got), 1)
                self.assertIn("\nSubject: form\n", got[0][0])
                self.assertEqual(got[0][1], "From: <s@client.example>\nTo: <alice@virt.example>\n")
                srv.close()

    def test_smtplib_message(self):
        srv = self.local_server()
        srv.start()
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="h.example", timeout=15)
        self.addCleanup(s.close)
        s.ehlo("h.example")
        self.assertEqual(s.mail("s@client.example")[0], 250)
        self.assertEqual(s.rcpt("bob@virt.example")[0], 250)
        # smtplib turns the LF line ends into CR LF and stuffs the dots.
        code, text = s.data("Subject: via smtplib\nX-UIDL: 123\n\n.leading dot\n.\nend\n")
        self.assertEqual((code, text.decode()), (250, OK[4:]))
        msg = self.seen(srv)[0][0]
        lines = msg[:-1].split("\n")
        self.assertRegex(lines[0], DEFAULT_RCVD)
        self.assertEqual(lines[1:], ["Subject: via smtplib", "X-Rcpt-To: <bob@virt.example>", "",
                                     "..leading dot", "..", "end"])
        # The drop holds the message without the stuffing.
        text = self.drop(srv, "bob")
        self.assertIn("\n.leading dot\n.\nend\n", text)
        self.assertNotIn("X-UIDL", text)
        self.assertEqual(s.quit()[0], 221)

    def test_header_block_ends_before_a_non_header_line(self):
        """The drop read as an mbox: the added X-Rcpt-To is a header of the
        message and the body begins with the first line that is no header."""
        cases = [
            ("non-header line", "Subject: s\nnot a header\nFrom: late@x.example\n\nsecond\n",
             {"Subject": "s"}, "not a header\nFrom: late@x.example\n\nsecond\n"),
            ("non-header line, no empty line", "Subject: n\nno colon here\n", {"Subject": "n"},
             "no colon here\n"),
            ("well-formed message", "Subject: w\nFrom: a@x.example\n\nbody\n",
             {"Subject": "w", "From": "a@x.example"}, "body\n"),
        ]
        srv = self.local_server(process=False)
        srv.start()
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="h.example", timeout=15)
        self.addCleanup(s.close)
        for n, (name, data, headers, body) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(s.sendmail("s@client.example", ["alice@virt.example"], data), {})
                box = mailbox.mbox(srv.path("drop", "vd_alice"), create=False)
                msgs = list(box)
                box.close()
                self.assertEqual(len(msgs), n + 1)
                msg = msgs[n]
                self.assertEqual(msg["X-Rcpt-To"], "<alice@virt.example>")
                self.assertTrue(msg.get_all("Received"))
                for k in ("Subject", "From"):  # a From: line of the body is no header
                    self.assertEqual(msg.get_all(k), [headers[k]] if k in headers else None, k)
                self.assertEqual(msg.get_payload(), body)
        s.quit()

    def test_bad_numeric_setting_takes_its_default(self):
        """max_msgsize that is no number is warned about and the default
        (2048k) applies: a message of 300 kbytes arrives whole."""
        srv = self.local_server(["max_msgsize notanumber"], process=False)
        srv.start()
        warning = "*** Warning *** Numeric setting max_msgsize {notanumber} is not a number, default 2048 used"
        self.assertIn(warning, srv.log())
        body = "".join("line %05d %s\n" % (i, "y" * 64) for i in range(4200))
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="h.example", timeout=30)
        self.addCleanup(s.close)
        self.assertEqual(s.sendmail("s@client.example", ["bob@virt.example"], "Subject: big\n\n" + body), {})
        s.quit()
        box = mailbox.mbox(srv.path("drop", "vd_bob"), create=False)
        msgs = list(box)
        box.close()
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0]["Subject"], "big")
        self.assertEqual(msgs[0].get_payload(), body)
        self.assertGreater(len(body), 300 * 1024)
        self.assertEqual(queue_texts(srv), [])  # no truncation notice

    def test_swaks_message(self):
        self.assertTrue(os.access(SWAKS, os.X_OK), "swaks is not installed (scripts/packages.txt)")
        srv = self.local_server()
        srv.start()
        data = "Subject: via swaks\r\nx-uidl: 77\r\n\r\nline one"  # swaks adds the line end before "."
        r = subprocess.run([SWAKS, "--server", "127.0.0.1:%d" % srv.port, "--ehlo", "h.example",
                            "--from", "s@client.example", "--to", "alice@virt.example", "--data", "-",
                            "--timeout", "15"], input=data, capture_output=True, text=True, timeout=60)
        out = r.stdout + r.stderr
        self.assertIn("<-  " + OK, out)
        self.assertEqual(r.returncode, 0, out)
        msg = self.seen(srv)[0][0]
        lines = msg[:-1].split("\n")
        self.assertRegex(lines[0], DEFAULT_RCVD)
        self.assertEqual(lines[1:], ["Subject: via swaks", "X-Rcpt-To: <alice@virt.example>", "", "line one"])
        self.assertIn("\nline one\n", self.drop(srv, "alice"))


class Smuggling(MailinCase):
    CASES = [("LF . LF", "\n.\n", True), ("CRLF . LF", "\r\n.\n", True), ("LF . CRLF", "\n.\r\n", True),
             ("CR . CRLF", "\r.\r\n", True), ("CR . CR", "\r.\r", True), ("LF . CR", "\n.\r", True),
             ("CRLF NUL . CRLF", "\r\n\x00.\r\n", False)]

    def test_false_end_with_pipelined_transaction(self):
        # The data holds a false end and a whole second transaction (to bob);
        # its own final "." is the real end of the first message. Exactly one
        # final reply; the embedded MAIL, RCPT and DATA are never answered and
        # nothing reaches bob.
        srv = self.local_server(process=False)
        srv.start()
        for name, seq, bare in self.CASES:
            for packet in ("data only", "whole transaction"):
                with self.subTest(name, packet=packet):
                    before = self.drop(srv, "alice")
                    c = self.session(srv)
                    data = "Subject: first\r\n\r\nbody" + seq + EMBEDDED + ".\r\n"
                    if packet == "data only":
                        self.begin(c)
                        c.send(data)
                    else:
                        c.send("MAIL FROM:%s\r\nRCPT TO:%s\r\nDATA\r\n" % (SENDER, ALICE) + data)
                        self.assertEqual(c.reply()[0][:3], "250")
                        self.assertEqual(c.reply()[0][:3], "250")
                        self.assertEqual(c.reply(), [GO])
                    self.assertEqual(c.reply(15), [REFUSED if bare else OK])
                    self.assertTrue(no_reply(c), c.buf)
                    self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
                    self.assertEqual(self.drop(srv, "bob"), "")
                    added = self.drop(srv, "alice")[len(before):]
                    if bare:
                        self.assertEqual(added, "")
                    else:
                        # One message to alice, the embedded commands in its body.
                        self.assertEqual(len(re.findall(r"(?m)^From ", added)), 1, added)
                        self.assertIn("\nMAIL FROM:<evil@x.example>\nRCPT TO:<bob@virt.example>\nDATA\n", added)
                    self.assertEqual(self.work_left(srv), [])
                    self.assertEqual(queue_texts(srv), [])
                    c.close()


class Verdicts(MailinCase):
    def after(self, srv, c, delivered=False):
        """The session goes on without RSET; what the refused message left."""
        self.assertEqual(self.work_left(srv), [])
        if not delivered:
            self.assertEqual(self.drop(srv, "alice"), "")
        self.assertEqual(self.send(c, "Subject: next\r\n\r\nfine\r\n", (BOB,)), [OK])
        self.assertIn("\nfine\n", self.drop(srv, "bob"))

    def test_end_of_data_verdicts(self):
        marker = "Received: from test.example by test.example ; x\r\n"
        other = "Received: from a.example by b.example ; x\r\n"
        cases = [
            # name, configuration, message data, reply, delivered to alice
            ("one loop marker", [], marker + "\r\nb\r\n", OK, True),
            ("two loop markers", [], marker * 2 + "\r\nb\r\n", "501 Command DATA found looping message", False),
            ("three loop markers", [], marker * 3 + "\r\nb\r\n", "501 Command DATA found looping message", False),
            ("self_rcvd 5, three markers", ["self_rcvd 5"], marker * 3 + "\r\nb\r\n", OK, True),
            ("4 Received, max_rcvd 4", ["max_rcvd 4"], other * 4 + "\r\nb\r\n", OK, True),
            ("5 Received, max_rcvd 4", ["max_rcvd 4"], other * 5 + "\r\nb\r\n",
             "501 Command DATA found possible MX loop", False),
            ("5 Received, max_rcvd 2 acts as 4", ["max_rcvd 2"], other * 5 + "\r\nb\r\n",
             "501 Command DATA found possible MX loop", False),
            ("64 Received, max_rcvd 100 acts as 64", ["max_rcvd 100"], other * 64 + "\r\nb\r\n", OK, True),
            ("65 Received, max_rcvd 100 acts as 64", ["max_rcvd 100"], other * 65 + "\r\nb\r\n",
             "501 Command DATA found possible MX loop", False),
            ("bad header line refused", ["reject_bad_header true"], "Subject: s\r\nno header\r\n\r\nb\r\n",
             "570 This message appears to have an invalid header line", False),
            ("bad header line kept", ["reject_bad_header false"], "Subject: s\r\nno header\r\n\r\nb\r\n", OK, True),
            ("bare LF", [], "Subject: s\r\n\r\nb\nc\r\n", REFUSED, False),
        ]
        for name, conf, raw, want, delivered in cases:
            with self.subTest(name):
                srv = self.local_server(conf, process=False)
                srv.start()
                c = self.session(srv)
                self.assertEqual(self.send(c, raw), [want])
                # Both loop verdicts alert the administrator; nothing else is queued.
                alerts = [t for t in queue_texts(srv) if "\nSubject: Possible message loop\n" in t]
                self.assertEqual(len(alerts), 1 if want.startswith("501") else 0, alerts)
                if alerts:
                    self.assertIn("\nTo: <postmaster@test.example>\n", alerts[0])
                    self.assertIn("\nA possible message loop has been found.\n", alerts[0])
                self.assertEqual(len(queue_texts(srv)), len(alerts))
                if "MX loop" in want:
                    self.assertTrue(th.wait_for(lambda: os.path.exists(srv.path("work", "loop01.ded")), 3))
                    with open(srv.path("work", "loop01.ded"), encoding="latin-1") as f:
                        self.assertIn("\nb\n", f.read())
                self.after(srv, c, delivered)
                if delivered:
                    self.assertIn("\nb\n", self.drop(srv, "alice"))
                srv.close()

    def test_message_process_verdicts(self):
        cases = [
            # name, exit code, message_process_action, reply, delivered
            ("exit 0 accepted", 0, "0 accept", OK, True),
            ("reject with text", 3, "3 reject Go away now,0 accept", "570 Go away now", False),
            ("reject without text", 3, "3 reject,0 accept", "570 Message rejected due to system policy", False),
            ("REJECT in capitals", 3, "3 REJECT Shouted", "570 Shouted", False),
            ("vanish", 3, "3 vanish", "250 Message accepted", False),
            ("default reject", 9, "* reject Not from you,0 accept", "570 Not from you", False),
            ("default reject, exit 0", 0, "* reject Not from you,0 accept", OK, True),
            ("no matching code: accept", 7, "3 reject Go away", OK, True),
        ]
        for name, code, action, want, delivered in cases:
            with self.subTest(name):
                srv = self.local_server(process=False)
                prog = self.keeper(srv, code)
                with open(srv.conf, "a") as f:
                    f.write("message_process %s $FILE\nmessage_process_action %s\n" % (prog, action))
                srv.start()
                c = self.session(srv)
                self.assertEqual(self.send(c, "Subject: judged\r\n\r\nb\r\n"), [want])
                self.assertEqual(len(self.seen(srv)), 1)
                if delivered:
                    self.assertIn("Subject: judged\n", self.drop(srv, "alice"))
                else:
                    self.assertEqual(self.drop(srv, "alice"), "")
                self.assertEqual(queue_texts(srv), [])
                self.assertEqual(self.work_left(srv), [])
                srv.close()

    def test_data_replies_before_the_message(self):
        srv = self.local_server(process=False)
        srv.start()
        c = self.session(srv, ehlo=True)
        # No sender, then no recipient that was taken.
        self.assertEqual(c.cmd("DATA"), ["503 Command DATA rejected: no valid from field"])
        self.assertEqual(c.cmd("MAIL FROM:" + SENDER)[0][:3], "250")
        self.assertNotEqual(c.cmd("RCPT TO:<nobody@virt.example>")[0][:1], "2")
        self.assertEqual(c.cmd("DATA"), ["503 Command DATA rejected: no valid rcpt fields"])
        self.assertEqual(c.cmd("RSET")[0][:3], "250")
        self.assertEqual(c.cmd("MAIL FROM:%s BODY=8BITMIME" % SENDER)[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:" + ALICE)[0][:3], "250")
        self.assertEqual(c.cmd("DATA"), ["354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>"])
        c.send("Subject: 8bit\r\n\r\nb\r\n.\r\n")
        self.assertEqual(c.reply(15), [OK])

    def test_hourly_limits(self):
        cases = [("total", "fromip_max", (ALICE, BOB),
                  "412 Command DATA Too many messages from your domain this hour"),
                 ("remote", "fromip_max_remote", ("<x@remote.example>", "<y@remote.example>"),
                  "412 Command DATA Too many remote messages from your domain this hour")]
        for name, key, rcpts, want in cases:
            with self.subTest(name):
                srv = self.local_server(["relay_to remote.example", "%s 1 127.0.0.1" % key], process=False)
                srv.start()
                c = self.session(srv)
                # One recipient is within the allowance of 1; two exceed it.
                self.assertEqual(self.send(c, "Subject: a\r\n\r\nb\r\n", rcpts[:1]), [OK])
                self.assertEqual(self.send(c, "Subject: a\r\n\r\nb\r\n", rcpts[1:]), [OK])
                self.assertEqual(c.cmd("MAIL FROM:" + SENDER)[0][:3], "250")
                self.assertEqual(c.cmd("RCPT TO:" + rcpts[0])[0][:3], "250")
                self.assertEqual(c.cmd("DATA"), [want])
                self.assertEqual(self.work_left(srv), [])
                srv.close()

    def test_truncated_message(self):
        cases = [("notice to the sender", "", 1), ("NOTIFY=NEVER: no notice", " NOTIFY=NEVER", 0)]
        for name, notify, notices in cases:
            with self.subTest(name):
                srv = self.local_server(["max_msgsize 1"])
                srv.start()
                c = self.session(srv, ehlo=True)
                body = "".join("line %03d %s\r\n" % (i, "z" * 50) for i in range(100))
                self.assertEqual(self.send(c, "Subject: big\r\n\r\n" + body, (ALICE + notify,)), [OK])
                lines = self.seen(srv)[0][0].split("\n")
                self.assertRegex(lines[0], DEFAULT_RCVD)
                want = (["Subject: big", "X-Rcpt-To: <alice@virt.example>", ""] +
                        ["line %03d %s" % (i, "z" * 50) for i in range(16)] +
                        ["", "-" * 64, "This message has been truncated, as it exceeded the maximum size",
                         "of 1k as specified by the system administrator.",
                         "The sender of this message has been notified of the problem.", "-" * 64, "", ""])
                self.assertEqual(lines[1:], want)
                found = th.wait_for(lambda: [t for t in queue_texts(srv) if "Subject: Failed delivery" in t],
                                    3 if notices else 1)
                self.assertEqual(len(found), notices, found)
                if notices:
                    self.assertIn("\nTo: <s@client.example>\n", found[0])
                    self.assertIn("It exceeded the maximum message size of 1k as set by the system admininstrator.",
                                  found[0])
                srv.close()


if __name__ == "__main__":
    th.main()
