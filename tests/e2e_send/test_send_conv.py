"""End-to-end tests of trelk's outbound SMTP conversation against a
recording aiosmtpd server (see send_peers.py): the exact EHLO, HELO, MAIL
and RCPT lines with and without DSN and 8BITMIME announced (NOTIFY in the
order SUCCESS,DELAY,FAILURE, ORCPT, RET, ENVID, BODY, SIZE with
use_fromsize), capabilities taken as whole words, the HELO fallback after
a refused EHLO, the refusal of an 8-bit message by a server without
8BITMIME, long lines and lines of dots that must arrive byte for byte
with CR LF line ends (also a large message to a peer that stops reading
for a while, and stored queue files with lines the intake never writes),
one connection with RSET for several messages to one domain, the source
route of a gateway entry, and an incomplete stored index turned into
dead letters.

trelk listens on 127.0.2.100 port 25; the recorder on 127.0.2.101 is
reached through "gateway remote.example 127.0.2.101:port"."""

import contextlib
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from send_peers import th  # noqa: E402

TRELK_ADDR = "127.0.2.100"
PEER_ADDR = "127.0.2.101"
SENDER = "<%s>" % sp.ALICE

# Recipients of the parameter tests with the RCPT parameters the client
# gives, and the RCPT line expected when the peer announces DSN.
RCPTS = [
    ("a@remote.example", ["NOTIFY=FAILURE,DELAY,SUCCESS", "ORCPT=rfc822;a@remote.example"],
     "RCPT TO:<a@remote.example> NOTIFY=SUCCESS,DELAY,FAILURE ORCPT=rfc822;a@remote.example"),
    ("b@remote.example", ["NOTIFY=NEVER"], "RCPT TO:<b@remote.example> NOTIFY=NEVER"),
    ("c@remote.example", ["ORCPT=rfc822;orig-c@elsewhere.example"],
     "RCPT TO:<c@remote.example> ORCPT=rfc822;orig-c@elsewhere.example"),
    ("d@remote.example", ["NOTIFY=DELAY"], "RCPT TO:<d@remote.example> NOTIFY=DELAY"),
    ("e@remote.example", [], "RCPT TO:<e@remote.example>"),
]

# name, EHLO capabilities of the peer, use_fromsize, MAIL parameters of the
# client, expected MAIL line ("%(size)d" stands for the queued size)
MAIL_CASES = [
    ("8bitmime-dsn-size", ["8BITMIME", "DSN"], True, ["BODY=8BITMIME", "RET=FULL", "ENVID=env-1"],
     "MAIL FROM:<alice@virt.example> BODY=8BITMIME RET=FULL ENVID=env-1 SIZE=%(size)d"),
    ("dsn-hdrs-no-size", ["DSN"], False, ["RET=HDRS"], "MAIL FROM:<alice@virt.example> RET=HDRS"),
    ("dsn-envid-only", ["DSN", "8BITMIME"], False, ["ENVID=Q1.x+2Bz"],
     "MAIL FROM:<alice@virt.example> ENVID=Q1.x+2Bz"),
    ("nothing-announced-size", [], True, ["RET=FULL", "ENVID=env-3"], "MAIL FROM:<alice@virt.example> SIZE=%(size)d"),
    ("8bitmime-without-dsn", ["8BITMIME"], False, ["BODY=8BITMIME", "RET=FULL", "ENVID=env-4"],
     "MAIL FROM:<alice@virt.example> BODY=8BITMIME"),
    ("7bit-body-param", ["8BITMIME", "DSN"], False, ["BODY=7BIT"], "MAIL FROM:<alice@virt.example>"),
]


def message(subject, body_lines=("a short body",), extra_headers=()):
    head = ["From: Alice <%s>" % sp.ALICE, "To: someone@remote.example", "Subject: " + subject,
            "Message-ID: <%s.%d@client.example>" % (re.sub(r"\W", "", subject), time.time() * 1000)]
    return "\r\n".join(head + list(extra_headers) + [""] + list(body_lines)) + "\r\n"


def stuffed_wire(text):
    """A message as a client puts it on the wire (dot-stuffed, CR LF)."""
    lines = text.split("\r\n")[:-1]
    return "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines).encode("latin-1")


