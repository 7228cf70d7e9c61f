"""The list road under faults, with the real trelk and corvel and members
reached through the scripted recorder on 127.0.2.1 (road_harness): an SMTP
outage with a subscribe during it, corvel killed in a 1000-member run with a
subscribe before its restart, delivery reports sent through trelk to the
bounce address (a forged "550", a delay notice, RFC 3464 reports in the
forms Postfix and Exim write), a next hop that refuses every recipient, a
moderator address that is refused, a nested list's header, and request
mails with 1000 commands, 10,000 "who" lines, bad addresses and a flood."""

import glob
import os
import re
import subprocess
import unittest

import road_harness as h

D = h.HOST
# Reports written after RFC 3464 in the layouts the two MTAs use; FOR is
# the failed address, QUOTE what the report returns of the list's copy.
POSTFIX = """This is a MIME-encapsulated message.

--PF
Content-Description: Notification
Content-Type: text/plain; charset=us-ascii

<{FOR}>: host mx.x.example[192.0.2.7] said: {CODE} <{FOR}>: Recipient
    address rejected (in reply to RCPT TO command)

--PF
Content-Description: Delivery report
Content-Type: message/delivery-status

Reporting-MTA: dns; relay.example
X-Postfix-Queue-ID: 4F2A17
Arrival-Date: Sun, 27 Dec 2026 10:00:00 +0000 (UTC)

Final-Recipient: rfc822; {FOR}
Original-Recipient: rfc822;{FOR}
Action: {ACTION}
Status: {STATUS}
Remote-MTA: dns; mx.x.example
Diagnostic-Code: smtp; {CODE} <{FOR}>: Recipient address rejected

--PF
Content-Description: Undelivered Message Headers
Content-Type: text/rfc822-headers

{QUOTE}
--PF--
"""
EXIM = """This message was created automatically by mail delivery software.

--EX
Content-type: text/plain; charset=us-ascii

A message that you sent could not be delivered to one or more of its
recipients. This is a permanent error.

  {FOR}
    host mx.x.example [192.0.2.7]
    SMTP error from remote mail server after RCPT TO:<{FOR}>:
    {CODE} No such user

--EX
Content-type: message/delivery-status

Reporting-MTA: dns; exim.example

Action: {ACTION}
Final-Recipient: rfc822;{FOR}
Status: {STATUS}
Remote-MTA: dns; mx.x.example
Diagnostic-Code: smtp; {CODE} No such user

--EX
Content-type: message/rfc822

{QUOTE}
Subject: report

body
--EX--
"""


def users(road, name="talk"):
    with open(os.path.join(road.cp, name, "users.lst")) as f:
        return [line.split("\t")[0][2:] for line in f if line.startswith("u:")]


def copies(rec, subject=None):
    """Accepted copies of posts (the list's bounce address as sender)."""
    out = []
    for t in rec.transactions():
        if t["mail"] != "MAIL FROM:<talk-bounce@%s>" % D or not t.get("reply", "").startswith("250"):
            continue
        if subject and ("Subject: " + subject) not in t["lines"]:
            continue
        out.append(t)
    return out


def replies_to(rec, who, subject="CORVEL: Command processing log"):
    """Mails from the list server to who with that subject."""
    return [t for t in rec.transactions() if t["mail"] == "MAIL FROM:<>" and t["rcpts"] == [who]
            and "Subject: " + subject in t["lines"]]


