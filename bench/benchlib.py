"""Helpers shared by the benchmark scripts in bench/ (run by hand, not by CI):
free ports, a trelk started on a fresh temporary tree and stopped by its exit
marker, and a load of messages sent over parallel SMTP sessions."""
import argparse
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port(addr):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def wait_port(addr, port, proc, what):
    """Waits until addr:port accepts; exits the script when proc dies or 20 s pass."""
    deadline = time.time() + 20
    while time.time() < deadline and proc.poll() is None:
        try:
            socket.create_connection((addr, port), 1).close()
            return
        except OSError:
            time.sleep(0.1)
    proc.kill()
    sys.exit("%s did not start" % what)


def trelk_tree(prefix):
    """A fresh temporary tree with trelk's directories."""
    tree = tempfile.mkdtemp(prefix=prefix)
    for d in ("work", "log", "drop", "sentrel", "home"):
        os.makedirs(os.path.join(tree, d))
    return tree


def start_trelk(build, tree, addr, conf_lines):
    """A trelk on tree listening on a free port of addr, with the tree's paths,
    the bench's host domain and conf_lines as its configuration; returns (process, port)."""
    port = free_port(addr)
    conf = os.path.join(tree, "orvane.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "trelk_path %s/home/" % tree, "work_path %s/work/" % tree, "log_path %s/log/" % tree,
            "drop_path %s/drop/" % tree, "sentrel_path %s/sentrel/" % tree, "pelmo_path %s/home/" % tree,
            "smtp_port %d" % port, "bind_in " + addr, "host_domain mail.bench.example",
            "sysadmin postmaster@bench.example",
        ] + conf_lines + ["max_rcpts_session 1000000", "fromip_max 100000000", "tcp_max 2000"]) + "\n")
    proc = subprocess.Popen([os.path.join(build, "trelk", "trelk"), "-nofork", "-i", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, cwd=tree)
    wait_port(addr, port, proc, "trelk")
    return proc, port


def stop_server(proc, tree, name):
    """Stops the server name by its exit marker (killed after 30 s) and
    removes the tree."""
    open(os.path.join(tree, "sentrel", name + ".exit"), "w").close()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(tree, ignore_errors=True)


def stop_trelk(proc, tree):
    stop_server(proc, tree, "trelk")


def send_load(host, port, n, sessions, size, subject, rcpt_of):
    """Sends n messages over `sessions` parallel sessions, the k-th of session
    i to rcpt_of(i, k); returns (accepted, seconds)."""
    body = "Subject: %s\r\n\r\n" % subject + ("x" * 70 + "\r\n") * max(1, size // 72)
    counts = [0] * sessions
    per = [n // sessions + (1 if i < n % sessions else 0) for i in range(sessions)]

    def worker(i):
        s = smtplib.SMTP(host, port, timeout=60)
        s.ehlo("bench.client")
        for k in range(per[i]):
            try:
                s.sendmail("bench@client.example", [rcpt_of(i, k)], body)
                counts[i] += 1
            except smtplib.SMTPException:
                pass
        s.quit()

    t0 = time.time()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts), time.time() - t0


def arg_parser(doc):
    """The options both scripts take first: --build, -n, -s and --size."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("-n", type=int, default=2000, help="messages")
    ap.add_argument("-s", type=int, default=8, help="parallel sessions")
    ap.add_argument("--size", type=int, default=4096, help="message size in bytes")
    return ap


def add_other(ap, domain):
    """The options of the comparison with another server, after the script's own."""
    ap.add_argument("--other", help="HOST:PORT of another SMTP server to compare with")
    ap.add_argument("--other-rcpt-domain", default=domain, help="recipient domain at the other server")
