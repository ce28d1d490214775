#!/usr/bin/env bash
# Builds the Debian packages of evtunnel and hostfeed: one for this machine
# (amd64 on a PC, from the native build) and one for the boards (armhf,
# from the cross build), both into build/packages. Installs what is missing
# first (scripts/setup.sh). Extra arguments go to both cmake configures.
#   bash scripts/package.sh [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

out=build/packages
mkdir -p "$out"
rm -f "$out"/*.deb

# package DIR [cmake arguments]: Release build of what the package holds,
# installed under /usr (the Debian layout), packed by CPack.
package() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@"
  cmake --build "$dir" -j "$(nproc)" --target package_contents
  rm -rf "$dir/package"
  (cd "$dir" && cpack -G DEB)
  cp "$dir"/package/*.deb "$out/"
}

package build/pkg-native "$@"
package build/pkg-armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" "$@"
ls -l "$out"/*.deb
