"""End-to-end tests of remote administration through the real trelk, with a
client written from the line protocol: "xtrauth" challenges and the
response hash (a Python port checked against the suite's C++ function),
the order of the checks before a command (client address, password file,
password or proof), a challenge used once (the guards against guessing and
replay are in test_guards.py), the
command table's exact replies, the queue view of a suspended domain, and
no secret in the log or the data dump with log_data true."""

import mailbox
import os
import smtplib
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402
from e2e import lib_hash, save_ctlpass, tool_hash  # noqa: E402  (on the path through trelk_harness)

TRELKCTL = os.path.join(th.BUILD, "tools", "trelkctl")
PASS = "Adm1n-s3cret"
REFUSED = "-ERR Invalid password, command rejected"


def save_pass(srv, password=PASS):
    if save_ctlpass(srv.dirs["work"], password) != 0:
        raise AssertionError("ctlpass.dat not written")


def is_final(line):
    return line.startswith("+OK") or line.startswith("-ERR") or line.startswith("token ")


class Manager:
    """A manager session on one client connection."""

    def __init__(self, lines):
        self.c = lines
        self.c.reply()  # the welcome

    def send(self, proof, words):
        self.c.send("xorvanectl %s %s\r\n" % (proof, words))

    def until(self, last):
        """Lines up to and including the first line for which last is true."""
        out = []
        while True:
            l = self.c.line(15)
            if l is None:
                return out
            out.append(l)
            if last(l):
                return out

    def cmd(self, words, proof=PASS, last=is_final):
        self.send(proof, words)
        return self.until(last)

    def token(self):
        self.c.send("xtrauth\r\n")
        l = self.c.line(10)
        assert l.startswith("token "), l
        return int(l.split()[1])

    def proved(self, words):
        return self.cmd(words, proof=str(lib_hash(PASS, self.token())))


class AdminCase(th.TrelkTestCase):
    def admin(self, conf=None, password=PASS):
        srv = self.server(conf)
        if password:
            save_pass(srv, password)
        srv.start()
        return srv

    def manager(self, srv, source="127.0.0.1"):
        return Manager(self.client(srv, source))


class Hash(th.TrelkTestCase):
    def test_python_port_matches_the_suite_function(self):
        cases = [("", 0), ("a", 1), (PASS, 9999), ("x" * 70, 4242), ("p\xe9", 123), ("pw", -5)]
        for pw, ch in cases:
            with self.subTest(pw=pw, ch=ch):
                self.assertEqual(lib_hash(pw, ch), tool_hash(pw, ch))


