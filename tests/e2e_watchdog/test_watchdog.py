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
- probes, nostart, nothing: start-up probes against silent and foreign
  listeners, a restart refused by a foreign listener, "nostart.dat",
  restart markers, control-file edits and refusals, signals, a foreign
  program on the manager port, a manager address list, nothing to watch.
- bounds, nolisten: a start script and an SMTP server that never answer
  hold the watchdog no longer than their bounds; passes without a port.
- noblock, silentmail: while a restart's start script runs and while an
  alert waits on a silent SMTP server, the manager port answers at once.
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

# ---------------------------------------------------------------------------
class Recorder:
    """An aiosmtpd server on port 25 that records each conversation."""

    def __init__(self):
        import email
        from aiosmtpd.controller import Controller
        self.email = email
        self.mails = []
        rec = self

        class Handler:
            async def handle_HELO(self, server, session, envelope, hostname):
                session.host_name = hostname
                session.verb = "HELO"
                return "250 recorder"

            async def handle_EHLO(self, server, session, envelope, hostname, responses):
                session.host_name = hostname
                session.verb = "EHLO"
                return responses

            async def handle_DATA(self, server, session, envelope):
                rec.mails.append({"verb": getattr(session, "verb", None), "helo": session.host_name,
                                  "from": envelope.mail_from, "rcpt": list(envelope.rcpt_tos),
                                  "data": envelope.original_content or envelope.content})
                return "250 recorded"

        self.ctl = Controller(Handler(), hostname="127.0.0.1", port=25)
        self.ctl.start()

    def wait(self, n, timeout=60):
        T.assertTrue(wh.wait_for(lambda: len(self.mails) >= n, timeout), "alerts: %d of %d" % (len(self.mails), n))
        return self.mails[n - 1]

    def check(self, mail, to, exec_text, final):
        T.assertEqual(mail["verb"], "HELO")
        T.assertEqual(mail["helo"], "sentrel.watchdog.invalid")
        T.assertEqual(mail["from"], "<>")  # the null sender
        T.assertEqual(mail["rcpt"], [to])
        msg = self.email.message_from_bytes(mail["data"])
        check_alert_text(msg.items(), body_of(msg), to, exec_text, final)


def scen_alert(rig):
    rec = Recorder()
    rig.pop_wat(time_=1, rest=2)
    exec_text = rig.pop_exec()
    rig.start_sentrel()
    first = rig.wait_pid("pelmo")
    T.assertEqual(wh.greeting(110), "+OK PELMO fake ready")
    rig.watching()
    T.assertIn("** pelmo not found on port 110", rig.log())

    os.kill(first, signal.SIGKILL)
    second = rig.wait_pid("pelmo", other_than=first)
    rec.check(rec.wait(1), "ops@example.org", exec_text, final=False)
    T.assertIn("fake pop started pid %d" % first, wh.read(rig.path("wd", "d_1pelmo.ded")))

    # the restart limit: the second death is final, the pid file goes
    os.kill(second, signal.SIGKILL)
    rec.check(rec.wait(2), "ops@example.org", exec_text, final=True)
    rig.wait_log("** Process %s has died too many times (2)" % exec_text)
    T.assertIn("died for the 2nd time", rig.log())
    T.assertIn("fake pop started pid %d" % second, wh.read(rig.path("wd", "d_2pelmo.ded")))
    T.assertFalse(os.path.exists(rig.path("wd", "pelmo.pid")))
    time.sleep(13)
    T.assertIsNone(wh.greeting(110, timeout=2))
    T.assertEqual(len(rec.mails), 2)

    # a pid file holding 9999 of no process: restarted without an alert
    with open(rig.path("wd", "pelmo.pid"), "w") as f:
        f.write("9999\n")
    third = rig.wait_pid("pelmo", other_than=9999, timeout=30)
    time.sleep(4)
    T.assertEqual(len(rec.mails), 2, "no alert for a 9999 pid file")
    T.assertTrue(wh.alive(third))