class ConvCase(sp.SendCase):
    trelk_addr, peer_addr = TRELK_ADDR, PEER_ADDR

    def assert_arrived(self, data, text):
        """The data received is the message the client sent: the same body
        byte for byte (dot-stuffed, CR LF) and the client's header lines in
        their order among the lines the server added (Received, X-Rcpt-To)."""
        head, _, body = data.partition(b"\r\n\r\n")
        ohead, _, obody = stuffed_wire(text).partition(b"\r\n\r\n")
        if body != obody:
            got, want = body.split(b"\r\n"), obody.split(b"\r\n")
            diff = [(i, g[:60], len(g), w[:60], len(w)) for i, (g, w) in enumerate(zip(got, want)) if g != w][:5]
            self.fail("body differs (%d lines, %d expected); first differences %r" % (len(got), len(want), diff))
        lines = head.split(b"\r\n")
        self.assertTrue(lines[0].startswith(b"Received: "), lines[0])
        self.assertEqual([l for l in lines if l in ohead.split(b"\r\n")], ohead.split(b"\r\n"))

    def peer(self, **script):
        return self.recorder(self.peer_addr, **script)

    def server(self, rec, conf=()):
        return self.relay(self.trelk_addr, ["gateway remote.example %s:%d" % (self.peer_addr, rec.port)] + list(conf))

    @contextlib.contextmanager
    def case(self, script, conf=()):
        """A fresh peer and server for one case of a table, both stopped at
        its end so that the next case can use the addresses again."""
        rec = self.peer(**script)
        try:
            srv = self.server(rec, conf)
            try:
                yield rec, srv
            finally:
                srv.close()
        finally:
            rec.stop()

    def one_session(self, rec, srv, n_messages=1):
        self.assertTrue(rec.wait_messages(n_messages), "nothing delivered\n%s\nlog:\n%s"
                        % (rec.transcript(), srv.log()[-4000:]))
        self.assertTrue(rec.wait_sessions_closed(1), rec.transcript())
        self.assertEqual(len(rec.sessions), 1, rec.transcript())
        return rec.sessions[0]


