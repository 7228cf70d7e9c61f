"""End-to-end tests of three recipient guards through the real trelk.

- Names of the files beside a drop (forward file, information file, locks,
  maildir, bins, working copies) are never local users, in any letter case:
  delivery lower-cases the drop name, so "bob.FWD" would otherwise land in
  bob's forward file. With the built-in lookup every other name is a user.
- An alias member in double quotes is an address, never a program or a file;
  file targets are absolute paths only, so nothing is ever written into the
  directory the server runs in.
- A recipient accepted at RCPT that resolves to nothing deliverable (mail to
  <postmaster> whose sysadmin is no user, or an alias of nobody) is reported
  to the sender by a delivery status notification, never dropped silently;
  the sandbox configuration of scripts/sandbox.sh delivers postmaster mail.

Clients: Python's smtplib and raw sockets; drops are read with mailbox,
notifications (queued, as the sender is remote) with email.
"""

import email
import email.policy
import mailbox
import os
import re
import smtplib
import sys
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

SOURCE = os.path.abspath(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")))
OK_DATA = "250 Command DATA Processed mail data Ok"
FOUND_OK = "250 Command RCPT User found OK"
SENDER = "s@client.example"
NOTHING = "The address resolves to no deliverable recipient"


def messages(path):
    """The messages of an mbox drop, [] when there is none."""
    if not os.path.isfile(path):
        return []
    box = mailbox.mbox(path, create=False)
    try:
        return [m for m in box]
    finally:
        box.close()


def subjects(path):
    return [m["Subject"] for m in messages(path)]


def notifications(srv):
    """The queued delivery status notifications anywhere in the tree, parsed."""
    found = []
    for top, _dirs, files in os.walk(srv.tmp):
        for f in files:
            if f.startswith("q_") and f.endswith(".itm"):
                with open(os.path.join(top, f), "rb") as fh:
                    msg = email.message_from_binary_file(fh, policy=email.policy.compat32)
                if msg.get_content_type() == "multipart/report":
                    found.append(msg)
    return found


def report(note):
    """(To, failed lines of the text part, [(Final-Recipient, Action)], returned Subject)."""
    text, status, original = note.get_payload()
    lines = text.get_payload().splitlines()
    groups = [(g["Final-Recipient"], g["Action"]) for g in status.get_payload()[1:]]
    return note["To"], lines, groups, original.get_payload()[0]["Subject"]


def tree(top):
    """Every path below top, relative to it."""
    out = set()
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(d, n), top))
    return out


class GuardCase(th.TrelkTestCase):
    def send(self, srv, rcpts, subject, sender=SENDER):
        """One message through smtplib; the refused recipients."""
        msg = "From: <%s>\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (sender or "nobody@client.example", subject,
                                                                      subject)
        with smtplib.SMTP("127.0.0.1", srv.port, timeout=30) as s:
            s.helo("client.example")
            return s.sendmail(sender, rcpts, msg)

    def virt_server(self, extra=(), sysadmin=None):
        """A server whose virtual domain virt.example has the users alice and bob."""
        srv = self.server()
        pw = srv.users_file(["alice:x:1:1::/home/alice:/bin/sh", "bob:x:1:1::/home/bob:/bin/sh"])
        conf = ["log_level debug", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                "vdomain_passwd virt.example " + pw]
        if sysadmin:
            conf.append("sysadmin " + sysadmin)
        srv.write_conf(conf + list(extra))
        return srv


