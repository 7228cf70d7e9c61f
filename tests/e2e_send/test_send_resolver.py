"""End-to-end test of trelk's outbound side with a full resolver: 250
queue files for 250 domains, written before the start so that the first
tick starts them all at once, and a name server address where nothing
listens. The resolver takes 200 lookups and refuses the rest; the slots it
refused must be stepped again by the outbound tick (otherwise they would
stay busy for ever), so every recipient ends its first attempt with the
"DNS server not responding" retry.

trelk listens on 127.0.2.117 port 25; its name server address 127.0.2.116
has no server."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from test_send_conv import index_text  # noqa: E402

TRELK_ADDR = "127.0.2.117"
NS_ADDR = "127.0.2.116"
N = 250


class ResolverFull(sp.SendCase):
    def test_slots_refused_by_a_full_resolver_are_tried_again(self):
        self.assertFalse(sp.port_open(NS_ADDR, 53))
        srv = self.relay(TRELK_ADDR, ["dns_host " + NS_ADDR, "max_send 450", "log_level info"], start=False)
        domains = ["d%03d.example" % i for i in range(N)]
        for i, d in enumerate(domains, 1):
            itm = ("Subject: %s\n\nbody\n" % d).encode()
            with open(os.path.join(srv.dirs["work"], "q_%d.itm" % i), "wb") as f:
                f.write(itm)
            with open(os.path.join(srv.dirs["work"], "q_%d.idx" % i), "w") as f:
                f.write(index_text("<%s>" % sp.ALICE, ["<u@%s> 0 0 ? 0 (null)" % d], len(itm)))
        srv.start()
        self.wait_log(srv, r"\*\* Could not lookup MX records as limit exceeded", timeout=60)
        want = {"<u@%s>" % d: "412X could not look up destination domain (%s), DNS server not responding" % d
                for d in domains}

        def attempted(q):
            return dict(re.findall(r"^fwd: (<u@d\d+\.example>) 1 \d+ \? 0 (.*)$", "".join(q.values()), re.M)) == want
        self.wait_queue(srv, attempted, timeout=90, what="first attempt of all %d recipients" % N)
        self.assert_no_report(srv)


if __name__ == "__main__":
    sp.main()
