"""End-to-end tests of stored mail through the real trelk, read back by
readers that share no code with the server: Python's mailbox.mbox reads the
mbox drops of the users of a virtual domain, mailbox.Maildir their maildirs,
and the queue files of a message held for a suspended domain are read as
plain text. Messages are sent with Python's smtplib. A second process
(util-linux flock) holding the whole-file lock of a drop for a while shows
that the delivery waits for it and leaves one clean copy, and that a lock
held past every attempt leaves the drop as it was."""

import fcntl
import mailbox
import os
import re
import smtplib
import subprocess
import sys
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
import trelk_harness as th  # noqa: E402

CLIENT = "client.example"
RCVD_DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       r"\d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
MSGID = re.compile(r"^<[^<>\s]+>$")
ASCTIME = "%a %b %d %H:%M:%S %Y"


def suite_version():
    """The version string the suite announces, from its version header."""
    with open(os.path.join(SOURCE, "orvanev.h")) as f:
        return re.search(r'#define ORVANE_VERSION "([^"]+)"', f.read()).group(1)


def stuffed(lines):
    """Body lines as the client puts them on the wire (SMTP dot-stuffing)."""
    return ["." + l if l.startswith(".") else l for l in lines]


def mboxrd(line):
    """A message line as a drop stores it: one more ">" before ">*From "."""
    return ">" + line if re.match(r">*From ", line) else line


# Messages of the store tests: name, sender, header lines, body lines and
# the users of virt.example that receive it. The bodies hold every line
# form the line treatment deals with.
BODY = ["plain first line", "From the start of a line", ">From quoted once", ">>From quoted twice",
        "From", " From indented", ".leading dot", "..two dots", ".", "From: not a header here", "last"]
MESSAGES = [
    ("bare", "s@client.example", ["Subject: bare header"], BODY, ("alice", "bob")),
    ("with-id-and-date", "", ["Subject: null sender", "Message-ID: <m2@client.example>",
                              "Date: Tue, 01 Dec 2026 10:00:00 +0000"], ["only", ".dot", "From x"], ("alice",)),
    ("with-path-and-rcpt", "t@client.example", ["Subject: own lines", "Return-Path: <other@client.example>",
                                                "X-Rcpt-To: <someone@else.example>"],
     ["From here", "end"], ("alice", "bob")),
]


def work_headers(headers, rcpt_texts):
    """The header as the server's work file holds it: the client's own
    envelope lines (X-Rcpt-To:, Return-Path:) are left out, as only the
    server writes those; its "X-Rcpt-To:" line goes before the empty line
    when exactly one recipient record carries a recipient text (its ORCPT
    when given)."""
    headers = [h for h in headers if not h.lower().startswith(("x-rcpt-to:", "return-path:"))]
    if len(rcpt_texts) == 1:
        return headers + ["X-Rcpt-To: " + rcpt_texts[0]]
    return headers


def message_text(headers, body):
    return "\n".join(headers) + "\n\n" + "\n".join(body) + "\n"


