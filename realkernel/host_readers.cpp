// The host side of the same kernel: the gadget's usbhid input devices
// found through sysfs and opened on the monotonic clock, so that their
// events' stamps compare with the driver's own; the host's USB device
// and the kernel's log of its resets.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "isolation.h"
#include "realkernel.h"

namespace rk {

std::string read_text(const std::string& path) {
    std::string s = testsupport::read_whole_file(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The gadget's USB device on the host side, where its runtime power
// management is controlled (power/control, power/autosuspend_delay_ms,
// power/runtime_status); empty when not found.
std::string host_usb_device() {
    DIR* d = opendir("/sys/bus/usb/devices");
    if (!d) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
        if (read_text(dir + "/idVendor") == "1d6b" && read_text(dir + "/idProduct") == "0104") found = dir;
    }
    closedir(d);
    return found;
}

namespace {

// The media function's input devices on the host: one per application
// collection (Consumer Control, System Control), registered one after the
// other; none on a gadget made without the function (two interfaces).
size_t host_media_devices_expected() {
    std::string usb = host_usb_device();
    return !usb.empty() && std::atoi(read_text(usb + "/bNumInterfaces").c_str()) >= 3 ? 2 : 0;
}

}  // namespace

// The gadget's functions as the host sees them: vendor 1d6b, product
// 0104; the one with lock lights is the keyboard, the one with an X axis
// the mouse, the others (Consumer Control, System Control) the media
// function's.
bool find_host_devices(std::string* keyboard, std::string* mouse, std::vector<std::string>* media) {
    for (int tries = 0; tries < 500; ++tries) {
        keyboard->clear();
        mouse->clear();
        media->clear();
        for (int n = 0; n < 32; ++n) {
            std::string sys = "/sys/class/input/event" + std::to_string(n) + "/device/";
            if (read_text(sys + "id/vendor") != "1d6b" || read_text(sys + "id/product") != "0104") continue;
            std::string rel = read_text(sys + "capabilities/rel");
            std::string led = read_text(sys + "capabilities/led");
            std::string dev = "/dev/input/event" + std::to_string(n);
            // The Consumer Control device has relative axes too (AC Pan is
            // among the usages it may send): the mouse is the one with X.
            if ((std::strtoul(rel.c_str(), nullptr, 16) & (1ul << REL_X)) != 0) *mouse = dev;
            else if (!led.empty() && led != "0") *keyboard = dev;
            else media->push_back(dev);
        }
        // All of them: a scan between the media function's two devices
        // would leave the second unread.
        if (!keyboard->empty() && !mouse->empty() && media->size() >= host_media_devices_expected()) return true;
        sleep_usec_full(20000);
    }
    return !keyboard->empty() && !mouse->empty();
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

int open_host(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) { std::perror(path.c_str()); return -1; }
    int clock = CLOCK_MONOTONIC;
    ioctl(fd, EVIOCSCLOCKID, &clock);
    return fd;
}

int64_t stamp_us(const input_event& ev) { return int64_t(ev.input_event_sec) * 1000000 + ev.input_event_usec; }

void drain(int fd) {
    input_event ev{};
    while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {}
}

// The host's USB resets the kernel has logged so far ("reset high-speed USB
// device number 2 using dummy_hcd"): a scenario that loses input says
// whether the host reset the gadget meanwhile.
int host_usb_resets() {
    constexpr int kReadAll = 3;   // the syslog call's "read all", which leaves the buffer as it is
    static char text[1 << 18];
    int length = klogctl(kReadAll, text, sizeof text - 1);
    if (length < 0) return -1;
    text[length] = '\0';
    int found = 0;
    for (char* line = text; *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        found += std::strstr(line, "reset ") != nullptr && std::strstr(line, " USB device number ") != nullptr;
        if (end == nullptr) break;
        line = end + 1;
    }
    return found;
}

// Waits until the host-side USB device's runtime status is `status`.
bool wait_runtime_status(const std::string& usb, const char* status, int64_t timeout_us) {
    return testsupport::wait_until([&] { return read_text(usb + "/power/runtime_status") == status; },
                                   std::chrono::milliseconds(timeout_us / 1000), std::chrono::milliseconds(10));
}

}  // namespace rk
