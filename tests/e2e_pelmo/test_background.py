"""The POP3 server's background work end to end, with the real pelmo under
faketime (its clock runs fast) and the stand-in external authenticator:
- an expiry run started by the expire_mins timer goes through the slave
  pool (vassel, itself run 400 days ahead) user by user, removes the mail
  that entered the store before, keeps the mail that arrives at expiry
  time whatever the Date: headers say, writes the summary line, and the
  user reads the notice with poplib;
- the minute tick saves the user index at the first tick and then at least
  60 minutes apart, and clears the authentication cache when the day
  changes;
- the `regular` schedule runs real manager commands at matching minutes
  only (a range a-a matches a alone), their replies reach no client, a
  scheduled RELOAD that lengthens the list lets the minute's other
  commands run and the new ones from the next tick, and
  the status report goes to the log every `log_status` minutes with data
  logging on;
- EXPIRE through the manager channel starts a run through the slave
  pool, a second EXPIRE during it is ignored, PROFILE after PROFINIT
  shows the table."""

import calendar
import email
import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("ORV_SOURCE", ".")
BUILD = os.environ.get("ORV_BUILD", "build")
sys.path.insert(0, os.path.join(SOURCE, "tests", "common"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "store"))
import e2e  # noqa: E402
import store_reader as sr  # noqa: E402

FAKE = os.path.join(SOURCE, "tests", "extauth", "fake_authent.py")
VASSEL = os.path.abspath(os.path.join(BUILD, "slave", "vassel"))
FAKETIME = shutil.which("faketime")


class Server(e2e.PopServer):
    """pelmo under faketime with a fake clock setting, authenticating with the
    stand-in authenticator; drops in drop/, stores in bins/."""

    def __init__(self, clock, extra=""):
        super().__init__("orv_pelmo_bg_", ("work", "log", "drop", "sentrel", "bins"))
        process = "%s %s %s %s" % (sys.executable, FAKE, self.path("authent.log"), self.path("drop"))
        self.write_conf(["authent_method external", "authent_process %s" % process, "authent_timeout 3000",
                         "bin_path %s/bins/" % self.tree, "sysadmin postmaster@mail.test", extra])
        self.out = open(self.path(self.stdout_name), "w+")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, TZ="UTC", ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        self.proc = subprocess.Popen([FAKETIME, "-f", clock, e2e.PELMO, "-foreground", "-i", self.conf,
                                      "-port", str(self.port)], stdout=self.out, stderr=subprocess.STDOUT, env=env)

    def wait_log(self, pattern, seconds=40):
        """The first match of the regular expression in the output, or None."""
        deadline = time.time() + seconds
        while True:
            m = re.search(pattern, self.output(), re.M)
            if m or time.time() > deadline:
                return m
            time.sleep(0.2)


def s_missing():
    return os.path.join(BUILD, "no-such-slave")


def mbox_msg(subject, date, body):
    return (b"From x@y.example Thu Nov 24 18:22:48 1986\nFrom: x@y.example\nSubject: %s\nDate: %s\n\n%s\n\n"
            % (subject, date, body))


class ServerCase(unittest.TestCase):
    """Starts the server under a fake clock; it is closed after the test."""

    def server(self, clock, extra=""):
        s = Server(clock, extra).wait_ready(20)
        self.addCleanup(s.close)
        return s


