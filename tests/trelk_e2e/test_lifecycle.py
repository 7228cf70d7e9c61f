"""End-to-end tests of the trelk life cycle: the command line, the start-up
texts, the pid file, the fatal start-up cases, the stop by exit marker,
log rotation at start, detaching, and the crash lines of a fatal signal."""

import glob
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402


class StartStop(th.TrelkTestCase):
    def test_version_starts_nothing(self):
        srv = self.server()
        for args in (["-version"], ["-version", "-i", srv.conf, "-nofork"]):
            out = subprocess.run([th.TRELK] + args, cwd=srv.tmp, capture_output=True,
                                 text=True, timeout=20)
            self.assertEqual(out.returncode, 0)
            self.assertRegex(out.stdout, r"\*\*\* TRELK v 1\.0\.0 \(unix build \w{3} [ \d]\d \d{4}\)")
            self.assertNotIn("** Reading", out.stdout)
        self.assertFalse(os.path.exists(srv.pidfile))
        self.assertFalse(os.path.exists(srv.logname))

    def test_startup_texts_pid_file_and_marker_stop(self):
        srv = self.started()
        out = srv.output()
        for text in ("** Reading %s\n" % srv.conf, "** Done\n",
                     "** Using logfile %s\n" % srv.logname,
                     "** Opening logfile %s\n" % srv.logname,
                     "******** TRELK v1.0.0 is now running quietly\n", "*** TRELK started on "):
            self.assertIn(text, out)
        # Texts come in the start-up order.
        self.assertLess(out.index("** Reading"), out.index("** Done"))
        self.assertLess(out.index("** Done"), out.index("** Using logfile"))
        self.assertLess(out.index("** Opening logfile"), out.index("******** TRELK"))
        with open(srv.pidfile) as f:
            self.assertEqual(f.read(), "%d\n" % srv.proc.pid)
        log = srv.log()
        self.assertRegex(log, r"\*\*\* TRELK v 1\.0\.0 logfile commenced on \w{3}, ")
        self.assertIn("** loglevel error", log)
        self.assertIn("** writing pidfile %d" % srv.proc.pid, log)
        self.assertIn("SSL cert file is %s/server.pem" % srv.dirs["work"], log)
        # Quiet by default: the log lines after start-up are not echoed.
        self.assertNotIn("writing pidfile", out)

        t0 = time.monotonic()
        self.assertEqual(srv.stop(), 0)
        self.assertLess(time.monotonic() - t0, 15)
        self.assertFalse(os.path.exists(srv.pidfile))
        self.assertFalse(os.path.exists(srv.marker))
        self.assertIn("*************** terminating via sentrel ***************", srv.log())
        stats = glob.glob(srv.path("log", "ov????.sta"))
        self.assertEqual(len(stats), 1)
        with open(stats[0]) as f:
            self.assertIn("Messages     received: 0", f.read())

    def test_settings_shown_at_start(self):
        cases = [
            (["quiet false"], "******** TRELK v1.0.0 is not running quietly\n", "** writing pidfile"),
            (["log_level info"], "******** TRELK v1.0.0 is now running quietly\n", None),
            (["log_flush true"], "** Using flushing logfile\n", None),
        ]
        logs = {"log_level info": "** loglevel info", "log_flush true": "** loglevel error",
                "quiet false": "** loglevel error"}
        for extra, printed, echoed in cases:
            with self.subTest(extra=extra):
                srv = self.started(extra)
                self.assertIn(printed, srv.output())
                if echoed:
                    self.assertTrue(th.wait_for(lambda: echoed in srv.output(), 5))
                self.assertEqual(srv.stop(), 0)
                self.assertIn(logs[extra[0]], srv.log())
                self.assertFalse(os.path.exists(srv.pidfile))

    def test_detach_without_nofork(self):
        srv = self.server()
        self.assertEqual(srv.run_to_end(["-i", srv.conf]), 0)  # the parent leaves at once
        self.assertTrue(th.wait_for(lambda: os.path.exists(srv.pidfile), 20))
        with open(srv.pidfile) as f:
            pid = int(f.read())
        self.assertNotEqual(pid, srv.proc.pid)
        self.addCleanup(lambda: _kill_quiet(pid))
        self.assertTrue(th.wait_for(srv.listening, 10))
        open(srv.marker, "w").close()
        self.assertTrue(th.wait_for(lambda: not _alive(pid), 20))
        self.assertFalse(os.path.exists(srv.pidfile))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie child of someone else still counts as gone
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def _kill_quiet(pid):
    if _alive(pid):
        os.kill(pid, signal.SIGKILL)


