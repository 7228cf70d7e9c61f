"""End-to-end tests of DATA through the real trelk: the refusals of DATA
without a sender or recipients, and the end of data through the real
engine: a "." reached through a bare CR or LF is message data, the
commands pipelined after it are message data, and the message is refused at the real end while the
session goes on. A transaction reaches DATA here through a sender whose
bad_mail action is "vanish" (DATA is then accepted without recipients)."""

import glob
import os
import smtplib
import sys

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

CONF = ["bad_mail vanish *@vanish.example"]
HEAD = "Subject: t\r\n\r\nbody"
EMBEDDED = "MAIL FROM:<evil@x.example>\r\nRCPT TO:<victim@y.example>\r\nDATA\r\nsmuggled\r\n"
REFUSED = "550 Message refused: bare CR or LF in message data"


def no_reply(c, wait=0.7):
    """True when the server sends nothing within wait seconds."""
    c.sock.settimeout(wait)
    try:
        d = c.sock.recv(4096)
    except OSError:
        return True
    c.buf += d
    return False


class DataCase(th.TrelkTestCase):
    def session(self, srv):
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:3], "220")
        self.assertEqual(c.cmd("HELO h.example")[0][:3], "250")
        return c

    def start_message(self, srv):
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:<s@vanish.example>")[0][:3], "250")
        self.assertEqual(c.cmd("DATA"), ["354 Command DATA Start mail input; end with <CRLF>.<CRLF>"])
        return c

    def test_data_refusals(self):
        srv = self.started(CONF)
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="h.example", timeout=10)
        self.addCleanup(s.close)
        s.helo("h.example")
        self.assertEqual(s.docmd("DATA"), (503, b"Command DATA rejected: no valid from field"))
        self.assertEqual(s.docmd("MAIL FROM:<a@x.example>")[0], 250)
        self.assertEqual(s.docmd("DATA"), (503, b"Command DATA rejected: no valid rcpt fields"))
        self.assertEqual(s.docmd("NOOP")[0], 250)

    def test_false_ends_are_message_data(self):
        cases = [("LF . LF", "\n.\n", True), ("CRLF . LF", "\r\n.\n", True), ("LF . CRLF", "\n.\r\n", True),
                 ("CR . CRLF", "\r.\r\n", True), ("CR . CR", "\r.\r", True), ("LF . CR", "\n.\r", True),
                 ("CRLF NUL . CRLF", "\r\n\x00.\r\n", False)]
        srv = self.started(CONF)
        for name, seq, bare in cases:
            with self.subTest(name):
                c = self.start_message(srv)
                c.send(HEAD + seq + EMBEDDED + "tail\r\n")
                # Nothing after the false end was taken as a command.
                self.assertTrue(no_reply(c), c.buf)
                if not bare:
                    # Clean data: the real end goes to the end-of-data chain.
                    c.close()
                    th.wait_for(lambda: not glob.glob(srv.path("work", "m_*.tmp")), 5)
                    continue
                c.send(".\r\nNOOP\r\n")
                self.assertEqual(c.reply(), [REFUSED])
                self.assertEqual(c.reply(), ["250 Command NOOP OK"])
                self.assertEqual(glob.glob(srv.path("work", "m_*.tmp")), [])
                # The session goes on: a new transaction starts without RSET.
                self.assertEqual(c.cmd("MAIL FROM:<s@vanish.example>")[0][:3], "250")
                c.close()
        self.assertIn("Message refused: bare CR or LF in message data", srv.log())

    def test_pipelined_false_end_in_one_packet(self):
        srv = self.started(CONF)
        c = self.session(srv)
        c.send("MAIL FROM:<s@vanish.example>\r\nDATA\r\nSubject: p\r\n\r\nx\n.\nMAIL FROM:<e@x.example>\r\n"
               "DATA\r\n.\r\nNOOP\r\n")
        self.assertEqual(c.reply()[0][:3], "250")
        self.assertEqual(c.reply()[0][:3], "354")
        self.assertEqual(c.reply(), [REFUSED])
        self.assertEqual(c.reply(), ["250 Command NOOP OK"])
        self.assertTrue(no_reply(c, 0.5))


if __name__ == "__main__":
    th.main()
