"""The list server's admin port end to end: a Python client speaks the
protocol to the real corvel (started without -nolisten) and proves the
manager password with its own port of lib_hash, checked against the C++
function through the watchdog's password helper, which also writes
ctlpass.dat. Covered: the protocol table, one proof per challenge, wrong
proofs that make their address wait but never bar the right one, four
unauthenticated connections per address each closed without a proof
within 10 s, the live log, the slot limit, a peer trickling a byte every
few seconds while a post still goes out, the port's local address
(bind_in, else 127.0.0.1), and the remote stop."""

import socket
import time
import unittest

import road_harness as h
from e2e import lib_hash, save_ctlpass, tool_hash  # noqa: E402  (on the path through road_harness)

PORT = 7111
PASSWORD = "Cv-admin.77"
MEMBERS = ["m1@" + h.VDOM, "m2@" + h.VDOM]


class Client:
    def __init__(self, source="127.0.0.1", timeout=15):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout,
                                          source_address=(source, 0))
        self.f = self.s.makefile("rb")
        self.first = self.line()

    def challenge(self):
        return int(self.first.split()[1])

    def line(self):
        raw = self.f.readline()
        if not raw:
            return None
        self.assert_crlf(raw)
        return raw.decode("latin-1")[:-2]

    @staticmethod
    def assert_crlf(raw):
        if not raw.endswith(b"\r\n"):
            raise AssertionError("line without CRLF: %r" % raw)

    def cmd(self, text, lines=1):
        self.s.sendall(text.encode() + b"\r\n")
        got = [self.line() for _ in range(lines)]
        return got[0] if lines == 1 else got

    def close(self):
        self.s.close()


class AdminPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = h.Road("list talk\n", MEMBERS)
        assert save_ctlpass(cls.road.trelk.dirs["work"], PASSWORD) == 0
        cls.road.members_file("talk", MEMBERS)
        cls.road.start_trelk()
        cls.road.start_corvel(listen=True)
        ok = h.th.wait_for(lambda: "Listening for ovadmin on port 7111" in cls.road.corvel_log(), 20)
        assert ok, cls.road.corvel_log()[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.road.stop_corvel()
        cls.road.close()

    def connect(self, source="127.0.0.1"):
        c = Client(source)
        self.addCleanup(c.close)
        self.assertRegex(c.first, r"^hash \d+$")
        return c

    def admitted(self, source):
        """A connection from source once the server has seen the address's
        earlier connections close (it takes four unauthenticated ones)."""
        for _ in range(60):
            c = Client(source, timeout=40)
            self.addCleanup(c.close)
            if c.first and c.first.startswith("hash "):
                return c
            c.close()
            time.sleep(0.5)
        self.fail("the address's closed connections still count")

    def test_hash_port_matches_the_server_function(self):
        for pw, ch in [(PASSWORD, 0), (PASSWORD, 2147483647), ("x", 12345), ("~ !", 99)]:
            self.assertEqual(tool_hash(pw, ch), lib_hash(pw, ch))

    def test_protocol_table(self):
        c = self.connect()
        ch = c.challenge()
        rows = [
            ("xtrauth", "token %d" % ch),
            ("shutdown", "error NOT AUTHORIZED YET"),
            ("help", "error NOT AUTHORIZED YET"),
            ("", None),  # no answer: the next row's answer comes first
            ("password %d" % lib_hash(PASSWORD, ch), "ok Password correct"),
            ("xtrauth", "error unknown command, try help"),
            ("frobnicate now", "error unknown command, try help"),
        ]
        for sent, want in rows:
            with self.subTest(sent=sent):
                if want is None:
                    c.s.sendall(sent.encode() + b"\r\n")
                else:
                    self.assertEqual(c.cmd(sent), want)
        self.assertEqual(c.cmd("help", 3), ["password xxxx\tAuthenticate connection",
                                            "shutdown\tStart the specified service",
                                            "sendlog\tSend the log file to this channel"])
        log = self.road.corvel_log()
        self.assertNotIn(str(lib_hash(PASSWORD, ch)), log)
        self.assertNotIn(PASSWORD, log)

    def test_one_proof_per_challenge(self):
        c = self.connect("127.0.0.3")
        ch = c.challenge()
        self.assertEqual(c.cmd("password 1x"), "err Password wrong")
        new = int(c.cmd("xtrauth").split()[1])
        self.assertNotEqual(new, ch)
        self.assertEqual(c.cmd("password %d" % lib_hash(PASSWORD, ch)), "err Password wrong")
        # Every answer draws a new challenge.
        new2 = int(c.cmd("xtrauth").split()[1])
        self.assertNotEqual(new2, new)
        self.assertEqual(c.cmd("password %d" % lib_hash(PASSWORD, new2)), "ok Password correct")

    def test_wrong_proofs_never_bar_the_right_one(self):
        # Twelve wrong answers from one address, four connections at a time
        # (each answer waits for the address's pause).
        for _ in range(3):
            cs = []
            for _ in range(4):
                c = self.admitted("127.0.0.4")
                c.s.sendall(b"password %d\r\n" % ((lib_hash(PASSWORD, c.challenge()) + 1) % 16777216))
                cs.append(c)
            self.assertEqual([c.line() for c in cs], ["err Password wrong"] * 4)
            for c in cs:
                c.close()
        c = self.admitted("127.0.0.4")
        self.assertEqual(c.cmd("password %d" % lib_hash(PASSWORD, c.challenge())), "ok Password correct")
        self.assertIn("Admin port: 11 wrong answers from 127.0.0.4 within the hour", self.road.corvel_log())
        # Another address never waited.
        o = self.connect("127.0.0.5")
        self.assertEqual(o.cmd("password %d" % lib_hash(PASSWORD, o.challenge())),
                         "ok Password correct")

    def test_unproved_connections_are_bounded_and_closed(self):
        idle = [self.connect("127.0.0.9") for _ in range(4)]
        extra = Client("127.0.0.9")
        self.addCleanup(extra.close)
        self.assertEqual(extra.first, "error too many connections from your address")
        self.assertIsNone(extra.line())
        start = time.monotonic()
        for c in idle:
            c.s.settimeout(40)
            self.assertIsNone(c.line(), "an idle connection holds its slot")
        self.assertLess(time.monotonic() - start, 25)
        self.assertRegex(self.connect("127.0.0.9").first, r"^hash \d+$")

    def test_challenge_serves_only_its_connection(self):
        a, b = self.connect("127.0.0.10"), self.connect("127.0.0.11")
        proof = lib_hash(PASSWORD, a.challenge())
        self.assertEqual(b.cmd("password %d" % proof), "err Password wrong")
        self.assertEqual(a.cmd("password %d" % proof), "ok Password correct")

    def test_live_log(self):
        c = self.connect("127.0.0.6")
        self.assertEqual(c.cmd("sendlog 7"), "err Password incorrect")
        ch = int(c.cmd("xtrauth").split()[1])
        self.assertEqual(c.cmd("sendlog %d" % lib_hash(PASSWORD, ch)),
                         "ok Corvel 1.0.0, loglevel debug, sending log to this channel")
        seen = [c.line() for _ in range(3)]
        for line in seen:
            self.assertTrue(line.startswith("log "), line)
        # The next cycle's lines reach the client.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = c.line()
            self.assertIsNotNone(line)
            if "Sleep 10 seconds" in line:
                break
        else:
            self.fail("no cycle line on the live log")

    def test_slot_limit(self):
        got = []
        for i in range(22):
            c = Client("127.0.1.%d" % (1 + i // 4))
            self.addCleanup(c.close)
            got.append(c.first)
            if c.first is None:
                break
        self.assertIsNone(got[-1], "a client beyond the 19 slots is closed")
        self.assertLessEqual(len(got) - 1, 19)
        self.assertTrue(all(g.startswith("hash ") for g in got[:-1]))

    def test_trickling_peer_does_not_stall_a_post(self):
        slow = socket.create_connection(("127.0.0.1", PORT), timeout=30, source_address=("127.0.0.8", 0))
        self.addCleanup(slow.close)
        self.assertTrue(slow.recv(100).startswith(b"hash "))
        slow.setblocking(False)
        start = last = time.monotonic()
        slow.sendall(b"p")
        self.assertEqual(self.road.post("m2@" + h.VDOM, "talk@" + h.HOST, "while trickling"), {})
        rest, closed, delivered = list(b"assword 12"), None, None
        while time.monotonic() - start < 40 and (closed is None or delivered is None):
            now = time.monotonic()
            if closed is None:
                try:
                    if slow.recv(100) == b"":
                        closed = now - start
                except BlockingIOError:
                    pass
                except OSError:
                    closed = now - start
                if closed is None and now - last >= 5 and rest:
                    try:
                        slow.send(bytes([rest.pop(0)]))
                    except OSError:
                        closed = now - start
                    last = now
            if delivered is None and any(m["Subject"] == "while trickling" for m in self.road.mbox("m1")):
                delivered = now - start
            time.sleep(0.2)
        self.assertIsNotNone(delivered, self.road.corvel_log()[-3000:])
        self.assertLess(delivered, 25, "the post waited for the trickling peer")
        self.assertIsNotNone(closed, "an unfinished line is closed")
        self.assertGreaterEqual(closed, 9)
        self.assertLess(closed, 20)


class ListenAddress(unittest.TestCase):
    def listening(self, addr):
        with socket.socket() as s:
            s.settimeout(5)
            return s.connect_ex((addr, PORT)) == 0

    def test_bind_in_or_loopback(self):
        for extra, yes, no in [((), "127.0.0.1", "127.0.0.2"), (("bind_in 127.0.0.12",), "127.0.0.12", "127.0.0.1")]:
            with self.subTest(extra=extra):
                road = h.Road("list talk\n", MEMBERS, extra=extra)
                try:
                    road.start_corvel(listen=True)
                    self.assertTrue(h.th.wait_for(lambda: "Listening for ovadmin" in road.corvel_log(), 20))
                    self.assertTrue(h.th.wait_for(lambda: self.listening(yes), 20))
                    self.assertFalse(self.listening(no))
                finally:
                    road.stop_corvel()
                    road.close()


class RemoteStop(unittest.TestCase):
    def test_shutdown(self):
        road = h.Road("list talk\n", MEMBERS)
        try:
            self.assertEqual(save_ctlpass(road.trelk.dirs["work"], PASSWORD), 0)
            road.start_trelk()
            road.start_corvel(listen=True)
            h.th.wait_for(lambda: "Listening for ovadmin" in road.corvel_log(), 20)
            c = Client()
            c.cmd("password %d" % lib_hash(PASSWORD, c.challenge()))
            self.assertEqual(c.cmd("shutdown", 2), ["ok Shutting down corvel", "ok clearing cache"])
            self.assertEqual(road.corvel.wait(20), 0)
            self.assertIn("Shutdown requested, shutting down normally", road.corvel_log())
            c.close()
        finally:
            road.close()


if __name__ == "__main__":
    h.enter_netns()
    unittest.main()
