"""Crash consistency of the POP store through the real pelmo: a user with a
few thousand messages in several bins deletes a random share of them in
each round, sends QUIT and pelmo is killed with SIGKILL at a seeded random
moment of the commit (before, while bins are compacted, between the index
writes, after), then started again, for a bounded number of rounds. New
mail arrives in the drop between rounds. After each restart, with the next
session open (the login has loaded and reconciled the store):

- the messages listed are exactly the ones before the killed QUIT or
  exactly the ones after it (a commit is whole or not at all), and no
  message deleted by a commit that an earlier round saw comes back;
- read with struct from the files: every bin record of "bin.idx" counts
  exactly the records of "msg.idx" that lie in it (nmsgs, used), its fsize
  lies between used and the bin file's size, every named bin exists, no
  bin file lies outside what the index names, and the information file's
  "used" is the sum of the fsize of the bins holding messages;
- sampled messages are whole (RETR gives their full numbered body).

Twice, and after the last round, the manager's REBUILD turns the store back
into the drop: the next session lists exactly the messages it listed before
(nothing deleted comes back) with their unique ids.

The seed is printed; ORV_POP_CRASH_SEED=<n> replays the kill moments and
ORV_POP_CRASH_ROUNDS sets the number of rounds.
The script runs itself again in a network namespace of its own; the user
is one of a per-domain passwd file owned by uid 43210.
"""

import os
import random
import subprocess
import sys
import time
import unittest

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "e2e_pelmo")))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "store")))
import test_sessions as ts  # noqa: E402
import test_manager as tm  # noqa: E402
import store_reader as sr  # noqa: E402

SEED = int(os.environ.get("ORV_POP_CRASH_SEED") or random.SystemRandom().randrange(1 << 31))
MESSAGES = 3000
ROUNDS = int(os.environ.get("ORV_POP_CRASH_ROUNDS") or 24)
NEW_PER_ROUND = 40


def body(n):
    """The numbered body of message n: 1 to 40 lines of 30 to 120 bytes."""
    rng = random.Random(n)
    return "".join("m%d line %d %s\n" % (n, i, "x" * rng.randrange(30, 120)) for i in range(rng.randrange(1, 40)))


def text(n):
    return "Subject: msg %d\n\n%s" % (n, body(n))


