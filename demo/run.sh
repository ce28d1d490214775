#!/usr/bin/env bash
# The pair at work on this machine: installs what is missing, builds the
# programs and the demo (Release, no sanitizers) and runs it as root.
#   bash demo/run.sh                 the scripted run (about 20 s)
#   bash demo/run.sh --interactive   your own keystrokes go to box a's keyboard
#   bash demo/run.sh --plain         the boxes unpaired: the plain protocol
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/outside_tmp.sh demo/run.sh "$@"
bash scripts/setup.sh
build=build/demo
mkdir -p build
echo "building evtunnel, hostfeed, boxctl, the test bed and the demo in $build ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSANITIZE= -DWITH_E2E_TESTS=ON -DWITH_TESTBED=ON >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target pair_demo >"$build.build.log" 2>&1 \
  || { grep -E -A5 'error|Error' "$build.build.log" | head -n 60; exit 1; }
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
exec "${sudo_cmd[@]}" "$build/pair/pair_demo" "$@"
