"""ovsetup end to end in a private root.

The script runs itself again under unshare with new mount, pid, network and
UTS namespaces. There /etc, /usr and /var are overlays whose upper folders
lie in the test's tree, /run is a tmpfs, the loopback is up and the host
name resolves to 127.0.0.1. ovsetup runs in a copy of the distribution with
its answers on standard input; the checks read the upper folders. The real
root is never written. The main scenario installs the distribution without
the list server's files; a second one, in a root of its own, installs the
whole of build/dist and checks every installed file against it.
"""

import filecmp
import mailbox
import os
import shutil
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("ORV_BUILD", "")
DIST = os.path.join(BUILD, "dist")
CTLPASS_TOOL = os.path.join(BUILD, "tests", "common", "orv_ctlpass_tool")
HOST = "ovtest.example"
PASSWORD = "Kq7zPw31x"
HOME = "/usr/local/orvane"
SENTREL = HOME + "/sentrel"
WORK = HOME + "/work"
LOG = HOME + "/log"
DROP = "/var/mail"
INETD = ("# inetd test configuration\n"
         "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/popd\n"
         "smtp  stream tcp nowait root /usr/sbin/tcpd /usr/sbin/smtpd\r\n"
         "#pop3 stream tcp nowait root /usr/sbin/tcpd /usr/sbin/oldpopd\n"
         "ftp stream tcp nowait root /usr/sbin/tcpd /usr/sbin/ftpd " + "x" * 3100 + "\n"
         "echo stream tcp nowait root internal")

# Answers of a first installation, in the order ovsetup asks.
INSTALL = [
    ("menu option", "1"),
    ("check group of drops", ""),
    ("TRELK directory", ""),
    ("PELMO directory", ""),
    ("work directory", ""),
    ("SENTREL directory", ""),
    ("main domain", ""),
    ("administrator", ""),
    ("another local domain", ""),
    ("drop path", DROP),
    ("bins beside drops", ""),
    ("hashing", "0"),
    ("authentication", ""),
    ("gateway", "y"),
    ("gateway address", "10.1.1.1"),
    ("relay addresses", ""),
    ("limit user access", "y"),
    ("valid users", ""),
    ("user addresses", ""),
    ("user names", ""),
    ("manager password", PASSWORD),
    ("manager address limit", ""),
    ("change answers", ""),
    ("comment out inetd lines", ""),
    ("replace sendmail by the stub", ""),
    ("start now", ""),
    ("finish", ""),
]

# A second installation over the first one.
REINSTALL = [
    ("menu option", "1"),
    ("already installed, continue", "y"),
    ("check group of drops", ""),
    ("TRELK directory", ""),
    ("PELMO directory", ""),
    ("work directory", ""),
    ("SENTREL directory", ""),
    ("main domain", ""),
    ("administrator", ""),
    ("another local domain", ""),
    ("drop path", DROP),
    ("bins beside drops", ""),
    ("hashing", "0"),
    ("authentication", ""),
    ("gateway", ""),
    ("relay addresses", ""),
    ("limit user access", ""),
    ("manager password", PASSWORD),
    ("manager address limit", ""),
    ("change answers", ""),
    ("comment out inetd lines", ""),
    ("start now", ""),
    ("finish", ""),
]

# An upgrade: the password file is readable, so no password question.
UPGRADE = [
    ("menu option", ""),
    ("stop sentrel", ""),
    ("start now", ""),
    ("finish", ""),
]