class FatalStarts(th.TrelkTestCase):
    def test_fatal_conditions_exit_1(self):
        def busy_port(srv):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", srv.port))
            s.listen(1)
            self.addCleanup(s.close)

        def missing_conf(srv):
            return ["-nofork", "-i", os.path.join(srv.tmp, "nosuch.conf")]

        def bad_drop(srv):
            srv.write_conf(["drop_path %sbad~path/" % srv.tmp])

        def bad_dir(srv):
            blocker = os.path.join(srv.tmp, "plainfile")
            open(blocker, "w").close()
            srv.write_conf(["work_path %s/work/" % blocker])

        cases = [
            ("no sysadmin", lambda srv: srv.write_conf([], sysadmin=False),
             "*** FATAL *** No sysadmin\n", True),
            ("port in use", busy_port, "*** FATAL *** Cannot listen on port %(port)d\n", False),
            ("missing configuration", missing_conf, "*** FATAL *** Cannot load config file:", False),
            ("bad drop_path", bad_drop, "*** FATAL *** Invalid drop_path setting(s)\n", False),
            ("directory problem", bad_dir, "*** FATAL *** Problems with directory access\n", False),
        ]
        for name, prepare, text, logged in cases:
            with self.subTest(name):
                srv = self.server()
                args = prepare(srv)
                self.assertEqual(srv.run_to_end(args), 1, srv.output())
                self.assertIn(text % {"port": srv.port}, srv.output())
                self.assertFalse(os.path.exists(srv.pidfile))
                if logged:
                    self.assertIn("*** FATAL *** No sysadmin", srv.log())

    def test_missing_config_lists_errors(self):
        srv = self.server()
        missing = os.path.join(srv.tmp, "nosuch.conf")
        srv.run_to_end(["-nofork", "-i", missing])
        self.assertIn("** Reading %s\n" % missing, srv.output())
        self.assertIn("Cannot load config file:", srv.output())
        self.assertNotIn("** Done", srv.output())

    def test_second_server_refused_while_first_runs(self):
        first = self.started()
        second = self.server(port=th.free_port())
        second.write_conf(["sentrel_path " + first.dirs["sentrel"]])
        self.assertEqual(second.run_to_end(), 1)
        self.assertIn("names running process %d" % first.proc.pid, second.output())
        with open(first.pidfile) as f:  # the running server's pid file is untouched
            self.assertEqual(int(f.read()), first.proc.pid)


