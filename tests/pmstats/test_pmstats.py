"""End-to-end tests of the POP manager client's two statistics reports,
run through the test driver pmstats_driver (which loads a configuration
and calls the report):

- the POP session report over fixture files of per-session lines: golden
  standard output and "pelmo.sum", several files, skipped lines, no
  sessions at all, names given without a directory, no matching file;
- the SMTP report over daily logs in the exact record texts: a golden run
  (groups, peaks, the bounce block, "%" in a domain, a bad "5/3" date,
  a 300-character word, millisecond dates, "deliver  date"), LogSummary.log,
  the -a/-n split, -d0, by user and by receiver, the rotated parts of a day
  read oldest first, a missing day, the help and the refusals;
- relative time frames and the turn of the year and 29 February under
  Debian's faketime;
- the SMTP report over the daily log that the real trelk wrote
  (oneline_stats true) while Python's smtplib sent a known mix: an AUTH
  PLAIN session, a null sender, several recipients, a local delivery and a
  remote one to an aiosmtpd recorder on 127.0.2.x reached through a
  gateway entry.
"""

import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("ORV_BUILD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
DRIVER = os.path.join(BUILD, "tests", "pmstats", "pmstats_driver")
FAKETIME = "/usr/bin/faketime"
# One zone for trelk, the reports and the test: the daily logs hold local times.
os.environ["TZ"] = "UTC"
time.tzset()

sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "e2e_send")))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "common")))
import e2e  # noqa: E402
import send_peers as sp  # noqa: E402
import trelk_harness as th  # noqa: E402


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="latin-1") as f:
        return f.read()


class Tree:
    """A work directory, a statistics directory and the configuration
    that names them; the manager password is set so that loading the
    configuration prints nothing."""

    def __init__(self, stats_dir=None):
        self.tmp = tempfile.mkdtemp(prefix="orv_pmstats_")
        self.work = os.path.join(self.tmp, "work")
        self.stats = stats_dir or os.path.join(self.tmp, "stats")
        os.makedirs(self.work)
        os.makedirs(self.stats, exist_ok=True)
        self.conf = os.path.join(self.tmp, "orvane.conf")
        with open(self.conf, "w") as f:
            f.write("work_path %s/\nstats_path %s\nhost_domain local.example\n" % (self.work, self.stats))
        assert e2e.save_ctlpass(self.work, "mgr-pw-1") == 0

    def put(self, name, text, where=None):
        path = os.path.join(where or self.stats, name)
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)
        return path

    def read(self, name, where=None):
        with open(os.path.join(where or self.stats, name), encoding="latin-1") as f:
            return f.read()

    def run(self, *args, fake=None):
        """(status, standard output) of one report; fake: a faketime date."""
        cmd = [DRIVER, "-i", self.conf] + list(args)
        if fake:
            cmd = [FAKETIME, fake] + cmd
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        env = dict(os.environ, ASAN_OPTIONS=asan)  # faketime is preloaded before the runtime
        p = subprocess.run(cmd, capture_output=True, env=env, timeout=60, cwd=self.tmp)
        assert b"AddressSanitizer" not in p.stderr and b"runtime error" not in p.stderr, p.stderr.decode()
        return p.returncode, p.stdout.decode("latin-1")

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class Case(unittest.TestCase):
    def tree(self, stats_dir=None):
        t = Tree(stats_dir)
        self.addCleanup(t.close)
        return t


# ------------------------------------------------------------- POP report

SESSIONS_DEC14 = """\
1000 1010 alice 10.0.0.1 2 5000
1600 1700 alice 10.0.0.2 0 0
2000 1990 bob 10.0.0.3 1 100
2000 2250 bob 10.0.0.3 0 0
3000 3100 carol 10.0.0.4 1
2100\t2150\tdave\t10.0.0.5\t0\t0
2200 2230 dave 2001:db8::1 1 2999
"""

