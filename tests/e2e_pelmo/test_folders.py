"""End-to-end tests of the server-side folders (XPELMO FLIST, FMOVE, FSET,
FDELE) with Python's poplib against the real pelmo on a fixture drop; the
store files are read back with the struct reader of the store tests. A
message moved into a folder stays readable there after the session that
moved it was dropped and the inbox's copy was deleted and purged.

The script runs itself again in a network namespace of its own."""

import os
import poplib
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_sessions as ts  # noqa: E402

sys.path.insert(0, os.path.abspath(os.path.join(ts.SOURCE, "tests", "store")))
import store_reader as sr  # noqa: E402


def read_fldrs(path):
    """(version, [names]) of a folder index: 12-byte header, 68-byte records."""
    with open(path, "rb") as f:
        raw = f.read()
    o = sr.order(raw)
    (n,) = struct.unpack(o + "i", raw[8:12])
    names = [raw[12 + 68 * i:12 + 68 * i + 64].split(b"\0", 1)[0].decode("latin-1") for i in range(n)]
    assert len(raw) == 12 + 68 * n, len(raw)
    return sr.version(raw), names


def text_at(store, rec):
    with open(os.path.join(store, "bin%05d.dat" % rec["bin"]), "rb") as f:
        f.seek(rec["offset"] - 12)
        assert f.read(12) == b"<< %8d\n" % rec["size"]
        return f.read(rec["size"])


def without_status(lines):
    return [l for l in lines if not l.startswith(b"Status: ")]


