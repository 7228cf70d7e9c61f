"""End-to-end tests of the admission of incoming connections through a real
DNS server: the peer's reverse name (lookup_names, the name cache, failed
and empty answers, answers with several names or with characters that are
no host name), the reverse-name rules reject_no_reverse, reverse_name_ban
and reverse_name_ban_except, and the DNS block lists (ban, vanish, reject,
header, redirect, rbl_except_ip, forward_from_ip) as the welcome stage
shows them. The DNS server is the Debian nsd on 127.0.2.60, serving only
the zones written here; clients play other peers from 127.0.0.x."""

import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

NS = "127.0.2.60"       # this file's nsd
SILENT = "127.0.2.61"   # a name server that accepts and never answers
WELCOME = "220 test.example TRELK ESMTP Mail Server"
LONG = "x" * 60 + "." + "y" * 60 + ".e2e.test."

# Reverse names of the client addresses 127.0.0.x.
REVERSE = [
    "1 PTR localhost.e2e.test.",
    "2 PTR host2.e2e.test.",
    # 3 has no record at all: name error
    "4 PTR test.example.",           # the server's own host domain
    "5 PTR one.e2e.test.",
    "5 PTR two.e2e.test.",
    '6 TXT "a name without PTR"',    # the name exists, no PTR: empty answer
    "7 PTR bad_name.e2e.test.",      # '_' is no host-name character
    "8 PTR mail.bad.e2e.test.",
    "9 PTR ok.bad.e2e.test.",
    r"10 PTR evil\013\010250-injected.e2e.test.",  # CR LF inside a label
    r"11 PTR a\$b.e2e.test.",
    "12 PTR " + LONG,
    "13 CNAME 2.0.0.127.in-addr.arpa.",
]

# Block-list entries: listed addresses have an A record 127.0.0.x under the
# zone, "other" answers an address outside 127.0.0.x.
BLOCK = [
    "2.0.0.127.ban A 127.0.0.2",
    "4.0.0.127.ban A 127.0.0.2",
    "2.0.0.127.ban2 A 127.0.0.2",
    "2.0.0.127.vanish A 127.0.0.2",
    "2.0.0.127.reject A 127.0.0.2",
    "2.0.0.127.flag A 127.0.0.2",
    "2.0.0.127.redir A 127.0.0.2",
    "2.0.0.127.other A 10.0.0.2",
]

ZONES = {"0.0.127.in-addr.arpa": REVERSE, "bl.test": BLOCK}

NAMED = "220 <%s> [%s]"  # the welcome template below, peer name and IP


def wait_log(srv, pattern, timeout=5):
    """The log once pattern (a regular expression) is found in it."""
    th.wait_for(lambda: re.search(pattern, srv.log(), re.M), timeout)
    return srv.log()


def walk_log(srv, source, timeout=5):
    """The log from the start of source's block-list walk, once it ended."""
    start = "Checking rbl conditions for %s " % source

    def part():
        log = srv.log()
        i = log.find(start)
        return log[i:] if i >= 0 and "No more remaining." in log[i:] else ""
    return th.wait_for(part, timeout) or ""


def count(srv, text):
    return srv.log().count(text)


class AdmissionCase(th.TrelkTestCase):
    """A trelk whose name server is this file's nsd."""

    def setUp(self):
        self.ns = self.nsd(NS, ZONES)

    def trelk(self, extra, **kw):
        srv = self.started(["dns_host " + NS, "log_level debug"] + list(extra), **kw)
        self.addCleanup(self.stopped_cleanly, srv)
        return srv

    def stopped_cleanly(self, srv):
        """The server ran to the end of the test and stops with status 0."""
        self.assertEqual(srv.stop(), 0, srv.output()[-3000:])

    def greet(self, srv, source):
        """The first reply a client from source gets."""
        c = self.client(srv, source)
        return c, c.reply()

    def assert_greeted(self, c, reply, want):
        """The first reply is want; a welcomed client goes on, a refused one
        is disconnected."""
        self.assertEqual(reply, [want])
        if want == WELCOME:
            self.assertEqual(c.cmd("NOOP"), ["250 Command NOOP OK"])
        else:
            self.assertTrue(c.closed())


