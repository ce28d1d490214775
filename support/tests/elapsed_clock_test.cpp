// The elapsed-tick counter while the wall clock jumps. The machine's clock
// is never set: this test program replaces the C library's wall-clock
// readings (for every caller in it) with readings shifted by wall_shift.
#include "sysquery.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Constant-initialised to 0, so replacements that are called before main runs already find a valid
// shift.
std::atomic<long> wall_shift{0};  // seconds added to every wall-clock reading

template <typename F>
F next_definition(const char* name) {
    // RTLD_NEXT searches the libraries after this program. A plain lookup by name would find the
    // replacement itself, which would then call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_wall_clock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
    static auto real = next_definition<int (*)(struct timeval*, void*)>("gettimeofday");
    int rc = real(tv, tz);
    if (rc == 0) tv->tv_sec += wall_shift.load();
    return rc;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    static auto real = next_definition<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    int rc = real(clock, ts);
    if (rc == 0 && is_wall_clock(clock)) ts->tv_sec += wall_shift.load();
    return rc;
}

extern "C" time_t time(time_t* out) {
    struct timespec now {};
    // Reads through the replaced clock_gettime, so the shift is applied once here and must not be
    // added again.
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

namespace {

TEST(ElapsedTicksClock, AWallClockSetBackOrForwardChangesNothing) {
    // The replacement is in place: the wall clock really moves.
    struct timeval before {}, after {};
    gettimeofday(&before, nullptr);
    wall_shift = -3600;
    gettimeofday(&after, nullptr);
    // An hour back, less the time between the two readings; comparing with 3000 leaves ten minutes
    // for a stalled machine.
    ASSERT_LT(after.tv_sec, before.tv_sec - 3000);
    wall_shift = 0;

    uint64_t first = 99;
    get_elapsed_ticks(1000, &first);
    EXPECT_LT(first, 1000u) << "the first call in this process starts the count";
    for (long shift : {-3600L, -86400L * 365, 86400L}) {
        wall_shift = shift;
        uint64_t ms = 0, s = 0, us = 0;
        get_elapsed_ticks(1000, &ms);
        get_elapsed_ticks(1, &s);
        get_elapsed_ticks(1000000, &us);
        EXPECT_GE(ms, first) << shift;
        // Ten seconds of slack for a slow run, far below the smallest jump: a count taken from the
        // wall clock would be off by at least 3600 s.
        EXPECT_LT(ms, first + 10000) << shift;
        EXPECT_LT(s, 10u) << shift;
        EXPECT_LT(us, (first + 10000) * 1000) << shift;
    }
    wall_shift = 0;
}

TEST(ElapsedTicksClock, ThreadsShareOneEpoch) {
    std::atomic<bool> go{false};
    std::vector<uint64_t> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // Spinning on the flag makes the calls start nearly together, so a racy start of the
            // count has a chance to show.
            while (!go) {
            }
            get_elapsed_ticks(1000, &seen[i]);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    uint64_t last = 0;
    get_elapsed_ticks(1000, &last);
    // The last reading is taken after the joins. A thread counting from an earlier start of its
    // own could report more than it.
    for (uint64_t s : seen) EXPECT_LE(s, last);
}

}  // namespace
