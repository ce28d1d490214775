// Gadget output: the keyboard and mouse reports the host computer reads.
#include "gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "clock.h"
#include "log.h"

int hidg_keyboard_fd = -1;
int hidg_mouse_fd = -1;

namespace {

constexpr uint8_t kFirstModifier = 0xE0;
constexpr uint8_t kLastModifier = 0xE7;
constexpr int kFirstKeySlot = 2;
// Room for eight non-modifier bytes from slot 2; only slots 2-7 are sent.
constexpr int kWorkReportBytes = 10;

// The last list each writer accepted, and the lock that makes one call's
// skip test, store and write a single step.
std::array<uint8_t, kUsageListBytes> prev_keyboard_usages{};
std::array<uint8_t, kMouseBytes> prev_mouse_bytes{};
std::mutex keyboard_mutex;
std::mutex mouse_mutex;

bool all_zero(const uint8_t* bytes, int length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

int64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the device will take a report, at most kReportWaitMs:
// 1 when it is writable, 0 when it is not (or polling failed).
int wait_writable(int fd) {
    const int64_t end = monotonic_ms() + kReportWaitMs;
    for (;;) {
        int64_t left = end - monotonic_ms();
        if (left < 0) left = 0;
        struct pollfd pfd = {fd, POLLOUT, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n > 0) return (pfd.revents & POLLOUT) ? 1 : 0;
        if (n == 0 || errno != EINTR) return 0;
    }
}

// One report, one accepted write. The gadgets are non-blocking: a device
// still holding the previous report answers EAGAIN, and then we wait a
// bounded time for the host to take it before the single retry.
long write_report(int fd, const uint8_t* report, int length) {
    long n = write(fd, report, static_cast<size_t>(length));
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (!wait_writable(fd)) return -1;
    return write(fd, report, static_cast<size_t>(length));
}

int open_gadget(const char* path) {
    for (;;) {
        // Non-blocking so that a host that never takes a report cannot hold
        // a write (and the thread making it) for ever; no create.
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd >= 0) return fd;
        LOG_DBG("open_hidg");
        log_printf("fail to open %s\n", path);
        sleep_sec(1);
    }
}

}  // namespace

int open_hidg(int* keyboard_fd, int* mouse_fd) {
    *keyboard_fd = open_gadget(kKeyboardGadgetPath);
    *mouse_fd = open_gadget(kMouseGadgetPath);
    return 1;
}

void build_keyboard_report(const uint8_t* usages, uint8_t* report) {
    uint8_t work[kWorkReportBytes] = {};
    int slot = kFirstKeySlot;
    for (int i = 0; i < kUsageListBytes; ++i) {
        uint8_t usage = usages[i];
        if (usage >= kFirstModifier && usage <= kLastModifier) {
            work[0] = uint8_t(work[0] | (1u << (usage - kFirstModifier)));
        } else {
            work[slot++] = usage;
        }
    }
    std::memcpy(report, work, kKeyboardReportBytes);
}

void write_keyboard_data(int fd, const uint8_t* usages) {
    std::lock_guard<std::mutex> lock(keyboard_mutex);
    if (all_zero(prev_keyboard_usages.data(), kUsageListBytes) && all_zero(usages, kUsageListBytes)) return;
    std::memcpy(prev_keyboard_usages.data(), usages, kUsageListBytes);
    uint8_t report[kKeyboardReportBytes];
    build_keyboard_report(usages, report);
    if (write_report(fd, report, kKeyboardReportBytes) != kKeyboardReportBytes) {
        LOG_DBG("write_keyboard_data");
        log_printf("fail to write keyboard hid_data");
    }
}

void write_mouse_data(int fd, const uint8_t* mouse) {
    std::lock_guard<std::mutex> lock(mouse_mutex);
    if (all_zero(prev_mouse_bytes.data(), kMouseBytes) && all_zero(mouse, kMouseBytes)) return;
    std::memcpy(prev_mouse_bytes.data(), mouse, kMouseBytes);
    uint8_t report[kMouseReportBytes] = {};
    std::memcpy(report, mouse, kMouseBytes);
    if (write_report(fd, report, kMouseReportBytes) != kMouseReportBytes) {
        LOG_DBG("write_mouse_data");
        log_printf("fail to write mouse data");
    }
}

void release_all_keys() {
    const uint8_t none[kUsageListBytes] = {};
    write_keyboard_data(hidg_keyboard_fd, none);
}

void release_mouse_buttons() {
    const uint8_t none[kMouseBytes] = {};
    write_mouse_data(hidg_mouse_fd, none);
}

int proc_recv_keyboard_ENC(int, const InputFrame* frame) {
    write_keyboard_data(hidg_keyboard_fd, frame->payload.data());
    return 1;
}

int proc_recv_mouse_ENC(int, const InputFrame* frame) {
    write_mouse_data(hidg_mouse_fd, frame->payload.data());
    return 1;
}

// Absolute positions are not passed to the host.
int proc_recv_absolute_ENC(int, const InputFrame*) { return 1; }

void forget_previous_reports() {
    {
        std::lock_guard<std::mutex> lock(keyboard_mutex);
        prev_keyboard_usages.fill(0);
    }
    std::lock_guard<std::mutex> lock(mouse_mutex);
    prev_mouse_bytes.fill(0);
}