class ReverseNames(AdmissionCase):
    def test_peer_name_from_ptr_answer(self):
        srv = self.trelk(["lookup_names true", "smtp_welcome <$WHONAME> [$WHOIP]"])
        cases = [
            ("127.0.0.2", "host2.e2e.test"),     # trailing '.' removed
            ("127.0.0.3", "127.0.0.3"),          # name error: the IP text
            ("127.0.0.6", "127.0.0.6"),          # no PTR record: the IP text
            ("127.0.0.7", "127.0.0.7"),          # not a host name: the IP text
            ("127.0.0.10", "127.0.0.10"),        # no line break reaches the welcome
            ("127.0.0.11", "127.0.0.11"),
            ("127.0.0.12", LONG[:99]),           # at most 99 characters
            ("127.0.0.13", "host2.e2e.test"),    # through a CNAME
        ]
        for source, name in cases:
            with self.subTest(source=source):
                c, reply = self.greet(srv, source)
                self.assertEqual(reply, [NAMED % (name, source)])
                c.close()

    def test_answer_with_two_names_gives_the_first(self):
        srv = self.trelk(["lookup_names true", "smtp_welcome <$WHONAME> [$WHOIP]"])
        c, reply = self.greet(srv, "127.0.0.5")
        # nsd may give the two names in either order: the first one counts.
        answer = re.compile(r"mx lookup success for channel \d+ \(((?:one|two)\.e2e\.test)\. "
                            r"(?:one|two)\.e2e\.test\. \)")
        m = answer.search(wait_log(srv, answer.pattern))
        self.assertIsNotNone(m)
        self.assertEqual(reply, [NAMED % (m.group(1), "127.0.0.5")])

    def test_lookup_names_false_makes_no_lookup(self):
        srv = self.trelk(["smtp_welcome <$WHONAME> [$WHOIP]", "reject_no_reverse true"])
        c, reply = self.greet(srv, "127.0.0.2")
        self.assertEqual(reply, [NAMED % ("127.0.0.2", "127.0.0.2")])
        c, reply = self.greet(srv, "127.0.0.3")  # reject_no_reverse needs lookup_names
        self.assertEqual(reply, [NAMED % ("127.0.0.3", "127.0.0.3")])
        self.assertNotIn("Doing reverse DNS lookup", srv.log())
        self.assertNotIn("Reverse Name lookup failed", srv.log())

    def test_name_cache_keeps_names_but_not_failures(self):
        srv = self.trelk(["lookup_names true", "smtp_welcome <$WHONAME> [$WHOIP]"])
        c, reply = self.greet(srv, "127.0.0.2")
        self.assertEqual(reply, [NAMED % ("host2.e2e.test", "127.0.0.2")])
        c, reply = self.greet(srv, "127.0.0.3")
        self.assertEqual(reply, [NAMED % ("127.0.0.3", "127.0.0.3")])
        lookups = count(srv, "** tcp: Doing reverse DNS lookup")
        # The zone changes: .2 gets another name, .3 gets one.
        changed = [l for l in REVERSE if not l.startswith(("2 ", "3 "))]
        changed += ["2 PTR renamed.e2e.test.", "3 PTR late.e2e.test."]
        self.ns.restart({"0.0.127.in-addr.arpa": changed, "bl.test": BLOCK})
        c, reply = self.greet(srv, "127.0.0.2")
        self.assertEqual(reply, [NAMED % ("host2.e2e.test", "127.0.0.2")])  # from the name cache
        self.assertEqual(count(srv, "** tcp: Doing reverse DNS lookup"), lookups)
        c, reply = self.greet(srv, "127.0.0.3")
        self.assertEqual(reply, [NAMED % ("late.e2e.test", "127.0.0.3")])  # asked again
        self.assertEqual(count(srv, "** tcp: Doing reverse DNS lookup"), lookups + 1)

    def test_name_server_down_gives_ip_text(self):
        srv = self.trelk(["lookup_names true", "smtp_welcome <$WHONAME> [$WHOIP]"])
        self.ns.stop()
        c, reply = self.greet(srv, "127.0.0.2")
        self.assertEqual(reply, [NAMED % ("127.0.0.2", "127.0.0.2")])


