"""Bounce handling end to end: a post goes to both lists' members through
the real trelk; a delivery report quoting m2's copy (its X-listMember
line), sent with smtplib to a list's bounce address, makes corvel remove
the failed member from users.lst and record it in removed.log; a list
without bounce_remove keeps everybody. After local midnight (corvel under
faketime) the removal log goes to the moderator, read from his drop with
mailbox, and is rotated to removed.log2."""

import os
import shutil
import signal
import subprocess
import unittest

import road_harness as h

MOD = "mod@" + h.VDOM
MEMBERS = ["m1@" + h.VDOM, "m2@" + h.VDOM, "m3@" + h.VDOM]
LISTS = ("list talk\nbounce_remove true\nmoderator %s\n\n"
         "list calm\nmoderator %s\n" % (MOD, MOD))
BOUNCE = "550 5.1.1 <m2@%s> user unknown\n\n--- the returned header\n" % h.VDOM


def users(road, name):
    with open(os.path.join(road.cp, name, "users.lst")) as f:
        return [line.split("\t")[0][2:] for line in f if line.startswith("u:")]


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


read = h.read


class Bounces(unittest.TestCase):
    def start(self, bounces, faketime=None):
        road = h.Road(LISTS, MEMBERS, users=["mod"])
        self.addCleanup(road.close)
        for name in ("talk", "calm"):
            road.members_file(name, MEMBERS)
        road.start_trelk()
        # A post of each list reaches m2 first: the reports quote its copy.
        for name in ("talk", "calm"):
            self.assertEqual(road.post("m1@" + h.VDOM, name + "@" + h.HOST, "post of " + name), {})
        road.start_corvel()
        ok = h.th.wait_for(lambda: len(self.copies(road)) == 2, 60)
        self.assertTrue(ok, road.corvel_log()[-3000:])
        road.stop_corvel()
        for name in bounces:
            self.bounce(road, name)
        if faketime:
            real = h.CORVEL
            # faketime preloads its library before the sanitizer runtime of
            # a sanitizer build, which would refuse to start otherwise.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
            # faketime runs corvel as its child: a group of their own, so
            # that both end with the test.
            road.corvel = subprocess.Popen(
                ["faketime", faketime, real, "-nodetach", "-nolisten", "-ini", road.trelk.conf],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                cwd=road.tmp, env=env, start_new_session=True)
            self.addCleanup(kill_group, road.corvel.pid)
        else:
            road.start_corvel()
        return road

    def copies(self, road):
        """m2's copies of the posts by list name: their X-listMember lines."""
        return {m["X-Mailing-List"].split("@")[0]: m["X-listMember"]
                for m in road.mbox("m2") if m["X-listMember"]}

    def bounce(self, road, listname):
        quoted = "X-listMember: " + self.copies(road)[listname] + "\n"
        self.assertEqual(road.post("MAILER-DAEMON@relay.example", listname + "-bounce@" + h.HOST,
                                   "Undelivered Mail Returned to Sender", BOUNCE + quoted), {})

    def test_bounce_removes_only_with_bounce_remove(self):
        road = self.start(["talk", "calm"])
        log = os.path.join(road.cp, "talk", "removed.log")
        ok = h.th.wait_for(lambda: read(log), 30)  # created empty, then written
        self.assertTrue(ok, road.corvel_log()[-3000:])
        self.assertEqual(read(log), "# remove_now\nm2@%s\n" % h.VDOM)
        # users.lst is rewritten after the removal is recorded.
        h.th.wait_for(lambda: "m2@" + h.VDOM not in users(road, "talk"), 10)
        self.assertEqual(sorted(users(road, "talk")), ["m1@" + h.VDOM, "m3@" + h.VDOM])
        h.th.wait_for(lambda: road.corvel_log().count("appears to be a bounce") >= 2, 20)
        self.assertEqual(sorted(users(road, "calm")), MEMBERS)
        self.assertIsNone(read(os.path.join(road.cp, "calm", "removed.log")))
        road.stop_corvel()

    def test_removal_log_mailed_after_midnight(self):
        # faketime is one of the test packages (scripts/packages.txt).
        self.assertTrue(shutil.which("faketime"), "faketime is not installed")
        road = self.start(["talk"], faketime="2026-12-31 23:59:50")
        log = os.path.join(road.cp, "talk", "removed.log")
        # The first cycle removes m2 and records the day; the first cycle
        # after midnight mails the log.
        ok = h.th.wait_for(lambda: any("auto removed" in (m["Subject"] or "") for m in road.mbox("mod")), 60)
        self.assertTrue(ok, road.corvel_log()[-3000:])
        (mail,) = [m for m in road.mbox("mod") if "auto removed" in (m["Subject"] or "")]
        self.assertEqual(mail["Subject"], "CORVEL: Users auto removed from talk@" + h.HOST)
        self.assertEqual(mail.get_payload().replace("\r\n", "\n"), "# remove_now\nm2@%s\n" % h.VDOM)
        # The rotation follows the end of the SMTP dialogue, which may come
        # a moment after trelk has stored the mail.
        h.th.wait_for(lambda: read(log + "2") is not None, 10)
        self.assertEqual(read(log + "2"), "# remove_now\nm2@%s\n" % h.VDOM)
        self.assertIsNone(read(log))
        road.stop_corvel()


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
