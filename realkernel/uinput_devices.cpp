// The box's own keyboard and mouse: uinput devices that the forwarder
// reads as a board's, and what the scenarios type and move with them. The
// lock lights the forwarder sets come back on the keyboard's descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "realkernel.h"

namespace rk {

bool emit(int fd, uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return write(fd, &ev, sizeof ev) == ssize_t(sizeof ev);
}

bool sync_packet(int fd) { return emit(fd, EV_SYN, SYN_REPORT, 0); }

namespace {

// The event node the kernel made for a uinput device, found through sysfs.
dev_t event_node_of(int fd, std::string* path) {
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) return 0;
    std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    for (int tries = 0; tries < 200; ++tries) {
        DIR* d = opendir(dir.c_str());
        if (d) {
            while (dirent* e = readdir(d)) {
                if (std::strncmp(e->d_name, "event", 5) != 0) continue;
                std::string dev = dir + "/" + e->d_name + "/dev";
                unsigned maj = 0, min = 0;
                FILE* f = std::fopen(dev.c_str(), "r");
                if (f && std::fscanf(f, "%u:%u", &maj, &min) == 2) {
                    std::fclose(f);
                    *path = std::string("/dev/input/") + e->d_name;
                    closedir(d);
                    return makedev(maj, min);
                }
                if (f) std::fclose(f);
            }
            closedir(d);
        }
        sleep_usec_full(10000);
    }
    return 0;
}

}  // namespace

bool make_uinput(Uinput* u, const char* name, bool mouse) {
    // Read-write: the lock lights set on the event device come back to
    // the uinput descriptor's reader, as a keyboard's driver gets them.
    u->fd = open("/dev/uinput", O_RDWR | O_NONBLOCK);
    if (u->fd < 0) { std::perror("/dev/uinput"); return false; }
    ioctl(u->fd, UI_SET_EVBIT, EV_KEY);
    if (mouse) {
        ioctl(u->fd, UI_SET_EVBIT, EV_REL);
        for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) ioctl(u->fd, UI_SET_KEYBIT, b);
        for (int r : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) ioctl(u->fd, UI_SET_RELBIT, r);
    } else {
        for (int k = 1; k < 256; ++k) ioctl(u->fd, UI_SET_KEYBIT, k);
        ioctl(u->fd, UI_SET_EVBIT, EV_LED);
        for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL, LED_COMPOSE, LED_KANA}) ioctl(u->fd, UI_SET_LEDBIT, led);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1234;
    setup.id.product = mouse ? 2 : 1;
    std::snprintf(setup.name, sizeof setup.name, "%s", name);
    if (ioctl(u->fd, UI_DEV_SETUP, &setup) < 0 || ioctl(u->fd, UI_DEV_CREATE) < 0) {
        std::perror("uinput create");
        return false;
    }
    u->node = event_node_of(u->fd, &u->path);
    return u->node != 0;
}

void destroy_uinput(Uinput* u) {
    if (u->fd < 0) return;
    ioctl(u->fd, UI_DEV_DESTROY);
    close(u->fd);
    u->fd = -1;
}

bool press(int fd, uint16_t code, int value) { return emit(fd, EV_KEY, code, value) && sync_packet(fd); }

bool type_text(int fd, const std::string& text) {
    for (char c : text) {
        pairrig::KeyStroke k{};
        if (!pairrig::key_for_char(c, &k)) return false;
        if (k.shift) { press(fd, KEY_LEFTSHIFT, 1); sleep_usec_full(kStrokeGapUs); }
        press(fd, k.code, 1);
        sleep_usec_full(kStrokeGapUs);
        press(fd, k.code, 0);
        sleep_usec_full(kStrokeGapUs);
        if (k.shift) { press(fd, KEY_LEFTSHIFT, 0); sleep_usec_full(kStrokeGapUs); }
    }
    return true;
}

bool move(int fd, int dx, int dy, int wheel) {
    if (dx) emit(fd, EV_REL, REL_X, dx);
    if (dy) emit(fd, EV_REL, REL_Y, dy);
    if (wheel) emit(fd, EV_REL, REL_WHEEL, wheel);
    return sync_packet(fd);
}

// What the uinput keyboard's driver side has been given, read until it
// gets EV_LED `code` with `value` or the time is up.
bool uinput_led_within(int fd, uint16_t code, int32_t value, int64_t timeout_us) {
    int64_t end = monotonic_usec() + timeout_us;
    for (int64_t left = timeout_us; left > 0; left = end - monotonic_usec()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left / 1000) + 1) <= 0) continue;
        input_event ev{};
        while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {
            if (ev.type == EV_LED && ev.code == code && ev.value == value) return true;
        }
    }
    return false;
}

void drain_uinput(int fd) {
    input_event ev{};
    while (read(fd, &ev, sizeof ev) > 0) {}
}

}  // namespace rk
