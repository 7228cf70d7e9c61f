"""The slave's expiry job driven through vassel's pipes: the store is burst
at the real time and the job runs under faketime days later, so messages
are old by the time they entered the store whatever their Date: headers
say; mail still in the drop at expiry time is new. The store is read back
with the struct reader, the notice with the mailbox and email modules."""

import email
import mailbox
import os
import re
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


def msg(subject, date=None, body=b"body\n"):
    head = b"From x@y.example Thu Nov 24 18:22:48 1986\nFrom: x@y.example\nSubject: " + subject + b"\n"
    if date:
        head += b"Date: " + date + b"\n"
    return head + b"\n" + body + b"\n"


class Expire(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="orv_expire_")
        self.addCleanup(shutil.rmtree, self.tree, True)
        for d in ("work", "log", "drop", "bins"):
            os.makedirs(self.path(d))
        subprocess.check_call([PASS_TOOL, "save", self.path("work"), "mgr-secret-1"])
        self.drop = self.path("drop", "alice")
        self.store = self.path("bins", "alice.bin")

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def conf(self, extra=""):
        path = self.path("orvane.conf")
        with open(path, "w") as f:
            f.write("work_path %s/work/\nlog_path %s/log/\ndrop_path %s/drop/\nbin_path %s/bins/\n"
                    "pelmo_path %s/\nhost_domain t.example\ndns_host 127.0.0.1\nlog_level debug\n"
                    "sysadmin postmaster@t.example\n%s\n" % ((self.tree,) * 5 + (extra,)))
        return path

    def ask(self, lines, later=None, extra=""):
        """The replies of vassel to lines; later: run under faketime that much ahead."""
        args = [VASSEL, self.conf(extra)]
        env = dict(os.environ)
        if later:
            args = ["faketime", "-f", later] + args
            # A sanitizer build lets the faketime library come first.
            asan = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        r = subprocess.run(args, input=b"".join(lines) + b"exit\n", capture_output=True, timeout=60, cwd=self.tree,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines()

    def deliver(self, *texts):
        with open(self.drop, "ab") as f:
            for t in texts:
                f.write(t)

    def burst(self):
        self.assertEqual(self.ask([b"burst %s alice\n" % self.drop.encode()]), ["+OK alice Burst done"])

    def expire(self, params, later="+400d", extra=""):
        return self.ask([b"expire %s alice %s\n" % (self.drop.encode(), params)], later, extra)

    def subjects(self):
        out = []
        for text in sr.messages(self.store):
            m = re.search(rb"^Subject: (.*)$", text, re.M)
            out.append(m.group(1).decode() if m else None)
        return out

    def log(self):
        with open(self.path("log", "vassel.log"), errors="replace") as f:
            return f.read()

    def notices(self):
        box = mailbox.mbox(self.drop + ".old", create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k)) for k in box.keys()]
        finally:
            box.close()

    def test_age_is_the_arrival_time_not_the_date_header(self):
        # Stored now: one with a Date far ahead, one with none, one small.
        self.deliver(msg(b"old future date", b"Fri, 01 Jan 2044 10:00:00 +0000", b"x" * 300 + b"\n"),
                     msg(b"old no date", None, b"y" * 300 + b"\n"),
                     msg(b"old but small", b"Tue, 15 Dec 98 10:00:00 -0500"))
        self.burst()
        self.assertEqual(self.subjects(), ["old future date", "old no date", "old but small"])
        # New mail in the drop at expiry time, dated long ago; a sender's
        # X-UIDL claiming an ancient arrival does not make it old either.
        self.deliver(msg(b"new ancient date", b"Tue, 15 Dec 98 10:00:00 -0500", b"z" * 300 + b"\n"),
                     msg(b"new forged uidl", None, b"X" * 300 + b"\n").replace(b"\n\n", b"\nX-UIDL: 100.000\n\n", 1))
        self.assertEqual(self.expire(b"size 200 age 30"), ["+OK alice Expire done 2 1"])
        self.assertEqual(self.subjects(), ["old but small", "new ancient date", "new forged uidl"])
        with open(self.drop, "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertFalse(os.path.exists(self.drop + ".x.lock"))
        log = self.log()
        self.assertIn("Info: expired for alice: From: x@y.example Subject: old future date "
                      "Date: Fri, 01 Jan 2044 10:00:00 +0000 \n", log)
        self.assertRegex(log, r"Info: Expire of 2/5 messages for alice took \d+\.\d\d secs")
        # The notice: its own mbox message in the working copy, mode 0600.
        self.assertEqual(stat.S_IMODE(os.stat(self.drop + ".old").st_mode), 0o600)
        with open(self.drop + ".old", "rb") as f:
            self.assertTrue(f.read().startswith(b"From postmaster@t.example "))
        (n,) = self.notices()
        self.assertEqual((n["To"], n["From"], n["Subject"]), ("alice", "postmaster@t.example", "Expiry of old mail"))
        self.assertRegex(n["Date"], r"^\w\w\w, \d\d \w\w\w \d{4} \d\d:\d\d:\d\d GMT$")
        body = n.get_payload()
        self.assertTrue(body.startswith("Your e-mail account contained 2 old messages, which have been expired.  "
                                        "Details of these messages follow.\n\n"), body)
        # Newest expired first.
        self.assertLess(body.index("Subject: old no date"), body.index("Subject: old future date"))
        self.assertIn("If you have any enquiries about the expiry process, contact postmaster@t.example.\n", body)
        # The next burst takes the notice into the store.
        self.burst()
        self.assertEqual(self.subjects(), ["old but small", "new ancient date", "new forged uidl",
                                           "Expiry of old mail"])
        self.assertFalse(os.path.exists(self.drop + ".old"))

    def test_parameters(self):
        self.deliver(msg(b"one"))
        self.burst()
        cases = [
            (b"", "-ERR Expire error: missing parameters"),
            (b"size 10", "-ERR Expire error: no age "),
            (b"age 3", "-ERR Expire error: no size in {age 3}"),
            (b"sizes 1 ages 2", "-ERR Expire error: no size in {sizes 1 ages 2}"),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                self.assertEqual(self.expire(params), [want])
        self.assertEqual(self.subjects(), ["one"])
        self.assertIn("Error: expire: no params", self.log())
        # Either order; no message old enough: no change, no notice.
        self.assertEqual(self.expire(b"age 30 size 0", later=None), ["+OK alice Expire done 0 0"])
        self.assertEqual(self.subjects(), ["one"])
        self.assertFalse(os.path.exists(self.drop + ".old"))
        self.assertEqual(self.expire(b"age 30 size 0"), ["+OK alice Expire done 1 0"])
        self.assertEqual(self.subjects(), [])

    def test_size_bound_and_singular_notice(self):
        self.deliver(msg(b"short", None, b"a\n"), msg(b"long", None, b"ab\n"))
        self.burst()
        sizes = [r["size"] for r in sr.read_msg_idx(os.path.join(self.store, "msg.idx"))[4]]
        self.assertEqual(sizes[1], sizes[0] + 1)
        self.assertEqual(self.expire(b"size %d age 1" % sizes[1]), ["+OK alice Expire done 1 0"])
        self.assertEqual(self.subjects(), ["short"])
        (n,) = self.notices()
        self.assertTrue(n.get_payload().startswith("Your e-mail account contained 1 old message, which has been "
                                                   "expired."))
        # The next job bursts the first notice into the store, where it is
        # new mail, and writes a notice of its own.
        self.assertEqual(self.expire(b"size 0 age 1"), ["+OK alice Expire done 1 0"])
        self.assertEqual(self.subjects(), ["Expiry of old mail"])
        self.assertEqual(len(self.notices()), 1)

    def test_missing_bin_fails_without_change(self):
        self.deliver(msg(b"one"), msg(b"two"))
        self.burst()
        with open(os.path.join(self.store, "msg.idx"), "rb") as f:
            before = f.read()
        os.unlink(os.path.join(self.store, "bin00000.dat"))
        self.assertEqual(self.expire(b"size 0 age 1"), ["-ERR Expire error: openbin failed for 12 0"])
        with open(os.path.join(self.store, "msg.idx"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.drop + ".old"))
        self.assertIn("Info: expire: err openbin failed for 12 0", self.log())

    def test_template(self):
        with open(self.path("expire.tpl"), "w") as f:
            f.write("Dear user, %%x went:\n%%m--\n%%mAsk %%s. 100% sure.\nend%%\njoined %%q\n")
        self.deliver(msg(b"a1"), msg(b"a2"), msg(b"a3"))
        self.burst()
        self.assertEqual(self.expire(b"size 0 age 1"), ["+OK alice Expire done 3 0"])
        with open(self.drop + ".old") as f:
            text = f.read()
        want = ("Dear user, 3 went:\n" +
                "".join("From: x@y.example Subject: a%d \n\n" % i for i in (3, 2, 1)) +
                "--\nAsk postmaster@t.example. 100% sure.\nend%UNKNOWN TAGjoined %UNKNOWN TAG\n\n")
        self.assertEqual(text[text.index("\n\n") + 2:], want)
        self.assertEqual(len(self.notices()), 1)
        self.assertRegex(self.log(), r"template file %s/+expire\.tpl found and opened successfully" % re.escape(self.tree))

    def test_notify_off_and_store_lock(self):
        self.deliver(msg(b"one"), msg(b"two"))
        self.burst()
        # Another server holds the user's dot lock: nothing changes.
        with open(self.drop + ".x.lock", "w") as f:
            f.write("4242_other\n")
        self.assertEqual(self.expire(b"size 0 age 1", extra="lock_id one"),
                         ["-ERR Expire error: alice is connected on another server"])
        self.assertEqual(self.subjects(), ["one", "two"])
        os.unlink(self.drop + ".x.lock")
        for name in os.listdir(self.path("drop")):
            if name.startswith("alice.x"):
                os.unlink(self.path("drop", name))
        self.assertEqual(self.expire(b"size 0 age 1", extra="lock_id one\nnotify_expire false"),
                         ["+OK alice Expire done 2 0"])
        self.assertEqual(self.subjects(), [])
        self.assertFalse(os.path.exists(self.drop + ".old"))
        self.assertFalse(os.path.exists(self.drop + ".x.lock"))
        self.assertIn("would have notified user alice of expiry, but notify_expire is false", self.log())


if __name__ == "__main__":
    unittest.main()
