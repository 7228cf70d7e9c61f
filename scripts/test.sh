#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh           normal build in build/, the link check of its
#                             programs and tests (scripts/symcheck.py), then
#                             the fuzz harnesses (scripts/fuzz.sh, build-fuzz/)
#   scripts/test.sh --asan    AddressSanitizer/UBSan build in build-asan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" run test
dir="$top/build"; opts=()
if [ "${1:-}" = "--asan" ]; then
  dir="$top/build-asan"; opts=(-DORV_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
jobs=$(nproc)
cmake -S "$top" -B "$dir" "${opts[@]}"
cmake --build "$dir" -j "$jobs"
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 900
if [ "${1:-}" != "--asan" ]; then
  python3 "$top/scripts/symcheck.py" "$dir"
  bash "$top/scripts/fuzz.sh"
fi