class Folders(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo().start()
        self.addCleanup(self.srv.close)
        ts.write_drop(self.srv, ts.fixture_drop())
        self.store = self.srv.store()

    def pop(self):
        deadline = time.time() + 10
        while True:  # a dropped session frees the store once the server saw the end
            p = poplib.POP3("127.0.0.1", self.srv.port, timeout=20)
            p.user("alice")
            try:
                p.pass_("alice-pw")
                break
            except poplib.error_proto as e:
                p.close()
                if b"already connected" not in e.args[0] or time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.addCleanup(p.close)
        return p

    def err(self, p, line):
        with self.assertRaises(poplib.error_proto) as cm:
            p._shortcmd(line)
        return cm.exception.args[0].decode("latin-1")

    def flist(self, p):
        resp, lines, _ = p._longcmd("XPELMO FLIST")
        return resp, [l.decode("latin-1") for l in lines]

    def bin_counts(self):
        return [r[0] for r in sr.read_bin_idx(os.path.join(self.store, "bin.idx"))[3]]

    def test_flist_framing_on_a_new_store(self):
        p = self.pop()
        self.assertFalse(os.path.exists(os.path.join(self.store, "fldrs.idx")))
        self.assertEqual(self.flist(p), (b"+OK 1", ["IN BOX\t3"]))
        self.assertEqual(read_fldrs(os.path.join(self.store, "fldrs.idx")), ("1.1", ["IN BOX"]))
        # any letter case, "_" ignored
        self.assertEqual(p._longcmd("XPELMO f_List")[1], [b"IN BOX\t3"])
        self.assertEqual(p.quit(), b"+OK bye alice")

    def test_fmove_then_dropped_session_then_inbox_purge_keeps_the_folder_copy(self):
        p = self.pop()
        _, want, _ = p.retr(2)
        self.assertEqual(p._shortcmd("XPELMO FMOVE 2 keep"), b"+OK msg 2 moved to folder {keep}")
        self.assertEqual(p.stat()[0], 2)
        self.assertEqual(self.err(p, "RETR 2"), "-ERR message 2 is marked as deleted or moved")
        self.assertEqual(self.flist(p), (b"+OK 2", ["IN BOX\t3", "keep\t1"]))
        self.assertEqual(read_fldrs(os.path.join(self.store, "fldrs.idx"))[1], ["IN BOX", "keep"])
        inbox = sr.read_msg_idx(os.path.join(self.store, "msg.idx"))[4]
        folder = sr.read_msg_idx(os.path.join(self.store, "fldr001.idx"))
        self.assertEqual(folder[2], 1)
        self.assertEqual((folder[4][0]["bin"], folder[4][0]["offset"]), (inbox[1]["bin"], inbox[1]["offset"]))
        # the copy is counted in the bin index at once
        self.assertEqual(sum(self.bin_counts()), 4)
        p.close()  # dropped without QUIT: the inbox still holds message 2

        p = self.pop()
        self.assertEqual(p.stat()[0], 3)
        for n in (1, 2, 3):
            p.dele(n)
        self.assertEqual(p.quit(), b"+OK bye alice")
        self.assertEqual(sr.read_msg_idx(os.path.join(self.store, "msg.idx"))[2], 0)
        self.assertEqual(sum(self.bin_counts()), 1)
        rec = sr.read_msg_idx(os.path.join(self.store, "fldr001.idx"))[4][0]
        self.assertIn(b"Subject: second", text_at(self.store, rec))

        p = self.pop()
        self.assertEqual(p._shortcmd("XPELMO FSET keep"), b"+OK current folder is {keep}")
        self.assertEqual(p.stat()[0], 1)
        self.assertEqual(without_status(p.retr(1)[1]), without_status(want))
        self.assertEqual(p.quit(), b"+OK bye alice")

    def test_fmove_and_quit_leave_exact_counts_and_fset_commits_the_current_folder(self):
        p = self.pop()
        p._shortcmd("XPELMO FMOVE 1 a")
        p.dele(3)
        self.assertEqual(p._shortcmd("XPELMO FSET a"), b"+OK current folder is {a}")
        # the inbox was committed by the switch: the moved and deleted records are gone
        self.assertEqual(sr.read_msg_idx(os.path.join(self.store, "msg.idx"))[2], 1)
        self.assertEqual(sum(self.bin_counts()), 2)
        self.assertEqual(p.stat()[0], 1)
        self.assertIn(b"Subject: first", p.retr(1)[1])
        self.assertEqual(p._shortcmd("XPELMO FMOVE 1 IN BOX"), b"+OK msg 1 moved to folder {IN BOX}")
        self.assertEqual(p.stat()[0], 0)
        self.assertEqual(p.quit(), b"+OK bye alice")
        self.assertEqual(sr.read_msg_idx(os.path.join(self.store, "fldr001.idx"))[2], 0)
        self.assertEqual(sr.read_msg_idx(os.path.join(self.store, "msg.idx"))[2], 2)
        self.assertEqual(sum(self.bin_counts()), 2)
        p = self.pop()
        self.assertEqual(p.stat()[0], 2)
        subjects = [next(l for l in p.retr(n)[1] if l.startswith(b"Subject: ")) for n in (1, 2)]
        self.assertEqual(subjects, [b"Subject: second", b"Subject: first"])
        p.quit()

    def test_fdele(self):
        p = self.pop()
        p._shortcmd("XPELMO FMOVE 1 full")
        self.assertEqual(self.err(p, "XPELMO FDELE full"), "-ERR Cannot delete {full} it contains 1 msgs")
        self.assertEqual(p._shortcmd("XPELMO FDELE never made"), b"+OK folder {never made} deleted")
        self.assertEqual(self.err(p, "XPELMO FDELE IN BOX"), "-ERR can't delete current folder")
        self.assertEqual(p._shortcmd("XPELMO FSET empty"), b"+OK current folder is {empty}")
        self.assertEqual(self.err(p, "XPELMO FDELE empty"), "-ERR can't delete current folder")
        self.assertEqual(self.err(p, "XPELMO FDELE IN BOX"), "-ERR invalid folder name {IN BOX}")
        p._shortcmd("XPELMO FSET full")
        self.assertTrue(os.path.exists(os.path.join(self.store, "fldr002.idx")))
        self.assertEqual(p._shortcmd("XPELMO FDELE empty"), b"+OK folder {empty} deleted")
        self.assertFalse(os.path.exists(os.path.join(self.store, "fldr002.idx")))
        self.assertEqual(read_fldrs(os.path.join(self.store, "fldrs.idx"))[1], ["IN BOX", "full", ""])
        self.assertEqual(self.flist(p), (b"+OK 3", ["IN BOX\t2", "full\t1"]))
        # a new folder takes the free slot
        p._shortcmd("XPELMO FSET again")
        self.assertEqual(read_fldrs(os.path.join(self.store, "fldrs.idx"))[1], ["IN BOX", "full", "again"])
        p.quit()

    def test_refusals(self):
        p = self.pop()
        cases = [
            ("XPELMO BOGUS x", "-ERR invalid XPELMO command = BOGUS"),
            ("XPELMO FMOVE 1", "-ERR invalid folder name"),
            ("XPELMO FMOVE 1 .hidden", "-ERR invalid folder name"),
            ("XPELMO FMOVE 1 a\x01b", "-ERR invalid folder name"),
            ("XPELMO FSET ..", "-ERR invalid folder name"),
            ("XPELMO FSET \x1b[2J", "-ERR invalid folder name"),
            ("XPELMO FDELE .x", "-ERR invalid folder name"),
            ("XPELMO FMOVE 1 " + "n" * 64, "-ERR foldername too long truncated max = 63"),
            ("XPELMO FDELE " + "n" * 64, "-ERR foldername too long truncated max = 63"),
            ("XPELMO FMOVE 9 box", "-ERR invalid message number"),
            ("XPELMO FMOVE 0 box", "-ERR invalid message number"),
            ("XPELMO FMOVE 1 IN BOX", "-ERR that is the current folder"),
            ("XPELMO FSET IN BOX", "-ERR that is the current folder"),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.err(p, line), want)
        p.dele(2)
        self.assertEqual(self.err(p, "XPELMO FMOVE 2 box"), "-ERR invalid message number")
        self.assertEqual(self.flist(p), (b"+OK 1", ["IN BOX\t3"]))
        self.assertEqual(sorted(f for f in os.listdir(self.store) if f.startswith("fldr")), ["fldrs.idx"])
        self.assertEqual(p.quit(), b"+OK bye alice")


if __name__ == "__main__":
    if os.environ.get("ORV_POPFLDR_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd],
                                 env=dict(os.environ, ORV_POPFLDR_NS="1")))
    unittest.main(verbosity=2)
