"""Clients that go away while their message is being stored, through the real trelk.

Several sessions at once send a numbered message (to one, two or all users
of the virtual domain virt.example, some also to a recipient of the held
domain held.example, which stays in the queue) and reset the connection
(SO_LINGER 0) right after the final "." in the same write, so that the
server sees the reset while the delivery of that message is under way.
Afterwards the server must still serve: a probe
message to every user is acknowledged, the server stops through its exit
marker. Then every drop is read with Python's mailbox: each message of a
reset session is there at most once and whole, each acknowledged one (the
probes) exactly once, and every queue pair holds whole messages at most
once per message.
"""

import email
import email.policy
import os
import re
import smtplib
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trelk_harness as th  # noqa: E402

OWNER = 43210
USERS = ("ann", "ben", "cat")
DOMAIN = "virt.example"
HELD = "held.example"
SESSIONS = 12        # sessions at once per wave
WAVES = 4


def body_lines(num, size):
    out, k = [], 0
    while sum(len(x) + 1 for x in out) < size:
        fill = "abcdefghijklmnopqrstuvwxyz"[(num + k) % 26] * (20 + (num + k) % 50)
        out.append("r%d l%d %s" % (num, k, fill))
        k += 1
    return out


def message_text(num, size):
    return "Subject: reset message %d\r\nX-Reset: %d\r\n\r\n%s\r\n" % (num, num, "\r\n".join(body_lines(num, size)))


def rcpts_of(num):
    users = [USERS[num % 3]] if num % 4 else list(USERS)
    if num % 5 == 1:
        users = users + [USERS[(num + 1) % 3]] if len(users) == 1 else users
    r = ["%s@%s" % (u, DOMAIN) for u in users]
    if num % 3 == 0:
        r.append("h%d@%s" % (num, HELD))
    return users, r


def read_reply(f):
    """One whole SMTP reply from a file of the socket: its code."""
    while True:
        line = f.readline()
        if not line:
            raise OSError("connection closed")
        if line[3:4] != b"-":
            return int(line[:3])


def reset_session(port, num, size, errors):
    """Sends message num with pipelined commands, the final "." and at once a reset."""
    users, rcpts = rcpts_of(num)
    try:
        s = socket.create_connection(("127.0.0.1", port), 10)
        f = s.makefile("rb")
        read_reply(f)
        s.sendall(b"EHLO client.example\r\n")
        read_reply(f)
        cmds = "MAIL FROM:<s@client.example>\r\n" + "".join("RCPT TO:<%s>\r\n" % r for r in rcpts) + "DATA\r\n"
        s.sendall(cmds.encode())
        for _ in range(len(rcpts) + 1):
            read_reply(f)
        s.sendall(message_text(num, size).replace("\r\n.", "\r\n..").encode() + b".\r\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        f.close()
        s.close()
    except OSError as e:
        errors.append("message %d: %r" % (num, e))


class ResetCase(th.TrelkTestCase):
    def configured(self):
        srv = self.server()
        os.chmod(srv.tmp, 0o755)
        pw = srv.users_file(["%s:x:%d:%d::/nonexistent:/bin/sh" % (u, OWNER, OWNER) for u in USERS], owner=OWNER)
        srv.write_conf(["dns_host 127.0.2.143", "vdomain vd 127.0.0.1 %s %s" % (DOMAIN, srv.dirs["drop"]),
                        "vdomain_passwd %s %s" % (DOMAIN, pw), "suspend_domain " + HELD,
                        "suspend_domain_timeout 0", "bomb_max 100000", "log_level 4"])
        srv.start()
        return srv

    def test_reset_after_end_of_data_stores_each_message_once_and_whole(self):
        srv = self.configured()
        errors, sent = [], []
        num = 0
        for wave in range(WAVES):
            threads = []
            for k in range(SESSIONS):
                num += 1
                size = 300 + (num * 7919) % (60000 if k % 3 else 400000)
                sent.append((num, size))
                threads.append(threading.Thread(target=reset_session, args=(srv.port, num, size, errors)))
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        self.assertEqual(errors, [])
        probes = self.send_probes(srv, 9000)
        self.assertEqual(srv.stop(), 0, srv.output())
        self.assertNotIn("ERROR: AddressSanitizer", srv.output())
        self.check(srv, dict(sent), probes)

    def send_probes(self, srv, num):
        """A message to every user after the resets, acknowledged: the server serves."""
        probes = {}
        for i, u in enumerate(USERS):
            n = num + i
            s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example", timeout=20)
            s.sendmail("s@client.example", ["%s@%s" % (u, DOMAIN)], message_text(n, 500))
            s.quit()
            probes[n] = 500
        return probes

    def check(self, srv, sent, probes):
        sizes = dict(sent)
        sizes.update(probes)
        count = {}
        for u in USERS:
            for msg in self.box(srv, u):
                self.assertEqual(msg.defects, [], u)
                m = re.fullmatch(r"reset message (\d+)", msg.get("Subject", ""))
                self.assertIsNotNone(m, "%s: unknown message %r" % (u, msg.get("Subject")))
                n = int(m.group(1))
                self.assertIn(n, sizes)
                want_users = [u] if n in probes else rcpts_of(n)[0]
                self.assertIn(u, want_users, "message %d in the drop of %s" % (n, u))
                body = msg.get_payload()
                self.assertEqual(body, "".join(l + "\n" for l in body_lines(n, sizes[n])),
                                 "%s: message %d cut or mixed" % (u, n))
                count[(u, n)] = count.get((u, n), 0) + 1
        for key, c in count.items():
            self.assertEqual(c, 1, "message %d stored %d times for %s" % (key[1], c, key[0]))
        for n in probes:
            self.assertEqual(count.get((USERS[n - min(probes)], n)), 1, "probe %d" % n)
        queued = {}
        for path in th.queue_files(srv):
            with open(path, "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.compat32)
            m = re.fullmatch(r"reset message (\d+)", msg.get("Subject", "") or "")
            if not m:
                continue
            n = int(m.group(1))
            self.assertIn(n, sent)
            self.assertEqual(n % 3, 0, "message %d had no held recipient" % n)
            self.assertIn("r%d l0 " % n, msg.get_payload())
            queued[n] = queued.get(n, 0) + 1
        for n, c in queued.items():
            self.assertEqual(c, 1, "message %d queued %d times" % (n, c))


if __name__ == "__main__":
    th.main()
