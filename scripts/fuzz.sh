#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does (as root:
# the targets move into private namespaces like the tests).
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Default 600 s per target, all targets. Builds them in build/fuzz (clang,
# AddressSanitizer + UndefinedBehaviorSanitizer). Each starts from its seed
# corpus in the repository (<area>/fuzz/corpus/<target>) plus the inputs
# found by earlier runs (build/fuzz/<area>/fuzz/corpus/<target>), where new
# inputs go too. A finding is saved as build/fuzz/<area>/fuzz/<target>-crash-*
# and the script exits non-zero: fix it, then add the input to the seed
# corpus as a regression case.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/outside_tmp.sh scripts/fuzz.sh "$@"
seconds=${1:-600}
shift || true
bash scripts/setup.sh || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address -DWITH_FUZZERS=ON -DFUZZ_SECONDS=4 \
  -DWITH_E2E_TESTS=OFF -DWITH_TESTBED=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build build/fuzz -j "$(nproc)" --target fuzzers >/dev/null || exit 1

status=0
for seeds in */fuzz/corpus/*/; do
  seeds=${seeds%/}
  name=$(basename "$seeds")
  area=${seeds%%/*}
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  out=build/fuzz/$area/fuzz
  mkdir -p "$out/corpus/$name"
  echo "=== $name: $seconds s"
  if ! "$out/$name" -max_total_time="$seconds" -timeout=10 -max_len=8192 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/$name-" "$out/corpus/$name" "$seeds" 2>"$out/$name.log"; then
    tail -n 40 "$out/$name.log"
    echo "--- $name: FINDING (input saved as $out/$name-*)"
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$out/$name.log"
  fi
done
exit $status
