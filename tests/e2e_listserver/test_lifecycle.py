"""Lifecycle of the list server corvel, end to end.

Each case starts the built corvel in the foreground without the admin
port (-nodetach -nolisten -ini CONF) in a temporary tree of its own
(corvel_path, log and watchdog directories) and looks at what it leaves:
standard output, exit status, pid file, exit marker, log files and list
directories. The cases run in parallel threads; each reports as a subtest.
"""

import concurrent.futures
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from e2e import wait_for  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "")
CORVEL = os.path.join(BUILD, "listserver", "corvel")


class Corvel:
    """One corvel run with its own tree and configuration."""

    def __init__(self, conf_extra="corvel_loglvl debug\n", lists="list talk\n",
                 corvel_path=True):
        self.tmp = tempfile.mkdtemp(prefix="corvel_e2e_")
        self.cp = os.path.join(self.tmp, "lists")
        self.logdir = os.path.join(self.tmp, "log")
        self.sen = os.path.join(self.tmp, "sentrel")
        for d in (self.cp, self.logdir, self.sen):
            os.makedirs(d)
        self.conf = os.path.join(self.tmp, "orvane.conf")
        with open(self.conf, "w") as f:
            f.write("# list server test configuration\n")
            if corvel_path:
                f.write("corvel_path %s/\n" % self.cp)
            f.write("log_path %s\nsentrel_path %s\nhost_domain lists.example\n"
                    % (self.logdir, self.sen))
            f.write(conf_extra)
        if lists is not None:
            self.write_lists(lists)
        self.proc = None
        self.out = ""

    def write_lists(self, text, mtime=None):
        path = os.path.join(self.cp, "lists.dat")
        with open(path, "w") as f:
            f.write(text)
        if mtime:
            os.utime(path, (mtime, mtime))

    def start(self, *extra, conf=None, stdin=None, detach=False):
        args = [CORVEL] + ([] if detach else ["-nodetach"])
        args += ["-nolisten", "-ini", conf or self.conf] + list(extra)
        self.stdin = stdin
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait(self, timeout=10):
        """Exit status of the run, with its standard output collected."""
        self.out, _ = self.proc.communicate(input=self.stdin, timeout=timeout)
        return self.proc.returncode

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def pidfile(self):
        return os.path.join(self.sen, "corvel.pid")

    def marker(self):
        return os.path.join(self.sen, "corvel.exit")

    def log(self, name="corvel.log"):
        try:
            with open(os.path.join(self.logdir, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=5, name="corvel.log"):
        return wait_for(lambda: text in self.log(name), timeout)

    def running(self):
        """Waits until the pid file is written; its content."""
        ok = wait_for(lambda: os.path.exists(self.pidfile()) and
                      open(self.pidfile()).read().endswith("\n"), 5)
        assert ok, "no pid file; output: %r log: %s" % (self.out, self.log())
        return open(self.pidfile()).read()

    def stop_by_marker(self):
        """Creates the exit marker; seconds until the process exited."""
        open(self.marker(), "w").close()
        t0 = time.monotonic()
        rc = self.wait(timeout=10)
        return rc, time.monotonic() - t0

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def check_orderly_exit(c, rc, secs):
    assert rc == 0, "status %r, output %r" % (rc, c.out)
    assert secs < 2.5, "took %.1f s" % secs
    assert not os.path.exists(c.pidfile()), "pid file left"
    assert not os.path.exists(c.marker()), "marker left"
    assert "Shutdown requested, shutting down normally" in c.log()


def case_marker_present_at_start(c):
    open(c.marker(), "w").close()
    c.start()
    pid = c.running()
    assert pid == "%d\n" % c.proc.pid, pid
    assert not os.path.exists(c.marker()), "marker not removed at start"
    assert c.proc.poll() is None, "stopped although the marker was removed"
    time.sleep(1.5)
    assert c.proc.poll() is None
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)
    assert "Found corvel.exit, shutting down" in c.log()
    assert "CORVEL V" in c.out and "starting, logging to %s/corvel.log" % c.logdir in c.out


