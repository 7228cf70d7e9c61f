#!/bin/sh
# Test of scripts/symcheck.py: builds the sample program of sample/ in a
# temporary tree once per fault and checks the verdict: a clean link and
# a call through declared links (transitive) pass; a name defined in two
# archives of one link line, an undefined weak symbol, an archive's call
# into an archive it does not link and a name defined in two archives of
# the tree that no link line holds together (also when only an ABI-tagged
# return type tells them apart, and when the same identifier has another
# parameter list) fail with their finding.
#   selftest.sh SOURCE_DIR
set -eu
top=$1
tmp=$(mktemp -d /tmp/orvsymcheck.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
for fault in none doubled weak undeclared transitive apart retyped overloaded; do
  cmake -S "$top/tests/symcheck/sample" -B "$tmp/$fault" -DSAMPLE_FAULT=$fault >/dev/null
  cmake --build "$tmp/$fault" >/dev/null
  "$tmp/$fault/sample" || { echo "sample $fault does not run"; fail=1; }
  rc=0
  python3 "$top/scripts/symcheck.py" "$tmp/$fault" >"$tmp/$fault.out" 2>&1 || rc=$?
  cat "$tmp/$fault.out"
  case $fault in
    none) want=0; text="1 binaries, 0 findings" ;;
    doubled) want=1; text="sample: sample_value() defined in libsample_a.a and libsample_b.a" ;;
    weak) want=1; text="sample: undefined weak symbol sample_missing()" ;;
    undeclared) want=1; text="libsample_a.a: sample_other() is defined only in libsample_b.a, outside its links" ;;
    transitive) want=0; text="1 binaries, 0 findings" ;;
    apart|retyped) want=1; text="sample_other() defined in libsample_b.a and libsample_c.a (two archives of the tree)" ;;
    overloaded) want=1; text="sample_other defined in libsample_b.a and libsample_c.a (two archives of the tree) as sample_other() and sample_other(int)" ;;
  esac
  if [ "$rc" != "$want" ]; then echo "FAIL $fault: exit $rc, want $want"; fail=1; fi
  if ! grep -qF "$text" "$tmp/$fault.out"; then echo "FAIL $fault: no line '$text'"; fail=1; fi
done
exit $fail
