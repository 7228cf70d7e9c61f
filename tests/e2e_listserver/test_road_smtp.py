"""corvel's SMTP output seen by a scripted recorder on 127.0.2.1: posts go
in through the real trelk (smtplib), corvel delivers to the recorder. The
dialogue of a normal-mode delivery, the headers of each copy, fast mode's
blocks, the refusal and moderation mails, the password blanking, and a
corvel killed in the middle of a delivery and started again."""

import email
import email.policy
import os
import unittest

import road_harness as h

THREE = ["m1@x", "m2@x", "m3@x"]
D = h.HOST


class RoadSmtp(unittest.TestCase):
    def road(self, lists, members, port, extra=(), **rec):
        recorder = h.Recorder(port, **rec)
        self.addCleanup(recorder.close)
        road = h.Road(lists, extra=extra, smtp="%s:%d" % (h.REC_ADDR, port))
        self.addCleanup(road.close)
        road.members_file("talk", members)
        road.start_trelk()
        return road, recorder

    def wait_tx(self, road, recorder, n, timeout=30):
        ok = h.th.wait_for(lambda: len(recorder.transactions()) >= n, timeout, step=0.2)
        self.assertTrue(ok, road.corvel_log()[-4000:])
        h.th.wait_for(lambda: all(s["closed"] for s in recorder.sessions), 10)
        return recorder.transactions()

    def case_normal_mode(self):
        road, rec = self.road("list talk\nsubject_prefix [talk]\n", THREE, 2525)
        road.post("m1@x", "talk@" + D, "hello", body="first\n.dot line\nFrom the start\nlast\n")
        road.start_corvel()
        tx = self.wait_tx(road, rec, 3)
        self.assertEqual(len(rec.sessions), 1)
        verbs = [c.split(":")[0].split(" ")[0].upper() for c in rec.sessions[0]["commands"]]
        one = ["MAIL", "RCPT", "DATA", "."]
        self.assertEqual(verbs, ["HELO"] + one + ["RSET"] + one + ["RSET"] + one + ["QUIT"])
        self.assertEqual(sorted(t["rcpts"][0] for t in tx), THREE)
        refs = set()
        for t in tx:
            self.assertEqual(t["mail"], "MAIL FROM:<talk-bounce@%s>" % D)
            lines = t["lines"]
            head = lines[:lines.index("")]
            for want in ("Subject: [talk] hello", "X-Mailing-List: talk@" + D, "Reply-To: talk@" + D):
                self.assertIn(want, head)
            self.assertTrue(any(l.startswith("X-Received:") for l in head), head)
            self.assertFalse(any(l.startswith("Received:") for l in head), head)
            # Its own member header, just before the header's empty line,
            # with the post's reference (the same in every copy).
            self.assertRegex(head[-1], r"^X-listMember: %s \[talk-request\] [0-9a-f]{16}$" % t["rcpts"][0])
            refs.add(head[-1].split()[-1])
            self.assertIn("..dot line", lines)  # dot-stuffed on the wire
            self.assertIn("From the start", lines)  # the drop's ">From " escape undone
        self.assertEqual(len(refs), 1)

    def case_fast_mode(self):
        members = ["u%03d@x" % i for i in range(250)]
        road, rec = self.road("list talk\nsend_faster true\n", members, 2526)
        road.post("u000@x", "talk@" + D, "fast")
        road.start_corvel()
        tx = self.wait_tx(road, rec, 3)
        self.assertEqual([len(t["rcpts"]) for t in tx], [100, 100, 50])
        self.assertEqual(sorted(r for t in tx for r in t["rcpts"]), members)
        self.assertFalse(any(l.startswith("X-listMember:") for l in tx[0]["lines"]))

    def case_refusals(self):
        road, rec = self.road("list talk\n", THREE, 2527)
        road.post("z@y", "talk@" + D, "hello")
        road.post("m1@x", "talk@" + D, "big", body=("x" * 70 + "\n") * 600)
        road.start_corvel()
        tx = self.wait_tx(road, rec, 2)
        by = {t["rcpts"][0]: t for t in tx}
        self.assertEqual(set(by), {"z@y", "m1@x"})
        z = by["z@y"]
        self.assertEqual(z["mail"], "MAIL FROM:<>")
        self.assertIn("Sorry, you are not authorized to post messages to this list", z["lines"])
        self.assertIn("Reason (z@y is not a member of the list) ", z["lines"])
        self.assertIn("Subject: hello", z["lines"])
        self.assertIn("From: talk-request@" + D, z["lines"])
        big = [l for l in by["m1@x"]["lines"] if l.startswith("Your post bounced")]
        self.assertEqual(len(big), 1)
        size, limit = big[0][len("Your post bounced as it was too large "):].split(">")
        self.assertGreater(int(size), 40000)
        self.assertEqual(limit, "40000")

    def case_moderation(self):
        lists = "list talk\naccess_post moderator\nmoderator mod@x\npassword Sekrit\n"
        road, rec = self.road(lists, THREE, 2528)
        road.post("m2@x", "talk@" + D, "needs approval", body="please post\nsekrit in text\n")
        road.start_corvel()
        tx = self.wait_tx(road, rec, 2)
        by = {t["rcpts"][0]: t for t in tx}
        mail = email.message_from_string("\n".join(by["mod@x"]["lines"]) + "\n",
                                         policy=email.policy.compat32)
        self.assertEqual(mail["Subject"], "Post requiring approval")
        self.assertEqual(mail["Reply-To"], "talk-request@" + D)
        self.assertTrue(mail.is_multipart())
        parts = mail.get_payload()
        self.assertIn("approved Sekrit", parts[0].get_payload())
        self.assertEqual(parts[1].get_content_type(), "message/rfc822")
        post = parts[1].get_payload()[0]
        self.assertEqual(post["Subject"], "needs approval")
        self.assertEqual(post["X-CORVEL-Approved"], "Sekrit")
        self.assertIn("Your POST has been forwarded to the moderator.", by["m2@x"]["lines"])
        # Sent back with the header: distributed, the password blanked.
        road.post("mod@x", "talk@" + D, "approved now", headers="X-CORVEL-Approved: sekrit\r\n",
                  body="text with SEKRIT inside\n")
        tx = self.wait_tx(road, rec, 5)
        copies = [t for t in tx[2:] if t["mail"] == "MAIL FROM:<talk-bounce@%s>" % D]
        self.assertEqual(sorted(t["rcpts"][0] for t in copies), THREE)
        for t in copies:
            text = "\n".join(t["lines"])
            self.assertNotIn("sekrit", text.lower())
            self.assertIn("text with        inside", text)
            self.assertNotIn("X-CORVEL-Approved", text)
        # A member's post whose first line approves it: distributed without that line.
        road.post("m3@x", "talk@" + D, "self approved", body="\napproved SEKRIT\nthe real text\n")
        tx = self.wait_tx(road, rec, 8)
        for t in tx[5:]:
            self.assertIn("Subject: self approved", t["lines"])
            body = t["lines"][t["lines"].index(""):]
            self.assertEqual(body[1:2], ["the real text"])
            self.assertFalse(any("approv" in l.lower() for l in body), body)

    def case_killed_mid_delivery(self):
        members = ["k%d@x" % i for i in range(5)]
        # The third copy's end of data is answered only after 20 seconds.
        road, rec = self.road("list talk\n", members, 2529, hold_dot={2: 20})
        road.post("k0@x", "talk@" + D, "survives")
        road.start_corvel()
        ok = h.th.wait_for(lambda: rec.counts.get(".", 0) >= 3, 30, step=0.1)
        self.assertTrue(ok, road.corvel_log()[-3000:])
        road.kill_corvel()
        road.start_corvel()
        h.th.wait_for(lambda: len(rec.transactions()) >= 6, 60, step=0.2)
        road.stop_corvel()
        got = [t["rcpts"][0] for t in rec.transactions()]
        self.assertEqual(sorted(set(got)), members)  # nobody misses the post
        third = rec.sessions[0]["tx"][2]["rcpts"][0]
        self.assertEqual(sorted(got), sorted(members + [third]))  # only it repeats
        drop = road.trelk.path("drop", "talk")
        self.assertFalse(os.path.exists(drop + ".old"))
        self.assertFalse(os.path.exists(drop + ".old.pos"))

    def case_stop_waits_for_the_transaction(self):
        members = ["s%d@x" % i for i in range(4)]
        road, rec = self.road("list talk\n", members, 2531, hold_dot={1: 7})
        road.post("s0@x", "talk@" + D, "stopped")
        road.start_corvel()
        self.assertTrue(h.th.wait_for(lambda: rec.counts.get(".", 0) >= 2, 30, step=0.1))
        open(road.trelk.path("sentrel", "corvel.exit"), "w").close()
        self.assertEqual(road.corvel.wait(30), 0)
        self.assertEqual(len(rec.transactions()), 2)  # the held one was finished
        road.start_corvel()
        h.th.wait_for(lambda: len(rec.transactions()) >= 4, 30, step=0.2)
        road.stop_corvel()
        self.assertEqual(sorted(t["rcpts"][0] for t in rec.transactions()), members)

    def case_testlist(self):
        road, rec = self.road("list juggle\n", [], 2530)
        road.members_file("juggle", THREE)
        post = os.path.join(road.tmp, "post.txt")
        with open(post, "w") as f:
            f.write("From: m1@x\nSubject: juggling\n\nballs\n")
        out = h.subprocess.run([h.CORVEL, "-nodetach", "-nolisten", "-ini", road.trelk.conf,
                                "-testlist", post], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0)
        tx = self.wait_tx(road, rec, 3)
        self.assertEqual(sorted(t["rcpts"][0] for t in tx), THREE)
        self.assertIn("Subject: juggling", tx[0]["lines"])
        self.assertFalse(os.path.exists(post))  # processed and deleted

    def test_cases(self):
        h.run_cases(self, {n: getattr(self, n) for n in dir(self) if n.startswith("case_")})


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
