"""End-to-end tests of trelk's next hops found through DNS, with nsd on
127.0.2.99 as the only name server: MX preference with a dead first mail
host (the next one gets the mail, the third nothing), a domain that does
not exist (NXDOMAIN: failure report, or a retry with retry_invalid_domain),
mail hosts without addresses (retried, also from the cache, no report),
a zone that nsd refuses to load (SERVFAIL: retried, nobody told yet), and
the disk cache of good answers that keeps mail moving once the name server
is gone and the memory cache was lost with a restart.

trelk listens on 127.0.2.105 port 25; the mail hosts are 127.0.2.110 (no
server), 127.0.2.111, 127.0.2.112 and 127.0.2.113 (recorders on port 25)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from send_peers import th  # noqa: E402

TRELK_ADDR = "127.0.2.105"
DEAD, MX2, MX3, MXC = "127.0.2.110", "127.0.2.111", "127.0.2.112", "127.0.2.113"

ZONES = {
    "send.example": ["@ MX 30 mx3", "@ MX 10 mx1", "@ MX 20 mx2",
                     "mx1 A " + DEAD, "mx2 A " + MX2, "mx3 A " + MX3,
                     "cache MX 10 mxc", "mxc A " + MXC,
                     # the loopback net of the host itself comes first
                     "loop MX 5 lo", "loop MX 50 mx2", "lo A 127.0.0.1",
                     # the next host after a dead one is the server itself
                     "self MX 10 mx1", "self MX 20 me", "me A " + TRELK_ADDR,
                     # hosts that refuse the greeting, or none that answers
                     "deny MX 10 mxd", "mxd A " + MX3, "deny2 MX 10 mxd", "deny2 MX 20 mx2",
                     "dead MX 10 mx1",
                     # mail hosts without an address: no records, or no such name
                     "hostless MX 10 noaddr", "noaddr TXT \"no address here\"",
                     "gonehost MX 10 missing"],
    # a zone file nsd cannot read: it answers SERVFAIL for the zone
    "broken.example": ["@ MX 10", "this is not a record"],
}


def message(subject):
    return "From: <%s>\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (sp.ALICE, subject, subject)


class DnsCase(sp.SendCase):
    def setUp(self):
        self.ns = self.nsd(sp.NS_ADDR, ZONES)

    def fwd_line(self, srv, path):
        q = self.wait_queue(srv, lambda q: any("fwd: %s 1 " % path in t for t in q.values()),
                            what="first attempt for %s recorded" % path)
        m = re.search(r"^fwd: %s 1 \d+ \? 0 (.*)$" % re.escape(path), "".join(q.values()), re.M)
        return m.group(1)


class MxPreference(DnsCase):
    def test_dead_first_host_then_next_preference(self):
        mx2 = self.recorder(MX2, 25)
        mx3 = self.recorder(MX3, 25)
        srv = self.relay(TRELK_ADDR)
        self.submit(srv, sp.ALICE, ["u@send.example"], message("mx order"))
        self.assertTrue(mx2.wait_messages(1), "mail host of preference 20 got nothing\n%s" % srv.log()[-4000:])
        self.wait_empty_queue(srv)
        self.assertEqual(mx2.sessions[0].commands[1:3], ["MAIL FROM:<alice@virt.example>", "RCPT TO:<u@send.example>"])
        self.assertEqual(mx3.sessions, [])
        self.wait_log(srv, r"Attempting send to %s, \(1 in %s %s %s \)" % tuple(map(re.escape, (DEAD, DEAD, MX2, MX3))))
        self.wait_log(srv, r"Attempting send to %s, \(2 in " % re.escape(MX2))
        self.assert_no_report(srv)


    def test_loopback_mail_host_is_skipped(self):
        mx2 = self.recorder(MX2, 25)
        srv = self.relay(TRELK_ADDR)
        self.submit(srv, sp.ALICE, ["u@loop.send.example"], message("loop"))
        self.assertTrue(mx2.wait_messages(1), srv.log()[-4000:])
        self.wait_empty_queue(srv)
        self.wait_log(srv, r"MX lookup for loop\.send\.example resolved to a 127\.0\.0\.\* address, which is invalid\.")
        self.assertNotRegex(srv.log(), r"Attempting send to 127\.0\.0\.1")

    def test_gateway_by_name_with_port(self):
        # A gateway target that is a name is looked up like a mail domain:
        # without MX records its own address is used, on the entry's port.
        rec = self.recorder(MX2)
        srv = self.relay(TRELK_ADDR, ["gateway gw.example mx2.send.example:%d" % rec.port])
        self.submit(srv, sp.ALICE, ["v@gw.example"], message("named gateway"))
        self.assertTrue(rec.wait_messages(1), srv.log()[-4000:])
        self.wait_empty_queue(srv)
        self.assertIn("RCPT TO:<v@gw.example>", rec.sessions[0].commands)
        self.wait_log(srv, r"Call gatewayed mx lookup for \(mx2\.send\.example\)")

    def test_refused_greeting_takes_next_host(self):
        # The first host refuses the greeting, or closes at once: the next
        # one gets the mail.
        mx2 = self.recorder(MX2, 25)
        for greeting in ("554 5.7.1 no mail from you", None):
            with self.subTest(greeting=greeting):
                refuser = sp.Refuser(MX3, 25, greeting).start()
                srv = self.relay(TRELK_ADDR)
                try:
                    n = len(mx2.messages())
                    self.submit(srv, sp.ALICE, ["u@deny2.send.example"], message("deny2"))
                    self.assertTrue(mx2.wait_messages(n + 1), srv.log()[-4000:])
                    self.wait_empty_queue(srv)
                    self.assertEqual(refuser.connections, 1)
                    self.assertNotIn(b"MAIL", b"".join(refuser.received))
                finally:
                    srv.close()
                    refuser.stop()


class Unreachable(DnsCase):
    def test_no_usable_mail_host(self):
        # Every mail host dead, every one refusing the greeting, or the next
        # one the server itself: retried with the reason of each case.
        cases = [
            ("dead", "441X could not connect to destination domain (dead.send.example), "
                     "destination server not responding", []),
            ("deny", "441X could not connect to destination domain (deny.send.example), "
                     "destination server denied connection", []),
            ("self", "441 could not connect to destination domain (self.send.example) no better host than self",
             ["host_domain test.example", "host_domain " + TRELK_ADDR]),
        ]
        refuser = self.refuser(MX3, 25, "554 5.7.1 no mail from you")
        for name, reason, conf in cases:
            with self.subTest(case=name):
                srv = self.relay(TRELK_ADDR, conf)
                try:
                    self.submit(srv, sp.ALICE, ["u@%s.send.example" % name], message(name))
                    self.assertEqual(self.fwd_line(srv, "<u@%s.send.example>" % name), reason)
                    self.assert_no_report(srv)
                finally:
                    srv.close()
        self.assertEqual(refuser.connections, 1)


class MissingDomain(DnsCase):
    def test_nxdomain(self):
        reason = "could not look up destination domain (nope.send.example), invalid domain name"
        for retry in ("false", "true"):
            with self.subTest(retry_invalid_domain=retry):
                srv = self.relay(TRELK_ADDR, ["retry_invalid_domain " + retry])
                try:
                    self.submit(srv, sp.ALICE, ["x@nope.send.example"], message("nowhere"))
                    if retry == "true":
                        self.assertEqual(self.fwd_line(srv, "<x@nope.send.example>"), "412X " + reason)
                        self.assert_no_report(srv)
                        continue
                    drop = self.wait_drop(srv, 1)
                    self.wait_empty_queue(srv)
                    text, blocks, _ = sp.report_parts(drop[0])
                    self.assertIn("For <x@nope.send.example>, %s\n" % reason, text)
                    self.assertNotIn("the destination server said", text)
                    rcpt = dict(blocks[1])
                    self.assertEqual(rcpt["Final-Recipient"], "rfc822;<x@nope.send.example>")
                    self.assertEqual(rcpt["Action"], "failed")
                    self.assertEqual(rcpt["Status"], "5.1.2")
                    self.assertEqual(rcpt["Diagnostic-Code"], "smtp; 512X " + reason)
                finally:
                    srv.close()

    def test_mail_hosts_without_addresses_are_retried(self):
        # No usable record is no proof that the domain is gone: retried
        # (also when the failure is answered from the cache), nobody told.
        for name in ("hostless", "gonehost"):
            with self.subTest(domain=name):
                srv = self.relay(TRELK_ADDR)
                try:
                    path = "<w@%s.send.example>" % name
                    reason = "412X could not look up destination domain (%s.send.example), " \
                             "DNS server not responding" % name
                    self.submit(srv, sp.ALICE, [path[1:-1]], message(name))
                    self.assertEqual(self.fwd_line(srv, path), reason)
                    for attempt in (2, 3):
                        self.etrn(srv, "%s.send.example" % name)
                        q = self.wait_queue(srv, lambda q: any("fwd: %s %d " % (path, attempt) in t
                                                               for t in q.values()),
                                            what="attempt %d recorded" % attempt)
                        self.assertIn("fwd: %s %d " % (path, attempt), "".join(q.values()))
                        self.assertIn(" ? 0 " + reason + "\n", "".join(q.values()))
                    self.assertIn("mx got cached response OF FAILURE", srv.log())   # the third one
                    self.assertNotIn("invalid_domain", srv.log())
                    self.assert_no_report(srv)
                finally:
                    srv.close()

    def test_servfail_is_retried_without_report(self):
        srv = self.relay(TRELK_ADDR)
        self.submit(srv, sp.ALICE, ["y@broken.example"], message("servfail"))
        self.assertEqual(self.fwd_line(srv, "<y@broken.example>"),
                         "412X could not look up destination domain (broken.example), DNS server not responding")
        self.assert_no_report(srv)


class DiskCache(DnsCase):
    def test_disk_cache_after_restart_without_name_server(self):
        mxc = self.recorder(MXC, 25)
        srv = self.relay(TRELK_ADDR)
        self.submit(srv, sp.ALICE, ["z@cache.send.example"], message("cached one"))
        self.assertTrue(mxc.wait_messages(1), srv.log()[-4000:])
        self.wait_empty_queue(srv)
        disk = os.path.join(srv.dirs["work"], "dns_disk.dat")
        self.assertTrue(th.wait_for(lambda: os.path.exists(disk), 5))
        with open(disk) as f:
            self.assertIn("cache.send.example.|%s \n" % MXC, f.read())

        # Restart without the name server: the memory cache is gone, the
        # lookup fails, and the answer on disk is used.
        self.assertEqual(srv.stop(), 0)
        self.ns.stop()
        srv.start()
        self.submit(srv, sp.ALICE, ["z@cache.send.example"], message("cached two"))
        self.assertTrue(mxc.wait_messages(2, timeout=60), srv.log()[-4000:])
        self.wait_empty_queue(srv)
        self.wait_log(srv, r"DNS Using disk cache cache\.send\.example\. %s" % re.escape(MXC))
        self.assert_no_report(srv)


if __name__ == "__main__":
    sp.main()