class ReverseRules(AdmissionCase):
    def test_reject_no_reverse(self):
        refused = "551 Connection refused, reverse lookup on you failed {%s}, Goodbye"
        cases = [
            (["reject_no_reverse true"], "127.0.0.3", refused % "127.0.0.3"),
            (["reject_no_reverse true"], "127.0.0.6", refused % "127.0.0.6"),
            (["reject_no_reverse true"], "127.0.0.7", refused % "127.0.0.7"),
            (["reject_no_reverse true"], "127.0.0.2", WELCOME),
            (["reject_no_reverse false"], "127.0.0.3", WELCOME),
            ([], "127.0.0.3", WELCOME),
        ]
        for extra, source, want in cases:
            with self.subTest(extra=extra, source=source):
                srv = self.trelk(["lookup_names true"] + extra)
                c, reply = self.greet(srv, source)
                self.assert_greeted(c, reply, want)
                failed = r" in=\d\d: Reverse Name lookup failed for \{%s\}$" % re.escape(source)
                if source == "127.0.0.2":
                    time.sleep(0.3)
                    self.assertNotRegex(srv.log(), re.compile(failed, re.M))
                else:
                    self.assertRegex(wait_log(srv, failed), re.compile(failed, re.M))
                self.assertEqual(srv.stop(), 0)

    def test_reverse_name_ban(self):
        banned = "551 You have no permission to connect {%s}, Goodbye"
        rules = ["lookup_names true", "reverse_name_ban *.bad.e2e.test",
                 "reverse_name_ban_except ok.*"]
        cases = [
            ("127.0.0.8", banned % "mail.bad.e2e.test", "mail.bad.e2e.test"),
            ("127.0.0.9", WELCOME, None),   # excepted
            ("127.0.0.2", WELCOME, None),
            ("127.0.0.3", WELCOME, None),   # no name: the IP text does not match
        ]
        srv = self.trelk(rules)
        for source, want, logged in cases:
            with self.subTest(source=source):
                c, reply = self.greet(srv, source)
                self.assertEqual(reply, [want])
                if logged:
                    self.assertTrue(c.closed())
                    line = r"Refusing connection from \{%s\} \(reverse lookup failed\)" % re.escape(logged)
                    self.assertRegex(wait_log(srv, line), line)
                c.close()
        self.assertEqual(srv.log().count("(reverse lookup failed)"), 1)


