"""Mail commands end to end. The table runs the real corvel with
"-testrequest" on a copy of each command mail for the list "juggle" (its
options set per row in lists.dat); the replies go to an aiosmtpd sink on
127.0.2.1 and are parsed with email, and users.lst is read back after each
row. The rows build on each other: joining twice, joining others as a
member and as a moderator, join cookies (right, wrong, quoted, by
subject), leaving under each access_leave rule, "who" before a blank line
and a signature, an unknown word, digest mode, an HTML body, the approve
prefix, the moderator-only daily jobs and the join limits. A second case
sends mail with smtplib through the real trelk to talk-request@D and
listserv@D, read by a running corvel."""

import os
import re
import subprocess
import time
import unittest

import mail_sink
import road_harness as h

D = h.HOST
JUGGLE = "juggle@" + D
BASE = "list juggle\nmoderator boss@x\npassword Sesame\n"
TALK = "list talk\ntitle General talk\nmoderator boss@x\naccess_join moderator\n" \
       "list hidden\ninvisible true\n"
JOIN_TPL = "-Subject: Welcome to %%list_name%%\n\nYou joined %%list_address%%.\n"
LEAVE_TPL = "-Subject: Goodbye from %%list_name%%\n\nYou left.\n"

# (name, sender, body, list options, extra headers, reply lines wanted,
#  reply lines refused, users.lst after the row: address -> flags or None)
ROWS = [
    ("join", "new@x", "subscribe\n", "", "",
     ["--CORVEL-Command--> subscribe", "User (new@x) successfully joined to list (%s)" % JUGGLE], [],
     {"new@x": 0}),
    ("join twice", "new@x", "subscribe\n", "", "",
     ["Sorry, (new@x) is already a member of this list (%s)" % JUGGLE], ["successfully joined"],
     {"new@x": 0}),
    ("member joins another", "new@x", "subscribe bob@x\n", "", "",
     ["Sorry, only the moderator can subscribe other users (new@x)"], [], {"bob@x": None}),
    ("moderator joins another", "boss@x", "subscribe bob@x Bob Smith\n", "join_cookie true\n", "",
     ["User (bob@x) successfully joined to list (%s)" % JUGGLE], ["To activate"], {"bob@x": 0}),
    ("cookie", "c@x", "subscribe\n", "join_cookie true\n", "",
     ["To activate your list membership, reply with ", "just the following line:"], [], {"c@x": 2}),
    ("cookie quoted", "d@x", "subscribe\n", "join_cookie true\n", "", ["To activate your list membership, reply with "],
     [], {"d@x": 2}),
    ("wrong cookie ends", "c@x", "activate c@x 0000000000000000\nwho\n", "", "",
     ["Could not activate user (c@x) , wrong cookie (0000000000000000) "], ["Members of the list"],
     {"c@x": 2}),
    ("no cookie stored", "new@x", "activate new@x\n", "", "",
     ["Could not activate user (new@x) , wrong cookie () "], [], {"new@x": 0}),
    ("right cookie", "c@x", "activate c@x {c@x}\n", "", "",
     ["Your account (c@x) is now activated on the list (%s) " % JUGGLE], [], {"c@x": 0}),
    ("quoted activate", "d@x", "> activate d@x {d@x}\n", "", "",
     ["Your account (d@x) is now activated on the list (%s) " % JUGGLE], [], {"d@x": 0}),
    ("cookie by subject", "s@x", "subscribe\n", "join_cookie_subject true\n", "",
     ["or simply preserve the subject above"], [], {"s@x": 2}),
    ("subject activation", "s@x", "here I am\n", "", "Subject: Re: corvel_activate s@x {s@x}\r\n",
     ["Your account (s@x) is now activated on the list (%s) " % JUGGLE], ["Unknown list command"],
     {"s@x": 0}),
    ("leave another", "bob@x", "unsubscribe new@x\n", "", "",
     ["Sorry, you cannot unsubscribe another user, please contact the moderator"], [], {"new@x": 0}),
    ("leave own address", "new@x", "unsubscribe new@x\n", "", "",
     ["User (new@x) unsubscribed from list (%s)" % JUGGLE], [], {"new@x": None}),
    ("leave not a member", "new@x", "unsubscribe\n", "", "",
     ["User (new@x) not found in list (juggle)"], [], {"new@x": None}),
    ("member rule own address", "bob@x", "unsubscribe bob@x\n", "access_leave member\n", "",
     ["Sorry, you cannot unsubscribe another user, please contact the moderator"], [], {"bob@x": 0}),
    ("member rule self", "bob@x", "unsubscribe\n", "access_leave member\n", "",
     ["User (bob@x) unsubscribed from list (%s)" % JUGGLE], [], {"bob@x": None}),
    ("moderator rule empty", "boss@x", "unsubscribe\n", "access_leave moderator\n", "",
     ["Only moderators can unsubscribe users from this list, and you must specify the user to unsubscribe"],
     [], {}),
    ("moderator removes <addr>", "boss@x", "unsubscribe <s@x>\n", "", "",
     ["User (s@x) unsubscribed from list (%s)" % JUGGLE], [], {"s@x": None}),
    ("who then blank and signature", "boss@x", "who\n\n-- \nfrobnicate me\n", "", "",
     ["Members of the list (%s)" % JUGGLE, "  c@x\t\t", "  d@x\t\t", "Total of 2 users",
      "--CORVEL-Command--> (Blank Line, End of commands)"], ["Unknown list command"], {}),
    ("unknown word", "c@x", "frobnicate\nwho\n", "", "",
     ["Unknown list command (frobnicate), stopping processing", "Valid commands:",
      "\tjoin\t\t\tJoin the list"], ["Members of the list"], {}),
    ("digest on", "d@x", "digest\n", "", "",
     ["You will now recieve the digest version of this list juggle-request@" + D], [], {"d@x": 1}),
    ("digest off", "d@x", "digest off\n", "", "",
     ["You will now recieve the non digest version of this list juggle-request@" + D], [], {"d@x": 0}),
    ("holiday", "d@x", "holiday\n", "", "",
     ["Holiday set for list (juggle-request@%s)" % D], [], {"d@x": 4}),
    ("html body", "boss@x", "<html><body><p>who</p>\n</body></html>\n", "", "Content-Type: text/html\r\n",
     ["--CORVEL-Command--> who", "Members of the list (%s)" % JUGGLE], [], {}),
    ("approve prefix", "o@x", "approve sesame subscribe z@x\n", "", "",
     ["--CORVEL-Command--> subscribe z@x", "User (z@x) successfully joined to list (%s)" % JUGGLE],
     [], {"z@x": 0}),
    ("approve wrong", "o@x", "approve wrong who\n", "", "",
     ["Incorrect password sorry", "Invalid password sorry, command rejected"], ["Members of the list"], {}),
    ("approve none", "o@x", "approved\n", "", "",
     ["Incorrect password sorry - you must supply a password after 'approve'"], [], {}),
    ("test_digest by a member", "c@x", "test_digest\n", "", "", ["c@x is not a list moderator"], [], {}),
    ("test_removed by the moderator", "boss@x", "test_removed\n", "", "", ["--CORVEL-Command--> test_removed"],
     ["is not a list moderator"], {}),
    ("list full", "f@x", "subscribe\n", "max_users 2\n", "", ["Sorry, the list is full.  It is limited to 2 users"],
     [], {"f@x": None}),
    ("join refused", "f@x", "subscribe\n", "access_join noone\n", "",
     ["Sorry, you may not join this list", "Reason: this action is not allowed on this group by anyone"], [],
     {"f@x": None}),
    ("status", "boss@x", "status\n", "", "", ["   Number,  Bytes,  Description"], [], {}),
    ("help sends the welcome file", "o@x", "help\n", "", "", ["--CORVEL-Command--> help"], [], {"o@x": None}),
]