REMOVE = [
    ("menu option", "3"),
    ("drop_all first", ""),
    ("stop sentrel", ""),
    ("uncomment inetd lines", "y"),
    ("restore sendmail", ""),
    ("finish", ""),
]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def wait_for(cond, timeout=20.0, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def ovsetup(distdir, answers):
    text = "".join(a + "\n" for _, a in answers)
    p = subprocess.run([os.path.join(distdir, "ovsetup")], cwd=distdir, input=text, capture_output=True,
                       text=True, timeout=180)
    print(p.stdout[-6000:], flush=True)
    return p


def expect_status(p, label):
    check(p.returncode == 0, label + ": status %d" % p.returncode)
    failed = [l for l in p.stdout.splitlines() if l.startswith("Required program")]
    check(not failed, label + ": no required program failed: %r" % failed)


# ------------------------------------------------------------------ mounts
def private_root(tree):
    run(["mount", "--make-rprivate", "/"])
    for d in ("etc", "usr", "var"):
        up, wk = os.path.join(tree, "up", d), os.path.join(tree, "wk", d)
        os.makedirs(up)
        os.makedirs(wk)
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=/%s,upperdir=%s,workdir=%s" % (d, up, wk),
             "/" + d])
    run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    run(["ip", "link", "set", "lo", "up"])
    socket.sethostname(HOST)
    with open("/etc/hosts", "w") as f:
        f.write("127.0.0.1\t%s ovtest localhost\n" % HOST)
    with open("/etc/nsswitch.conf", "w") as f:
        f.write("passwd: files\ngroup: files\nshadow: files\nhosts: files\n")
    for junk in ("/etc/mail_server.id", "/etc/orvane.conf", "/usr/sbin/sendmail_old", "/etc/inetd.conf_old",
                 "/etc/init.d/orvane", "/etc/pelmo.conf"):
        if os.path.lexists(junk):
            os.unlink(junk)
    os.makedirs("/var/run", exist_ok=True)
    os.makedirs(DROP, exist_ok=True)


# ------------------------------------------------------------------ checks
def check_conf(up):
    conf = read(up + "/etc/orvane.conf")
    lines = conf.split("\n")
    head = [
        "# This file contains the configuration settings for PELMO, TRELK,Corvel and Imvane.",
        "# Blank lines and lines starting with # are comments.",
        "# Include files by adding a new line '#include filename'",
    ]
    check(lines[:3] == head, "header block opens the configuration file")
    gen = lines[lines.index("# -------- OVSETUP generated settings -----------"):
                lines.index("# ----------- End of OVSETUP generated settings")]
    for want in ["pelmo_path " + HOME, "work_path " + WORK, "log_path " + LOG, "log_level info",
                 "drop_path " + DROP, "bin_path drop_path", "slave_number 4", "slave_burst_size 500000",
                 "sentrel_path " + SENTREL, "authent_method unix_user", "lowercase_dropfile true",
                 "#lowercase_password true", "manager_ip_address 127.0.0.1", "hash_spool 0",
                 "trelk_path " + HOME, "sysadmin admin@" + HOST, "host_domain " + HOST,
                 "forward_from_ip 127.0.0.1,127.0.0.*"]:
        check(want in gen, "generated line %r" % want)
    for want in ["gateway * 10.1.1.1", "valid_users *", "user_ip_name ", "user_ip_address 127.0.0.1,*"]:
        check(want in gen, "gateway and access line %r" % want)
    check("lookup_names true" not in gen, "no name lookups without a name list")
    tail = lines[lines.index("# ----------- End of OVSETUP generated settings") + 1:]
    pm = read(os.path.join(DIST, "pm_conf.tpl")).split("\n")
    check(all(l in tail for l in pm if l.strip()), "the POP3 template follows the generated block")
    check("dns_host 127.0.0.1" in tail, "the SMTP template's lines follow")
    check("work_path /somewhere/else" not in conf and "Work_Path /elsewhere" not in conf,
          "template lines naming generated keys are left out, in any case")
    check("#work_path kept as comment" in tail, "a commented key in a template is copied")
    check(PASSWORD not in conf, "the manager password is not in the configuration file")
    st_ = os.lstat(up + "/etc/orvane.conf")
    check((st_.st_uid, st_.st_gid, stat.S_IMODE(st_.st_mode)) == (0, 0, 0o644), "configuration root:root 0644")


