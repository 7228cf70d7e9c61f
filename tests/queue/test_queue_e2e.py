"""End-to-end tests of the mail queue through the real trelk: start-up
maintenance moving queue pairs into the hashed sub-directories and back and
removing the channel work files of an earlier run, ETRN counting the
queued recipients of a domain from the queue, and queued messages whose
indexes a power loss took or cut delivered once each after a restart."""

import glob
import os
import re
import smtplib
import sys
import threading
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

WELCOME = "220 test.example TRELK ESMTP Mail Server"
SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


def suite_version():
    """The version string of the suite, as the index comment line shows it."""
    with open(os.path.join(SOURCE, "orvanev.h")) as f:
        for line in f:
            if line.startswith("#define ORVANE_VERSION "):
                return line.split('"')[1]
    raise AssertionError("no version in orvanev.h")


def index_text(rcpts):
    """A queue index with the given (path, rty, time) recipients."""
    lines = ["comment: TRELK v%s que entry" % suite_version(), "format: 1.0", "archive: 0", "itmsize: 20",
             "msgid: 1@test.example", "domain: test.example", "lastdate: 1700000000",
             "lasttime: 14/11 22:13:20", "arrived: 1700000000", "revpath: <s@test.example>",
             "flags: 0", "envid: ?"]
    lines += ["fwd: %s %d %d ? 0 (null)" % r for r in rcpts]
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class QueueStartup(th.TrelkTestCase):
    def assert_clean(self, srv):
        """No sanitizer report in the server's output."""
        out = srv.output()
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)

    def session(self, srv):
        c = self.client(srv)
        self.assertEqual(c.reply(), [WELCOME])
        return c

    def put_pair(self, work, n, rcpts):
        write(os.path.join(work, "q_%d.idx" % n), index_text(rcpts))
        write(os.path.join(work, "q_%d.itm" % n), "Subject: x\n\nbody\n")

    def test_hashing_scrubbing_and_etrn(self):
        srv = self.server(["hash_qfiles true"])
        work = srv.dirs["work"]
        self.put_pair(work, 1207, [("<u@far.example>", 0, 0), ("<v@far.example>", 2, 1700000000)])
        self.put_pair(work, 5, [("<w@near.example>", 1, 0)])
        write(os.path.join(work, "q_77.itm"), "orphan\n")
        for n in ("m_3.tmp", "m_3.env", "m_q9.idx"):
            write(os.path.join(work, n), "left over\n")
        srv.start()

        self.assertTrue(os.path.exists(os.path.join(work, "07", "q_1207.idx")))
        self.assertTrue(os.path.exists(os.path.join(work, "07", "q_1207.itm")))
        self.assertTrue(os.path.exists(os.path.join(work, "05", "q_5.idx")))
        self.assertTrue(os.path.exists(os.path.join(work, "q_77.itm")))
        for n in ("q_1207.idx", "q_5.itm", "m_3.tmp", "m_3.env", "m_q9.idx"):
            self.assertFalse(os.path.exists(os.path.join(work, n)), n)
        # Start-up maintenance runs before the log file is opened: its lines
        # go to standard output.
        log = srv.output() + srv.log()
        for line in ("** Hashing qfiles...", "** Directory hashed qfile 1207", "** Directory hashed qfile 5",
                     "** Done hashing qfiles."):
            self.assertIn(line, log)

        c = self.session(srv)
        steps = [
            ("ETRN far.example", "250 Command ETRN OK. 2 messages queued for far.example"),
            ("ETRN @near.example", "250 Command ETRN OK. 1 messages queued for @near.example"),
            ("ETRN nowhere.example", "251 Command ETRN OK. No messages for nowhere.example"),
            ("ETRN ab", "459 Command ETRN will have no effect: messages already being sent to ab"),
            ("ETRN *", "459 Command ETRN will have no effect: messages already being sent to *"),
        ]
        for cmd, want in steps:
            self.assertEqual(c.cmd(cmd), [want], cmd)
        self.assertTrue(th.wait_for(lambda: "** 2 messages ETRNed for domain far.example" in srv.log(), 5))
        c.cmd("QUIT")
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)

        # Back to the flat layout on the next start.
        srv.write_conf(["hash_qfiles false"])
        srv.start()
        for n in ("q_1207.idx", "q_1207.itm", "q_5.idx", "q_5.itm"):
            self.assertTrue(os.path.exists(os.path.join(work, n)), n)
        self.assertFalse(os.path.exists(os.path.join(work, "07")))
        self.assertFalse(os.path.exists(os.path.join(work, "05")))
        self.assertIn("** un-hashed qfile 1207", srv.output())
        c = self.session(srv)
        self.assertEqual(c.cmd("ETRN far.example"), ["250 Command ETRN OK. 2 messages queued for far.example"])
        c.cmd("QUIT")
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)

    def test_notice_is_queued(self):
        # A message over max_msgsize makes the server send the sender a
        # notice, which goes through the queue writer of this server. The
        # sender's domain is suspended so that no delivery attempt (which
        # starts as soon as a message is queued) rewrites the index first.
        srv = self.started(["relay_to far.example", "max_msgsize 1", "suspend_domain sender.example",
                            "suspend_domain_timeout 0"])
        work = srv.dirs["work"]
        c = self.session(srv)
        self.assertEqual(c.cmd("HELO h.example")[0][:3], "250")
        self.assertEqual(c.cmd("MAIL FROM:<s@sender.example>")[0][:3], "250")
        self.assertEqual(c.cmd("RCPT TO:<u@far.example>")[0][:3], "250")
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send("Subject: big\r\n\r\n" + ("x" * 70 + "\r\n") * 100)

        def notice_index():
            for name in sorted(glob.glob(os.path.join(work, "q_*.idx"))):
                with open(name) as f:
                    lines = f.read().split("\n")
                if "revpath: <>" in lines:
                    return name, lines
            return None

        found = th.wait_for(notice_index, 10)
        self.assertTrue(found, os.listdir(work))
        name, lines = found
        with open(name[:-4] + ".itm") as f:
            itm = f.read()
        head = itm.split("\n\n")[0].split("\n")
        ids = [l[len("Message-ID: <"):-1] for l in head if l.startswith("Message-ID: <")]
        self.assertEqual(len(ids), 1, head)  # the notice's own, no second one added
        when = [l for l in lines if l.startswith("lastdate: ")][0][len("lastdate: "):]
        stamp = [l for l in lines if l.startswith("lasttime: ")][0]
        self.assertEqual(lines, [
            "comment: TRELK v%s que entry" % suite_version(), "format: 1.0", "archive: 0",
            "itmsize: %d" % len(itm.encode("latin-1")), "msgid: " + ids[0], "domain: test.example",
            "lastdate: " + when, stamp, "arrived: " + when, "revpath: <>", "flags: 0", "envid: ?",
            "fwd: <s@sender.example> 0 0 ? 0 None", ""])
        self.assertFalse(glob.glob(os.path.join(work, "m_q*")))
        c.send("\r\n.\r\n")
        c.cmd("QUIT")
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)

    def test_indexes_lost_with_the_power_are_rebuilt_and_each_message_delivered_once(self):
        from aiosmtpd.controller import Controller

        class Sink:
            def __init__(self):
                self.got = []
                self.lock = threading.Lock()

            async def handle_DATA(self, server, session, envelope):
                with self.lock:
                    self.got.append((envelope.rcpt_tos, envelope.content.decode("latin-1")))
                return "250 taken"

        sink_addr = "127.0.2.117"
        sink_port = th.e2e.free_port(sink_addr)
        srv = self.started(["relay_to far.example", "gateway far.example %s:%d" % (sink_addr, sink_port)])
        work = srv.dirs["work"]
        # The sink is down: every message stays queued after its first attempt.
        subjects = ["lost %d" % i for i in range(6)]
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=10) as c:
            for i, subj in enumerate(subjects):
                c.sendmail("s@client.example", ["r%d@far.example" % i],
                           "Subject: %s\r\n\r\nbody of %s\r\n" % (subj, subj))

        def indexes():
            return sorted(glob.glob(os.path.join(work, "q_*.idx")), key=lambda n: int(re.findall(r"\d+", n)[-1]))

        def tried():
            found = indexes()
            if len(found) != len(subjects):
                return False
            for name in found:
                with open(name) as f:
                    if not re.search(r"^fwd: \S+ 1 ", f.read(), re.M):
                        return False
            return True

        self.assertTrue(th.wait_for(tried, 20), indexes())
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)

        # What a power loss leaves of indexes renamed into place unsynced:
        # gone, empty, cut in a line, zeroed at the end; two stay whole.
        found = indexes()
        os.unlink(found[0])
        os.truncate(found[1], 0)
        os.truncate(found[2], 75)
        with open(found[3], "r+b") as f:
            size = len(f.read())
            f.seek(size - 20)
            f.write(b"\0" * 20)
        damaged = [int(re.findall(r"\d+", n)[-1]) for n in found[:4]]

        sink = Sink()
        ctl = Controller(sink, hostname=sink_addr, port=sink_port)
        ctl.start()
        self.addCleanup(ctl.stop)
        srv.start()
        out = srv.output() + srv.log()
        for n in damaged:
            self.assertIn("Index of qfile %d missing or cut, rewritten from its message file" % n, out)
        # The rebuilt indexes are due at once; the two left alone wait for
        # their retry time, which ETRN ends.
        c = self.session(srv)
        self.assertEqual(c.cmd("ETRN far.example")[0][:3], "250")
        c.cmd("QUIT")
        self.assertTrue(th.wait_for(lambda: len(sink.got) >= len(subjects) and not indexes(), 30),
                        (sink.got, indexes(), srv.log()[-3000:]))
        time.sleep(1)  # nothing comes twice
        got = sorted(re.search(r"^Subject: (.*?)\r?$", text, re.M).group(1) for _, text in sink.got)
        self.assertEqual(got, sorted(subjects))
        for rcpts, text in sink.got:
            i = int(re.search(r"^Subject: lost (\d+)", text, re.M).group(1))
            self.assertEqual(rcpts, ["r%d@far.example" % i])
            self.assertIn("body of lost %d" % i, text)
        self.assertEqual(glob.glob(os.path.join(work, "q_*")), [])
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)

    def test_empty_queue(self):
        srv = self.started()
        c = self.session(srv)
        self.assertEqual(c.cmd("ETRN far.example"), ["251 Command ETRN OK. No messages for far.example"])
        c.cmd("QUIT")
        self.assertEqual(srv.stop(), 0)
        self.assert_clean(srv)


if __name__ == "__main__":
    th.main()