class Checks(AdminCase):
    def test_challenge_proof_used_once(self):
        srv = self.admin()
        m = self.manager(srv)
        # One challenge per connection at a time: asking again repeats it.
        t = m.token()
        self.assertEqual(m.token(), t)
        self.assertTrue(0 < t < 2 ** 31)
        proof = str(lib_hash(PASS, t))
        self.assertEqual(m.cmd("queue_count", proof=proof), ["+OK 0 q-files found"])
        # Used once: the same proof again is refused, and no challenge 0.
        self.assertEqual(m.cmd("queue_count", proof=proof), [REFUSED])
        self.assertEqual(m.cmd("queue_count", proof=str(lib_hash(PASS, 0))), [REFUSED])
        self.assertEqual(m.proved("queue_count"), ["+OK 0 q-files found"])

    def test_refusal_order_and_texts(self):
        srv = self.admin(["manager_ip_address 127.0.0.2"])
        # From an address that is not a manager's: the same refusal, before
        # the password is looked at, and not counted as a failure.
        out = self.manager(srv, "127.0.0.1")
        for _ in range(13):
            self.assertEqual(out.cmd("queue_count"), [REFUSED])
        self.assertTrue(srv.session_logged("trelkctl command from unauthorised IP number"))
        self.assertFalse(srv.session_logged("*** Warning *** Invalid trelkctl"))
        m = self.manager(srv, "127.0.0.2")
        self.assertEqual(m.cmd("queue_count"), ["+OK 0 q-files found"])
        self.assertEqual(m.cmd("queue_count", proof="wrong"), [REFUSED])
        self.assertTrue(srv.session_logged(
            "*** Warning *** Invalid trelkctl (remote admin) password from"))
        self.assertEqual(m.cmd("STATUS"), ["-ERR Unknown trelkctl command (STATUS)"])
        self.assertTrue(srv.session_logged("Unknown trelkctl command (STATUS)"))
        # Without the password file every command is refused alike.
        os.unlink(srv.path("work", "ctlpass.dat"))
        self.assertEqual(m.cmd("queue_count"), [REFUSED])
        self.assertTrue(srv.session_logged("Could not find trelkctl (remote admin) password file."))

    def test_no_secret_in_log_or_dump(self):
        srv = self.admin(["log_data true", "cram_key Cr4mS3cr3t", "smtp_auth_out relay.example u Out9ass"])
        m = self.manager(srv)
        self.assertEqual(m.cmd("authencode alice Wonder7and"), ["+OK AGFsaWNlAFdvbmRlcjdhbmQ="])
        self.assertEqual(m.cmd("authdecode AGFsaWNlAFdvbmRlcjdhbmQ="), ["+OK alice Wonder7and"])
        proof = str(lib_hash(PASS, m.token()))
        self.assertEqual(m.cmd("queue_count", proof=proof), ["+OK 0 q-files found"])
        for key, want in (("cram_key", "+DATA xxxx"), ("smtp_auth_out", "+DATA xxxx")):
            out = m.cmd("config " + key, last=lambda l: l == "+OK finished")
            self.assertIn(want, out)
            self.assertFalse(any("Cr4m" in l or "Out9ass" in l for l in out), out)
        # quiet switches the echo on standard output each time.
        self.assertEqual(sorted(m.cmd("quiet") + m.cmd("quiet")),
                         ["+OK not running quietly", "+OK now running quietly"])
        m.c.send("quit\r\n")
        m.c.closed()
        srv.stop()
        texts = srv.log() + srv.output()
        for name in os.listdir(srv.dirs["log"]):
            with open(os.path.join(srv.dirs["log"], name), errors="replace") as f:
                texts += f.read()
        self.assertIn("Command from domain", texts)
        for secret in (PASS, proof, "Wonder7and", "AGFsaWNlAFdvbmRlcjdhbmQ=", "alice"):
            self.assertNotIn(secret, texts)