SESSIONS_DEC15 = """\
1500 1520 alice 10.0.0.9 1 3000000000
1200 1300 Bob 10.0.0.5 3 1999
"""


def user_rows(out):
    """{name: [ip, delta, cons, contime, avecont, nmsgs, kbytes, lastcon]}."""
    rows = {}
    body = out.split("kbytes lastcon\n", 1)[1].split("Total connections", 1)[0]
    cols = [(37, 45), (45, 51), (51, 58), (58, 64), (64, 70)]  # fixed widths up to nmsgs
    for line in body.splitlines():
        name, ip = line[:20].strip(), line[20:37].strip()
        rows[name] = [ip] + [line[a:b].strip() for a, b in cols] + line[70:].split()
    return rows


class PopReport(Case):
    def test_one_file_golden_output_and_summary(self):
        t = self.tree()
        t.put("pelmoDec14.stats", SESSIONS_DEC14)
        rc, out = t.run("stats", "pelmoDec14")
        self.assertEqual(rc, 0, out)
        subst = lambda s: s.replace("{STATS}", t.stats).replace("{WORK}", t.work)
        self.assertEqual(out, subst(fixture("pop_report.out")))
        self.assertEqual(t.read("pelmo.sum"), fixture("pop_report.sum"))
        # the scratch file stays: one record per user
        self.assertEqual(os.path.getsize(os.path.join(t.work, "pmstats.tmp")), 3 * 76)

    def test_every_file_of_the_pattern_and_64_bit_bytes(self):
        t = self.tree()
        t.put("pelmoDec14.stats", SESSIONS_DEC14)
        t.put("pelmoDec15.stats", SESSIONS_DEC15)
        t.put("other.stats", "1 2 zed 10.9.9.9 1 1\n")
        rc, out = t.run("stats")
        self.assertEqual(rc, 0, out)
        self.assertIn("Analysis of PELMO %s/pelmo*.stats files\nPath=%s, names=pelmo*.stats\n"
                      % (t.stats, t.stats), out)
        self.assertEqual(sorted(re.findall(r"\nProcessing (\S+)\nAdding users \.*", out)),
                         ["pelmoDec14.stats", "pelmoDec15.stats"])
        rows = user_rows(out)
        self.assertEqual(sorted(rows), ["Bob", "alice", "bob", "dave"])  # byte order, exact case
        self.assertEqual(list(rows), ["Bob", "alice", "bob", "dave"])
        # cons, contime, nmsgs, kbytes do not depend on the order of the files
        self.assertEqual([rows["alice"][i] for i in (2, 3, 5, 6)], ["3", "130", "3", "3000005"])
        self.assertEqual([rows["Bob"][i] for i in (2, 3, 5, 6)], ["1", "100", "3", "1"])
        self.assertIn("Total connections = 7\nTotal messages = 7\nTotal contime = 560.000000\n"
                      "Average connection time = 80.00\n", out)
        self.assertIn("4 active users\n", out)
        self.assertIn("Total contime = 560\nAverage connection time = 80\n", t.read("pelmo.sum"))

    def test_no_sessions_prints_zero_averages(self):
        t = self.tree()
        t.put("pelmoDec16.stats", "1000 900 alice 10.0.0.1 1 1\n1 2 three words\n\n")
        rc, out = t.run("stats", t.stats + "/pelmoDec16")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith("Total connections = 0\nTotal messages = 0\nTotal contime = 0.000000\n"
                                     "Average connection time = 0.00\n"
                                     "Average/peak no msgs connection time = 0.00 / 0\n0 active users\n"), out)
        self.assertTrue(t.read("pelmo.sum").endswith("Average connection time = 0\n"
                                                     "Average/peak no msgs connection time = 0 / 0\n"
                                                     "0 active users\n"))

    def test_failures(self):
        t = self.tree()
        rc, out = t.run("stats", "pelmoJan01")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "Analysis of PELMO {0}/pelmoJan01.stats files\nPath={0}, names=pelmoJan01.stats\n"
                              "no files match {{{0}/pelmoJan01.stats}} \n".format(t.stats))
        self.assertFalse(os.path.exists(os.path.join(t.stats, "pelmo.sum")))
        # a "." from the third character on (here in a directory name) keeps ".stats" off
        d = os.path.join(t.tmp, "v1.2")
        os.makedirs(d)
        t.put("day", "1000 1010 eve 10.0.0.1 1 1\n", where=d)
        rc, out = t.run("stats", d + "/day")
        self.assertEqual(rc, 0, out)
        self.assertIn("Processing day\n", out)
        self.assertIn("1 active users\n", out)
        self.assertTrue(os.path.exists(os.path.join(d, "pelmo.sum")))
        # the first listed file cannot be opened (a dangling link): the report stops there
        os.symlink(os.path.join(t.tmp, "nowhere"), os.path.join(t.stats, "pelmoDec20.stats"))
        rc, out = t.run("stats", "pelmoDec20")
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith("\nProcessing pelmoDec20.stats\nAdding users Cant open %s/pelmoDec20.stats\n"
                                     % t.stats), out)
        # the scratch file cannot be made: the report ends before any totals
        os.rename(t.work, t.work + ".gone")
        rc, out = t.run("stats", d + "/day")
        self.assertEqual(rc, 1)
        self.assertIn("can't open %s/pmstats.tmp - No such file or directory [error 2]\n" % t.work, out)
        self.assertNotIn("Total", out)