class MailAndRcptLines(ConvCase):
    def test_mail_and_rcpt_parameters(self):
        for name, caps, fromsize, mopts, want_mail in MAIL_CASES:
            size_conf = ["use_fromsize %s" % str(fromsize).lower()]
            with self.subTest(case=name), self.case({"caps": caps}, size_conf) as (rec, srv):
                text = message(name, ["body of " + name, "second line"])
                self.submit(srv, sp.ALICE, [(a, o) for a, o, _ in RCPTS], text, mopts)
                s = self.one_session(rec, srv)
                data = s.messages[0]
                size = len(data.replace(b"\r\n", b"\n"))
                dsn = "DSN" in caps
                want = ["EHLO virt.example", want_mail % {"size": size}]
                want += [line if dsn else "RCPT TO:<%s>" % a for a, _, line in RCPTS]
                want += ["DATA", "QUIT"]
                self.assertEqual(s.commands, want)
                self.assert_arrived(data, text)
                self.assertEqual(s.bare_line_ends(), [])
                self.wait_empty_queue(srv)
                if dsn:
                    self.assert_no_report(srv)
                    continue
                # a asked NOTIFY=SUCCESS of a server without DSN: "relayed"
                txt, blocks, _ = sp.report_parts(self.wait_drop(srv, 1)[0])
                self.assertEqual([dict(b)["Final-Recipient"] for b in blocks[1:]], ["rfc822;<a@remote.example>"])
                self.assertEqual(dict(blocks[1])["Action"], "relayed")

    def test_capabilities_are_whole_words(self):
        # Capability lines count only as whole words, in any letter case,
        # on continuation and last lines alike.
        ehlo = "250-sink.example Hello\r\n250-SIZE 1000\r\n250-8BITMIME please\r\n250-x8bitmime\r\n250 dsn"
        with self.case({"ehlo": ehlo}) as (rec, srv):
            self.submit(srv, sp.ALICE, [("a@remote.example", ["NOTIFY=FAILURE"])], message("words"), ["RET=HDRS"])
            sess = self.one_session(rec, srv)
            self.assertEqual(sess.commands[1:3], ["MAIL FROM:<alice@virt.example> RET=HDRS",
                                                  "RCPT TO:<a@remote.example> NOTIFY=FAILURE"])
            self.wait_empty_queue(srv)
            # no 8BITMIME among the words: an 8-bit message is refused
            self.submit(srv, sp.ALICE, ["b@remote.example"], message("eight", ["caf\xe9"]), ["BODY=8BITMIME"])
            txt, _, _ = sp.report_parts(self.wait_drop(srv, 1)[0])
            self.assertIn("For <b@remote.example>, the destination server said: Destination cannot receive 8BITMIME "
                          "messages (from remote.example:%s)\n" % PEER_ADDR, txt)
            self.assertEqual(len(rec.messages()), 1)

    def test_helo_fallback_after_refused_ehlo(self):
        # The HELO name is the sender's domain when it is local, else the
        # primary host domain; after HELO no ESMTP parameter is sent. A
        # recipient asking NOTIFY=SUCCESS of a server that could not take
        # DSN is reported "relayed" to the sender.
        for sender, name, notify in ((sp.ALICE, "virt.example", "NOTIFY=SUCCESS,FAILURE"),
                                     ("bob@client.example", "test.example", "NOTIFY=FAILURE")):
            with self.subTest(sender=sender), \
                    self.case({"ehlo": "500 5.5.1 Command unrecognized: EHLO"}, ["use_fromsize true"]) as (rec, srv):
                text = message("helo fallback", ["plain seven bit body"])
                self.submit(srv, sender, [("a@remote.example", [notify, "ORCPT=rfc822;a@remote.example"]),
                                          "b@remote.example"], text, ["RET=FULL", "ENVID=env-h"])
                s = self.one_session(rec, srv)
                self.assertEqual(s.commands, ["EHLO " + name, "HELO " + name, "MAIL FROM:<%s>" % sender,
                                              "RCPT TO:<a@remote.example>", "RCPT TO:<b@remote.example>",
                                              "DATA", "QUIT"])
                self.assert_arrived(s.messages[0], text)
                self.wait_empty_queue(srv)
                if sender != sp.ALICE:
                    self.assertFalse(re.search(r"\*\* Forwarding to <%s>" % sender, srv.log()))
                    continue
                txt, blocks, _ = sp.report_parts(self.wait_drop(srv, 1)[0])
                self.assertIn("Your message to following address got as far as test.example.\n"
                              "The mail server running on the machine this address was intended for cannot\n"
                              "inform you if the message was successfully delivered.\n"
                              "For rfc822;a@remote.example, ", txt)
                self.assertIn("OK queued (from remote.example:%s)\n" % PEER_ADDR, txt)
                self.assertNotIn("b@remote.example", txt)
                self.assertEqual(blocks[0], [("Reporting-MTA", "dns; virt.example"), ("Original-Envelope-ID", "env-h")])
                rcpt = dict(blocks[1])
                # the ORCPT as the client gave it, its type included
                self.assertEqual(rcpt["Original-Recipient"], "rfc822;a@remote.example")
                self.assertEqual(rcpt["Final-Recipient"], "rfc822;<a@remote.example>")
                self.assertEqual(rcpt["Action"], "relayed")
                self.assertEqual(rcpt["Status"], "2.5.0")
                self.assertEqual(rcpt["Diagnostic-Code"], "smtp; 250 OK queued (from remote.example:%s)" % PEER_ADDR)
                self.assertEqual(len(blocks), 2)

    def test_8bit_message_to_server_without_8bitmime_fails(self):
        # Without 8BITMIME announced (also when EHLO is refused) the message
        # is not offered at all: the recipient fails at once with the 533
        # text and the local sender is told.
        for name, script in (("no-8bitmime", {"caps": ["DSN"]}),
                             ("ehlo-refused", {"ehlo": "500 5.5.1 Command unrecognized"})):
            with self.subTest(case=name), self.case(script) as (rec, srv):
                text = message("eight bit " + name, ["caf\xe9 au lait"])
                self.submit(srv, sp.ALICE, ["a@remote.example"], text, ["BODY=8BITMIME"])
                drop = self.wait_drop(srv, 1)
                reason = "533 Destination cannot receive 8BITMIME messages (from remote.example:%s)" % PEER_ADDR
                txt, blocks, _returned = sp.report_parts(drop[0])
                self.assertIn("For <a@remote.example>, the destination server said: " + reason[4:] + "\n", txt)
                rcpt = dict(blocks[1])
                self.assertEqual(rcpt["Action"], "failed")
                self.assertEqual(rcpt["Status"], "5.3.3")
                self.assertEqual(rcpt["Diagnostic-Code"], "smtp; " + reason)
                self.assertTrue(rec.wait_sessions_closed(1))
                self.assertEqual([s.commands for s in rec.sessions], [["EHLO virt.example", "QUIT"]])
                self.wait_empty_queue(srv)