class Mends(unittest.TestCase):
    def road(self, lists, members, port, extra=(), name="talk", **rec):
        recorder = h.Recorder(port, **rec)
        self.addCleanup(recorder.close)
        road = h.Road(lists, extra=extra, smtp="%s:%d" % (h.REC_ADDR, port))
        self.addCleanup(road.close)
        road.members_file(name, members)
        road.start_trelk()
        return road, recorder

    def wait(self, road, pred, timeout=60, what=""):
        ok = h.th.wait_for(pred, timeout, step=0.2)
        self.assertTrue(ok, what + "\n" + road.corvel_log()[-4000:])

    def request(self, road, sender, body, switch="-testrequest"):
        """Runs corvel on one request mail to the list "juggle" (its test switch)."""
        path = os.path.join(road.tmp, "req.eml")
        with open(path, "w") as f:
            f.write("From: <%s>\nTo: <juggle-request@%s>\nSubject: commands\n\n%s" % (sender, D, body))
        r = subprocess.run([h.CORVEL, "-nolisten", "-ini", road.trelk.conf, switch, path],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout)

    def case_outage_with_subscribe(self):
        members = ["u%03d@x" % i for i in range(300)]
        state = {"down": False}

        def reply(verb, n):
            if verb == "." and n == 120:
                state["down"] = True
                return "451 4.3.0 going down"
            if verb == "HELO" and state["down"]:
                return "421 4.3.2 down for maintenance"
            return None

        road, rec = self.road("list talk\n", members, 2540, reply=reply)
        road.post("u000@x", "talk@" + D, "outage")
        road.start_corvel()
        self.wait(road, lambda: state["down"])
        # A subscribe during the outage rewrites users.lst in another order.
        road.post("new@x", "talk-request@" + D, "join", body="subscribe\n")
        self.wait(road, lambda: "new@x" in users(road), what="subscribe")
        self.assertNotEqual(users(road)[1:], members)
        state["down"] = False
        self.wait(road, lambda: len(copies(rec, "outage")) >= 300)
        road.stop_corvel()
        got = [t["rcpts"][0] for t in copies(rec, "outage")]
        self.assertEqual(sorted(got), members)  # each snapshot member once, nobody else

    def case_kill_with_subscribe(self):
        members = ["k%04d@x" % i for i in range(1000)]
        state = {"down": False}

        def reply(verb, n):
            return "421 4.3.2 down" if verb == "HELO" and state["down"] else None

        road, rec = self.road("list talk\n", members, 2541, reply=reply)
        road.post("k0000@x", "talk@" + D, "big run")
        road.start_corvel()
        self.wait(road, lambda: rec.counts.get(".", 0) >= 300)
        road.kill_corvel()
        # Started again while the next hop is down: the subscribe is taken
        # before the post can go on.
        state["down"] = True
        road.post("late@x", "talk-request@" + D, "join", body="subscribe\n")
        road.start_corvel()
        self.wait(road, lambda: "late@x" in users(road), what="subscribe")
        self.assertNotEqual(users(road)[1:], members)
        state["down"] = False
        self.wait(road, lambda: len({t["rcpts"][0] for t in copies(rec, "big run")}) >= 1000, 120)
        road.stop_corvel()
        got = [t["rcpts"][0] for t in copies(rec, "big run")]
        self.assertEqual(sorted(set(got)), members)
        self.assertLessEqual(len(got) - len(set(got)), 1)  # only the copy in flight may repeat
        drop = road.trelk.path("drop", "talk")
        for left in (".old", ".old.pos", ".old.rcpt"):
            self.assertFalse(os.path.exists(drop + left), left)

    def case_odd_replies_are_no_acceptance(self):
        # A greeting, HELO or MAIL FROM answered with anything but 2xx stops
        # the session; the copy goes out in a later one.
        for verb, odd, port in (("greeting", "554 not now", 2560), ("HELO", "354 what", 2561),
                                ("MAIL", "354 what", 2562), ("MAIL", "hello", 2563)):
            road, rec = self.road("list talk\n", ["o1@x"], port,
                                  reply=lambda v, n, verb=verb, odd=odd: odd if v == verb and n == 0 else None)
            road.post("o1@x", "talk@" + D, "odd")
            road.start_corvel()
            self.wait(road, lambda: len(copies(rec, "odd")) == 1)
            road.stop_corvel()
            first = rec.sessions[0]["commands"]
            self.assertNotIn("RCPT TO:<o1@x>", first, (verb, odd))
            self.assertGreater(len(rec.sessions), 1)
            self.assertEqual(len(copies(rec, "odd")), 1)

    def case_reports(self):
        members = ["r1@x", "r2@x", "r3@x", "r4@x"]
        road, rec = self.road("list talk\nbounce_remove true\n", members, 2542)
        road.post("r1@x", "talk@" + D, "reported", headers="Message-ID: <p1@client.example>\r\n")
        road.start_corvel()
        self.wait(road, lambda: len(copies(rec, "reported")) == 4)
        member_line = {t["rcpts"][0]: next(l for l in t["lines"] if l.startswith("X-listMember:"))
                       for t in copies(rec, "reported")}
        msgid = "Message-ID: <p1@client.example>"

        def report(form, who, action, status, code, quote):
            return form.format(FOR=who, ACTION=action, STATUS=status, CODE=code, QUOTE=quote)

        sent = [
            # (what, body): only the last two are real permanent failures of a post
            ("forged", "550 5.1.1 <r1@x> user unknown\n"),
            ("own delay notice", "Your message to the following address experienced a delay "
             "in delivery.\nFor r2@x, the destination server said: 451 4.3.0 later\n\n"
             + member_line["r2@x"] + "\n"),
            ("postfix delayed", report(POSTFIX, "r1@x", "delayed", "4.4.1", "450 4.4.1", msgid)),
            ("exim wrong list", report(EXIM, "r2@x", "failed", "5.0.0", "550",
                                       member_line["r2@x"].replace("[talk-", "[other-"))),
            ("postfix failed", report(POSTFIX, "r3@x", "failed", "5.1.1", "550 5.1.1", msgid)),
            ("exim failed", report(EXIM, "r4@x", "failed", "5.0.0", "550", member_line["r4@x"])),
        ]
        for what, body in sent:
            road.post("MAILER-DAEMON@relay.example", "talk-bounce@" + D,
                      "Undelivered Mail Returned to Sender", body)
        self.wait(road, lambda: sorted(users(road)) == ["r1@x", "r2@x"], what="removals")
        self.wait(road, lambda: road.corvel_log().count("appears to be a bounce") >= len(sent))
        road.stop_corvel()
        self.assertEqual(sorted(users(road)), ["r1@x", "r2@x"])
        log = road.corvel_log()
        self.assertRegex(log, r"Permanent failure 1 of 1 counted for member \(r3@x\): "
                              r"Action: failed; Status: 5\.1\.1")
        self.assertRegex(log, r"Permanent failure 1 of 1 counted for member \(r4@x\): "
                              r"Action: failed; Status: 5\.0\.0")
        self.assertIn("The report for member (r1@x) quotes no post of this list", log)
        self.assertIn("The report for member (r2@x) quotes no post of this list", log)
        with open(os.path.join(road.cp, "talk", "removed.log")) as f:
            self.assertEqual(sorted(f.read().split("\n")[1::2]), ["r3@x", "r4@x"])

    def case_next_hop_refuses_all(self):
        members = ["n%d@x" % i for i in range(1, 6)]
        state = {"refuse": True}

        def rcpt(address):
            if state["refuse"] and address != "owner@x":
                return "550 5.7.1 <%s>: Relay access denied" % address
            return None

        road, rec = self.road("list talk\nbounce_remove true\nmoderator owner@x\n", members, 2543,
                              rcpt=rcpt)
        road.post("n1@x", "talk@" + D, "refused hop")
        road.start_corvel()

        def told():
            return [t for t in rec.transactions() if t["rcpts"] == ["owner@x"]]

        self.wait(road, lambda: told())
        refused = rec.counts.get("RCPT", 0)
        # The post is tried again in later cycles; the owner is not told again.
        self.wait(road, lambda: rec.counts.get("RCPT", 0) >= refused + 5, what="retry")
        self.assertEqual(sorted(users(road)), members)
        self.assertFalse(os.path.exists(os.path.join(road.cp, "talk", "removed.log")))
        state["refuse"] = False
        self.wait(road, lambda: len(copies(rec, "refused hop")) >= 5)
        road.stop_corvel()
        self.assertEqual(sorted(t["rcpts"][0] for t in copies(rec, "refused hop")), members)
        self.assertEqual(len(told()), 1)
        text = "\n".join(told()[0]["lines"])
        self.assertIn("Subject: CORVEL: The next hop refused a post to talk@" + D, text)
        self.assertIn("550 5.7.1 <", text)
        self.assertEqual(sorted(users(road)), members)

    def case_refused_moderator(self):
        members = ["m1@x", "m2@x", "m3@x"]
        state = {"refuse": True}

        def rcpt(address):
            return "550 5.1.1 no such user" if state["refuse"] and address == "bad@x" else None

        lists = "list talk\naccess_post moderator\nmoderator bad@x, mod2@x\n"
        road, rec = self.road(lists, members, 2544, rcpt=rcpt)
        road.post("m1@x", "talk@" + D, "held one")
        road.start_corvel()

        def requests(who):
            return [t for t in rec.transactions() if t["rcpts"] == [who]
                    and "Subject: Post requiring approval" in t["lines"]]

        self.wait(road, lambda: requests("mod2@x"))
        self.wait(road, lambda: replies_to(rec, "m1@x"))
        self.assertIn("Your POST has been forwarded to the moderator.", replies_to(rec, "m1@x")[0]["lines"])
        held = os.path.join(road.cp, "talk", "held")
        (post,) = glob.glob(os.path.join(held, "*.msg"))
        with open(post[:-4] + ".todo") as f:
            self.assertEqual(f.read(), "bad@x\n")
        self.assertIn("Moderator (bad@x) could not be sent the approval request", road.corvel_log())
        state["refuse"] = False
        self.wait(road, lambda: requests("bad@x"), what="moderator tried again")
        self.wait(road, lambda: not os.path.exists(post[:-4] + ".todo"))
        text = "\n".join(requests("mod2@x")[0]["lines"])
        ident = re.search(r"The post is held as (\S+) until", text).group(1)
        self.assertEqual(os.path.basename(post), ident + ".msg")
        road.post("mod2@x", "talk-request@" + D, "approval", body="approve %s\n" % ident)
        self.wait(road, lambda: len(copies(rec, "held one")) >= 3)
        road.stop_corvel()
        self.assertEqual(sorted(t["rcpts"][0] for t in copies(rec, "held one")), members)
        self.assertEqual(os.listdir(held), [])

    def case_nested_list_header(self):
        road, rec = self.road("list talk\n", ["a@x", "b@x"], 2545)
        road.post("a@x", "talk@" + D, "looped", headers="X-Mailing-List: <TALK@%s>\r\n" % D.upper())
        road.post("a@x", "talk@" + D, "nested", headers="X-Mailing-List: smalltalk@%s\r\n" % D)
        road.start_corvel()
        self.wait(road, lambda: len(copies(rec, "nested")) >= 2)
        road.stop_corvel()
        self.assertEqual(copies(rec, "looped"), [])
        self.assertIn("Found mailing-list header that matched", road.corvel_log())

    def case_request_bounds(self):
        long_names = ["member-with-a-rather-long-name-%04d@x" % i for i in range(3000)]
        # The flood's refusals are counted in the log, so it must not rotate away.
        road, rec = self.road("list juggle\n", long_names, 2546, name="juggle",
                              extra=("corvel_rotate 100000000",))
        files = os.path.join(road.cp, "juggle", "files")
        os.makedirs(files)
        with open(os.path.join(files, "faq.txt"), "w") as f:
            f.write("Questions, answered.\n")
        self.request(road, "g@x", "get faq.txt\n" * 1000)
        self.wait(road, lambda: len([t for t in rec.transactions() if t["rcpts"] == ["g@x"]]) >= 2)
        self.request(road, "w@x", "who\n" * 10000)
        self.wait(road, lambda: replies_to(rec, "w@x"))
        # A flood of request mails from one sender: 50 answered this hour, also
        # when the flood spans several of the server's cycles (the hour starts
        # when the server does, not at the end of its first cycle).
        for i in range(30):
            road.post("f@x", "juggle-request@" + D, "flood %d" % i, body="lists\n")
        road.start_corvel()
        self.wait(road, lambda: len(replies_to(rec, "f@x")) >= 30, 200)
        wakes = road.corvel_log().count("Wake up")
        self.wait(road, lambda: road.corvel_log().count("Wake up") > wakes, 30)
        for i in range(30, 55):
            road.post("f@x", "juggle-request@" + D, "flood %d" % i, body="lists\n")
        self.wait(road, lambda: road.corvel_log().count("Too many request mails from (f@x)") >= 5, 200)
        road.stop_corvel()
        to_g = [t for t in rec.transactions() if t["rcpts"] == ["g@x"]]
        self.assertEqual(len(to_g), 2)  # the reply and one file
        (reply,) = replies_to(rec, "g@x")
        self.assertEqual(reply["lines"].count("--CORVEL-Command--> get faq.txt"), 20)
        self.assertEqual(reply["lines"].count("Too many commands, ignored"), 1)
        (who,) = replies_to(rec, "w@x")
        size = sum(len(l) + 1 for l in who["lines"])
        self.assertLess(size, (1 << 20) + 4096)
        self.assertEqual(who["lines"][-1], "(The reply is cut here: it reached 1 MB, the rest is left out)")
        self.assertEqual(len(replies_to(rec, "f@x")), 50)

    def case_addresses(self):
        road, rec = self.road("list juggle\nmoderator boss@x\n", ["a@x"], 2547, name="juggle")
        bad = ["a;touch${IFS}x@x.example", "`id`@x.example", "|/bin/sh@x.example",
               "j\u00fcrgen@x.example", "ctl\x07bell@x.example"]
        self.request(road, "boss@x", "".join("subscribe %s\n" % a for a in bad))
        self.request(road, "$(reboot)@x.example", "subscribe\n")
        self.assertEqual(users(road, "juggle"), ["a@x"])
        (reply,) = replies_to(rec, "boss@x")
        refused = [l for l in reply["lines"] if "is not a valid mail address" in l]
        self.assertEqual(len(refused), len(bad))
        self.assertFalse(any("$(reboot)" in r for t in rec.transactions() for r in t["rcpts"]))

    def test_cases(self):
        h.run_cases(self, {n: getattr(self, n) for n in dir(self) if n.startswith("case_")})


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
