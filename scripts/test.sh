#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, then builds
# and tests natively with AddressSanitizer + UndefinedBehaviorSanitizer,
# the multi-threaded tests again under ThreadSanitizer, and the unit tests
# of the armhf cross build under qemu-user.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc)
status=0
summary=()

run_suite() {   # name, build dir, ctest args..., -- cmake args...
  local name=$1 dir=$2; shift 2
  local ctest_args=()
  while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1"); shift; done
  shift
  echo "=== $name: configure and build"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; summary+=("$name: configure FAILED"); status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E -A5 'error|Error' "$dir.build.log" | head -n 80
    summary+=("$name: build FAILED"); status=1; return
  fi
  echo "=== $name: test"
  local log="$dir.ctest.log"
  (cd "$dir" && ctest --output-on-failure --timeout 300 "${ctest_args[@]}") >"$log" 2>&1
  local rc=$?
  grep -E '^[0-9]+% tests passed|^Total Test time|\(Failed\)|\(Timeout\)|\*\*\*' "$log" || true
  if ((rc != 0)); then
    tail -n 200 "$log"; status=1
  fi
  summary+=("$name: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no result')")
}

mkdir -p build
run_suite "native asan+ubsan" build/asan -j 6 -- -DSANITIZE=address
run_suite "native tsan" build/tsan -j 6 -L tsan -- -DSANITIZE=thread
run_suite "armhf (qemu-user)" build/armhf -j "$jobs" -- -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