def check_files(up, dist, asked_password=True):
    wats = {
        "pelmo.wat": ["exec %s/pelmo_start.sh" % HOME, "time 20", "rest 5", "sysadmin admin@" + HOST,
                      "logfile %s/pelmo.log" % LOG, "pidf %s/pelmo.pid" % SENTREL],
        "trelk.wat": ["exec %s/ov_start.sh" % HOME, "time 20", "rest 5", "sysadmin admin@" + HOST,
                      "logfile %s/trelk.log" % LOG, "pidf %s/trelk.pid" % SENTREL],
    }
    for name, want in wats.items():
        path = up + "/usr/local/orvane/sentrel/" + name
        check(read(path).split("\n")[:-1] == want, "control file %s line by line" % name)
        check(mode_owner(path) == (0, 0, 0o644), "control file %s root:root 0644" % name)
    check(not os.path.exists(up + SENTREL + "/corvel.wat"), "no list server control file without its template")
    scripts = {HOME + "/pelmo_start.sh": (HOME, "pelmo"), HOME + "/ov_start.sh": (HOME, "trelk"),
               SENTREL + "/sn_start.sh": (SENTREL, "sentrel")}
    for path, (d, prog) in scripts.items():
        check(read(up + path).split("\n") == ["cd " + d, "ulimit -c 20000", d + "/" + prog, ""],
              "start script %s line by line" % path)
        check(mode_owner(up + path) == (0, 0, 0o755), "start script %s root:root 0755" % path)
    check(not os.path.exists(os.path.join(dist, "pelmo_start.sh")), "start scripts are not left in the distribution")
    for path in [HOME + "/pelmo", HOME + "/trelk", HOME + "/trelkctl", "/usr/bin/trelkctl", SENTREL + "/sentrel",
                 HOME + "/vassel", HOME + "/orvreply"]:
        check(os.path.isfile(up + path) and mode_owner(up + path) == (0, 0, 0o755),
              "program %s root:root 0755" % path)
        check(filecmp.cmp(up + path, os.path.join(DIST, os.path.basename(path)), shallow=False),
              "program %s is the distribution's" % path)
    check(mode_owner(up + HOME + "/pm_conf.tpl")[2] == 0o640, "support files 0640")
    for d in (WORK, LOG, WORK + "/bulletins"):
        st_ = os.lstat(up + d)
        check((st_.st_uid, st_.st_gid, stat.S_IMODE(st_.st_mode)) == (8, 8, 0o770), "data directory %s mail 0770" % d)
    check(mode_owner(up + HOME) == (0, 0, 0o755), "program directory root:root 0755")
    # boot start: the init script with its LSB header and the six links
    init = read(up + "/etc/init.d/orvane").split("\n")
    check(init[0] == "#!/bin/sh" and "### BEGIN INIT INFO" in init and "# Provides:          orvane" in init,
          "init script with LSB header")
    check("        rm -f %s/*.pid" % SENTREL in init and "        %s/sentrel" % SENTREL in init,
          "init script's start removes the pid files and starts the watchdog")
    check("        pelmoctl shutdown 10" in init and "        trelkctl shutdown" in init, "init script's stop")
    check(mode_owner(up + "/etc/init.d/orvane") == (0, 0, 0o755), "init script root:root 0755")
    for link in ("rc0.d/K30orvane", "rc1.d/K30orvane", "rc6.d/K30orvane", "rc2.d/S60orvane", "rc3.d/S80orvane",
                 "rc5.d/S80orvane"):
        check(os.readlink(up + "/etc/" + link) == "../init.d/orvane", "boot link /etc/%s" % link)
    # the stub and the kept sendmail
    check(filecmp.cmp(up + "/usr/sbin/sendmail", os.path.join(DIST, "sendmail"), shallow=False),
          "the stub is the distribution's sendmail")
    check(mode_owner(up + "/usr/sbin/sendmail") == (0, 0, 0o755), "stub root:root 0755")
    # password: in neither file, read back with the suite's module
    check(PASSWORD not in read(os.path.join(dist, "ovsetup.log")), "password not in the setup log")
    if asked_password:
        check("Asked (\nPassword for manager control of TRELK/PELMO) answer not logged" in
              read(os.path.join(dist, "ovsetup.log")), "the setup log notes the password question")
    got = subprocess.run([CTLPASS_TOOL, "get", WORK], capture_output=True, text=True)
    check(got.returncode == 0 and got.stdout.strip() == PASSWORD, "manager password read back: %r" % got.stdout)
    check(mode_owner(os.path.join(dist, "ovsetup.log"))[2] == 0o600, "setup log 0600")


