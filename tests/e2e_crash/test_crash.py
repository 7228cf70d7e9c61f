"""Crash consistency of stored mail through the real trelk.

Client threads (Python smtplib) send a stream of numbered messages (the
number in the Subject and on every body line; sizes from a hundred bytes
to a few hundred kilobytes) to the users of the virtual domain virt.example
(per-domain passwd file owned by uid 43210), some also to a recipient of the
held domain held.example, which stays in the queue (suspend_domain without
a time-out). Meanwhile trelk is killed with SIGKILL at seeded random moments
(after a random delay, while a large message is being written to a drop,
a maildir or the queue, during start-up, or while start-up moves the queue
pairs into the other layout after hash_qfiles was switched) and started
again, for a bounded number of rounds, once with mbox drops and once with
maildirs. Every message is recorded as acknowledged (a 250 reply to the end
of its data), refused, or unknown (the reply was lost in the kill). After a
clean final start (a probe message to every user) and a stop through the
exit marker:

- every acknowledged message is in each of its users' drops or maildirs
  exactly once, an unknown one at most once, any other not at all; local
  delivery happens once, at the end of data, so nothing may appear twice;
- Python's mailbox reads every drop and maildir, every message parses with
  email without defects, carries a known number, is addressed to that user
  and has its full body (no partial or interleaved message);
- every queue index has its message file and parses; the pair holds the
  held recipient of the message it names and its full body; every index
  is in the layout of the last start; an acknowledged message with a held
  recipient has exactly one pair, an unknown one at most one. A message
  file without an index (a pair whose index was never renamed into place)
  is not a queued message: it may only belong to a message that was not
  acknowledged.

The seed is printed; ORV_CRASH_SEED=<n> replays a run (the kill moments
are taken from it, the scheduling of the processes is not), and
ORV_CRASH_ROUNDS sets the rounds per layout.
"""

import email
import email.policy
import mailbox
import os
import random
import re
import smtplib
import sys
import threading
import time

SOURCE = os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.abspath(os.path.join(SOURCE, "tests", "trelk_e2e")))
import trelk_harness as th  # noqa: E402

OWNER = 43210                  # owner of the per-domain passwd file: uid and gid of its users
DNS_HOST = "127.0.2.141"       # nothing listens there: local delivery must not need it
USERS = ("alice", "bob", "carol", "dave")
DOMAIN = "virt.example"
HELD = "held.example"
SENDER = "s@client.example"
CLIENTS = 3                    # client threads per round
BURST_CLIENTS = 24             # client threads of a round of many sessions at once
PLANNED = 4000                 # messages planned per layout (far more than a run sends)
ROUND_CAP = 400                # messages started per round at most
LARGE = (150000, 450000)       # size range of a large message
SMALL = (100, 6000)

SEED = int(os.environ.get("ORV_CRASH_SEED") or random.SystemRandom().randrange(1 << 31))
ROUNDS = int(os.environ.get("ORV_CRASH_ROUNDS") or 5)

ACKED, UNKNOWN, REFUSED, NOT_SENT = "acked", "unknown", "refused", "not sent"


def mboxrd(line):
    """A body line as a drop or maildir stores it: one more ">" before ">*From "."""
    return ">" + line if re.match(r">*From ", line) else line


def stuffed(line):
    """A body line as the queue's message file keeps it (dot-stuffed)."""
    return "." + line if line.startswith(".") else line