# ------------------------------------------------------------ SMTP report

def rec(action, date, sender, rcpt, size, extra=""):
    """One daily-log line in the SMTP server's record text."""
    word = {"received": "received ", "deliver": "deliver  ", "sent": "sent     ", "failed": "failed   ",
            "filtered": "filtered "}[action]
    tail = " auth (unknown)" if action in ("received", "deliver", "filtered") else ""
    return "%s %sdate %s from %s to %s rcpt <unknown> size %09d msgid m@x ipnum 127.0.0.1%s%s\n" % (
        date[:14], word, date, sender, rcpt, size, extra, tail)


MARCH5 = "".join([
    rec("received", "05/03 10:00:10", "<ann@a.example>", "<bob@b.example>", 1000),
    rec("received", "05/03 10:05:00.250", "<ann@a.example>", "<carl@b.example>", 2000,
        " authenticated ann"),
    rec("deliver", "05/03 10:05:01.999", "<ann@a.example>", "<carl@b.example>", 2000),
    rec("received", "5/3 10:06:00", "<x@y.example>", "<bob@b.example>", 1),
    rec("received", "05/03 10:11:00", "<>", "<bob@b.example>", 500, " " + "w" * 300),
    rec("deliver", "05/03 10:11:01", "<>", "bob", 500),
    rec("received", "05/03 10:20:00", "<dan@d%e.example>", "<far@remote.example>", 300),
    rec("sent", "05/03 10:25:00", "<dan@d%e.example>", "<far@remote.example>", 300),
    rec("failed", "05/03 10:30:00", "<ann@a.example>", "<gone@remote.example>", 700),
    rec("filtered", "05/03 10:31:00", "<ann@a.example>", "<bob@b.example>", 100, " filter rule 3 (spam)"),
    rec("received", "05/03 11:00:00", "<late@a.example>", "<bob@b.example>", 9),
])


def block(out, heading):
    """The eight count lines of one group's block, as lists of words."""
    i = out.index(heading + "\n") + len(heading) + 1
    return [l.split() for l in out[i:].split("\n")[:8]]


