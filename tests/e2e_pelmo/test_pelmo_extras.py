"""End-to-end tests of the POP3 server's greeting template and session
statistics: the real pelmo (the server of test_pelmo.py, in network and
mount namespaces of its own) is spoken to with poplib; the greeting's "$"
macros are expanded once each, and every session that logged in leaves one
line in the day's statistics file, with QUIT or without."""

import os
import poplib
import re
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_pelmo as tp  # noqa: E402

DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z][a-z] \d{4} \d\d:\d\d:\d\d [+-]\d{4}"


class Greeting(unittest.TestCase):
    def test_macros(self):
        cases = [
            # template, extra configuration, expected greeting (a regular expression)
            ("$HOST ready $DATE", "", r"\+OK mail\.test ready " + DATE),
            ("$admin $ADMIN $VERSION", "sysadmin boss@mail.test",
             r"\+OK \$admin boss@mail\.test " + re.escape(version())),
            ("$ADMIN alone", "", r"\+OK \$ADMIN alone"),
            ("from $WHOIP ($WHONAME) $ $$HOST $HOSTX", "", r"\+OK from 127\.0\.0\.1 \(127\.0\.0\.1\) \$ \$mail\.test "
             r"mail\.testX"),
            # inserted text is never expanded again
            ("$ADMIN", "sysadmin $HOST@mail.test", r"\+OK \$HOST@mail\.test"),
            ("x" * 600, "", r"\+OK x{505}"),
        ]
        for tmpl, extra, want in cases:
            with self.subTest(template=tmpl[:40]):
                srv = tp.Server("pop_welcome %s\n%s" % (tmpl, extra)).wait_ready()
                try:
                    c = tp.Raw(srv.port)
                    self.assertRegex(c.line(), "^%s$" % want)
                    c.close()
                finally:
                    srv.stop()


def version():
    with open(os.path.join(os.environ.get("ORV_SOURCE", "."), "orvanev.h")) as f:
        return re.search(r'#define ORVANE_VERSION "([^"]+)"', f.read()).group(1)


class Statistics(unittest.TestCase):
    def test_one_line_per_logged_in_session(self):
        srv = tp.Server().wait_ready()
        stats = srv.path("stats")
        os.makedirs(stats)
        with open(srv.conf, "a") as f:
            f.write("stats_path %s/\n" % stats)
        srv.proc.send_signal(1)  # the hang-up signal re-reads the configuration
        srv.wait_log("SIGHUP")
        try:
            t0 = int(time.time())
            p = poplib.POP3("127.0.0.1", srv.port, timeout=20)
            p.user("alice@example.test")
            p.pass_("alice-pw")
            p.quit()
            p = poplib.POP3("127.0.0.1", srv.port, timeout=20)  # no login: no line
            p.user("alice@example.test")
            p.quit()
            c = tp.Raw(srv.port)  # logged in, then the connection drops
            c.line()
            c.cmd("USER alice@example.test")
            c.cmd("PASS alice-pw")
            c.close()
            time.sleep(1)
            names = [time.strftime("pelmo%b%d.stats", time.localtime(t)) for t in (t0, time.time())]
            path = os.path.join(stats, names[-1])
            stop_keep(srv)
            with open(path) as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 2, lines)
            for line in lines:
                login, logout, user, ip, msgs, size = line.split(" ")
                self.assertTrue(t0 - 1 <= int(login) <= int(logout) <= time.time() + 1, line)
                # the login name: the domain's drop prefix and the user
                self.assertEqual((user, ip, msgs, size), ("ex_alice", "127.0.0.1", "0", "0"), line)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
            self.assertIn("Using stats file %s" % path, srv.output())
        finally:
            srv.stop()


def stop_keep(srv):
    """Stops the server by its exit marker, keeping its tree."""
    with open(srv.path("sentrel", "pelmo.exit"), "w"):
        pass
    srv.proc.wait(10)


if __name__ == "__main__":
    tp.enter_namespaces()
    unittest.main(verbosity=2)
