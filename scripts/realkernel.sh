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
# Downloads are cached under build/realkernel/cache. Prints a verdict per
# scenario; exits non-zero when a scenario or a boot fails.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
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

mkdir -p "$work"
case ${1:-all} in
    fetch) fetch; exit ;;
    amd64 | armhf) arches=("$1") ;;
    all) arches=(amd64 armhf) ;;
    *) echo "usage: $0 [fetch|amd64|armhf]" >&2; exit 2 ;;
esac
fetch || { echo "realkernel: fetch FAILED"; exit 1; }
status=0
for a in "${arches[@]}"; do run_arch "$a" || status=1; done
exit $status
