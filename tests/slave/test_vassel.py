"""vassel driven directly through its standard input and output as the POP3
server drives it: every request form of the table and its reply, bursts of
drops into the store (read back with the struct reader of the store tests),
the start-up failures, and the slave's log files and their rotation."""

import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("ORV_BUILD", "build")
SOURCE = os.environ.get("ORV_SOURCE", ".")
sys.path.insert(0, os.path.join(SOURCE, "tests", "store"))
import store_reader as sr  # noqa: E402

VASSEL = os.path.join(BUILD, "slave", "vassel")
PASS_TOOL = os.path.join(BUILD, "tests", "trelk_mail", "trelk_mail_pop_pass_tool")

DROP = (b"From a@b.example Thu Nov 24 18:22:48 1986\nSubject: one\n\nbody one\n\n"
        b"From c@d.example Thu Nov 24 18:22:49 1986\nSubject: two\n\nbody two\n")


class Slave:
    def __init__(self, tree, conf):
        self.p = subprocess.Popen([VASSEL, conf], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, cwd=tree)

    def ask(self, line):
        self.p.stdin.write(line)
        self.p.stdin.flush()
        return self.p.stdout.readline()

    def close(self, line=b"exit\n"):
        if line:
            self.p.stdin.write(line)
        self.p.stdin.close()
        rest = self.p.stdout.read()
        return self.p.wait(timeout=20), rest


