"""A stand-in for the POP3 server under the watchdog: detaches like the
real server, writes its pid file in the watchdog directory, greets on port
110 (or the port given) with "+OK PELMO ...", appends to its log, and stops
in order when its exit marker appears (marker and pid file removed).

    fake_pop.py WATCHDOG_DIR LOG_FILE [PORT]
"""

import os
import socket
import sys
import time


def main():
    wdir, logname = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 110
    pidfile = os.path.join(wdir, "pelmo.pid")
    marker = os.path.join(wdir, "pelmo.exit")
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("0.0.0.0", port))
    lsock.listen(5)
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)

    def log(text):
        with open(logname, "a") as f:
            f.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))

    if os.path.exists(marker):
        os.unlink(marker)
    with open(pidfile + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(pidfile + ".tmp", pidfile)
    log("fake pop started pid %d" % os.getpid())
    lsock.settimeout(0.2)
    while True:
        try:
            c, _ = lsock.accept()
            try:
                c.sendall(b"+OK PELMO fake ready\r\n")
            except OSError:
                pass
            c.close()
            log("greeted a connection")
        except socket.timeout:
            pass
        if os.path.exists(marker):
            os.unlink(marker)
            if os.path.exists(pidfile):
                os.unlink(pidfile)
            log("fake pop stopped by its exit marker")
            os._exit(0)


if __name__ == "__main__":
    main()