# ---------------------------------------------------------------------------
def scen_manager(rig):
    rig.pop_wat(time_=1, sysadmin="")
    rig.start_sentrel()
    pop1 = rig.wait_pid("pelmo")
    rig.watching()
    rig.wait_log("** Listening for ovadmin on port 7110")
    conf = "/etc/orvane.conf"
    wrong = "error Password incorrect, do you have matching versions of sentrel and ovadmin?"

    # only this host's loopback address listens
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        T.assertNotEqual(s.connect_ex(("127.0.0.2", 7110)), 0)

    # before the proof; a wrong proof closes at once, nothing sleeps
    m1 = wh.Manager()
    m1.challenge()
    T.assertEqual(m1.cmd("start pelmo"), "error NOT AUTHORIZED YET")
    T.assertEqual(m1.cmd("help"), "error NOT AUTHORIZED YET")
    time.sleep(1.1)  # a stranger's address has one logged line a second
    t0 = time.monotonic()
    T.assertEqual(m1.cmd("password %d" % ((wh.lib_hash(wh.PASSWORD, m1.challenge()) + 1) % 16777216)), wrong)
    T.assertTrue(m1.closed(5))
    T.assertLess(time.monotonic() - t0, 1.5, "a wrong proof holds nothing up")
    T.assertIn("** Wrong password sent", rig.log())
    T.assertIn("** svr request (password ********)", rig.log())
    T.assertNotIn(str(wh.lib_hash(wh.PASSWORD, m1.challenge())), rig.log())

    m = wh.Manager()
    T.assertNotEqual(m.challenge(), m1.challenge())
    T.assertEqual(m.auth(), "ok Password correct")
    m.send("help\r\n")
    T.assertEqual([m.line() for _ in range(7)], [
        "password xxxx\tAuthenticate connection", "start orvane|pelmo|corvel|imvane\tStart the specified service",
        "send orvane.conf\tSend config file", "tail gazelt.log 20\tSend last 20 bytes of log file",
        "close\tClose this manager link", "ok\t\tStatus message for successfull command",
        "error\tStatus for failed command"])
    m.send("sending x 3\r\n")  # no reply
    T.assertEqual(m.cmd("bogus x"), "error unknown command, try help")
    T.assertEqual(m.cmd("Help"), "error unknown command, try help")
    m.send("\r\n")  # an empty line is ignored
    T.assertEqual(m.cmd("a b c d e f g"), "error unknown command, try help")
    T.assertIn("*** Warning *** Too many tokens in this header line", rig.log())

    # send and date
    m.send("send orvane.conf\r\n")
    T.assertEqual(m.data(), wh.read(conf).rstrip("\n").split("\n"))
    T.assertIn("** svr request (send  config file)", rig.log())
    T.assertEqual(m.cmd("send secret.txt"), "error cannot send that file")
    T.assertEqual(m.cmd("send ../etc/passwd"), "error cannot send that file")
    T.assertEqual(m.cmd("date orvane.conf"), "ok date %d for file" % int(os.stat(conf).st_mtime))
    T.assertEqual(m.cmd("date passwd"), "error not allowed to examine that file (passwd)")
    T.assertEqual(m.cmd("date lists.dat"), "error could not open file No such file or directory")
    m.send("send pelmo.wat\r\n")
    T.assertEqual(m.data(), wh.read(rig.path("wd", "pelmo.wat")).rstrip("\n").split("\n"))

    # save: a short configuration is refused, a whole one replaces the file
    old = wh.read(conf)
    m.send("save orvane.conf\r\n" + "".join("data # line %d\r\n" % i for i in range(9)) + "dataend\r\n")
    T.assertEqual(m.line(), "error file too short")
    T.assertEqual(wh.read(conf), old)
    lines = old.rstrip("\n").split("\n")
    m.send("save orvane.conf\r\n" + "".join("data %s\r\n" % l for l in lines) +
           "data\r\ndata  lead\r\ndata cr at end\r\r\n" + "data # x\n" + "dataend\r\n")
    T.assertEqual(m.line(), "ok file saved")
    with open(conf, "rb") as f:
        T.assertEqual(f.read(), (old + "\n lead\ncr at end\r\n# x\n").encode())
    T.assertFalse(os.path.exists(conf + "_new"))
    m.send("save pelmo.wat\r\ndata bad line\r\nnot data\r\n")
    T.assertEqual(m.line(), "error bad upload line")
    T.assertEqual(m.cmd("save other.wat"), "error could not open THAT file (other.wat)")
    T.assertEqual(m.cmd("send pelmo.wat"), "data exec " + rig.pop_exec())  # unchanged
    m.data()

    # the log: tail and subscriptions; qlog lines are not echoed
    m.send("tail orvane.log\r\n")
    got = m.data()
    T.assertEqual(got, rig.log().split("\n")[:len(got)])
    T.assertTrue(got[-1].endswith("** Tail file orvane.log (0)"), got[-1])
    m.send("tail orvane.log 100\r\n")
    got = "\n".join(m.data())
    T.assertLessEqual(len(got), 100)
    T.assertIn(got, rig.log())
    T.assertEqual(m.cmd("tail trelk.log"), "error cannot send that file")
    subs = [wh.Manager(), wh.Manager()]
    for s in subs:
        T.assertEqual(s.auth(), "ok Password correct")
        T.assertEqual(s.cmd("sendlog"), "ok sending logfile lines to you")
    m.send("ok all fine here\r\n")
    time.sleep(13)  # a whole pass
    echoed = [[], []]
    for i, s in enumerate(subs):
        while True:
            try:
                echoed[i].append(s.line(0.5))
            except socket.timeout:
                break
    for lines in echoed:
        T.assertTrue(any(l.endswith(" ok all fine here") for l in lines), lines)
        T.assertFalse(any("** got " in l for l in lines), lines)
    T.assertIn("** got %d from" % pop1, rig.log())

    # stop and start a service
    T.assertEqual(m.cmd("start pelmo"), "ok Service (pelmo) already running")
    T.assertEqual(m.cmd("stop nosuch"), "err Could not find service (nosuch) ")
    T.assertEqual(m.cmd("start nosuch"), "err Could not find service (nosuch) ")
    os.symlink(rig.path("wd", "nowhere"), rig.path("wd", "pelmo.exit"))  # no marker can be written
    T.assertEqual(m.cmd("stop pelmo"), "err Could not stop service (pelmo) ")
    T.assertTrue(os.path.exists(rig.path("wd", "pelmo.pid")), "the pid file stays when the stop failed")
    T.assertTrue(wh.alive(pop1))
    os.unlink(rig.path("wd", "pelmo.exit"))
    T.assertEqual(m.cmd("stop pelmo"), "ok service (pelmo) stopped ")
    T.assertTrue(wh.wait_for(lambda: not wh.alive(pop1), 10), "the stand-in ignored its exit marker")
    T.assertFalse(os.path.exists(rig.path("wd", "pelmo.pid")))
    rig.wait_log("** pidfile %s missing: giving up watching" % rig.path("wd", "pelmo.pid"))
    T.assertEqual(m.cmd("start pelmo"), "ok Service (pelmo) started")
    pop2 = rig.wait_pid("pelmo", other_than=pop1, timeout=5)
    T.assertEqual(m.cmd("start pelmo"), "ok Service (pelmo) already running")

    # a peer holding half a line holds up nobody
    slow = wh.Manager()
    slow.send("hel")
    t0 = time.monotonic()
    T.assertEqual(m.cmd("bogus"), "error unknown command, try help")
    T.assertLess(time.monotonic() - t0, 2.5)

    # 19 connections at most (at most four unauthenticated ones per address)
    extra = []
    while True:
        c = wh.Manager(source="127.0.0.%d" % (10 + len(extra) // 4))
        if c.first != "error too many connections":
            T.assertRegex(c.first, r"^hash \d+$")
            extra.append(c)
            T.assertLess(len(extra), 19)
            continue
        T.assertTrue(c.closed(5))
        break
    T.assertEqual(len(extra) + 4, 19)  # m, two subscribers, the slow one
    for c in extra:
        c.close()
    T.assertEqual(m.cmd("close"), "ok closing connection")
    T.assertTrue(m.closed(5))

    # an unauthenticated peer holding half a line loses its connection
    # when it has not proved itself within 10 s
    T.assertTrue(slow.closed(timeout=30), "a half line is held for ever")

    # twelve wrong proofs from one address (four connections at a time, each
    # answered after the address's pause): the right proof still passes
    def wrong_round():
        cs = [wh.Manager() for _ in range(4)]
        for c in cs:
            c.send("password 0\r\n" if wh.lib_hash(wh.PASSWORD, c.challenge()) else "password 1\r\n")
        for c in cs:
            T.assertEqual(c.line(30), wrong)
            T.assertTrue(c.closed(5))
    for _ in range(3):
        wrong_round()
    c = wh.Manager()
    T.assertEqual(c.auth(), "ok Password correct")
    c.close()
    T.assertIn("*** Warning *** 11 wrong manager passwords within the hour, the last from 127.0.0.1", rig.log())
    T.assertTrue(wh.alive(pop2))


# ---------------------------------------------------------------------------
def line_time(line):
    """Seconds of the day of a log line ("dd/mm hh:mm:ss text")."""
    h, m, s = line.split(" ", 2)[1].split(":")
    return int(h) * 3600 + int(m) * 60 + int(s)


def span(a, b):
    """Seconds from time of day a to time of day b (across midnight too)."""
    return (b - a) % 86400


def log_time(rig, text):
    """Seconds of the day of the first log line holding text."""
    for l in rig.log().split("\n"):
        if text in l:
            return line_time(l)
    raise AssertionError("log lacks %r:\n%s" % (text, rig.log()))


def script(rig, name, body="exit 0"):
    p = rig.path("bin", name)
    with open(p, "w") as f:
        f.write("#!/bin/sh\n%s\n" % body)
    os.chmod(p, 0o755)
    return p


def scen_probes(rig):
    """Start-up probes against listeners of other origin: a POP3 greeting
    in two pieces, a silent listener, and a foreign greeting on the list
    server's port; then a restart refused by the foreign POP3 listener."""
    wh.Listener(110, [b"+OK PE", b"LMO split greeting\r\n"], pause=0.3, hold=2)
    wh.Listener(25, None, hold=60)
    wh.Listener(7111, [b"554 not a list server\r\n"], hold=1)
    rig.pop_wat(time_=1, sysadmin="")
    with open(rig.path("wd", "pelmo.pid"), "w") as f:
        f.write("4242\n")  # of no process: a crash while the watchdog was away
    never = script(rig, "trelk_never.sh")
    rig.watfile("trelk.wat", ["exec " + never, "time 1", "pidf " + rig.path("wd", "trelk.pid")])
    cv = script(rig, "cv_start.sh")
    rig.watfile("lists.wat", ["exec " + cv, "time 1", "pidf " + rig.path("wd", "corvel.pid")])
    with open(rig.path("wd", "corvel.pid"), "w") as f:
        f.write("5555\n")
    rig.start_sentrel()
    rig.watching()
    lg = rig.log()
    T.assertIn("** Got (+OK PELMO split greeting) in reply", lg)
    T.assertIn("** pelmo is already active on this machine", lg)
    T.assertNotIn("** manually starting up " + rig.pop_exec(), lg)
    T.assertIn("** Something picked up on port 25, but didn't answer", lg)
    waited = span(log_time(rig, "** Checking trelk for TRELK"), log_time(rig, "** Something picked up on port 25"))
    T.assertTrue(8 <= waited <= 12, "the silent probe took %d s" % waited)
    T.assertIn("** Got (554 not a list server) in reply", lg)
    T.assertIn("** Something else is on port 7111", lg)
    T.assertFalse(os.path.exists(rig.path("wd", "corvel.pid")), "the pid file of a foreign service goes")
    # taken over without a pid file: added suspended (logged as pid 1)
    T.assertIn("** I believe %s's pid to be 1" % cv, lg)
    T.assertIn("** I believe %s's pid to be 1" % never, lg)
    T.assertIn("*** Warning *** no-one to contact if %s dies" % never, lg)
    T.assertIn("*** Warning *** no logfile specified for %s" % never, lg)
    T.assertIn("** Found 3 processes to watch", lg)
    # the POP3 entry holds the dead pid: its restart meets the foreign listener
    rig.wait_log("*** Didn't restart %s: Got unexpected response on port 110:+OK PELMO split greeting"
                 % rig.pop_exec())
    rig.wait_log("*** Error *** could not resurrect " + rig.pop_exec())
    T.assertFalse(os.path.exists(rig.path("wd", "pelmo.pid")))
    T.assertIn("died for the 1st time", rig.log())

    # a hang-up is logged and changes nothing
    pid = rig.sentrel_pid()
    os.kill(pid, signal.SIGHUP)
    rig.wait_log("Got HUP signal", 3)
    T.assertTrue(wh.alive(pid))
    # termination: logged within a second, no exit markers, own pid file gone
    os.kill(pid, signal.SIGTERM)
    T.assertTrue(wh.wait_for(lambda: not wh.alive(pid), 3), "SIGTERM ignored")
    T.assertIn("Got exit signal 15", rig.log())
    T.assertFalse(os.path.exists(rig.path("wd", "sentrel.pid")))
    T.assertEqual([n for n in os.listdir(rig.d["wd"]) if n.endswith(".exit")], [])


def scen_nostart(rig):
    """"nostart.dat", a restart marker, a refused control file, CR LF
    lines, disabling by an edit; then a foreign program on the manager
    port and a manager address list."""
    open(rig.path("wd", "nostart.dat"), "w").close()
    exec_text = rig.pop_exec()
    wat = rig.path("wd", "pelmo.wat")
    with open(wat, "w") as f:
        f.write("exec %s\r\ntime 1\r\nsysadmin \r\npidf %s\r\n" % (exec_text, rig.path("wd", "pelmo.pid")))
    os.chmod(wat, 0o644)
    rig.watfile("bad.wat", ["exec " + script(rig, "bad.sh"), "time 1"], mode=0o664)
    rig.watfile("noexec.wat", ["time 1"])
    rig.start_sentrel()
    rig.watching()
    lg = rig.log()
    T.assertIn("*** Found " + rig.path("wd", "nostart.dat"), lg)
    T.assertFalse(os.path.exists(rig.path("wd", "nostart.dat")))
    T.assertNotIn("** Checking pelmo", lg)
    T.assertIn("** I believe %s's pid to be 1" % exec_text, lg)  # added suspended
    T.assertIn("** Found 1 processes to watch", lg)
    T.assertIn("*** Error *** no executable specified in noexec.wat", lg)
    T.assertRegex(lg, r"\*\*\* Error \*\*\* \S*bad\.wat ")
    T.assertIsNone(wh.greeting(110, timeout=2))
    T.assertNotIn("*** Warning *** guessing pidfile", lg)

    # a restart marker asks for a start without a death
    go = rig.path("wd", "pelmo.go")
    open(go, "w").close()
    first = rig.wait_pid("pelmo", timeout=30)
    rig.wait_log("** Found what appears to be a manual restart for " + exec_text)
    T.assertFalse(os.path.exists(go), "the restart marker is used once")
    T.assertNotIn("died for the", rig.log())

    # "disable true" by an edit: no restart after a crash
    with open(wat, "a") as f:
        f.write("disable true\r\n")
    rig.wait_log("*** Disable status changed: re-start DISABLED")
    os.kill(first, signal.SIGKILL)
    time.sleep(14)
    T.assertIsNone(wh.greeting(110, timeout=2))
    T.assertNotIn("died for the", rig.log())
    # a crash signal: the pid file goes and the process dies of the signal
    pid = rig.sentrel_pid()
    os.kill(pid, signal.SIGSEGV)
    T.assertTrue(wh.wait_for(lambda: not wh.alive(pid), 5))
    T.assertFalse(os.path.exists(rig.path("wd", "sentrel.pid")))
    T.assertNotIn("Got exit signal", rig.log())

    # a program of another origin on the manager port
    foreign = wh.Listener(7110, [b"hash 123\r\n"], hold=1)
    rc, out = rig.start_sentrel(expect_running=False)
    T.assertIn("sentrel is already active!!", out)
    T.assertNotEqual(rc, 0)
    T.assertFalse(os.path.exists(rig.path("wd", "sentrel.pid")))
    foreign.close()

    # a manager address list: other peers are turned away
    rig.write_conf(["manager_ip_address 127.0.0.2, 10.*"])
    with open(wat, "w") as f:
        f.write("exec %s\ntime 60\npidf %s\n" % (exec_text, rig.path("wd", "pelmo.pid")))
    rig.start_sentrel()
    rig.wait_log("** Listening for ovadmin on port 7110", 40, count=2)  # the second run
    m = wh.Manager(source="127.0.0.1")
    T.assertEqual(m.first, "Sorry. You're not allowed to connect here.")
    T.assertTrue(m.closed(5))
    T.assertIn("** Rejected connection from 127.0.0.1", rig.log())
    m = wh.Manager(source="127.0.0.2")
    T.assertEqual(m.auth(), "ok Password correct")
    m.close()


def scen_bounds(rig):
    """Bounded waits: a start script that does not return within 30 s is a
    failed start; an SMTP server that never answers costs an alert 30 s."""
    wh.Listener(25, None, hold=120)
    rig.pop_wat(time_=1, sysadmin="ops@example.org")
    slow = script(rig, "slow_start.sh", "sleep 45")
    rig.watfile("slow.wat", ["exec " + slow, "time 1", "pidf " + rig.path("wd", "slow.pid")])
    rig.start_sentrel()
    first = rig.wait_pid("pelmo")
    rig.watching()
    lg = rig.log()
    T.assertIn("*** Error *** %s still running after 30 seconds: counted as a failed start" % slow, lg)
    waited = span(log_time(rig, "** manually starting up " + slow), log_time(rig, "still running after 30"))
    T.assertTrue(29 <= waited <= 32, "the start script held the watchdog %d s" % waited)
    T.assertIn("** I believe %s's pid to be -1" % slow, lg)
    T.assertIn("** Found 1 processes to watch", lg)

    os.kill(first, signal.SIGKILL)
    rig.wait_pid("pelmo", other_than=first)
    rig.wait_log("** Mailing alert")
    rig.wait_log("*** Error *** Alert mail to ops@example.org timed out", 45)
    waited = span(log_time(rig, "** Mailing alert"), log_time(rig, "timed out"))
    T.assertTrue(29 <= waited <= 32, "the alert took %d s" % waited)
    m = wh.Manager()  # the port is served again
    T.assertEqual(m.auth(), "ok Password correct")


def scen_noblock(rig):
    """The watch loop never waits: while a restart's start script takes its
    6 s (and the pid file its 2 s after), the manager port answers within a
    few seconds, and a manager's start of that service holds only its own
    connection."""
    rig.pop_wat(time_=1, sysadmin="")
    flag = rig.path("wd", "slow.flag")
    slow_pidf = rig.path("wd", "slow.pid")
    slow = script(rig, "slow_start.sh", "[ -f %s ] && sleep 6\nsleep 300 &\necho $! > %s" % (flag, slow_pidf))
    rig.watfile("slow.wat", ["exec " + slow, "time 1", "pidf " + slow_pidf])
    rig.start_sentrel()
    rig.wait_pid("pelmo")
    first = rig.wait_pid("slow")
    rig.watching()
    rig.wait_log("** Listening for ovadmin on port 7110")

    # the slow start script: the manager is answered while it runs
    open(flag, "w").close()
    os.kill(first, signal.SIGKILL)
    rig.wait_log("** Process %s died for the 1st time" % slow, 30)
    m = wh.Manager(timeout=4)  # the challenge comes at once, not after the script
    T.assertEqual(m.auth(), "ok Password correct")
    T.assertEqual(m.cmd("help", timeout=4), "password xxxx\tAuthenticate connection")
    created = "** Created process %s:-2" % slow  # once at start-up, again after the script's 6 s
    T.assertEqual(rig.log().count(created), 1, "the script ran its 6 s meanwhile")
    rig.wait_log(created, 30, count=2)
    second = rig.wait_pid("slow", other_than=first, timeout=30)
    lines = rig.log().split("\n")
    died = [l for l in lines if "died for the 1st time" in l][0]
    restarted = [l for l in lines if created in l][1]
    T.assertGreaterEqual(span(line_time(died), line_time(restarted)), 5)
    m.close()

    # a manager start waits for its restart, other connections do not
    os.kill(second, signal.SIGKILL)
    T.assertTrue(wh.wait_for(lambda: not wh.alive(second), 10))
    starter = wh.Manager(timeout=30)
    T.assertEqual(starter.auth(), "ok Password correct")
    starter.send("start slow\r\n")
    other = wh.Manager(timeout=4)
    T.assertEqual(other.auth(), "ok Password correct")
    T.assertEqual(starter.line(30), "ok Service (slow) started")
    T.assertEqual(starter.cmd("help", timeout=4), "password xxxx\tAuthenticate connection")
    rig.wait_pid("slow", other_than=second, timeout=30)
    starter.close()
    other.close()


def scen_silentmail(rig):
    """An alert to an SMTP server that accepts but never replies: the
    manager port is answered while the alert waits its 30 s."""
    wh.Listener(25, None, hold=120)
    rig.pop_wat(time_=1, sysadmin="ops@example.org")
    rig.start_sentrel()
    pop = rig.wait_pid("pelmo")
    rig.watching()
    rig.wait_log("** Listening for ovadmin on port 7110")
    os.kill(pop, signal.SIGKILL)
    rig.wait_log("** Mailing alert", 40)
    m = wh.Manager(timeout=4)
    T.assertEqual(m.auth(), "ok Password correct")
    T.assertNotIn("Alert mail to ops@example.org timed out", rig.log())
    m.close()
    rig.wait_log("*** Error *** Alert mail to ops@example.org timed out", 45)
    waited = span(log_time(rig, "** Mailing alert"), log_time(rig, "timed out"))
    T.assertTrue(29 <= waited <= 32, "the alert took %d s" % waited)


class Refuser:
    """A scripted SMTP server on port 25 that refuses the recipient and
    keeps every line it was sent."""

    def __init__(self):
        self.lines, self.closed = [], threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 25))
        self.sock.listen(5)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closed.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self._one(c)

    def _one(self, c):
        f = c.makefile("rb")
        c.sendall(b"220 refuser\r\n")
        for raw in f:
            line = raw.decode().rstrip("\r\n")
            self.lines.append(line)
            verb = line.split(" ")[0].lower()
            c.sendall(b"550 5.1.1 no such user\r\n" if verb == "rcpt" else
                      b"221 bye\r\n" if verb == "quit" else b"250 ok\r\n")
            if verb == "quit":
                break
        c.close()
        if self.lines:
            self.closed.set()


