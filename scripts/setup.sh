#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests and the demo need
# and this machine lacks, then fetches the real-kernel tier's kernels. Safe
# to run again: it only does what is missing. It says one line per step;
# the package manager's own output goes to build/setup.log, whose end is
# shown only when a step fails. Runs from any directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
log=$root/build/setup.log
printf '\n##### %s: scripts/setup.sh\n' "$(date -u '+%F %T')" >>"$log"

# Each group: why it is needed, then its packages.
groups=(
  "the build: compilers, CMake and pkg-config|cmake g++ make pkg-config"
  "the tests and the benchmark: GoogleTest, GoogleMock, Google Benchmark|googletest libgtest-dev libgmock-dev libbenchmark-dev"
  "the boards' cross build and its tests under qemu-user|g++-arm-linux-gnueabihf qemu-user"
  "the secure link (OpenSSL), native and for the boards|libssl-dev libssl-dev:armhf"
  "the fuzzers (clang, libFuzzer)|clang libclang-rt-14-dev"
  "the test bed's simulated devices (FUSE)|fuse3 libfuse3-dev"
  "the tests of the programs' system tools and of the simulated boxes|iproute2 util-linux gzip procps sysvinit-utils iputils-ping iputils-arping kmod passwd libcrypt-dev perl"
  "the tests of a lossy link between the boxes (packets dropped on a box's input hook)|nftables"
  "the tests of a delayed, jittery link between the boxes (this kernel has no netem: a switch and a wire filter carry the frames)|vde-switch vde-wirefilter"
  "the benchmark's plots|gnuplot-nox"
  "building and checking the Debian packages|dpkg-dev lintian systemd binutils man-db"
  "the real-kernel tier (qemu machines, initramfs)|qemu-system-x86 qemu-system-arm cpio"
  "the real-kernel tier's systemd board (a Debian armhf root made with mmdebstrap, its maintainer scripts run by qemu-user)|mmdebstrap arch-test qemu-user-static binfmt-support"
)

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

# quiet_step TEXT COMMAND...: runs the command into the log; on a failure
# shows the log's end and stops. step also says TEXT first.
quiet_step() {
  local text=$1
  shift
  printf '\n=== %s\n' "$text" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: FAILED: $text; the end of $log:"
    tail -n 30 "$log" | sed 's/^/  | /'
    exit 1
  fi
}
step() {
  echo "setup: $1"
  quiet_step "$@"
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The boards' libraries (libssl-dev:armhf) come from Debian's armhf archive.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  step "adding the armhf architecture (the boards' libraries come from Debian's armhf archive)" \
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi

missing=()
reasons=()
for group in "${groups[@]}"; do
  why=${group%%|*}
  group_missing=()
  for p in ${group#*|}; do
    installed "$p" || group_missing+=("$p")
  done
  if ((${#group_missing[@]})); then
    missing+=("${group_missing[@]}")
    reasons+=("  for $why: ${group_missing[*]}")
  fi
done

if ((${#missing[@]})); then
  step "updating the package lists (${#missing[@]} packages to install)" "${sudo_cmd[@]}" apt-get update -qq
  echo "setup: installing ${#missing[@]} packages (apt-get's output in $log):"
  printf '%s\n' "${reasons[@]}"
  quiet_step "installing ${missing[*]}" \
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The real-kernel tier's kernels and busybox (both architectures), fetched
# once into build/realkernel/cache and unpacked beside it.
fetched() {
  local work=$root/build/realkernel pattern
  for pattern in "cache/linux-image-*-amd64_*_amd64.deb" "cache/linux-image-*-armmp_*_armhf.deb" \
    "cache/busybox-static_*_amd64.deb" "cache/busybox-static_*_armhf.deb" \
    "amd64/unpacked/.done-*" "armhf/unpacked/.done-*"; do
    compgen -G "$work/$pattern" >/dev/null || return 1
  done
}
kernels="fetching Debian's stock amd64 and armhf kernels and busybox for the real-kernel tier (once, into build/realkernel/cache)"
if fetched; then
  quiet_step "$kernels" bash "$root/scripts/realkernel.sh" fetch
else
  step "$kernels" bash "$root/scripts/realkernel.sh" fetch
fi