@unittest.skipUnless(FAKETIME, "faketime is not installed")
class Background(ServerCase):

    def test_expiry_run_through_the_slave_pool(self):
        # The slave runs 400 days ahead (started with an empty environment:
        # env gives a sanitizer build the option it needs under faketime).
        # Its script is made executable only after the first logins: while
        # there is no slave program the server bursts the drops itself, at
        # its own clock, so that the mail is old when the slave looks.
        d = tempfile.mkdtemp(prefix="orv_pelmo_bg_slave_")
        self.addCleanup(shutil.rmtree, d, True)
        slave = os.path.join(d, "slave.sh")
        with open(slave, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/env ASAN_OPTIONS=verify_asan_link_order=0 %s -f +400d %s \"$@\"\n"
                    % (FAKETIME, VASSEL))
        os.chmod(slave, 0o644)
        s = self.server("+0 x60", "slave_number 2\nslave_burst_size 100000000\nlog_slaves true\n"
                                  "slave_process %s\nexpire_mins 5\nexpire_size 200\nexpire_age 30" % slave)
        with open(s.path("drop", "alice"), "wb") as f:
            f.write(mbox_msg(b"future date", b"Fri, 01 Jan 2044 10:00:00 +0000", b"a" * 1500))
            f.write(mbox_msg(b"tiny", b"Tue, 15 Dec 98 10:00:00 -0500", b"t"))
        with open(s.path("drop", "bob"), "wb") as f:
            f.write(mbox_msg(b"bob one", b"Sun, 27 Dec 2026 10:00:00 +0000", b"b" * 2500))
        # Both log in (the server bursts their drops) and leave.
        self.assertEqual(e2e.pop_login(s.port, "alice", "alice-pw"), "+OK alice has 2 mail messages")
        self.assertEqual(e2e.pop_login(s.port, "bob", "bob-pw"), "+OK bob has 1 mail messages")
        sizes = [sr.read_msg_idx(s.path("bins", u + ".bin", "msg.idx"))[4][0]["size"] for u in ("alice", "bob")]
        kbytes = sum(int(n / 1000.0 + 0.5) for n in sizes)
        os.chmod(slave, 0o755)
        # New mail arrives before the run, dated long ago.
        with open(s.path("drop", "alice"), "ab") as f:
            f.write(mbox_msg(b"new mail", b"Tue, 15 Dec 98 10:00:00 -0500", b"n" * 300))
        m = s.wait_log(r"Expire complete: removed (\d+) messages (\d+) bytes from (\d+)/(\d+) users")
        self.assertIsNotNone(m, s.output()[-3000:])
        self.assertEqual(m.groups(), ("2", str(kbytes), "2", "2"))
        out = s.output()
        self.assertRegex(out, r"Expire of 2 users size>200 age>30 started")
        self.assertIn("slave expire request 'expire %s alice size 200 age 30\n' to channel" % s.path("drop", "alice"),
                      out)
        self.assertRegex(out, r"Expire OK: Deleted 1 msgs")
        with open(s.path("log", "slavelog.log")) as f:
            self.assertRegex(f.read(), r"schan_spawn\(\): slave request 'expire %s bob size 200 age 30' to channel \d"
                             % re.escape(s.path("drop", "bob")))
        # Alice reads what is left and the notice.
        p = poplib.POP3("127.0.0.1", s.port, timeout=20)
        p.user("alice")
        self.assertEqual(p.pass_("alice-pw"), b"+OK burst ok alice has 3 msgs")  # now by the slave
        msgs = [email.message_from_bytes(b"\n".join(p.retr(i)[1])) for i in (1, 2, 3)]
        p.quit()
        self.assertEqual([m["Subject"] for m in msgs], ["tiny", "new mail", "Expiry of old mail"])
        notice = msgs[2]
        self.assertEqual((notice["To"], notice["From"]), ("alice", "postmaster@mail.test"))
        body = notice.get_payload()
        self.assertIn("Your e-mail account contained 1 old message, which has been expired.", body)
        self.assertIn("From: x@y.example Subject: future date Date: Fri, 01 Jan 2044 10:00:00 +0000", body)
        self.assertNotIn("new mail", body)
        # Bob's store is empty; his notice waits in the working copy.
        self.assertEqual(sr.read_msg_idx(s.path("bins", "bob.bin", "msg.idx"))[2], 0)
        with open(s.path("drop", "bob.old"), "rb") as f:
            self.assertIn(b"Subject: bob one", f.read())
        # The summary of a run with nothing left to remove follows.
        self.assertIsNotNone(s.wait_log(r"Expire complete: removed 0 messages 0 bytes from \d/2 users"))
        self.assertIsNone(s.proc.poll())

    def test_users_at_work_are_barred_one_slot_each(self):
        fake = os.path.join(SOURCE, "tests", "e2e_pelmo", "fake_expire_slave.py")
        s = self.server("+0 x60", "slave_number 3\nslave_burst_size 100000000\nslave_timeout 30\n"
                                  "slave_process %s %s\nexpire_mins 2" % (sys.executable, fake))
        for user in ("held1", "held2", "bad"):
            self.assertEqual(e2e.pop_login(s.port, user, user + "-pw"), "+OK %s has 0 mail messages" % user)
        def requests():
            try:
                with open(s.path("requests.log")) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        self.assertTrue(e2e.wait_for(lambda: requests().count("expire ") == 3, 30), s.output()[-2000:])
        self.assertIn("expire %s held2 size 1000 age 366\n" % s.path("drop", "held2"), requests())
        # Both users at work are refused, past the slave's time-out too.
        self.assertIsNotNone(s.wait_log(r"slave_poll: Timeout error for schan \d"))
        for user in ("held1", "held2"):
            self.assertEqual(e2e.pop_login(s.port, user, user + "-pw"), "-ERR Sorry %s currently disabled" % user)
        self.assertEqual(e2e.pop_login(s.port, "bad", "bad-pw"), "+OK bad has 0 mail messages")
        self.assertRegex(s.output(), r"Expire error, slave said: Expire error: no store here")
        open(s.path("release-held1"), "w").close()
        self.assertIsNotNone(s.wait_log(r"Expire OK: Deleted 1 msgs, 2 kbytes"))
        # Later runs ask for the user again, answered at once: a login may
        # meet one such short job, so it is tried a few times.
        self.assertTrue(e2e.wait_for(lambda: e2e.pop_login(s.port, "held1", "held1-pw") ==
                                     "+OK held1 has 0 mail messages", 10))
        self.assertEqual(e2e.pop_login(s.port, "held2", "held2-pw"), "-ERR Sorry held2 currently disabled")
        # The timer fires again while the run waits for held2: ignored.
        self.assertIsNotNone(s.wait_log(r"Expire start ignored, still running\. Up to 0 of 3$"))
        self.assertEqual(requests().count("expire "), 3)
        self.assertNotIn("Expire complete", s.output())
        open(s.path("release-held2"), "w").close()
        m = s.wait_log(r"Expire complete: removed (\d+) messages (\d+) bytes from (\d+)/(\d+) users")
        self.assertIsNotNone(m)
        self.assertEqual(m.groups(), ("2", "4", "2", "2"))
        self.assertTrue(e2e.wait_for(lambda: e2e.pop_login(s.port, "held2", "held2-pw") ==
                                     "+OK held2 has 0 mail messages", 10))
        self.assertIsNone(s.proc.poll())

    def test_run_without_a_slave_program_ends(self):
        s = self.server("+0 x60", "slave_number 2\nslave_process %s\nexpire_mins 1" % s_missing())
        self.assertEqual(e2e.pop_login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        self.assertIsNotNone(s.wait_log(r"Expire run abandoned at user 1 of 1: no slave process could be started"))
        self.assertIsNotNone(s.wait_log(r"Expire complete: removed 0 messages 0 bytes from 0/0 users"))
        self.assertEqual(e2e.pop_login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")

    def test_hourly_save_and_daily_cache_clear(self):
        s = self.server("@2026-12-27 23:30:00 x600")
        self.assertEqual(e2e.pop_login(s.port, "alice", "alice-pw"), "+OK alice has 0 mail messages")
        stamp = r"^(\d\d) (\d\d):(\d\d):(\d\d) \[-?\d+\] "

        def lines(pattern, n):
            deadline = time.time() + 60
            while True:
                found = re.findall(stamp + pattern, s.output(), re.M)
                if len(found) >= n or time.time() > deadline:
                    return found
                time.sleep(0.2)

        # The first tick clears the cache (day 0 before), the tick after
        # midnight (UTC) again.
        clears = lines(r"Info: Clearing user authentication cache (\d+)!=(\d+)$", 2)
        day = calendar.timegm((2026, 12, 27, 0, 0, 0)) // 86400
        self.assertEqual([c[4:] for c in clears[:2]], [(str(day), "0"), (str(day + 1), str(day))], clears)
        self.assertEqual(clears[0][:2], ("27", "23"))
        self.assertEqual(clears[1][:2], ("28", "00"))
        # Saves of the user index: at the first tick, then an hour or more apart.
        saves = lines(r"Debug: Sorting users array before save$", 3)
        secs = [((int(d) - 27) % 31) * 86400 + int(h) * 3600 + int(mi) * 60 + int(se) for d, h, mi, se in saves]
        self.assertGreaterEqual(len(secs), 3, saves)
        # The first save comes with the first tick, not an hour later (at
        # 600 times the real rate a slow start moves it by some minutes).
        self.assertLess(secs[0], 24 * 3600)
        # The log stamps are whole seconds read after the save is decided; at
        # 600 times the real rate a millisecond of scheduling shifts a stamp by
        # most of a second, so an hour may show as 3599 s.
        for a, b in zip(secs, secs[1:]):
            self.assertGreaterEqual(b - a, 3599, saves)
            self.assertLess(b - a, 2 * 3600, saves)
        with open(s.path("work", "users.idx"), "rb") as f:
            self.assertIn(b"alice\0", f.read())


def manager(port, command, password="mgr-secret-1"):
    """The reply lines of one manager command (XTRAUTH, PELMOXTRA, QUIT)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s, s.makefile("rb") as f:
        assert f.readline().startswith(b"+OK")
        s.sendall(b"XTRAUTH\r\n")
        word, token = f.readline().decode().split()
        assert word == "token", word
        s.sendall(("PELMOXTRA %d %s\r\nQUIT\r\n" % (e2e.lib_hash(password, int(token)), command)).encode())
        lines = [l.decode("latin-1").rstrip("\r\n") for l in f.readlines()]
    if lines and lines[-1] == "+OK bye":
        lines.pop()
    return lines


@unittest.skipUnless(FAKETIME, "faketime is not installed")
class Scheduled(ServerCase):
    def test_schedule_runs_manager_commands(self):
        # Ten times the real speed from 10:00 UTC: a minute tick every six
        # seconds, all in hour 10.
        s = self.server("@2026-12-27 10:00:10 x10", "log_data true\nlog_status 1\n"
                        "manager_ip_address 127.0.0.1\n"
                        "regular * 10 disable bob\nregular 0-59 9-9 disable carol\n"
                        "regular 0-59 11 disable dave\nregular * * STATUS\nregular * * LISTCURRENT\n"
                        "regular * * PROFILE")
        self.assertIsNotNone(s.wait_log(r"executing regular pelmoctl command \{disable bob\}$"), s.output()[-3000:])
        self.assertEqual(e2e.pop_login(s.port, "bob", "bob-pw"), "-ERR Sorry bob currently disabled")
        # A session open across later ticks gets only its own replies.
        c = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        self.addCleanup(c.close)
        f = c.makefile("rb")
        self.assertTrue(f.readline().startswith(b"+OK"))
        c.sendall(b"USER alice\r\nPASS alice-pw\r\n")
        self.assertTrue(f.readline().startswith(b"+OK"))
        self.assertEqual(f.readline(), b"+OK alice has 0 mail messages\r\n")
        stamped = r"^\d\d (\d\d):(\d\d):(\d\d) \[-?\d+\] \w+: "  # lines of the log file
        runs = lambda: len(re.findall(stamped + r"executing regular pelmoctl command \{LISTCURRENT\}$", s.output(),
                                      re.M))
        seen = runs()
        self.assertTrue(e2e.wait_for(lambda: runs() >= seen + 2, 30), s.output()[-3000:])
        c.settimeout(1)
        with self.assertRaises(socket.timeout):
            c.recv(100)
        c.sendall(b"STAT\r\n")
        c.settimeout(20)
        self.assertEqual(f.readline(), b"+OK 0 0\r\n")
        out = s.output()
        # Hours 9-9 and 11 do not match hour 10: never run, carol and dave
        # log in.
        self.assertIn("added command {disable carol}", out)
        self.assertNotIn("executing regular pelmoctl command {disable carol}", out)
        self.assertNotIn("executing regular pelmoctl command {disable dave}", out)
        self.assertEqual(e2e.pop_login(s.port, "carol", "carol-pw"), "+OK carol has 0 mail messages")
        self.assertEqual(manager(s.port, "LISTDISABLED"), ["+OK 1 disabled users:", "User bob disabled", "."])
        # The status report reaches the log at the first tick and a minute
        # or more after, as plain lines (the scheduled STATUS writes to its
        # slot: data lines " <- ", dropped).
        out = s.output()
        reports = re.findall(stamped + r"PELMO uptime = ", out, re.M)
        self.assertGreaterEqual(len(reports), 2, out[-3000:])
        self.assertRegex(out, "(?m)" + stamped + r" <- PELMO uptime = ")
        self.assertIsNone(s.proc.poll())

    def test_scheduled_reload_replaces_the_list_between_ticks(self):
        # From minute 1 a RELOAD (the last value, so run first) reads a
        # configuration with a longer list; the rest of that minute's
        # commands still run, the new ones from the next tick.
        s = self.server("@2026-12-27 10:00:10 x10", "manager_ip_address 127.0.0.1\n"
                        "regular 1-59 10 disable erin\nregular 1-59 10 RELOAD")
        self.assertEqual(e2e.pop_login(s.port, "erin", "erin-pw"), "+OK erin has 0 mail messages")
        with open(s.conf, "a") as f:
            f.write("\n" + "".join("regular 0-0 0 LISTDISABLED %d\n" % i for i in range(12)))
            f.write("regular * 10 disable frank\n")
        self.assertIsNotNone(s.wait_log(r"Pelmo configuration file reloaded"), s.output()[-3000:])
        self.assertTrue(e2e.wait_for(lambda: e2e.pop_login(s.port, "frank", "frank-pw") ==
                                     "-ERR Sorry frank currently disabled", 30), s.output()[-3000:])
        self.assertEqual(e2e.pop_login(s.port, "erin", "erin-pw"), "-ERR Sorry erin currently disabled")
        self.assertIsNone(s.proc.poll())

    def test_expire_and_profile_through_the_manager(self):
        fake = os.path.join(SOURCE, "tests", "e2e_pelmo", "fake_expire_slave.py")
        s = self.server("+0", "manager_ip_address 127.0.0.1\nslave_number 2\nslave_burst_size 100000000\n"
                              "slave_timeout 60\nslave_process %s %s" % (sys.executable, fake))
        self.assertEqual(e2e.pop_login(s.port, "held1", "held1-pw"), "+OK held1 has 0 mail messages")
        self.assertEqual(manager(s.port, "EXPIRE size 5 age 6"), ["+OK expire with size>5 and age>6 started"])
        self.assertIsNotNone(s.wait_log(r"Expire of 1 users size>5 age>6 started"), s.output()[-3000:])
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(s.path("requests.log")), 20))
        self.assertEqual(manager(s.port, "EXPIRE size 1 age 1"), ["+OK expire with size>1 and age>1 started"])
        self.assertIsNotNone(s.wait_log(r"Expire start ignored, still running\. Up to 0 of 1$"))
        open(s.path("release-held1"), "w").close()
        m = s.wait_log(r"Expire complete: removed (\d+) messages (\d+) bytes from (\d+)/(\d+) users")
        self.assertIsNotNone(m, s.output()[-3000:])
        self.assertEqual(m.groups(), ("1", "2", "1", "1"))
        with open(s.path("requests.log")) as f:
            self.assertEqual(f.read(), "expire %s held1 size 5 age 6\n" % s.path("drop", "held1"))
        self.assertEqual(manager(s.port, "PROFINIT"), [])
        e2e.pop_login(s.port, "held1", "held1-pw")
        table = manager(s.port, "PROFILE")
        self.assertEqual(table[0], "%16s %7s %6s %4s %9s %9s %8s %10s" % (
            "Command", "Calls", "%T", "%CPU", "Average", "Ave cpu", "Peak", "Peak cpu"))
        self.assertTrue(table[1:], table)
        for row in table[1:]:
            self.assertRegex(row, r"^ {0,15}\S.* +[1-9]\d* +\d+\.\d% +\d+\.\d% ")


if __name__ == "__main__":
    unittest.main()
