"""End-to-end tests of the replies that end or bend trelk's outbound
conversation, against the recording aiosmtpd server of send_peers.py: a
refused MAIL (temporary: retried with its reason for every recipient;
permanent: reported to the sender), multi-line replies, a 354 or a 1xx
after the final dot, a connection lost after MAIL, DATA or the dot, a
peer silent until the server's time-out or no longer reading the data, a
refused RSET before a follow-on file, TLS required for the peer but
missing, refused or impossible (never sent in clear), AUTH PLAIN sent to
the peer but never logged, and delivery through a line proxy
(proxy_domain, immediate and waitline).

trelk listens on 127.0.2.108 port 25; the recorder on 127.0.2.109 is
reached through "gateway remote.example 127.0.2.109:port"; the proxy is on
127.0.2.118."""

import base64
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from test_send_conv import ConvCase, message  # noqa: E402


PROXY_ADDR = "127.0.2.118"


class ReplyCase(ConvCase):
    trelk_addr, peer_addr = "127.0.2.108", "127.0.2.109"

    def attempt_reason(self, srv, path):
        """The reason recorded for path after one attempt."""
        first = r"^fwd: %s 1 " % re.escape(path)
        q = self.wait_queue(srv, lambda q: any(re.search(first, t, re.M) for t in q.values()),
                            what="one attempt recorded for " + path)
        return re.search(r"^fwd: %s 1 \d+ \? 0 (.*)$" % re.escape(path), "".join(q.values()), re.M).group(1)


