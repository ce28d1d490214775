// The forwarder's main loop driven pass by pass in the test process: its
// intervals keep to the monotonic clock, and a stop ends it at once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "clock.h"
#include "control.h"
#include "evtunnel.h"
#include "link.h"

namespace {

int64_t set_back_to = 0;
int64_t an_hour_ago() { return set_back_to; }

// Runs passes until done() or the time is up; false if the loop ended.
template <typename Done>
bool run_passes_until(Done done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (evtunnel_pass() == 0) return false;
    }
    return done();
}

// One process, one loop: the start (heartbeat thread, signals) is made once.
class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unlink(kBlockFile);
        ASSERT_EQ(evtunnel_start(), 1);
    }
    void TearDown() override { set_wall_clock_source(nullptr); }
};

// A board whose clock is corrected at boot sets it back by an hour: the
// control polls must go on every second all the same.
TEST_F(LoopTest, AWallClockSetBackDoesNotStopThePolls) {
    ASSERT_TRUE(run_passes_until([] { return current_link_state().blocked_state == 0; }, std::chrono::seconds(3)));
    set_back_to = get_time_usec() - 3600LL * 1'000'000;
    set_wall_clock_source(an_hour_ago);
    std::ofstream(kBlockFile) << "stop\n";
    EXPECT_TRUE(run_passes_until([] { return current_link_state().blocked == 1; }, std::chrono::seconds(3)));
    unlink(kBlockFile);
    EXPECT_TRUE(run_passes_until([] { return current_link_state().blocked == 0; }, std::chrono::seconds(3)));
}

// Last: it ends the loop. A stop signal that comes while the loop is not
// waiting still ends the next wait at once, not a second later.
TEST_F(LoopTest, ZZAStopSignalEndsTheLoopAtOnce) {
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto start = std::chrono::steady_clock::now();
    int passes = 0;
    while (evtunnel_pass() == 1 && passes < 100) ++passes;
    EXPECT_LT(passes, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
