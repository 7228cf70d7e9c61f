"""Drop takeovers away from the POP3 server's loop, end to end: while one
session's large drop is taken over and burst, another client is greeted
and logged in. Covered without slaves (slave_number 0), with the slave
queue full (a drop under slave_burst_size is then no slave's), and in the
finishing step after a slave that left the drop as it was. The real pelmo
runs in a network namespace of its own, with the stand-in external
authenticator of the extauth tests (password: the user name and "-pw")."""

import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORV_SOURCE", "."), "tests", "store"))
sys.path.insert(0, os.path.join(os.environ.get("ORV_SOURCE", "."), "tests", "common"))
import e2e  # noqa: E402
import store_reader as sr  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
SOURCE = os.environ.get("ORV_SOURCE", ".")
AUTHENT = os.path.join(SOURCE, "tests", "extauth", "fake_authent.py")
HOLD = os.path.join(SOURCE, "tests", "pelmo", "hold_slave.py")
QUEUE = 1024   # SCHAN_QUEUE of pelmo/slavepool.h
BIG = 3000     # messages of a large drop: long enough a burst to watch
BODY = b"y" * 8000


WORD = "wump"  # the built-in test method's word: user names begin with it


class Server(e2e.PopServer):
    """pelmo with the stand-in external authenticator (password: the user
    name and "-pw"), or with builtin the built-in test method (user names
    beginning with WORD, which is the password), whose logins are checked
    at once, without a round trip to another process."""

    def __init__(self, extra, builtin=False):
        super().__init__("orv_takeover_", ("work", "log", "drop", "sentrel", "bins"))
        if builtin:
            auth = ["authent_method quindle", "quindle_word " + WORD]
        else:
            auth = ["authent_method external", "authent_number 2",
                    "authent_process %s %s %s %s" % (sys.executable, AUTHENT, self.path("authent.log"),
                                                     self.path("drop"))]
        self.builtin = builtin
        self.write_conf(auth + ["bin_path %s/bins/" % self.tree, "log_level error", "max_per_ip 2000"] + extra)
        self.launch()

    def password(self, user):
        return WORD if self.builtin else user + "-pw"

    def drop(self, user, count, body=b"small"):
        with open(self.path("drop", user), "wb") as f:
            for i in range(count):
                f.write(b"From a@b.example Thu Nov 24 18:22:48 1986\nSubject: m%d\n\n%s\n\n" % (i, body))

    def working_copy(self, user):
        return self.path("drop", user + ".old")


class Client:
    """A raw POP3 connection that can send a login without waiting for it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.f = self.sock.makefile("rb")

    def line(self):
        return self.f.readline().decode("latin-1").rstrip("\r\n")

    def send_login(self, user, password):
        """Sends USER and, once it is answered, PASS; the USER reply."""
        self.line()  # greeting
        self.sock.sendall(b"USER %s\r\n" % user.encode())
        r = self.line()
        self.sock.sendall(b"PASS %s\r\n" % password.encode())
        return r

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def reset(self):
        """Closes with a reset, which the server sees at once."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self):
        self.f.close()
        self.sock.close()


class Takeover(unittest.TestCase):
    def server(self, extra):
        s = Server(extra).wait_ready()
        self.addCleanup(s.close)
        return s

    def served_meanwhile(self, s, user, answer, other="alice"):
        """Logs user in (its drop of BIG messages) and, while its working
        copy exists (the takeover runs), logs the other user in; then
        user's login ends with answer."""
        s.drop(user, BIG, BODY)
        big = Client(s.port)
        self.addCleanup(big.close)
        self.assertTrue(big.send_login(user, s.password(user)).startswith("+OK"))
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(s.working_copy(user)), 20), "no takeover began")
        self.assertEqual(e2e.pop_login(s.port, other, s.password(other)), "+OK %s has 0 mail messages" % other)
        self.assertTrue(os.path.exists(s.working_copy(user)), "the other client waited for the whole burst")
        self.assertEqual(big.line(), answer % BIG)
        big.sock.sendall(b"QUIT\r\n")
        self.assertEqual(big.line(), "+OK bye %s" % user)
        _v, _raw, nmsgs, _hna, _recs, _len = sr.read_msg_idx(s.path("bins", user + ".bin", "msg.idx"))
        self.assertEqual(nmsgs, BIG)
        self.assertFalse(os.path.exists(s.working_copy(user)))
        with open(s.path("drop", user), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_without_slaves(self):
        s = self.server(["slave_number 0"])
        self.served_meanwhile(s, "big", "+OK big has %d mail messages")
        self.assertEqual(e2e.pop_login(s.port, "big", s.password("big")), "+OK big has %d mail messages" % BIG)

    def test_with_the_slave_queue_full(self):
        # One slave, kept busy; one live session waits at the head of the
        # queue, and sessions that went away fill the rest of it. Logins
        # of the built-in method are queued as PASS is read, which a round
        # trip on another connection then shows.
        s = Server(["slave_number 1", "slave_burst_size 100000000", "slave_process %s %s" % (sys.executable, HOLD)],
                   builtin=True).wait_ready()
        self.addCleanup(s.close)
        gone = [WORD + "gone%d" % i for i in range(QUEUE - 1)]
        for user in [WORD + "hold", WORD + "front"] + gone:
            s.drop(user, 1)
        held = Client(s.port)
        self.addCleanup(held.close)
        held.send_login(WORD + "hold", WORD)
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(s.path("holding")), 20))
        front = Client(s.port)
        self.addCleanup(front.close)
        front.send_login(WORD + "front", WORD)
        probe = Client(s.port)
        self.addCleanup(probe.close)
        probe.line()
        for user in gone:
            c = Client(s.port)
            c.send_login(user, WORD)
            for _ in range(2):  # the pass that read PASS is over
                self.assertEqual(probe.cmd("NOOP"), "+OK")
            c.reset()
        # A drop over slave_burst_size is refused now: the queue is full.
        with open(s.path("drop", WORD + "huge"), "wb") as f:
            f.truncate(100000001)
        self.assertEqual(e2e.pop_login(s.port, WORD + "huge", WORD),
                         "-ERR [IN-USE] too many mailboxes waiting to be opened, try again later")
        self.served_meanwhile(s, WORD + "big", "+OK %sbig has %%d mail messages" % WORD, WORD + "alice")

    def test_finishing_step_after_a_slave(self):
        # The slave answers without bursting: the server's own finishing
        # step takes the whole drop over, away from the loop as well.
        s = self.server(["slave_number 1", "slave_burst_size 1000", "slave_process %s %s" % (sys.executable, HOLD)])
        self.served_meanwhile(s, "big", "+OK burst ok big has %d msgs")


def main():
    if os.environ.get("ORV_TAKEOVER_NS") != "1":
        env = dict(os.environ, ORV_TAKEOVER_NS="1")
        sys.exit(subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env))
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
