"""Bulletins appended by the store's test driver, read back with Python's
struct module and email parser: with bulletins 3, 5 and 7 and a counter of
4 the store gets 5 and then 7 and the information file the counter 7; a
bulletin with a domain list reaches only users of a matching domain, and
the counter passes it for the others too."""

import email
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader as sr  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
TOOL = os.path.join(BUILD, "tests", "store", "store_tool")


class StoreBulletins(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="store_bull_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        for d in ("drop", "bulls"):
            os.makedirs(os.path.join(self.tmp, d))
        self.conf = os.path.join(self.tmp, "orvane.conf")
        with open(self.conf, "w") as f:
            f.write("drop_path %s/drop/\nbin_path %s/bins/\nbulletin_path %s/bulls\nhost_domain t.example\n"
                    % (self.tmp, self.tmp, self.tmp))

    def bulletin(self, n, text):
        with open(os.path.join(self.tmp, "bulls", "%d.txt" % n), "w") as f:
            f.write(text)

    def login(self, user, hbna, domain):
        drop = os.path.join(self.tmp, "drop", user)
        with open(drop + "_inf", "a") as f:
            f.write("welcome_done 1\n")
        r = subprocess.run([TOOL, self.conf, user, drop, "-hbna", str(hbna), "-domain", domain],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(drop + "_inf") as f:
            inf = dict(l.split(" ", 1) for l in f.read().splitlines())
        store = os.path.join(self.tmp, "bins", user + ".bin")
        msgs = [email.message_from_bytes(t) for t in sr.messages(store)] if os.path.exists(store) else []
        return msgs, inf

    def test_counter_of_four_gets_five_and_seven(self):
        for n in (3, 5, 7):
            self.bulletin(n, "Bulletin text %d\n" % n)
        msgs, inf = self.login("alice", 4, "t.example")
        self.assertEqual([m["Subject"] for m in msgs], ["Bulletin Number 5", "Bulletin Number 7"])
        for m, n in zip(msgs, (5, 7)):
            self.assertEqual(m["From"], "Email system administrator")
            self.assertRegex(m["X-UIDL"], r"^\d+\.\d{3}$")
            self.assertRegex(m["Message-id"], r"^\d+\.\d{3}@")
            self.assertEqual(m.get_payload(), "\nBulletin text %d\n" % n)
        self.assertEqual(inf["hbna"], "7")
        _v, _raw, nmsgs, _hna, recs, _len = sr.read_msg_idx(os.path.join(self.tmp, "bins", "alice.bin", "msg.idx"))
        self.assertEqual(nmsgs, 2)
        self.assertEqual([r["hdrlines"] for r in recs], [6, 6])
        self.assertEqual([r["nlines"] for r in recs], [2, 2])
        # Nothing is delivered twice.
        msgs, inf = self.login("alice", 7, "t.example")
        self.assertEqual(len(msgs), 2)

    def test_domain_list(self):
        self.bulletin(1, "X-PELMO-Domainlist: *.example.org\nSubject: org news\n\nfor org users\n")
        self.bulletin(2, "Subject: everyone\n\nfor all\n")
        msgs, inf = self.login("ann", 0, "a.example.org")
        self.assertEqual([m["Subject"] for m in msgs], ["org news", "everyone"])
        self.assertNotIn("X-PELMO-Domainlist", msgs[0])
        msgs, inf = self.login("bob", 0, "example.net")
        self.assertEqual([m["Subject"] for m in msgs], ["everyone"])
        self.assertEqual(inf["hbna"], "2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
