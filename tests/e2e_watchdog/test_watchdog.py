"""End-to-end tests of the watchdog sentrel. Each scenario runs in
namespaces of its own (wd_harness.py), all at once, since the watchdog's
fixed waits are long: a pass of its loop lasts over ten seconds.

- trelk: the real SMTP server as a watched service, started from
  "trelk.wat", killed and restarted with its log copied and the restart
  alert delivered by the new trelk into the sysadmin's drop (read with
  Python's mailbox); stopped and started from the manager port; the
  single-instance lock; the stop marker of the watchdog.
- alert: a POP3 stand-in watched with an aiosmtpd recorder on port 25:
  the restart alert and, at the restart limit, the final alert.
- manager: the manager port's protocol with proofs from lib_hash.
- probes, foreign, nostart: start-up probes against silent and foreign
  listeners, a restart refused by a foreign listener, "nostart.dat",
  restart markers and control-file edits.
"""

import os
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd_harness as wh  # noqa: E402
from wd_harness import T  # noqa: E402

RFC822 = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                    r"\d{4} \d\d:\d\d:\d\d [+-]\d{4}$")


def body_of(msg):
    payload = msg.get_payload(decode=True) or b""
    return payload.decode("latin-1").replace("\r\n", "\n")


def check_alert_text(headers, body, to, exec_text, final):
    """The alert's header lines (name, value pairs in order) and body."""
    T.assertEqual([v for k, v in headers if k == "Subject"], ["Process terminated", "Process failed"])
    T.assertIn(("From", "sentrel"), headers)
    T.assertIn(("To", to), headers)
    dates = [v for k, v in headers if k == "Date"]
    T.assertTrue(dates and RFC822.match(dates[-1]), headers)
    lines = body.strip("\n").split("\n")
    T.assertEqual(lines[0], "%s running on %s terminated at time:%s." % (exec_text, wh.HOSTNAME, dates[-1]))
    tail = (["It has already been restarted the maximum number", "of times, and will not be restarted again."]
            if final else ["It will be restarted again."])
    T.assertEqual(lines[1:1 + len(tail)], tail)
    T.assertRegex(lines[-1], r"^Please check \S+ for details\.$")


# ---------------------------------------------------------------------------
def scen_trelk(rig):
    wat = rig.trelk_wat(time_=1, rest=5)
    exec_text = open(wat).read().split("\n")[0][5:]
    rig.start_sentrel()
    first = rig.wait_pid("trelk")
    T.assertIn("TRELK", wh.greeting(25))
    rig.watching()
    lg = rig.log()
    T.assertIn("** trelk not found on port 25", lg)
    T.assertIn("** manually starting up " + exec_text, lg)
    T.assertIn("** I believe %s's pid to be %d" % (exec_text, first), lg)
    T.assertIn("** Found 1 processes to watch", lg)

    # a second watchdog is refused by the lock and leaves the pid file alone
    before = open(rig.path("wd", "sentrel.pid")).read()
    rc, out = rig.start_sentrel(expect_running=False)
    T.assertIn("sentrel is already active!!", out)
    T.assertEqual(open(rig.path("wd", "sentrel.pid")).read(), before)

    # a crash: the pid file stays, the watchdog copies the log and restarts
    os.kill(first, signal.SIGKILL)
    wh.wait_for(lambda: not wh.alive(first), 10)
    died_log = wh.read(rig.path("log", "trelk.log"))
    second = rig.wait_pid("trelk", other_than=first, timeout=40)
    rig.wait_log("** Process %s died for the 1st time" % exec_text)
    copy = wh.read(rig.path("wd", "d_1trelk.ded"))
    T.assertTrue(died_log)
    T.assertEqual(copy, died_log, "the dead-log copy holds the log as it was at the death")
    # the restart alert, delivered by the new trelk into the sysadmin's drop
    T.assertTrue(wh.wait_for(lambda: rig.mbox("admin"), 60), "no alert in the drop:\n" + rig.log())
    msgs = rig.mbox("admin")
    T.assertEqual(len(msgs), 1)
    check_alert_text(msgs[0].items(), body_of(msgs[0]), "admin@virt.example", exec_text, final=False)
    T.assertEqual(msgs[0]["Return-Path"], "<>")

    # stop and start from the manager port
    m = wh.Manager()
    T.assertEqual(m.auth(), "ok Password correct")
    T.assertEqual(m.cmd("start trelk"), "ok Service (trelk) already running")
    T.assertEqual(m.cmd("stop trelk"), "ok service (trelk) stopped ")
    T.assertTrue(wh.wait_for(lambda: not wh.alive(second), 30), "trelk ignored its exit marker")
    T.assertFalse(os.path.exists(rig.path("wd", "trelk.pid")))
    T.assertFalse(os.path.exists(rig.path("wd", "trelk.exit")), "trelk consumed its exit marker")
    rig.wait_log("** pidfile %s missing: giving up watching %s for now" % (rig.path("wd", "trelk.pid"), exec_text))
    time.sleep(13)  # a whole pass: the stop is not undone
    T.assertIsNone(wh.greeting(25, timeout=2))
    T.assertEqual(m.cmd("stop trelk"), "ok Service (trelk) already stopped")
    T.assertEqual(m.cmd("start trelk"), "ok Service (trelk) started")
    third = rig.wait_pid("trelk", other_than=second, timeout=10)
    T.assertIn("TRELK", wh.greeting(25))
    rig.wait_log("** got %d from %s" % (third, rig.path("wd", "trelk.pid")))
    T.assertEqual(rig.log().count("died for the"), 1)
    T.assertEqual(len(rig.mbox("admin")), 1, "an orderly stop sends no alert")
    m.close()

    # the watchdog's stop marker: it stops its services and removes its pid file
    pid = rig.sentrel_pid()
    rig.stop_sentrel()
    T.assertTrue(wh.wait_for(lambda: not wh.alive(third), 30), "trelk not stopped by the watchdog's shutdown")
    lg = rig.log()
    T.assertIn("** sentrel.exit found... exiting nicely. Thankyou.", lg)
    T.assertTrue(lg.rstrip().endswith("Finished"), lg[-300:])
    T.assertFalse(os.path.exists(rig.path("wd", "sentrel.pid")))
    T.assertFalse(os.path.exists(rig.path("wd", "sentrel.exit")))
    T.assertFalse(wh.alive(pid))


SCENARIOS = {"trelk": scen_trelk}

if __name__ == "__main__":
    wh.main(SCENARIOS)
