"""The list mail road end to end: posts sent with smtplib to the real trelk
land in the list drop (trelk's list aliases and corvel compute the same
path), corvel takes them over and distributes them through trelk to the
members' drops, read with mailbox. The road table varies how the drop path
is made; the load case sends 20 posts at once to a running corvel."""

import concurrent.futures
import os
import unittest

import road_harness as h

MEMBERS = ["m1@" + h.VDOM, "m2@" + h.VDOM, "m3@" + h.VDOM]


class RoadTable(unittest.TestCase):
    def run_case(self, lists, listname, rcpt, extra=()):
        road = h.Road(lists, MEMBERS, extra)
        try:
            road.members_file(listname, MEMBERS)
            road.start_trelk()
            self.assertEqual(road.post("m1@" + h.VDOM, rcpt, "road " + listname), {})
            road.start_corvel()
            for m in MEMBERS:
                user = m.split("@")[0]
                ok = h.th.wait_for(lambda: len(road.mbox(user)) >= 1, 20)
                self.assertTrue(ok, "%s got nothing\n%s\n%s" % (m, road.corvel_log()[-3000:], road.trelk.log()[-2000:]))
                got = road.mbox(user)
                self.assertEqual(len(got), 1)
                self.assertEqual(got[0]["X-Mailing-List"], rcpt)
                self.assertEqual(got[0]["Subject"], "road " + listname)
            road.stop_corvel()
            # Nothing is left behind in the drop directory but the backup (and
            # the dot-lock module's waiter marker, which the holder removes).
            left = [n for _, _, fs in os.walk(road.trelk.dirs["drop"]) for n in fs
                    if not n.startswith("vd_") and not n.endswith(("_b1", ".waiting"))]
            self.assertEqual(left, [])
        finally:
            road.close()

    def test_road_table(self):
        cases = [
            ("plain", "list talk\n", "talk", "talk@" + h.HOST, ()),
            ("x@dom", "list talk@%s\n" % h.VDOM, "talk@" + h.VDOM, "talk@" + h.VDOM, ()),
            ("domain line", "list talk\ndomain %s\n" % h.VDOM, "talk", "talk@" + h.VDOM, ()),
            ("list_global", "list talk@%s\nlist_global true\n" % h.VDOM, "talk@" + h.VDOM,
             "talk@" + h.VDOM, ()),
            ("hash_spool 1", "list talk\n", "talk", "talk@" + h.HOST, ("hash_spool 1",)),
            ("hash_spool 3", "list talk\n", "talk", "talk@" + h.HOST, ("hash_spool 3",)),
            ("lock_id", "list talk\n", "talk", "talk@" + h.HOST, ("lock_id road", "use_flock true")),
        ]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as ex:
            futs = {name: ex.submit(self.run_case, lists, ln, rcpt, extra)
                    for name, lists, ln, rcpt, extra in cases}
            for name, fut in futs.items():
                with self.subTest(name):
                    fut.result()

    def test_robot_alias_is_the_command_drop(self):
        road = h.Road("list talk\n", extra=("corvel_robot corvelbot",))
        try:
            road.start_trelk()
            self.assertEqual(road.post("m1@" + h.VDOM, "corvelbot@" + h.HOST, "robot mail"), {})
            drop = road.trelk.path("drop", "listserv")
            self.assertTrue(h.th.wait_for(lambda: os.path.exists(drop), 10), road.trelk.log()[-2000:])
            with open(drop, errors="replace") as f:
                self.assertIn("Subject: robot mail", f.read())
        finally:
            road.close()

    def test_parallel_posts_each_once(self):
        road = h.Road("list talk\n", MEMBERS)
        try:
            road.members_file("talk", MEMBERS)
            road.start_trelk()
            road.start_corvel()
            subjects = ["post %02d" % i for i in range(20)]
            with concurrent.futures.ThreadPoolExecutor(20) as ex:
                res = list(ex.map(lambda s: road.post("m%d@%s" % (1 + int(s[-1]) % 3, h.VDOM),
                                                      "talk@" + h.HOST, s), subjects))
            self.assertEqual(res, [{}] * 20)
            for m in MEMBERS:
                user = m.split("@")[0]
                ok = h.th.wait_for(lambda: len(road.mbox(user)) >= 20, 60, step=0.5)
                self.assertTrue(ok, "%s has %d\n%s\n%s" % (m, len(road.mbox(user)), road.corvel_log()[-3000:],
                                                            road.trelk.log()[-3000:]))
                got = sorted(x["Subject"] for x in road.mbox(user))
                self.assertEqual(got, subjects, m)
            road.stop_corvel()
        finally:
            road.close()


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