class PeerReplies(ReplyCase):
    """Replies that end or bend the conversation, and what each leaves in
    the queue index (the reason of the attempt) or tells the sender."""

    def test_refused_mail_from(self):
        for reply in ("451 4.3.2 sender check pending", "553 5.7.1 sender rejected"):
            with self.subTest(reply=reply), self.case({"mail": reply}) as (rec, srv):
                self.submit(srv, sp.ALICE, ["a@remote.example", "b@remote.example"], message("mail refused"))
                reason = "%s (from remote.example:%s)" % (reply, self.peer_addr)
                self.assertTrue(rec.wait_sessions_closed(1))
                self.assertEqual(rec.sessions[0].verbs(), ["EHLO", "MAIL", "QUIT"])
                if reply.startswith("4"):
                    paths = ("<a@remote.example>", "<b@remote.example>")
                    self.assertEqual([self.attempt_reason(srv, p) for p in paths], [reason] * 2)
                    continue
                txt, blocks, _ = sp.report_parts(self.wait_drop(srv, 1)[0])
                self.wait_empty_queue(srv)
                for p in ("a", "b"):
                    self.assertIn("For <%s@remote.example>, the destination server said: %s\n" % (p, reason[4:]), txt)
                self.assertEqual(sorted(dict(b)["Final-Recipient"] for b in blocks[1:]),
                                 ["rfc822;<a@remote.example>", "rfc822;<b@remote.example>"])

    def test_continuation_lines_and_late_replies(self):
        # Multi-line replies are acted on at their last line; a 354 after the
        # final dot is a sync problem and the next line decides; a 1xx reply
        # to the final dot is no success.
        cases = [
            ("continuations", {"rcpt": {"a@remote.example": "250-first of two\r\n250 second of two"},
                               "dot": "250-queued as 1\r\n250-queued as 2\r\n250 2.0.0 all done"}, None),
            ("354-after-dot", {"dot": "354 what now\r\n250 2.0.0 fine after all"}, None),
            ("1xx-after-dot", {"dot": "150 working on it"}, "150 working on it"),
        ]
        for name, script, retry in cases:
            with self.subTest(case=name), self.case(script) as (rec, srv):
                self.submit(srv, sp.ALICE, ["a@remote.example"], message(name))
                self.assertTrue(rec.wait_sessions_closed(1), rec.transcript())
                self.assertEqual(len(rec.messages()), 1)
                if retry:
                    self.assertEqual(self.attempt_reason(srv, "<a@remote.example>"),
                                     "%s (from remote.example:%s)" % (retry, self.peer_addr))
                    continue
                self.wait_empty_queue(srv)
                if name == "354-after-dot":
                    self.wait_log(srv, r"out=\d\d: Possible sync problem after data: 354 what now")
                self.assert_no_report(srv)

    def test_lost_connection_is_retried(self):
        # Closed by the peer after MAIL, DATA or the final dot, or closed by
        # the server's own time-out when the peer goes silent after the dot.
        cases = [("mail", {"mail": "DROP"}, []), ("data", {"data": "DROP"}, []), ("dot", {"dot": "DROP"}, []),
                 ("silent", {"dot_delay": 8}, ["tcp_timeout_out 3"])]
        for where, script, conf in cases:
            with self.subTest(closed_at=where), self.case(script, conf) as (rec, srv):
                self.submit(srv, sp.ALICE, ["a@remote.example"], message("dropped at " + where))
                self.assertEqual(self.attempt_reason(srv, "<a@remote.example>"),
                                 "442 Remote end unexpectedly disconnected (from remote.example:%s)" % self.peer_addr)
                self.assert_no_report(srv)

    def test_peer_that_stops_reading_during_data_is_dropped(self):
        # A peer that takes DATA and then stops reading: once the server's
        # output has made no progress for tcp_timeout_out seconds the
        # connection is dropped and the recipient retried.
        body = ["line %06d %s" % (i, "s" * 90) for i in range(40000)]   # 4 MB: more than socket buffers
        with self.case({"data_pause": 60}, ["tcp_timeout_out 3", "max_msgsize 8000"]) as (rec, srv):
            self.submit(srv, sp.ALICE, ["a@remote.example"], message("stalled", body))
            self.assertEqual(self.attempt_reason(srv, "<a@remote.example>"),
                             "442 Remote end unexpectedly disconnected (from remote.example:%s)" % self.peer_addr)
            self.assert_no_report(srv)

    def test_refused_rset_leaves_follow_on_file(self):
        # The second file is not sent over the connection whose RSET failed;
        # it stays queued untouched and goes out over a new connection.
        for reply in ("502 5.5.1 RSET not implemented", "DROP"):
            script = {"rset": reply, "dot_delay": [4, 0]}
            with self.subTest(rset=reply), self.case(script, ["max_send_domain 1"]) as (rec, srv):
                s = self.smtp(srv)
                texts = [message("rset %d" % i, ["number %d" % i]) for i in (1, 2)]
                for i, t in enumerate(texts):
                    self.assertEqual(s.sendmail(sp.ALICE, ["r%d@remote.example" % i], t), {})
                s.quit()
                self.assertTrue(rec.wait_messages(2), rec.transcript())
                self.wait_empty_queue(srv)
                self.assertTrue(rec.wait_sessions_closed(2))
                first, second = rec.sessions
                ending = ["QUIT"] if reply != "DROP" else []
                self.assertEqual(first.verbs(), ["EHLO", "MAIL", "RCPT", "DATA", "RSET"] + ending)
                self.assertEqual(second.verbs(), ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"])
                self.assertIn("RCPT TO:<r1@remote.example>", second.commands)
                self.assert_arrived(second.messages[0], texts[1])
                self.assert_no_report(srv)


class Security(ReplyCase):
    def test_required_tls_is_never_skipped(self):
        # With require_ssl_out for the peer, no MAIL goes out in clear: the
        # recipient is retried whether STARTTLS is missing, refused, or
        # accepted (this server cannot do TLS).
        cases = [
            ("not-announced", {"caps": ["DSN"]}, ["EHLO"],
             "450X STARTTLS not found for domain remote.example:%s" % self.peer_addr),
            ("refused", {"caps": ["STARTTLS", "DSN"]}, ["EHLO", "STARTTLS"],
             "450X STARTTLS denied for domain remote.example:"),
            ("accepted", {"caps": ["STARTTLS"], "starttls": "220 2.0.0 Ready to start TLS"}, ["EHLO", "STARTTLS"],
             "450X STARTTLS failed for domain remote.example:"),
        ]
        for name, script, verbs, reason in cases:
            with self.subTest(case=name), self.case(script, ["require_ssl_out " + self.peer_addr]) as (rec, srv):
                self.submit(srv, sp.ALICE, ["a@remote.example"], message("tls " + name))
                got = self.attempt_reason(srv, "<a@remote.example>")
                self.assertTrue(got.startswith(reason), got)
                self.assertTrue(rec.wait_sessions_closed(1))
                self.assertEqual([v for v in rec.sessions[0].verbs() if v != "QUIT"], verbs)
                self.assertEqual(rec.messages(), [])
                self.assert_no_report(srv)

    def test_auth_plain_sent_but_never_logged(self):
        secret = "s3cret-Pw"
        token = base64.b64encode(b"\0carol\0" + secret.encode()).decode()
        for reply in ("235 2.7.0 Authentication successful", "535 5.7.8 Authentication credentials invalid"):
            with self.subTest(auth=reply), self.case({"caps": ["AUTH PLAIN LOGIN", "DSN"], "auth": reply},
                                                     ["smtp_auth_out *.other.example dave wrong",
                                                      "smtp_auth_out remote.example carol " + secret]) as (rec, srv):
                self.submit(srv, sp.ALICE, ["a@remote.example"], message("auth"))
                sess = self.one_session(rec, srv)
                self.assertEqual(sess.commands[:3], ["EHLO virt.example", "AUTH PLAIN " + token,
                                                     "MAIL FROM:<alice@virt.example>"])
                self.wait_empty_queue(srv)
                srv.stop()
                for where, text in (("log", srv.log()), ("output", srv.output())):
                    self.assertNotIn(token, text, where)
                    self.assertNotIn(secret, text, where)



class Proxies(ReplyCase):
    def test_delivery_through_a_proxy(self):
        # A proxy_domain value: the request (with $IP replaced by the address
        # to reach) is sent at once, or after the proxy's first line in
        # "waitline" mode; an echo of the request is passed over and the
        # conversation goes on with the peer behind the proxy.
        for name, prompt, echo, mode in (("immediate", None, False, ""),
                                         ("waitline-echo", "proxy ready, where to?", True, "waitline ")):
            with self.subTest(case=name):
                rec = self.peer()
                proxy = self.proxy(PROXY_ADDR, prompt, echo)
                srv = self.relay(self.trelk_addr, [
                    "gateway remote.example %s:%d" % (self.peer_addr, rec.port),
                    "proxy_domain *.example %s:%d %sCONNECT $IP %d" % (PROXY_ADDR, proxy.port, mode, rec.port)])
                try:
                    self.submit(srv, sp.ALICE, ["a@remote.example"], message("proxied " + name))
                    sess = self.one_session(rec, srv)
                    self.assertEqual(sess.commands[:3], ["EHLO virt.example", "MAIL FROM:<alice@virt.example>",
                                                         "RCPT TO:<a@remote.example>"])
                    self.assertEqual(proxy.requests, ["CONNECT %s %d" % (self.peer_addr, rec.port)])
                    self.wait_empty_queue(srv)
                    self.wait_log(srv, r"Proxying domain remote\.example through %s:%d, request will be "
                                       r"\(CONNECT %s %d\)" % (re.escape(PROXY_ADDR), proxy.port,
                                                               re.escape(self.peer_addr), rec.port))
                finally:
                    srv.close()
                    proxy.stop()
                    rec.stop()


if __name__ == "__main__":
    sp.main()