class PopCrash(unittest.TestCase):
    def setUp(self):
        self.srv = ts.Pelmo(["manager_ip_address 127.0.0.1", "user_quota true"])
        self.addCleanup(self.srv.close)
        self.srv.start()
        self.m = tm.Manager(self.srv.port)
        self.next = 0

    def deliver(self, count):
        ts.write_drop(self.srv, ts.mbox([text(n) for n in range(self.next, self.next + count)]))
        self.next += count

    def session(self):
        """A logged-in raw session and its listing {number: message number}."""
        c = ts.Raw(self.srv.port)
        r = c.login()
        self.assertRegex(r, r"^\+OK alice has \d+ mail messages$", self.srv.output()[-3000:])
        c.s.sendall(b"UIDL\r\n")
        self.assertRegex(c.line(), r"^\+OK")
        uidls = dict(l.split(" ") for l in c.data().decode().split("\r\n") if l)
        self.assertEqual(len(set(uidls.values())), len(uidls), "unique ids repeat")
        c.s.sendall(b"".join(b"TOP %s 0\r\n" % n.encode() for n in uidls))
        listing = {}
        for n in uidls:
            self.assertEqual(c.line()[:3], "+OK")
            subj = [l for l in c.data().decode().split("\r\n") if l.startswith("Subject: msg ")]
            listing[int(n)] = int(subj[0][13:])
        return c, listing, {listing[int(n)]: u for n, u in uidls.items()}

    def check_files(self, where):
        """The store on disk agrees with itself and with the usage."""
        st = self.srv.store()
        _v, _raw, nmsgs, _hna, recs, _len = sr.read_msg_idx(os.path.join(st, "msg.idx"))
        _v, _raw, nbins, bins, _len = sr.read_bin_idx(os.path.join(st, "bin.idx"))
        refs, used = [0] * nbins, [0] * nbins
        for r in recs:
            self.assertLess(r["bin"], nbins, where)
            refs[r["bin"]] += 1
            used[r["bin"]] += r["size"] + 16
        total = 0
        for b, (n, fsize, u) in enumerate(bins):
            path = os.path.join(st, "bin%05d.dat" % b)
            self.assertEqual((n, u), (refs[b], used[b]), (where, b, bins))
            if n:
                self.assertTrue(u <= fsize <= os.path.getsize(path), (where, b, bins[b], os.path.getsize(path)))
                total += fsize
        for name in os.listdir(st):
            if name.startswith("bin") and name.endswith(".dat"):
                b = int(name[3:8])
                self.assertTrue(b < nbins and refs[b], (where, "stray bin", name, bins))
        with open(self.srv.drop() + "_inf") as f:
            info = dict(l.split(None, 1) for l in f if len(l.split(None, 1)) == 2)
        self.assertEqual(int(info["used"]), total, (where, info))
        return nmsgs

    def check_texts(self, c, listing, rng, where):
        for n in rng.sample(sorted(listing), min(5, len(listing))):
            self.assertEqual(c.cmd("RETR %d" % n)[:3], "+OK", where)
            got = c.data().decode().replace("\r\n", "\n")
            self.assertTrue(got.endswith("\n\n" + body(listing[n]).replace("\n.", "\n..")), (where, n))

    def rebuild_and_compare(self, live, ids, where):
        self.assertEqual(self.m.run("REBUILD ex_alice"), ["+OK ex_alice rebuild suceeded"], where)
        c, listing, new_ids = self.session()
        try:
            self.assertEqual(sorted(listing.values()), sorted(live), (where, "after REBUILD"))
            self.assertEqual(new_ids, ids, where)
            self.check_files(where + " after REBUILD")
        finally:
            c.cmd("QUIT")
            c.close()

    def test_kill_during_commits_of_a_large_store(self):
        rng = random.Random(SEED)
        print("seed", SEED, file=sys.stderr)
        t0 = time.time()
        self.deliver(MESSAGES)
        gone = set()      # deleted by a commit that a later session saw
        expect = None     # (listing before the killed QUIT, listing after it), new mail included
        commits = 0
        for rnd in range(ROUNDS + 1):
            where = "round %d seed %d" % (rnd, SEED)
            c, listing, ids = self.session()
            present = set(listing.values())
            if expect:
                self.assertIn(present, expect, (where, len(present), [len(e) for e in expect]))
                if present == expect[1]:
                    commits += 1
                    gone |= expect[0] - expect[1]
            self.assertFalse(present & gone, where)
            self.check_files(where)
            self.check_texts(c, listing, rng, where)
            if rnd in (3, 8, ROUNDS):
                c.cmd("QUIT")
                c.close()
                self.rebuild_and_compare(present, ids, where)
                if rnd == ROUNDS:
                    break
                c, listing, ids = self.session()
            victims = rng.sample(sorted(listing), len(listing) * rng.randrange(20, 60) // 100)
            c.s.sendall(b"".join(b"DELE %d\r\n" % n for n in victims))
            for _ in victims:
                self.assertEqual(c.line()[:3], "+OK", where)
            c.s.sendall(b"QUIT\r\n")
            # before, during or after the commit (which takes some milliseconds)
            time.sleep(rng.choice((0, rng.uniform(0, 0.02), rng.uniform(0, 0.06), rng.uniform(0.03, 0.12))))
            self.srv.kill()
            c.close()
            self.deliver(NEW_PER_ROUND)
            new = set(range(self.next - NEW_PER_ROUND, self.next))
            expect = (present | new, (present - {listing[n] for n in victims}) | new)
            self.srv.start()
        print("rounds %d, commits that went through %d, %.1f s" % (ROUNDS, commits, time.time() - t0),
              file=sys.stderr)
        self.assertGreater(len(gone), 0)


if __name__ == "__main__":
    if os.environ.get("ORV_POPCRASH_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=dict(os.environ, ORV_POPCRASH_NS="1")))
    unittest.main(verbosity=2)
