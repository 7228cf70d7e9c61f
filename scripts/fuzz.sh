#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each of them for a
# bounded time, all in parallel; fails on any crash, leak, time-out, memory
# blow-up or sanitizer report and prints the harness output with the
# offending input (hex and base64, ready to go into tests/fuzz/seeds/).
#   scripts/fuzz.sh [build-dir]     default build-fuzz/ in the tree
#   FUZZ_SECONDS=n                  time per harness (default 60)
# Every fuzz_* program of the build is run, each on a fresh temporary
# corpus seeded from tests/fuzz/seeds/<name>/ (the seeds are only read).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-fuzz}
secs=${FUZZ_SECONDS:-60}
case "$secs" in ''|*[!0-9]*) echo "FUZZ_SECONDS must be a whole number" >&2; exit 2 ;; esac

bash "$top/scripts/install-deps.sh" run test
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DORV_FUZZ=ON
cmake --build "$dir" --target fuzz_all -j "$(nproc)"

mapfile -t harnesses < <(find "$dir/tests/fuzz" -maxdepth 1 -type f -perm -u+x -name 'fuzz_*' | sort)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz: no fuzz_* harness was built in $dir/tests/fuzz" >&2
  exit 1
fi

rm -rf "$dir/fuzz-artifacts"
run=$(mktemp -d /tmp/orvfuzz.XXXXXX)
trap 'rm -rf "$run"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one harness in its own directory (also its TMPDIR, so that what a
# crashed harness leaves goes with it): corpus/ (a copy of the seeds),
# artifacts/ and log; the exit status goes into rc.
run_one() {
  local bin=$1 name work
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$run/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$top/tests/fuzz/seeds/$name" ]; then
    find "$top/tests/fuzz/seeds/$name" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \;
  fi
  local rc=0
  (cd "$work" && TMPDIR=$work "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
     -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus") >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

# Prints what a failed harness said and the inputs it left.
report() {
  local name=$1 work=$run/$1 f
  echo "==== fuzz_$name FAILED (exit $(cat "$work/rc"))"
  echo "---- output (corpus progress lines left out)"
  grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD) ' "$work/log" || true
  mkdir -p "$dir/fuzz-artifacts/$name"
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    cp "$f" "$dir/fuzz-artifacts/$name/"
    echo "---- input $(basename "$f") ($(stat -c %s "$f") bytes; kept in $dir/fuzz-artifacts/$name/)"
    od -A x -t x1z -v "$f"
    echo "base64:"
    base64 -w 76 "$f"
  done
}

jobs_max=$(nproc)
echo "fuzz: ${#harnesses[@]} harnesses, ${secs}s each, $jobs_max at a time"
for bin in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  echo "fuzz: starting $(basename "$bin")"
  run_one "$bin" &
done
wait

failed=0
for bin in "${harnesses[@]}"; do
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$run/$name
  bad=0
  [ "$(cat "$work/rc" 2>/dev/null || echo 1)" = 0 ] || bad=1
  [ -z "$(ls -A "$work/artifacts" 2>/dev/null | grep -v '^slow-unit-')" ] || bad=1
  grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$work/log" && bad=1
  if [ $bad = 1 ]; then
    report "$name"
    failed=1
  else
    echo "fuzz: fuzz_$name ok: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -Eo '[0-9]+$') runs, $(ls "$work/corpus" | wc -l) inputs in the corpus"
  fi
done
exit $failed
