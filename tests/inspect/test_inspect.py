"""End-to-end tests of content inspection through the real trelk: messages
built with Python's email package and raw fixtures that hide attachment
names (Python's email package as the oracle of the name a mail reader
shows) are sent by smtplib; banned names and content filter rules refuse
the message, attachments are extracted with a fingerprint that matches
Python's hmac, no extraction file is left behind, and footers go into the
plain text parts only. A stand-in scanner script (and variants that exit
2, are killed, sleep or cannot run, or whose attachments cannot be
extracted) checks the extracted files or the whole message; a Python
thread stands in for the outside processor."""

import email
import email.policy
import glob
import hmac
import os
import re
import smtplib
import sys
from email.message import EmailMessage

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

OK = "Processed mail data Ok"
BANNED = "570 Command DATA Message rejected due to presence of banned attachment"
CONTENT = "570 Command DATA Message rejected due to content"
BASE = ["relay_to remote.example"]
RULES = ("reject attachment .exe\n"
         "accept attachment harmless.exe\n"
         "reject_nocase subject: *forbidden*\n"
         "reject body OV-BAD-WORD\n")


def built(attachments, subject="test"):
    m = EmailMessage()
    m["From"] = "s@client.example"
    m["To"] = "bob@remote.example"
    m["Subject"] = subject
    m.set_content("plain text body\n")
    m.add_alternative("<p>html body</p>\n", subtype="html")
    for name, data in attachments:
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return m.as_bytes(policy=email.policy.SMTP)


def raw(parts_text, top="Content-Type: multipart/mixed; boundary=\"b\""):
    return ("From: s@client.example\r\nTo: bob@remote.example\r\nSubject: raw\r\nMIME-Version: 1.0\r\n" + top +
            "\r\n\r\n" + parts_text.replace("\n", "\r\n")).encode()


class Base(th.TrelkTestCase):
    def send(self, srv, data, sender="s@client.example"):
        """The reply to one message: (code, text)."""
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=20) as s:
            s.helo("h.example")
            s.mail(sender)
            s.rcpt("bob@remote.example")
            code, text = s.data(data)
            return code, text.decode()

    def reply(self, srv, data):
        code, text = self.send(srv, data)
        return "%d %s" % (code, text) if code != 250 or text != "Command DATA " + OK else OK

    def assertNoExtractionLeft(self):
        th.wait_for(lambda: not glob.glob(os.path.join(self.extract, "*")), 5)
        self.assertEqual(glob.glob(os.path.join(self.extract, "*")), [])


