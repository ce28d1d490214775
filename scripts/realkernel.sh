#!/usr/bin/env bash
# The real-kernel tier: the unmodified programs on Debian's stock kernels,
# amd64 and armhf (armmp on qemu's virt machine, Cortex-A15), under qemu
# with software emulation. Each machine boots a busybox initramfs built from
# the project's own build trees (build/rk-amd64, and the cross build
# build/rk-armhf with its libraries and loader), sets up the HID gadget with
# packaging's hostfeed-gadget on dummy_hcd, and runs realkernel_driver:
# uinput keyboard and mouse -> evtunnel -> TCP -> hostfeed -> gadget ->
# usbhid -> host-side event devices, decoded.
#
#   bash scripts/realkernel.sh fetch          download and unpack the kernels and busybox (cached)
#   bash scripts/realkernel.sh [amd64|armhf]  build, boot, run (default: both)
#   bash scripts/realkernel.sh board          the systemd board (below)
#
# The systemd board: a Debian 12 armhf root file system (mmdebstrap, with
# systemd and udev; made once into build/realkernel/cache/board-armhf.tar
# from the Debian mirror apt uses) booted on the same armmp kernel as the
# whole initramfs, systemd its first process. The built armhf package is
# installed there with apt as an integrator would, the gadget and both
# daemons' units enabled and started, and realkernel_driver --board checks
# that both programs run as their users under the hardened units, the udev
# rule's groups, the units' exposure, typing, the lock lights, wake-up, the
# release on "systemctl stop" and the restart after SIGKILL.
#
# REALKERNEL_ONLY=media_keys,wake runs only the scenarios named (typing,
# status (boxctl status after the typing), mouse, media_keys, mouse_extras, wake, old_gadget, feeder_killed,
# overrun for overrun_shift_released, overrun_click_in_read and
# overrun_key_in_read, host_reset, gadget_rebuilt, fresh_install, stall for
# stall_key_typed_once), without
# the benchmarks, or with flood the four floods alone;
# REALKERNEL_OLD_GADGET=1 sets the gadget up as older
# set-ups made it (keyboard and three-button mouse only), for old_gadget.
#
# REALKERNEL_MIRROR names the board's Debian mirror (default: the first
# of apt's sources). Downloads are cached under build/realkernel/cache. Prints a verdict per
# scenario; exits non-zero when a scenario or a boot fails.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
root_dir=$root
work=$root/build/realkernel
cache=$work/cache
# The stock kernel Debian ships now (the ABI its metapackage depends on),
# so that a point release moving the archive on does not break the fetch;
# REALKERNEL_ABI picks another, and the last one known to work is the
# fallback when apt cannot tell.
current_kernel_abi() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9.]*-[0-9]*\)-amd64$/\1/p' | head -n 1
}
kernel_abi=${REALKERNEL_ABI:-$(current_kernel_abi)}
kernel_abi=${kernel_abi:-6.1.0-58}
modules=(uinput evdev dummy_hcd libcomposite usb_f_hid usbhid hid-generic)
# Software emulation is slow; a boot that hangs must still end.
boot_timeout=${REALKERNEL_TIMEOUT:-400}

kflavour() { [[ $1 == amd64 ]] && echo amd64 || echo armmp; }