def mode_owner(path):
    s = os.lstat(path)
    return (s.st_uid, s.st_gid, stat.S_IMODE(s.st_mode))


def check_inetd(up, orig):
    now = read(up + "/etc/inetd.conf", "rb")
    want = orig.replace(b"pop3\tstream", b"#pop3\tstream", 1).replace(b"smtp  stream", b"#smtp  stream", 1)
    check(now == want, "inetd.conf: pop3 and smtp lines commented out, all else byte-identical")
    check(read(up + "/etc/inetd.conf_old", "rb") == orig, "inetd.conf_old is the old file")


def mail_lands(up, subject):
    with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
        s.sendmail("sender@" + HOST, ["root@" + HOST],
                   "From: sender@%s\r\nTo: root@%s\r\nSubject: %s\r\n\r\nhello from the test\r\n"
                   % (HOST, HOST, subject))
    drop = up + DROP + "/root"
    ok = wait_for(lambda: os.path.exists(drop) and subject.encode() in read(drop, "rb"), 30)
    check(ok, "mail sent to port 25 lands in %s/root (%s)" % (DROP, subject))
    if ok:
        msgs = [m for m in mailbox.mbox(drop) if m["Subject"] == subject]
        check(len(msgs) == 1 and "hello from the test" in msgs[0].get_payload(), "the drop holds " + subject)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def stop_trelk_marker():
    """Stops trelk by its exit marker when it still runs."""
    pidf = SENTREL + "/trelk.pid"
    if os.path.exists(pidf):
        with open(SENTREL + "/trelk.exit", "w") as f:
            f.write("exit")
        wait_for(lambda: not os.path.exists(pidf), 30)


def edge_cases(up, dist):
    # The menu accepts 0 and does nothing.
    p = ovsetup(dist, [("menu option", "0"), ("finish", "")])
    check(p.returncode == 0 and "No action peformed" in p.stdout, "option 0 performs no action")
    # Refused answers are asked again; input ending before the answers are
    # accepted writes nothing.
    p = ovsetup(dist, [("menu option", "1"), ("check group of drops", ""), ("TRELK directory", "yes"),
                       ("TRELK directory", "/usr/local/my dir"), ("TRELK directory", "/usr/local/o;rm"),
                       ("TRELK directory", "   /usr/local/orvtwo/")])
    out = p.stdout
    check(out.count("Where shall we install the TRELK server") == 4, "refused path answers are asked again")
    check(out.count("Sorry we do not support paths with spaces in them.") == 2,
          "a blank inside and a shell character are refused")
    check("Where shall we install the PELMO server [/usr/local/orvtwo] ?" in out,
          "leading blanks and the trailing / are dropped from a path")
    check(p.returncode == 1 and not os.path.exists("/etc/orvane.conf") and not os.path.exists("/usr/local/orvtwo"),
          "an unfinished question pass writes nothing")
    # An upgrade whose configuration names an unusable path stops unchanged.
    bad = "trelk_path /usr/local/orvane;touch${IFS}/tmp/x\nsentrel_path %s\nwork_path %s\n" % (SENTREL, WORK)
    with open("/etc/orvane.conf", "w") as f:
        f.write(bad)
    p = ovsetup(dist, [("menu option", "2"), ("finish", "")])
    check("cannot be used; nothing was changed" in p.stdout and "Spawn" not in p.stdout,
          "an upgrade over an unusable path stops before running anything")
    check(read("/etc/orvane.conf") == bad, "and leaves the configuration file")
    os.unlink("/etc/orvane.conf")


