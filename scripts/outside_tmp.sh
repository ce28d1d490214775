# Sourced by the test, demo and benchmark scripts. Tests and boxes mount
# their own /tmp, /var/log and /dev, which would hide a checkout (and the
# programs built in it) that lives below one of them; such a checkout is
# copied to /var/tmp and the calling script runs again from the copy.
# Usage: source scripts/outside_tmp.sh "$0" "$@"   (from the checkout root)
__script=$1; shift
__here=$(pwd -P)
case "$__here/" in
  /tmp/*|/var/log/*|/dev/*)
    __dest=/var/tmp/hidextender-$(id -u)
    echo "the checkout at $__here is hidden inside the tests' private /tmp; using a copy in $__dest"
    mkdir -p "$__dest"
    # Earlier builds in the copy are kept; the sources are replaced whole.
    find "$__dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
    (tar --exclude=./build -cf - .) | (cd "$__dest" && tar -xf -) || exit 1
    cd "$__dest" || exit 1
    exec bash "$__script" "$@"
    ;;
esac
unset __script __here
