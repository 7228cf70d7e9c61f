#!/bin/sh
# Makes the running inetd daemon re-read /etc/inetd.conf: first through its
# pid file, then by looking the daemon up by name.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
for f in /run/inetd.pid /var/run/inetd.pid; do
    if [ -s "$f" ] && kill -HUP "$(cat "$f")" 2>/dev/null; then
        exit 0
    fi
done
for name in inetd openbsd-inetd inetutils-inetd; do
    for pid in $(pidof "$name" 2>/dev/null); do
        kill -HUP "$pid" 2>/dev/null && exit 0
    done
done
echo "No inetd process found to reload"
exit 1
