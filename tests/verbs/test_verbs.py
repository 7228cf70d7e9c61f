"""End-to-end tests of the SMTP verbs through the real trelk: HELO and EHLO
(the extension list under several settings, duplicates, blank names), HELP,
ETRN and ETRNX with relay packets reaching listeners on 127.0.2.x, MAIL FROM
with its refusals in order and its parameters, RSET between transactions,
the free-space guard on a small tmpfs, the recent-login check through
"access.now", VRFY, STARTTLS, SEND and QUIT."""

import os
import select
import socket
import subprocess
import sys
import threading
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

HOST = "test.example"
WELCOME = "220 test.example TRELK ESMTP Mail Server"


def ehlo_lines(name, peer="127.0.0.1", extra=()):
    """The EHLO reply for a client name and the extension lines between
    XSELF and HELP."""
    first = "250-%s. Hello %s" % (HOST, name) + ("" if name == peer else " (%s)" % peer)
    return [first, "250-ETRN", "250-DSN", "250-XSELF"] + list(extra) + ["250 HELP"]


class VerbCase(th.TrelkTestCase):
    def session(self, srv, source="127.0.0.1", helo=None, welcome=WELCOME):
        """A client past the welcome (and past HELO when helo is given)."""
        c = self.client(srv, source)
        self.assertEqual(c.reply(), [welcome])
        if helo:
            self.assertEqual(c.cmd("HELO " + helo)[0][:3], "250")
        return c

    def assert_dialogue(self, c, steps):
        for cmd, want in steps:
            self.assertEqual(c.cmd(cmd), want if isinstance(want, list) else [want], cmd)


class Ehlo(VerbCase):
    def test_extension_list_by_setting(self):
        cases = [
            ([], []),
            (["show_size true"], ["250-SIZE 2097152"]),
            (["show_size true", "max_msgsize 4194304"], ["250-SIZE 4294967296"]),
            (["show_size true", "max_msgsize -5"], []),
            (["show_size false", "max_msgsize 100"], []),
            (["show_8bitmime true"], ["250-8BITMIME"]),
            (["show_ehlo vrfy,8bit,auth"], ["250-8BITMIME", "250-VRFY", "250-AUTH PLAIN LOGIN"]),
            (["auth_allow 10.0.0.1"], ["250-AUTH PLAIN LOGIN"]),
            (["auth_allow 10.0.0.1", "show_cram-md5 true", "show_size true"],
             ["250-AUTH PLAIN LOGIN CRAM-MD5", "250-SIZE 2097152"]),
            (["auth_allow 10.0.0.1", "auth_hide 10.9.9.9,127.0.0.*"], []),
            (["auth_allow 10.0.0.1", "auth_hide 10.9.9.9"], ["250-AUTH PLAIN LOGIN"]),
            (["auth_allow 10.0.0.1", "auth_hide forwardfromip", "forward_from_ip 127.0.0.1"], []),
            (["auth_allow 10.0.0.1", "auth_hide forwardfromip", "forward_from_ip 10.1.1.1"],
             ["250-AUTH PLAIN LOGIN"]),
        ]
        for conf, extra in cases:
            with self.subTest(conf=conf):
                srv = self.started(conf)
                c = self.session(srv)
                self.assertEqual(c.cmd("EHLO client.example"), ehlo_lines("client.example", extra=extra))

    def test_helo_ehlo_sequences(self):
        srv = self.started()
        cases = [
            [("HELO Client.Example", "250 test.example. Hello Client.Example (127.0.0.1)"),
             ("HELO again.example", "503 test.example duplicate HELO"),
             ("EHLO again.example", "503 client.example, you've already said EHLO or HELO"),
             ("QUIT", "221 Command QUIT test.example Service closing transmission channel to client.example")],
            [("EHLO e.example", ehlo_lines("e.example")),
             ("EHLO e.example", "503 e.example, you've already said EHLO or HELO"),
             ("HELO h.example", "503 test.example duplicate HELO")],
            # A name equal to the peer's name has no name in brackets.
            [("HELO 127.0.0.1", "250 test.example. Hello 127.0.0.1")],
            # A blank name: exactly one reply, then the peer IP is the name.
            [("HELO", "251 OK, then. I'll call you 127.0.0.1"),
             ("NOOP", "250 Command NOOP OK"),
             ("QUIT", "221 Command QUIT test.example Service closing transmission channel to 127.0.0.1")],
            [("EHLO", ehlo_lines("127.0.0.1")),
             ("NOOP", "250 Command NOOP OK"),
             ("HELO x.example", "503 test.example duplicate HELO")],
        ]
        for steps in cases:
            with self.subTest(first=steps[0][0]):
                self.assert_dialogue(self.session(srv), steps)

    def test_virtual_domain_of_local_address_is_host_text(self):
        srv = self.server()
        srv.write_conf(["vdomain vd_ 127.0.0.1 virt.example " + srv.dirs["drop"]])
        srv.start()
        c = self.session(srv, welcome="220 virt.example TRELK ESMTP Mail Server")
        self.assertEqual(c.cmd("HELO h.example"), ["250 virt.example. Hello h.example (127.0.0.1)"])
        self.assertEqual(c.cmd("HELO h.example"), ["503 virt.example duplicate HELO"])
        self.assertEqual(c.cmd("QUIT"),
                         ["221 Command QUIT virt.example Service closing transmission channel to h.example"])