class DataTransfer(ConvCase):
    def test_long_lines_and_dots_arrive_intact(self):
        # Lines that cross the server's DATA buffer (about 3000 bytes per
        # step), a 2000-character and a 4000-character line, lines made of
        # dots and 8-bit bytes must arrive exactly as the client sent them.
        filler = ["filler line %03d " % i + "x" * 60 for i in range(38)]   # about 2900 bytes
        body = filler + ["L" * 2000, ".", "..", "......", ".leading dot", "trailing dot .",
                         "M" * 4000, "caf\xe9 cr\xe8me \xff\xfe", "", " ", "end"]
        rec = self.peer()
        srv = self.server(rec)
        text = message("long lines", body)
        self.submit(srv, sp.ALICE, ["a@remote.example"], text, ["BODY=8BITMIME"])
        s = self.one_session(rec, srv)
        data = s.messages[0]
        self.assertEqual(s.bare_line_ends(), [])
        self.assert_arrived(data, text)
        lines = data.split(b"\r\n")
        # vdomain_substitute (default true): the primary host domain of the
        # server's Received line becomes the name sent in EHLO
        self.assertRegex(lines[0], rb"^Received: from client\.example \(\[127\.0\.0\.1\]\) by virt\.example ; ")
        self.assertIn(b"L" * 2000, lines)
        self.assertIn(b"M" * 4000, lines)
        self.assertIn(b".......", lines)
        self.wait_empty_queue(srv)

    def test_queued_messages_share_one_connection(self):
        # With one channel per domain the queued messages wait for the first
        # one and go over the same connection after RSET, each with its own
        # sender and parameters; a transaction whose only recipient is
        # refused does not end the connection.
        # (the first reply to the dot is slow so that the others are queued by then)
        rec = self.peer(dot_delay=[4, 0], rcpt={"r1@remote.example": "550 5.1.1 no such user"})
        srv = self.server(rec, ["max_send_domain 1"])
        s = self.smtp(srv)
        texts = [message("reuse %d" % i, ["message number %d" % i]) for i in range(3)]
        sends = [(sp.ALICE, ["BODY=8BITMIME", "RET=FULL", "ENVID=e1"],
                  ["NOTIFY=SUCCESS,FAILURE,DELAY", "ORCPT=rfc822;r0@remote.example"]),
                 ("<>", [], []), (sp.ALICE, [], [])]
        for i, (sender, mopts, ropts) in enumerate(sends):
            self.submit_on(s, sender, mopts, "r%d@remote.example" % i, ropts, texts[i])
        s.quit()
        sess = self.one_session(rec, srv, 2)
        cmds = sess.commands
        self.assertEqual((cmds[0], cmds[-1]), ("EHLO virt.example", "QUIT"))
        transactions = sorted(" | ".join(t) for t in split_at(cmds[1:-1], "RSET"))
        self.assertEqual(transactions, sorted([
            "MAIL FROM:<alice@virt.example> BODY=8BITMIME RET=FULL ENVID=e1 | "
            "RCPT TO:<r0@remote.example> NOTIFY=SUCCESS,DELAY,FAILURE ORCPT=rfc822;r0@remote.example | DATA",
            "MAIL FROM:<> | RCPT TO:<r1@remote.example>",
            "MAIL FROM:<alice@virt.example> | RCPT TO:<r2@remote.example> | DATA"]))
        arrived = {re.search(rb"Subject: (reuse \d)", d).group(1): d for d in sess.messages}
        self.assert_arrived(arrived[b"reuse 0"], texts[0])
        self.assert_arrived(arrived[b"reuse 2"], texts[2])
        self.wait_empty_queue(srv)
        self.assert_no_report(srv)

    def submit_on(self, s, sender, mopts, rcpt, ropts, text):
        """One transaction on an open smtplib session."""
        s.ehlo_or_helo_if_needed()
        self.assertEqual(s.mail(sender, mopts)[0], 250)
        self.assertEqual(s.rcpt(rcpt, ropts)[0], 250)
        self.assertEqual(s.data(text.encode("latin-1"))[0], 250)

    def test_large_message_to_slow_reader(self):
        # About 2.5 MB to a peer that stops reading for 3 seconds after
        # DATA: the server's writes block and resume without loss.
        rec = self.peer(data_pause=3)
        srv = self.server(rec, ["max_msgsize 8000"])
        body = ["line %06d " % i + "q" * 70 + ("." if i % 7 == 0 else "") for i in range(30000)]
        body[100], body[5000] = ".", ".." + "d" * 3000
        text = message("large", body)
        self.submit(srv, sp.ALICE, ["a@remote.example"], text)
        sess = self.one_session(rec, srv)
        self.assertEqual(sess.bare_line_ends(), [])
        self.assert_arrived(sess.messages[0], text)
        self.wait_empty_queue(srv)


