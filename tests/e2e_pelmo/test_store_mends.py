"""End-to-end tests of the POP store's administration and repair against
the real pelmo, read back with poplib, mailbox and a struct reader of
"users.idx": manager user commands given the login name as a user types
it (the virtual domain's prefix added by the server address) as well as
the internal name, and -ERR for a user that does not exist; the user index
written at once when a user comes or goes, so that a kill -9 loses no
user, and rebuilt from the stores by REBUILDUSERS; REBUILD after a
committed DELE brings no deleted message back; a damaged message index
is rebuilt at login without a server path in any reply; a message too
large for the store is kept beside the drop and the user gets a notice;
the store's files are rewritten only by sessions that change something.

The script runs itself again in a network namespace of its own; users are
those of a per-domain passwd file owned by uid 43210.
"""

import glob
import mailbox
import os
import poplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_sessions as ts  # noqa: E402
import test_manager as tm  # noqa: E402


def pop_session(port, user="alice"):
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user(user)
    p.pass_(user + "-pw")
    return p


def pop_subject_list(port, user="alice"):
    p = pop_session(port, user)
    try:
        out = []
        for i in range(len(p.list()[1])):
            out += [l.decode()[9:] for l in p.top(i + 1, 0)[1] if l.startswith(b"Subject: ")]
        p.quit()
        return out
    finally:
        p.close()


def names(srv):
    return [n for n, _d, _h in tm.read_users(srv.path("work", "users.idx"))[1]]


