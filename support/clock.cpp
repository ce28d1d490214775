// Wall-clock microseconds, the sleeps on the wake-up socket, rounding.
#include "clock.h"

#include "log.h"
#include "sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>

namespace {

constexpr uint16_t kWakeupPort = 65535;
constexpr const char* kWakeupAddress = "127.0.0.1";
constexpr int64_t kUsecPerSec = 1000000;
// One wait never asks for more than this, so the timeout fits a 32-bit
// time_t; longer sleeps are served in several waits.
constexpr int64_t kLongestWaitUsec = int64_t{1000000} * kUsecPerSec;
static_assert(kLongestWaitUsec / kUsecPerSec <= std::numeric_limits<time_t>::max(),
              "one wait must fit the timeout's seconds, also with a 32-bit time_t");
// At most this many queued datagrams are dropped per wake-up, so a flood
// cannot hold a sleeper in the drain.
constexpr int kDiscardBatch = 64;

std::once_flag g_wakeup_opened;
std::atomic<int> g_wakeup_fd{-1};

// Bound to the loopback address: nothing from the network reaches it. A
// port that another process holds (any local user can bind it first)
// must not stop the program: the sleeps then wait without the socket,
// which changes nothing, since a datagram never cuts a sleep short.
void open_wakeup_socket() {
    int fd = -1;
    if (sockRxOpen(kWakeupAddress, kWakeupPort, &fd) < 0) {
        log_printf("fail to sockRxOpen: the wake-up port UDP %s:%d is taken; sleeping without it\n", kWakeupAddress,
                   static_cast<int>(kWakeupPort));
        fd = -1;
    }
    g_wakeup_fd.store(fd, std::memory_order_release);
}

// Anything sent to the wake-up port is read and dropped, so a datagram
// never leaves the socket readable for the waits that follow.
void discard_datagrams(int fd) {
    char byte = 0;
    for (int i = 0; i < kDiscardBatch; ++i)
        if (recv(fd, &byte, sizeof byte, MSG_DONTWAIT) < 0) break;
}

int64_t nsec_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int64_t monotonic_nsec() { return nsec_of(CLOCK_MONOTONIC); }

int64_t monotonic_usec() { return monotonic_nsec() / 1000; }

int64_t monotonic_coarse_usec() { return nsec_of(CLOCK_MONOTONIC_COARSE) / 1000; }

namespace {
std::atomic<WallClockSource> wall_clock_source{nullptr};
}  // namespace

void set_wall_clock_source(WallClockSource source) { wall_clock_source.store(source); }

int64_t get_time_usec() {
    if (WallClockSource source = wall_clock_source.load()) return source();
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * kUsecPerSec + now.tv_usec;
}

int sleep_usec(int64_t usec) {
    std::call_once(g_wakeup_opened, open_wakeup_socket);
    const int fd = g_wakeup_fd.load(std::memory_order_acquire);
    if (usec < 0) usec = 0;
    if (usec > std::numeric_limits<int64_t>::max() / 2) usec = std::numeric_limits<int64_t>::max() / 2;
    const int64_t deadline = monotonic_usec() + usec;
    // The wait keeps its full length: a datagram on the wake-up port is
    // dropped and the wait resumes, so no sender can shorten a sleep (and
    // with it a heartbeat period) or turn the sleeps into a busy loop.
    for (;;) {
        int64_t left = deadline - monotonic_usec();
        if (left < 0) left = 0;
        if (left > kLongestWaitUsec) left = kLongestWaitUsec;
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left / kUsecPerSec);
        wait.tv_nsec = static_cast<long>(left % kUsecPerSec) * 1000;
        pollfd watched{fd, POLLIN, 0};
        int ready = ppoll(&watched, fd >= 0 ? 1 : 0, &wait, nullptr);
        if (ready < 0) return -1;  // interrupted by a signal or failed: no retry
        if (ready > 0) discard_datagrams(fd);
        if (monotonic_usec() >= deadline) return 0;
    }
}

void sleep_usec_full(int64_t usec) {
    // Measured on the monotonic clock: a wall-clock step (a board setting
    // its time at boot) must neither cut the sleep short nor stretch it.
    const int64_t end = monotonic_usec() + (usec < 0 ? 0 : usec);
    sleep_usec(usec);
    for (int64_t now = monotonic_usec(); now < end; now = monotonic_usec()) sleep_usec(end - now);
}

int sleep_sec(int32_t seconds) { return sleep_usec(static_cast<int64_t>(seconds) * kUsecPerSec); }

int32_t round_to_int(double value) {
    double shifted = value >= 0 ? value + 0.5 : value - 0.5;
    // Out of range values saturate; NaN has no nearer integer than 0.
    if (std::isnan(shifted)) return 0;
    if (shifted >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (shifted <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(shifted);
}

double round_to_decimals(double value, int32_t decimals) {
    if (decimals < 0) return value;
    if (decimals <= 9) {
        uint32_t scale = 1;
        for (int32_t i = 0; i < decimals; ++i) scale *= 10;
        double scaled = value * scale;
        if (scaled > -2147483648.5 && scaled < 2147483647.5)
            return static_cast<double>(round_to_int(scaled)) / scale;
    }
    // Beyond 32 bits: the same rounding, halves away from zero, in double.
    double scale = std::pow(10.0, decimals);
    double scaled = value * scale;
    // Past 2^52 a double holds no fraction to round away.
    if (!std::isfinite(scale) || !std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) return value;
    return std::trunc(scaled >= 0 ? scaled + 0.5 : scaled - 0.5) / scale;
}