class Help(VerbCase):
    TOPICS = {
        "": ["214-Available commands:", "214-    HELO    EHLO    MAIL    RCPT    DATA",
             "214-    RSET    NOOP    QUIT    HELP    VRFY", "214-    AUTH    ETRN",
             '214-For information on a specific command, type "HELP <command>".'],
        "HELO": ["214-HELO <hostname>", "214-Lets TRELK know who you are."],
        "ehlo": ["214-EHLO <hostname>", "214-Lets TRELK know who you are, and that you are happy with ESMTP."],
        "MAIL": ["214-MAIL FROM:<sender>", "214-Identifies the originator of the current SMTP transaction."],
        "RCPT": ["214-RCPT TO:<recipient>", "214-Adds the given recipient to the list of destinations for",
                 "214-the current SMTP transaction."],
        "AUTH": ["214-AUTH", "214-Initiate a SASL authenticated transaction"],
        "DATA": ["214-DATA", "214-The text following a DATA command will be used as the body of the",
                 "214-message. A single dot will let the server know when it's done."],
        "RSET": ["214-RSET", "214-Resets the current transaction. All MAIL and RCPT entries will be forgotten."],
        "NOOP": ["214-NOOP", "214-No operation. Does nothing at all."],
        "QUIT": ["214-QUIT", "214-Terminate the connection, aborting any incomplete transactions."],
        "Help": ["214-HELP [topic]", "214-Displays help for the given topic, or a topic summary if none is given."],
        "VRFY": ["214-VRFY <username>", "214-Verifies whether or not a message addressed to <username>",
                 "214-would be delivered locally."],
        "ETRN": ["214-ETRN <domainname>", "214-Queues any pending messages to <anyuser@domainname>."],
    }

    def test_topics_without_helo(self):
        srv = self.started()
        c = self.session(srv)
        for topic, lines in self.TOPICS.items():
            with self.subTest(topic=topic):
                self.assertEqual(c.cmd(("HELP " + topic).strip()), lines + ["214 OK"])
        for topic, want in [("frob", '501 No HELP available for topic "FROB"'),
                            ("starttls", '501 No HELP available for topic "STARTTLS"')]:
            with self.subTest(topic=topic):
                self.assertEqual(c.cmd("HELP " + topic), [want])