class SmtpReport(Case):
    def test_golden_run_and_summary_file(self):
        t = self.tree()
        t.put("ov0503.log", MARCH5)
        rc, out = t.run("statistics", "-dall", "3/5", "10.00.00", "to", "3/5", "11.00.00")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, fixture("smtp_report.out"))
        self.assertEqual(t.read("LogSummary.log"), out)

    def test_filters_and_groupings(self):
        t = self.tree()
        t.put("ov0503.log", MARCH5)
        frame = ["3/5", "to", "3/5", "11.00.00"]
        rc, out = t.run("statistics", "-a", "-dall", *frame)
        self.assertIn("Domain: a.example\n", out)
        self.assertEqual(out.count("Domain: "), 1)
        self.assertEqual(block(out, "Grand Total of Authenticated Users")[0][:2], ["Recieved:", "1"])
        rc, out = t.run("statistics", "-n", "-dall", *frame)
        g = block(out, "Grand Total of Non-Authenticated Users")
        self.assertEqual([r[1] for r in g[:4]], ["3", "1", "2", "1"])
        rc, out = t.run("statistics", "-d0", *frame)
        self.assertNotIn("Domain: ", out)
        self.assertNotIn("Bounce", out)
        self.assertTrue(out.endswith("Num Domains:0\n"), out)
        rc, out = t.run("statistics", "-u", "-r", "-dall", "-delv", "-p60", "-a3600", *frame)
        self.assertEqual(re.findall(r"User: (.*)\n", out),
                         ["carl@b.example", "bob@local.example", "gone@remote.example", "far@remote.example",
                          "bob@b.example"])  # equal counts: later names first
        self.assertEqual(block(out, "User: bob@local.example")[2][:4], ["Transfer:", "1", "0.09", "1"])  # 3600 s of 39600
        self.assertTrue(out.endswith("Peak Width:60s Denominator of Average:3600s Num Domains:5\n"), out)
        rc, out = t.run("statistics", "-d2", "-brecv", *frame)  # bytes: a 3000, bounces 500, d%e 300
        self.assertEqual(re.findall(r"^(Domain: .*|Bounce Notification Messages)$", out, re.M),
                         ["Domain: a.example", "Bounce Notification Messages"])
        self.assertTrue(out.endswith("Num Domains:2\n"), out)

    def test_parts_of_a_day_oldest_first_and_missing_days(self):
        t = self.tree()
        t.put("ov0603-2.log", rec("received", "06/03 09:00:00", "<a@p2.example>", "<b@x>", 1))
        t.put("ov0603-1.log", rec("received", "06/03 10:00:00", "<a@p1.example>", "<b@x>", 2).rstrip("\n"))
        t.put("ov0603.log", rec("received", "06/03 11:00:00", "<a@p0.example>", "<b@x>", 4))
        rc, out = t.run("statistics", "-dall", "3/6", "to", "3/6", "10.30.00")
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["p2.example", "p1.example"])
        self.assertNotIn("Cannot open", out)
        rc, out = t.run("statistics", "-dall", "-brecv", "3/5", "to", "3/7")
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["p0.example", "p1.example", "p2.example"])
        self.assertEqual(block(out, "Grand Total of All Domains")[4][:2], ["BytesRecv:", "7"])
        self.assertIn("ReadErrors: 0\n", out)
        self.assertEqual(re.findall(r"Error: Cannot open file (.*) for reading\n", out),
                         [t.stats + "/ov0503.log", t.stats + "/ov0703.log"])
        self.assertNotIn("Cannot open", t.read("LogSummary.log"))

    def test_missing_day_file_is_named_though_its_parts_are_read(self):
        t = self.tree()
        t.put("ov0603-2.log", rec("received", "06/03 09:00:00", "<a@p2.example>", "<b@x>", 1))
        t.put("ov0603-1.log", rec("received", "06/03 10:00:00", "<a@p1.example>", "<b@x>", 2))
        rc, out = t.run("statistics", "-dall", "3/6", "to", "3/7")
        self.assertEqual(rc, 0, out)
        self.assertEqual(re.findall(r"Error: Cannot open file (.*) for reading\n", out),
                         [t.stats + "/ov0603.log", t.stats + "/ov0703.log"])
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["p2.example", "p1.example"])
        self.assertNotIn("no one-line statistics records", out)

    def test_ordinary_log_lines_are_reported_as_such(self):
        t = self.tree()
        ordinary = "".join("Dec 06 10:%02d:00 [%d] trelk: accepted connection from 127.0.0.1\n" % (i, i)
                           for i in range(30))
        t.put("ov0603.log", ordinary)
        rc, out = t.run("statistics", "3/6", "to", "3/7")
        self.assertEqual(rc, 0, out)
        self.assertIn("ReadErrors: 30\n", out)
        self.assertIn("\nno one-line statistics records; set oneline_stats true in trelk\n", out)
        self.assertIn("no one-line statistics records; set oneline_stats true in trelk\n", t.read("LogSummary.log"))
        # one record among them: the report says nothing of the setting
        t.put("ov0603.log", ordinary + rec("received", "06/03 11:00:00", "<a@p0.example>", "<b@x>", 4))
        rc, out = t.run("statistics", "3/6", "to", "3/7")
        self.assertNotIn("no one-line statistics records", out)

    def test_help_and_refusals(self):
        t = self.tree()
        rc, out = t.run("statistics", "-HELP")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("Usage: pelmoctl statistics [flags] timeframe\n"), out)
        self.assertTrue(out.endswith("NB: Pelmoctl statistics requires that the setting, oneline_stats is set\n"
                                     "    to true in orvane.conf.\n"), out)
        self.assertEqual(len(out.splitlines()), 44)
        for args, want in [(["-px", "day"], "Invalid flag: see pelmoctl statistics -help\n"),
                           (["-d5x"], "Invalid flag: see pelmoctl statistics -help\n"),
                           (["fortnight"], "Invalid timeframe: see pelmoctl statistics -help\n"),
                           (["10.00", "to", "12.00"], "Invalid timeframe: see pelmoctl statistics -help\n")]:
            rc, out = t.run("statistics", *args)
            self.assertEqual((rc, out), (1, want), args)
        self.assertFalse(os.path.exists(os.path.join(t.stats, "LogSummary.log")))