class SiblingNames(GuardCase):
    """With the built-in lookup every name is a user, except the names of
    the files kept beside a drop."""

    SUFFIXES = [".fwd", "_inf", ".lock", ".waiting", ".mdir", ".bin", ".old", ".new", ".x", ".flk"]

    def names(self):
        out = set()
        for s in self.SUFFIXES:
            out |= {"bob" + s.upper(), "bob" + s[0] + s[1].upper() + s[2:]}
        return sorted(out)

    def test_sibling_names_refused_in_any_case(self):
        for extra in ([], ["lowercase_username false"]):
            with self.subTest(extra=extra):
                srv = self.server(["authent_method quindle", "hash_spool 0", "log_level debug"] + extra)
                srv.start()
                rcpts = ["%s@test.example" % n for n in self.names()] + ["bob@test.example"]
                refused = self.send(srv, rcpts, "siblings")
                self.assertEqual(sorted(refused), sorted(rcpts[:-1]))
                for r in rcpts[:-1]:
                    self.assertEqual(refused[r], (550, ("Command RCPT User <%s> not OK" % r).encode()), r)
                # Only bob's own drop was written; no file beside it.
                self.assertTrue(th.wait_for(lambda: subjects(srv.path("drop", "bob")) == ["siblings"], 5))
                self.assertEqual(os.listdir(srv.dirs["drop"]), ["bob"])
                srv.stop()

    def test_sibling_name_refused_on_raw_socket(self):
        srv = self.server(["authent_method quindle", "hash_spool 0"])
        srv.start()
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:3], "220")
        c.cmd("HELO client.example")
        self.assertEqual(c.cmd("MAIL FROM:<%s>" % SENDER), ["250 Command MAIL OK"])
        for r in ("<bob.FWD@test.example>", "<BOB_INF@test.example>", "<bob_Inf>"):
            with self.subTest(rcpt=r):
                full = r if "@" in r else r[:-1] + "@test.example>"
                self.assertEqual(c.cmd("RCPT TO:" + r), ["550 Command RCPT User %s not OK" % full])
        # a name that merely contains such a text is a user
        self.assertEqual(c.cmd("RCPT TO:<bob.fwdx@test.example>"), [FOUND_OK])


class QuotedAliasMembers(GuardCase):
    def alias_server(self, fmt, line):
        """A server with the alias line for virt.example in the given format;
        "{s}" in the line names a program that records its arguments in
        the file "ran" of the tree."""
        srv = self.virt_server(["use_old_alias " + ("true" if fmt == "legacy" else "false")])
        script = srv.script("rec.sh", 'printf "%%s\\n" "$@" > %s/ran.part\nmv %s/ran.part %s/ran\ncat > /dev/null'
                            % (srv.tmp, srv.tmp, srv.tmp))
        aliases = os.path.join(srv.tmp, "virt.aliases")
        with open(aliases, "w") as f:
            f.write(line.replace("{s}", script) + "\n")
        with open(srv.conf, "a") as f:
            f.write("alias_file_domain virt.example " + aliases + "\n")
        return srv

    def test_quoted_member_is_never_a_file(self):
        cases = [
            # format, alias line, alice gets it, notified, program ran with
            ("new", 'list: "|/bin/touch marker"', False, True, None),
            ("new", 'list: "|/bin/touch marker", alice', True, False, None),
            ("new", 'list: alice, "|{s} one"', True, False, None),
            ("new", 'list: "alice"', True, False, None),
            ("new", 'list: "./relative/file"', False, True, None),
            ("new", "list: relative/file, alice", True, False, None),
            ("new", "list: |{s} one", False, False, ["one"]),
            # the legacy reader takes the outermost quotes away: they group
            # the words of a program member, which then runs as written
            ("legacy", 'list: "|{s} one two"', False, False, ["one", "two"]),
            ("legacy", 'list: "alice"', True, False, None),
            ("legacy", "list: relative/file, alice", True, False, None),
        ]
        for n, (fmt, line, alice, notified, ran) in enumerate(cases):
            with self.subTest(fmt=fmt, line=line):
                srv = self.alias_server(fmt, line)
                srv.start()
                before = tree(srv.tmp)
                subject = "case %d" % n
                self.assertEqual(self.send(srv, ["list@virt.example"], subject), {})
                self.assertTrue(th.wait_for(lambda: srv.session_logged("End of data from domain"), 5))
                self.assertEqual(subject in subjects(srv.path("drop", "vd_alice")), alice)
                ranfile = os.path.join(srv.tmp, "ran")
                if ran:
                    self.assertTrue(th.wait_for(lambda: os.path.exists(ranfile), 10))
                    with open(ranfile) as f:
                        self.assertEqual(f.read().splitlines(), ran)
                notes = th.wait_for(lambda: notifications(srv), 5 if notified else 1)
                self.assertEqual(len(notes), 1 if notified else 0, [report(x) for x in notes])
                if notified:
                    to, lines, groups, returned = report(notes[0])
                    self.assertEqual(to, "<%s>" % SENDER)
                    self.assertIn("<list@virt.example>: " + NOTHING, lines)
                    self.assertEqual(groups, [("rfc822;<list@virt.example>", "failed")])
                    self.assertEqual(returned, subject)
                if not ran:
                    self.assertFalse(os.path.exists(ranfile))
                # Nothing new in the directory the server runs in (its tree)
                # but drops, logs, queue and work files.
                new = {p for p in tree(srv.tmp) - before if not p.startswith(("drop", "log", "work", "ran"))}
                self.assertEqual(new, set())
                self.assertNotIn("Calling robot cmd=/bin/touch", srv.log())
                srv.stop()


