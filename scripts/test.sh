#!/usr/bin/env bash
# Runs every test on a fresh machine (as root: the tests use namespaces,
# mounts and FUSE): installs what is missing, then
#   1. builds natively with AddressSanitizer + UndefinedBehaviorSanitizer and
#      runs every test;
#   2. builds the test programs labelled "tsan" (target tsan_tests) with
#      ThreadSanitizer and runs those tests;
#   3. cross-builds for the boards (armhf) and runs its unit tests under
#      qemu-user;
#   4. builds the libFuzzer targets with clang, AddressSanitizer and
#      UndefinedBehaviorSanitizer and runs each briefly on its corpus
#      (scripts/fuzz.sh runs them longer).
#   5. builds both Debian packages (scripts/package.sh), then the whole tree
#      in Release in the native package's build directory, and checks the
#      packages (ctest -L package).
#   6. boots Debian's stock amd64 and armhf kernels under qemu and runs the
#      programs there against the kernel's own uinput, HID gadget and usbhid
#      (scripts/realkernel.sh);
#   7. boots the systemd board (a Debian 12 armhf root, made once with
#      mmdebstrap and cached), installs the armhf package there with apt and
#      checks both daemons under their users and hardened units
#      (scripts/realkernel.sh board).
# Every build stops on a compiler warning in the project's own code.
# Prints ctest's summary of each run and exits non-zero when any build or
# any test fails. TEST_JOBS sets how many tests run at once.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/outside_tmp.sh scripts/test.sh "$@"
root=$(pwd)

if ! bash scripts/setup.sh; then
  echo "setup failed: could not install the packages the build needs"
  exit 1
fi

cores=$(nproc)
build_jobs=$cores
# Most tests spend their time waiting on timers and sockets, so more run at
# once than there are cores.
test_jobs=${TEST_JOBS:-$((cores * 2 > 4 ? cores * 2 : 4))}
status=0
summary=()
mkdir -p build

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# atexit_sleep_ms=0: a sanitized program would otherwise linger a second
# at exit, which the tests of a service stop would read as a hang.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:atexit_sleep_ms=0}

# suite NAME DIR TARGET RUNNER CTEST_ARGS -- CMAKE_ARGS...
#   TARGET: what to build ("all" for everything); RUNNER: a command prefix
#   for ctest ("" for none).
suite() {
  local name=$1 dir=$2 target=$3 runner=$4 ctest_args=$5
  shift 5
  [[ ${1:-} == -- ]] && shift
  local started=$SECONDS
  echo "=== $name: configure and build ($target)"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON "$@" >"$dir.configure.log" 2>&1; then
    tail -n 60 "$dir.configure.log"
    summary+=("$name: configure FAILED (see $dir.configure.log)")
    status=1
    return
  fi
  if ! cmake --build "$dir" -j "$build_jobs" --target "$target" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A8 'error:|Error [0-9]+|CMake Error|undefined reference' "$dir.build.log" | head -n 120
    summary+=("$name: build FAILED (see $dir.build.log)")
    status=1
    return
  fi
  echo "=== $name: test ($((SECONDS - started)) s to build)"
  local log="$dir.ctest.log"
  # shellcheck disable=SC2086  # runner and ctest_args are word lists
  (cd "$dir" && $runner ctest --output-on-failure --no-tests=error --timeout 300 -j "$test_jobs" $ctest_args) \
    >"$log" 2>&1
  local rc=$?
  grep -E '^[0-9]+% tests passed|^Total Test time|\((Failed|Timeout|Not Run|SEGFAULT|Subprocess aborted|Exception)\)' "$log"
  if ((rc != 0)); then
    echo "--- $name: output of the failed tests (full log: $log)"
    sed -n '/^The following tests FAILED/,$p' "$log"
    grep -E -B5 -A40 '\*\*\*(Failed|Timeout|Exception)|^\[  FAILED  \]|ERROR: (Address|Leak|Thread|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$log" | tail -n 300
    status=1
  fi
  summary+=("$name: $(grep -E '^[0-9]+% tests passed' "$log" || echo "no test result (see $log)") [$((SECONDS - started)) s]")
}

# ThreadSanitizer needs the memory layout it was built for; kernels with
# more address randomisation than it expects make it abort, so its tests run
# without randomisation.
tsan_runner=""
if command -v setarch >/dev/null; then tsan_runner="setarch $(uname -m) -R"; fi

suite "native asan+ubsan" build/asan all "" "" -- -DSANITIZE=address
suite "native tsan" build/tsan tsan_tests "$tsan_runner" "-L tsan" -- -DSANITIZE=thread
suite "armhf (qemu-user)" build/armhf all "" "" -- -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
suite "fuzz (libFuzzer, asan+ubsan)" build/fuzz fuzzers "" "-L fuzz" -- -DSANITIZE=address -DWITH_FUZZERS=ON \
  -DFUZZ_SECONDS=4 -DWITH_E2E_TESTS=OFF -DWITH_TESTBED=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "=== packages: build (scripts/package.sh)"
if bash scripts/package.sh -DWARNINGS_AS_ERRORS=ON >build/packages.log 2>&1; then
  suite "release + packages" build/pkg-native all "" "-L package" -- -DCMAKE_BUILD_TYPE=Release -DWITH_PACKAGE_TESTS=ON
else
  tail -n 60 build/packages.log
  summary+=("packages: build FAILED (see build/packages.log)")
  status=1
fi

echo "=== real kernels, amd64 and armhf (scripts/realkernel.sh)"
started=$SECONDS
bash scripts/realkernel.sh >build/realkernel.log 2>&1
rk=$?
grep -E '^\[(amd64|armhf)\] [a-z_]+ +(PASS|FAIL|XFAIL|XPASS)' build/realkernel.log
if ((rk != 0)); then
  grep -E 'FAILED' build/realkernel.log
  summary+=("real kernels: FAILED (see build/realkernel.log) [$((SECONDS - started)) s]")
  status=1
else
  summary+=("real kernels amd64 + armhf: all scenarios passed [$((SECONDS - started)) s]")
fi

echo "=== the systemd board, armhf (scripts/realkernel.sh board)"
started=$SECONDS
bash scripts/realkernel.sh board >build/realkernel-board.log 2>&1
rk=$?
grep -E '^\[board\] board_[a-z_]+ +(PASS|FAIL|XFAIL|XPASS)' build/realkernel-board.log
if ((rk != 0)); then
  grep -E 'FAILED' build/realkernel-board.log
  summary+=("systemd board: FAILED (see build/realkernel-board.log) [$((SECONDS - started)) s]")
  status=1
else
  summary+=("systemd board armhf: all scenarios passed [$((SECONDS - started)) s]")
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