class RelayPeer:
    """An SMTP peer on a 127.0.2.x address that records what a relay packet
    sends: a two-line greeting (the second line after a pause), a two-line
    EHLO reply, one-line replies to the rest."""

    def __init__(self, addr, greet_pause=0.3):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.addr = "%s:%d" % (addr, self.sock.getsockname()[1])
        self.pause = greet_pause
        self.sessions = []  # per connection: [(seconds since accept, line)]
        self.early = []     # data received before the greeting ended
        self.done = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                self.serve(conn)

    def serve(self, conn):
        conn.settimeout(5)
        start = time.monotonic()
        lines = []
        self.sessions.append(lines)
        conn.sendall(b"220-relay peer\r\n")
        # Anything sent before the last greeting line is too early.
        buf = b""
        pause_end = start + self.pause
        while time.monotonic() < pause_end:
            r, _, _ = select.select([conn], [], [], max(0, pause_end - time.monotonic()))
            if r:
                d = conn.recv(4096)
                if not d:
                    return
                self.early.append(d)
                buf += d
        conn.sendall(b"220 ready\r\n")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                d = conn.recv(4096)
            except socket.timeout:
                break
            if not d:
                break
            buf += d
            while b"\r\n" in buf:
                l, buf = buf.split(b"\r\n", 1)
                line = l.decode("latin-1")
                lines.append((time.monotonic() - start, line))
                if line.startswith("EHLO"):
                    conn.sendall(b"250-relay peer\r\n250 ETRN\r\n")
                elif line == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                    self.done.set()
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.sock.close()


class Etrn(VerbCase):
    def peer(self, addr, **kw):
        p = RelayPeer(addr, **kw)
        self.addCleanup(p.close)
        return p

    def test_replies_on_empty_queue(self):
        srv = self.started(["log_level debug"])
        c = self.session(srv)  # ETRN needs no HELO
        self.assert_dialogue(c, [
            ("ETRN dom.example", "251 Command ETRN OK. No messages for dom.example"),
            ("ETRN @dom.example", "251 Command ETRN OK. No messages for @dom.example"),
            ("ETRNX", "250 OK"),
            ("etrn Mixed.Example", "251 Command ETRN OK. No messages for Mixed.Example"),
        ])
        self.assertTrue(th.wait_for(lambda: "** 0 messages ETRNed for domain @dom.example" in srv.log(), 5))

    def test_relay_packets_reach_each_relay_host(self):
        p1 = self.peer("127.0.2.1")
        p2 = self.peer("127.0.2.2", greet_pause=0)
        srv = self.started(["etrn_relay %s,%s" % (p1.addr, p2.addr), "log_level debug"])
        c = self.session(srv)
        self.assertEqual(c.cmd("ETRN @relay.example"), ["251 Command ETRN OK. No messages for @relay.example"])
        for p in (p1, p2):
            self.assertTrue(p.done.wait(10), p.sessions)
            self.assertEqual([l for _, l in p.sessions[0]],
                             ["EHLO test.example", "ETRNX", "ETRN @relay.example", "QUIT"])
        # EHLO only after the last line of the two-line greeting.
        self.assertEqual(p1.early, [])
        self.assertTrue(th.wait_for(lambda: srv.log().count("Dispatched command packet") == 2, 5), srv.log())
        # A session that said ETRNX is not relayed again.
        c2 = self.session(srv)
        self.assertEqual(c2.cmd("ETRNX"), ["250 OK"])
        self.assertEqual(c2.cmd("ETRN @again.example"), ["251 Command ETRN OK. No messages for @again.example"])
        time.sleep(1)
        self.assertEqual((len(p1.sessions), len(p2.sessions)), (1, 1))
        # The relayed session of the peer itself: the reset of HELO/EHLO
        # makes ETRN relay again in a new session.
        c3 = self.session(srv, helo="h.example")
        self.assertEqual(c3.cmd("ETRN next.example"), ["251 Command ETRN OK. No messages for next.example"])
        self.assertTrue(th.wait_for(lambda: len(p1.sessions) == 2 and len(p2.sessions) == 2, 10))

    def test_failed_and_ended_relays_free_their_packets(self):
        # One relay host refuses connections, the other accepts and hangs up.
        closed = socket.socket()
        closed.bind(("127.0.2.3", 0))
        refused = "127.0.2.3:%d" % closed.getsockname()[1]
        closed.close()
        hangup = socket.socket()
        hangup.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hangup.bind(("127.0.2.4", 0))
        hangup.listen(64)
        self.addCleanup(hangup.close)
        stop = threading.Event()

        def hang_up():
            hangup.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = hangup.accept()
                    conn.close()
                except socket.timeout:
                    pass
        t = threading.Thread(target=hang_up, daemon=True)
        t.start()
        self.addCleanup(t.join, 10)
        self.addCleanup(stop.set)
        srv = self.started(["etrn_relay %s,127.0.2.4:%d" % (refused, hangup.getsockname()[1]),
                            "log_level debug"])
        c = self.session(srv)
        rounds = 150  # 300 packets: more than the 256 numbers
        for i in range(rounds):
            self.assertEqual(c.cmd("ETRN d%d.example" % i)[0][:3], "251")
            time.sleep(0.01)
        self.assertTrue(th.wait_for(
            lambda: srv.log().count("Initialised command packet") == 2 * rounds, 10))
        log = srv.log()
        self.assertNotIn("Command packet queue is too full", log)
        self.assertNotIn("Couldn't open connection to relay", log)