class Vassel(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="orv_vassel_")
        self.addCleanup(shutil.rmtree, self.tree, True)
        for d in ("work", "log", "drop", "bins"):
            os.makedirs(os.path.join(self.tree, d))
        subprocess.check_call([PASS_TOOL, "save", self.path("work"), "mgr-secret-1"])

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def conf(self, extra="", level="debug"):
        path = self.path("orvane.conf")
        with open(path, "w") as f:
            f.write("work_path %s/work/\nlog_path %s/log/\ndrop_path %s/drop/\nbin_path %s/bins/\n"
                    "host_domain t.example\ndns_host 127.0.0.1\nlog_level %s\n%s\n"
                    % (self.tree, self.tree, self.tree, self.tree, level, extra))
        return path

    def start(self, extra="", level="debug"):
        s = Slave(self.tree, self.conf(extra, level))
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        return s

    def log(self, name="vassel.log"):
        try:
            with open(self.path("log", name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_request_table(self):
        s = self.start()
        cases = [
            (b"\n", b"-ERR  Invalid command: \n"),
            (b"BURST /x alice\n", b"-ERR alice Invalid command: BURST\n"),
            (b"hello\n", b"-ERR  Invalid command: hello\n"),
            (b"expunge d u more words\n", b"-ERR u Invalid command: expunge\n"),
            (b"burst\n", b"-ERR Burst error: mdrop_check failed\n"),
            # No drop at all is no new mail: nothing to burst.
            (b"burst %s/drop/nobody nobody\n" % self.tree.encode(), b"+OK nobody Burst done\n"),
        ]
        for req, want in cases:
            with self.subTest(req=req):
                self.assertEqual(s.ask(req), want)
        # A line of 2000 characters is two requests with two replies.
        self.assertEqual(s.ask(b"x" * 2000 + b"\n"), b"-ERR  Invalid command: " + b"x" * 1023 + b"\n")
        self.assertEqual(s.p.stdout.readline(), b"-ERR  Invalid command: " + b"x" * 977 + b"\n")
        rc, rest = s.close(b"exit now please\n")
        self.assertEqual((rc, rest), (0, b""))
        self.assertIn("Vassel 1.0.0 Closing (", self.log())

    def test_end_of_input_ends_quietly(self):
        s = self.start()
        rc, rest = s.close(None)
        self.assertEqual((rc, rest), (0, b""))
        self.assertIn("Vassel 1.0.0 Starting (", self.log())
        self.assertNotIn("Closing", self.log())

    def test_burst_into_store(self):
        drop = self.path("drop", "alice")
        with open(drop, "wb") as f:
            f.write(DROP)
        s = self.start()
        long_user = "alice" + "q" * 95
        self.assertEqual(s.ask(("burst %s alice\n" % drop).encode()), b"+OK alice Burst done\n")
        store = self.path("bins", "alice.bin")
        _v, _raw, nmsgs, _hna, recs, _len = sr.read_msg_idx(os.path.join(store, "msg.idx"))
        self.assertEqual(nmsgs, 2)
        texts = sr.messages(store)
        self.assertTrue(texts[0].startswith(b"Subject: one\n"))
        self.assertTrue(texts[1].startswith(b"Subject: two\n"))
        with open(drop, "rb") as f:
            self.assertEqual(f.read(), b"")
        # A second burst of new mail appends to the store.
        with open(drop, "ab") as f:
            f.write(b"From x Thu Nov 24 18:22:50 1986\nSubject: three\n\nthree\n")
        self.assertEqual(s.ask(("burst %s alice\n" % drop).encode()), b"+OK alice Burst done\n")
        self.assertEqual(sr.read_msg_idx(os.path.join(store, "msg.idx"))[2], 3)
        # The reply repeats a long user word in full; the job used it cut.
        self.assertEqual(s.ask(("burst %s %s\n" % (drop, long_user)).encode()),
                         ("+OK %s Burst done\n" % long_user).encode())
        self.assertTrue(os.path.isdir(self.path("bins", long_user[:79] + ".bin")))
        self.assertEqual(s.close()[0], 0)
        self.assertRegex(self.log(), r"Burst of \d+ bytes for alice took \d+\.\d\d secs")
        for name in os.listdir(self.path("log")):
            self.assertEqual(stat.S_IMODE(os.stat(self.path("log", name)).st_mode) & 0o037, 0, name)

    def test_locked_drop_fails_the_job(self):
        drop = self.path("drop", "bob")
        with open(drop, "wb") as f:
            f.write(DROP)
        holder = open(drop, "rb+")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        fcntl.lockf(holder, fcntl.LOCK_EX)
        s = self.start()
        self.assertEqual(s.ask(("burst %s bob\n" % drop).encode()), b"-ERR Burst error: mdrop_check failed\n")
        self.assertFalse(os.path.exists(self.path("bins", "bob.bin", "msg.idx")))
        self.assertEqual(s.close()[0], 0)

    def test_failed_start_is_non_zero_and_silent(self):
        os.unlink(self.path("work", os.listdir(self.path("work"))[0]))
        for args in ([self.conf()], [self.path("missing.conf")], []):
            with self.subTest(args=args):
                r = subprocess.run([VASSEL] + args, input=b"burst x y\n", capture_output=True, timeout=20)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")

    def test_log_levels_and_separate_files(self):
        s = self.start("separate_logs true\n", level="loud")
        self.assertEqual(s.ask(b"burst\n"), b"-ERR Burst error: mdrop_check failed\n")
        self.assertEqual(s.close()[0], 0)
        self.assertNotIn("Info:", self.log())
        self.assertNotIn("Starting", self.log())
        self.assertTrue(os.path.exists(self.path("log", "vassel_error.log")))
        self.assertEqual(self.log("vassel_info.log"), "")
        for line in self.log().splitlines():
            self.assertRegex(line, r"^\d\d \d\d:\d\d:\d\d \[0\] Error: ")
        self.assertEqual(self.log().count("Error:"), self.log("vassel_error.log").count("Error:"))

    def test_rotation_by_size_before_a_request(self):
        # A file of exactly max_log_size bytes is rotated, one of a byte less is not.
        with open(self.path("log", "vassel_msg.log"), "w") as f:
            f.write("m" * 199 + "\n")
        with open(self.path("log", "vassel_error.log"), "w") as f:
            f.write("e" * 198 + "\n")
        for n in (1, 2, 3, 4):
            with open(self.path("log", "vassel_msg%d.log" % n), "w") as f:
                f.write("copy %d\n" % n)
        s = self.start("max_log_size 200\nseparate_logs true\n", level="normal")
        self.assertEqual(s.ask(b"nothing\n"), b"-ERR  Invalid command: nothing\n")
        self.assertEqual(s.close()[0], 0)
        self.assertEqual(self.log("vassel_msg1.log"), "m" * 199 + "\n")
        self.assertEqual(self.log("vassel_msg.log"), "")
        self.assertEqual([self.log("vassel_msg%d.log" % n) for n in (2, 3, 4)],
                         ["copy 1\n", "copy 2\n", "copy 3\n"])
        self.assertFalse(os.path.exists(self.path("log", "vassel_msg5.log")))
        self.assertEqual(self.log("vassel_error.log"), "e" * 198 + "\n")
        self.assertFalse(os.path.exists(self.path("log", "vassel_error1.log")))
        self.assertRegex(self.log(), r"Info: Vassel 1\.0\.0 \(.*\) - start of fresh log after rotation\n")
        self.assertNotIn("Debug:", self.log())

if __name__ == "__main__":
    unittest.main()
