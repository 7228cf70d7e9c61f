"""End-to-end test of the raw intake through the real trelk: files dropped
into a spool directory are queued from their headers and delivered back
through the server's own port 25 to the virtual users' drops (read with
Python's mailbox), with the Bcc field left out of the header only; a file
dated in the future waits, a file without recipients is set aside; a file
taken is removed (with its ready marker) once queued, no claim is left. The test
runs in a network namespace of its own (it re-runs itself under "unshare
-n" when it is not in one)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

DOMAIN = "virt.example"


class SpoolIntake(th.TrelkTestCase):
    def test_dropped_files_are_delivered(self):
        srv = self.started_virtual(["bob", "carol", "dave"], ["spool_dir $TMP/spool/", "sysadmin dave@" + DOMAIN])
        spool = os.path.join(srv.tmp, "spool") + "/"
        os.makedirs(spool, 0o750)
        files = {
            "2099010112.msg": "To: <bob@%s>\n\nlater\n" % DOMAIN,
            "nothing.msg": "Subject: nobody\n\nno recipient\n",
            "note.eml": "From: Ann <ann@else.example>\nTo: dave@%s\nSubject: eml\n\neml body\n" % DOMAIN,
        }
        for name, text in files.items():
            with open(spool + name, "w") as f:
                f.write(text)
        # Written under another name first, as a spooling program does.
        with open(spool + "urgent.tmp", "w") as f:
            f.write("From: Ann <ann@else.example>\nTo: <bob@%s>\nBcc: <carol@%s>,\n  nobody@%s\n"
                    "Subject: urgent\n\nBcc: kept in the body\n" % (DOMAIN, DOMAIN, DOMAIN))
        os.rename(spool + "urgent.tmp", spool + "urgent.msg")
        boxes = lambda: all(self.box(srv, u) for u in ("bob", "carol", "dave"))  # noqa: E731
        self.assertTrue(th.wait_for(boxes, 60, 0.2), srv.log())
        bob, carol, dave = (self.box(srv, u) for u in ("bob", "carol", "dave"))
        self.assertEqual([m["Subject"] for m in bob], ["urgent"])
        self.assertEqual([m["Subject"] for m in carol], ["urgent"])
        self.assertEqual([m["Subject"] for m in dave], ["eml"])
        for m in bob + carol:
            self.assertIsNone(m["Bcc"])
            self.assertIn("Bcc: kept in the body", m.get_payload())
        self.assertIn("ann@else.example", bob[0].get_from())
        self.assertEqual(sorted(os.listdir(spool)), ["2099010112.msg", "nothing.msg.bad"])
        self.assertIn("** inserted message from <ann@else.example> to <nobody@%s> (and others)" % DOMAIN,
                      srv.log())
        self.assertIn("No recipients in spool file %snothing.msg, kept as %snothing.msg.bad" % (spool, spool),
                      srv.log())
        self.assertEqual([n for n in os.listdir(srv.dirs["work"]) if n.startswith("spool_")], [])

    def test_ready_marker_goes_with_its_delivered_file(self):
        srv = self.started_virtual(["bob"], ["spool_dir $TMP/spool/", "spool_readyfile true",
                                             "sysadmin bob@" + DOMAIN])
        spool = os.path.join(srv.tmp, "spool") + "/"
        os.makedirs(spool, 0o750)
        with open(spool + "r.msg", "w") as f:
            f.write("From: <ann@else.example>\nTo: <bob@%s>\nSubject: marked\n\nbody\n" % DOMAIN)
        with open(spool + "waiting.msg", "w") as f:
            f.write("To: <bob@%s>\nSubject: unmarked\n\nbody\n" % DOMAIN)
        open(spool + "r.rdy", "w").close()
        self.assertTrue(th.wait_for(lambda: self.box(srv, "bob"), 60, 0.2), srv.log())
        self.assertEqual([m["Subject"] for m in self.box(srv, "bob")], ["marked"])
        self.assertTrue(th.wait_for(lambda: sorted(os.listdir(spool)) == ["waiting.msg"], 10, 0.2),
                        os.listdir(spool))
        self.assertEqual([n for n in os.listdir(srv.dirs["work"]) if n.startswith("spool_")], [])
        self.assertIn("** inserted message from <ann@else.example> to <bob@%s> " % DOMAIN, srv.log())


if __name__ == "__main__":
    th.in_own_netns()
    import unittest
    unittest.main()
