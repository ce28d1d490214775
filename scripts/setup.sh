#!/usr/bin/env bash
# Installs, through apt-get, whatever the build, the tests and the demo need
# and this machine lacks. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  libssl-dev libssl-dev:armhf
  clang libclang-rt-14-dev
  fuse3 libfuse3-dev
  iproute2 util-linux gzip procps sysvinit-utils
  iputils-ping iputils-arping kmod passwd libcrypt-dev
  gnuplot-nox
  dpkg-dev lintian systemd binutils
  qemu-system-x86 qemu-system-arm cpio
)

# The boards' libraries (libssl-dev:armhf) come from Debian's armhf archive.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The real-kernel tier's kernels and busybox (both architectures), fetched
# once into build/realkernel/cache.
bash "$(dirname "$0")/realkernel.sh" fetch