def split_at(items, sep):
    """Lists of the items between the separators."""
    out = [[]]
    for i in items:
        if i == sep:
            out.append([])
        else:
            out[-1].append(i)
    return out


class Gateways(ConvCase):
    def test_catch_all_gateway_serves_every_domain(self):
        # One queue file for two domains: with "gateway *" one channel takes
        # both recipients; with an entry per domain each domain has its own.
        for name, entries, sessions in (("catch-all", ["*"], [["a@one.example", "b@two.example"]]),
                                        ("per-domain", ["one.example", "two.example"],
                                         [["a@one.example"], ["b@two.example"]])):
            rec = self.peer()
            srv = self.relay(self.trelk_addr, ["gateway %s %s:%d" % (e, self.peer_addr, rec.port) for e in entries])
            try:
                with self.subTest(case=name):
                    self.submit(srv, sp.ALICE, ["a@one.example", "b@two.example"], message(name))
                    self.assertTrue(rec.wait_messages(len(sessions)), rec.transcript())
                    self.wait_empty_queue(srv)
                    self.assertTrue(rec.wait_sessions_closed(len(sessions)))
                    got = sorted(sorted(c[len("RCPT TO:<"):-1] for c in s.commands if c.startswith("RCPT"))
                                 for s in rec.sessions)
                    self.assertEqual(got, sessions)
            finally:
                srv.close()
                rec.stop()


class SourceRoute(ConvCase):
    def test_route_through_gateway_domain(self):
        # A gateway entry's second word routes the reverse path (no_route
        # false); the route is sent only with route_from, and dropped for a
        # second MAIL when the first is refused.
        cases = [
            ("bare-from", [], None, ["MAIL FROM:<alice@virt.example>"]),
            ("routed", ["route_from true"], None, ["MAIL FROM:<@relay.example:alice@virt.example>"]),
            ("route-refused", ["route_from true"], ["553 5.1.7 no source routes", "250 OK"],
             ["MAIL FROM:<@relay.example:alice@virt.example>", "MAIL FROM:<alice@virt.example>"]),
        ]
        for name, conf, mail, want in cases:
            rec = self.peer(mail=mail) if mail else self.peer()
            srv = self.relay(TRELK_ADDR, ["gateway remote.example %s:%d relay.example" % (PEER_ADDR, rec.port),
                                          "no_route false"] + conf)
            try:
                with self.subTest(case=name):
                    self.submit(srv, sp.ALICE, ["a@remote.example"], message(name))
                    sess = self.one_session(rec, srv)
                    self.assertEqual([c for c in sess.commands if c.startswith("MAIL")], want)
                    self.assertIn("RCPT TO:<a@remote.example>", sess.commands)
                    self.wait_empty_queue(srv)
            finally:
                srv.close()
                rec.stop()