class Table(AdminCase):
    def test_command_replies(self):
        srv = self.admin(["cram_key k1"])
        m = self.manager(srv)
        finished = lambda l: l == "+OK finished"  # noqa: E731
        cases = [
            ("queue_count", ["+OK 0 q-files found"]),
            ("offline", ["+OK Incoming connections suspended"]),
            ("offline", ["+OK Incoming connections already suspended"]),
            ("online", ["+OK Incoming connections allowed"]),
            ("online", ["+OK Incoming connections already allowed"]),
            ("suspend", ["+OK Outgoing message processing suspended"]),
            ("suspend", ["+OK Outgoing message processing already suspended"]),
            ("resume", ["+OK Outgoing message processing resumed"]),
            ("resume", ["+OK Outgoing message processing already active"]),
            ("loglvl", ["+OK log level currently 'error'"]),
            ("loglvl debug", ["+OK log level now 'debug'"]),
            ("log_level info", ["+OK log level now 'info'"]),
            ("loglevel", ["+OK log level currently 'info'"]),
            ("loglvl loud", ["-ERR Unknown loglvl (loud)"]),
            ("loglvl error", ["+OK log level now 'error'"]),
            ("encode abc", ["+DATA encoding abc gives YWJj", "+OK Done"]),
            ("decode YWJj", ["+DATA decoding YWJj gives abc", "+OK Done"]),
            ("loopcode hello", ["+DATA loopcoding hello gives hello", "+OK Done"]),
            ("encode", ["-ERR nothing to encode"]),
            ("decode", ["-ERR nothing to decode"]),
            ("authdecode !!", ["-ERR Invalid string"]),
            ("que_query 5", ["+OK qfile is not in memory"]),
            ("killq -1", ["-ERR Invalid q number"]),
            ("killq 77", ["+OK No such qfile 77"]),
            ("showqfile -2", ["-ERR Invalid q number"]),
            ("showqfile 77", ["+OK No such qfile 77"]),
            ("checkq 77", ["qfile 77 not found", "+OK finished"]),
            ("tryall", ["+OK 0 messages queued for retry"]),
            ("clear_cache_all", ["+OK user authentication cache cleared"]),
            ("clear_dns_cache", ["+OK dns cache cleared"]),
            ("rotate", ["+OK A logfile rotation has been requested"]),
            ("configcount nonsense_key", ["-ERR Unknown command: nonsense_key"]),
            ("configcount cram_key", ["+OK Command cram_key has 1 entries"]),
            ("config nonsense_key", ["-ERR Unknown command: nonsense_key"]),
            ("shout", ["-ERR Unknown trelkctl command (shout)"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(m.cmd(words), want)
        self.assertEqual(m.cmd("config relay_to", last=finished),
                         ["-ERR No params for command relay_to", ".", "+OK finished"])
        self.assertEqual(m.cmd("config smtp_port", last=finished),
                         ["+DATA", "+DATA Command smtp_port has 1 params", "+DATA " + "-" * 48,
                          "+DATA %d" % srv.port, "+DATA " + "-" * 48, "+OK", ".", "+OK finished"])
        out = m.cmd("config host_domain test", last=finished)
        self.assertEqual(out[:3], ["+DATA", out[1], "+DATA Matching to: test"])
        self.assertIn("+DATA test.example", out)
        self.assertEqual(m.cmd("showq", last=finished),
                         ["", "QFile Attempts TimeToNext Status  Size(k)  Domain", "-" * 49, "None", "-" * 49, "",
                          "+OK finished"])
        out = m.cmd("showsend", last=finished)
        self.assertEqual(out[0], "TRELK v" + out[0].split("v", 1)[1])
        self.assertEqual(out[-3:], ["None found", "   ", "+OK finished"])
        out = m.cmd("status", last=finished)
        self.assertEqual(out[0], "+DATA")
        self.assertIn("Messages     received: 0", out)
        self.assertEqual(out[-2:], [".", "+OK finished"])
        # sleep: nothing for 0, capped, answered before and after.
        m.send(PASS, "sleep 0")
        self.assertEqual(m.cmd("queue_count"), ["+OK 0 q-files found"])
        t = time.monotonic()
        self.assertEqual(m.cmd("pause 1"), ["+OK Sleeping for 1 seconds"])
        self.assertEqual(m.until(is_final), ["+OK Done"])
        self.assertGreaterEqual(time.monotonic() - t, 0.9)
        m.send(PASS, "shutdown")
        self.assertEqual(m.until(is_final), ["+OK trelk terminating normally"])
        self.assertEqual(srv.proc.wait(20), 0)
        self.assertIn("*************** TRELK terminating normally ***************", srv.log())

    def test_queue_views_of_a_suspended_domain(self):
        srv = self.admin(["suspend_domain held.example", "suspend_domain_timeout 0"])
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
        self.addCleanup(s.close)
        s.sendmail("a@test.example", ["b@held.example"], "Subject: hi\r\n\r\nheld body\r\n")
        s.quit()
        finished = lambda l: l == "+OK finished"  # noqa: E731
        m = self.manager(srv)
        # The file waits on disk; a suspended domain's entries are not loaded.
        self.assertEqual(m.cmd("queue_count"), ["+OK 1 q-files found"])
        self.assertEqual(m.cmd("showq", last=finished)[3], "None")
        idx = [f for _, _, fs in os.walk(srv.dirs["work"]) for f in fs if f.endswith(".idx")]
        self.assertEqual(len(idx), 1, idx)
        qn = int("".join(ch for ch in idx[0] if ch.isdigit()))
        self.assertEqual(m.cmd("checkq %d" % qn, last=finished), ["qfile %d not found" % qn, "+OK finished"])
        out = m.cmd("showqfile %d" % qn, last=lambda l: l == "+OK Done")
        sep = "+DATA " + "-" * 50
        self.assertEqual(out[0], sep)
        self.assertEqual(out.count(sep), 3)
        self.assertIn("+DATA held body", out)
        self.assertTrue(any("b@held.example" in l for l in out[1:out.index(sep, 1)]), out)
        self.assertEqual(m.cmd("killq %d" % qn), ["+OK Killed qfile %d" % qn])
        self.assertEqual(m.cmd("queue_count"), ["+OK 0 q-files found"])
        self.assertEqual(m.cmd("showqfile %d" % qn), ["+OK No such qfile %d" % qn])


FAKE_AUTHENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "children",
                            "fake_authent.py")
FINISHED = lambda l: l == "+OK finished"  # noqa: E731
RAW = "From: Ann <ann@else.example>\nTo: <x@far.example>, y@far.example\nSubject: raw\n\nraw body\n"


class Resolution(AdminCase):
    """readraw, currentrcpts, rcpt, user_ data actions and filters."""

    def test_readraw_reads_only_work_and_spool_files(self):
        srv = self.admin(["suspend_domain far.example", "suspend_domain_timeout 0"])
        for name in ("raw1.txt", "raw2.txt", "other.dat"):
            with open(srv.path("work", name), "w") as f:
                f.write(RAW)
        m = self.manager(srv)
        self.assertEqual(m.cmd("readraw " + srv.path("work", "raw*.txt")), ["+OK 2 messages read in"])
        self.assertEqual(m.cmd("queue_count"), ["+OK 2 q-files found"])
        self.assertTrue(os.path.exists(srv.path("work", "raw1.txt")))  # the files read stay
        outside = os.path.join(srv.tmp, "outside.txt")
        with open(outside, "w") as f:
            f.write(RAW)
        for words in ("readraw " + outside, "readraw /etc/passwd", "readraw " + srv.path("work", "../outside.txt"),
                      "readraw"):
            with self.subTest(words=words):
                self.assertEqual(m.cmd(words), ["+OK 0 messages read in"])
        self.assertEqual(m.cmd("queue_count"), ["+OK 2 q-files found"])
        self.assertIn("readraw refused for %s/" % srv.tmp, srv.log())
        # The message filter's trace run reads no file outside either.
        self.assertEqual(m.cmd("mfilter_test /etc/passwd"),
                         ["-ERR mfilter_test reads only files under the work and spool directories"])
        self.assertEqual(m.cmd("mfilter_test %s /etc/shadow" % srv.path("work", "raw1.txt")),
                         ["-ERR mfilter_test reads only files under the work and spool directories"])
        # Files inside reach the message filter, which reports on the channel.
        m.send(PASS, "mfilter_test " + srv.path("work", "raw1.txt"))
        first = m.c.line(15)
        self.assertIsNotNone(first)
        self.assertNotIn("reads only files under", first)

    def test_current_recipients_of_the_session(self):
        srv = self.server()
        save_pass(srv)
        pw = srv.users_file(["bob:x:43210:43210::/nonexistent:/bin/sh"], owner=43210)
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"], "vdomain_passwd virt.example " + pw,
                        "relay_to far.example"])
        srv.start()
        m = self.manager(srv)
        self.assertEqual(m.cmd("currentrcpts"), ["+DATA", "No valid address", "+OK"])
        m.c.cmd("HELO client.example")
        m.c.cmd("MAIL FROM:<a@else.example>")
        self.assertTrue(m.c.cmd("RCPT TO:<bob@virt.example>")[0].startswith("250"))
        self.assertTrue(m.c.cmd("RCPT TO:<z@far.example>")[0].startswith("250"))
        out = m.cmd("currentrcpts", last=lambda l: l == "+OK")
        self.assertEqual(out[0], "+DATA")
        self.assertEqual(out[-1], "+OK")
        self.assertIn("<z@far.example>: (remote address)", out)
        local = [l for l in out if l.startswith("bob@virt.example: ")]
        self.assertEqual(len(local), 1, out)
        self.assertNotIn("(remote address)", local[0])

    def test_rcpt_through_gateways_aliases_and_passwd(self):
        srv = self.server()
        save_pass(srv)
        aliases = os.path.join(srv.tmp, "aliases")
        with open(aliases, "w") as f:
            f.write("staff: ann@far.example\n")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        srv.write_conf(["gateway gated.example 127.0.2.9:2525", "alias_file " + aliases])
        srv.start()
        m = self.manager(srv)
        cases = [
            ("rcpt x@gated.example", "+OK remote delivery to x@127.0.2.9:2525"),
            ("rcpt y@else.example", "+OK remote delivery to y@else.example"),
            ("rcpt %s" % user, "+OK local delivery to %s" % user),
            ("rcpt %s@test.example" % user, "+OK local delivery to %s" % user),
            ("rcpt no-such-user-here", "-ERR String does not match anything."),
            ("user_adduser a b", "-ERR not using an external authent method "),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(m.cmd(words), [want])
        self.assertEqual(m.until(FINISHED), ["+OK finished"])
        out = m.cmd("rcpt staff")
        self.assertEqual(len(out), 1)
        self.assertTrue(out[0].startswith("+OK local delivery to ") and "ann@far.example" in out[0], out)

    def test_rcpt_and_data_actions_through_the_helpers(self):
        srv = self.server()
        save_pass(srv)
        table, asks = os.path.join(srv.tmp, "table.txt"), os.path.join(srv.tmp, "asks.log")
        with open(table, "w") as f:
            f.write("lookup joe\t+OK joe /var/spool/joe\n")
            f.write("adduser u1 p1 extra\t!lines +DATA added u1|+DATA extra noted|+OK u1 added\n")
            f.write("*\t-ERR unknown {user}\n")
        srv.write_conf(["authent_method external", "authent_number 1",
                        "authent_process /usr/bin/python3 %s %s %s" % (FAKE_AUTHENT, table, asks)])
        srv.start()
        m = self.manager(srv)
        self.assertEqual(m.cmd("rcpt joe"), ["+OK local delivery to joe"])
        self.assertEqual(m.cmd("rcpt nobody"), ["-ERR String does not match anything."])
        self.assertEqual(m.cmd("user_adduser u1 p1 extra"), ["+OK finished"])
        # The helper's lines follow; its final line resumes the session.
        self.assertEqual(m.until(lambda l: l.startswith("+OK u1")), ["+DATA added u1", "+DATA extra noted",
                                                                    "+OK u1 added"])
        self.assertEqual(m.cmd("queue_count"), ["+OK 0 q-files found"])
        with open(asks) as f:
            got = f.read().splitlines()
        self.assertIn("lookup joe", got)
        self.assertIn("adduser u1 p1 extra", got)

    def test_filter_listing(self):
        srv = self.server()
        save_pass(srv)
        rules = os.path.join(srv.tmp, "filter.txt")
        with open(rules, "w") as f:
            f.write("reject subject: viagra\nreject_nocase from: spam\nreject body BADWORD\n"
                    "accept attachment *.txt\nreject_case attachment *.EXE\n")
        srv.write_conf(["msg_filter " + rules])
        srv.start()
        m = self.manager(srv)
        dashes = "-" * 49
        self.assertEqual(m.cmd("filters", last=FINISHED),
                         [" Active Filters", dashes,
                          "   2: reject from: *spam* (case insensitive)",
                          "   1: reject subject: *viagra* (case sensitive)",
                          "   3: reject body BADWORD (case insensitive)",
                          "   5: reject attachment *.EXE* (case sensitive)",
                          "   4: accept attachment *.txt* (case insensitive)",
                          dashes, "+OK finished"])
        cases = [
            ("filters 1", ['   1: reject subject: "*viagra*" (case sensitive)']),
            ("filters 3", ["   3: reject body BADWORD (case insensitive)"]),
            ("filters 4", ["   4: accept attachment *.txt* (case insensitive)"]),
            ("filters 99", ["There does not appear to be a rule with that number"]),
            ("filters spam", [" Active Filters", dashes, "   2: reject from: *spam* (case insensitive)", dashes]),
            ("filters *EXE*", [" Active Filters", dashes, "   5: reject attachment *.EXE* (case sensitive)",
                              dashes]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(m.cmd(words, last=FINISHED), want + ["+OK finished"])
        # Over 500 header rules: the listing ends after the list that passed it.
        with open(rules, "w") as f:
            f.write("".join("reject subject: s%03d\n" % i for i in range(300)))
            f.write("".join("reject x-tag: t%03d\n" % i for i in range(300)))
            f.write("reject body LATER\n")
        self.assertEqual(m.cmd("reload"), ["+OK successfully reloaded config file"])
        out = m.cmd("filters", last=FINISHED)
        self.assertEqual(out[-4:], ["", "Only the first 500 filters could be shown", dashes, "+OK finished"])
        self.assertEqual(len(out), 2 + 600 + 4)
        self.assertFalse(any("LATER" in l for l in out))
        os.unlink(rules)
        self.assertEqual(m.cmd("reload"), ["+OK successfully reloaded config file"])
        self.assertEqual(m.cmd("filters", last=FINISHED), [" Active Filters", dashes, "None", dashes,
                                                           "+OK finished"])

    def test_leaked_message_is_counted(self):
        # A mail bomb is neither delivered, failed nor queued: it leaks.
        srv = self.server()
        save_pass(srv)
        pw = srv.users_file(["bob:x:43210:43210::/nonexistent:/bin/sh"], owner=43210)
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"], "vdomain_passwd virt.example " + pw,
                        "bomb_max 1", "bomb_dir " + os.path.join(srv.tmp, "bomb") + "/"])
        srv.start()
        m = self.manager(srv)
        self.assertFalse(any("leaked" in l for l in m.cmd("status", last=FINISHED)))
        s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
        self.addCleanup(s.close)
        for i in range(3):
            s.sendmail("eve@else.example", ["bob@virt.example"], "Subject: %d\r\n\r\nbody\r\n" % i)
        s.quit()
        out = m.cmd("status", last=FINISHED)
        self.assertIn("Messages       leaked: 2 ", out)


class Client(AdminCase):
    """The real trelkctl against the real trelk."""

    def ctl(self, srv, *words, conf=None):
        args = [TRELKCTL, "-i", conf or srv.conf, "-n", "127.0.0.1"] + list(words)
        p = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
        return p.returncode, p.stdout.splitlines()

    def test_commands_and_exit_status(self):
        srv = self.admin()
        rc, out = self.ctl(srv, "queue_count")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[0], "sending (xorvanectl xxxx queue_count)")
        self.assertIn("+OK 0 q-files found", out)
        rc, out = self.ctl(srv, "offline")
        self.assertEqual((rc, out[1]), (0, "+OK Incoming connections suspended"))
        rc, out = self.ctl(srv, "config", "smtp_port")
        self.assertIn("+DATA %d" % srv.port, out)
        rc, out = self.ctl(srv, "shout")
        self.assertEqual((rc, out[1]), (1, "-ERR Unknown trelkctl command (shout)"))
        rc, out = self.ctl(srv, "smtp", "noop")
        self.assertEqual((rc, out[:2]), (0, ["sending (noop)", "250 Command NOOP OK"]))
        rc, out = self.ctl(srv, "-passwd", PASS, "status")
        self.assertEqual((rc, out), (2, []))
        self.assertNotIn(PASS, srv.log())
        rc, out = self.ctl(srv, "shutdown")
        self.assertEqual((rc, out[1]), (0, "+OK trelk terminating normally"))
        self.assertEqual(srv.proc.wait(20), 0)
        rc, out = self.ctl(srv, "status")
        self.assertEqual((rc, out), (1, ["Mail server may not be running on 127.0.0.1:%d." % srv.port]))

    def test_configuration_as_the_server_reads_it(self):
        """trelkctl reads its configuration as the server does: the port and
        the password directory from an #include file, a long line whole
        (its tail is no smtp_port line of its own), a domain block's keys
        apart."""
        srv = self.admin()
        os.mkdir(os.path.join(srv.tmp, "ctl"))
        other = os.path.join(srv.tmp, "ctl", "ctl.conf")
        with open(other, "w") as f:
            f.write("# " + "x" * 253 + "smtp_port 1\n#include " + srv.conf + "\n"
                    "domain other.example\nprefix ot\ndrop_path %s\nto_ip 10.0.0.9\nsmtp_port 2\n"
                    "work_path /nonexistent\nend_domain\n" % srv.dirs["drop"])
        rc, out = self.ctl(srv, "queue_count", conf=other)
        self.assertEqual(rc, 0, out)
        self.assertIn("+OK 0 q-files found", out)

    def virtual_admin(self):
        """A manager's server with the virtual user bob, who is the sysadmin
        and so gets the local postmaster's mail."""
        srv = self.server()
        save_pass(srv)
        pw = srv.users_file(["bob:x:43210:43210::/nonexistent:/bin/sh"], owner=43210)
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"], "vdomain_passwd virt.example " + pw,
                        "sysadmin bob@virt.example"])
        srv.start()
        return srv

    def bob(self, srv):
        box = mailbox.mbox(srv.path("drop", "vd_bob"), create=False)
        try:
            return list(box)
        finally:
            box.close()

    def test_script_mode(self):
        srv = self.virtual_admin()
        script = os.path.join(srv.tmp, "play.msc")
        with open(script, "w") as f:
            f.write("HELO client.example\nMAIL FROM:<a@else.example>\nRCPT TO:<bob@virt.example>\nDATA\n"
                    "Subject: scripted\n\nscript body\n.\n#NOOP\nQUIT\n")
        rc, out = self.ctl(srv, script)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out[0].startswith("220 "), out)
        sends = [l for l in out if l.startswith("Send") or l.startswith("Sent")]
        self.assertEqual(sends, ["Send (HELO client.example)", "Send (MAIL FROM:<a@else.example>)",
                                 "Send (RCPT TO:<bob@virt.example>)", "Send (DATA)", "Send (.)", "Sent: NOOP",
                                 "Send (QUIT)"])
        self.assertEqual(len([l for l in out if l.startswith("221 ")]), 1, out)
        self.assertIn("250 Command DATA Processed mail data Ok", out)
        self.assertEqual([m["Subject"] for m in self.bob(srv)], ["scripted"])
        self.assertIn("script body", self.bob(srv)[0].get_payload())
        rc, out = self.ctl(srv, os.path.join(srv.tmp, "missing.msc"))
        self.assertEqual((rc, out[1:]), (1, ["Cannot open scriptfile %s:No such file or directory"
                                             % os.path.join(srv.tmp, "missing.msc")]))

    def test_raw_test_mode(self):
        srv = self.virtual_admin()
        raw = os.path.join(srv.tmp, "body.bin")
        # (body, the reply to the end marker): the bytes go unchanged, so a
        # bare line feed reaches the server and is refused there; a body
        # without a final line end still gets its end marker on a line.
        cases = [
            (b"Subject: raw test\r\n\r\n" + b"x" * 3000 + b"\r\nno final line end",
             "250 Command DATA Processed mail data Ok"),
            (b"Subject: bare\r\n\r\nfirst line\nsecond\r\n", "550 Message refused: bare CR or LF in message data"),
        ]
        for body, want in cases:
            with self.subTest(want=want):
                with open(raw, "wb") as f:
                    f.write(body)
                rc, out = self.ctl(srv, raw)
                self.assertEqual(rc, 0, out)
                sends = [l for l in out if l.startswith("Send")]
                self.assertEqual(sends, ["Send (EHLO trelkctl.test)", "Send (MAIL FROM:<>)",
                                         "Send (RCPT TO:<postmaster>)", "Send (DATA)", "Send (.)", "Send (QUIT)"])
                self.assertEqual(out[out.index("Send (.)") + 1], want)
        got = self.bob(srv)
        self.assertEqual([m["Subject"] for m in got], ["raw test"])
        self.assertIn("x" * 3000 + "\nno final line end", got[0].get_payload())

    def test_raw_test_mode_refused(self):
        """A server that refuses the recipient, and so the DATA, gets no
        body lines taken for commands: the tool goes on to QUIT."""
        from e2e import ThreadedServer

        class Refuser(ThreadedServer):
            def session(self, conn, sess):
                f = conn.makefile("rb")
                conn.sendall(b"220 refuser\r\n")
                replies = {"EHLO": b"250-refuser\r\n250 PIPELINING\r\n", "RCPT": b"550 5.1.1 no postmaster\r\n",
                           "DATA": b"503 5.5.1 no valid recipients\r\n", "QUIT": b"221 bye\r\n"}
                for raw in f:
                    line = raw.decode("latin-1").rstrip("\r\n")
                    sess["commands"].append(line)
                    verb = line.split(" ")[0].split(":")[0].upper()
                    conn.sendall(replies.get(verb, b"250 ok\r\n"))
                    if verb == "QUIT":
                        return

        srv = self.server()
        fake = Refuser("127.0.0.1", 0)
        self.addCleanup(fake.close)
        raw = os.path.join(srv.tmp, "body.bin")
        with open(raw, "wb") as f:
            f.write(b"Subject: raw\r\n\r\nQUIT\r\nbody\r\n")
        conf = os.path.join(srv.tmp, "refuser.conf")
        with open(conf, "w") as f:
            f.write("smtp_port %d\n" % fake.port)
        rc, out = self.ctl(srv, raw, conf=conf)
        self.assertEqual(rc, 0, out)
        self.assertEqual([l for l in out if l.startswith("Send")],
                         ["Send (EHLO trelkctl.test)", "Send (MAIL FROM:<>)", "Send (RCPT TO:<postmaster>)",
                          "Send (DATA)", "Send (QUIT)"])
        self.assertIn("503 5.5.1 no valid recipients", out)
        self.assertTrue(th.wait_for(lambda: fake.sessions and fake.sessions[0]["closed"], 10))
        self.assertEqual(fake.sessions[0]["commands"],
                         ["EHLO trelkctl.test", "MAIL FROM:<>", "RCPT TO:<postmaster>", "DATA", "QUIT"])

    def test_testrcpt(self):
        srv = self.virtual_admin()
        rc, out = self.ctl(srv, "testrcpt", "bob@virt.example")
        self.assertEqual(rc, 0, out)
        i = out.index("+DATA")
        self.assertTrue(out[i + 1].startswith("bob@virt.example: bob*"), out)
        self.assertEqual(out[i + 2], "+OK")
        self.assertTrue(out[-1].startswith("221 "), out)
        rc, out = self.ctl(srv, "testrcpt", "nobody@virt.example")
        self.assertEqual(out[out.index("+DATA") + 1], "No valid address")
        rc, out = self.ctl(srv, "testrcpt")
        self.assertEqual((rc, out), (0, ["Need a recipient to test"]))

    def test_help_and_usage(self):
        usage = "Usage: trelkctl [-p port] [-n dom] [-i configfile] command [parameters]"
        for args in (["-help"], ["-H", "x", "status"], ["help"], ["?"]):
            with self.subTest(args=args):
                p = subprocess.run([TRELKCTL] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(p.returncode, 0)
                lines = p.stdout.splitlines()
                self.assertEqual(lines[1], usage)
                self.assertIn("file.msc   Sends the scriptfile file.msc to the mail server", lines)
        p = subprocess.run([TRELKCTL, "-p"], capture_output=True, text=True, timeout=10)
        self.assertEqual((p.returncode, p.stdout), (0, usage + "\n"))

    def test_no_password_file_without_terminal(self):
        srv = self.admin(password=None)
        rc, out = self.ctl(srv, "status")
        self.assertEqual(rc, 1)
        self.assertFalse(os.path.exists(srv.path("work", "ctlpass.dat")))
        self.assertFalse(srv.session_logged("Command from domain"))

    def test_wrong_password_file_is_refused(self):
        srv = self.admin()
        conf = os.path.join(srv.tmp, "other.conf")
        other = os.path.join(srv.tmp, "other") + "/"
        os.makedirs(other)
        self.assertEqual(save_ctlpass(other, "not-the-password"), 0)
        with open(conf, "w") as f:
            f.write("smtp_port %d\nwork_path %s\n" % (srv.port, other))
        rc, out = self.ctl(srv, "status", conf=conf)
        self.assertEqual((rc, out[1:]), (1, [REFUSED, "221 Command QUIT test.example Service closing "
                                                       "transmission channel to <unknown>"]))

if __name__ == "__main__":
    import unittest
    unittest.main()
