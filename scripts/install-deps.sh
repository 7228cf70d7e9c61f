#!/usr/bin/env bash
# Installs the missing Debian packages of the given lists:
#   scripts/install-deps.sh run        what building and running need
#                                      (scripts/packages-run.txt)
#   scripts/install-deps.sh run test   that and what the tests need too
#                                      (scripts/packages.txt)
# Without arguments both lists are installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- run test
missing=()
for list in "$@"; do
  case "$list" in
    run) file="$here/packages-run.txt" ;;
    test) file="$here/packages.txt" ;;
    *) echo "install-deps.sh: unknown list $list (run or test)" >&2; exit 2 ;;
  esac
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$file"
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The SMTP sink of the outbound tests comes with postfix; it is installed
  # without a mail configuration and never started as a service.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