def index_text(sender, fwds, itmsize, flags=0, envid="?", drop=()):
    """A queue index as the queue writer makes it; drop names keys left out."""
    now = int(time.time()) - 60
    lines = [("comment", "TRELK v1.0.0 que entry"), ("format", "1.0"), ("archive", "0"), ("itmsize", str(itmsize)),
             ("msgid", "stored@client.example"), ("domain", "client.example"), ("lastdate", str(now)),
             ("lasttime", time.strftime("%d/%m %H:%M:%S", time.localtime(now))), ("arrived", str(now)),
             ("revpath", sender), ("flags", str(flags)), ("envid", envid)]
    text = "".join("%s: %s\n" % kv for kv in lines if kv[0] not in drop)
    return text + "".join("fwd: %s\n" % f for f in fwds)


class StoredQueueFiles(ConvCase):
    """Queue files written before the start, as a crash or an older run
    leaves them: the server takes them up at its first scan."""

    def stored(self, num, idx, itm):
        srv = self.relay(TRELK_ADDR, ["gateway remote.example %s:%d" % (PEER_ADDR, self.rec.port)], start=False)
        with open(os.path.join(srv.dirs["work"], "q_%d.itm" % num), "wb") as f:
            f.write(itm)
        with open(os.path.join(srv.dirs["work"], "q_%d.idx" % num), "w") as f:
            f.write(idx)
        srv.start()
        return srv

    def test_stored_lines_go_out_whole_and_with_crlf(self):
        # Lines the SMTP intake never stores (longer than its 4 KB window, a
        # CR inside a line, a CR LF end, no line end at the end of the file)
        # must still leave as whole lines with CR LF and no bare CR or LF.
        self.rec = self.peer()
        itm = (b"Received: from client.example by test.example\nSubject: stored\n\n"
               + b"first\n" + b"W" * 10000 + b"\n" + b"before\rafter\n" + b"crlf line\r\n"
               + b"..stuffed\n" + (b"y" * 77 + b"\n") * 60 + b"Z" * 5000 + b"\n" + b"no newline at end")
        fwds = ["<retry@remote.example> 1 0 ? 0 451 4.3.0 earlier try (from remote.example:%s)" % PEER_ADDR,
                "<done@remote.example> 1 0 ? 0 250 2.0.0 delivered earlier (from remote.example:%s)" % PEER_ADDR,
                "<new@remote.example> 0 0 ? 0 (null)"]
        srv = self.stored(5, index_text(SENDER, fwds, len(itm)), itm)
        sess = self.one_session(self.rec, srv)
        self.assertEqual([c for c in sess.commands if c.startswith("RCPT")],
                         ["RCPT TO:<new@remote.example>", "RCPT TO:<retry@remote.example>"])
        self.assertEqual(sess.bare_line_ends(), [])
        lines = sess.messages[0].split(b"\r\n")
        self.assertEqual(lines[-2:], [b"no newline at end", b""])
        for whole in (b"W" * 10000, b"Z" * 5000, b"crlf line", b"..stuffed", b"first", b"Subject: stored"):
            self.assertIn(whole, lines)
        self.assertEqual(lines.count(b"y" * 77), 60)
        joined = b"\n".join(lines)
        self.assertIn(b"before", joined)
        self.assertIn(b"after", joined)
        self.wait_empty_queue(srv)
        self.assert_no_report(srv)

    def test_incomplete_index_becomes_dead_letters(self):
        self.rec = self.peer()
        itm = b"Subject: broken\n\nbody\n"
        srv = self.stored(7, index_text(SENDER, ["<a@remote.example> 0 0 ? 0 (null)"], len(itm), drop=("envid",)), itm)
        work = srv.dirs["work"]
        ok = th.wait_for(lambda: os.path.exists(work + "q_7.idx.ded") and os.path.exists(work + "q_7.itm.ded"), 20)
        self.assertTrue(ok, "%r\n%s" % (srv.work_files(), srv.log()[-3000:]))
        self.assertFalse(os.path.exists(work + "q_7.idx") or os.path.exists(work + "q_7.itm"))
        self.wait_log(srv, r"\*\*\* Error \*\*\* .*q_7\.idx")
        time.sleep(1)
        self.assertEqual(self.rec.sessions, [])


if __name__ == "__main__":
    sp.main()