def pop_only(up):
    """A distribution without the SMTP server, on a host with /etc/rc.d."""
    dist = os.path.join(os.path.dirname(up), "dist_pop")
    shutil.copytree(DIST, dist, symlinks=True)
    os.unlink(os.path.join(dist, "ov_conf.tpl"))
    os.unlink(os.path.join(dist, "cv_conf.tpl"))
    for d in ("init.d", "rc0.d", "rc1.d", "rc2.d", "rc3.d", "rc5.d", "rc6.d"):
        os.makedirs("/etc/rc.d/" + d)
    with open("/etc/rc.d/init.d/sendmail.init", "w") as f:
        f.write("#!/bin/sh\n")
    os.symlink("/etc/rc.d/init.d/other", "/etc/rc.d/rc3.d/S80orvane")
    os.makedirs("/var/popdrops/s")
    answers = [("menu option", "1"), ("check group of drops", ""), ("PELMO directory", "/opt/pelmo"),
               ("work directory", ""), ("main domain", ""), ("drop path", "/var/popdrops"),
               ("bins beside drops", ""), ("hashing", ""), ("authentication", "External"),
               ("authenticator", ""), ("limit user access", ""), ("manager password", "P0ponly9"),
               ("manager address limit", "10.0.0.*"), ("change answers", "y"),
               ("PELMO directory", ""), ("work directory", ""), ("main domain", ""), ("drop path", ""),
               ("bins beside drops", ""), ("hashing", "1"), ("authentication", "unix_user"),
               ("limit user access", ""), ("manager password", "P0ponly9"), ("manager address limit", ""),
               ("change answers", ""), ("comment out inetd lines", "n"), ("start now", "n"), ("finish", "")]
    p = ovsetup(dist, answers)
    out = p.stdout
    expect_status(p, "POP-only install")
    check("Setup wizard for PELMO V" in out and "SENTREL" not in out and "TRELK server" not in out,
          "a POP-only distribution asks no SMTP or watchdog questions")
    check("What type of hashing should PELMO use [1] ?" in out, "drops with s/ but no s/m guess hashing 1")
    check("It appears your system does use hashing" in out, "the hashing guess is explained")
    conf = read(up + "/etc/orvane.conf").split("\n")
    check("authent_method unix_user" in conf and not any(l.startswith("authent_process") for l in conf),
          "external authentication dropped in the repeated pass")
    check("pelmo_path /opt/pelmo" in conf and "work_path /var/orvane" in conf and "hash_spool 1" in conf and
          "manager_ip_address 127.0.0.1" in conf, "POP-only settings")
    check(not any(l.startswith(("sentrel_path", "trelk_path", "host_domain")) for l in conf),
          "no SMTP or watchdog settings")
    init = read(up + "/etc/rc.d/init.d/orvane.init").split("\n")
    check("        /opt/pelmo/pelmo_start.sh" in init and "### BEGIN INIT INFO" not in init,
          "without the watchdog the init script runs the start script")
    for link in ("rc0.d/K30orvane", "rc1.d/K30orvane", "rc6.d/K30orvane", "rc2.d/S60orvane", "rc5.d/S80orvane"):
        check(os.readlink(up + "/etc/rc.d/" + link) == "/etc/rc.d/init.d/orvane.init", "rc.d link " + link)
    check(os.readlink("/etc/rc.d/rc3.d/S80orvane") == "/etc/rc.d/init.d/other" and
          "Failed to create symbolic link" not in out, "an existing link is kept without a message")
    check(os.path.exists("/etc/rc.d/init.d/sendmail.init"), "without the SMTP server sendmail keeps its init script")
    check(not os.path.exists(up + "/usr/sbin/sendmail_old"), "without the SMTP server sendmail stays")
    got = subprocess.run([CTLPASS_TOOL, "get", "/var/orvane"], capture_output=True, text=True)
    check(got.stdout.strip() == "P0ponly9", "POP-only manager password read back")
    # The full distribution over the POP-only installation: the upgrade
    # stops the POP3 server and runs the whole installation.
    full = [("menu option", ""), ("upgrade from pelmo", "")]
    full += [a for a in INSTALL if a[0] not in ("menu option", "check group of drops")]
    full = [a if a[0] != "start now" else ("start now", "n") for a in full]
    p = ovsetup(os.path.join(os.path.dirname(up), "dist"), full)
    expect_status(p, "upgrade from POP-only")
    check("I presume you want to upgrade from pelmo to orvane/pelmo/corvel" in p.stdout and
          "Stopping current version of PELMO" in p.stdout and "Setup Complete" in p.stdout,
          "an upgrade over a POP-only installation runs the full installation")
    conf = read(up + "/etc/orvane.conf").split("\n")
    check("trelk_path " + HOME in conf and "sentrel_path " + SENTREL in conf, "now with the SMTP server")
    check(os.path.exists("/etc/rc.d/init.d/sendmail.init_old") and
          not os.path.exists("/etc/rc.d/init.d/sendmail.init"), "the SMTP server moves sendmail's init script")
    p = ovsetup(os.path.join(os.path.dirname(up), "dist"),
                [("menu option", "3"), ("drop_all first", ""), ("uncomment inetd lines", "n"),
                 ("restore sendmail", ""), ("finish", "")])
    check("Removal complete" in p.stdout and not os.path.lexists("/etc/rc.d/init.d/orvane.init") and
          not os.path.lexists("/etc/rc.d/rc2.d/S60orvane"), "removal deletes the init script and links")
    check(os.path.exists("/etc/rc.d/init.d/sendmail.init") and os.path.exists("/usr/sbin/sendmail") and
          not os.path.exists("/usr/sbin/sendmail_old"), "removal restores sendmail and its init script")