class Mail(VerbCase):
    # (command, reply) after HELO, each on a fresh connection.
    REFUSALS = [
        ("MAIL FROM:", "501 Command MAIL expecting FROM:<revpath>"),
        ("MAIL TO:<a@b.example>", "501 Command MAIL expecting FROM:<revpath>"),
        ("MAIL FROM:a@b.example", "501 Command MAIL missing brackets"),
        ("MAIL FROM:<a@b.example", "501 Command MAIL unbalanced brackets"),
        ("MAIL FROM:<a<b@c.example>", "501 Command MAIL unbalanced brackets"),
        ("MAIL FROM:<a@b.example>x", "501 Command MAIL unbalanced brackets"),
        ("MAIL FROM:<x@banned.example", "501 Command MAIL unbalanced brackets"),
        ("MAIL FROM:<ab.example>", "501 Command MAIL no '@' found"),
        ("MAIL FROM:<spam@banned.example>",
         "501 Command MAIL rejected: the sysadmin here has banned (<spam@banned.example>)"),
        ("MAIL FROM:<Spam@banned.example>",
         "501 Command MAIL rejected: the sysadmin here has banned (<Spam@banned.example>)"),
        ('MAIL FROM:<a"b@c.example>', '501 Command MAIL rejected: unbalanced quotes in (<a"b@c.example>)'),
        ('MAIL FROM:<a@"c".example>', "501 Command MAIL rejected: quotes are not allowed in the domain name"),
        ("MAIL FROM:<@relay.example>", "501 Command MAIL no actual sender"),
        ("MAIL FROM:<user@>", "501 Command MAIL no sender domain"),
    ]
    ACCEPTED = [
        "MAIL FROM:<a@b.example>",
        "MAIL FROM: <a@b.example>",
        "mail from:<A@B.example>",
        "MAIL FROM:<>",
        "MAIL FROM:<a@b.example >",
        "MAIL FROM:<@relay.example:user@d.example>",
        'MAIL FROM:<"a b"@c.example>',
        "SOML FROM:<a@b.example>",
        "SAML FROM:<a@b.example>",
    ]

    def test_refusals_and_acceptances(self):
        srv = self.started(["ban_mailfrom *@banned.example", "log_level debug"])
        for cmd, want in self.REFUSALS:
            with self.subTest(cmd=cmd):
                c = self.session(srv, helo="h.example")
                self.assertEqual(c.cmd(cmd), [want])
                # A refusal leaves the session ready for another MAIL.
                self.assertEqual(c.cmd("MAIL FROM:<ok@b.example>"), ["250 Command MAIL OK"])
        for cmd in self.ACCEPTED:
            with self.subTest(cmd=cmd):
                c = self.session(srv, helo="h.example")
                self.assertEqual(c.cmd(cmd), ["250 Command MAIL OK"])
                self.assertEqual(c.cmd("MAIL FROM:<x@y.example>"), ["501 Duplicate FROM"])

    def test_checks_come_in_order(self):
        srv = self.started(["fail_bounce true", "bad_commands 1", "log_level debug"])
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:<>"), ["503 FROM not permitted before HELO/EHLO"])
        self.assertEqual(c.cmd("HELO h.example")[0][:3], "250")
        self.assertEqual(c.cmd("MAIL FROM:<>"), ["501 Command MAIL Sorry, not interested in bounces right now"])
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example> BODY=bad"), ["501 Unknown BODY value bad"])
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example>"), ["250 Command MAIL OK"])
        self.assertEqual(c.cmd("MAIL FROM:broken"), ["501 Duplicate FROM"])
        self.assertTrue(th.wait_for(lambda: "Got duplicate reverse path <a@b.example>" in srv.log(), 5))
        # Premature MAIL counts as a bad command: past bad_commands the
        # session is closed.
        c2 = self.session(srv)
        self.assertEqual(c2.cmd("MAIL FROM:<a@b.example>"), ["503 FROM not permitted before HELO/EHLO"])
        c2.send("MAIL FROM:<a@b.example>\r\n")
        self.assertEqual(c2.reply(), ["503 FROM not permitted before HELO/EHLO"])
        self.assertTrue(c2.closed())

    def test_fix_brackets(self):
        srv = self.started(["fix_brackets true"])
        c = self.session(srv, helo="h.example")
        self.assert_dialogue(c, [
            ("MAIL FROM:a@b.example", "250 Command MAIL OK"),
            ("RSET", "250 Command RSET OK"),
            ("MAIL FROM:ab.example", "501 Command MAIL no '@' found"),
        ])

    # (parameters, reply) with the sender <a@b.example>.
    PARAMS = [
        ("BODY=8BITMIME", "250 Command MAIL OK"),
        ("body=7bit", "250 Command MAIL OK"),
        ("BODY=7BIT BODY=7BIT", "250 Command MAIL OK"),
        ("BODY=7BIT BODY=8BITMIME", "501 Conflicting BODY values"),
        ("BODY=8BITMIME BODY=7BIT", "501 Conflicting BODY values"),
        ("BODY", "501 BODY requires a value"),
        ("BODY=", "501 BODY requires a value"),
        ("BODY=binary", "501 Unknown BODY value binary"),
        ("BODY=7BIT,8BITMIME", "501 BODY cannot take multiple values"),
        ("RET=FULL", "250 Command MAIL OK"),
        ("RET=hdrs", "250 Command MAIL OK"),
        ("RET=FULL RET=HDRS", "501 Conflicting RET values"),
        ("RET=HDRS RET=FULL", "501 Conflicting RET values"),
        ("RET", "501 RET requires a value"),
        ("RET=some", "501 Unknown RET value some"),
        ("RET=FULL,HDRS", "501 RET cannot take multiple values"),
        ("ENVID=abc ENVID=abc", "250 Command MAIL OK"),
        ("ENVID=abc ENVID=abd", "501 Multiple ENVIDs not permitted"),
        ("ENVID", "501 ENVID requires a value"),
        ("SIZE", "501 SIZE requires a value"),
        ("SIZE=2097152", "250 Command MAIL OK"),
        ("SIZE=2097153", "551 Sorry, your message is too large."),
        ("SIZE=3000000", "551 Sorry, your message is too large."),
        ("SIZE=99999999999999", "551 Sorry, your message is too large."),
        ("XFOO=bar AUTH=<>", "250 Command MAIL OK"),
        # Every parameter after the third is checked on its own.
        ("SIZE=100 BODY=8BITMIME RET=FULL ENVID=e1", "250 Command MAIL OK"),
        ("SIZE=100 BODY=8BITMIME RET=FULL ENVID=e1 XA=1", "250 Command MAIL OK"),
        ("SIZE=100 RET=FULL ENVID=e1 BODY=7BIT BODY=8BITMIME", "501 Conflicting BODY values"),
        ("SIZE=100 RET=FULL ENVID=e1 SIZE=3000000", "551 Sorry, your message is too large."),
    ]

    def test_parameters(self):
        srv = self.started()
        c = self.session(srv, helo="h.example")
        for params, want in self.PARAMS:
            with self.subTest(params=params):
                self.assertEqual(c.cmd("MAIL FROM:<a@b.example> " + params), [want])
                self.assertEqual(c.cmd("RSET"), ["250 Command RSET OK"])

    def test_size_limits_in_64_bits(self):
        cases = [
            ("max_msgsize -1", "SIZE=3000000", "250 Command MAIL OK"),
            ("max_msgsize 0", "SIZE=1", "551 Sorry, your message is too large."),
            ("max_msgsize 0", "SIZE=0", "250 Command MAIL OK"),
            ("max_msgsize 4194304", "SIZE=100", "250 Command MAIL OK"),
            ("max_msgsize 4194304", "SIZE=4294967296", "250 Command MAIL OK"),
            ("max_msgsize 4194304", "SIZE=4294967297", "551 Sorry, your message is too large."),
        ]
        for conf, param, want in cases:
            with self.subTest(conf=conf, param=param):
                srv = self.started([conf])
                c = self.session(srv, helo="h.example")
                self.assertEqual(c.cmd("MAIL FROM:<a@b.example> " + param), [want])

    def test_each_transaction_starts_clean(self):
        srv = self.started(["log_level debug"])
        c = self.session(srv, helo="h.example")
        self.assert_dialogue(c, [
            ("MAIL FROM:<a@b.example> BODY=8BITMIME RET=FULL ENVID=one", "250 Command MAIL OK"),
            ("RSET", "250 Command RSET OK"),
            ("MAIL FROM:<a@b.example> BODY=7BIT RET=HDRS ENVID=two", "250 Command MAIL OK"),
            ("RSET", "250 Command RSET OK"),
            # A refused MAIL leaves nothing behind for the next one.
            ("MAIL FROM:<a@b.example> BODY=8BITMIME ENVID=three RET=bad", "501 Unknown RET value bad"),
            ("MAIL FROM:<a@b.example> BODY=7BIT ENVID=four", "250 Command MAIL OK"),
            ("QUIT", "221 Command QUIT test.example Service closing transmission channel to h.example"),
        ])
        self.assertTrue(th.wait_for(
            lambda: srv.log().count("No recipients for message from <a@b.example>") == 3, 5), srv.log())
        self.assertIn("Command RSET received", srv.log())