fetch() {
    mkdir -p "$cache"
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf && apt-get update -qq || return 1
    fi
    local want=(linux-image-$kernel_abi-amd64:amd64 linux-image-$kernel_abi-armmp:armhf busybox-static:amd64 busybox-static:armhf)
    local p missing=()
    for p in "${want[@]}"; do
        compgen -G "$cache/${p%%:*}_*_${p##*:}.deb" >/dev/null || missing+=("$p")
    done
    if ((${#missing[@]})); then
        # apt's sandbox user cannot write into the build tree
        (cd "$cache" && apt-get download -o APT::Sandbox::User=root "${missing[@]}") || {
            echo "realkernel: download failed: ${missing[*]}"; return 1; }
    fi
    local arch
    for arch in amd64 armhf; do
        local dir=$work/$arch/unpacked
        [[ -e $dir/.done-$kernel_abi ]] && continue
        rm -rf "$dir" && mkdir -p "$dir"
        dpkg-deb -x "$(ls "$cache"/linux-image-$kernel_abi-"$(kflavour $arch)"_*_$arch.deb)" "$dir" &&
            dpkg-deb -x "$(ls "$cache"/busybox-static_*_$arch.deb)" "$dir" &&
            depmod -b "$dir" "$kernel_abi-$(kflavour $arch)" && touch "$dir/.done-$kernel_abi" || return 1
    done
}

build() {
    local arch=$1 dir=$root/build/rk-$1 extra=()
    [[ $arch == armhf ]] && extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake")
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON -DWITH_E2E_TESTS=OFF -DWITH_TESTBED=OFF "${extra[@]}" \
        >"$work/$arch.build.log" 2>&1 &&
        cmake --build "$dir" -j "$(nproc)" --target evtunnel hostfeed boxctl realkernel_driver realkernel_relay >>"$work/$arch.build.log" 2>&1
}

# Copies a program's shared libraries (and theirs) and its loader, as the
# build links them, into the image.
copy_libs() {
    local arch=$1 binary=$2 image=$3 libdirs
    if [[ $arch == armhf ]]; then libdirs=(/usr/arm-linux-gnueabihf/lib /usr/lib/arm-linux-gnueabihf)
    else libdirs=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu); fi
    local interp
    interp=$(readelf -l "$binary" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
    if [[ -n $interp && ! -e $image$interp ]]; then
        mkdir -p "$image$(dirname "$interp")"
        cp -L "${libdirs[0]}/$(basename "$interp")" "$image$interp"
    fi
    local lib d
    for lib in $(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        [[ -e $image/lib/$lib ]] && continue
        for d in "${libdirs[@]}"; do
            if [[ -e $d/$lib ]]; then
                cp -L "$d/$lib" "$image/lib/$lib"
                copy_libs "$arch" "$d/$lib" "$image"
                break
            fi
        done
        [[ -e $image/lib/$lib ]] || { echo "realkernel: $lib of $binary not found"; return 1; }
    done
}

make_image() {
    local arch=$1 unpacked=$work/$1/unpacked image=$work/$1/image
    local kver=$kernel_abi-$(kflavour "$arch")
    rm -rf "$image" && mkdir -p "$image"/{bin,sbin,lib,modules,proc,sys,dev,tmp,run,var/log,opt/hidext}
    cp "$unpacked/bin/busybox" "$image/bin/busybox" && ln -s busybox "$image/bin/sh"
    cp "$root/realkernel/init" "$image/init" && chmod 755 "$image/init"
    cp "$root/build/rk-$arch/packaging/generated/hostfeed-gadget" "$image/sbin/hostfeed-gadget"
    local p
    for p in evtunnel/evtunnel hostfeed/hostfeed tools/boxctl realkernel/realkernel_driver realkernel/realkernel_relay; do
        cp "$root/build/rk-$arch/$p" "$image/opt/hidext/" && copy_libs "$arch" "$root/build/rk-$arch/$p" "$image" || return 1
    done
    # The modules and their dependencies, in loading order.
    modprobe -d "$unpacked" -S "$kver" --show-depends -a "${modules[@]}" | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
        while read -r ko; do
            cp "$ko" "$image/modules/" && basename "$ko"
        done >"$image/modules.order"
    [[ -s $image/modules.order ]] || return 1
    (cd "$image" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/$arch/initrd.gz"
}

boot() {
    local arch=$1 kver=$kernel_abi-$(kflavour "$1") qemu
    local kernel=$work/$arch/unpacked/boot/vmlinuz-$kver
    # An unknown kernel parameter reaches init as an environment variable.
    local only=${REALKERNEL_ONLY:+ rkonly=$REALKERNEL_ONLY}${REALKERNEL_OLD_GADGET:+ rkgadget=old}
    if [[ $arch == amd64 ]]; then
        qemu=(qemu-system-x86_64 -machine q35 -cpu max -append "console=ttyS0 quiet panic=-1$only")
    else
        qemu=(qemu-system-arm -machine virt,highmem=off -cpu cortex-a15 -append "console=ttyAMA0 quiet panic=-1$only")
    fi
    timeout "$boot_timeout" "${qemu[@]}" -accel tcg -m 512 -smp 2 -nographic -no-reboot -nic none \
        -kernel "$kernel" -initrd "$work/$arch/initrd.gz" </dev/null >"$work/$arch.console.log" 2>&1
}

run_arch() {
    local arch=$1 started=$SECONDS
    echo "=== real kernel $arch: build"
    build "$arch" || { echo "realkernel $arch: build FAILED (see $work/$arch.build.log)"; return 1; }
    make_image "$arch" || { echo "realkernel $arch: image FAILED"; return 1; }
    echo "=== real kernel $arch: boot"
    boot "$arch"
    local log=$work/$arch.console.log
    grep -a '^realkernel: ' "$log" | grep -av -- '---' | sed "s/^realkernel:/[$arch]/"
    if ! grep -aq '^realkernel: all passed' "$log"; then
        echo "--- $arch: console (full log: $log)"
        tail -n 80 "$log"
        echo "realkernel $arch: FAILED [$((SECONDS - started)) s]"
        return 1
    fi
    echo "realkernel $arch: passed [$((SECONDS - started)) s]"
}

# --- the systemd board --------------------------------------------------------

board_modules=(uinput evdev dummy_hcd libcomposite usb_f_hid usbhid hid-generic)

# The Debian mirror apt uses here (deb822 or one-line sources).
debian_mirror() {
    local uri
    uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
    [[ -n $uri ]] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null |
        grep -v security | head -n 1)
    echo "${REALKERNEL_MIRROR:-${uri:-http://deb.debian.org/debian}}"
}

# Maintainer scripts of an armhf root run under qemu-user: the kernel must
# hand armhf programs to it (binfmt_misc, qemu-user-static's entry).
armhf_programs_run() {
    [[ -e /proc/sys/fs/binfmt_misc/register ]] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    [[ -e /proc/sys/fs/binfmt_misc/qemu-arm ]] || update-binfmts --import qemu-arm >/dev/null || return 1
    [[ $(head -n 1 /proc/sys/fs/binfmt_misc/qemu-arm) == enabled ]] || update-binfmts --enable qemu-arm >/dev/null
}

# Debian 12 armhf with systemd and udev and what the package needs, once.
board_root() {
    local tar=$cache/board-armhf.tar
    [[ -s $tar ]] && return 0
    armhf_programs_run || { echo "realkernel board: armhf programs cannot run here (binfmt_misc, qemu-user-static)"; return 1; }
    rm -f "$tar.part.tar"
    mmdebstrap --quiet --architectures=armhf --variant=apt \
        --include=systemd,systemd-sysv,udev,kmod,procps,adduser,libssl3,libstdc++6,init-system-helpers \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        bookworm "$tar.part.tar" "$(debian_mirror)" >"$work/board.mmdebstrap.log" 2>&1 &&
        mv "$tar.part.tar" "$tar"
}

# The board's initramfs: the root, the kernel's modules it needs, the
# built package, the driver and the test's unit.
make_board_image() {
    local unpacked=$work/armhf/unpacked root=$work/board/root kver=$kernel_abi-armmp
    local deb
    deb=$(ls "$root_dir"/build/packages/evtunnel-hostfeed_*_armhf.deb 2>/dev/null | head -n 1)
    [[ -n $deb ]] || { echo "realkernel board: no armhf package in build/packages (scripts/package.sh)"; return 1; }
    rm -rf "$root" && mkdir -p "$root" && tar -xf "$cache/board-armhf.tar" -C "$root" || return 1
    local ko
    for ko in $(modprobe -d "$unpacked" -S "$kver" --show-depends -a "${board_modules[@]}" |
        awk '$1 == "insmod" { print $2 }' | sort -u); do
        mkdir -p "$root/$(dirname "${ko#"$unpacked"}")" && cp "$ko" "$root/${ko#"$unpacked"}" || return 1
    done
    cp "$unpacked/lib/modules/$kver"/modules.{builtin,builtin.modinfo,order} "$root/lib/modules/$kver/" 2>/dev/null
    depmod -b "$root" "$kver" || return 1
    cp "$root_dir/realkernel/board/modules.conf" "$root/etc/modules-load.d/board.conf"
    cp "$root_dir/realkernel/board/70-board-host-side.rules" "$root/etc/udev/rules.d/"
    mkdir -p "$root/opt/board"
    cp "$deb" "$root_dir/build/rk-armhf/realkernel/realkernel_driver" "$root_dir/realkernel/board/board-scenario.sh" \
        "$root/opt/board/"
    cp "$root_dir/realkernel/board/board-scenario.service" "$root/etc/systemd/system/"
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf /etc/systemd/system/board-scenario.service "$root/etc/systemd/system/multi-user.target.wants/"
    # Nothing else on the console, nothing started that the test does not need.
    local unit
    for unit in serial-getty@.service getty@.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
        fstrim.timer systemd-timesyncd.service; do
        ln -sf /dev/null "$root/etc/systemd/system/$unit"
    done
    ln -sf /lib/systemd/systemd "$root/init"
    echo board >"$root/etc/hostname"
    # The partner by name: the forwarder looks it up inside its sandbox.
    printf '127.0.0.1\tlocalhost\n127.0.0.1\tpartner-box\n' >"$root/etc/hosts"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/board/initrd.gz"
}

run_board() {
    local started=$SECONDS log=$work/board.console.log
    echo "=== real kernel board (systemd, armhf): root file system, build"
    board_root || { echo "realkernel board: root file system FAILED (see $work/board.mmdebstrap.log)"; return 1; }
    build armhf || { echo "realkernel board: build FAILED (see $work/armhf.build.log)"; return 1; }
    mkdir -p "$work/board"
    make_board_image || { echo "realkernel board: image FAILED"; return 1; }
    echo "=== real kernel board: boot [$((SECONDS - started)) s so far]"
    timeout "${REALKERNEL_BOARD_TIMEOUT:-1200}" qemu-system-arm -machine virt,highmem=off -cpu cortex-a15 -accel tcg \
        -m 1024 -smp 2 -nographic -no-reboot -nic none \
        -kernel "$work/armhf/unpacked/boot/vmlinuz-$kernel_abi-armmp" -initrd "$work/board/initrd.gz" \
        -append "console=ttyAMA0 quiet panic=-1 systemd.show_status=0" </dev/null >"$log" 2>&1
    grep -a '^realkernel: ' "$log" | grep -av -- '---' | grep -av '^realkernel:   ' | sed 's/^realkernel:/[board]/'
    if ! grep -aq '^realkernel: all passed' "$log"; then
        echo "--- board: console (full log: $log)"
        tail -n 120 "$log"
        echo "realkernel board: FAILED [$((SECONDS - started)) s]"
        return 1
    fi
    echo "realkernel board: passed [$((SECONDS - started)) s]"
}

mkdir -p "$work"
case ${1:-all} in
    fetch) fetch; exit ;;
    amd64 | armhf) arches=("$1") ;;
    board) fetch || { echo "realkernel: fetch FAILED"; exit 1; }; run_board; exit ;;
    all) arches=(amd64 armhf) ;;
    *) echo "usage: $0 [fetch|amd64|armhf|board]" >&2; exit 2 ;;
esac
fetch || { echo "realkernel: fetch FAILED"; exit 1; }
status=0
for a in "${arches[@]}"; do run_arch "$a" || status=1; done
exit $status