def with_answer(answers, before, new):
    """answers with new (label, text) pairs put before the first one labelled before."""
    i = [l for l, _ in answers].index(before)
    return answers[:i] + new + answers[i:]


def rc_local(up, dist):
    """No init script can be written: the start lines go to rc.local."""
    shutil.rmtree("/etc/rc.d/init.d")
    with open("/etc/rc.d/init.d", "w") as f:
        f.write("not a directory\n")
    base = "#!/bin/sh\n# local start-up\ntouch /var/lock/subsys/local\n"
    with open("/etc/rc.d/rc.local", "w") as f:
        f.write(base)
    lines = ["#\tStartup the SENTREL process", "rm -f %s/*.pid" % SENTREL, SENTREL + "/sn_start.sh"]
    first = [a if a[0] != "start now" else ("start now", "n") for a in INSTALL]
    first = with_answer(first, "start now", [("append to rc.local", "")])
    p = ovsetup(dist, first)
    check("Cant open /etc/rc.d/init.d/orvane.init" in p.stdout, "an init script that cannot be written is named")
    check("Appending:\n   %s/sn_start.sh" % SENTREL in p.stdout, "the appended start line is shown")
    check(read("/etc/rc.d/rc.local") == base + "".join(l + "\n" for l in lines), "rc.local gets the watchdog's lines")
    check("Remember to place these lines" not in p.stdout, "no reminder once rc.local has the lines")
    again = with_answer(REINSTALL, "start now", [("append to rc.local", "y")])
    p = ovsetup(dist, again)
    check("SENTREL startup lines already appended" in p.stdout and
          "SENTREL remove .pids startup line already appended" in p.stdout, "a second install finds its lines")
    check(read("/etc/rc.d/rc.local") == base + "".join(l + "\n" for l in lines), "and appends nothing")
    p = ovsetup(dist, [("menu option", "3"), ("drop_all first", ""), ("uncomment inetd lines", "y"),
                       ("comment out rc.local lines", ""), ("restore sendmail", ""), ("finish", "")])
    want = base + lines[0] + "\n" + "".join("# " + l + "\n" for l in lines[1:])
    check(read("/etc/rc.d/rc.local") == want, "removal comments out the suite's rc.local lines with '# '")
    check("Removal complete" in p.stdout, "removal after an rc.local install completes")