class Msg:
    """One planned message: number, local users, held recipient, body lines."""

    def __init__(self, num, users, held, size):
        self.num = num
        self.users = users
        self.held = held
        self.size = size
        self.state = NOT_SENT
        self.reply = None

    @property
    def rcpts(self):
        r = ["%s@%s" % (u, DOMAIN) for u in self.users]
        if self.held:
            r.append("h%d@%s" % (self.num, HELD))
        return r

    def lines(self):
        """Body lines: numbered lines of letters, some starting with a dot
        or "From " (stuffed on the wire, quoted in a drop), up to the size."""
        out, total, k = [], 0, 0
        while total < self.size:
            if k % 41 == 7:
                line = ".dot m%d l%d" % (self.num, k)
            elif k % 53 == 11:
                line = "From m%d l%d here" % (self.num, k)
            else:
                fill = "abcdefghijklmnopqrstuvwxyz"[(self.num + k) % 26] * (30 + (self.num * 7 + k) % 40)
                line = "m%d l%d %s" % (self.num, k, fill)
            out.append(line)
            total += len(line) + 1
            k += 1
        return out

    def text(self):
        return "Subject: crash message %d\nX-Crash: %d\n\n%s\n" % (self.num, self.num, "\n".join(self.lines()))

    def stored_body(self):
        return "".join(mboxrd(l) + "\n" for l in self.lines())

    def queued_body(self):
        return "".join(stuffed(l) + "\n" for l in self.lines())


def make_plan(rng, first):
    plan = []
    for num in range(first, first + PLANNED):
        users = rng.sample(USERS, rng.choice((1, 1, 1, 2, 3)))
        held = rng.random() < 0.2
        size = rng.randint(*LARGE) if rng.random() < 0.12 else rng.randint(*SMALL)
        plan.append(Msg(num, users, held, size))
    return plan


class Round:
    """The client side of one round: threads taking messages from the plan
    until told to stop; a large message just written announces itself."""

    def __init__(self, srv, plan, mode, start, clients=CLIENTS):
        self.srv = srv
        self.clients = clients
        self.mode = mode
        self.plan = plan
        self.next = start
        self.cap = start + ROUND_CAP
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.big = None            # (msg, state before its data) of the latest large message
        self.big_event = threading.Event()
        self.errors = []

    def take(self):
        with self.lock:
            if self.stop.is_set() or self.next >= min(self.cap, len(self.plan)):
                return None
            m = self.plan[self.next]
            self.next += 1
            return m

    def run(self):
        threads = [threading.Thread(target=self.client, daemon=True) for _ in range(self.clients)]
        for t in threads:
            t.start()
        return threads

    def client(self):
        try:
            while True:
                m = self.take()
                if m is None:
                    return
                watched = m.size >= LARGE[0] and (self.mode == "write" or (self.mode == "queue" and m.held))
                send_one(self.srv.port, m, self.announce if watched else None)
        except Exception as e:  # a fault of the test itself: reported by the round
            self.errors.append(repr(e))

    def announce(self, m):
        before = watch_state(m, self.mode)
        self.big = (m, before)
        self.big_event.set()


def send_one(port, m, announce):
    """Sends one message; records in m.state what the client knows of it: a
    reply other than the expected one refuses it (the server said no), a
    broken connection before the data leaves it unsent."""
    try:
        s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", timeout=20)
    except (OSError, smtplib.SMTPException):
        return
    try:
        s.ehlo()
        for cmd, want in [(lambda: s.mail(SENDER), 250)] + [(lambda r=r: s.rcpt(r), 250) for r in m.rcpts] + \
                [(lambda: s.docmd("DATA"), 354)]:
            m.reply = cmd()
            if m.reply[0] != want:
                m.state = REFUSED
                return
        data = smtplib.quotedata(m.text()).encode("ascii") + b".\r\n"  # the text ends with a line end
        m.state = UNKNOWN
        if announce:
            head, tail = data[:-3], data[-3:]
            s.send(head)
            announce(m)
            s.send(tail)
        else:
            s.send(data)
        code, text = s.getreply()
        m.reply = (code, text)
        m.state = ACKED if code == 250 else REFUSED
        try:
            s.quit()
        except (OSError, smtplib.SMTPException):
            pass
    except (OSError, smtplib.SMTPException):
        pass
    finally:
        s.close()


# Where the users' mail is: set per layout by the test.
WHERE = {}