# ------------------------------------------------------ under faketime

class RelativeFrames(Case):
    def test_turn_of_the_year(self):
        t = self.tree()
        t.put("ov3012.log", rec("received", "30/12 23:00:00", "<a@old.example>", "<b@x>", 1))
        t.put("ov0101.log", rec("received", "01/01 00:00:05", "<a@new.example>", "<b@x>", 1) +
              rec("received", "01/01 00:09:30", "<a@new.example>", "<b@x>", 1))
        t.put("ov0201.log", rec("received", "02/01 08:00:00", "<a@late.example>", "<b@x>", 1))
        rc, out = t.run("statistics", "-dall", "12/30", "to", "1/2", fake="2027-01-02 12:00:00")
        self.assertEqual(rc, 0, out)
        self.assertIn("Statistical analysis for time period: 00:00:00 12/30 to 00:00:00 13/02\n", out)
        self.assertEqual(re.findall(r"Error: Cannot open file (.*) for reading\n", out), [t.stats + "/ov3112.log"])
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["new.example", "old.example"])
        self.assertEqual(block(out, "Grand Total of All Domains")[0],
                         ["Recieved:", "3", "0.01", "2", "00:00:00", "13/01", "to", "00:10:00", "13/01"])

    def test_last_hour_so_far_today_and_week(self):
        t = self.tree()
        t.put("ov0606.log", rec("received", "06/06 23:10:00", "<a@early.example>", "<b@x>", 1) +
              rec("received", "06/06 23:30:00", "<a@in.example>", "<b@x>", 1))
        t.put("ov0706.log", rec("received", "07/06 00:10:00", "<a@in.example>", "<b@x>", 1) +
              rec("received", "07/06 00:25:00", "<a@future.example>", "<b@x>", 1))
        rc, out = t.run("statistics", "-dall", "hour", fake="2026-06-07 00:20:00")
        self.assertIn("Statistical analysis for time period: 23:20:00 06/06 to 00:20:", out)
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["in.example"])
        self.assertEqual(block(out, "Domain: in.example")[0][:2], ["Recieved:", "2"])
        rc, out = t.run("statistics", "-dall", fake="2026-06-07 00:20:00")
        self.assertIn("Statistical analysis for time period: 00:00:00 06/07 to 00:20:", out)
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["in.example"])
        self.assertEqual(block(out, "Domain: in.example")[0][:2], ["Recieved:", "1"])
        rc, out = t.run("statistics", "-dall", "week", fake="2026-06-07 00:20:00")
        self.assertEqual(len(re.findall(r"Error: Cannot open file", out)), 6)  # 31 May to 5 June
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["in.example", "early.example"])

    def test_29_february(self):
        t = self.tree()
        t.put("ov0103.log", rec("received", "01/03 09:00:00", "<a@march.example>", "<b@x>", 1))
        rc, out = t.run("statistics", "-dall", "day", fake="2028-03-01 09:30:00")
        self.assertIn("Statistical analysis for time period: 09:30:00 02/29 to 09:30:", out)
        self.assertIn("Warning: Cannot open file %s/ov2902.log for reading, Assuming non-leap year.\n" % t.stats,
                      out)
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["march.example"])
        t.put("ov2902.log", rec("received", "29/02 12:00:00", "<a@leap.example>", "<b@x>", 1))
        rc, out = t.run("statistics", "-dall", "day", fake="2027-03-01 09:30:00")
        self.assertIn("Statistical analysis for time period: 09:30:00 02/28 to 09:30:", out)
        self.assertIn("Error: Cannot open file %s/ov2802.log for reading\n" % t.stats, out)
        self.assertIn("Warning: %s/ov2902.log found. Including in analysis\n" % t.stats, out)
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["march.example", "leap.example"])


