#!/usr/bin/env bash
# The pair benchmark: installs what is missing, builds the programs in
# Release (native, and armhf for the sizes), then measures the pair against
# the test bed's floor in one run. Writes bench/results.md and
# bench/latency.png.   bash bench/run.sh [--quick] [--presses N]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/outside_tmp.sh bench/run.sh "$@"
bash scripts/setup.sh
mkdir -p build
native=build/bench armhf=build/bench-armhf
echo "building (Release) in $native and $armhf ..."
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DSANITIZE= -DWITH_E2E_TESTS=ON -DWITH_TESTBED=ON \
  >"$native.configure.log" 2>&1 || { cat "$native.configure.log"; exit 1; }
cmake --build "$native" -j "$(nproc)" --target pair_latency_bench >"$native.build.log" 2>&1 \
  || { grep -E -A5 'error|Error' "$native.build.log" | head -n 60; exit 1; }
# The test bed's own floor benchmark, when the tree has it.
cmake --build "$native" -j "$(nproc)" --target testbed_floor_bench >>"$native.build.log" 2>&1 || true
cmake -S . -B "$armhf" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
  >"$armhf.configure.log" 2>&1 || { cat "$armhf.configure.log"; exit 1; }
cmake --build "$armhf" -j "$(nproc)" --target evtunnel hostfeed >"$armhf.build.log" 2>&1 \
  || { grep -E -A5 'error|Error' "$armhf.build.log" | head -n 60; exit 1; }

floor=()
floor_bin=$(find "$native/bench" -maxdepth 1 -type f -name testbed_floor_bench 2>/dev/null | head -n 1)
[[ -n $floor_bin ]] && floor=(--floor-bench "$floor_bin")
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" "$native/pair/pair_latency_bench" --out bench --armhf "$armhf" "${floor[@]}" "$@"
