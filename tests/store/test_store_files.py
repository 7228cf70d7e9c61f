"""The files of the POP store, byte for byte: a hand-written two-message
drop is taken over and burst by the store's test driver, and the bin file,
"msg.idx", "bin.idx" and the information file are read back with Python's
struct module, once with native (little-endian) and once with big-endian
indexes. Then the indexes are updated in place under the opposite setting
(they keep their order), and a missing or damaged "bin.idx" is rebuilt."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader as sr  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
TOOL = os.path.join(BUILD, "tests", "store", "store_tool")

DROP = (b"From a@b.example Thu Nov 24 18:22:48 1986\n"
        b"Subject: one\n"
        b"\n"
        b"body one\n"
        b"\n"
        b"From c@d.example Thu Nov 24 18:22:49 1986\n"
        b"Subject: two\n"
        b"X-UIDL: given-2\n"
        b"Status: RO\n"
        b"\n"
        b"body two\n"
        b"\n")
XPELMO = b"X-PELMO: Version number supressed\n"


class StoreFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="store_files_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(os.path.join(self.tmp, "drop"))
        self.drop = os.path.join(self.tmp, "drop", "alice")
        self.store = os.path.join(self.tmp, "bins", "alice.bin")

    def conf(self, nbo):
        path = os.path.join(self.tmp, "orvane.conf")
        with open(path, "w") as f:
            f.write("drop_path %s/drop/\nbin_path %s/bins/\nhost_domain t.example\n"
                    "network_byte_order_idx %s\n" % (self.tmp, self.tmp, "true" if nbo else "false"))
        return path

    def burst(self, nbo, text=None):
        if text is not None:
            with open(self.drop, "wb") as f:
                f.write(text)
        r = subprocess.run([TOOL, self.conf(nbo), "alice", self.drop], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def read(self, name):
        with open(os.path.join(self.store, name), "rb") as f:
            return f.read()

    def check_fresh_store(self, nbo):
        t0 = int(time.time())
        self.burst(nbo, DROP)
        t1 = int(time.time())
        bin0 = self.read("bin00000.dat")
        m = re.search(rb"X-UIDL: (\d+)\.000\n", bin0)
        self.assertIsNotNone(m, bin0)
        self.assertTrue(t0 <= int(m.group(1)) <= t1)
        text1 = b"Subject: one\n" + XPELMO + b"X-UIDL: " + m.group(1) + b".000\n\nbody one\n"
        text2 = b"Subject: two\nX-UIDL: given-2\n" + XPELMO + b"\nbody two\n\n"
        want = (b"<< %8d\n" % len(text1) + text1 + b"\n>>\r\n" +
                b"<< %8d\n" % len(text2) + text2 + b">>\r\n")
        self.assertEqual(bin0, want)

        ver, raw, nmsgs, hna, recs, length = sr.read_msg_idx(os.path.join(self.store, "msg.idx"))
        self.assertEqual(raw, b"N1.0\0\0\0\0" if nbo else b"1.0\0\0\0\0\0")
        self.assertEqual((nmsgs, hna, length), (2, 0, 16 + 2 * 44))
        # Each record keeps the time its message entered the store.
        for r in recs:
            self.assertTrue(t0 <= r.pop("hdrsize") <= t1, recs)
        second = 12 + len(text1) + 1 + 4 + 12
        self.assertEqual(recs[0], dict(offset=12, uidl=len(b"Subject: one\n" + XPELMO) + 8, size=len(text1),
                                       nlines=1, hdrlines=4, read=0, deleted=0, s_read=0, s_deleted=0,
                                       bin=0))
        self.assertEqual(recs[1], dict(offset=second, uidl=len(b"Subject: two\n") + 8, size=len(text2),
                                       nlines=2, hdrlines=4, read=1, deleted=0, s_read=1, s_deleted=0,
                                       bin=0))

        used = len(text1) + len(text2) + 32
        ver, raw, nbins, brecs, length = sr.read_bin_idx(os.path.join(self.store, "bin.idx"))
        self.assertEqual(raw, b"N1.0\0\0\0\0" if nbo else b"1.0\0\0\0\0\0")
        self.assertEqual((nbins, brecs, length), (1, [(2, used, used)], 24))
        with open(self.drop + "_inf", "rb") as f:
            self.assertEqual(f.read(), b"used %d\n" % used)
        with open(self.drop, "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertFalse(os.path.exists(self.drop + ".old"))
        self.assertEqual(sorted(os.listdir(self.store)), ["bin.idx", "bin00000.dat", "msg.idx"])
        for name in os.listdir(self.store):
            self.assertEqual(os.stat(os.path.join(self.store, name)).st_mode & 0o7777, 0o600)
        return used

    def test_both_byte_orders_and_updates_in_place(self):
        for nbo in (False, True):
            with self.subTest(nbo=nbo):
                shutil.rmtree(os.path.join(self.tmp, "bins"), True)
                used = self.check_fresh_store(nbo)
                # A later burst under the other setting keeps each file's order.
                self.burst(not nbo, b"From x Thu Nov 24 18:22:50 1986\nSubject: three\n\nthree\n")
                ver, raw, nmsgs, _hna, recs, _len = sr.read_msg_idx(os.path.join(self.store, "msg.idx"))
                self.assertEqual((ver, nmsgs), ("N1.0" if nbo else "1.0", 3))
                self.assertEqual(recs[2]["offset"], used + 1 + 12)
                ver, _raw, nbins, brecs, _len = sr.read_bin_idx(os.path.join(self.store, "bin.idx"))
                self.assertEqual((ver, nbins, brecs[0][0]), ("N1.0" if nbo else "1.0", 1, 3))
                texts = sr.messages(self.store)
                self.assertTrue(texts[2].startswith(b"Subject: three\n" + XPELMO + b"X-UIDL: "))

    def test_bin_index_repair(self):
        self.check_fresh_store(True)
        bin_size = os.path.getsize(os.path.join(self.store, "bin00000.dat"))
        _v, _r, _n, _h, recs, _l = sr.read_msg_idx(os.path.join(self.store, "msg.idx"))
        used = sum(r["size"] + 16 for r in recs)
        path = os.path.join(self.store, "bin.idx")
        damage = [("missing", None), ("version", lambda raw: b"2.0\0\0\0\0\0" + raw[8:]),
                  ("short", lambda raw: raw[:5]), ("count", lambda raw: b"N1.0\0\0\0\0" + b"\x7f\xff\xff\xff" + raw[12:])]
        for name, spoil in damage:
            with self.subTest(damage=name):
                with open(path, "rb") as f:
                    raw = f.read()
                if spoil is None:
                    os.unlink(path)
                else:
                    with open(path, "wb") as f:
                        f.write(spoil(raw))
                self.burst(False)  # nothing new in the drop: the indexes are loaded
                ver, raw, nbins, brecs, length = sr.read_bin_idx(path)
                # The fsize of a rebuilt index is the file's size, the
                # uncounted blank line included.
                self.assertEqual((nbins, brecs, length), (1, [(2, bin_size, used)], 24))
                # A readable header keeps its order; a new or unreadable one follows the setting.
                want = "N1.0" if name == "count" else "1.0"
                self.assertEqual(ver, want)


if __name__ == "__main__":
    unittest.main()
