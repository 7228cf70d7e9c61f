"""End-to-end tests of the outside checkers through the real trelk: the virus
robot (a Python stand-in answering by a word in the message: every verdict,
answers out of order, silence, half a line, an unknown verdict and a robot
that dies and is started again with the next handle), the virus warning of
delay mode parsed by Python's email package, hand-offs under numbers of
their own (a late answer reaches nothing), a client that gives up during a
scan, message process or hand-off (nothing delivered, the child killed and
reaped), a scan past the time limit, clamscan with a signature file
the test writes, and the test_email corpus of Python's test suite through
the MIME inspection."""

import email
import email.policy
import glob
import os
import re
import smtplib
import sys
import threading
import time
import warnings
from email.message import EmailMessage

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROBOT = os.path.join(HERE, "robot_standin.py")
OK = "250 Command DATA Processed mail data Ok"
SCANFAIL = "470 Attempted virus scan failed. Please try again later"
BASE = ["relay_to remote.example"]
CORPUS = "/usr/lib/python3.11/test/test_email/data"


def message(subject, attachments=(), date=False):
    m = EmailMessage()
    m["From"] = "s@client.example"
    m["To"] = "bob@remote.example"
    m["Subject"] = subject
    if date:
        m["Date"] = "Mon, 02 Jan 2006 15:04:05 +0000"
    m.set_content("body of %s\n" % subject)
    for name, data in attachments:
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return m.as_bytes(policy=email.policy.SMTP)


def send(srv, data, sender="s@client.example", rcpt="bob@remote.example", timeout=40, login=None):
    """The final reply to one message as "code text"; login: (user, password)."""
    with smtplib.SMTP("127.0.0.1", srv.port, timeout=timeout) as s:
        if login:
            s.ehlo("h.example")
            s.login(*login)
        else:
            s.helo("h.example")
        s.mail(sender)
        s.rcpt(rcpt)
        code, text = s.data(data)
        return "%d %s" % (code, text.decode(errors="replace"))


def work_files(srv):
    """The message, envelope and hand-off files left in the work directory."""
    return [n for n in os.listdir(srv.dirs["work"]) if re.fullmatch(r"m_\d+\.\w+", n) and not n.startswith("m_99999.")]


def queue_texts(srv):
    """The queued message files of the server's tree, as text."""
    found = []
    for top, _dirs, files in os.walk(srv.tmp):
        for f in files:
            if f.startswith("q_") and f.endswith(".itm"):
                with open(os.path.join(top, f), "rb") as fh:
                    found.append(fh.read())
    return found


def virus_warnings(srv):
    """The queued virus warnings, parsed."""
    msgs = [email.message_from_bytes(t, policy=email.policy.default) for t in queue_texts(srv)]
    return [m for m in msgs if m["Subject"] == "Failed delivery (virus warning)"]