class BlockLists(AdmissionCase):
    def test_block_list_actions_at_welcome(self):
        ban = "551 Connection refused. Your ip number %s was found on the %s RBL database"
        cases = [
            # configuration, client, first reply, zones logged as listing it
            (["rbl_ban ban.bl.test"], "127.0.0.2", ban % ("127.0.0.2", "ban.bl.test"), ["ban.bl.test"]),
            (["rbl_ban ban.bl.test"], "127.0.0.3", WELCOME, []),
            (["rbl_ban BAN.Bl.Test"], "127.0.0.2", ban % ("127.0.0.2", "ban.bl.test"), ["ban.bl.test"]),
            (["rbl_ban other.bl.test"], "127.0.0.2", WELCOME, []),       # 10.0.0.2: no listing
            (["rbl_ban nowhere.test"], "127.0.0.2", WELCOME, []),        # zone not served
            (["rbl_reject reject.bl.test", "rbl_ban reject.bl.test"], "127.0.0.2",
             ban % ("127.0.0.2", "reject.bl.test"), ["reject.bl.test"]),  # a ban zone only
            (["rbl_ban ban.bl.test", "rbl_ban ban2.bl.test"], "127.0.0.2",
             ban % ("127.0.0.2", "ban.bl.test"), ["ban2.bl.test", "ban.bl.test"]),
            (["rbl_vanish vanish.bl.test", "rbl_ban ban.bl.test"], "127.0.0.2",
             ban % ("127.0.0.2", "ban.bl.test"), ["vanish.bl.test", "ban.bl.test"]),
            (["rbl_vanish vanish.bl.test"], "127.0.0.2", WELCOME, ["vanish.bl.test"]),
            (["rbl_reject reject.bl.test"], "127.0.0.2", WELCOME, ["reject.bl.test"]),
            (["rbl_flag flag.bl.test X-Listed: flag"], "127.0.0.2", WELCOME, ["flag.bl.test"]),
            (["rbl_redirect redir.bl.test spam@test.example"], "127.0.0.2", WELCOME, ["redir.bl.test"]),
            (["rbl_vanish vanish.bl.test", "rbl_reject reject.bl.test", "rbl_flag flag.bl.test X: y",
              "rbl_redirect redir.bl.test <s@test.example>"], "127.0.0.2", WELCOME,
             ["redir.bl.test", "flag.bl.test", "reject.bl.test", "vanish.bl.test"]),
        ]
        for extra, source, want, listed in cases:
            with self.subTest(extra=extra, source=source):
                srv = self.trelk(extra)
                c, reply = self.greet(srv, source)
                self.assert_greeted(c, reply, want)
                if want != WELCOME:
                    zone = want.split(" on the ")[1].split()[0]
                    hit = r" in=\d\d: Refusing connection from \{%s\} \(%s RBL hit\)$" % (
                        re.escape(source), re.escape(zone))
                    self.assertRegex(wait_log(srv, hit), re.compile(hit, re.M))
                mine = walk_log(srv, source)
                found = re.findall(r"Connecting ip %s is on the (\S+) RBL database$" % re.escape(source),
                                   mine, re.M)
                self.assertEqual(found, listed)
                self.assertEqual(srv.stop(), 0)

    def test_every_zone_asked_in_reverse_order_of_reading(self):
        srv = self.trelk(["rbl_ban ban.bl.test", "rbl_vanish vanish.bl.test", "rbl_reject other.bl.test",
                          "rbl_flag flag.bl.test X-A: b", "rbl_redirect redir.bl.test x@test.example"])
        c, reply = self.greet(srv, "127.0.0.3")
        self.assertEqual(reply, [WELCOME])
        mine = walk_log(srv, "127.0.0.3")
        asked = re.findall(r"Doing rbl lookup for 127\.0\.0\.3 on (\S+)$", mine, re.M)
        self.assertEqual(asked, ["redir.bl.test", "flag.bl.test", "other.bl.test",
                                 "vanish.bl.test", "ban.bl.test"])

    def test_rules_that_skip_the_walk(self):
        cases = [
            # a header rule without its text is no rule: nothing to ask
            (["rbl_flag flag.bl.test"], "127.0.0.2", False),
            (["rbl_redirect redir.bl.test"], "127.0.0.2", False),
            (["rbl_ban ban.bl.test", "forward_from_ip 127.0.0.2"], "127.0.0.2", False),
            (["rbl_ban ban.bl.test", "forward_from_ip 127.0.0.9"], "127.0.0.2", True),
        ]
        for extra, source, walked in cases:
            with self.subTest(extra=extra):
                srv = self.trelk(extra)
                c, reply = self.greet(srv, source)
                want = WELCOME if not walked else \
                    "551 Connection refused. Your ip number 127.0.0.2 was found on the ban.bl.test RBL database"
                self.assertEqual(reply, [want])
                log = wait_log(srv, r"Checking rbl conditions for %s" % re.escape(source))
                time.sleep(0.3)
                log = srv.log()
                mine = log[log.index("Checking rbl conditions for %s" % source):]
                self.assertEqual("Doing rbl lookup for %s" % source in mine, walked)
                self.assertEqual(srv.stop(), 0)

    def test_except_ip_lets_listed_peer_in(self):
        srv = self.trelk(["rbl_ban ban.bl.test", "rbl_except_ip ban.bl.test 127.0.0.9,127.0.0.2",
                          "rbl_except_ip *.other.test 127.0.0.5"])
        c, reply = self.greet(srv, "127.0.0.2")
        self.assertEqual(reply, [WELCOME])
        line = (r"Connecting ip 127\.0\.0\.2 is on the ban\.bl\.test RBL database, "
                r"but has been allowed in by rbl_except_ip command")
        self.assertRegex(wait_log(srv, line), line)
        self.assertNotRegex(srv.log(), re.compile(r"127\.0\.0\.2 is on the ban\.bl\.test RBL database$", re.M))

    def test_own_name_listed_is_warned_about(self):
        srv = self.trelk(["lookup_names true", "rbl_ban ban.bl.test"])
        c, reply = self.greet(srv, "127.0.0.4")
        self.assertEqual(reply, ["551 Connection refused. Your ip number 127.0.0.4 "
                                 "was found on the ban.bl.test RBL database"])
        self.assertTrue(c.closed())
        log = wait_log(srv, r"\(ban\.bl\.test RBL hit\)")
        self.assertIn("*** Warning *** This server appears to be on the ban.bl.test RBL list.", log)
        self.assertIn("Refusing connection from {test.example} (ban.bl.test RBL hit)", log)
        c, reply = self.greet(srv, "127.0.0.3")  # not listed, not own: no warning
        self.assertEqual(reply, [WELCOME])
        self.assertEqual(srv.log().count("This server appears to be on"), 1)


