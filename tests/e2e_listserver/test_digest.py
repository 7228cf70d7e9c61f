"""Digests, archives and "get" end to end, with the list server's mail
caught by an aiosmtpd sink on 127.0.2.1 and parsed with email.
- Three posts sent with smtplib through the real trelk, corvel under
  faketime just before midnight: after midnight the digest reader gets one
  multipart/digest mail with the three posts, and the collected digest is
  gone; the archive holds the posts.
- "-testlist" posts and "-digest": a refusing sink keeps digest.in; once
  it accepts, the text digest goes out with its index.
- The "get" table through "-testrequest": a text file, a GIF in base64, a
  range of archived posts (clamped to the archive), refused names, a link
  in files/ to /etc/passwd and files/ itself a link."""

import base64
import os
import shutil
import subprocess
import unittest

import mail_sink
import road_harness as h

D = h.HOST
GIF = bytes(range(256)) * 2 + b"GIF tail"


read = h.read


class Digest(unittest.TestCase):
    def road(self, lists, port):
        sink = mail_sink.Sink(port)
        self.addCleanup(sink.close)
        road = h.Road(lists, smtp=sink.host)
        self.addCleanup(road.close)
        return road, sink

    def members(self, road, name, lines):
        d = os.path.join(road.cp, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "users.lst"), "w") as f:
            f.write("".join("u:%s\tf:\tp:\tt:%d\n" % m for m in lines))

    def corvel(self, road, *args):
        r = subprocess.run([h.CORVEL, "-nolisten", "-ini", road.trelk.conf] + list(args),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)

    def switch_post(self, road, n):
        path = os.path.join(road.tmp, "post.eml")
        with open(path, "w") as f:
            f.write("From: <n@x>\nTo: <juggle@%s>\nSubject: p%d\nX-Junk: dropped\n\nbody %d\n" % (D, n, n))
        self.corvel(road, "-testlist", path)

    @unittest.skipUnless(shutil.which("faketime"), "faketime is not installed")
    def test_mime_digest_after_midnight(self):
        road, sink = self.road("list talk\narchive true\n", 2631)
        self.members(road, "talk", [("n@x", 0), ("d@x", 1)])
        road.start_trelk()
        for i in (1, 2, 3):
            self.assertEqual(road.post("n@x", "talk@" + D, "p%d" % i, "body %d\n" % i), {})
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        road.corvel = subprocess.Popen(
            ["faketime", "2026-12-31 23:59:50", h.CORVEL, "-nodetach", "-nolisten", "-ini", road.trelk.conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, cwd=road.tmp, env=env)
        got = sink.wait(lambda m: m.rcpts == ["d@x"], 60)
        self.assertTrue(got, road.corvel_log()[-3000:])
        road.stop_corvel()
        (dig,) = got
        self.assertEqual(len([m for m in sink.since(0) if m.rcpts == ["n@x"]]), 3)
        self.assertEqual(dig.sender, "talk-bounce@" + D)
        self.assertIn("Subject: Digest from  talk@" + D, dig.raw.splitlines())
        self.assertEqual(dig.msg.get_content_type(), "multipart/digest")
        parts = dig.msg.get_payload()
        self.assertEqual(len(parts), 3)
        for i, part in enumerate(parts, 1):
            self.assertEqual(part.get_content_type(), "message/rfc822")
            inner = part.get_payload()[0]
            self.assertEqual(inner["Subject"], "p%d" % i)
            self.assertEqual(inner["X-Mailing-List"], None)  # not a kept header
            self.assertIn("body %d" % i, inner.get_payload())
        for name in ("digest.in", "digest.in.idx", "digest.in.num"):
            self.assertIsNone(read(os.path.join(road.cp, "talk", name)), name)
        arch = os.path.join(road.cp, "talk", "archive")
        self.assertEqual(sorted(os.listdir(arch)), ["1.msg", "2.msg", "3.msg"])
        self.assertIn("Subject: p2", read(os.path.join(arch, "2.msg")))
        self.assertIn("upto 3", read(os.path.join(road.cp, "talk", "info.dat")))

    def test_text_digest_kept_while_refused(self):
        road, sink = self.road("list juggle\ntext_digest true\n", 2632)
        self.members(road, "juggle", [("n@x", 0), ("d@x", 1)])
        for i in (1, 2, 3):
            self.switch_post(road, i)
        din = os.path.join(road.cp, "juggle", "digest.in")
        collected = read(din)
        self.assertEqual(read(din + ".num"), "3\n")
        sink.fail = True
        self.corvel(road, "-digest", "juggle")
        self.assertEqual(read(din), collected)
        self.assertEqual([m for m in sink.since(0) if m.rcpts == ["d@x"]], [])
        sink.fail = False
        self.corvel(road, "-digest", "juggle")
        (dig,) = [m for m in sink.since(0) if m.rcpts == ["d@x"]]
        lines = dig.body_lines()
        self.assertEqual(lines[:5], ["Digest Index", "------------", "", "    Number  Subject",
                                     "    ------  -------"])
        self.assertEqual(lines[5:8], ["%10d   p%d" % (i, i) for i in (1, 2, 3)])
        for i in (1, 2, 3):
            self.assertIn("************ Begin message #%d ************" % i, lines)
            self.assertIn("************* End message #%d *************" % i, lines)
        self.assertNotIn("X-Junk: dropped", lines)
        self.assertIsNone(read(din))

    def test_get_table(self):
        road, sink = self.road("list juggle\narchive true\n", 2633)
        self.members(road, "juggle", [("n@x", 0)])
        for i in (1, 2, 3, 4):
            self.switch_post(road, i)
        files = os.path.join(road.cp, "juggle", "files")
        os.makedirs(files)
        with open(os.path.join(files, "faq.txt"), "w") as f:
            f.write("Frequently asked\nand answered\n")
        with open(os.path.join(files, "logo.gif"), "wb") as f:
            f.write(GIF)
        os.symlink("/etc/passwd", os.path.join(files, "passwd.txt"))

        def ask(body):
            path = os.path.join(road.tmp, "get.eml")
            with open(path, "w") as f:
                f.write("From: <n@x>\nTo: <juggle-request@%s>\nSubject: get\n\n%s\n" % (D, body))
            before = sink.count()
            self.corvel(road, "-testrequest", path)
            mails = sink.since(before)
            replies = [m for m in mails if m.subject == "CORVEL: Command processing log"]
            answers = [m for m in mails if m.subject == "CORVEL: Requested file"]
            self.assertEqual(len(replies), 1)
            for m in mails:
                self.assertNotIn("root:", m.raw)
            return replies[0].body_lines(), answers

        def text_file(answers):
            (a,) = answers
            self.assertEqual(a.sender, "")
            self.assertFalse(a.msg.is_multipart())
            self.assertEqual(a.msg.get_payload(), "Frequently asked\nand answered\n")

        def gif(answers):
            (a,) = answers
            self.assertEqual(a.sender, "juggle-bounce@" + D)
            self.assertIn("    Filename: logo.gif", a.msg.preamble.splitlines())
            (part,) = a.msg.get_payload()
            self.assertEqual(part["Content-Type"], 'image/GIF; name="logo.gif"')
            b64 = part.get_payload().strip("\n").split("\n")
            self.assertTrue(all(len(l) == 60 for l in b64[:-1]) and 0 < len(b64[-1]) <= 60, b64)
            self.assertEqual(base64.b64decode("".join(b64)), GIF)

        def posts(*numbers):
            def check(answers):
                (a,) = answers
                parts = a.msg.get_payload()
                self.assertEqual([p.get_content_type() for p in parts], ["message/rfc822"] * len(numbers))
                self.assertEqual([p.get_payload()[0]["Subject"] for p in parts], ["p%d" % n for n in numbers])
            return check

        def nothing(answers):
            self.assertEqual(answers, [])

        rows = [
            ("get faq.txt", ["Sending file (faq.txt) from list (juggle) "], text_file),
            ("get logo.gif", [], gif),
            ("send 2-4", [], posts(2, 3, 4)),
            ("get 3-1000", [], posts(3, 4)),
            ("get ../x", ["Invalid file name (../x) "], nothing),
            ("get .x", ["Invalid file name (.x) "], nothing),
            ("get a/b", ["Invalid file name (a/b) "], nothing),
            ("get passwd.txt", ["Cannot read passwd.txt Permission denied"], nothing),
            ("get 9-12", ["Cannot read 9-12 No such file or directory"], nothing),
            ("index", ["Archive of historical items from 1-4 available", "2 p2, <n@x>",
                       "   faq.txt   30 bytes", "   logo.gif   %d bytes" % len(GIF),
                       "Total 2 files, %d bytes" % (30 + len(GIF)), "    get logo.gif"], nothing),
        ]
        for body, want, check in rows:
            with self.subTest(body):
                lines, answers = ask(body)
                for w in want:
                    self.assertIn(w, lines)
                check(answers)
        # files/ itself a link: nothing below it is served.
        shutil.move(files, files + ".real")
        os.symlink(files + ".real", files)
        lines, answers = ask("get faq.txt")
        self.assertEqual(answers, [])
        self.assertIn("Cannot read faq.txt Permission denied", lines)


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