class RobotCase(th.TrelkTestCase):
    def robot_server(self, timeout=3):
        srv = self.server(BASE)
        self.requests = os.path.join(srv.tmp, "requests.log")
        srv.write_conf(BASE + ["virus_robot %s %s" % (ROBOT, self.requests), "virus_robot_timeout %d" % timeout,
                               "log_level debug"])
        srv.start()
        return srv

    def handles(self):
        with open(self.requests) as f:
            return [int(l.split()[0]) for l in f if l.strip()]

    def test_verdicts(self):
        srv = self.robot_server()
        rows = [
            ("CLEAN", OK),
            ("HANDLE", OK),
            ("MODIFIED", OK),
            ("REJECT", "570 Message rejected due to possible virus bad thing"),
            ("TEMPFAIL", SCANFAIL),
            ("DISCARD", "250 Message successfully actioned"),
            ("WEIRD", SCANFAIL),
            ("WRONG", SCANFAIL),
            ("SILENT", SCANFAIL),
            ("HALF", SCANFAIL),
            ("CLEAN", OK),  # half a line before does not spoil the next answer
        ]
        for word, want in rows:
            with self.subTest(word):
                started = time.time()
                self.assertEqual(send(srv, message("ROBOT:" + word)), want)
                if word in ("WRONG", "SILENT", "HALF"):
                    # The 3 s time-out is counted in whole seconds of the
                    # server's clock, so it ends between 2 and 3 s later.
                    self.assertGreaterEqual(time.time() - started, 2.0)
        self.assertEqual(self.handles(), list(range(1, len(rows) + 1)))
        self.assertIn("*** Got unexpected virus robot response 1008 CLEAN for handle 1008", srv.log())
        self.assertEqual(work_files(srv), [])
        self.assertEqual(srv.stop(), 0)

    def test_answers_out_of_order_reach_their_channels(self):
        srv = self.robot_server(timeout=15)
        got = {}

        def run(word):
            got[word] = send(srv, message("ROBOT:" + word))
        first = threading.Thread(target=run, args=("HOLD",))
        first.start()
        th.wait_for(lambda: os.path.exists(self.requests) and self.handles(), 10)
        run("CLEAN")
        first.join(20)
        self.assertEqual(got, {"HOLD": OK, "CLEAN": OK})
        log = srv.log()
        self.assertLess(log.index("Got virus response CLEAN for handle 2"),
                        log.index("Got virus response CLEAN for handle 1"))

    def test_dead_robot_fails_its_request_and_comes_back_with_the_next_handle(self):
        srv = self.robot_server()
        self.assertEqual(send(srv, message("ROBOT:CLEAN")), OK)
        self.assertEqual(send(srv, message("ROBOT:DIE")), SCANFAIL)
        self.assertTrue(th.wait_for(lambda: srv.log().count("*** Spawned virus robot") == 2, 15), srv.log())
        self.assertIn("seems to have died. Flushing queue.", srv.log())
        self.assertEqual(send(srv, message("ROBOT:CLEAN")), OK)
        self.assertEqual(self.handles(), [1, 2, 3])

    def test_robot_that_cannot_run_stops_the_server(self):
        srv = self.server(BASE)
        srv.write_conf(BASE + ["virus_robot %s" % os.path.join(srv.tmp, "missing-robot")])
        self.assertNotEqual(srv.run_to_end(), 0)
        self.assertIn("*** FATAL *** Could not spawn virus robot", srv.output())


class InfectedByOutsideChecker:
    """A stand-in for an outside checker given a delay: it removes every
    extracted file that holds the test pattern."""

    def __init__(self, top):
        self.top = top
        self.stop = False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            for d, _dirs, files in os.walk(self.top):
                for f in files:
                    p = os.path.join(d, f)
                    try:
                        with open(p, "rb") as fh:
                            if b"OV-TEST-VIRUS" in fh.read():
                                os.unlink(p)
                    except OSError:
                        pass
            time.sleep(0.1)

    def close(self):
        self.stop = True
        self.t.join()