class InspectCase(Base):
    def inspecting(self, extra=()):
        srv = self.server(BASE)
        rules = os.path.join(srv.tmp, "rules.txt")
        with open(rules, "w") as f:
            f.write(RULES)
        self.extract = os.path.join(srv.tmp, "extract")
        srv.write_conf(BASE + ["msg_filter " + rules, "extract_mime " + self.extract, "log_mime true",
                               "log_level debug"] + list(extra))
        srv.start()
        return srv

    def test_banned_names_and_hiding_tricks(self):
        srv = self.inspecting()
        big = "QUFB" * 500  # one 2,000-character base64 line
        rows = [
            ("email-built", built([("bad.exe", b"MZ payload")]), BANNED),
            ("non-ASCII name", built([("b\u00e4d \u00fc.exe", b"MZ")]), BANNED),
            ("capitals", built([("REPORT.EXE", b"MZ")]), BANNED),
            ("accepted by a later rule", built([("harmless.exe", b"MZ")]), OK),
            ("allowed name", built([("notes.txt", b"text")]), OK),
            ("no blank after the colon",
             raw("--b\nContent-Type:application/x;name=a.exe\n\nx\n--b--\n",
                 top="Content-Type:multipart/mixed;boundary=b"), BANNED),
            ("trailing blanks on delimiters",
             raw("--b  \nContent-Type: application/x; name=\"t.exe\"\n\nx\n--b--  \n"), BANNED),
            ("name= against filename=",
             raw("--b\nContent-Type: application/x; name=\"fine.txt\"\n"
                 "Content-Disposition: attachment; filename=\"hidden.exe\"\n\nx\n--b--\n"), BANNED),
            ("2,000-character base64 line",
             raw("--b\nContent-Type: application/x; name=\"long.exe\"\nContent-Transfer-Encoding: base64\n\n" +
                 big + "\n--b--\n"), BANNED),
            ("stray character in base64",
             raw("--b\nContent-Type: application/x; name=\"ok.bin\"\nContent-Transfer-Encoding: base64\n\n"
                 "QUFB!QUFB\n--b\nContent-Type: application/x; name=\"after.exe\"\n\nx\n--b--\n"), BANNED),
            ("RFC 2231 name",
             raw("--b\nContent-Type: application/x\nContent-Disposition: attachment;\n"
                 " filename*=utf-8''%62%61%64.exe\n\nx\n--b--\n"), BANNED),
        ]
        parts101 = "".join("--b\nContent-Type: application/x; name=\"p%d.%s\"\n\nx\n" %
                           (i, "exe" if i == 101 else "txt") for i in range(1, 102)) + "--b--\n"
        rows.append(("101st part refuses the message", raw(parts101), CONTENT))
        for label, data, want in rows:
            with self.subTest(label):
                got = self.reply(srv, data)
                self.assertTrue(got.endswith(want) if want == OK else got == want, (label, got))
        self.assertNoExtractionLeft()

    def test_names_as_mail_readers_show_them(self):
        # Each row hides x.exe in a form Python's email package decodes (the
        # oracle must find that name); the server must refuse each one.
        H = "From: s@client.example\nTo: bob@remote.example\nSubject: evasion\nMIME-Version: 1.0\n"

        def part(headers, body="x\n"):
            return raw("--b\n" + headers + "\n" + body + "--b--\n")

        rfc822 = ("Content-Type: multipart/mixed; boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\nhi\n"
                  "--in\nContent-Type: application/x; name=\"x.exe\"\nContent-Transfer-Encoding: base64\n\nTVo=\n"
                  "--in--\n")
        parts101 = "".join('--b\nContent-Type: application/x; name="%s"\n\nx\n' %
                           ("p%d.txt" % i if i < 101 else "x.exe") for i in range(1, 102)) + "--b--\n"
        rows = [
            ("RFC 2231 continuations",
             part('Content-Type: application/x\nContent-Disposition: attachment; filename*0="x"; filename*1=".exe"\n')),
            ("RFC 2231 encoded continuations on two lines",
             part("Content-Type: application/x\nContent-Disposition: attachment;\n filename*0*=utf-8''%78;\n"
                  " filename*1*=%2E%65xe\n")),
            ("RFC 2231 extended value", part("Content-Type: application/x\nContent-Disposition: attachment; "
                                             "filename*=utf-8''x%2Eexe\n")),
            ("RFC 2047 B", part('Content-Type: application/x\nContent-Disposition: attachment; '
                                'filename="=?utf-8?B?eC5leGU=?="\n')),
            ("RFC 2047 Q", part('Content-Type: application/x\nContent-Disposition: attachment; '
                                'filename="=?utf-8?Q?x=2Eexe?="\n')),
            ("RFC 2047 in two words", part('Content-Type: application/x; name="=?utf-8?B?eC5l?= =?utf-8?B?eGU=?="\n')),
            ("single part, name= at the top",
             (H + 'Content-Type: application/octet-stream; name="x.exe"\nContent-Transfer-Encoding: base64\n\n'
              "TVo=\n").replace("\n", "\r\n").encode()),
            ("single part, filename= at the top",
             (H + 'Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename="x.exe"\n\n'
              "MZ\n").replace("\n", "\r\n").encode()),
            ("multipart inside message/rfc822", part("Content-Type: message/rfc822\n", rfc822)),
            ("single part inside message/rfc822",
             part("Content-Type: message/rfc822\n", 'Subject: inner\nContent-Type: application/x; name="x.exe"\n\nMZ\n')),
            ('boundary="a;b"', raw('--a;b\nContent-Type: application/x; name="x.exe"\n\nx\n--a;b--\n',
                                   top='Content-Type: multipart/mixed; boundary="a;b"')),
            ('a quoted ";" before the name',
             part('Content-Type: application/x\nContent-Disposition: attachment; note="a;b"; filename="x.exe"\n')),
            ("the attachment as part 101", raw(parts101)),
        ]
        srv = self.inspecting()
        for label, data in rows:
            with self.subTest(label):
                found = [p.get_filename() for p in email.message_from_bytes(data, policy=email.policy.default).walk()]
                self.assertIn("x.exe", found, "the oracle does not see the name")
                want = CONTENT if label == "the attachment as part 101" else BANNED
                self.assertEqual(self.reply(srv, data), want)
        # uuencoded files (which mail readers decode, though Python's email
        # names no part for them) are named by their "begin" line
        uu = "begin 644 x.exe\n#36EO\n`\nend\n"
        for label, data in [
            ("plain body", (H + "\nsee the file\n" + uu).replace("\n", "\r\n").encode()),
            ("in a text part", part("Content-Type: text/plain\n", "see the file\n" + uu)),
        ]:
            with self.subTest(label):
                self.assertEqual(self.reply(srv, data), BANNED)
        self.assertEqual(self.reply(srv, part("Content-Type: text/plain\n", "begin the meeting at 9\n")), OK)
        self.assertNoExtractionLeft()

    def test_content_rules_in_headers_and_every_part(self):
        srv = self.inspecting()
        self.assertEqual(self.reply(srv, built([], subject="a FORBIDDEN thing")), CONTENT)
        inner = raw("--b\nContent-Type: text/plain\n\nhello\n--b\nContent-Type: text/plain\n\n"
                    "second part says OV-BAD-WORD\n--b--\n")
        self.assertEqual(self.reply(srv, inner), CONTENT)
        self.assertEqual(self.reply(srv, built([], subject="fine")), OK)

    def test_too_deep_nesting_is_refused(self):
        srv = self.inspecting()
        body = ""
        for i in range(40):
            body += "--L%d\nContent-Type: multipart/mixed; boundary=L%d\n\n" % (i, i + 1)
        self.assertEqual(self.reply(srv, raw(body, top="Content-Type: multipart/mixed; boundary=L0")), CONTENT)

    def test_fingerprint_matches_hmac_chain(self):
        srv = self.inspecting()
        data = bytes(range(256)) * 20
        self.assertEqual(self.reply(srv, built([("blob.bin", data)])), OK)
        # The attachment's base64 lines as the email package wrote them.
        msg = email.message_from_bytes(built([("blob.bin", data)]), policy=email.policy.default)
        part = [p for p in msg.walk() if p.get_filename() == "blob.bin"][0]
        key = bytes(16)
        import base64
        for line in part.get_payload().splitlines():
            chunk = base64.b64decode(line)
            if chunk:
                key = hmac.new(key, chunk, "md5").digest()
        want = key.hex().upper()
        got = th.wait_for(lambda: re.findall(r"Stopped decoding base64 attachment blob\.bin at (\d+) bytes "
                                             r"\(fingerprint: ([0-9A-F]{32})\)", srv.log()), 5)
        self.assertEqual(got, [(str(len(data)), want)])
        self.assertNoExtractionLeft()

    def test_footer_goes_into_plain_text_parts_only(self):
        srv = self.server(BASE)
        footer = os.path.join(srv.tmp, "footer.txt")
        with open(footer, "w") as f:
            f.write("OV-FOOTER-LINE\n")
        sink = os.path.join(srv.tmp, "seen")
        prog = srv.script("copy.sh", 'cp "$1" %s\nexit 0' % sink)
        srv.write_conf(BASE + ["add_footer %s default" % footer, "message_process %s $FILE" % prog,
                               "message_process_action * accept"])
        srv.start()
        m = EmailMessage()
        m["From"] = "s@client.example"
        m["Subject"] = "footer"
        m.set_content("plain\n", cte="7bit")
        m.add_alternative("<p>html</p>\n", subtype="html", cte="quoted-printable")
        m.add_attachment(b"data", maintype="application", subtype="octet-stream", filename="d.bin")
        self.assertEqual(self.reply(srv, m.as_bytes(policy=email.policy.SMTP)), OK)
        with open(sink, "rb") as f:
            got = email.message_from_binary_file(f, policy=email.policy.default)
        texts = {p.get_content_type(): p.get_content() for p in got.walk() if p.get_content_maintype() == "text"}
        self.assertIn("OV-FOOTER-LINE", texts["text/plain"])
        self.assertNotIn("OV-FOOTER", texts["text/html"])


