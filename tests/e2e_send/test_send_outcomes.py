"""End-to-end tests of the outcomes of trelk's delivery attempts against
recording aiosmtpd servers (see send_peers.py): a temporary RCPT refusal
rewrites the queue index (exact "fwd:" line, the other lines kept, no
temporary file left) and a forced retry (ETRN) delivers only that
recipient; a permanent refusal sends the local sender a status report
(read from the user's mbox drop with mailbox and parsed with email) with
its texts, "Status:" and "Diagnostic-Code:" lines, but not for NOTIFY=NEVER
nor for the null sender; a 451 to DATA turns into a failure report once
the attempt limit is reached; a delay report goes only to recipients that
asked for it; and a failure is reported once, when it is decided, even
while a recipient of the same queue file at another domain is still
waiting; a file that got a 451 is not picked again on a reused connection
before its retry interval; and an index rewrite that cannot be written
holds its file until it can, so that nobody gets the message twice, also
after a restart.

trelk listens on 127.0.2.102 port 25 (where its reports to the local user
alice are delivered); the recorders on 127.0.2.103 and 127.0.2.104 are
reached through gateway entries for remote.example and other.example."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import send_peers as sp  # noqa: E402
from test_send_conv import index_text  # noqa: E402

TRELK_ADDR = "127.0.2.102"
PEER_ADDR = "127.0.2.103"
OTHER_ADDR = "127.0.2.104"
SENDER = "<%s>" % sp.ALICE
INDEX_KEYS = ["comment", "format", "itmsize", "msgid", "domain", "arrived", "revpath", "flags", "envid",
              "archive", "lastdate", "lasttime"]


def message(subject, body="a short body\r\n"):
    return ("From: <%s>\r\nTo: <someone@remote.example>\r\nSubject: %s\r\nMessage-ID: <%s@client.example>\r\n\r\n%s"
            % (sp.ALICE, subject, re.sub(r"\W", "", subject), body))


def index_lines(text):
    """[(key, value)] of an index file."""
    return [tuple(l.split(": ", 1)) for l in text.splitlines()]


class OutcomeCase(sp.SendCase):
    def peers(self, **script):
        self.rec = self.recorder(PEER_ADDR, **script)
        self.other = self.recorder(OTHER_ADDR)
        return self.rec

    def server(self, conf=()):
        return self.relay(TRELK_ADDR, ["gateway remote.example %s:%d" % (PEER_ADDR, self.rec.port),
                                       "gateway other.example %s:%d" % (OTHER_ADDR, self.other.port)] + list(conf))

    def report_of(self, msg):
        """Checks the frame of a status report to alice; its parts."""
        self.assertEqual(msg["From"], "POSTMASTER@virt.example")
        self.assertEqual(msg["To"], SENDER)
        self.assertEqual(msg["Subject"], "Mail status report")
        self.assertEqual(msg["X-AutoResponder"], "mailer-daemon")
        self.assertEqual(msg["Return-Path"], "<>")
        self.assertIn("report-type=delivery-status", msg["Content-Type"])
        return sp.report_parts(msg)

    def check_rcpt_block(self, block, path, action, status, diag, orcpt=None):
        want = ([("Original-Recipient", orcpt)] if orcpt else []) + [
            ("Final-Recipient", "rfc822;" + path), ("Action", action), ("Status", status),
            ("Diagnostic-Code", "smtp; " + diag)]
        self.assertEqual(block[:-1], want)
        self.assertEqual(block[-1][0], "Last-Attempt-Date")
        self.assertRegex(block[-1][1], sp.ASCTIME_RE)


class TemporaryRefusal(OutcomeCase):
    def test_4xx_rewrites_index_and_retry_sends_only_that_recipient(self):
        busy = "450 4.2.1 mailbox busy, try later"
        rec = self.peers(rcpt={"b@remote.example": busy})
        srv = self.server()
        t0 = int(time.time())
        self.submit(srv, sp.ALICE, ["a@remote.example", "b@remote.example"], message("retry me"))
        q = self.wait_queue(srv, lambda q: any("fwd: <b@remote.example> 1 " in t for t in q.values()),
                            what="index rewritten after the attempt")
        t1 = int(time.time())
        self.assertEqual(len(q), 1)
        (num, idx), = q.items()
        lines = index_lines(idx)
        self.assertEqual([k for k, _ in lines[:-1]], INDEX_KEYS)
        fields = dict(lines[:-1])
        self.assertEqual(fields["revpath"], SENDER)
        self.assertEqual(fields["envid"], "?")
        self.assertEqual(fields["flags"], "0")
        self.assertEqual(fields["format"], "1.0")
        self.assertEqual(fields["archive"], "1")      # a recipient was accepted
        self.assertEqual(int(fields["itmsize"]), os.path.getsize(os.path.join(srv.dirs["work"], "q_%d.itm" % num)))
        self.assertTrue(t0 <= int(fields["arrived"]) <= int(fields["lastdate"]) <= t1)
        self.assertRegex(fields["lasttime"], r"^\d\d/\d\d \d\d:\d\d:\d\d$")
        key, fwd = lines[-1]
        self.assertEqual(key, "fwd")
        m = re.match(r"^<b@remote\.example> 1 (\d+) \? 0 (.*)$", fwd)
        self.assertTrue(m, fwd)
        self.assertTrue(t0 <= int(m.group(1)) <= t1)
        self.assertEqual(m.group(2), "%s (from remote.example:%s)" % (busy, PEER_ADDR))
        self.assertEqual([f for f in srv.work_files() if f.startswith("q_")], ["q_%d.idx" % num, "q_%d.itm" % num])
        self.assertFalse([f for f in srv.work_files() if "tmp" in f or f.endswith(".ded")], srv.work_files())
        self.assertEqual(len(rec.messages()), 1)
        self.assertEqual([c for c in rec.sessions[0].commands if c.startswith("RCPT")],
                         ["RCPT TO:<a@remote.example>", "RCPT TO:<b@remote.example>"])

        # The forced retry offers only b; once accepted the file is gone.
        rec.script["rcpt"] = {}
        self.etrn(srv, "remote.example")
        self.assertTrue(rec.wait_messages(2), rec.transcript())
        self.wait_empty_queue(srv)
        self.assertEqual([c for c in rec.sessions[-1].commands if c.startswith(("MAIL", "RCPT"))],
                         ["MAIL FROM:<alice@virt.example>", "RCPT TO:<b@remote.example>"])
        self.assert_no_report(srv)   # nothing to report


class PermanentRefusal(OutcomeCase):
    def test_5xx_sends_report_to_local_sender(self):
        refused = "550 5.1.1 <c@remote.example>: no such user"
        rec = self.peers(rcpt={"c@remote.example": refused, "n@remote.example": "550 5.1.1 unknown too",
                               "o@remote.example": "551 5.1.6 moved away"})
        srv = self.server()
        self.submit(srv, sp.ALICE, ["a@remote.example", "c@remote.example", ("n@remote.example", ["NOTIFY=NEVER"]),
                                    ("o@remote.example", ["NOTIFY=FAILURE", "ORCPT=rfc822;first-o@old.example"])],
                    message("refused", "line one\r\nline two of the body\r\n"), ["ENVID=env-77"])
        drop = self.wait_drop(srv, 1)
        self.wait_empty_queue(srv)
        time.sleep(1)
        self.assertEqual(len(srv.drop()), 1, "one report for the whole attempt")
        text, blocks, returned = self.report_of(drop[0])
        diag_c = "%s (from remote.example:%s)" % (refused, PEER_ADDR)
        diag_o = "551 5.1.6 moved away (from remote.example:%s)" % PEER_ADDR
        self.assertIn("status of a message you sent, with ENVID env-77.", drop[0].preamble or "")
        self.assertIn("When trying to deliver your message, the mail server at virt.example encountered\n"
                      "permanent problems with the following addresses:\n", text)
        for_lines = sorted(l for l in text.splitlines() if l.startswith("For "))
        self.assertEqual(for_lines, sorted([
            "For <c@remote.example>, the destination server said: " + diag_c[4:],
            "For rfc822;first-o@old.example, the destination server said: " + diag_o[4:]]))
        self.assertEqual(blocks[0], [("Reporting-MTA", "dns; virt.example"), ("Original-Envelope-ID", "env-77")])
        by_path = {dict(b)["Final-Recipient"]: b for b in blocks[1:]}
        self.assertEqual(sorted(by_path), ["rfc822;<c@remote.example>", "rfc822;<o@remote.example>"])
        self.check_rcpt_block(by_path["rfc822;<c@remote.example>"], "<c@remote.example>", "failed", "5.5.0", diag_c)
        self.check_rcpt_block(by_path["rfc822;<o@remote.example>"], "<o@remote.example>", "failed", "5.5.1", diag_o,
                              orcpt="rfc822;first-o@old.example")
        # Without RET=FULL only the header of the message comes back.
        self.assertEqual(returned["Subject"], "refused")
        self.assertNotIn("line two of the body", returned.as_string())
        self.assertEqual(len(rec.messages()), 1)   # a was delivered
        # The report is queued before the refused recipients leave the
        # queue file, so that no stop in between can lose it.
        log = srv.log()
        queued = re.search(r"\*\* Forwarding to <alice@virt\.example> in qfile (\d+)", log)
        removed = re.search(r"\*\* Removing q1\b", log)
        self.assertTrue(queued and removed, log[-3000:])
        self.assertLess(queued.start(), removed.start())
        self.assertNotIn("Could not queue status report", log)
        # a was delivered: the transaction counts as completed, once the report is queued.
        completed = re.search(r"out=\d\d: Outgoing transaction 1 completed: OK ", log)
        self.assertTrue(completed, log[-3000:])
        self.assertLess(queued.start(), completed.start())
        # Neither the report's work file, a temporary index nor a pair of
        # either queue file stays.
        self.assertFalse([f for f in srv.work_files() if f.startswith(("q_", "m_q")) or f == "m_99999.tmp"],
                         srv.work_files())

    def test_report_that_cannot_be_written_is_logged(self):
        # The work file of the report cannot be created (a directory holds
        # its name): the failure is logged as an error.
        self.peers(rcpt={"c@remote.example": "550 5.1.1 no such user"})
        srv = self.server()
        os.mkdir(os.path.join(srv.dirs["work"], "m_99999.tmp"))
        self.submit(srv, sp.ALICE, ["c@remote.example"], message("unwritable"))
        self.wait_log(srv, r"\*\*\* Error \*\*\* .*(report|m_99999\.tmp)")
        self.assertEqual(srv.drop(), [])

    def test_returned_copy_follows_ret_and_bounce_body(self):
        # What of the refused message comes back: the body with RET=FULL,
        # with bounce_body true unless RET=HDRS, always with "always"; the
        # copy stops at bounce_maxlen kilobytes.
        body = "".join("body line %03d %s\r\n" % (i, "b" * 60) for i in range(40))   # about 3 KB
        cases = [("false", ["RET=FULL"], [], True), ("false", [], [], False), ("true", ["RET=HDRS"], [], False),
                 ("true", [], [], True), ("always", ["RET=HDRS"], [], True),
                 ("false", ["RET=FULL"], ["bounce_maxlen 1"], "truncated")]
        for bounce, ret, conf, want in cases:
            with self.subTest(bounce_body=bounce, ret=ret, conf=conf):
                self.peers(rcpt={"c@remote.example": "550 5.1.1 no such user"})
                srv = self.server(["bounce_body " + bounce] + conf)
                try:
                    self.submit(srv, sp.ALICE, ["c@remote.example"], message("copy", body), ret)
                    _, _, returned = self.report_of(self.wait_drop(srv, 1)[0])
                    self.assertEqual(returned["Subject"], "copy")
                    copy = returned.get_payload()
                    mark = "--------------Copy of message truncated at 1024 bytes--------------"
                    if want == "truncated":
                        self.assertIn(mark, copy)
                        self.assertIn("body line 000", copy)
                        self.assertNotIn("body line 039", copy)
                    elif want:
                        self.assertIn("body line 039 " + "b" * 60, copy)
                        self.assertNotIn(mark, copy)
                    else:
                        self.assertNotIn("body line", copy)
                finally:
                    srv.close()
                    self.rec.stop()
                    self.other.stop()

    def test_null_sender_gets_no_report(self):
        rec = self.peers(rcpt={"c@remote.example": "550 5.1.1 no such user"})
        srv = self.server()
        self.submit(srv, "<>", ["c@remote.example"], message("from nobody"))
        self.assertTrue(rec.wait_sessions_closed(1))
        self.wait_empty_queue(srv)
        time.sleep(2)
        self.assertEqual(srv.queue(), {})
        self.assertNotRegex(srv.log(), r"\*\* Forwarding to <> ")
        self.assertEqual(srv.drop(), [])


class RetryLimits(OutcomeCase):
    def test_attempt_limit_turns_451_into_failure_report(self):
        # retry_interval 60 and max_retrytime 1 give an attempt limit of 2.
        later = "451 4.3.0 try again later"
        rec = self.peers(data=later)
        srv = self.server(["retry_interval 60", "max_retrytime 1"])
        self.submit(srv, sp.ALICE, ["d@remote.example"], message("limit"))
        reason = "%s (from remote.example:%s)" % (later, PEER_ADDR)
        q = self.wait_queue(srv, lambda q: any("fwd: <d@remote.example> 1 " in t for t in q.values()),
                            what="first attempt recorded")
        self.assertRegex(list(q.values())[0], r"\nfwd: <d@remote\.example> 1 \d+ \? 0 %s\n" % re.escape(reason))
        self.assertEqual(srv.drop(), [])
        self.etrn(srv, "remote.example")
        drop = self.wait_drop(srv, 1)
        self.wait_empty_queue(srv)
        text, blocks, _ = self.report_of(drop[0])
        self.assertIn("For <d@remote.example>, the destination server said: " + reason[4:] + "\n", text)
        self.check_rcpt_block(blocks[1], "<d@remote.example>", "failed", "5.5.1", "5" + reason[1:])
        self.assertEqual(len(blocks), 2)
        self.assertEqual([s.verbs()[:5] for s in rec.sessions], [["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]] * 2)

    def test_delay_report_only_for_recipients_asking(self):
        # retry_interval 30 and max_retrytime 1 give 3 attempts; warn_user 1
        # reports a delay after the first one to recipients with
        # NOTIFY=DELAY, nothing after the second, and the failure of both
        # after the third (f asked for nothing, so it gets the default).
        later = "452 4.2.2 mailbox full"
        rec = self.peers(rcpt={"e@remote.example": later, "f@remote.example": later})
        srv = self.server(["retry_interval 30", "max_retrytime 1", "warn_user 1"])
        self.submit(srv, sp.ALICE, [("e@remote.example", ["NOTIFY=DELAY,FAILURE"]), "f@remote.example"],
                    message("delayed"))
        drop = self.wait_drop(srv, 1)
        reason = "%s (from remote.example:%s)" % (later, PEER_ADDR)
        text, blocks, _ = self.report_of(drop[0])
        self.assertIn("Your message to the following address experienced a delay in delivery.\n"
                      "You will be notified if further attempts are unsuccessful.\n"
                      "For <e@remote.example>, the destination server said: " + reason[4:] + "\n", text)
        self.assertNotIn("f@remote.example", text)
        self.assertEqual(len(blocks), 2)
        self.check_rcpt_block(blocks[1], "<e@remote.example>", "delayed", "4.5.2", reason)
        # The report's own queue file goes once its delivery to the drop has
        # been answered, a moment after the report is in the drop.
        q = self.wait_queue(srv, lambda q: len(q) == 1, what="only the delayed message queued")
        self.assertEqual(sorted(re.findall(r"^fwd: (<[ef]@remote\.example>) 1 ", list(q.values())[0], re.M)),
                         ["<e@remote.example>", "<f@remote.example>"])

        self.etrn(srv, "remote.example")
        second = r"^fwd: <[ef]@remote\.example> 2 "
        self.wait_queue(srv, lambda q: len(re.findall(second, "".join(q.values()), re.M)) == 2,
                        what="second attempt recorded")
        time.sleep(2)
        self.assertEqual(len(srv.drop()), 1, "no second delay report")

        self.etrn(srv, "remote.example")
        drop = self.wait_drop(srv, 2)
        self.wait_empty_queue(srv)
        text, blocks, _ = self.report_of(drop[1])
        self.assertIn("permanent problems with the following addresses:\n", text)
        self.assertEqual(sorted(l for l in text.splitlines() if l.startswith("For ")),
                         ["For <%s@remote.example>, the destination server said: %s" % (p, reason[4:]) for p in "ef"])
        self.assertEqual(sorted((dict(b)["Final-Recipient"], dict(b)["Action"], dict(b)["Status"]) for b in blocks[1:]),
                         [("rfc822;<e@remote.example>", "failed", "5.5.2"),
                          ("rfc822;<f@remote.example>", "failed", "5.5.2")])
        self.assertEqual(len(rec.sessions), 3)


class FailureReportedOnce(OutcomeCase):
    def test_failure_reported_when_decided_while_other_domain_waits(self):
        # One queue file, two domains: k at other.example has had two
        # attempts and is not due yet; g at remote.example is new and is
        # refused for good. The attempt counts differ, yet g is reported at
        # once, and only once; k keeps its line as it was.
        self.peers(rcpt={"g@remote.example": "554 5.7.1 rejected"})
        srv = self.relay(TRELK_ADDR, ["gateway remote.example %s:%d" % (PEER_ADDR, self.rec.port),
                                      "gateway other.example %s:%d" % (OTHER_ADDR, self.other.port)], start=False)
        k_line = "<k@other.example> 2 %d ? 0 450 4.7.1 greylisted (from other.example:%s)" % (time.time() - 60,
                                                                                           OTHER_ADDR)
        itm = b"From: <alice@virt.example>\nSubject: two domains\n\nbody\n"
        with open(os.path.join(srv.dirs["work"], "q_1.itm"), "wb") as f:
            f.write(itm)
        with open(os.path.join(srv.dirs["work"], "q_1.idx"), "w") as f:
            f.write(index_text(SENDER, [k_line, "<g@remote.example> 0 0 ? 0 (null)"], len(itm)))
        srv.start()
        drop = self.wait_drop(srv, 1)
        text, blocks, _ = self.report_of(drop[0])
        self.assertIn("For <g@remote.example>, the destination server said: 5.7.1 rejected (from remote.example:%s)\n"
                      % PEER_ADDR, text)
        self.assertNotIn("k@other.example", text)
        self.assertEqual([dict(b)["Final-Recipient"] for b in blocks[1:]], ["rfc822;<g@remote.example>"])
        q = self.wait_queue(srv, lambda q: "<g@remote.example>" not in "".join(q.values()), what="g dropped")
        self.assertEqual(re.findall(r"^fwd: (.*)$", q[1], re.M), [k_line])
        self.assertEqual(self.other.sessions, [])

        self.etrn(srv, "other.example")
        self.assertTrue(self.other.wait_messages(1), self.other.transcript())
        self.wait_empty_queue(srv)
        time.sleep(2)
        self.assertEqual(len(srv.drop()), 1, "g reported once, k delivered without report")


class ReusedConnection(OutcomeCase):
    def rcpts_of(self, rec, path):
        return sum(c == "RCPT TO:<%s>" % path for sess in rec.sessions for c in sess.commands)

    def test_4xx_waits_its_retry_interval_on_a_reused_connection(self):
        # Two queued files to one domain share a connection; each has a
        # recipient answered 451. Neither file is picked again on that
        # connection before its retry interval: one attempt per recipient,
        # no failure notice (the attempt limit is 2 here), and every file
        # read is as old as its own index says.
        busy = "451 4.3.0 busy, try later"
        rec = self.peers(dot_delay=[4, 0], rcpt={"b@remote.example": busy, "d@remote.example": busy})
        srv = self.server(["max_send_domain 1", "retry_interval 60", "max_retrytime 1"])
        self.submit(srv, sp.ALICE, ["a@remote.example", "b@remote.example"], message("first of two"))
        self.submit(srv, sp.ALICE, ["c@remote.example", "d@remote.example"], message("second of two"))
        tries = lambda q: re.findall(r"^fwd: <[bd]@remote\.example> (\d+) ", "".join(q.values()), re.M)
        self.wait_queue(srv, lambda q: tries(q) == ["1", "1"], what="one attempt recorded for b and d")
        self.assertTrue(rec.wait_messages(2), rec.transcript())
        time.sleep(3)   # room for a wrong second pick
        for path, n in (("a@remote.example", 1), ("b@remote.example", 1), ("c@remote.example", 1),
                        ("d@remote.example", 1)):
            self.assertEqual(self.rcpts_of(rec, path), n, (path, rec.transcript()))
        self.assertEqual(len(rec.sessions), 1)
        self.assertIn("RSET", rec.sessions[0].verbs())
        q = srv.queue()
        self.assertEqual(sorted(re.findall(r"^fwd: (<[bd]@remote\.example> \d+) ", "".join(q.values()), re.M)),
                         ["<b@remote.example> 1", "<d@remote.example> 1"])
        ages = [int(a) for a in re.findall(r"Read in (-?\d+) second old qfile", srv.log())]
        self.assertTrue(ages and all(0 <= a <= 30 for a in ages), ages)
        self.assert_no_report(srv)

    def test_failed_index_rewrite_sends_nobody_twice(self):
        # The rewrite after the first attempt cannot be written (its
        # temporary name is taken by a directory): the old index stays, the
        # file is held, a forced retry sends nothing; once the name is free
        # the new index is written, and after a restart only the recipient
        # answered 451 is sent again.
        busy = "451 4.3.0 busy, try later"
        rec = self.peers(dot_delay=[3, 0], rcpt={"b@remote.example": busy})
        srv = self.server()
        self.submit(srv, sp.ALICE, ["a@remote.example", "b@remote.example"], message("rewrite fails"))
        q = self.wait_queue(srv, lambda q: len(q) == 1, what="message queued")
        num = list(q)[0]
        blocker = os.path.join(srv.dirs["work"], "m_q%d.idx" % num)
        self.assertTrue(sp.th.wait_for(lambda: rec.sessions and "DATA" in rec.sessions[0].verbs(), 10),
                        rec.transcript())
        os.mkdir(blocker)
        with open(os.path.join(blocker, "x"), "w") as f:
            f.write("x\n")
        self.wait_log(srv, r"\*\*\* Error \*\*\* Index of qfile %d not rewritten" % num)
        self.assertTrue(rec.wait_messages(1), rec.transcript())
        self.assertEqual(srv.queue()[num], q[num])   # the old index is kept
        rec.script["rcpt"] = {}
        s = self.smtp(srv)
        s.ehlo(sp.CLIENT)
        self.assertEqual(s.docmd("ETRN", "remote.example"),
                         (251, b"Command ETRN OK. No messages for remote.example"))   # the held file is not loaded
        s.quit()
        time.sleep(3)
        self.assertEqual(len(rec.sessions), 1, rec.transcript())

        os.remove(os.path.join(blocker, "x"))
        os.rmdir(blocker)
        self.wait_log(srv, r"\*\* Index of qfile %d rewritten after an earlier failure" % num)
        self.assertEqual(re.findall(r"^fwd: (<\S+> \d+) ", srv.queue()[num], re.M), ["<b@remote.example> 1"])

        self.assertEqual(srv.stop(), 0)
        srv.start()
        self.etrn(srv, "remote.example")
        self.assertTrue(rec.wait_messages(2), rec.transcript())
        self.wait_empty_queue(srv)
        self.assertEqual(self.rcpts_of(rec, "a@remote.example"), 1, rec.transcript())
        self.assertEqual([c for c in rec.sessions[-1].commands if c.startswith("RCPT")], ["RCPT TO:<b@remote.example>"])
        self.assert_no_report(srv)


if __name__ == "__main__":
    sp.main()
