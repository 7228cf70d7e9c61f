"""End-to-end test of mail-bomb detection through the real trelk: with
bomb_max 3 the fourth message of one sender to one recipient is dumped to
"bomb001.ded" instead of being delivered, the null sender is never counted,
and the sysadmin's warning is read from the drop with Python's mailbox.
The server queues the warning and delivers it through its own port 25, so
the test runs in a network namespace of its own (it re-runs itself under
"unshare -n" when it is not in one)."""

import mailbox
import os
import smtplib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

OWNER = 43210
DOMAIN = "virt.example"


class Bomb(th.TrelkTestCase):
    def started_virtual(self):
        srv = self.server(sysadmin=False, port=25)
        os.chmod(srv.tmp, 0o755)
        pw = srv.users_file(["%s:x:%d:%d::/nonexistent:/bin/sh" % (u, OWNER, OWNER) for u in ("admin", "bob")],
                            owner=OWNER)
        self.bombdir = os.path.join(srv.tmp, "bomb") + "/"
        srv.write_conf(["dns_host 127.0.2.142", "vdomain vd 127.0.0.1 %s %s" % (DOMAIN, srv.dirs["drop"]),
                        "vdomain_passwd %s %s" % (DOMAIN, pw), "sysadmin admin@" + DOMAIN, "bomb_max 3",
                        "bomb_dir " + self.bombdir], sysadmin=False)
        srv.start()
        return srv

    def send(self, srv, sender, n, tag):
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
        self.addCleanup(s.close)
        for i in range(n):
            s.sendmail(sender, ["bob@" + DOMAIN], "Subject: %s %d\r\n\r\nbody %s %d\r\n" % (tag, i, tag, i))
        s.quit()

    def box(self, srv, user):
        path = srv.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return list(box)
        finally:
            box.close()

    def test_fourth_message_is_a_bomb_and_warns_once(self):
        srv = self.started_virtual()
        self.send(srv, "<>", 5, "bounce")
        self.send(srv, "eve@else.example", 5, "flood")
        subjects = [m["Subject"] for m in self.box(srv, "bob")]
        self.assertEqual(subjects, ["bounce %d" % i for i in range(5)] + ["flood %d" % i for i in range(3)])
        self.assertEqual(len(srv.session_logged("Detected possible mailbomb from eve@else.example to bob@"
                                                + DOMAIN)), 2)
        dumps = sorted(os.listdir(self.bombdir))
        self.assertEqual(dumps, ["bomb001.ded", "bomb002.ded"])
        with open(self.bombdir + "bomb001.ded", encoding="latin-1") as f:
            dump = f.read()
        self.assertTrue(dump.startswith("From: eve@else.example\nTo: bob@%s\n" % DOMAIN), dump)
        self.assertIn("body flood 3", dump)
        # One warning within remind_timeout, delivered from the queue.
        warn = th.wait_for(lambda: self.box(srv, "admin"), 30, 0.2)
        self.assertEqual(len(warn), 1)
        m = warn[0]
        self.assertEqual(m["Subject"], "Possible mail bomb")
        self.assertEqual(m["To"], "<admin@%s>" % DOMAIN)
        body = m.get_payload()
        self.assertIn("from eve@else.example to bob@%s in the last hour has exceeded 3." % DOMAIN, body)
        self.assertIn("dumped to the file %sbomb001.ded." % self.bombdir, body)


if __name__ == "__main__":
    th.e2e.enter_namespaces("ORV_OWN_NETNS")
    import unittest
    unittest.main()