class PostmasterMail(GuardCase):
    def test_postmaster_delivered_or_notified(self):
        cases = [
            # sysadmin, sender, alice gets it, notified
            ("alice@virt.example", SENDER, True, False),
            ("postmaster@test.example", SENDER, False, True),   # names itself
            ("nobody@virt.example", SENDER, False, True),       # no such user
            ("postmaster@virt.example", SENDER, False, True),   # no such user either
            ("nobody@virt.example", "", False, False),          # null sender: nobody to tell
        ]
        for sysadmin, sender, alice, notified in cases:
            with self.subTest(sysadmin=sysadmin, sender=sender):
                srv = self.virt_server(sysadmin=sysadmin)
                srv.start()
                subject = "to the postmaster of %s" % sysadmin
                self.assertEqual(self.send(srv, ["postmaster"], subject, sender=sender), {})
                self.assertTrue(th.wait_for(lambda: srv.session_logged("End of data from domain"), 5))
                self.assertEqual(subject in subjects(srv.path("drop", "vd_alice")), alice)
                notes = th.wait_for(lambda: notifications(srv), 5 if notified else 1)
                self.assertEqual(len(notes), 1 if notified else 0)
                if notified:
                    to, lines, groups, returned = report(notes[0])
                    self.assertEqual(to, "<%s>" % sender)
                    self.assertIn("<postmaster@test.example>: " + NOTHING, lines)
                    self.assertEqual(groups, [("rfc822;<postmaster@test.example>", "failed")])
                    self.assertEqual(returned, subject)
                    self.assertTrue(srv.session_logged("Command RCPT <postmaster@test.example> resolved to no "
                                                       "deliverable recipient, reported to <%s>" % sender))
                elif not alice:
                    self.assertTrue(srv.session_logged("Command RCPT <postmaster@test.example> resolved to no "
                                                       "deliverable recipient (null sender)"))
                srv.stop()

    def test_sandbox_postmaster_reaches_a_user(self):
        """The configuration that scripts/sandbox.sh writes, run as it is
        (paths in a temporary folder, a free port): postmaster mail lands in
        a user's drop."""
        with open(os.path.join(SOURCE, "scripts", "sandbox.sh")) as f:
            script = f.read()
        docs = dict((m.group(1), m.group(2)) for m in
                    re.finditer(r'cat > "\$([a-z]+)[^"]*"[^\n]*<<EOF\n(.*?)\nEOF\n', script, re.S))
        self.assertIn("conf", docs)
        self.assertIn("box", docs)  # the users.passwd of the box
        srv = self.server()
        box = srv.tmp
        conf = docs["conf"].replace("$box", box).splitlines()
        conf = [l for l in conf if not l.startswith("smtp_port")] + ["smtp_port %d" % srv.port]
        with open(srv.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        with open(os.path.join(box, "users.passwd"), "w") as f:
            f.write(docs["box"].replace("$box", box) + "\n")
        sysadmin = [l.split()[1] for l in conf if l.startswith("sysadmin ")][0]
        user, domain = sysadmin.split("@")
        self.assertEqual(domain, "sandbox.example")
        srv.start()
        self.assertEqual(self.send(srv, ["postmaster"], "hello postmaster"), {})
        self.assertTrue(th.wait_for(lambda: "hello postmaster" in subjects(os.path.join(box, "drop", "sb_" + user)),
                                    5))
        self.assertEqual(notifications(srv), [])


if __name__ == "__main__":
    th.main()
