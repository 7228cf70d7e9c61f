"""End-to-end tests of trelk's outbound limits and of larger recipient
lists, against the recording aiosmtpd server of send_peers.py: the number
of simultaneous connections under max_send (4 at least) and
max_send_domain, a message split into several queue files by qfile_split
(every recipient served exactly once), and a list of 60 recipients with
refusals of both kinds mixed in (one report naming each refused recipient
once, the index keeping exactly the ones to retry).

trelk listens on 127.0.2.114 port 25; the recorder on 127.0.2.115 is
reached through "gateway remote.example 127.0.2.115:port"."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from test_send_conv import index_text  # noqa: E402

TRELK_ADDR = "127.0.2.114"
PEER_ADDR = "127.0.2.115"


def message(subject):
    return "From: <%s>\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (sp.ALICE, subject, subject)


class LimitCase(sp.SendCase):
    def setup(self, conf=(), start=True, **script):
        self.rec = self.recorder(PEER_ADDR, **script)
        return self.relay(TRELK_ADDR, ["gateway remote.example %s:%d" % (PEER_ADDR, self.rec.port)] + list(conf),
                          start=start)

    def rcpts_of(self, sessions):
        return [c[len("RCPT TO:<"):-1] for s in sessions for c in s.commands if c.startswith("RCPT")]


class Parallel(LimitCase):
    def test_simultaneous_connections(self):
        # max_send below 4 is taken as 4; max_send_domain bounds one domain.
        # Eight queue files are there at the start, so that the first tick
        # finds them all.
        for conf, peak in ((["max_send 2"], 4), (["max_send_domain 3"], 3)):
            with self.subTest(conf=conf):
                srv = self.setup(conf, start=False, dot_delay=2)
                try:
                    for i in range(1, 9):
                        itm = ("Subject: par %d\n\nbody\n" % i).encode()
                        with open(os.path.join(srv.dirs["work"], "q_%d.itm" % i), "wb") as f:
                            f.write(itm)
                        with open(os.path.join(srv.dirs["work"], "q_%d.idx" % i), "w") as f:
                            fwd = "<p%d@remote.example> 0 0 ? 0 (null)" % i
                            f.write(index_text("<%s>" % sp.ALICE, [fwd], len(itm)))
                    srv.start()
                    self.assertTrue(self.rec.wait_messages(8, timeout=60), self.rec.transcript())
                    self.wait_empty_queue(srv)
                    self.assertEqual(self.rec.open_peak, peak)
                    self.assertEqual(sorted(self.rcpts_of(self.rec.sessions)),
                                     ["p%d@remote.example" % i for i in range(1, 9)])
                finally:
                    srv.close()
                    self.rec.stop()


class Lists(LimitCase):
    def test_split_message_reaches_every_recipient_once(self):
        srv = self.setup(["qfile_split 5"])
        rcpts = ["s%02d@remote.example" % i for i in range(12)]
        self.submit(srv, sp.ALICE, rcpts, message("split"))
        self.assertTrue(self.rec.wait_messages(3), self.rec.transcript())
        self.wait_empty_queue(srv)
        self.assertEqual(sorted(self.rcpts_of(self.rec.sessions)), rcpts)
        self.assertEqual(len(self.rec.messages()), 3)
        self.assert_no_report(srv)

    def test_sixty_recipients_with_mixed_refusals(self):
        rcpts = ["m%02d@remote.example" % i for i in range(60)]
        hard = [r for i, r in enumerate(rcpts) if i % 5 == 0]
        soft = [r for i, r in enumerate(rcpts) if i % 7 == 0 and i % 5 != 0]
        script = {r: "550 5.1.1 unknown %s" % r for r in hard}
        script.update({r: "451 4.7.1 later for %s" % r for r in soft})
        srv = self.setup(rcpt=script)
        self.submit(srv, sp.ALICE, rcpts, message("sixty"))
        drop = self.wait_drop(srv, 1)
        text, blocks, _ = sp.report_parts(drop[0])
        fors = sorted(l for l in text.splitlines() if l.startswith("For "))
        self.assertEqual(fors, sorted("For <%s>, the destination server said: 5.1.1 unknown %s (from remote.example:%s)"
                                      % (r, r, PEER_ADDR) for r in hard))
        self.assertEqual(sorted(dict(b)["Final-Recipient"] for b in blocks[1:]),
                         sorted("rfc822;<%s>" % r for r in hard))
        q = self.wait_queue(srv, lambda q: len(q) == 1 and "\nfwd: " in "".join(q.values()), what="index rewritten")
        fwd = re.findall(r"^fwd: <([^>]+)> 1 \d+ \? 0 (.*)$", list(q.values())[0], re.M)
        self.assertEqual(sorted(fwd), sorted((r, "451 4.7.1 later for %s (from remote.example:%s)" % (r, PEER_ADDR))
                                             for r in soft))
        self.assertEqual(len(self.rec.messages()), 1)
        self.assertEqual(self.rcpts_of(self.rec.sessions), rcpts)


if __name__ == "__main__":
    sp.main()