class DelayCase(th.TrelkTestCase):
    def test_infected_message_is_dropped_and_only_local_or_authenticated_senders_are_warned(self):
        srv = self.server(BASE)
        extract = os.path.join(srv.tmp, "extract")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        pw = srv.users_file(["alice:%s:1:1::/home/alice:/bin/sh" % crypt.crypt("Al1ce-Pw", crypt.mksalt(
            crypt.METHOD_SHA512))], owner=43210)
        srv.write_conf(BASE + ["extract_mime " + extract, "external_viruschecker delay 2", "log_level debug",
                               "show_ehlo auth", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                               "vdomain_passwd virt.example " + pw])
        srv.start()
        checker = InfectedByOutsideChecker(extract)
        self.addCleanup(checker.close)
        infected = message("holiday pictures", [("bad.exe", b"MZ OV-TEST-VIRUS"), ("fine.txt", b"harmless")])
        # Sender, login: a local sender and an authenticated one are warned.
        rows = [("s@test.example", None), ("s@client.example", None), ("", None),
                ("a@away.example", ("alice@virt.example", "Al1ce-Pw"))]
        results = {}

        def run(sender, login):
            results[sender] = (time.time(), send(srv, infected, sender=sender, login=login), time.time())
        threads = [threading.Thread(target=run, args=row) for row in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for sender, _ in rows:
            begun, reply, ended = results[sender]
            self.assertEqual(reply, "250 Message accepted", sender)
            self.assertGreaterEqual(ended - begun, 9, "a delay under 4 seconds is taken as 10")
        warned = th.wait_for(lambda: len(virus_warnings(srv)) >= 2 and virus_warnings(srv), 5)
        self.assertEqual(sorted(w["To"].addresses[0].addr_spec for w in warned),
                         ["a@away.example", "s@test.example"])
        w = [w for w in warned if w["To"].addresses[0].addr_spec == "s@test.example"][0]
        self.assertEqual(w["To"].addresses[0].addr_spec, "s@test.example")
        self.assertEqual(w["From"].addresses[0].addr_spec, "POSTMASTER@test.example")
        self.assertEqual(w["X-AutoResponder"], "mailer-daemon")
        body = w.get_content()
        self.assertIn("this mail server received a message from you\nWith the subject holiday pictures.", body)
        self.assertIn("It was to the following address:\n<bob@remote.example>\n", body)
        self.assertIn("The message contained an attachment called bad.exe\nwhich was rejected by our virus scanner.",
                      body)
        # Nothing of the dropped messages was queued for their recipient.
        self.assertFalse([t for t in queue_texts(srv) if b"holiday pictures" in t and b"virus warning" not in t])
        self.assertEqual(work_files(srv), [])


class HandoffNumberCase(th.TrelkTestCase):
    def test_processor_sees_own_number_and_a_late_answer_reaches_nothing(self):
        srv = self.server(BASE)
        srv.write_conf(BASE + ["external_processor true", "tcp_timeout_in 4", "log_level debug"])
        srv.start()
        work = srv.dirs["work"]
        seen = []

        def processor(answer_after_end):
            end = time.time() + 15
            while time.time() < end:
                dmn = glob.glob(os.path.join(work, "m_*.dmn"))
                if dmn:
                    k = int(re.search(r"m_(\d+)\.dmn$", dmn[0]).group(1))
                    seen.append((k, os.path.exists(os.path.join(work, "m_%d.tmp" % k)),
                                 os.path.exists(os.path.join(work, "m_%d.env" % k))))
                    if answer_after_end:
                        th.wait_for(lambda: not os.path.exists(dmn[0]), 10)
                        with open(os.path.join(work, "m_%d.rdy" % k), "w") as f:
                            f.write("550 this answer came too late\n")
                    else:
                        with open(os.path.join(work, "m_%d.rdy" % k), "w") as f:
                            f.write("OK\n")
                    return
                time.sleep(0.05)

        late = threading.Thread(target=processor, args=(True,))
        late.start()
        self.assertEqual(send(srv, message("first")), "451 Command DATA External processor failed. Please try again "
                                                      "later")
        late.join(20)
        on_time = threading.Thread(target=processor, args=(False,))
        on_time.start()
        self.assertEqual(send(srv, message("second")), OK)
        on_time.join(20)
        self.assertEqual(len(seen), 2)
        for k, tmp, env in seen:
            self.assertGreaterEqual(k, 2000)
            self.assertNotEqual(k, 99999)
            self.assertTrue(tmp and env, seen)
        self.assertNotEqual(seen[0][0], seen[1][0])


def child_gone(pidfile):
    """Whether the child whose pid the script wrote has ended and been reaped."""
    try:
        with open(pidfile) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1].split()[0] == "X"
    except OSError:
        return True