def scen_refused(rig):
    """A refused recipient ends the alert with a quit: no message text goes
    out as commands, and the refusal is logged with the server's reply."""
    srv = Refuser()
    rig.pop_wat(time_=1, sysadmin="ops@example.org")
    rig.start_sentrel()
    first = rig.wait_pid("pelmo")
    rig.watching()
    os.kill(first, signal.SIGKILL)
    rig.wait_pid("pelmo", other_than=first)
    rig.wait_log("*** Error *** Alert mail to ops@example.org refused on", 45)
    T.assertIn(":25: 550 5.1.1 no such user", rig.log())
    T.assertTrue(srv.closed.wait(10))
    T.assertEqual(srv.lines, ["helo sentrel.watchdog.invalid", "mail from:<>", "rcpt to:<ops@example.org>", "quit"])


def scen_nothing(rig):
    """No control file yields a service: the watchdog ends, its pid file
    goes. An exec text holding two probe words is probed twice, and the
    later probe decides."""
    wh.Listener(25, [b"220 wdhost TRELK ESMTP\r\n"], hold=1)
    both = script(rig, "trelk_pm.sh")
    rig.watfile("both.wat", ["exec " + both, "time 1", "pidf " + rig.path("wd", "both.pid")])
    rig.watfile("noexec.wat", ["time 1"])
    rc, out = rig.start_sentrel(expect_running=False)
    T.assertEqual(rc, 0, out)  # the detached child goes on alone
    rig.wait_log("*** FATAL *** Nothing to do", 30)
    lg = rig.log()
    i25, i110 = lg.find("** trelk is already active on this machine"), lg.find("** pelmo not found on port 110")
    T.assertTrue(0 < i25 < i110, lg)
    T.assertIn("** manually starting up " + both, lg)
    T.assertIn("** I believe %s's pid to be -1" % both, lg)
    T.assertTrue(wh.wait_for(lambda: not os.path.exists(rig.path("wd", "sentrel.pid")), 5))
    os.unlink("/etc/orvane.conf")
    rc, out = rig.start_sentrel(expect_running=False)
    T.assertIn("*** FATAL *** No sentrel_path entry in config file", out)
    T.assertNotEqual(rc, 0)


