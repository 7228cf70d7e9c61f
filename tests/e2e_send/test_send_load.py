"""End-to-end load test of trelk's outbound side: 200 messages accepted
over four parallel SMTP sessions for a remote domain, all delivered to
postfix's smtp-sink through a gateway entry, each exactly once with its
own envelope, and the queue empty afterwards.

trelk listens on 127.0.2.106 port 25, smtp-sink on 127.0.2.107."""

import email
import os
import re
import smtplib
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from send_peers import th  # noqa: E402

TRELK_ADDR = "127.0.2.106"
SINK_ADDR = "127.0.2.107"
N, SESSIONS = 200, 4


class Load(sp.SendCase):
    def test_200_messages_all_delivered(self):
        sink = self.sink(SINK_ADDR)
        srv = self.relay(TRELK_ADDR, ["gateway load.example %s:%d" % (SINK_ADDR, sink.port), "log_level error"])
        errors = []

        def client(k):
            try:
                s = smtplib.SMTP(srv.addr, srv.port, local_hostname=sp.CLIENT, timeout=60)
                for i in range(k, N, SESSIONS):
                    body = "Subject: load %d\r\n\r\n%s\r\n" % (i, ("line %d " % i) * 40)
                    refused = s.sendmail(sp.ALICE, ["r%d@load.example" % i], body)
                    if refused:
                        errors.append(refused)
                s.quit()
            except (smtplib.SMTPException, OSError) as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(SESSIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        ok = th.wait_for(lambda: sink.count() >= N and not srv.queue(), 120, step=0.5)
        self.assertTrue(ok, "sink has %d of %d, %d queue files left" % (sink.count(), N, len(srv.queue())))
        self.assertEqual(sink.count(), N)
        seen = {}
        for path in sink.files():
            with open(path, "rb") as f:
                msg = email.message_from_bytes(f.read())
            n = int(re.match(r"load (\d+)$", msg["Subject"]).group(1))
            self.assertEqual(msg["X-Rcpt-Args"], "<r%d@load.example>" % n)
            self.assertEqual(msg["X-Mail-Args"], "<%s>" % sp.ALICE)
            self.assertIn(("line %d " % n) * 40, msg.get_payload())
            seen[n] = seen.get(n, 0) + 1
        self.assertEqual(seen, {i: 1 for i in range(N)})


if __name__ == "__main__":
    sp.main()
