#!/bin/sh
# The systemd board's test, run once by systemd after the boot: installs
# the package as an integrator does (apt install ./x.deb), keeps the box's
# settings with boxctl (the partner is this machine's loopback, by the
# name partner-box, paired with a key of its own), enables and starts the
# gadget and both daemons' units, runs the driver's board scenarios and
# powers off.
exec >/dev/ttyAMA0 2>&1
echo "realkernel: board: kernel $(uname -r) on $(uname -m), $(systemctl --version | head -n 1)"
started=$(cut -d' ' -f1 /proc/uptime)
if ! apt-get install -y -q --no-install-recommends /opt/board/evtunnel-hostfeed_*_armhf.deb >/tmp/apt.log 2>&1; then
    echo "realkernel: board: apt install FAIL"
    sed 's/^/realkernel:   /' /tmp/apt.log | tail -n 30
else
    echo "realkernel: board: package installed ($(cut -d' ' -f1 /proc/uptime) s since boot, booted in ${started} s)"
    boxctl set partner partner-box && boxctl set port 5000 && boxctl key new board >/dev/null &&
        systemctl enable --now hostfeed-gadget.service hostfeed.service evtunnel.service ||
        echo "realkernel: board: set-up FAIL"
    /opt/board/realkernel_driver --board
    echo "realkernel: driver exit $?"
fi
for unit in hostfeed-gadget hostfeed evtunnel; do
    echo "realkernel: --- journal of $unit (last lines)"
    journalctl -b -u "$unit" --no-pager -n 15 -o cat | sed 's/^/realkernel:   /'
done
for log in /var/log/evtunnel.log /var/log/hostfeed.log; do
    echo "realkernel: --- $log (last lines, reconnect tries left out)"
    grep -v 'connecting try' "$log" | tail -n 30
done
sync
systemctl poweroff --force --force