class ClientGoneCase(th.TrelkTestCase):
    def start_stage(self, srv, subject):
        """A client that sends a message and waits in the end-of-data stages."""
        c = self.client(srv)
        self.assertTrue(c.reply()[0].startswith("220"))
        for line in ("HELO h.example", "MAIL FROM:<s@client.example>", "RCPT TO:<bob@remote.example>", "DATA"):
            c.cmd(line)
        data = message(subject, [("fine.txt", b"harmless")]).replace(b"\r\n.", b"\r\n..")
        c.send(data + b"\r\n.\r\n")
        return c

    def test_client_that_closes_during_a_stage_gets_nothing_delivered(self):
        # Each stage runs 20 s; the client gives up after the stage has
        # begun. Nothing is delivered, the stage's child is killed and
        # reaped, no work file stays, and the client's retry is the only copy.
        stages = [
            ("scanner", lambda srv, extract, slow: ["extract_mime " + extract, "external_viruschecker " + slow],
             "Successfully spawned virus scanner"),
            ("message process", lambda srv, extract, slow: ["message_process " + slow,
                                                            "message_process_action 0 accept"],
             "Successfully spawned process"),
            ("outside processor", lambda srv, extract, slow: ["external_processor true"], "Handed off as"),
        ]
        for name, conf, started in stages:
            with self.subTest(name):
                srv = self.server(BASE)
                extract = os.path.join(srv.tmp, "extract")
                pidfile = os.path.join(srv.tmp, "child.pid")
                slow = srv.script("slow.sh", "echo $$ > %s\nexec sleep 20" % pidfile)
                srv.write_conf(BASE + conf(srv, extract, slow) + ["tcp_timeout_in 60", "log_level debug"])
                srv.start()
                c = self.start_stage(srv, "gone " + name)
                self.assertTrue(th.wait_for(lambda: srv.session_logged(started), 10), name)
                began = time.time()
                c.close()
                self.assertTrue(th.wait_for(lambda: srv.session_logged("Client closed the connection before the "
                                                                       "final reply, message abandoned"), 10))
                self.assertLess(time.time() - began, 10)
                self.assertTrue(th.wait_for(lambda: not work_files(srv), 5), work_files(srv))
                if name != "outside processor":
                    self.assertTrue(th.wait_for(lambda: child_gone(pidfile), 5), "child of the %s left" % name)
                th.wait_for(lambda: not glob.glob(os.path.join(extract, "*")), 5)
                self.assertEqual(glob.glob(os.path.join(extract, "*")), [])
                self.assertFalse([t for t in queue_texts(srv) if b"gone " + name.encode() in t])
                srv.stop()

    def test_scan_reaching_the_time_limit_kills_and_reaps_its_scanner(self):
        srv = self.server(BASE)
        extract = os.path.join(srv.tmp, "extract")
        pidfile = os.path.join(srv.tmp, "child.pid")
        slow = srv.script("slow.sh", "echo $$ > %s\nexec sleep 30" % pidfile)
        srv.write_conf(BASE + ["extract_mime " + extract, "external_viruschecker " + slow, "tcp_timeout_in 4",
                               "log_level debug"])
        srv.start()
        self.assertEqual(send(srv, message("slow", [("fine.txt", b"harmless")])), SCANFAIL)
        self.assertTrue(th.wait_for(lambda: child_gone(pidfile), 5))
        self.assertEqual(work_files(srv), [])
        self.assertFalse([t for t in queue_texts(srv) if b"Subject: slow" in t])
        self.assertEqual(srv.stop(), 0)


class ClamscanCase(th.TrelkTestCase):
    def test_clamscan_with_a_local_signature(self):
        srv = self.server(BASE)
        db = os.path.join(srv.tmp, "test.ndb")
        with open(db, "w") as f:
            f.write("OvTest.Sig:0:*:%s\n" % b"OV-TEST-VIRUS".hex())
        extract = os.path.join(srv.tmp, "extract")
        srv.write_conf(BASE + ["extract_mime " + extract, "log_mime true",
                               "external_viruschecker /usr/bin/clamscan --no-summary -d %s $FILE" % db])
        srv.start()
        self.assertEqual(send(srv, message("scan", [("bad.exe", b"MZ OV-TEST-VIRUS payload"),
                                                    ("fine.txt", b"harmless")])),
                         "571 This message has been rejected due to its attachment: bad.exe (possible virus)")
        self.assertEqual(send(srv, message("scan", [("fine.txt", b"harmless"), ("more.txt", b"fine")])), OK)
        th.wait_for(lambda: not glob.glob(os.path.join(extract, "*")), 5)
        self.assertEqual(glob.glob(os.path.join(extract, "*")), [])


class CorpusCase(th.TrelkTestCase):
    def test_python_email_corpus_is_answered(self):
        names = sorted(glob.glob(os.path.join(CORPUS, "msg_*.txt")))
        self.assertGreater(len(names), 40, "libpython3.11-testsuite is not installed")
        srv = self.server(BASE)
        rules = os.path.join(srv.tmp, "rules.txt")
        with open(rules, "w") as f:
            f.write("reject attachment .exe\nreject body OV-NEVER-THERE\n")
        extract = os.path.join(srv.tmp, "extract")
        srv.write_conf(BASE + ["msg_filter " + rules, "extract_mime " + extract, "uudecode true"])
        srv.start()
        answers = {}
        for name in names:
            with open(name, "rb") as f:
                data = re.sub(rb"\r?\n|\r", b"\r\n", f.read())  # lines as SMTP sends them
            answers[os.path.basename(name)] = send(srv, data)
        for name, reply in answers.items():
            self.assertTrue(reply == OK or reply.startswith("570 "), (name, reply))
        self.assertIn(OK, answers.values())
        th.wait_for(lambda: not glob.glob(os.path.join(extract, "*")), 5)
        self.assertEqual(glob.glob(os.path.join(extract, "*")), [])
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    th.main()