class ConfigWarnings(th.TrelkTestCase):
    """Warnings of the configuration reader are printed at start (no log is
    open yet) and written to the log once it is; the server still starts."""

    def test_warnings_printed_and_logged(self):
        def loop_files(srv):
            a, b = os.path.join(srv.tmp, "a.conf"), os.path.join(srv.tmp, "b.conf")
            with open(a, "w") as f:
                f.write("#include %s\n" % b)
            with open(b, "w") as f:
                f.write("#include %s\n" % a)
            # a.conf is read at the odd levels, b.conf at the even ones: the
            # reader stops when b.conf, at level 10, names a.conf again.
            return ["#include " + a], "*** Warning *** Include level too deep 10 ignoring include file " + a

        cases = [
            ("clean configuration", lambda srv: ([], None)),
            ("bad number", lambda srv: (["max_msgsize notanumber"], "*** Warning *** Numeric setting max_msgsize "
                                        "{notanumber} is not a number, default 2048 used")),
            ("bad integer", lambda srv: (["max_rcvd 3x"], "*** Warning *** Numeric setting max_rcvd {3x} is not "
                                         "a number, default 30 used")),
            ("missing include", lambda srv: (["#include " + os.path.join(srv.tmp, "nosuch.conf")],
                                             "*** Warning *** ovc_readn: Can't open orvane.conf include file " +
                                             os.path.join(srv.tmp, "nosuch.conf"))),
            ("include loop", loop_files),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                srv = self.server()
                extra, warning = prepare(srv)
                srv.write_conf(extra)
                srv.start()
                out, log = srv.output(), srv.log()
                if warning is None:
                    self.assertNotIn("*** Warning ***", out)
                    self.assertNotIn("*** Warning ***", log)
                else:
                    self.assertEqual(out.count(warning + "\n"), 1, out)
                    self.assertLess(out.index(warning), out.index("** Done"))
                    self.assertRegex(log, r"\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(warning) + "\n")
                    self.assertLess(log.index("logfile commenced"), log.index(warning))
                self.assertEqual(srv.stop(), 0)
                srv.close()


class Logs(th.TrelkTestCase):
    def test_rotation_at_start(self):
        srv = self.server()
        for name, text in (("trelk.log", "current run\n"), ("trelk1.log", "run before\n")):
            with open(srv.path("log", name), "w") as f:
                f.write(text)
        srv.start()
        with open(srv.path("log", "trelk1.log")) as f:
            self.assertEqual(f.read(), "current run\n")
        with open(srv.path("log", "trelk2.log")) as f:
            self.assertEqual(f.read(), "run before\n")
        self.assertNotIn("current run", srv.log())
        self.assertIn("logfile commenced", srv.log())
        self.assertNotIn("Error renaming", srv.output())  # trelk3.log was never there
        self.assertEqual(srv.stop(), 0)

    def test_missing_logs_passed_over_and_real_rename_errors_shown(self):
        srv = self.server()
        srv.start()
        self.assertNotIn("Error renaming", srv.output())  # a fresh tree: no older logs at all
        self.assertEqual(srv.stop(), 0)
        srv.start()  # the first run's log becomes trelk1.log
        self.assertNotIn("Error renaming", srv.output())
        with open(srv.path("log", "trelk1.log")) as f:
            self.assertIn("terminating via sentrel", f.read())
        self.assertEqual(srv.stop(), 0)
        # A log that cannot take the next number is still reported.
        with open(srv.path("log", "trelk3.log"), "w") as f:
            f.write("old\n")
        os.makedirs(srv.path("log", "trelk4.log/in the way"))
        srv.start()
        self.assertIn("** Error renaming %s to %s: Is a directory\n"
                      % (srv.path("log", "trelk3.log"), srv.path("log", "trelk4.log")), srv.output())
        self.assertEqual(srv.output().count("Error renaming"), 1, srv.output())
        self.assertTrue(os.path.exists(srv.path("log", "trelk2.log")))
        self.assertEqual(srv.stop(), 0)

    def test_stale_pid_file_is_removed(self):
        srv = self.server()
        gone = subprocess.Popen(["true"])
        gone.wait()
        with open(srv.pidfile, "w") as f:
            f.write("%d\n" % gone.pid)
        srv.start()
        with open(srv.pidfile) as f:
            self.assertEqual(int(f.read()), srv.proc.pid)
        self.assertIn("*** Removed old pid file %s" % srv.pidfile, srv.output())
        self.assertEqual(srv.stop(), 0)


class Crash(th.TrelkTestCase):
    def test_fatal_signals_write_crash_lines_and_keep_pid_file(self):
        for sig in (signal.SIGSEGV, signal.SIGTERM):
            with self.subTest(sig=sig):
                srv = self.started()
                srv.signal(sig)
                rc = srv.proc.wait(20)
                self.assertEqual(rc, -signal.SIGABRT)
                log = srv.log()
                self.assertRegex(log, r"\*\*\* FATAL \*\*\* crashed and burned at \d+ :\( signal=%d"
                                 % sig)
                for text in ("STACK TRACE BEGINS", "STACK TRACE ENDS", "***** Panic logdump *****",
                             "***** Panic logdump done *****"):
                    self.assertIn(text, log)
                self.assertTrue(os.path.exists(srv.pidfile))
                self.assertNotIn("terminating via sentrel", log)

    def test_signal_core_leaves_no_panic_dump(self):
        srv = self.started(["signal_core true"])
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.proc.wait(20), -signal.SIGTERM)
        self.assertNotIn("Panic logdump", srv.log())
        self.assertTrue(os.path.exists(srv.pidfile))


if __name__ == "__main__":
    th.main()
