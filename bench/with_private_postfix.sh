#!/bin/sh
# Runs bench/compare.py against trelk and a private Postfix, run by hand as
# root (not by CI). Everything happens inside a new network namespace: the
# Postfix instance has its own configuration, queue and mailboxes in a
# temporary directory, listens on 127.0.2.130:25 of that namespace only, and
# is stopped at the end; the machine's own services and /etc are not touched.
# Postfix stores mail for bench.example (users hot, 1u .. <n>u) as mbox files
# owned by uid 43210 through its virtual delivery agent, and relays
# relay.example to the sink the benchmark starts on 127.0.2.121:2626.
# It runs 3 alternating rounds and holds 10,000 idle connections unless the
# options say otherwise, and prints the medians of the rounds.
#
#   sh bench/with_private_postfix.sh [compare.py options, e.g. -n 2000 --rounds 5]
set -eu
if [ "${ORV_IN_NS:-}" != 1 ]; then
  ORV_IN_NS=1 exec unshare -n sh "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
n=2000
prev=
for a in "$@"; do
  [ "$prev" = "-n" ] && n=$a
  prev=$a
done
pf=$(mktemp -d /tmp/orvpf.XXXXXX)
chmod 755 "$pf"
mkdir "$pf/conf" "$pf/queue" "$pf/data" "$pf/mail"
chown postfix:postfix "$pf/data"
chown 43210:43210 "$pf/mail"
# master.cf of the distribution, with no service chrooted
sed -E 's/^([a-z]+ +(inet|unix|unix-dgram|fifo|pass) +[-ny] +[-ny] +)y/\1n/' \
  /usr/share/postfix/master.cf.dist > "$pf/conf/master.cf"
cat > "$pf/conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
myhostname = pf.bench.example
mydestination =
inet_interfaces = 127.0.2.130
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
virtual_mailbox_domains = bench.example
virtual_mailbox_base = $pf/mail
virtual_mailbox_maps = hash:$pf/conf/vmailbox
virtual_uid_maps = static:43210
virtual_gid_maps = static:43210
virtual_minimum_uid = 100
transport_maps = regexp:$pf/conf/transport
maillog_file_prefixes = $pf
maillog_file = $pf/maillog
smtp_dns_support_level = disabled
biff = no
default_destination_concurrency_limit = 20
EOF
{
  echo "hot@bench.example hot"
  i=1
  while [ "$i" -le "$n" ]; do echo "${i}u@bench.example ${i}u"; i=$((i + 1)); done
} > "$pf/conf/vmailbox"
printf '/relay\\.example$/ smtp:[127.0.2.121]:2626\n/client\\.example$/ discard:\n' > "$pf/conf/transport"
ip link set lo up
ip addr add 127.0.2.130/32 dev lo
postmap -c "$pf/conf" "$pf/conf/vmailbox"
postfix -c "$pf/conf" start
sleep 2
rc=0
/usr/bin/python3 "$here/compare.py" --sink-port 2626 --other 127.0.2.130:25 --other-mbox-dir "$pf/mail" \
  --other-prefix /usr/lib/postfix/ --rounds 3 --idle 10000 "$@" || rc=$?
postfix -c "$pf/conf" stop || true
sleep 2
rm -rf "$pf"
exit $rc