class FreeSpace(VerbCase):
    def mounted_server(self, size):
        srv = self.server(["log_level debug", "min_space 10", "remind_timeout 3600"])
        work = srv.dirs["work"]
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", work],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.decode(errors="replace").strip())

        def unmount():
            srv.stop()
            subprocess.run(["umount", work], check=False)
        self.addCleanup(unmount)
        srv.start()
        return srv

    def test_critically_low_space_refuses_mail(self):
        srv = self.mounted_server("3m")
        c = self.session(srv, helo="h.example")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example>"),
                         ["432 space critically low, refusing all transactions for now"])
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example>"),
                         ["432 space critically low, refusing all transactions for now"])
        log = srv.log()
        self.assertEqual(log.count("Available disk space critically low. Refusing all incoming connections"), 2)
        self.assertEqual(log.count("is less the the minimum setting (10240)"), 1)

    def test_low_space_warns_once_and_accepts(self):
        srv = self.mounted_server("5m")
        c = self.session(srv, helo="h.example")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example>"), ["250 Command MAIL OK"])
        self.assertEqual(c.cmd("RSET"), ["250 Command RSET OK"])
        self.assertEqual(c.cmd("MAIL FROM:<a@b.example>"), ["250 Command MAIL OK"])
        log = srv.log()
        self.assertEqual(log.count("*** Warning *** Available disk space for %saliases.ovl" % srv.dirs["work"]), 1,
                         log)
        self.assertNotIn("critically low", log)