# ------------------------------------------------------------------ scenario
def inner(tree):
    sendmail_orig = read("/usr/sbin/sendmail", "rb")
    private_root(tree)
    up = os.path.join(tree, "up")
    dist = os.path.join(tree, "dist")
    shutil.copytree(DIST, dist, symlinks=True)
    os.unlink(os.path.join(dist, "cv_conf.tpl"))  # this scenario installs no list server
    with open(os.path.join(dist, "ov_conf.tpl"), "a") as f:
        f.write("dns_host 127.0.0.1\nbind_in 127.0.0.1\n")
    with open(os.path.join(dist, "pm_conf.tpl"), "a") as f:
        f.write("work_path /somewhere/else\n  Work_Path /elsewhere\n#work_path kept as comment\n \t\n")
    with open("/etc/inetd.conf", "w", newline="") as f:
        f.write(INETD)
    os.chmod("/etc/inetd.conf", 0o640)
    inetd_orig = read("/etc/inetd.conf", "rb")
    sleeper = subprocess.Popen(["sleep", "600"])
    with open("/var/run/sendmail.pid", "w") as f:
        f.write("%d\n" % sleeper.pid)

    p = ovsetup(dist, INSTALL)
    expect_status(p, "install")
    check("Setup Complete" in p.stdout, "install completes")
    check(pid_alive(sleeper.pid), "a sleep named in /var/run/sendmail.pid survives")
    check(not os.path.exists("/var/run/sendmail.pid"), "the stale sendmail pid file is removed")
    check_conf(up)
    check_files(up, dist)
    check_inetd(up, inetd_orig)
    check(read(up + "/usr/sbin/sendmail_old", "rb") == sendmail_orig, "sendmail_old is the old sendmail")
    check(wait_for(lambda: os.path.exists(SENTREL + "/trelk.pid"), 30), "the watchdog started trelk")
    mail_lands(up, "after install")

    p = ovsetup(dist, REINSTALL)
    expect_status(p, "second install")
    check("Updating postshim" in p.stdout, "a second install updates the stub")
    check(read(up + "/usr/sbin/sendmail_old", "rb") == sendmail_orig, "second install keeps sendmail_old")
    check(filecmp.cmp(up + "/usr/sbin/sendmail", os.path.join(DIST, "sendmail"), shallow=False),
          "the stub again")
    check(read(up + "/etc/inetd.conf_old", "rb") == inetd_orig, "an unchanged inetd.conf keeps its backup")

    # upgrade: an old manager_password line is commented out, key alone
    with open("/etc/orvane.conf", "a") as f:
        f.write("Manager_Password oldsecret42\n")
    conf_before = read("/etc/orvane.conf")
    p = ovsetup(dist, UPGRADE)
    expect_status(p, "upgrade")
    check("Commenting out manager_password line from orvane.conf" in p.stdout, "upgrade comments out the password")
    conf_after = read(up + "/etc/orvane.conf")
    check("oldsecret42" not in conf_after and "\n#manager_password\n" in conf_after,
          "the old password's value leaves the configuration file")
    check(conf_after == conf_before.replace("Manager_Password oldsecret42\n", "#manager_password\n"),
          "the upgrade changes nothing else in the configuration file")
    check("New manager password" not in p.stdout, "a readable password file asks no password question")
    check("Stopping current version of Sentrel" in p.stdout and "Updating postshim" in p.stdout and
          "Your old sendmail exe is still located at /usr/sbin/sendmail_old" in p.stdout, "upgrade steps shown")
    check(wait_for(lambda: os.path.exists(SENTREL + "/trelk.pid"), 30), "after the upgrade the watchdog runs trelk")
    mail_lands(up, "after upgrade")
    check_files(up, dist, asked_password=False)

    p = ovsetup(dist, REMOVE)
    check(p.returncode == 0, "remove: status %d" % p.returncode)
    check("Removal complete" in p.stdout, "removal completes")
    check(read("/etc/inetd.conf", "rb") == inetd_orig, "install then remove leaves inetd.conf byte-identical")
    check(mode_owner("/etc/inetd.conf") == (0, 0, 0o640), "inetd.conf keeps its mode")
    check(read("/usr/sbin/sendmail", "rb") == sendmail_orig, "removal restores sendmail")
    check(not os.path.exists("/etc/orvane.conf"), "removal deletes the configuration file")
    check(not os.path.lexists("/etc/init.d/orvane") and not os.path.lexists("/etc/rc2.d/S60orvane"),
          "removal deletes the init script and its links")
    check(not os.path.exists(SENTREL + "/sentrel.pid"), "the watchdog is stopped")
    check(os.path.exists(WORK + "/ctlpass.dat"), "the manager password file stays")
    check(pid_alive(sleeper.pid), "the sleep still runs")
    stop_trelk_marker()
    edge_cases(up, dist)
    pop_only(up)
    rc_local(up, dist)
    sleeper.kill()
    sleeper.wait()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all checks passed")
    return 0


