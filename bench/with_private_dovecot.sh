#!/bin/sh
# Runs bench/pop_compare.py against pelmo and a private Dovecot, run by hand
# as root (not by CI). When Debian's dovecot-pop3d is missing it is installed
# with apt-get inside a mount namespace in which the service start helpers
# (invoke-rc.d, deb-systemd-invoke) do nothing, and its service is disabled
# afterwards, so the system's Dovecot service is never started. The
# benchmark itself runs inside a new network and mount namespace: the
# Dovecot instance has its own configuration (its default index settings,
# mbox INBOX in each user's home, indexes below it), run and state
# directories and users' homes in a temporary directory, listens on
# 127.0.0.1:110 of that namespace only and is stopped at the end; the
# machine's /etc/dovecot is hidden behind an empty directory there, and the
# machine's own services are not touched. Its users u0 .. are in a
# passwd-file database; pelmo's are in a vdomain_passwd file; the mailboxes
# of both belong to uid 43210.
#
#   sh bench/with_private_dovecot.sh [pop_compare.py options, e.g. -u 64 -m 200 --rounds 5]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ORV_IN_NS:-}" != 1 ]; then
  if [ ! -x /usr/sbin/dovecot ] || [ ! -x /usr/lib/dovecot/pop3 ]; then
    noop=$(mktemp /tmp/orvnoop.XXXXXX)
    printf '#!/bin/sh\nexit 0\n' > "$noop"
    chmod 755 "$noop"
    apt-get update -q
    NOOP=$noop unshare -m sh -ec '
      for f in /usr/sbin/invoke-rc.d /usr/bin/deb-systemd-invoke; do
        [ ! -e "$f" ] || mount --bind "$NOOP" "$f"
      done
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q dovecot-pop3d
      update-rc.d dovecot disable >/dev/null 2>&1 || true' || { rm -f "$noop"; exit 1; }
    rm -f "$noop"
  fi
  ORV_IN_NS=1 exec unshare -n -m sh "$0" "$@"
fi
users=64
prev=
for a in "$@"; do
  [ "$prev" = "-u" ] && users=$a
  prev=$a
done
dv=$(mktemp -d /tmp/orvdv.XXXXXX)
chmod 755 "$dv"
conf="$dv/dovecot.conf"
stop() {
  if [ -e "$dv/run/master.pid" ]; then
    pid=$(cat "$dv/run/master.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  rm -rf "$dv"
}
trap stop EXIT
trap 'exit 1' INT TERM
mkdir "$dv/run" "$dv/state" "$dv/home"
hash=$(openssl passwd -6 bench-pw)
i=0
while [ "$i" -lt "$users" ]; do
  echo "u$i:{SHA512-CRYPT}$hash:43210:43210::$dv/home/u$i::"
  i=$((i + 1))
done > "$dv/users"
chown root:dovecot "$dv/users"
chmod 640 "$dv/users"
cat > "$conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $dv/run
state_dir = $dv/state
log_path = $dv/dovecot.log
ssl = no
disable_plaintext_auth = no
mail_location = mbox:~/mail:INBOX=~/inbox
first_valid_uid = 43210
passdb {
  driver = passwd-file
  args = $dv/users
}
userdb {
  driver = passwd-file
  args = $dv/users
}
EOF
ip link set lo up
# nothing of the machine's Dovecot configuration is seen in this namespace
mkdir "$dv/etc"
[ ! -d /etc/dovecot ] || mount --bind "$dv/etc" /etc/dovecot
dovecot -c "$conf"
i=0
until /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 110), 1).close()' 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -ge 100 ]; then
    echo "dovecot did not start:" >&2
    cat "$dv/dovecot.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
rc=0
/usr/bin/python3 "$here/pop_compare.py" --other 127.0.0.1:110 --other-home "$dv/home" --other-name dovecot "$@" || rc=$?
if grep -q -i -E 'error|fatal|panic' "$dv/dovecot.log"; then
  echo "dovecot's log:" >&2
  grep -i -E 'error|fatal|panic' "$dv/dovecot.log" | head -20 >&2
fi
exit $rc