class RecentLogin(VerbCase):
    def test_access_now_hides_auth_for_recent_peer(self):
        srv = self.server(["forward_user true", "forward_window 600", "auth_allow 10.0.0.1",
                           "auth_hide recentpop", "log_level debug"])
        now = int(time.time())
        with open(srv.path("work", "access.now"), "w") as f:
            f.write("%d 127.0.0.1 joe\n%d 127.0.0.3 old\nbroken line\n" % (now, now - 5000))
        srv.start()
        cases = [("127.0.0.1", []), ("127.0.0.2", ["250-AUTH PLAIN LOGIN"]),
                 ("127.0.0.3", ["250-AUTH PLAIN LOGIN"])]
        for source, extra in cases:
            with self.subTest(source=source):
                c = self.session(srv, source)
                self.assertEqual(c.cmd("EHLO e.example"), ehlo_lines("e.example", peer=source, extra=extra))
        log = srv.log()
        self.assertIn("(127.0.0.1) is recent", log)
        self.assertIn("ip (127.0.0.2) is not recent", log)
        self.assertIn("ip (127.0.0.3) is not recent", log)
        self.assertIn("recent: Entry found but too old", log)

    def test_no_check_without_forward_user(self):
        srv = self.server(["auth_allow 10.0.0.1", "auth_hide recentpop", "log_level debug"])
        with open(srv.path("work", "access.now"), "w") as f:
            f.write("%d 127.0.0.1 joe\n" % int(time.time()))
        srv.start()
        c = self.session(srv)
        self.assertEqual(c.cmd("EHLO e.example"), ehlo_lines("e.example", extra=["250-AUTH PLAIN LOGIN"]))
        self.assertNotIn("is recent", srv.log())