class ManyConnections(th.TrelkTestCase):
    def test_more_connections_than_select_could_hold(self):
        # Descriptors above 1024 are watched like any other: the last of
        # 1100 clients is greeted and served while all the others stay open.
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1400
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest("descriptor limit %d too low" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        srv = self.started(["tcp_max 1200"])
        clients = [self.client(srv, "127.0.0.1") for _ in range(1100)]
        for c in clients:
            self.assertEqual(c.line(10), WELCOME)
        last = clients[-1]
        last.send("HELO many.example\r\n")
        self.assertTrue(last.line(10).startswith("250 "))
        clients[0].send("NOOP\r\n")
        self.assertTrue(clients[0].line(10).startswith("250 "))

    def test_more_connections_than_a_table_of_2000(self):
        # The channel table is sized from tcp_max: 2600 clients are held
        # at once, greeted in turn, and the first and the last are served.
        import resource
        count = 2600
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = count + 400
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest("descriptor limit %d too low" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        srv = self.started(["tcp_max %d" % (count + 100)])
        clients = []
        for _ in range(count):
            c = self.client(srv, "127.0.0.1")
            self.assertEqual(c.line(10), WELCOME)
            clients.append(c)
        for c in (clients[-1], clients[0]):
            c.send("HELO many.example\r\n")
            self.assertTrue(c.line(10).startswith("250 "))
        self.assertNotIn("TCP channels used up", srv.log())
        self.assertEqual(srv.stop(), 0)


class EmergencySlots(th.TrelkTestCase):
    def test_last_slots_only_for_local_peers(self):
        # 127.0.1.x is loopback but not "127.0.0.": a remote peer here.
        srv = self.started(["tcp_max 20", "log_level info"])
        refused = "435 Sorry only 20 connections permited, try later"
        replies = []
        for i in range(30):
            replies.append(self.client(srv, "127.0.1.%d" % (2 + i % 5)).line())
        busy = "451 Sorry connections exceeded, try later"  # while all slots are taken
        admitted = replies.count(WELCOME)
        self.assertGreater(admitted, 0)
        self.assertEqual(replies[:admitted], [WELCOME] * admitted)
        self.assertTrue(set(replies[admitted:]) <= {refused, busy}, replies)
        self.assertIn(refused, replies)
        self.assertIn("Connection rejected because there too many existing connections from remote servers",
                      srv.log())
        time.sleep(1)  # the refused connections have gone
        for _ in range(3):  # the emergency slots still serve this host
            self.assertEqual(self.client(srv, "127.0.0.1").line(), WELCOME)
        self.assertIn(self.client(srv, "127.0.1.9").line(), [refused, busy])
        self.assertEqual(srv.stop(), 0)


class LookupInterrupted(th.TrelkTestCase):
    """A name server that accepts and never answers: the lookups wait."""

    def silent_server(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((SILENT, 53))
        s.listen(50)
        self.addCleanup(s.close)
        return s

    def test_peers_gone_or_idle_during_lookup(self):
        self.silent_server()
        srv = self.started(["dns_host " + SILENT, "lookup_names true", "tcp_timeout 30",
                            "tcp_timeout_in 3", "authent_timeout 1", "log_level debug"])
        for i in (2, 3, 4):
            self.client(srv, "127.0.0.%d" % i).close()  # gone while its name is looked up
        waiting = self.client(srv, "127.0.0.5")
        t0 = time.monotonic()
        self.assertTrue(waiting.closed(15))  # the idle time-out runs during the lookup
        self.assertGreaterEqual(time.monotonic() - t0, 2)
        self.assertEqual(waiting.buf, b"")   # never welcomed
        self.assertIsNone(srv.proc.poll())
        self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    # In a network namespace of its own, so that its fixed DNS address
    # meets no other run's server.
    if os.environ.get("ORV_ADMISSION_NS") != "1":
        cmd = "ip link set lo up && exec %s %s" % (sys.executable, os.path.abspath(sys.argv[0]))
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=dict(os.environ, ORV_ADMISSION_NS="1")))
    th.main()
