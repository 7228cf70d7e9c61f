"""End-to-end tests of the message archives through the real trelk: an
outgoing message delivered to a recording peer (reached through a gateway
entry on 127.0.2.150) is copied to the day's ".out" mailbox, read with
Python's mailbox.mbox (quoted "From " lines, dot-stuffing removed, cut after
8 kilobytes); the start-up housekeeping removes the day past archive_days,
culls a side above archive_limit, and with archive_batch only writes the
batch file. The test runs in a network namespace of its own (it re-runs
itself under "unshare -n" when it is not in one)."""

import mailbox
import os
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e_send"))
import trelk_harness as th  # noqa: E402

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
PEER = "127.0.2.150"


def day(ago):
    t = time.localtime(time.time() - ago * 86400)
    return "%04d%s%02d" % (t.tm_year, MONTHS[t.tm_mon - 1], t.tm_mday)


def touch(path, size=10):
    with open(path, "w") as f:
        f.write("x" * size)


class Archive(th.TrelkTestCase):
    def dirs(self, srv):
        d = {k: os.path.join(srv.tmp, k) + "/" for k in ("arcin", "arcout")}
        for p in d.values():
            os.makedirs(p)
        return d

    def test_outgoing_copy_quoting_dots_and_cut(self):
        import send_peers  # noqa: E402  (needs python3-aiosmtpd)
        rec = send_peers.Recorder(PEER).start()
        self.addCleanup(rec.stop)
        srv = self.server()
        d = self.dirs(srv)
        srv.write_conf(["archive_out_dir " + d["arcout"], "gateway remote.example %s:%d" % (PEER, rec.port),
                        "relay_to remote.example"])
        srv.start()
        body = "From here\r\n>From there\r\n..two dots\r\n" + "".join("line %05d %s\r\n" % (i, "y" * 60)
                                                                   for i in range(300))
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
        self.addCleanup(s.close)
        s.sendmail("a@test.example", ["x@remote.example"], "Subject: arc\r\n\r\n" + body)
        s.quit()
        self.assertTrue(rec.wait_messages(1), rec.transcript())
        path = d["arcout"] + day(0) + ".out"
        self.assertTrue(th.wait_for(lambda: os.path.exists(path), 20), os.listdir(d["arcout"]))
        box = mailbox.mbox(path, create=False)
        self.addCleanup(box.close)
        msgs = list(box)
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0].get_from().split()[:2], ["mail", "archiver"])
        self.assertEqual(msgs[0]["Subject"], "arc")
        text = msgs[0].get_payload()
        lines = text.splitlines()
        # smtplib stuffed "..two dots" to "...two dots"; the copy has the
        # sender's text again.
        self.assertEqual(lines[:3], [">From here", ">>From there", "..two dots"])
        self.assertRegex(lines[-1], r"^--------------Copy of message truncated at \d+ bytes--------------$")
        self.assertGreater(int(lines[-1].split()[5]), 8192)
        self.assertLess(len(text), 8192 + 200)

    def test_startup_housekeeping(self):
        srv = self.server()
        d = self.dirs(srv)
        for side, suffix in (("arcin", ".in"), ("arcout", ".out")):
            touch(d[side] + day(15) + suffix)
            touch(d[side] + day(3) + suffix)
        touch(d["arcin"] + day(1) + ".in", 100)
        touch(d["arcin"] + day(2) + ".in")
        srv.write_conf(["archive_in_dir " + d["arcin"], "archive_out_dir " + d["arcout"], "archive_limit 50"])
        srv.start()
        # Day 15 is gone from both sides; the incoming side is culled after
        # yesterday's file, which passes the limit; the outgoing side is not.
        self.assertEqual(sorted(os.listdir(d["arcin"])), [day(1) + ".in"])
        self.assertEqual(sorted(os.listdir(d["arcout"])), [day(3) + ".out"])
        self.assertIn("** Incoming message archive is too big. Culling 13 old files", srv.log())

    def test_batch_file_instead_of_housekeeping(self):
        srv = self.server()
        d = self.dirs(srv)
        touch(d["arcin"] + day(15) + ".in")
        srv.write_conf(["archive_in_dir " + d["arcin"], "archive_batch /usr/local/bin/arcjob"])
        srv.start()
        self.assertEqual(os.listdir(d["arcin"]), [day(15) + ".in"])
        t = time.localtime()
        with open(srv.path("work", "archive")) as f:
            self.assertEqual(f.read(), "%s/usr/local/bin/arcjob  %04d %s %02d\n"
                             % (srv.dirs["work"], t.tm_year, MONTHS[t.tm_mon - 1], t.tm_mday))
        self.assertEqual(os.stat(srv.path("work", "archive")).st_mode & 0o777, 0o770)


if __name__ == "__main__":
    th.in_own_netns()
    import unittest
    unittest.main()