# ------------------------------------------------------- the real trelk

TRELK_ADDR = "127.0.2.160"
PEER_ADDR = "127.0.2.161"
ALICE_PW = "Al1ce-Stats-Pw"


class RealTrelkLogs(sp.SendCase):
    """trelk on 127.0.2.160 port 25 (the test's own network namespace) with
    the local domain virt.example (alice) and remote.example reached
    through a gateway entry to a recorder on 127.0.2.161."""

    tree = Case.tree

    def trelk(self):
        self.rec = self.recorder(PEER_ADDR)
        srv = self.relay(TRELK_ADDR, ["gateway remote.example %s:%d" % (PEER_ADDR, self.rec.port),
                                      "oneline_stats true", "show_ehlo auth"], start=False)
        pw = os.path.join(srv.tmp, "virt.passwd")
        with open(pw, "w") as f:
            f.write("alice:%s:1:1::/home/alice:/bin/sh\n" % e2e.crypt_hash(ALICE_PW))
        os.chown(pw, sp.OWNER, sp.OWNER)
        srv.start()
        return srv

    def send_mix(self, srv):
        """Three sessions: several recipients (one local, two remote), an
        AUTH PLAIN session to a remote recipient, a null sender to the
        local user."""
        msg = "From: <ann@client.example>\r\nSubject: mix %d\r\n\r\n%s\r\n"
        self.submit(srv, "<ann@client.example>", [sp.ALICE, "bob@remote.example", "carl@remote.example"],
                    msg % (1, "x" * 100))
        s = self.smtp(srv)
        s.ehlo(sp.CLIENT)
        s.user, s.password = sp.ALICE, ALICE_PW
        self.assertEqual(s.auth("PLAIN", s.auth_plain), (235, b"Authentication succeeded"))
        self.assertEqual(s.mail("<%s>" % sp.ALICE)[0], 250)
        self.assertEqual(s.rcpt("dave@remote.example")[0], 250)
        self.assertEqual(s.data((msg % (2, "y" * 2000)).encode())[0], 250)
        s.quit()
        self.submit(srv, "<>", [sp.ALICE], msg % (3, "z" * 10))

    def daily_log(self, srv, want):
        """The text of today's daily log once it holds the records of want
        ({action word: count}), read by a pattern of the test's own."""
        name = os.path.join(srv.dirs["log"], "ov%s.log" % time.strftime("%d%m"))

        def records():
            try:
                with open(name, encoding="latin-1") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            found = re.findall(r"^\d\d/\d\d \d\d:\d\d:\d\d (\w+) +date ", text, re.M)
            return text if all(found.count(k) == n for k, n in want.items()) else None

        text = th.wait_for(records, 30, step=0.2)
        self.assertTrue(text, "daily log %s lacks %r:\n%s" % (name, want, srv.log()[-3000:]))
        return text

    def test_report_on_logs_written_by_trelk(self):
        srv = self.trelk()
        self.send_mix(srv)
        self.assertTrue(self.rec.wait_messages(2), self.rec.transcript())
        log = self.daily_log(srv, {"received": 5, "deliver": 2, "sent": 3})
        self.assertEqual(len(re.findall(r" authenticated ", log)), 1)
        sizes = {k: sum(int(n) for n in re.findall(r"^.{15}%s +date .* size (\d+) " % k, log, re.M))
                 for k in ("received", "deliver", "sent")}
        time.sleep(1.1)  # a record of the very second of "now" lies at the finish, outside the frame
        t = self.tree(srv.dirs["log"])
        rc, out = t.run("statistics", "-dall", "-p90000", "day")
        self.assertEqual(rc, 0, out)
        grand = block(out, "Grand Total of All Domains")
        self.assertEqual([r[:2] for r in grand[:4]],
                         [["Recieved:", "5"], ["Sent:", "3"], ["Transfer:", "2"], ["Failed:", "0"]])
        self.assertEqual([r[3] for r in grand[:4]], ["5", "3", "2", "0"])  # one window holds them all
        self.assertEqual([int(r[1]) for r in grand[4:7]], [sizes["received"], sizes["sent"], sizes["deliver"]])
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["client.example", "virt.example"])
        bounce = block(out, "Bounce Notification Messages")
        self.assertEqual([r[1] for r in bounce[:4]], ["1", "0", "1", "0"])
        self.assertEqual([r[1] for r in block(out, "Domain: client.example")[:4]], ["3", "2", "1", "0"])
        self.assertEqual([r[1] for r in block(out, "Domain: virt.example")[:4]], ["1", "1", "0", "0"])
        self.assertIn("ReadErrors: 0\n", out)
        self.assertEqual(t.read("LogSummary.log"), out[out.index("Statistical analysis"):])

        rc, out = t.run("statistics", "-a", "-dall", "day")
        self.assertEqual(re.findall(r"Domain: (.*)\n", out), ["virt.example"])
        self.assertNotIn("Bounce", out)
        self.assertEqual([r[1] for r in block(out, "Grand Total of Authenticated Users")[:4]], ["1", "0", "0", "0"])
        rc, out = t.run("statistics", "-n", "-dall", "day")
        self.assertEqual([r[1] for r in block(out, "Grand Total of Non-Authenticated Users")[:4]],
                         ["4", "3", "2", "0"])
        rc, out = t.run("statistics", "-r", "-u", "-dall", "-delv", "day")
        users = re.findall(r"User: (.*)\n", out)
        self.assertEqual(users[0], sp.ALICE)
        self.assertEqual(sorted(users), sorted([sp.ALICE, "bob@remote.example", "carl@remote.example",
                                                "dave@remote.example"]))
        self.assertEqual([r[1] for r in block(out, "User: " + sp.ALICE)[:4]], ["2", "0", "2", "0"])


if __name__ == "__main__":
    th.in_own_netns()
    unittest.main(verbosity=2)