def users(road):
    out = {}
    try:
        with open(os.path.join(road.cp, "juggle", "users.lst")) as f:
            for line in f:
                fields = dict((x[:2], x[2:]) for x in line.rstrip("\n").split("\t"))
                out[fields["u:"]] = (int(fields["t:"]), fields["p:"])
    except FileNotFoundError:
        pass
    return out


class Commands(unittest.TestCase):
    def setUp(self):
        self.sink = mail_sink.Sink(2625)
        self.addCleanup(self.sink.close)
        self.road = h.Road(BASE + TALK, smtp=self.sink.host, extra=("corvel_robot listserv",))
        self.addCleanup(self.road.close)
        for name, text in (("join.tpl", JOIN_TPL), ("leave.tpl", LEAVE_TPL)):
            with open(os.path.join(self.road.cp, name), "w") as f:
                f.write(text)

    def run_request(self, sender, body, options, headers, switch="-testrequest"):
        with open(os.path.join(self.road.cp, "lists.dat"), "w") as f:
            f.write(BASE + options + TALK)
        if "Subject:" not in headers:
            headers += "Subject: commands\r\n"
        path = os.path.join(self.road.tmp, "cmd.eml")
        with open(path, "w") as f:
            f.write("From: <%s>\r\nTo: <juggle-request@%s>\r\n%s\r\n%s" % (sender, D, headers, body))
        before = self.sink.count()
        r = subprocess.run([h.CORVEL, "-nolisten", "-ini", self.road.trelk.conf, switch, path],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(os.path.exists(path), "the test file is deleted after processing")
        return self.sink.since(before)

    def test_command_table(self):
        welcomed = []
        for name, sender, body, opts, headers, want, refuse, after in ROWS:
            with self.subTest(name):
                known = users(self.road)
                body = re.sub(r"\{([^}]+)\}", lambda m: known.get(m.group(1), (0, ""))[1], body)
                headers = re.sub(r"\{([^}]+)\}", lambda m: known.get(m.group(1), (0, ""))[1], headers)
                mails = self.run_request(sender, body, opts, headers)
                replies = [m for m in mails if m.rcpts == [sender] and m.sender == ""
                           and not m.subject.startswith(("Welcome", "Goodbye"))]
                self.assertEqual(len(replies), 1, [(m.rcpts, m.subject) for m in mails])
                reply = replies[0]
                self.assertEqual(reply.msg["From"], "juggle-request@" + D)
                lines = reply.body_lines()
                for w in want:
                    self.assertTrue(any(l.startswith(w) for l in lines), (w, lines))
                for r in refuse:
                    self.assertFalse(any(r in l for l in lines), (r, lines))
                now = users(self.road)
                for addr, flags in after.items():
                    self.assertEqual(now.get(addr, (None,))[0], flags, (addr, now))
                welcomed += [m.rcpts[0] for m in mails if m.subject == "Welcome to juggle"]
                if name == "cookie":
                    cookie = now["c@x"][1]
                    self.assertRegex(cookie, r"^[0-9a-f]{16}$")
                    self.assertIn("\tactivate c@x " + cookie, lines)
                    self.assertEqual(reply.subject, "CORVEL: Command processing log")
                if name == "cookie by subject":
                    self.assertEqual(reply.subject, "corvel_activate s@x " + now["s@x"][1])
                if name in ("leave own address", "leave not a member"):
                    left = [m for m in mails if m.subject == "Goodbye from juggle"]
                    self.assertEqual(len(left), 1 if name == "leave own address" else 0)
        self.assertEqual(sorted(welcomed), ["bob@x", "c@x", "d@x", "new@x", "o@x", "s@x", "z@x"])
        # Neither the approve line's password nor the list password in
        # lists.dat reaches the log.
        self.assertNotIn("sesame", self.road.corvel_log().lower())

    def test_bounce_switch(self):
        os.makedirs(os.path.join(self.road.cp, "juggle"))
        with open(os.path.join(self.road.cp, "juggle", "users.lst"), "w") as f:
            f.write(h.users_lst(["m1@x", "m2@x"]))
        # A report that quotes no post of the list is anybody's forgery.
        forged = "550 5.1.1 <m2@x> user unknown\n"
        mails = self.run_request("MAILER-DAEMON@relay.example", forged, "bounce_remove true\n", "",
                                 switch="-testbounce")
        self.assertEqual(mails, [])
        self.assertEqual(sorted(users(self.road)), ["m1@x", "m2@x"])
        self.assertIn("quotes no post of this list", self.road.corvel_log())
        # Quoting the Message-ID of a post the list sent lately, it counts.
        with open(os.path.join(self.road.cp, "juggle", "sent.log"), "w") as f:
            f.write("%d 0123456789abcdef <post1@x>\n" % int(time.time()))
        mails = self.run_request("MAILER-DAEMON@relay.example",
                                 forged + "\n--- returned header\nMessage-ID: <post1@x>\n",
                                 "bounce_remove true\n", "", switch="-testbounce")
        self.assertEqual(mails, [])
        self.assertEqual(sorted(users(self.road)), ["m1@x"])
        with open(os.path.join(self.road.cp, "juggle", "removed.log")) as f:
            self.assertEqual(f.read(), "# remove_now\nm2@x\n")

    def test_subscribe_as_a_post(self):
        os.makedirs(os.path.join(self.road.cp, "juggle"))
        with open(os.path.join(self.road.cp, "juggle", "users.lst"), "w") as f:
            f.write(h.users_lst(["m1@x"]))
        path = os.path.join(self.road.tmp, "post.eml")
        with open(path, "w") as f:
            f.write("From: <p@x>\nTo: <juggle@%s>\nSubject: hi\n\n\nsubscribe\nplease add me\n" % D)
        before = self.sink.count()
        r = subprocess.run([h.CORVEL, "-nolisten", "-ini", self.road.trelk.conf, "-testlist", path],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(sorted(users(self.road)), ["m1@x", "p@x"])
        # Joined and welcomed, but the post is not distributed.
        self.assertEqual([(m.rcpts, m.subject) for m in self.sink.since(before)],
                         [(["p@x"], "Welcome to juggle")])
        self.assertIn("NOT attempting to POST message", self.road.corvel_log())

    def test_request_and_command_address_through_trelk(self):
        road = self.road
        road.members_file("talk", ["m1@x"])
        road.start_trelk()
        # Both are in the request drop before corvel takes it over, so the
        # unknown word's bounce-address rule applies to the request after it.
        self.assertEqual(road.post("x1@y", "talk-request@" + D, "one", "frobnicate\n"), {})
        self.assertEqual(road.post("x2@y", "talk-request@" + D, "two", "subscribe\n"), {})
        self.assertEqual(road.post("x3@y", "listserv@" + D, "three", "lists\ndigest\nwho talk\nend\n"), {})
        road.start_corvel()
        got = self.sink.wait(lambda m: m.rcpts == ["x3@y"], 40)
        self.assertTrue(got, road.corvel_log()[-3000:])
        self.assertTrue(self.sink.wait(lambda m: m.rcpts == ["boss@x"], 20), road.corvel_log()[-3000:])
        road.stop_corvel()
        by = {}
        for m in self.sink.since(0):
            by.setdefault(m.rcpts[0], []).append(m)
        self.assertIn("Unknown list command (frobnicate), stopping processing", by["x1@y"][0].body_lines())
        self.assertIn("Your subscription request has been forwarded to the moderator of this list",
                      by["x2@y"][0].body_lines())
        (fwd,) = by["boss@x"]
        self.assertEqual(fwd.msg["From"], "talk-bounce@" + D)
        self.assertEqual(fwd.subject, "CORVEL: Subscribe request for talk")
        self.assertEqual(fwd.body_lines()[:3], ["subscribe x2@y", "end", ""])
        lines = by["x3@y"][0].body_lines()
        self.assertEqual(by["x3@y"][0].msg["From"], "listserv@" + D)
        self.assertIn("   talk\tGeneral talk", lines)
        self.assertFalse(any("hidden" in l for l in lines), lines)
        self.assertIn("Total of 2 lists shown, 1 are invisible", lines)
        self.assertIn("No list name specified", lines)
        self.assertIn("  m1@x\t\t", lines)


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