def scen_nolisten(rig):
    """Without a manager port the passes go on and last their ten seconds."""
    rig.write_conf(["sentrel_nolisten TRUE"])
    rig.pop_wat(time_=1, sysadmin="")
    rig.start_sentrel()
    first = rig.wait_pid("pelmo")
    rig.watching()
    T.assertNotIn("Listening for ovadmin", rig.log())
    with socket.socket() as s:
        T.assertNotEqual(s.connect_ex(("127.0.0.1", 7110)), 0)
    rig.wait_log("** got %d from" % first, count=2)
    os.kill(first, signal.SIGKILL)
    rig.wait_pid("pelmo", other_than=first, timeout=30)
    checks = [line_time(l) for l in rig.log().split("\n") if "** got " in l]
    T.assertTrue(all(9 <= span(a, b) <= 14 for a, b in zip(checks, checks[1:])), checks)


def scen_flood(rig):
    """Idle and garbage connections to the manager port: an address holds
    four unauthenticated connections, each closed when it has not proved
    itself within 10 s; a challenge serves one proof; what strangers send is
    logged cut short, one line a second per address, so the log keeps its
    earlier lines."""
    rig.pop_wat(time_=1, sysadmin="")
    rig.start_sentrel()
    rig.watching()
    rig.wait_log("** Listening for ovadmin on port 7110")
    first = rig.log().split("\n")[0]
    T.assertTrue(first)

    # idle connections: four per address, the rest refused; others unaffected
    idle = [wh.Manager(source="127.0.0.20") for _ in range(4)]
    for c in idle:
        c.challenge()
    extra = wh.Manager(source="127.0.0.20")
    T.assertEqual(extra.first, "error too many connections from your address")
    T.assertTrue(extra.closed(5))
    m = wh.Manager()
    T.assertEqual(m.auth(), "ok Password correct")
    t0 = time.monotonic()
    for c in idle:
        T.assertTrue(c.closed(30), "an idle connection holds its slot")
    T.assertLess(time.monotonic() - t0, 25)
    again = wh.Manager(source="127.0.0.20")
    T.assertRegex(again.first, r"^hash \d+$")

    # a challenge serves one proof: the proof of a used challenge, and the
    # proof of another connection's challenge, are refused
    a, b = wh.Manager(source="127.0.0.30"), wh.Manager(source="127.0.0.31")
    proof = wh.lib_hash(wh.PASSWORD, a.challenge())
    T.assertEqual(b.cmd("password %d" % proof), "error Password incorrect, do you have matching versions of sentrel and ovadmin?")
    T.assertEqual(a.cmd("password %d" % proof), "ok Password correct")
    T.assertEqual(a.cmd("password %d" % proof), "error Password incorrect, do you have matching versions of sentrel and ovadmin?")

    # garbage: 1300 lines of 1022 bytes from four connections
    junk = ("x" * 1020 + "\r\n").encode()
    size0 = os.path.getsize(rig.path("log", "sentrel.log"))
    gs = [wh.Manager(source="127.0.0.40") for _ in range(4)]
    time.sleep(1.1)  # past the second of the connections' own log line
    for g in gs:
        g.sock.sendall(junk * 325)
    for g in gs:
        T.assertTrue(g.closed(30))
    time.sleep(1)
    log = rig.log()
    T.assertEqual(log.split("\n")[0], first, "the log was rotated away")
    T.assertFalse(os.path.exists(rig.path("log", "sentrel.old")))
    T.assertLess(os.path.getsize(rig.path("log", "sentrel.log")) - size0, 20000)
    T.assertFalse([l for l in log.split("\n") if len(l) > 300])
    T.assertIn("** svr request from 127.0.0.40 (" + "x" * 64 + ")", log)
    T.assertEqual(m.cmd("help"), "password xxxx\tAuthenticate connection")


SCENARIOS = {"trelk": scen_trelk, "alert": scen_alert, "manager": scen_manager, "flood": scen_flood,
             "probes": scen_probes, "nostart": scen_nostart,
             "bounds": scen_bounds, "refused": scen_refused, "nothing": scen_nothing,
             "nolisten": scen_nolisten, "noblock": scen_noblock,
             "silentmail": scen_silentmail}

if __name__ == "__main__":
    wh.main(SCENARIOS)