def case_marker_during_wait(c):
    c.start()
    c.running()
    assert c.wait_log("Sleep 10 seconds", 5)
    time.sleep(0.3)
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_sigterm_and_hup(c):
    c.start()
    c.running()
    assert c.wait_log("Sleep 10 seconds", 5)
    c.proc.send_signal(signal.SIGHUP)
    assert c.wait_log("error: Got HUP signal", 3), c.log()
    assert c.proc.poll() is None, "HUP stopped the server"
    t0 = time.monotonic()
    c.proc.send_signal(signal.SIGTERM)
    rc = c.wait()
    check_orderly_exit(c, rc, time.monotonic() - t0)
    assert "error: Got exit signal 15" in c.log()


def check_fatal(c, rc):
    assert rc == 1, "status %r, output %r" % (rc, c.out)
    assert os.listdir(c.sen) == [], os.listdir(c.sen)


def case_config_unreadable(c):
    missing = c.path("no-such.conf")
    c.start(conf=missing)
    rc = c.wait()
    check_fatal(c, rc)
    assert "FATAL, config file could not be read %s\n" % missing in c.out, c.out


def case_corvel_path_empty(c):
    c.start()
    rc = c.wait()
    check_fatal(c, rc)
    assert "corvel_path must be defined in %s\n" % c.conf in c.out, c.out
    assert "error: corvel_path must be defined in %s" % c.conf in c.log()


def case_lists_missing(c):
    c.start()
    rc = c.wait()
    check_fatal(c, rc)
    assert "error: lists.dat file could not be read" in c.log(), c.log()


def case_lists_touched(c):
    c.start()
    c.running()
    assert c.wait_log("Sleep 10 seconds", 5)
    first = c.log()
    assert first.count("Found List (talk)") == 2, first  # start-up and first cycle
    c.write_lists("list talk\nlist news\ntitle News\n", mtime=time.time() + 5)
    assert c.wait_log("Found List (news)", 14), c.log()
    log = c.log()[len(first):]
    wrote = log.find("Wrote to %s/talk/info.dat upto 0" % c.cp)
    found = log.find("Found List (news)")
    assert 0 <= wrote < found, log
    assert os.path.isfile(os.path.join(c.cp, "talk", "info.dat"))
    assert wait_for(lambda: os.path.isdir(os.path.join(c.cp, "news")), 2)
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_config_changed(c):
    c.start()
    c.running()
    assert c.wait_log("info: reset throttle usage for list 'talk'", 5)
    time.sleep(1)
    assert "Sleep 10 seconds" not in c.log()  # info level
    with open(c.conf, "a") as f:
        f.write("corvel_loglvl debug\n")
    t = time.time() + 5
    os.utime(c.conf, (t, t))
    # The next cycle reads the file again; its debug lines appear.
    assert c.wait_log("debug: Sleep 10 seconds", 14), c.log()
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_dotted_list_directory(c):
    c.start()
    c.running()
    d = os.path.join(c.cp, "a_b")
    assert wait_for(lambda: os.path.isdir(d), 3), os.listdir(c.cp)
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, oct(os.stat(d).st_mode)
    assert not os.path.exists(os.path.join(c.cp, "a.b"))
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_dup(c):
    c.start("-dup", stdin="x@y.org\nx@y.org\nz@w.org\nhour\nx@y.org\n" + "q" * 100 +
            "\nstop\nx@y.org\n")
    rc = c.wait()
    assert rc == 0, (rc, c.out)
    counts = re.findall(r"error: number of emails =(\d+)", c.log())
    # The hourly reset zeroes x@y.org; a long line counts as one sender;
    # nothing after "stop" is read.
    assert counts == ["1", "2", "1", "1", "1"], (counts, c.log())
    assert os.listdir(c.sen) == []


def case_crash(c):
    c.start("-crash")
    rc = c.wait()
    assert rc == -signal.SIGABRT, rc
    assert "error: Testing crashing effects" in c.log()