# Where a full installation puts each file of the distribution; the files
# that stay in the distribution (the setup program and the script it runs
# from there) are named with no place.
CORVEL = HOME + "/corvel"
PLACES = {
    "pelmo": [HOME], "vassel": [HOME], "pelmoctl": [HOME, "/usr/bin"], "trelk": [HOME],
    "trelkctl": [HOME, "/usr/bin"], "corvel": [CORVEL], "sentrel": [SENTREL], "orvreply": [HOME],
    "orvsift": [HOME], "sendmail": ["/usr/sbin"], "mail_server.id": ["/etc"],
    "pm_conf.tpl": [HOME], "ov_conf.tpl": [HOME], "cv_conf.tpl": [HOME],
    "join.tpl": [HOME, CORVEL], "leave.tpl": [HOME, CORVEL], "lists.dat": [CORVEL],
    "ovsetup": [], "fixinetd.sh": [],
}
PROGRAMS = {"pelmo", "vassel", "pelmoctl", "trelk", "trelkctl", "corvel", "sentrel", "orvreply", "orvsift",
            "sendmail"}


def inner_full(tree):
    """An installation of the whole distribution, the list server included."""
    private_root(tree)
    up = os.path.join(tree, "up")
    dist = os.path.join(tree, "dist")
    shutil.copytree(DIST, dist, symlinks=True)
    check(sorted(os.listdir(DIST)) == sorted(PLACES), "the distribution holds exactly the files placed here: %r"
          % sorted(set(os.listdir(DIST)) ^ set(PLACES)))
    answers = with_answer(INSTALL, "PELMO directory", [("CORVEL directory", "")])
    answers = [a if a[0] != "start now" else ("start now", "n") for a in answers]
    p = ovsetup(dist, answers)
    expect_status(p, "install with the list server")
    check("Installation files missing" not in p.stdout, "no installation file is missing")
    check("not in distribution" not in p.stdout, "every program is in the distribution")
    for name, places in sorted(PLACES.items()):
        for d in places:
            path = up + d + "/" + name
            ok = os.path.isfile(path) and filecmp.cmp(path, os.path.join(DIST, name), shallow=False)
            check(ok, "%s/%s is the distribution's %s" % (d, name, name))
            if ok and name in PROGRAMS:
                check(mode_owner(path) == (0, 0, 0o755), "program %s/%s root:root 0755" % (d, name))
    conf = read(up + "/etc/orvane.conf").split("\n")
    check("corvel_path " + CORVEL in conf, "the configuration names the list server's directory")
    cv = [l for l in read(os.path.join(DIST, "cv_conf.tpl")).split("\n") if l.strip()]
    check(all(l in conf for l in cv), "the list server's template follows the generated block")
    check(read(up + CORVEL + "/cv_start.sh").split("\n") == ["cd " + CORVEL, "ulimit -c 20000", CORVEL + "/corvel", ""],
          "the list server's start script")
    check(read(up + SENTREL + "/corvel.wat").startswith("exec %s/cv_start.sh\n" % CORVEL),
          "the watchdog's control file for the list server")
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all checks passed")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        return inner(sys.argv[2])
    if len(sys.argv) == 3 and sys.argv[1] == "--inner-full":
        return inner_full(sys.argv[2])
    if os.geteuid() != 0:
        print("needs root for the namespaces; skipped")
        return 77
    rc = 0
    for mode in ("--inner", "--inner-full"):
        tree = tempfile.mkdtemp(prefix="ovsetup-")
        try:
            p = subprocess.run(["unshare", "--mount", "--pid", "--net", "--uts", "--fork", "--mount-proc",
                                "/usr/bin/python3", os.path.abspath(__file__), mode, tree], timeout=500)
            rc = rc or p.returncode
        finally:
            # the mounts lived in the test's own mount namespace only
            shutil.rmtree(tree, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
