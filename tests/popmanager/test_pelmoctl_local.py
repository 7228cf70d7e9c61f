"""pelmoctl's own commands on temporary trees: the manager password prompt
on a terminal (Python pty), the password command read back with both
get_pass forms, bulletin entry (the file appears only when complete, and
the store's test driver delivers it to the listed domain), the
help text, the configuration file names (-i, the old "/etc/pelmo.conf"),
and the test commands against a fake POP endpoint."""

import email
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pmctl_harness as h  # noqa: E402

e2e = h.e2e


def read_pty(fd, until, timeout=10):
    """Output of the pty until the text until appears (or it closes)."""
    out = b""
    end = time.monotonic() + timeout
    while until.encode() not in out and time.monotonic() < end:
        try:
            d = os.read(fd, 1024)
        except OSError:
            break
        if not d:
            break
        out += d
    return out.decode("latin-1")


class Local(unittest.TestCase):
    def setUp(self):
        self.tree = h.Tree()
        self.work = self.tree.path("work")
        self.bulls = self.tree.path("bulletins")

    def tearDown(self):
        self.tree.close()

    def prompt_run(self, conf, answer):
        """pelmoctl -i conf help on a terminal answering the prompt; the output."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(h.PELMOCTL, [h.PELMOCTL, "-i", conf, "help"])
        out = read_pty(fd, "Enter orvane manager password: ")
        self.assertIn("Enter orvane manager password: ", out)
        os.write(fd, answer)
        out += read_pty(fd, "Xusers")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
        return out

    def test_prompt_stores_first_word(self):
        conf = self.tree.conf()
        out = self.prompt_run(conf, b"s3cret trailing words\n")
        self.assertNotIn("s3cret", out)  # typed without echo
        self.assertIn("Pelmoctl commands:", out)
        self.assertEqual(h.pop_get_pass(self.work), "s3cret")
        self.assertEqual(h.smtp_get_pass(self.work), "s3cret")

    def test_prompt_empty_or_no_terminal_stores_nothing(self):
        conf = self.tree.conf()
        self.prompt_run(conf, b"\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "ctlpass.dat")))
        rc, out = h.run(["-i", conf, "help"])
        self.assertEqual(rc, 0)
        self.assertNotIn("Enter orvane manager password", out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "ctlpass.dat")))

    def test_password_command(self):
        conf = self.tree.conf()
        cases = [
            # name, argv after the configuration, printed, status, password read back (None: not saved)
            ("pass with a word", ["pass", "abc"], "New password saved ok\r\n", 0, "abc"),
            ("password is the local command", ["password", "xyz9"], "New password saved ok\r\n", 0, "xyz9"),
            ("too long to keep", ["pass", "p" * 63], "Error saving new password\r\n", 1, "xyz9"),
            ("empty", ["pass", ""], "Error saving new password\r\n", 1, "xyz9"),
        ]
        for name, args, printed, status, back in cases:
            with self.subTest(name):
                rc, out = h.run(["-i", conf] + args)
                self.assertEqual(rc, status, out)
                self.assertIn(printed, out)
                self.assertNotIn("Trying to connect", out)
                self.assertEqual(h.pop_get_pass(self.work), back)
                self.assertEqual(h.smtp_get_pass(self.work), back)
        rc, out = h.run(["-i", conf, "pass"])
        self.assertEqual(rc, 0, out)
        m = re.search(r"Generated random password (\d+)\r\n", out)
        self.assertTrue(m, out)
        self.assertEqual(h.pop_get_pass(self.work), m.group(1))
        self.assertEqual(h.smtp_get_pass(self.work), m.group(1))
        rc2, out2 = h.run(["-i", conf, "pass"])
        self.assertNotEqual(re.search(r"password (\d+)", out2).group(1), m.group(1))
        rc, out = h.run(["-i", self.tree.conf(["work_path %s/" % self.tree.path("nowhere")], "nw.conf"),
                         "pass", "abc"])
        self.assertEqual(rc, 1, out)
        self.assertIn("Error saving new password\r\n", out)

    def bull_files(self):
        return sorted(os.listdir(self.bulls))

    def test_bulletin(self):
        vconf = ["vdomain vir 127.0.0.9 virt.example %s/" % self.tree.path("vdrop")]
        cases = [
            # name, extra configuration, files before, input, printed, new file and its text (None: none), status
            ("all domains, '.x' is text", [], [], "\nHello all\n.x\nlast\n.\nafter\n",
             ["Bulletin being sent to all domains...", "Creating bulletin 1. Enter text finish with .<cr>\n"],
             ("1.txt", "Hello all\n.x\nlast\n"), 0),
            ("number after the highest", [], ["3.txt", "7.txt"], "\nBody\n.\n", ["Creating bulletin 8."],
             ("8.txt", "Body\n"), 0),
            ("end of input ends it", [], [], "\nno dot line\n", [], ("1.txt", "no dot line\n"), 0),
            ("dot and CR ends it", [], [], "\nline\r\n.\r\nmore\r\n", [], ("1.txt", "line\r\n"), 0),
            ("virtual domain list", vconf, [], "virt.example mail.test\nBody\n.\n",
             ["{v}\t118\n", "{ }\t32\n", "Bulletin being sent to domains specified..."],
             ("1.txt", "X-PELMO-Domainlist: virt.example mail.test\nBody\n"), 0),
            ("headers shown", vconf + ["bulletin_hasheaders true"], [], "virt.example\nSubject: s\n\nBody\n.\n",
             ["bulletin_hasheaders is TRUE", ">X-PELMO-Domainlist: virt.example\n"],
             ("1.txt", "X-PELMO-Domainlist: virt.example\nSubject: s\n\nBody\n"), 0),
            ("over-long answer is not text", vconf, [], "virt.example" + " " * 600 + "tail\nBody\n.\n",
             [], ("1.txt", "X-PELMO-Domainlist: virt.example" + " " * 498 + "\nBody\n"), 0),
            ("unknown domain", vconf, [], "virt.example nowhere.example\nBody\n.\n",
             ["\nDomain nowhere.example not found.  Aborting bulletin creation.\n"], None, 0),
        ]
        for name, extra, before, text, printed, made, status in cases:
            with self.subTest(name):
                for f in self.bull_files():
                    os.unlink(os.path.join(self.bulls, f))
                for f in before:
                    with open(os.path.join(self.bulls, f), "w") as fh:
                        fh.write("old\n")
                conf = self.tree.conf(extra, "b.conf")
                rc, out = h.run(["-i", conf, "bulletin"], stdin=text.encode())
                self.assertEqual(rc, status, out)
                for p in printed:
                    self.assertIn(p, out)
                want = sorted(before + ([made[0]] if made else []))
                self.assertEqual(self.bull_files(), want)
                if made:
                    with open(os.path.join(self.bulls, made[0]), newline="") as fh:
                        self.assertEqual(fh.read(), made[1])

    def test_bulletin_reaches_the_store(self):
        # The store's test driver bursts a login: the bulletin pelmoctl wrote
        # becomes a message for a user of the listed domain only.
        conf = self.tree.conf(["drop_path %s/" % self.tree.path("drop"), "bin_path %s/" % self.tree.path("bins"),
                               "vdomain vir 127.0.0.9 virt.example %s/" % self.tree.path("drop")], "s.conf")
        os.mkdir(self.tree.path("drop"))
        rc, out = h.run(["-i", conf, "bull"], stdin=b"virt.example\nSubject: maintenance\n\nDown at noon.\n.\n")
        self.assertEqual(rc, 0, out)
        rc, out = h.run(["-i", conf, "bull"], stdin=b"\nSubject: everyone\n\nFor all.\n.\n")
        self.assertEqual(rc, 0, out)
        for user, domain, subjects in (("ann", "virt.example", ["maintenance", "everyone"]),
                                       ("bob", "other.example", ["everyone"])):
            drop = self.tree.path("drop", user)
            with open(drop + "_inf", "w") as f:
                f.write("welcome_done 1\n")
            r = subprocess.run([h.STORE_TOOL, conf, user, drop, "-hbna", "0", "-domain", domain],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            msgs = [email.message_from_bytes(t) for t in h.store_reader.messages(self.tree.path("bins", user + ".bin"))]
            self.assertEqual([m["Subject"] for m in msgs], subjects)
            self.assertNotIn("X-PELMO-Domainlist", msgs[0])
            self.assertEqual(msgs[-1].get_payload().strip(), "For all.")

    def test_bulletin_not_saved(self):
        conf = self.tree.conf(["bulletin_path %s" % self.tree.path("missing")], "m.conf")
        rc, out = h.run(["-i", conf, "bull"], stdin=b"\nBody\n.\n")
        self.assertEqual(rc, 1, out)
        self.assertIn("Error: Cant open file %s/1.tmp(%s)\n" % (self.tree.path("missing"), os.strerror(2)), out)

    def test_bulletin_full_disk(self):
        # A bulletin folder on a tmpfs of 8 kB inside the test's mount namespace.
        full = self.tree.path("full")
        os.mkdir(full)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", full])
        try:
            conf = self.tree.conf(["bulletin_path %s" % full], "f.conf")
            text = "\n" + ("x" * 79 + "\n") * 2000 + ".\n"
            rc, out = h.run(["-i", conf, "bull"], stdin=text.encode())
            self.assertEqual(rc, 1, out[-300:])
            self.assertIn("Error: Error writing to file(%s)\n" % os.strerror(28), out)
            self.assertEqual(os.listdir(full), [])
        finally:
            subprocess.check_call(["umount", full])

    def test_bulletin_interrupted_leaves_no_text(self):
        conf = self.tree.conf()
        p = subprocess.Popen([h.PELMOCTL, "-i", conf, "bull"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdin.write(b"\nfirst line\n")
        p.stdin.flush()
        out = b""
        while b"finish with .<cr>\n>>" not in out:  # the prompt after the first line
            d = os.read(p.stdout.fileno(), 1024)
            self.assertTrue(d, out)
            out += d
        p.send_signal(signal.SIGINT)
        p.wait(10)
        p.stdin.close()
        p.stdout.close()
        self.assertEqual(self.bull_files(), [])

    def test_help(self):
        # Info and debug lines of the shared code are dropped whatever
        # log_level says; its error lines reach standard output.
        conf = self.tree.conf(["log_level debug", "vdomain vir 127.0.0.9 virt.example %s/" % self.tree.path("v"),
                               "vdomain broken"])
        for word in ("help", "?", "HELP"):
            with self.subTest(word):
                rc, out = h.run(["-i", conf, word])
                self.assertEqual(rc, 0)
                before = out.split("Pelmoctl commands:")[0].splitlines()
                self.assertEqual(before[0], "Pelmoctl 1.0.0")
                self.assertTrue(all(l.startswith("Error: ") for l in before[1:]), before)
                self.assertTrue(any("vdomain" in l for l in before), before)
                self.assertIn("Pelmoctl commands:\n  Abort    Kelp   Aborts current connection from user Kelp\n", out)
                self.assertIn("  Stats\t 'wcard'  Lists per user connection stats from wcard.stats files\n", out)
                self.assertIn("  Testfiles       Determine the number of file handles available (need 2/con)\n"
                              "  Xtest  n", out)
                self.assertTrue(out.endswith("  Xusers    n     Add n users with randomly generated names\n"), out)


class WithFake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = h.FakeManager()
        cls.tree = h.Tree()
        assert e2e.save_ctlpass(cls.tree.path("work"), "sesame") == 0

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        cls.tree.close()

    def conf(self, extra=(), name="orvane.conf"):
        return self.tree.conf(["pop_port %d" % self.fake.port] + list(extra), name)

    def sent(self, i=0):
        self.assertTrue(e2e.wait_for(lambda: len(self.fake.sessions) > i and self.fake.sessions[i]["closed"], 5))
        return self.fake.sessions[i]["data"].decode("latin-1")

    def test_configuration_names(self):
        self.conf(name="other.conf")
        self.conf(name="other.cf")
        with open("/etc/pelmo.conf", "w") as f:
            f.write("work_path %s/\npop_port %d\n" % (self.tree.path("work"), self.fake.port))
        try:
            for name, ini in (("'.conf' added", self.tree.path("other")), ("name with a dot", self.tree.path("other.cf")),
                              ("old name when unreadable", self.tree.path("missing"))):
                with self.subTest(name):
                    self.fake.reset({})
                    rc, out = h.run(["-i", ini, "status"])
                    self.assertEqual(rc, 0, out)
                    self.assertIn("pelmoxtra %d status\r\n" % e2e.tool_hash("sesame", self.fake.sessions[0]["token"]),
                                  self.sent())
        finally:
            os.unlink("/etc/pelmo.conf")

    def test_xtest_and_xusers(self):
        conf = self.conf(["quindle_word wump"])
        self.fake.reset({})
        rc, out = h.run(["-i", conf, "xtest", "2"])
        self.assertEqual(rc, 0, out)
        self.assertIn("0 ", out)
        self.assertIn("1 ", out)
        for i in range(2):
            tok = self.fake.sessions[i]["token"]
            self.assertEqual(self.sent(i), "xtrauth\r\npelmoxtra %d add_user wump%d\r\nquit\r\n"
                             % (e2e.tool_hash("sesame", tok), i))
        self.assertEqual(len(self.fake.sessions), 2)
        self.fake.reset({})
        rc, out = h.run(["-i", conf, "xusers"])
        self.assertEqual(rc, 0, out)
        self.assertRegex(self.sent(), r"^xtrauth\r\npelmoxtra \d+ add_user [a-z]{9}\r\nquit\r\n$")
        self.assertEqual(len(self.fake.sessions), 1)

    def test_test_sessions(self):
        login = {"user": [(0, b"+OK send pass\r\n")], "pass": [(0, b"+OK logged in\r\n")]}
        conf = self.conf(["quindle_word wump", "pelmoctl_host 127.0.0.1"])
        self.fake.reset({"lines": dict(login, retr=[(0, b"+OK 6 octets\r\nhello\r\n.\r\n")]), "close": "retr"})
        rc, out = h.run(["-i", conf, "blocktest", "1"])
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.sent(), "user wumpblock\r\npass wump\r\nretr 1\r\n")
        self.assertIn("+OK 6 octets\r\nhello\r\n.\r\n", out)
        body = b"+OK " + b"x" * 116 + b"\r\n"
        self.fake.reset({"lines": dict(login, stat=[(0, body)]), "close": "stat"})
        start = time.monotonic()
        rc, out = h.run(["-i", conf, "slow", "1"], stdin=b"stat\n")
        self.assertEqual(rc, 0, out)
        self.assertGreaterEqual(time.monotonic() - start, 3)  # a pause before each of the 50-byte reads
        self.assertEqual(self.sent(), "user wumpslow\r\npass wump\r\nstat\r\n")
        self.assertIn("Enter command:", out)
        self.assertIn(body.decode(), out)
        self.fake.reset({})
        rc, out = h.run(["-i", self.conf(name="noword.conf"), "xtest"])
        self.assertEqual(rc, 1, out)
        self.assertEqual(self.fake.sessions, [])


if __name__ == "__main__":
    e2e.enter_namespaces("PMCTL_LOCAL_NS", overlaid=["/etc"])
    # xtest and xusers connect to this host's own name.
    with open("/etc/hosts", "r+") as f:
        old = f.read()
        f.seek(0)
        f.write("127.0.0.1 %s\n%s" % (socket.gethostname(), old))
    unittest.main()
