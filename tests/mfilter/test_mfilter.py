"""End-to-end tests of the message filter rules through the real trelk,
with smtplib as the client and the drops read with Python's mailbox and
email packages: a rules file that refuses, drops, bounces one of two
recipients (the notification parsed), adds a copy, scores spam, rewrites
a header and writes a report; the session's own client address against a
forged header; long ordinary and hostile bodies decided while a second
client is still served; and the manager commands "reload" and
"mfilter_test" reaching the compiler."""

import email
import email.policy
import threading
import mailbox
import os
import smtplib
import socket
import sys
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402
import test_admin as adm  # noqa: E402

SENDER = "s@client.example"
SINK_ADDR = "127.0.2.81"  # the remote domain's mail server, reached through a gateway entry


queue_files = th.queue_files


def queued_paths(srv):
    """The recipient paths of every queue index file ("fwd: <path> ..." lines)."""
    paths = []
    for top, _dirs, files in os.walk(srv.tmp):
        for f in files:
            if f.startswith("q_") and not f.endswith(".itm"):
                with open(os.path.join(top, f), errors="replace") as fh:
                    paths += [l.split()[1] for l in fh if l.startswith("fwd: ")]
    return paths


notifications = th.notifications


class Sink:
    """An aiosmtpd server on SINK_ADDR keeping (recipients, data) of each message."""

    def __init__(self):
        from aiosmtpd.controller import Controller

        self.got = []
        self.lock = threading.Lock()
        sink = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                with sink.lock:
                    sink.got.append((list(envelope.rcpt_tos), envelope.content))
                return "250 OK"

        self.port = th.free_port(SINK_ADDR)
        self.ctl = Controller(Handler(), hostname=SINK_ADDR, port=self.port)
        self.ctl.start()

    def messages(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.ctl.stop()


class FilterCase(th.TrelkTestCase):
    def filtered(self, rules, extra=(), admin=False):
        """A started server whose virtual domain virt.example has the users
        alice, bob and carol, with rules as its mfilter.rul."""
        srv = self.server()
        pw = srv.users_file(["%s:x:1:1::/home/%s:/bin/sh" % (u, u) for u in ("alice", "bob", "carol")])
        srv.write_conf(["relay_to remote.example", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        self.rules(srv, rules)
        if admin:
            adm.save_pass(srv)
        srv.start()
        return srv

    def rules(self, srv, text):
        with open(srv.path("work", "mfilter.rul"), "w") as f:
            f.write(text)

    def smtp(self, srv):
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=20)
        self.addCleanup(self.quit, s)
        s.helo("h.example")
        return s

    @staticmethod
    def quit(s):
        try:
            s.quit()
        except (smtplib.SMTPException, OSError):
            pass

    def send(self, srv, body, rcpts=("alice@virt.example",), sender=SENDER):
        """One message; (code, text) of the reply to its data."""
        s = self.smtp(srv)
        s.mail(sender)
        for r in rcpts:
            code, _ = s.rcpt(r)
            self.assertEqual(code, 250, r)
        code, text = s.data(body)
        return code, text.decode("latin-1")

    def drop(self, srv, user):
        """The messages of the user's drop, parsed by mailbox."""
        path = srv.path("drop", "vd_" + user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return [m for m in box]
        finally:
            box.close()

    def msg(self, subject="hello", extra="", body="the body\n"):
        return "From: <%s>\r\nTo: <alice@virt.example>\r\n%sSubject: %s\r\n\r\n%s" % (
            SENDER, extra, subject, body.replace("\n", "\r\n"))


class Verdicts(FilterCase):
    def test_reject_and_drop(self):
        srv = self.filtered('reject "no spam"\n')
        self.assertEqual(self.send(srv, self.msg()), (570, "MFilter (line 1: no spam)"))
        self.assertEqual(self.drop(srv, "alice"), [])

    def test_drop_answers_delivered_and_keeps_nothing(self):
        srv = self.filtered('# silently\ndrop "junk"\n')
        self.assertEqual(self.send(srv, self.msg()), (250, "Message delivered OK"))
        self.assertEqual(self.drop(srv, "alice"), [])
        self.assertEqual(queue_files(srv), [])

    def test_block_bounces_one_of_two_recipients(self):
        srv = self.filtered('recipients\n'
                            'if (match(recipient, "bob@*")) reject "not for bob"\n'
                            'end recipients\n')
        code, _ = self.send(srv, self.msg("for both"), ("alice@virt.example", "bob@virt.example"))
        self.assertEqual(code, 250)
        got = self.drop(srv, "alice")
        self.assertEqual([m["Subject"] for m in got], ["for both"])
        self.assertEqual(self.drop(srv, "bob"), [])
        dsns = th.wait_for(lambda: notifications(srv), 10)
        self.assertEqual(len(dsns), 1)
        report = dsns[0]
        self.assertEqual(report["To"].strip("<>"), SENDER)
        status = [p for p in report.walk() if p.get_content_type() == "message/delivery-status"]
        self.assertTrue(status)
        text = status[0].as_string()
        self.assertIn("bob@virt.example", text)
        self.assertNotIn("alice@virt.example", text)
        self.assertIn("<bob@virt.example>: bob@virt.example line 2: not for bob", report.as_string())

    def test_forward_cc_adds_a_copy(self):
        sink = Sink()
        self.addCleanup(sink.stop)
        srv = self.filtered('call forward_cc("copy@remote.example")\ncall forward_cc("alice@virt.example")\n',
                            ["gateway remote.example %s:%d" % (SINK_ADDR, sink.port)])
        self.assertEqual(self.send(srv, self.msg("copied"))[0], 250)
        self.assertEqual([m["Subject"] for m in self.drop(srv, "alice")], ["copied"])  # no second copy
        got = th.wait_for(sink.messages, 20)
        self.assertEqual(len(got), 1)
        rcpts, data = got[0]
        self.assertEqual(rcpts, ["copy@remote.example"])
        self.assertEqual(email.message_from_bytes(data)["Subject"], "copied")
        self.assertNotIn("<alice@virt.example>", queued_paths(srv))

    def test_spam_score_header(self):
        srv = self.filtered('call spamdetect(5, "r1")\ncall spamdetect(10, "r2")\n'
                            'if (isin(subject, "cheap")) then\ncall spamdetect(30, "r3")\nend if\n')
        self.assertEqual(self.send(srv, self.msg("cheap pills"))[0], 250)
        self.assertEqual(self.send(srv, self.msg("plain"))[0], 250)
        got = self.drop(srv, "alice")
        self.assertEqual([m["Subject"] for m in got], ["cheap pills", "plain"])
        self.assertEqual(got[0].get_all("X-SpamDetect"), ["medium: r3,r2,r1"])
        self.assertEqual(got[0].get_payload(), "the body\n")
        self.assertEqual(got[1].get_all("X-SpamDetect"), ["low: r2,r1"])

    def test_replace_is_seen_in_the_drop(self):
        srv = self.filtered('call replace(subject, "*secret*", "%1[removed]%2")\n')
        self.assertEqual(self.send(srv, self.msg("a secret plan", "X-Keep: secret\r\n"))[0], 250)
        got = self.drop(srv, "alice")
        self.assertEqual(got[0]["Subject"], "a [removed] plan")
        self.assertEqual(got[0]["X-Keep"], "secret")
        self.assertEqual(got[0].get_payload(), "the body\n")

    def test_report_file(self):
        sink = Sink()
        self.addCleanup(sink.stop)
        srv = self.filtered('if (isin(subject, "report me")) then\n'
                            '  call report("admin@remote.example", "Filter hit")\nend if\n',
                            ["gateway remote.example %s:%d" % (SINK_ADDR, sink.port)])
        self.assertEqual(self.send(srv, self.msg("please report me"))[0], 250)
        self.assertEqual(len(self.drop(srv, "alice")), 1)
        got = th.wait_for(sink.messages, 20)  # queued through the raw intake and delivered
        self.assertEqual(len(got), 1, srv.log())
        self.assertEqual(got[0][0], ["admin@remote.example"])
        rep = email.message_from_bytes(got[0][1], policy=email.policy.compat32)
        self.assertEqual(rep["From"], "<postmaster@test.example>")
        self.assertEqual(rep["X-MFilter-Report"], "This is a report generated by mfilter.rul")
        self.assertEqual(rep["Subject"], "Filter hit")
        self.assertEqual(rep["To"], "admin@remote.example")
        body = rep.get_payload().replace("\r\n", "\n")  # as the sink received it
        self.assertTrue(body.startswith("Top 100 lines of message attached below\n\n"), body)
        self.assertIn("\nSubject: please report me\n", body)

    def test_forged_sender_ip_is_ignored(self):
        srv = self.filtered('if (strcmp(sender-ip, "10.1.2.3")) reject "forged"\n'
                            'if (!strcmp(sender-ip, "127.0.0.1")) reject "not the session"\n'
                            'if (!strcmp(return-path, "<%s>")) reject "not the sender"\n' % SENDER)
        code, text = self.send(srv, self.msg("forged", "Sender-IP: 10.1.2.3\r\nReturn-Path: <x@y.example>\r\n"))
        self.assertEqual((code, text[:0]), (250, ""), text)
        self.assertEqual(len(self.drop(srv, "alice")), 1)


class LongBodies(FilterCase):
    def test_ordinary_rules_on_long_bodies_are_decided(self):
        """Rules that once deferred ordinary mail for ever answer on the
        bodies that made the old matcher give up, while another client is
        served at once."""
        srv = self.filtered('if (rexp(body, "http.*\\.exe")) reject "executable link"\n'
                            'if (rexp(body, "invoice.*overdue")) reject "dunning"\n'
                            'if (rexp(body, "a.*b")) reject "never"\naccept "fine"\n')
        html = "".join('<p><a href="http://www.example.com/catalogue/page%d.html">page %d of our '
                       'catalogue, with all the offers and news</a></p>\n' % (i, i) for i in range(100))
        self.assertGreater(len(html), 12000)
        text = "".join("Dear customer, this is line %d of the invoice text.\n" % i for i in range(200))
        hostile = ("a" * 900 + "\n") * 110  # about 99,000 bytes
        s = self.smtp(srv)
        s.mail(SENDER)
        s.rcpt("alice@virt.example")
        code, _ = s.docmd("DATA")
        self.assertEqual(code, 354)
        s.send((self.msg("hostile", body=hostile) + "\r\n.\r\n").encode())
        other = socket.create_connection(("127.0.0.1", srv.port), timeout=2)
        self.addCleanup(other.close)
        start = time.monotonic()
        greeting = other.recv(200)
        self.assertTrue(greeting.startswith(b"220"), greeting)
        self.assertLess(time.monotonic() - start, 2)
        self.assertEqual(s.getreply()[0], 250)
        s.quit()
        self.assertEqual(self.send(srv, self.msg("links", body=html))[0], 250)
        self.assertEqual(self.send(srv, self.msg("invoice", body=text))[0], 250)
        self.assertEqual(self.send(srv, self.msg("setup", body=html + '<a href="http://x.example/setup.exe">\n')),
                         (570, "MFilter (line 1: executable link)"))
        self.assertEqual(self.send(srv, self.msg("due", body=text + "your payment is overdue\n")),
                         (570, "MFilter (line 2: dunning)"))
        self.assertEqual([m["Subject"] for m in self.drop(srv, "alice")], ["hostile", "links", "invoice"])
        self.assertNotIn("could not decide", srv.log())


class Manager(FilterCase):
    def manager(self, srv):
        return adm.Manager(self.client(srv))

    def test_reload_reaches_the_compiler(self):
        srv = self.filtered("accept fine\n", admin=True)
        self.assertEqual(self.send(srv, self.msg("one"))[0], 250)
        self.rules(srv, 'reject "now refused"\n')
        self.assertEqual(self.send(srv, self.msg("two"))[0], 250)  # not read until a reload
        m = self.manager(srv)
        self.assertEqual(m.cmd("reload"), ["+OK successfully reloaded config file"])
        self.assertEqual(self.send(srv, self.msg("three")), (570, "MFilter (line 1: now refused)"))
        # a rules file that fails to compile keeps the program in force
        self.rules(srv, 'if (inpath(x)) accept\n')
        self.assertEqual(m.cmd("reload"), ["+OK successfully reloaded config file"])
        self.assertEqual(self.send(srv, self.msg("four")), (570, "MFilter (line 1: now refused)"))
        self.assertIn("No dfilter file (%s) Cant compile expression on line 1 inpath..."
                      % srv.path("work", "mfilter.rul"), srv.log())
        self.assertEqual([m["Subject"] for m in self.drop(srv, "alice")], ["one", "two"])

    def test_mfilter_test_traces_to_the_manager(self):
        srv = self.filtered("accept fine\n", admin=True)
        stored = srv.path("work", "stored.msg")  # the manager reads only below work and spool
        original = "From: x@remote.example\nTo: Bob <bob@virt.example>\nCc: carol@virt.example\n" \
                   "Subject: a secret\n\nbody\n"
        with open(stored, "w") as f:
            f.write(original)
        rules = srv.path("work", "try.rul")
        with open(rules, "w") as f:
            f.write('call replace(subject, "*secret*", "%1public%2")\n'
                    'recipients\nif (match(recipient, "carol@*")) reject "no carol"\nend recipients\n'
                    'if (isin(subject, "secret")) reject "secret"\n')
        m = self.manager(srv)
        out = m.cmd("mfilter_test %s %s" % (stored, rules))
        self.assertEqual(out[-1], "+OK ACCEPTED IT (line 3: no carol)", out)
        self.assertTrue(all(l.startswith("+DATA ") for l in out[:-1]), out)
        self.assertIn("+DATA madeup fwd list (<bob@virt.example>)", out)
        self.assertIn("+DATA madeup fwd list (<carol@virt.example>)", out)
        self.assertIn("+DATA End list of recipients found", out)
        self.assertIn("+DATA Compiling " + rules, out)
        self.assertIn("+DATA replace matched result (a public)", out)
        self.assertIn("+DATA Recipient (<carol@virt.example>) Bounced 570 carol@virt.example line 3: no carol", out)
        with open(stored) as f:
            self.assertEqual(f.read(), original)  # the test works on a copy
        with open(rules, "w") as f:
            f.write('if (rexp(subject, "a{2")) reject x\n')
        out = m.cmd("mfilter_test %s %s" % (stored, rules))
        self.assertEqual(out[-1], "-ERR Compile of (%s) failed (Regular expression failed "
                                  "(No right brace found {2) (a{2))" % rules, out)
        with open(rules, "w") as f:
            f.write('reject "always"\n')
        self.assertEqual(m.cmd("mfilter_test %s %s" % (stored, rules))[-1], "+OK REJECTED IT (line 1: always)")
        out = m.cmd("mfilter_test %s" % srv.path("work", "absent.msg"))
        self.assertTrue(out[-1].startswith("-ERR Could not read (%s) failed (" % srv.path("work", "absent.msg")),
                        out)
        # the server's own program and log sinks are back
        self.assertEqual(self.send(srv, self.msg("after"))[0], 250)
        self.assertEqual([x["Subject"] for x in self.drop(srv, "alice")], ["after"])


if __name__ == "__main__":
    th.main()