def watch_state(m, mode):
    """What the kill watches for a large message: the queue files in the work
    directory, its first user's drop size, or the names in that user's
    maildir tmp/."""
    if mode == "queue":
        return queue_files(WHERE["work"])
    path = WHERE["path"](m.users[0])
    if WHERE["layout"] == "mbox":
        try:
            return os.stat(path).st_size
        except FileNotFoundError:
            return -1
    try:
        return len(os.listdir(os.path.join(path, "tmp")))
    except FileNotFoundError:
        return 0


class CrashCase(th.TrelkTestCase):
    def configured(self, layout):
        srv = self.server()
        os.chmod(srv.tmp, 0o755)
        pw = os.path.join(srv.tmp, "virt.passwd")
        with open(pw, "w") as f:
            for u in USERS:
                f.write("%s:x:%d:%d::/nonexistent:/bin/sh\n" % (u, OWNER, OWNER))
        os.chown(pw, OWNER, OWNER)
        extra = ["dns_host " + DNS_HOST, "vdomain vd 127.0.0.1 %s %s" % (DOMAIN, srv.dirs["drop"]),
                 "vdomain_passwd %s %s" % (DOMAIN, pw), "suspend_domain " + HELD, "suspend_domain_timeout 0",
                 # many messages of one sender to one user are no mail bomb here
                 "bomb_max 100000"]
        if layout == "maildir":
            extra.append("use_maildir true")
        self.extra = extra
        self.set_hashed(srv, False)
        return srv

    def set_hashed(self, srv, hashed):
        """Configures the flat or the hashed queue layout for the next start."""
        self.hashed = hashed
        srv.write_conf(self.extra + (["hash_qfiles true"] if hashed else []))

    def drop_of(self, srv, layout):
        if layout == "mbox":
            return lambda u: srv.path("drop", "vd_" + u)
        return lambda u: srv.path("drop", "vd_%s.mdir" % u)

    # ---- the crash rounds ----
    def test_kills_lose_duplicate_or_cut_no_mail(self):
        print("\ncrash test seed %d (replay: ORV_CRASH_SEED=%d), %d rounds per layout"
              % (SEED, SEED, ROUNDS), flush=True)
        rng = random.Random(SEED)
        # The thread that kills must not wait long for the interpreter lock.
        sys.setswitchinterval(0.0002)
        for n, layout in enumerate(("mbox", "maildir")):
            with self.subTest(layout=layout):
                self.run_layout(rng, layout, 1 + n * 100000)

    def run_layout(self, rng, layout, first):
        srv = self.configured(layout)
        WHERE["layout"] = layout
        WHERE["path"] = self.drop_of(srv, layout)
        WHERE["work"] = srv.dirs["work"]
        plan = make_plan(rng, first)
        outputs = []
        start, last = 0, None
        for rnd in range(ROUNDS):
            mode = rng.choice(("timer", "timer", "burst", "burst", "write", "write", "queue", "startup", "migrate",
                               "migrate"))
            if mode == "migrate" and last == "migrate":
                mode = "startup"  # the start after a cut-short move keeps its layout
            last = mode
            delay = rng.uniform(0.05, 1.5)
            if mode in ("startup", "migrate"):
                how = self.kill_starting(srv, rng, mode, outputs)
                print("%s round %d: %s" % (layout, rnd, how), flush=True)
                continue
            srv.start()
            r = Round(srv, plan, mode, start, BURST_CLIENTS if mode == "burst" else CLIENTS)
            threads = r.run()
            how = self.kill_when(srv, r, mode, delay)
            r.stop.set()
            self.kill(srv, outputs)
            for t in threads:
                t.join(30)
                self.assertFalse(t.is_alive(), "a client thread hangs")
            self.assertEqual(r.errors, [])
            sent = plan[start:r.next]
            start = r.next
            print("%s round %d: %s; messages %d, acknowledged %d, unknown %d" % (
                layout, rnd, how, len(sent), sum(m.state == ACKED for m in sent),
                sum(m.state == UNKNOWN for m in sent)), flush=True)
        # The clean end (in the layout of the last start): a probe to every
        # user, then the exit marker.
        srv.start()
        probe = Msg(first + PLANNED, list(USERS), True, 3000)
        send_one(srv.port, probe, None)
        plan.append(probe)
        self.assertEqual(probe.state, ACKED, "probe after the crashes: %r\n%s" % (probe.reply, srv.log()[-3000:]))
        time.sleep(0.5)
        self.assertEqual(srv.stop(), 0, srv.output())
        outputs.append(srv.output())
        out = "".join(outputs)
        qf = queue_files(srv.dirs["work"])
        print("%s: %d messages sent, %d appends cut back at start-up, %d queue message files without index" % (
            layout, sum(m.state != NOT_SENT for m in plan),
            len(re.findall(r"\*\* Dropfile \S+ cut back to", out + srv.log())),
            sum(n.endswith(".itm") and n[:-3] + "idx" not in qf for n in qf)), flush=True)
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)
        refused = [(m.num, m.reply) for m in plan if m.state == REFUSED]
        self.assertEqual(refused, [], "refusals: the server has no reason to refuse any of these")
        problems = self.check_stores(srv, layout, plan) + self.check_queue(srv, plan)
        self.assertEqual(problems, [], "seed %d, layout %s:\n%s\nlog tail:\n%s"
                         % (SEED, layout, "\n".join(problems[:40]), srv.log()[-4000:]))

    def kill_when(self, srv, r, mode, delay):
        """Waits for the moment of the kill; how it was chosen."""
        if mode in ("timer", "burst"):
            time.sleep(delay)
            return "killed after %.3f s (%d sessions)" % (delay, r.clients)
        # While a large message is written: its drop grows, its maildir
        # tmp/ gets a file, or a queue file appears.
        if not r.big_event.wait(3 + delay):
            return "killed without a large message after %.1f s" % (3 + delay)
        m, before = r.big
        # An mbox drop counts as growing once it grew by more than any small
        # message: then the large one is being written.
        grown = (lambda now: now > before + 2 * SMALL[1]) if r.mode == "write" and WHERE["layout"] == "mbox" \
            else (lambda now: now != before)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if grown(watch_state(m, r.mode)):
                srv.proc.kill()
                return "killed while message %d (%d bytes) was written (%s)" % (
                    m.num, m.size, r.mode)
        return "killed 3 s after large message %d" % m.num

    def kill_starting(self, srv, rng, mode, outputs):
        """Kills a starting server: after a random delay, or (migrate) once
        it moves the queue pairs into the other layout; how it went."""
        if mode == "startup":
            srv.start(wait_listen=False)
            time.sleep(rng.uniform(0.0, 0.08))
            self.kill(srv, outputs)
            return "killed during start-up"
        # The move shows in the work directory itself: its queue files go
        # into the sub-directories, or come out of them. The kill falls at a
        # random point of the move (some 20 microseconds a pair).
        work = srv.dirs["work"]
        pairs = len(queue_files(work)) // 2
        later = rng.uniform(0, pairs * 0.00002)
        top = lambda: sum(n.startswith("q_") for n in os.listdir(work))
        before = top()
        self.set_hashed(srv, not self.hashed)
        srv.start(wait_listen=False)
        end = time.monotonic() + 5
        while pairs and time.monotonic() < end and top() == before:
            pass
        time.sleep(later)
        self.kill(srv, outputs)
        return "killed %.2f ms into moving %d queue pairs into the %s layout (work directory: %d queue files, " \
            "%d before)" % (later * 1000, pairs, "hashed" if self.hashed else "flat", top(), before)

    def kill(self, srv, outputs):
        srv.proc.kill()
        srv.proc.wait(10)
        srv.out.close()
        outputs.append(srv.output())

    # ---- checks ----
    def read_store(self, srv, layout, user):
        """[(key, message)] of a user's drop or maildir, and problems of its form."""
        path = WHERE["path"](user)
        problems = []
        if layout == "mbox":
            if not os.path.exists(path):
                return [], problems
            with open(path, "rb") as f:
                raw = f.read().decode("latin-1")
            if raw and not raw.startswith("From "):
                problems.append("%s: drop does not start with a separator" % user)
            box = mailbox.mbox(path, create=False)
            items = [(k, box[k]) for k in box.keys()]
            box.close()
            seps = len(re.findall(r"^From ", raw, re.M))
            if seps != len(items):
                problems.append("%s: %d separators, %d messages" % (user, seps, len(items)))
            return items, problems
        if not os.path.exists(path):
            return [], problems
        if os.listdir(os.path.join(path, "cur")):
            problems.append("%s: files in maildir cur/, which only readers fill" % user)
        box = mailbox.Maildir(path, factory=None, create=False)
        items = [(k, box[k]) for k in box.keys()]
        return items, problems

    def check_stores(self, srv, layout, plan):
        bynum = {m.num: m for m in plan}
        problems = []
        for user in USERS:
            items, p = self.read_store(srv, layout, user)
            problems += p
            count = {}
            for key, msg in items:
                if msg.defects:
                    problems.append("%s %s: defects %r" % (user, key, msg.defects))
                subj = msg.get("Subject", "")
                mm = re.fullmatch(r"crash message (\d+)", subj)
                m = bynum.get(int(mm.group(1))) if mm else None
                if m is None:
                    problems.append("%s %s: unknown message, Subject %r" % (user, key, subj[:80]))
                    continue
                if user not in m.users:
                    problems.append("%s: message %d is not for this user" % (user, m.num))
                if msg.get("X-Crash") != str(m.num):
                    problems.append("%s: message %d: X-Crash %r" % (user, m.num, msg.get("X-Crash")))
                body = msg.get_payload()
                want = m.stored_body()
                if body != want:
                    problems.append("%s: message %d (%s) cut or mixed: %d of %d bytes, differs at %d" % (
                        user, m.num, m.state, len(body), len(want), diff_at(body, want)))
                count[m.num] = count.get(m.num, 0) + 1
            for m in plan:
                if user not in m.users:
                    continue
                n = count.get(m.num, 0)
                if m.state == ACKED and n != 1:
                    problems.append("%s: acknowledged message %d (%d bytes) stored %d times" % (user, m.num, m.size, n))
                elif m.state == UNKNOWN and n > 1:
                    problems.append("%s: message %d with a lost reply stored %d times" % (user, m.num, n))
                elif m.state in (REFUSED, NOT_SENT) and n:
                    problems.append("%s: message %d (%s) stored %d times" % (user, m.num, m.state, n))
        return problems

    def check_queue(self, srv, plan):
        bynum = {m.num: m for m in plan}
        work = srv.dirs["work"]
        problems, count = [], {}
        for nm in os.listdir(work):
            if nm.startswith("m_"):
                problems.append("work file %s left after the clean stop" % nm)
        files = queue_files(work)
        for path in sorted(files):
            d, nm = os.path.split(path)
            mi = re.fullmatch(r"q_(\d+)\.(idx|itm)", nm)
            md = re.fullmatch(r"q_(\d+)\.itm\.ded", nm)
            if md:
                # A stale message file that start-up set aside: like one
                # without index, it may hold no acknowledged message.
                problems += self.check_orphan(path, bynum)
                continue
            if not mi:
                problems.append("unexpected queue file %s" % path)
                continue
            q = int(mi.group(1))
            here = os.path.join(work, "%02d" % (q % 100)) if self.hashed else work.rstrip("/")
            partner = path[:-3] + ("itm" if mi.group(2) == "idx" else "idx")
            if mi.group(2) == "idx":
                if d != here:
                    problems.append("index %s not in the %s layout" % (path, "hashed" if self.hashed else "flat"))
                if partner not in files:
                    problems.append("index %s without its message file" % path)
                    continue
                p, num = self.check_pair(d, q, bynum)
                problems += p
                if num is not None:
                    count[num] = count.get(num, 0) + 1
            elif partner not in files:
                problems += self.check_orphan(path, bynum)
        for m in plan:
            n = count.get(m.num, 0)
            if not m.held:
                if n:
                    problems.append("message %d without a held recipient queued %d times" % (m.num, n))
            elif m.state == ACKED and n != 1:
                problems.append("acknowledged message %d queued %d times" % (m.num, n))
            elif m.state == UNKNOWN and n > 1:
                problems.append("message %d with a lost reply queued %d times" % (m.num, n))
            elif m.state in (REFUSED, NOT_SENT) and n:
                problems.append("message %d (%s) queued %d times" % (m.num, m.state, n))
        return problems

    @staticmethod
    def check_orphan(path, bynum):
        """Problems of a message file without index: not a queued message,
        its index was never put in place. Cut short before its Subject line
        it cannot be told apart; an acknowledged message missing from the
        queue is found by the count."""
        with open(path, "rb") as f:
            head = f.read(4096).decode("latin-1")
        mm = re.search(r"^Subject: crash message (\d+)$", head, re.M)
        m = bynum.get(int(mm.group(1))) if mm else None
        if mm and (m is None or m.state == ACKED):
            return ["message file %s without index: %s message %s" % (
                path, m.state if m else "unknown", mm.group(1))]
        return []

    HEAD_KEYS = ["comment", "format", "archive", "itmsize", "msgid", "domain", "lastdate", "lasttime", "arrived",
                 "revpath", "flags", "envid"]

    def check_pair(self, d, q, bynum):
        """Problems of pair q in directory d and the number of the message it holds."""
        with open(os.path.join(d, "q_%d.idx" % q), "rb") as f:
            idx = f.read().decode("latin-1")
        with open(os.path.join(d, "q_%d.itm" % q), "rb") as f:
            itm = f.read().decode("latin-1")
        where = "pair %d" % q
        if not idx.endswith("\n"):
            return ["%s: index does not end with a line end" % where], None
        lines = idx.split("\n")[:-1]
        keys = [l.split(": ", 1)[0] for l in lines[:len(self.HEAD_KEYS)]]
        if keys != self.HEAD_KEYS or len(lines) != len(self.HEAD_KEYS) + 1:
            return ["%s: index does not parse: %r" % (where, lines)], None
        head = dict(l.split(": ", 1) for l in lines[:len(self.HEAD_KEYS)])
        mf = re.fullmatch(r"fwd: <h(\d+)@%s> 0 0 \? 0 None" % re.escape(HELD), lines[-1])
        if not mf:
            return ["%s: recipient line %r" % (where, lines[-1])], None
        num = int(mf.group(1))
        m = bynum.get(num)
        problems = []
        if m is None or not m.held:
            return ["%s: queued for a message never sent to the held domain: %d" % (where, num)], None
        if head["revpath"] != "<%s>" % SENDER or not re.fullmatch(r"\d+", head["itmsize"]):
            problems.append("%s: index header %r" % (where, head))
        msg = email.message_from_string(itm, policy=email.policy.compat32)
        if msg.get("Subject") != "crash message %d" % num:
            problems.append("%s: message file holds %r, index names %d" % (where, msg.get("Subject"), num))
        if msg.defects:
            problems.append("%s: defects %r" % (where, msg.defects))
        body, want = msg.get_payload(), m.queued_body()
        if body != want:
            problems.append("%s: message %d cut or mixed: %d of %d bytes, differs at %d" % (
                where, num, len(body), len(want), diff_at(body, want)))
        idline = "Message-ID: <%s>\n" % head["msgid"]
        if idline not in itm or int(head["itmsize"]) != len(itm.encode("latin-1")) - len(idline):
            problems.append("%s: itmsize %s for a message file of %d bytes" % (where, head["itmsize"], len(itm)))
        return problems, num


def queue_files(work):
    """Paths of the queue files ("q_*") in the work directory and in its
    hashed sub-directories 00 to 99."""
    out = set()
    for d in [work] + [os.path.join(work, "%02d" % i) for i in range(100)]:
        try:
            out |= {os.path.join(d.rstrip("/"), n) for n in os.listdir(d) if n.startswith("q_")}
        except FileNotFoundError:
            pass
    return out


def diff_at(a, b):
    """The first position where two texts differ."""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


if __name__ == "__main__":
    th.main()
