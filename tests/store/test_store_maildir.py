"""Maildirs written by the real trelk (use_maildir) are moved into the POP
store by the store's test driver: every message sent with smtplib is found
once in the store, read back with Python's struct module and email parser,
the counts of "msg.idx" and "bin.idx" agree, and new/ is left empty. A
maildir of 950 messages needs two passes of the burst."""

import collections
import email
import os
import smtplib
import subprocess
import sys

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader as sr  # noqa: E402
import trelk_harness as th  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
TOOL = os.path.join(BUILD, "tests", "store", "store_tool")


class MaildirBurst(th.TrelkTestCase):
    def setup_server(self):
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh"])
        self.bins = os.path.join(srv.tmp, "bins") + "/"
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "bin_path " + self.bins, "use_maildir true",
                        "bomb_max 100000"])
        srv.start()
        return srv

    def send(self, srv, first, count):
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example", timeout=60)
        for i in range(first, first + count):
            s.sendmail("s@client.example", ["alice@virt.example"],
                       "Subject: md %d\n\nmessage %d\n>From the middle\n" % (i, i))
        s.quit()

    def burst(self, srv):
        drop = srv.path("drop", "vd_alice")
        r = subprocess.run([TOOL, srv.conf, "alice", drop], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(os.listdir(drop + ".mdir/new"), [])
        return r.stdout

    def check_store(self, count):
        store = os.path.join(self.bins, "alice.bin")
        texts = sr.messages(store)
        subjects = collections.Counter(email.message_from_bytes(t)["Subject"] for t in texts)
        self.assertEqual(subjects, collections.Counter("md %d" % i for i in range(count)))
        for t in texts:
            msg = email.message_from_bytes(t)
            n = msg["Subject"].split()[1]
            # trelk quotes the line in the file; the store gives back the line as sent
            self.assertEqual(msg.get_payload(), "message %s\n>From the middle\n" % n)
            self.assertEqual(len(msg.get_all("X-UIDL")), 1)
            self.assertEqual(msg["X-PELMO"], "Version number supressed")
            self.assertEqual(msg["To"], None)
        _v, _raw, nmsgs, _hna, recs, _len = sr.read_msg_idx(os.path.join(store, "msg.idx"))
        self.assertEqual(nmsgs, count)
        self.assertEqual(len({(r["bin"], r["offset"]) for r in recs}), count)
        self.assertTrue(all(r["uidl"] > 0 and r["deleted"] == 0 for r in recs))
        _v, _raw, _nbins, brecs, _len = sr.read_bin_idx(os.path.join(store, "bin.idx"))
        self.assertEqual(sum(b[0] for b in brecs), count)

    def test_maildir_messages_move_into_the_store(self):
        srv = self.setup_server()
        self.send(srv, 0, 5)
        out = self.burst(srv)
        self.assertIn("nmsgs=5", out)
        self.check_store(5)
        # Mail delivered later is added after the stored messages.
        self.send(srv, 5, 3)
        self.assertIn("nmsgs=8", self.burst(srv))
        self.check_store(8)
        self.assertEqual(srv.stop(), 0)

    def test_950_messages_in_two_passes(self):
        srv = self.setup_server()
        self.send(srv, 0, 950)
        self.assertEqual(len(os.listdir(srv.path("drop", "vd_alice.mdir/new"))), 950)
        self.assertIn("nmsgs=950", self.burst(srv))
        self.check_store(950)
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    th.main()