class ManagerNames(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo(["manager_ip_address 127.0.0.1"]).start()
        self.addCleanup(self.srv.close)
        self.m = tm.Manager(self.srv.port)
        for u in ("alice", "bob"):
            ts.write_drop(self.srv, ts.mbox(["Subject: for %s\n\nhello\n" % u]), u)
            self.assertEqual(pop_subject_list(self.srv.port, u), ["for " + u])

    def test_login_name_as_typed_and_unknown_users(self):
        port = self.srv.port
        table = [
            # command, reply, then the login reply of alice (None: not tried)
            ("DISABLE alice", ["+OK alice disabled"], "-ERR Sorry alice currently disabled"),
            ("DISABLE ex_alice", ["-ERR cant disable ex_alice"], None),  # already listed under that name
            ("LISTDISABLED", ["+OK 1 disabled users:", "User ex_alice disabled", "."], None),
            ("ENABLE alice", ["+OK alice enabled"], "+OK alice has 1 mail messages"),
            ("DISABLE alice@example.test", ["+OK alice@example.test disabled"], "-ERR Sorry alice currently disabled"),
            ("ENABLE ex_alice", ["+OK ex_alice enabled"], "+OK alice has 1 mail messages"),
            ("DISABLE nobody", ["-ERR cant disable nobody"], None),
            ("DROP nobody", ["-ERR nobody is not a valid user"], None),
            ("BINS nobody@example.test", ["-ERR nobody@example.test (ex_nobody) is not a valid user"], None),
            ("REBUILD nobody", ["-ERR nobody is not a valid user"], None),
            ("ERASEUSER nobody", ["-ERR Can't delete user nobody"], None),
            ("DELUSER nobody", ["-ERR Cant delete user nobody"], None),
            ("DELETEMESSAGE nobody 1", ["-ERR nobody is not a valid user", "-ERR message not deleted"], None),
        ]
        for cmd, want, login in table:
            with self.subTest(cmd):
                self.assertEqual(self.m.run(cmd), want)
                if login:
                    self.assertEqual(ts.e2e.pop_login(port, "alice", "alice-pw"), login)
        bins = self.m.run("BINS alice")
        self.assertRegex(bins[0], r"^\+OK 1 \d+$")
        self.assertTrue(bins[1].endswith("( 1 )"), bins)
        self.assertEqual(self.m.run("DELETEMESSAGE bob 1"), ["+OK message deleted"])
        self.assertEqual(pop_subject_list(port, "bob"), [])
        self.assertEqual(self.m.run("DROP alice"), ["+OK ex_alice converted ok"])
        box = mailbox.mbox(self.srv.drop("alice"), create=False)
        self.assertEqual([m["Subject"] for m in box], ["for alice"])
        box.close()
        self.assertEqual(self.m.run("ERASEUSER alice"), ["+OK User alice erased"])
        self.assertEqual(names(self.srv), ["ex_bob"])  # on disk at once
        self.assertFalse(os.path.exists(self.srv.drop("alice")))

    def test_user_index_survives_a_kill_and_is_rebuilt_from_the_stores(self):
        self.assertEqual(names(self.srv), ["ex_alice", "ex_bob"])  # written at each first login
        self.srv.kill()
        self.srv.start()
        self.assertEqual(self.m.run("LISTUSERS")[0], "+OK 2 (id name drop_user last_bulletin_read)")
        self.srv.stop()
        with open(self.srv.path("work", "users.idx"), "wb") as f:  # an index that lost its users
            f.write(b"1.6".ljust(8, b"\0") + (0).to_bytes(4, "little"))
        self.srv.start()
        self.assertEqual(self.m.run("LISTUSERS"), ["+OK 0 (id name drop_user last_bulletin_read)", "."])
        self.assertEqual(self.m.run("REBUILDUSERS"), ["+OK user index rebuilt: 2 users, 2 added"])
        self.assertEqual(names(self.srv), ["ex_alice", "ex_bob"])
        self.assertEqual(self.m.run("REBUILDUSERS"), ["+OK user index rebuilt: 2 users, 0 added"])
        self.assertEqual(self.m.run("DELUSER bob"), ["+OK User bob deleted"])
        self.assertEqual(names(self.srv), ["ex_alice"])


class StoreRepair(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo(["manager_ip_address 127.0.0.1"]).start()
        self.addCleanup(self.srv.close)
        self.m = tm.Manager(self.srv.port)

    def test_rebuild_after_a_committed_dele_keeps_it_deleted(self):
        ts.write_drop(self.srv, ts.mbox(["Subject: m%d\n\nbody %d\n" % (i, i) for i in range(10)]))
        p = pop_session(self.srv.port)
        for n in (3, 5, 8):
            p.dele(n)
        p.quit()
        self.assertEqual(self.m.run("REBUILD alice"), ["+OK alice rebuild suceeded"])
        want = ["m%d" % i for i in range(10) if i + 1 not in (3, 5, 8)]
        self.assertEqual(pop_subject_list(self.srv.port), want)
        self.assertEqual(self.m.run("DROP alice"), ["+OK ex_alice converted ok"])
        box = mailbox.mbox(self.srv.drop("alice"), create=False)
        self.assertEqual([m["Subject"] for m in box], want)
        box.close()

    def test_damaged_message_index_is_rebuilt_at_login(self):
        ts.write_drop(self.srv, ts.mbox(["Subject: m%d\n\nbody %d\n" % (i, i) for i in range(4)]))
        p = pop_session(self.srv.port)
        uidls = p.uidl()[1]
        sizes = p.list()[1]
        p.quit()
        idx = os.path.join(self.srv.store(), "msg.idx")
        with open(idx, "rb") as f:
            good = f.read()
        for damage in (b"", b"garbage", b"9.9\0\0\0\0\0" + good[8:], good[:16 + 44 * 2 + 10]):
            with self.subTest(damage=damage[:8]):
                with open(idx, "wb") as f:
                    f.write(damage)
                p = pop_session(self.srv.port)
                self.assertEqual(p.uidl()[1], uidls)
                self.assertEqual(p.list()[1], sizes)
                p.quit()
        out = self.srv.output()
        self.assertIn("rebuilt from the bins: 4 messages", out)
        # a store that cannot be used at all: the client sees no server path
        self.srv.stop()
        for f in glob.glob(os.path.join(self.srv.store(), "*")):
            os.unlink(f)
        os.rmdir(self.srv.store())
        with open(self.srv.store(), "w"):
            pass
        self.srv.start()
        ts.write_drop(self.srv, ts.mbox(["Subject: new\n\nx\n"]))
        c = ts.Raw(self.srv.port)
        self.addCleanup(c.close)
        r = c.login()
        self.assertTrue(r.startswith("-ERR"), r)
        self.assertNotIn(self.srv.tree, r)

    def test_message_too_large_is_kept_beside_the_drop(self):
        drop = self.srv.drop("alice")
        head = ("From big@example.org Sat Jan  1 00:00:00 2000\nFrom: Big <big@example.org>\n"
                "Date: Sat, 01 Jan 2000 00:00:00 +0000\nSubject: huge\n\n")
        tail = "\n\nFrom s@example.org Sat Jan  1 00:00:00 2000\nSubject: small\n\nok\n"
        with open(drop, "w") as f:  # 100,000,000 bytes of body, most of them a hole
            f.write(head)
            f.seek(len(head) + 100000000)
            f.write(tail)
        os.chown(drop, ts.OWNER, ts.OWNER)
        size = len(head) + 100000000 + 2
        p = pop_session(self.srv.port)
        self.assertEqual(len(p.list()[1]), 2)
        notice = b"\n".join(p.retr(1)[1]).decode()
        self.assertIn("Subject: Message too large for your mailbox", notice)
        self.assertIn("  From: Big <big@example.org>", notice)
        self.assertIn("  Date: Sat, 01 Jan 2000 00:00:00 +0000", notice)
        self.assertIn("  Size: %d bytes" % size, notice)
        self.assertNotIn(self.srv.tree, notice)
        self.assertIn(b"Subject: small", b"\n".join(p.retr(2)[1]))
        p.quit()
        kept = drop + ".toobig.1"
        self.assertEqual(os.path.getsize(kept), size)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(len(head)), head.encode())
        self.assertIn("kept in " + kept, self.srv.output())


class StoreWrites(unittest.TestCase):
    """The store's files are rewritten (a new file renamed over the old one)
    only when a session changed something: a login on known mail and a
    session that only fetches read messages again leave them as they are."""

    def setUp(self):
        self.srv = ts.Pelmo([]).start()
        self.addCleanup(self.srv.close)

    def files(self):
        paths = [os.path.join(self.srv.store(), f) for f in ("msg.idx", "bin.idx")] + [self.srv.drop("alice") + "_inf"]
        return {os.path.basename(f): (os.stat(f).st_ino, os.stat(f).st_mtime_ns) for f in paths}

    def session(self, *cmds):
        p = pop_session(self.srv.port)
        try:
            for c in cmds:
                c(p)
            last = p._shortcmd("LAST").decode()
            p.quit()
            return last
        finally:
            p.close()

    def test_only_changes_are_written(self):
        ts.write_drop(self.srv, ts.mbox(["Subject: m%d\n\nbody %d\n" % (i, i) for i in range(3)]))
        self.assertEqual(self.session(lambda p: p.retr(1)), "+OK 1")
        before = self.files()
        # Fetched again, listed, read at the top: nothing to write.
        self.assertEqual(self.session(lambda p: p.retr(1), lambda p: p.uidl(), lambda p: p.list(),
                                      lambda p: p.top(1, 0)), "+OK 1")
        self.assertEqual(self.files(), before)
        # A new message read is a change, and so is a deletion.
        self.assertEqual(self.session(lambda p: p.retr(2)), "+OK 2")
        changed = self.files()
        self.assertNotEqual(changed["msg.idx"], before["msg.idx"])
        self.assertEqual(self.session(), "+OK 2")
        self.assertEqual(self.session(lambda p: p.dele(3)), "+OK 2")
        self.assertNotEqual(self.files()["msg.idx"], changed["msg.idx"])
        self.assertEqual(len(pop_session(self.srv.port).list()[1]), 2)
        self.assertEqual([f for f in os.listdir(self.srv.store()) if f.endswith(".tmp")], [])


if __name__ == "__main__":
    if os.environ.get("ORV_POPMENDS_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=dict(os.environ, ORV_POPMENDS_NS="1")))
    unittest.main(verbosity=2)