class StoreCase(th.TrelkTestCase):
    def local_server(self, extra=()):
        """A started server whose virtual domain virt.example has alice and bob."""
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::/home/bob:/bin/sh"])
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        srv.start()
        return srv

    def smtp(self, srv):
        s = smtplib.SMTP("127.0.0.1", srv.port, local_hostname=CLIENT, timeout=30)
        self.addCleanup(s.close)
        return s

    def send(self, srv, sender, rcpts, text, **kw):
        """One message through smtplib; every recipient must be accepted."""
        s = self.smtp(srv)
        refused = s.sendmail(sender, rcpts, text, **kw)
        self.assertEqual(refused, {})
        s.quit()

    def send_all(self, srv):
        """Sends MESSAGES in order; the time span they were sent in."""
        t0 = time.time()
        for _name, sender, headers, body, users in MESSAGES:
            self.send(srv, sender, ["%s@virt.example" % u for u in users], message_text(headers, body))
        return t0, time.time()

    def check_headers(self, msg, headers, sender, user, added, mbox):
        """The header of a stored message: the server's Received line (its
        host domain turned into the recipient's domain), the message's own
        lines, then the lines the writer adds, in their order."""
        items = msg.items()
        self.assertEqual(items[0][0], "Received")
        self.assertTrue(items[0][1].startswith("from %s ([127.0.0.1]) " % CLIENT), items[0][1])
        self.assertIn(" by virt.example ", items[0][1])
        self.assertNotIn("test.example", items[0][1])
        own = [tuple(h.split(": ", 1)) for h in headers]
        self.assertEqual(items[1:1 + len(own)], own)
        rest = items[1 + len(own):]
        self.assertEqual([k for k, _v in rest], added)
        for k, v in rest:
            if k == "Message-ID":
                self.assertRegex(v, MSGID)
            elif k == "Date":
                self.assertRegex(v, RCVD_DATE)
            elif k == "Return-Path":
                self.assertTrue(mbox)
                self.assertEqual(v, "<%s>" % sender)
            elif k == "X-Rcpt-To":
                self.assertEqual(v, "<%s@virt.example>" % user)

    @staticmethod
    def added_lines(headers, mbox):
        names = [h.split(":", 1)[0] for h in headers]
        lower = [n.lower() for n in names]
        out = []
        if "message-id" not in lower:
            out.append("Message-ID")
        if mbox and "return-path" not in lower:
            out.append("Return-Path")
        if "Date" not in names:
            out.append("Date")
        if ("X-Rcpt-To" not in names) if mbox else ("x-rcpt-to" not in lower):
            out.append("X-Rcpt-To")
        return out

    # ---- mbox drops ----
    def test_mbox_drops_hold_exactly_the_messages_sent(self):
        srv = self.local_server()
        t0, t1 = self.send_all(srv)
        for user in ("alice", "bob"):
            with self.subTest(user=user):
                path = srv.path("drop", "vd_" + user)
                wanted = [m for m in MESSAGES if user in m[4]]
                box = mailbox.mbox(path, create=False)
                self.addCleanup(box.close)
                msgs = [box[k] for k in box.keys()]
                self.assertEqual(len(msgs), len(wanted))
                for msg, (name, sender, headers, body, users) in zip(msgs, wanted):
                    with self.subTest(message=name):
                        headers = work_headers(headers, ["<%s@virt.example>" % u for u in users])
                        sep = msg.get_from().rstrip("\n")
                        # "From %s  %s": sender (nothing for the null sender), two blanks, date.
                        self.assertEqual(sep[:len(sender) + 2], sender + "  ")
                        when = time.mktime(time.strptime(sep[len(sender) + 2:], ASCTIME))
                        self.assertTrue(int(t0) - 1 <= when <= t1 + 1, sep)
                        self.check_headers(msg, headers, sender, user, self.added_lines(headers, True), True)
                        self.assertEqual(msg.get_payload(), "".join(mboxrd(l) + "\n" for l in body))
                # The raw drop: a separator only at message starts, each one
                # after the first preceded by one empty line.
                with open(path, encoding="latin-1") as f:
                    raw = f.read()
                self.assertTrue(raw.startswith("From "))
                seps = [m.start() for m in re.finditer(r"^From ", raw, re.M)]
                self.assertEqual(len(seps), len(wanted))
                for pos in seps[1:]:
                    self.assertEqual(raw[pos - 2:pos], "\n\n")
                    self.assertNotEqual(raw[pos - 3:pos], "\n\n\n")
                self.assertTrue(raw.endswith("\n" + mboxrd(wanted[-1][3][-1]) + "\n"), raw[-40:])
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_added_lines_can_be_stripped(self):
        cases = [
            # strip_header values, strip_header_except values, added lines expected
            ([], [], ["Message-ID", "Return-Path", "Date", "X-Rcpt-To"]),
            (["X-Rcpt-To"], [], ["Message-ID", "Return-Path", "Date"]),
            (["Date", "Message-ID"], [], ["Return-Path", "X-Rcpt-To"]),
            (["*-*"], ["Message-ID"], ["Message-ID", "Date"]),
            (["Return-Path", "Message-ID"], ["Message-ID"], ["Message-ID", "Date", "X-Rcpt-To"]),
        ]
        for strip, keep, added in cases:
            with self.subTest(strip=strip, keep=keep):
                extra = ["strip_header " + v for v in strip] + ["strip_header_except " + v for v in keep]
                srv = self.local_server(extra)
                headers = ["Subject: strip test"]
                # Two recipients: the work file gets no X-Rcpt-To line of its own.
                self.send(srv, "s@client.example", ["alice@virt.example", "bob@virt.example"],
                          message_text(headers, ["body"]))
                box = mailbox.mbox(srv.path("drop", "vd_alice"), create=False)
                msgs = [box[k] for k in box.keys()]
                box.close()
                self.assertEqual(len(msgs), 1)
                self.check_headers(msgs[0], headers, "s@client.example", "alice", added, True)
                self.assertEqual(msgs[0].get_payload(), "body\n")
                srv.close()

    # ---- maildirs ----
    def test_maildir_holds_exactly_the_messages_sent(self):
        cases = [
            # name, extra configuration, maildir of user u below the server tree
            ("drop directory with suffix", [], lambda srv, u: srv.path("drop", "vd_%s.mdir" % u)),
            ("home template", ["maildir_home HOME$user"], lambda srv, u: srv.path("home", u)),
        ]
        for name, extra, where in cases:
            with self.subTest(layout=name):
                srv = self.server()
                self.run_maildir_case(srv, [e.replace("HOME", srv.dirs["home"]) for e in extra], where)

    def run_maildir_case(self, srv, extra, where):
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::/home/bob:/bin/sh"])
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw, "use_maildir true"] + extra)
        srv.start()
        t0, t1 = self.send_all(srv)
        for user in ("alice", "bob"):
            with self.subTest(user=user):
                d = where(srv, user)
                for sub in ("tmp", "cur", "new"):
                    self.assertEqual(os.stat(os.path.join(d, sub)).st_mode & 0o777, 0o750, sub)
                self.assertEqual(os.listdir(os.path.join(d, "tmp")), [])
                self.assertEqual(os.listdir(os.path.join(d, "cur")), [])
                names = os.listdir(os.path.join(d, "new"))
                for n in names:
                    m = re.fullmatch(r"(\d+)\.(\d+)(\.\d+)?\.test\.example", n)
                    self.assertIsNotNone(m, n)
                    self.assertTrue(int(t0) - 5 <= int(m.group(1)) <= t1 + 1, n)
                    self.assertEqual(int(m.group(2)), srv.proc.pid)
                    self.assertEqual(os.stat(os.path.join(d, "new", n)).st_mode & 0o777, 0o600, n)
                box = mailbox.Maildir(d, factory=None, create=False)
                msgs = {box[k]["Subject"]: box[k] for k in box.keys()}
                wanted = [m for m in MESSAGES if user in m[4]]
                self.assertEqual(len(names), len(wanted))
                self.assertEqual(sorted(msgs), sorted(m[2][0].split(": ", 1)[1] for m in wanted))
                for mname, sender, headers, body, users in wanted:
                    with self.subTest(message=mname):
                        msg = msgs[headers[0].split(": ", 1)[1]]
                        headers = work_headers(headers, ["<%s@virt.example>" % u for u in users])
                        self.assertIsNone(msg.get_unixfrom())
                        self.check_headers(msg, headers, sender, user, self.added_lines(headers, False), False)
                        self.assertEqual(msg.get_payload(), "".join(mboxrd(l) + "\n" for l in body))

    # ---- queue files ----
    def held_server(self):
        return self.local_server(["suspend_domain remote.example", "suspend_domain_timeout 0"])

    def queue_pairs(self, srv):
        """{number: (index lines, message text)} of the pairs in the work directory."""
        out = {}
        for n in os.listdir(srv.dirs["work"]):
            m = re.fullmatch(r"q_(\d+)\.idx", n)
            if m:
                num = int(m.group(1))
                with open(srv.path("work", n), encoding="latin-1") as f:
                    idx = f.read()
                with open(srv.path("work", "q_%d.itm" % num), encoding="latin-1") as f:
                    itm = f.read()
                self.assertTrue(idx.endswith("\n"))
                out[num] = (idx.split("\n")[:-1], itm)
        return out

    # Queued messages: name, header lines, body, recipients with their RCPT
    # options, MAIL options, then the flags, envelope id and the fwd lines
    # expected (path, attempts, time, orcpt, flags, reply).
    QUEUED = [
        ("plain", ["Subject: q plain"], ["a", ".dot", "From me"],
         [("bob@remote.example", [])], [], 0, "?",
         ["fwd: <bob@remote.example> 0 0 ? 0 None"]),
        ("own id, two recipients", ["Subject: q id", "message-id: <own7@client.example>"], ["x"],
         [("bob@remote.example", []), ("cy@remote.example", [])], [], 0, "?",
         ["fwd: <bob@remote.example> 0 0 ? 0 None", "fwd: <cy@remote.example> 0 0 ? 0 None"]),
        ("dsn parameters", ["Subject: q dsn"], ["y"],
         [("dee@remote.example", ["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;dee@remote.example"])],
         ["BODY=8BITMIME", "RET=HDRS", "ENVID=env42"], 1 | 4 | 0x80, "env42",
         ["fwd: <dee@remote.example> 0 0 rfc822;dee@remote.example 48 None"]),
    ]

    def send_queued(self, srv, headers, body, rcpts, mail_opts):
        s = self.smtp(srv)
        s.ehlo()
        self.assertEqual(s.mail("s@client.example", mail_opts)[0], 250)
        for r, opts in rcpts:
            self.assertEqual(s.rcpt(r, opts)[0], 250)
        code, _ = s.data(message_text(headers, body))
        self.assertEqual(code, 250)
        s.quit()

    def test_held_message_queue_files(self):
        srv = self.held_server()
        version = suite_version()
        seen = set()
        for name, headers, body, rcpts, mopts, flags, envid, fwds in self.QUEUED:
            with self.subTest(message=name):
                t0 = int(time.time())
                self.send_queued(srv, headers, body, rcpts, mopts)
                t1 = int(time.time())
                pairs = self.queue_pairs(srv)
                new = sorted(set(pairs) - seen)
                self.assertEqual(len(new), 1, pairs.keys())
                seen |= set(new)
                idx, itm = pairs[new[0]]
                # The message file: the server's Received line, then the work
                # file (dot-stuffed, LF ends), a Message-ID line before the
                # empty line when the header had none.
                first, rest = itm.split("\n", 1)
                self.assertTrue(first.startswith("Received: from %s ([127.0.0.1]) " % CLIENT), first)
                self.assertIn(" by test.example ", first)
                texts = [dict(o.split("=", 1) for o in opts).get("ORCPT", "<%s>" % r) for r, opts in rcpts]
                own = "\n".join(work_headers(headers, texts)) + "\n"
                self.assertTrue(rest.startswith(own), rest)
                tail = rest[len(own):]
                stuffed_body = "\n" + "\n".join(stuffed(body)) + "\n"
                if any(h.lower().startswith("message-id: ") for h in headers):
                    self.assertEqual(tail, stuffed_body)
                    msgid = [h.split(": ", 1)[1] for h in headers if h.lower().startswith("message-id: ")][0]
                    size = len(itm.encode("latin-1"))
                else:
                    m = re.match(r"Message-ID: <([^<>\s]+)>\n", tail)
                    self.assertIsNotNone(m, tail)
                    self.assertEqual(tail[m.end():], stuffed_body)
                    msgid = m.group(1)
                    size = len(itm.encode("latin-1")) - m.end()
                head = idx[:len(idx) - len(fwds)]
                self.assertEqual(len(head), 12, idx)
                self.assertEqual(head[:6], ["comment: TRELK v%s que entry" % version, "format: 1.0", "archive: 0",
                                            "itmsize: %d" % size, "msgid: %s" % msgid, "domain: " + CLIENT])
                m = re.fullmatch(r"lastdate: (\d+)", head[6])
                self.assertIsNotNone(m, head[6])
                when = int(m.group(1))
                self.assertTrue(t0 <= when <= t1, head[6])
                # lasttime is the clock text of the moment it is written,
                # which may already be the next second.
                self.assertIn(head[7], ["lasttime: " + time.strftime("%d/%m %H:%M:%S", time.localtime(t))
                                        for t in (when, when + 1)])
                self.assertEqual(head[8:], ["arrived: %d" % when, "revpath: <s@client.example>",
                                            "flags: %d" % flags, "envid: " + envid])
                self.assertEqual(sorted(idx[len(head):]), sorted(fwds))
        # Held: nothing leaves the queue by itself.
        time.sleep(1.5)
        self.assertEqual(sorted(self.queue_pairs(srv)), sorted(seen))
        self.etrn_checks(srv, sum(len(q[7]) for q in self.QUEUED))

    def etrn_checks(self, srv, entries):
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:3], "220")
        # ETRN needs no HELO; another domain has nothing.
        self.assertEqual(c.cmd("ETRN other.example"), ["251 Command ETRN OK. No messages for other.example"])
        self.assertEqual(c.cmd("ETRN @remote.example"),
                         ["250 Command ETRN OK. %d messages queued for @remote.example" % entries])
        self.assertEqual(c.cmd("ETRN *"),
                         ["459 Command ETRN will have no effect: messages already being sent to *"])
        self.assertEqual(c.cmd("QUIT")[0][:3], "221")

    def test_local_copy_is_not_queued_for_held_domain(self):
        srv = self.held_server()
        self.send(srv, "s@client.example", ["alice@virt.example", "bob@remote.example"],
                  message_text(["Subject: split"], ["z"]))
        pairs = self.queue_pairs(srv)
        self.assertEqual(len(pairs), 1)
        idx, _itm = list(pairs.values())[0]
        self.assertEqual([l for l in idx if l.startswith("fwd: ")], ["fwd: <bob@remote.example> 0 0 ? 0 None"])
        box = mailbox.mbox(srv.path("drop", "vd_alice"), create=False)
        self.addCleanup(box.close)
        self.assertEqual([box[k]["Subject"] for k in box.keys()], ["split"])

    # ---- a second process holding the drop's lock ----
    def test_delivery_waits_for_a_foreign_whole_file_lock(self):
        # Seconds the other process holds the lock: released during the
        # first and during the second pause of the attempt loop.
        for hold in (0.5, 1.5):
            with self.subTest(hold=hold):
                srv = self.local_server()
                path = srv.path("drop", "vd_alice")
                self.send(srv, "s@client.example", ["alice@virt.example"],
                          message_text(["Subject: before"], ["one"]))
                locker = subprocess.Popen(["flock", "-x", path, "sleep", str(hold)],
                                          stdin=subprocess.DEVNULL)
                self.addCleanup(lambda p=locker: (p.poll() is None and p.kill(), p.wait()))
                self.assertTrue(th.wait_for(lambda: self.locked_elsewhere(path), 5))
                t0 = time.monotonic()
                self.send(srv, "s@client.example", ["alice@virt.example"],
                          message_text(["Subject: during"], ["two", "From three"]))
                self.assertGreaterEqual(time.monotonic() - t0, hold * 0.8)
                self.assertEqual(locker.wait(10), 0)
                box = mailbox.mbox(path, create=False)
                msgs = [box[k] for k in box.keys()]
                box.close()
                self.assertEqual([m["Subject"] for m in msgs], ["before", "during"])
                self.assertEqual(msgs[1].get_payload(), "two\n>From three\n")
                with open(path, encoding="latin-1") as f:
                    raw = f.read()
                self.assertEqual(len(re.findall(r"^From ", raw, re.M)), 2)
                self.assertEqual(raw.count("Subject: during\n"), 1)
                self.assertIn("*** Error *** Cannot flock dropfile " + path, srv.log())
                srv.close()

    def test_lock_held_past_every_attempt_leaves_the_drop_alone(self):
        srv = self.local_server()
        path = srv.path("drop", "vd_alice")
        self.send(srv, "s@client.example", ["alice@virt.example"], message_text(["Subject: before"], ["one"]))
        with open(path, "rb") as f:
            before = f.read()
        locker = subprocess.Popen(["flock", "-x", path, "sleep", "6"], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (locker.poll() is None and locker.kill(), locker.wait()))
        self.assertTrue(th.wait_for(lambda: self.locked_elsewhere(path), 5))
        s = self.smtp(srv)
        s.ehlo()
        self.assertEqual(s.mail("s@client.example")[0], 250)
        self.assertEqual(s.rcpt("alice@virt.example")[0], 250)
        code, _msg = s.docmd("DATA")
        self.assertEqual(code, 354)
        s.send(b"Subject: blocked\r\n\r\nnever stored\r\n.\r\n")
        code, _msg = s.getreply()
        # Whether a failed only recipient is answered 250 or 450 is left open.
        self.assertIn(code, (250, 450))
        self.assertIsNone(locker.poll())  # still held: every attempt met the lock
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(srv.log().count("*** Error *** Cannot flock dropfile " + path), 3)

    @staticmethod
    def locked_elsewhere(path):
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)


if __name__ == "__main__":
    th.main()