class SmallVerbs(VerbCase):
    def test_vrfy_by_fake_verify(self):
        cases = [
            ([], "VRFY joe", "250 Command VRFY User joe OK"),
            (["fake_verify TRUE"], "VRFY joe@x.example", "250 Command VRFY User joe@x.example OK"),
            (["fake_verify Reject"], "VRFY joe", "550 Command VRFY User joe not OK"),
            (["fake_verify stonewall"], "VRFY joe", "502 Command VRFY not implemented"),
            (["fake_verify false"], "VRFY nosuchuser", "550 String does not match anything."),
        ]
        for conf, cmd, want in cases:
            with self.subTest(conf=conf):
                srv = self.started(conf)
                c = self.session(srv)
                self.assertEqual(c.cmd(cmd), [want])

    def test_refusals_rset_and_quit(self):
        srv = self.started()
        c = self.session(srv)
        self.assert_dialogue(c, [
            ("STARTTLS", "502 Command STARTTLS not implemented"),
            ("SEND FROM:<a@b.example>", "502 This command is not implemented"),
            ("RSET", "250 Command RSET OK"),
            ("QUIT", "221 Command QUIT test.example Service closing transmission channel to <unknown>"),
        ])
        self.assertTrue(c.closed())
        c2 = self.session(srv, helo="Name.Example")
        self.assertEqual(c2.cmd("QUIT"),
                         ["221 Command QUIT test.example Service closing transmission channel to name.example"])
        self.assertTrue(c2.closed())


if __name__ == "__main__":
    th.main()
