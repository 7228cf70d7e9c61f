#!/usr/bin/env bash
# Runs the SMTP server trelk in a sandbox, so a newcomer can connect at once:
# installs what building and running need (scripts/packages-run.txt; the
# test packages are left out), builds into build/, writes a configuration under
# a local folder (default ./sandbox; absolute paths, port 2525 on 127.0.0.1),
# starts the list server corvel in the background (list "news", files in
# FOLDER/lists) and trelk in the foreground.
#   scripts/sandbox.sh [FOLDER]
# Send a message with e.g.:
#   python3 -c "import smtplib; smtplib.SMTP('127.0.0.1', 2525).sendmail('me@example.org', ['alice@sandbox.example'], 'Subject: hi\n\nhello\n')"
# and read FOLDER/drop/sb_alice.
# Stop them with their exit markers (Ctrl-C or SIGTERM count as a crash):
#   touch FOLDER/sentrel/trelk.exit FOLDER/sentrel/corvel.exit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
box=${1:-./sandbox}
mkdir -p "$box"
box=$(cd "$box" && pwd)

bash "$top/scripts/install-deps.sh" run
cmake -S "$top" -B "$top/build"
cmake --build "$top/build" --target trelk corvel pelmo vassel pelmoctl -j "$(nproc)"

for d in work log drop sentrel home lists; do mkdir -p "$box/$d"; done
conf="$box/orvane.conf"
cat > "$conf" <<EOF
# Sandbox configuration of the SMTP server (written by scripts/sandbox.sh).
trelk_path $box/home/
work_path $box/work/
log_path $box/log/
drop_path $box/drop/
sentrel_path $box/sentrel/
pelmo_path $box/home/
smtp_port 2525
bind_in 127.0.0.1
host_domain mail.sandbox.example
sysadmin alice@sandbox.example
dns_host 127.0.0.1
log_level info
corvel_path $box/lists/
# The POP3 server takes manager commands (pelmoctl) from this host only.
manager_ip_address 127.0.0.1
# The local domain sandbox.example: its users are in users.passwd, their
# mail lands in drop/sb_USER (mbox-style drop files).
vdomain sb 127.0.0.1 sandbox.example $box/drop/
vdomain_passwd sandbox.example $box/users.passwd
# Mail for other domains is refused unless a rule grants relaying, e.g.:
#   relay_to partner.example          anyone may send to partner.example
#   forward_from_ip 192.168.1.*       clients of this network may relay
#   auth_allow relay                  offer AUTH; clients that log in may relay
# Relayed mail goes to the domain's MX hosts (looked up through dns_host),
# or through a gateway: a domain pattern and a host with an optional port.
#   gateway * smtp.provider.example:2525
EOF
cat > "$box/users.passwd" <<EOF
alice:x:1000:1000:Alice:$box/home:/bin/false
bob:x:1000:1000:Bob:$box/home:/bin/false
carol:x:1000:1000:Carol:$box/home:/bin/false
EOF
echo "** Configuration in $conf; users alice, bob and carol of sandbox.example"
echo "** Mail for alice@sandbox.example lands in $box/drop/sb_alice"
[ -f "$box/lists/lists.dat" ] || printf 'list news\ntitle Sandbox news\n' > "$box/lists/lists.dat"
"$top/build/listserver/corvel" -nolisten -ini "$conf"
echo "** List server corvel runs in the background, log $box/log/corvel.log"
echo "** Stop with: touch $box/sentrel/trelk.exit $box/sentrel/corvel.exit"
cd "$box"
exec "$top/build/trelk/trelk" -nofork -i "$conf"