SCANFAIL = "470 Attempted virus scan failed. Please try again later"
PROCFAIL = "451 Command DATA External processor failed. Please try again later"


class CheckerCase(Base):
    def checking(self, scanner_body, extra=(), whole=False):
        srv = self.server(BASE)
        self.extract = os.path.join(srv.tmp, "extract")
        prog = srv.script("scan.sh", scanner_body)
        cmd = prog + (" $MESSAGE" if whole else "")
        srv.write_conf(BASE + ["extract_mime " + self.extract, "external_viruschecker " + cmd,
                               "log_mime true", "log_level debug", "tcp_timeout_in 6"] + list(extra))
        srv.start()
        return srv

    def infected(self):
        return built([("bad.exe", b"MZ OV-TEST-VIRUS payload"), ("fine.txt", b"harmless")])

    def test_stand_in_scanner_finds_the_infected_attachment(self):
        srv = self.checking('grep -q OV-TEST-VIRUS "$1" && rm -f -- "$1"\nexit 0')
        self.assertEqual(self.reply(srv, self.infected()),
                         "571 This message has been rejected due to its attachment: bad.exe (possible virus)")
        self.assertEqual(self.reply(srv, built([("fine.txt", b"harmless")])), OK)
        self.assertNoExtractionLeft()
        self.assertEqual([n for n in glob.glob(srv.path("work", "m_*")) if "99999" not in n], [])

    def test_exit_one_is_infected_and_whole_message_scan(self):
        srv = self.checking('grep -q OV-TEST-VIRUS "$1" && exit 1\nexit 0', whole=True)
        self.assertEqual(self.reply(srv, built([], subject="OV-TEST-VIRUS")),
                         "571 This message has been rejected due to content")
        self.assertEqual(self.reply(srv, built([], subject="no attachment at all")), OK)

    def test_failing_scanners_fail_closed(self):
        rows = [("exit 2", "exit 2"), ("killed", "kill -9 $$"), ("sleeping", "exec sleep 30"),
                ("not executable", None)]
        for label, body in rows:
            with self.subTest(label):
                srv = self.checking(body or "exit 0")
                if body is None:
                    os.chmod(os.path.join(srv.tmp, "scan.sh"), 0o600)
                self.assertEqual(self.reply(srv, built([("fine.txt", b"harmless")])), SCANFAIL)
                self.assertNoExtractionLeft()
                srv.stop()

    def test_attachment_that_cannot_be_extracted_fails_closed(self):
        # The extraction folder is a symbolic link: the attachment cannot be
        # extracted safely, so it cannot be scanned; the message is refused
        # for now and the scanner never runs.
        rows = [("attachment", built([("fine.txt", b"harmless")])),
                ("uuencoded file", b"From: s@client.example\r\nTo: bob@remote.example\r\nSubject: uu\r\n\r\n"
                                   b"begin 644 fine.txt\r\n#86)C\r\n`\r\nend\r\n")]
        for label, data in rows:
            with self.subTest(label):
                srv = self.server(BASE)
                real = os.path.join(srv.tmp, "real")
                os.mkdir(real, 0o700)
                self.extract = os.path.join(srv.tmp, "extract")
                os.symlink(real, self.extract)
                ran = os.path.join(srv.tmp, "scanner.ran")
                prog = srv.script("scan.sh", "touch %s\nexit 0" % ran)
                srv.write_conf(BASE + ["extract_mime " + self.extract, "external_viruschecker " + prog,
                                       "uudecode true", "log_level debug"])
                srv.start()
                self.assertEqual(self.reply(srv, data), SCANFAIL)
                self.assertFalse(os.path.exists(ran))
                self.assertEqual(os.listdir(real), [])
                self.assertTrue(srv.session_logged("An attachment could not be extracted for the virus checker"))
                srv.stop()

    def test_processor_answers(self):
        srv = self.server(BASE)
        srv.write_conf(BASE + ["external_processor true", "tcp_timeout_in 4"])
        srv.start()
        work = srv.dirs["work"]

        def answering(line, delay=0.3):
            import threading

            def run():
                import time
                end = time.time() + 10
                while time.time() < end:
                    dmn = glob.glob(os.path.join(work, "m_*.dmn"))
                    if dmn:
                        time.sleep(delay)
                        if line is not None:
                            with open(dmn[0][:-4] + ".rdy", "w") as f:
                                f.write(line)
                        return
                    time.sleep(0.05)
            t = threading.Thread(target=run)
            t.start()
            return t

        rows = [("550 go away\n", "550 go away"), ("XXX swallowed\r\n", "250 swallowed"),
                ("OK fine\n", None), (None, PROCFAIL)]
        for line, want in rows:
            with self.subTest(repr(line)):
                t = answering(line)
                code, text = self.send(srv, built([], subject="proc"))
                t.join()
                self.assertEqual("%d %s" % (code, text), want or "250 Command DATA " + OK)


if __name__ == "__main__":
    th.main()
