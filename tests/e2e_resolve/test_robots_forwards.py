"""End-to-end tests of program deliveries (robots) and users' forward files
through the real trelk.

A robot is a shell script written by the test that records its user and
group ids, its arguments, its environment (MAILFROM, RCPTTO, ADDRESS,
MSGSIZE, FROMIP, HOME, USER) and its standard input into files of its own
directory. It is reached through a configured forward rule, through an
alias of a virtual domain and through a line of a user's forward file; a
target filled in from the recipient ("%1") is an address and is never run.
Users come from the per-domain passwd file of virt.example (owned by uid
and gid 43210, the identity of its users), with home directories made by
the test; a forward file that is group- or other-writable, owned by
somebody else or a symbolic link is not read and the user keeps the mail.
"""

import os
import pwd
import shutil
import sys
import time

HARNESS = os.path.join(os.environ.get("ORV_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "trelk_e2e")
sys.path.insert(0, os.path.abspath(HARNESS))
import trelk_harness as th  # noqa: E402

OWNER = 43210   # owner of the per-domain passwd file: uid and gid of its users
OTHER = 43211   # somebody else
OK_DATA = "250 Command DATA Processed mail data Ok"
SPECIAL_OK = "250 Command RCPT  OK"
FOUND_OK = "250 Command RCPT User found OK"
REMOTE_OK = "250 Command RCPT User OK"
SENDER = "<s@client.example>"

RECORDER = """#!/bin/sh
d=%s
{
  echo "uid=$(id -u)"
  echo "gid=$(id -g)"
  echo "groups=$(id -G)"
  printf 'MAILFROM=%%s\\nRCPTTO=%%s\\nADDRESS=%%s\\nMSGSIZE=%%s\\nFROMIP=%%s\\nHOME=%%s\\nUSER=%%s\\n' \\
    "$MAILFROM" "$RCPTTO" "$ADDRESS" "$MSGSIZE" "$FROMIP" "$HOME" "$USER"
} > "$d/env.part"
for a in "$@"; do printf '%%s\\n' "$a"; done > "$d/args.part"
mv "$d/env.part" "$d/env"
mv "$d/args.part" "$d/args"
cat > "$d/stdin.part"
mv "$d/stdin.part" "$d/stdin"
: > "$d/done"
"""


def passwd_of(uid):
    """The system passwd entry a robot of uid takes HOME and USER from:
    that of uid, or that of 0 when uid has none."""
    try:
        return pwd.getpwuid(uid)
    except KeyError:
        return pwd.getpwuid(0)


class Recording:
    """What one run of a recorder script left behind."""

    def __init__(self, outdir):
        with open(os.path.join(outdir, "env")) as f:
            self.env = dict(l.split("=", 1) for l in f.read().splitlines())
        with open(os.path.join(outdir, "args")) as f:
            self.args = f.read().splitlines()
        self.stdin = None
        if os.path.exists(os.path.join(outdir, "done")):
            with open(os.path.join(outdir, "stdin"), "rb") as f:
                self.stdin = f.read().decode("latin-1")

    @property
    def header(self):
        return self.stdin.split("\n\n", 1)[0].split("\n")

    @property
    def body(self):
        return self.stdin.split("\n\n", 1)[1]


class RobotCase(th.TrelkTestCase):
    def local_server(self, extra=(), users=("alice", "bob")):
        """A server whose virtual domain virt.example has the users of the
        passwd file written here, each with a home directory of its own."""
        srv = self.server()
        os.chmod(srv.tmp, 0o755)  # robots of the users' identity reach their scripts
        self.homes = {}
        pw = os.path.join(srv.tmp, "virt.passwd")
        with open(pw, "w") as f:
            for u in users:
                home = os.path.join(srv.tmp, "home-" + u)
                os.mkdir(home)
                os.chown(home, OWNER, OWNER)
                self.homes[u] = home
                f.write("%s:x:1:1::%s:/bin/sh\n" % (u, home))
        os.chown(pw, OWNER, OWNER)
        srv.write_conf(["log_level debug", "log_chain true",
                        "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + pw] + list(extra))
        return srv

    def recorder(self, base, name):
        """A recorder script base/name.sh writing into base/out-name; both paths."""
        out = os.path.join(base, "out-" + name)
        os.mkdir(out)
        os.chown(out, OWNER, OWNER)
        os.chmod(out, 0o777)
        script = os.path.join(base, name + ".sh")
        with open(script, "w") as f:
            f.write(RECORDER % out)
        os.chmod(script, 0o755)
        return script, out

    def recorded(self, out, stdin=False, timeout=20):
        """What the robot recorded: its environment and arguments once it
        started; with stdin, also its input once that ended."""
        # "args" is renamed into place after "env".
        self.assertTrue(th.wait_for(lambda: os.path.exists(os.path.join(out, "args")), timeout),
                        "the robot did not run")
        if stdin:
            self.assertTrue(th.wait_for(lambda: os.path.exists(os.path.join(out, "done")), timeout),
                            "the robot's input did not end")
        return Recording(out)

    def never_ran(self, out, settle=3):
        time.sleep(settle)
        return os.listdir(out) == []

    def session(self, srv):
        c = self.client(srv)
        self.assertEqual(c.reply()[0][:4], "220 ")
        self.assertEqual(c.cmd("HELO client.example")[-1][:3], "250")
        return c

    def mail(self, c, rcpts, body, sender=SENDER, timeout=20):
        """One transaction: the RCPT replies and the reply to the data."""
        self.assertEqual(c.cmd("MAIL FROM:" + sender), ["250 Command MAIL OK"])
        replies = [c.cmd("RCPT TO:" + r) for r in rcpts]
        if not any(r[0].startswith("250") for r in replies):
            c.cmd("RSET")
            return replies, None
        self.assertEqual(c.cmd("DATA")[0][:3], "354")
        c.send(body.replace("\n", "\r\n") + "\r\n.\r\n")
        return replies, c.reply(timeout)

    def drop(self, srv, user):
        return srv.drop_text("vd_" + user)

    def logged(self, srv, text, timeout=5):
        return th.wait_for(lambda: srv.session_logged(text), timeout)

    def write_forward(self, user, text, mode=0o644, owner=OWNER, symlink=False):
        home = self.homes[user]
        fwd = os.path.join(home, ".forward")
        real = os.path.join(home, "forward.real")
        for p in (fwd, real):
            if os.path.lexists(p):
                os.unlink(p)
        target = real if symlink else fwd
        with open(target, "w") as f:
            f.write(text)
        os.chown(target, owner, owner)
        os.chmod(target, mode)
        if symlink:
            os.symlink(real, fwd)
        return fwd

    def assert_robot_env(self, rec, uid, gid, rcpt, address):
        home = passwd_of(uid)
        self.assertEqual(rec.env["uid"], str(uid))
        self.assertEqual(rec.env["gid"], str(gid))
        self.assertEqual(rec.env["groups"], str(gid))  # supplementary groups: the gid alone
        self.assertEqual(rec.env["MAILFROM"], SENDER)
        self.assertEqual(rec.env["RCPTTO"], rcpt)
        self.assertEqual(rec.env["ADDRESS"], address)
        self.assertRegex(rec.env["MSGSIZE"], r"^[1-9][0-9]*$")
        if rec.stdin is not None:
            self.assertEqual(rec.env["MSGSIZE"], str(len(rec.stdin.encode("latin-1"))))
        self.assertEqual(rec.env["FROMIP"], "127.0.0.1")
        self.assertEqual(rec.env["HOME"], home.pw_dir)
        self.assertEqual(rec.env["USER"], home.pw_name)


BODY = ("Subject: to the robot\nX-Host: at test.example now\n\nfirst line\n..dotted line\nlast line")


class ForwardRuleRobots(RobotCase):
    """A program target in the text of a forward rule."""

    def test_identity_arguments_and_environment(self):
        cases = [
            # extra configuration, uid, gid
            ([], 0, 0),
            (["robot_defaultuser %d" % OWNER, "robot_defaultgroup %d" % OTHER], OWNER, OTHER),
            (["robot_defaultuser %d" % OTHER], OTHER, 0),
        ]
        for extra, uid, gid in cases:
            with self.subTest(extra=extra):
                srv = self.local_server()
                script, out = self.recorder(srv.tmp, "rule")
                srv.write_conf(["log_level debug", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                                "forward *@robots.example |%s one 'two words' \"three four\"" % script]
                               + extra)
                srv.start()
                c = self.session(srv)
                replies, data = self.mail(c, ["<x@robots.example>"], BODY)
                self.assertEqual(replies, [[SPECIAL_OK]])
                self.assertEqual(data, [OK_DATA])
                rec = self.recorded(out)
                self.assert_robot_env(rec, uid, gid, "<x@robots.example>", "x@robots.example")
                # A single-quoted word keeps its quotes, a double-quoted one loses them.
                self.assertEqual(rec.args, ["one", "'two words'", "three four"])
                self.assertTrue(self.logged(srv, "Calling robot cmd=%s one 'two words' \"three four\", uid=%d, gid=%d"
                                            % (script, uid, gid)))

    def test_message_on_standard_input(self):
        cases = [
            # target, recipient, robot's domain
            ("forward *@robots.example |{s}", "<x@robots.example>", "robots.example"),
        ]
        for rule, rcpt, dom in cases:
            with self.subTest(rule=rule):
                srv = self.local_server()
                script, out = self.recorder(srv.tmp, "input")
                srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                                rule.replace("{s}", script)])
                srv.start()
                c = self.session(srv)
                replies, data = self.mail(c, [rcpt], BODY)
                self.assertEqual((replies, data), ([[SPECIAL_OK]], [OK_DATA]))
                rec = self.recorded(out, stdin=True)
                # The robot's domain replaces the host domain in the header.
                self.assertIn("X-Host: at %s now" % dom, rec.header)
                self.assertNotIn("X-Host: at test.example now", rec.header)
                self.assertIn("Subject: to the robot", rec.header)
                self.assertEqual(rec.header[-1], "X-Rcpt-To: " + rcpt)
                # The stored text, SMTP dot-stuffing kept.
                self.assertEqual(rec.body, "first line\n..dotted line\nlast line\n")
                self.assertEqual(rec.env["MSGSIZE"], str(len(rec.stdin.encode("latin-1"))))

    def test_feed_details(self):
        cases = [
            # extra configuration, message, expected end of the input, X-Rcpt-To lines
            ([], "Subject: plain\n\nbody", "\n\nbody\n", ["X-Rcpt-To: <x@robots.example>"]),
            (["dotstuff_robot true"], "Subject: dot\n\nbody", "\n\nbody\n.\n", ["X-Rcpt-To: <x@robots.example>"]),
            # A client's own X-Rcpt-To: line never reaches the program.
            ([], "Subject: own\nX-Rcpt-To: <mine@else.example>\n\nbody", "\n\nbody\n",
             ["X-Rcpt-To: <x@robots.example>"]),
            (["vdomain_substitute false"], "Subject: kept\nX-Host: at test.example now\n\nbody", "\n\nbody\n",
             ["X-Rcpt-To: <x@robots.example>"]),
        ]
        for extra, msg, tail, rcptlines in cases:
            with self.subTest(extra=extra, msg=msg):
                srv = self.local_server()
                script, out = self.recorder(srv.tmp, "feed")
                srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                                "forward *@robots.example |" + script] + extra)
                srv.start()
                c = self.session(srv)
                replies, data = self.mail(c, ["<x@robots.example>"], msg)
                self.assertEqual((replies, data), ([[SPECIAL_OK]], [OK_DATA]))
                rec = self.recorded(out, stdin=True)
                self.assertTrue(rec.stdin.endswith(tail), rec.stdin)
                self.assertEqual([l for l in rec.header if l.startswith("X-Rcpt-To")], rcptlines)
                if "X-Host" in msg:
                    self.assertIn("X-Host: at test.example now", rec.header)
                # MSGSIZE is the size of the prepared feed, without the final dot.
                extra_dot = 2 if "dotstuff_robot true" in extra else 0
                self.assertEqual(int(rec.env["MSGSIZE"]), len(rec.stdin.encode("latin-1")) - extra_dot)

    def test_root_robot_refused_by_default_user(self):
        srv = self.local_server()
        script, out = self.recorder(srv.tmp, "never")
        srv.write_conf(["log_level debug", "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "forward *@robots.example |" + script, "robot_defaultuser -1"])
        srv.start()
        c = self.session(srv)
        replies, data = self.mail(c, ["<x@robots.example>"], "Subject: no\n\nbody")
        self.assertEqual(replies, [[SPECIAL_OK]])
        self.assertEqual(data, ["450 Command DATA Delivery failed. Please try again"])
        self.assertTrue(self.logged(srv, "Robot has root's uid. Non-execution requested."))
        self.assertTrue(self.never_ran(out))


class TemplateTargets(RobotCase):
    """Text filled in from the recipient is an address, never a program."""

    def test_filled_target_is_not_run(self):
        base = "/tmp/orv-tpl-%d-%d" % (os.getpid(), time.time_ns())  # lower case: rules lower-case the recipient
        os.mkdir(base)
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        cases = [
            # forward rule, recipient, reply, runs
            ("$WILD *@tpl.example %1", "<|{s}@tpl.example>", "550 Command RCPT User <|{s}@tpl.example> not OK",
             False),
            ("*@tpl.example %1@test.example", "<|{s}@tpl.example>",
             "550 Command RCPT User <|{s}@tpl.example> not OK", False),
            ("$WILD *@tpl.example %1@test.example", "<|{s}@tpl.example>",
             "550 Command RCPT User <|{s}@tpl.example> not OK", False),
            # The same program as configured text is run.
            ("*@tpl.example |{s}", "<x@tpl.example>", SPECIAL_OK, True),
        ]
        for n, (rule, rcpt, want, runs) in enumerate(cases):
            with self.subTest(rule=rule):
                script, out = self.recorder(base, "evil%d" % n)
                rule, rcpt, want = (t.replace("{s}", script) for t in (rule, rcpt, want))
                srv = self.local_server(["forward " + rule])
                srv.start()
                c = self.session(srv)
                replies, data = self.mail(c, [rcpt, "<bob@virt.example>"], "Subject: tpl\n\nbody")
                self.assertEqual(replies, [[want], [FOUND_OK]])
                self.assertEqual(data, [OK_DATA])
                if runs:
                    rec = self.recorded(out)
                    self.assertEqual(rec.env["ADDRESS"], "x@tpl.example")
                else:
                    self.assertTrue(self.never_ran(out))
                    self.assertNotIn("Calling robot", srv.log())
                self.assertIn("Subject: tpl\n", self.drop(srv, "bob"))

    def test_pipe_recipient_of_local_domain_refused(self):
        srv = self.local_server()
        srv.start()
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:" + SENDER), ["250 Command MAIL OK"])
        self.assertEqual(c.cmd("RCPT TO:<|/bin/true@virt.example>"), ["501 Command RCPT pipe not expected"])


class AliasRobots(RobotCase):
    def test_alias_program_target(self):
        srv = self.local_server()
        script, out = self.recorder(srv.tmp, "alias")
        aliases = os.path.join(srv.tmp, "virt.aliases")
        with open(aliases, "w") as f:
            f.write("robot: |%s\n" % script)
        srv.write_conf(["log_level debug", "log_chain true",
                        "vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + os.path.join(srv.tmp, "virt.passwd"),
                        "alias_file_domain virt.example " + aliases])
        srv.start()
        c = self.session(srv)
        replies, data = self.mail(c, ["<robot@virt.example>"], BODY)
        self.assertEqual((replies, data), ([[FOUND_OK]], [OK_DATA]))
        self.assertTrue(self.logged(srv, "Adding <|%s|virt.example> to rcpt chain (uinfo=xspecial robot@virt.example "
                                         "0/0 |%s|virt.example)" % (script, script)))
        rec = self.recorded(out)
        self.assert_robot_env(rec, 0, 0, "<robot@virt.example>", "robot@virt.example")
        self.assertEqual(rec.args, [])


class UserForwardFiles(RobotCase):
    def test_forward_file_read_or_refused(self):
        cases = [
            # name, content, mode, owner, symlink, alice keeps, bob gets
            ("to bob", "bob@virt.example\n", 0o644, OWNER, False, False, True),
            ("owned by root", "bob@virt.example\n", 0o644, 0, False, False, True),
            ("keep a copy", "$user, bob@virt.example\n", 0o600, OWNER, False, True, True),
            ("group-writable", "bob@virt.example\n", 0o664, OWNER, False, True, False),
            ("other-writable", "bob@virt.example\n", 0o646, OWNER, False, True, False),
            ("wrong owner", "bob@virt.example\n", 0o644, OTHER, False, True, False),
            ("symbolic link", "bob@virt.example\n", 0o644, OWNER, True, True, False),
        ]
        srv = self.local_server()
        srv.start()
        c = self.session(srv)
        for name, text, mode, owner, symlink, keeps, bob in cases:
            with self.subTest(name):
                fwd = self.write_forward("alice", text, mode, owner, symlink)
                read_before = srv.log().count(", from forwardfile " + fwd)
                subject = "Subject: case %s\n" % name
                replies, data = self.mail(c, ["<alice@virt.example>"], subject + "\nbody")
                self.assertEqual((replies, data), ([[FOUND_OK]], [OK_DATA]))
                self.assertEqual(subject in self.drop(srv, "alice"), keeps)
                self.assertEqual(subject in self.drop(srv, "bob"), bob)
                # The lines of a refused file are never taken.
                read = srv.log().count(", from forwardfile " + fwd) > read_before
                self.assertEqual(read, bob)

    def test_forward_file_program_line(self):
        srv = self.local_server()
        script, out = self.recorder(srv.tmp, "user")
        self.write_forward("alice", "|%s from-alice\n" % script)
        srv.start()
        c = self.session(srv)
        replies, data = self.mail(c, ["<alice@virt.example>"], BODY)
        self.assertEqual((replies, data), ([[FOUND_OK]], [OK_DATA]))
        rec = self.recorded(out)
        self.assert_robot_env(rec, OWNER, OWNER, "<alice@virt.example>", "alice@virt.example")
        self.assertEqual(rec.args, ["from-alice"])
        self.assertTrue(self.logged(srv, "Calling robot cmd=%s from-alice, uid=%d, gid=%d" % (script, OWNER, OWNER)))
        self.assertNotIn("Subject: to the robot", self.drop(srv, "alice"))

    def test_forward_file_program_refused_when_group_writable(self):
        srv = self.local_server()
        script, out = self.recorder(srv.tmp, "gw")
        self.write_forward("alice", "|%s\n" % script, mode=0o664)
        srv.start()
        c = self.session(srv)
        replies, data = self.mail(c, ["<alice@virt.example>"], "Subject: kept\n\nbody")
        self.assertEqual((replies, data), ([[FOUND_OK]], [OK_DATA]))
        self.assertIn("Subject: kept\n", self.drop(srv, "alice"))
        self.assertTrue(self.never_ran(out))


class ReplyTexts(RobotCase):
    def test_rcpt_reply_per_target_kind(self):
        srv = self.local_server()
        script, _out = self.recorder(srv.tmp, "kinds")
        aliases = os.path.join(srv.tmp, "virt.aliases")
        with open(aliases, "w") as f:
            f.write("robot: |%s\nlist: alice,bob\n" % script)
        srv.write_conf(["vdomain vd 127.0.0.1 virt.example " + srv.dirs["drop"],
                        "vdomain_passwd virt.example " + os.path.join(srv.tmp, "virt.passwd"),
                        "alias_file_domain virt.example " + aliases,
                        "forward *@prog.example |" + script,
                        "forward *@file.example " + os.path.join(srv.tmp, "file-target"),
                        "forward *@away.example kept@remote.example"])
        self.write_forward("bob", "|%s\n" % script)
        srv.start()
        c = self.session(srv)
        self.assertEqual(c.cmd("MAIL FROM:" + SENDER), ["250 Command MAIL OK"])
        cases = [
            ("<x@prog.example>", SPECIAL_OK),             # program of a forward rule
            ("<x@file.example>", SPECIAL_OK),             # file of a forward rule
            ("<x@away.example>", REMOTE_OK),              # remote address of a forward rule
            ("<robot@virt.example>", FOUND_OK),           # program of an alias
            ("<list@virt.example>", FOUND_OK),            # alias of local users
            ("<bob@virt.example>", FOUND_OK),             # user with a program in the forward file
            ("<alice@virt.example>", FOUND_OK),           # plain user
            ("<nobody@virt.example>", "550 Command RCPT User <nobody@virt.example> not OK"),
            ("<|%s@virt.example>" % script, "501 Command RCPT pipe not expected"),
        ]
        for rcpt, want in cases:
            with self.subTest(rcpt=rcpt):
                self.assertEqual(c.cmd("RCPT TO:" + rcpt), [want])


if __name__ == "__main__":
    th.main()
