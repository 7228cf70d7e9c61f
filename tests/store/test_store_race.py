"""Deliveries by the real trelk racing takeovers of the same drop lose
nothing: a client sends a stream of numbered messages by smtplib while the
store's test driver takes the drop over and bursts it again and again;
afterwards every message is found in the store exactly once (read with
Python's struct module and email parser), and the drop is empty. Run once
with the whole-file lock alone and once with dot locks as well."""

import collections
import email
import os
import smtplib
import subprocess
import sys
import threading
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader as sr  # noqa: E402
import trelk_harness as th  # noqa: E402

BUILD = os.environ.get("ORV_BUILD", "build")
TOOL = os.path.join(BUILD, "tests", "store", "store_tool")
COUNT = 60


class TakeoverRace(th.TrelkTestCase):
    def run_race(self, extra):
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh"])
        bins = os.path.join(srv.tmp, "bins") + "/"
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "bin_path " + bins,
                        # one sender's stream to one user is no mail bomb here
                        "bomb_max 100000"] + extra)
        srv.start()
        drop = srv.path("drop", "vd_alice")
        errors = []
        first_done = threading.Event()  # half the stream waits for one takeover

        def sender():
            try:
                s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example", timeout=60)
                for i in range(COUNT):
                    if i == COUNT // 2:
                        first_done.wait(120)  # so that takeovers meet deliveries at both ends
                    text = "Subject: race %d\n\nmessage %d\n" % (i, i)
                    for _attempt in range(50):
                        try:
                            s.sendmail("s@client.example", ["alice@virt.example"], text)
                            break
                        except smtplib.SMTPResponseException as e:
                            if e.smtp_code // 100 != 4:
                                raise
                            time.sleep(0.1)  # the drop was busy: the client tries again
                    else:
                        raise AssertionError("message %d never accepted" % i)
                s.quit()
            except Exception as e:  # reported by the main thread
                errors.append(e)

        t = threading.Thread(target=sender)
        t.start()
        takeovers = 0
        while t.is_alive() or takeovers == 0:
            r = subprocess.run([TOOL, srv.conf, "alice", drop, "-retry", "200"], capture_output=True,
                               text=True, timeout=120)
            self.assertIn(r.returncode, (0, 2), r.stdout + r.stderr)
            takeovers += 1
            first_done.set()
        t.join()
        self.assertEqual(errors, [])
        # The last takeover may wait behind the server's last appends on a loaded machine.
        r = subprocess.run([TOOL, srv.conf, "alice", drop, "-retry", "1000"], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertGreater(takeovers, 1)

        texts = sr.messages(os.path.join(bins, "alice.bin"))
        subjects = collections.Counter(email.message_from_bytes(t)["Subject"] for t in texts)
        self.assertEqual(subjects, collections.Counter("race %d" % i for i in range(COUNT)))
        for t in texts:
            msg = email.message_from_bytes(t)
            n = msg["Subject"].split()[1]
            self.assertEqual(msg.get_payload(), "message %s\n" % n)
            self.assertEqual(len(msg.get_all("X-UIDL")), 1)
        with open(drop, "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertFalse(os.path.exists(drop + ".old"))
        self.assertEqual(srv.stop(), 0)

    def test_whole_file_lock(self):
        self.run_race([])

    def test_dot_lock_and_whole_file_lock(self):
        self.run_race(["lock_id racehost"])


if __name__ == "__main__":
    th.main()