def case_rotate(c):
    c.start()
    c.running()
    assert c.wait_log("Sleep 10 seconds", 10), c.log()[-2000:]
    gens = [c.log("corvel%d.log" % n) for n in (1, 2, 3)]
    assert all(gens), [len(g) for g in gens]
    for g in gens:
        assert 59000 < len(g.encode()) <= 60000, len(g.encode())
    assert re.match(r"^[ 0-9]\d \d\d:\d\d:\d\d  Corvel log rotated \(\d+kbytes\) ",
                    c.log()), c.log()[:200]
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_separate_logs(c):
    c.start()
    c.running()
    assert c.wait_log("not throttling list 'Sales'", 5, name="sales.log"), \
        os.listdir(c.logdir)
    assert c.wait_log("Sleep 10 seconds", 5)
    assert "not throttling list 'Sales'" not in c.log()
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


def case_detached(c):
    c.start(detach=True)
    assert c.wait() == 0, c.out  # the parent returns at once
    pid = int(c.running())
    assert pid != c.proc.pid
    os.kill(pid, 0)
    open(c.marker(), "w").close()

    def gone():
        # Ended: no such process, or a zombie that its new parent (init or
        # a subreaper of the test's environment) has not reaped yet.
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except FileNotFoundError:
            return True
    assert wait_for(gone, 3), "detached server did not stop"
    assert not os.path.exists(c.pidfile())
    assert "Shutdown requested, shutting down normally" in c.log()


def case_include_file(c):
    # corvel_path comes from an included file, read as the servers read it;
    # the reader's warnings reach the log.
    inc = c.path("lists.inc")
    with open(inc, "w") as f:
        f.write("corvel_path %s/\ncorvel_loglvl debug\n" % c.cp)
    with open(c.conf, "a") as f:
        f.write("#include %s\nno_such_key 1\n" % inc)
    c.start()
    c.running()
    assert c.wait_log("reset throttle usage for list 'talk'", 5), c.log()
    assert "Opening lvl 1 include file %s" % inc in c.log(), c.log()
    assert "error: Unknown ini file setting {no_such_key} ignored" in c.log(), c.log()
    rc, secs = c.stop_by_marker()
    check_orderly_exit(c, rc, secs)


# name: (case, Corvel arguments)
CASES = {
    "exit marker present at start": (case_marker_present_at_start, {}),
    "exit marker created in the wait": (case_marker_during_wait, {}),
    "SIGHUP logged, SIGTERM stops in order": (case_sigterm_and_hup, {}),
    "configuration unreadable": (case_config_unreadable, {}),
    "corvel_path empty": (case_corvel_path_empty, {"corvel_path": False}),
    "corvel_path from an #include file": (case_include_file, {"corvel_path": False, "conf_extra": ""}),
    "lists.dat missing": (case_lists_missing, {"lists": None}),
    "lists.dat touched": (case_lists_touched, {}),
    "configuration changed": (case_config_changed, {"conf_extra": ""}),
    "list a.b gets directory a_b": (case_dotted_list_directory, {"lists": "list a.b\n"}),
    "-dup counts senders": (case_dup, {}),
    "detached server stops by its marker": (case_detached, {}),
    "-crash aborts": (case_crash, {}),
    "corvel_rotate 1000 rotates at 60000": (case_rotate, {
        "conf_extra": "corvel_loglvl debug\ncorvel_rotate 1000\n",
        "lists": "list talk\n" + "# %s\n" % ("x" * 120) * 1500}),
    "corvel_separate_logs": (case_separate_logs, {
        "conf_extra": "corvel_loglvl debug\ncorvel_separate_logs true\n",
        "lists": "list Sales\n"}),
}


def run_case(name):
    fn, kw = CASES[name]
    c = Corvel(**kw)
    try:
        fn(c)
        return None
    except Exception as e:  # reported as the case's failure
        return "%s: %r\nlog tail:\n%s" % (type(e).__name__, e, c.log()[-1500:])
    finally:
        c.close()


class Lifecycle(unittest.TestCase):
    def test_cases(self):
        self.assertTrue(os.access(CORVEL, os.X_OK), CORVEL)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
            results = dict(zip(CASES, pool.map(run_case, CASES)))
        for name, failure in results.items():
            with self.subTest(name):
                self.assertIsNone(failure, failure)


if __name__ == "__main__":
    unittest.main()
