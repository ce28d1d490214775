// A host that stops taking reports on one gadget costs each report on it a
// bounded wait; the feeder keeps serving heartbeats, other connections and
// the other gadget meanwhile.
#include <gtest/gtest.h>

#include "forwarder.h"

using namespace hostfeed_e2e;

namespace {

std::unique_ptr<Feeder> started_feeder() {
    auto feeder = Feeder::start();
    if (feeder && !feeder->wait_listening(kPort, kStartPause + Millis(5000))) return nullptr;
    return feeder;
}

struct StallCase {
    const char* what;
    int stalled;                  // gadget the host stops reading
    uint32_t stalled_type;        // frames for it
    const char* failure;          // its failure message
    uint32_t other_type;          // frames for the other gadget
};

class FeederStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(FeederStall, OtherGadgetAndHeartbeatsAreStillServed) {
    const StallCase& c = GetParam();
    const int other = 1 - c.stalled;
    auto feeder = started_feeder();
    ASSERT_TRUE(feeder);
    Forwarder busy(feeder->box(), "127.0.0.1");
    Forwarder calm(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(busy.connected());
    ASSERT_TRUE(calm.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
    ASSERT_TRUE(feeder->devices().stall_host(c.stalled, true));

    // For three seconds: a report for the stalled gadget every 50 ms on
    // one connection, one for the other gadget every 250 ms on the other.
    // (Each pass of the main loop takes one frame per connection, and a
    // pass that meets the stall lasts about 100 ms: the other connection is
    // served at up to about ten frames a second meanwhile.)
    std::vector<int64_t> other_sent;
    int calm_alive_before = calm.alive_frames();
    int64_t end = monotonic_us() + 3000000;
    int64_t next_busy = monotonic_us();
    int64_t next_calm = monotonic_us();
    uint8_t value = 1;
    while (monotonic_us() < end) {
        int64_t now = monotonic_us();
        if (now >= next_busy) {
            busy.send_frame(c.stalled_type, {value, value});
            ++value;
            next_busy += 50000;
        }
        if (now >= next_calm) {
            calm.send_frame(c.other_type, {uint8_t(other_sent.size() % 2 ? 0x04 : 0x05), 0x01});
            other_sent.push_back(now);
            next_calm += 250000;
        }
        std::this_thread::sleep_for(Millis(2));
    }

    auto other_reports = feeder->devices().take_reports(other, other_sent.size(), Millis(2000));
    ASSERT_EQ(other_reports.size(), other_sent.size());
    int64_t worst = 0;
    for (size_t i = 0; i < other_sent.size(); ++i) worst = std::max(worst, other_reports[i].t_us - other_sent[i]);
    EXPECT_LT(worst, 700000) << "one stalled report at a time, each given up after about 100 ms";

    EXPECT_GE(calm.alive_frames() - calm_alive_before, 2);
    EXPECT_FALSE(busy.closed_by_feeder());
    EXPECT_FALSE(calm.closed_by_feeder());
    std::string log = feeder->log();
    size_t failures = occurrences(log, c.failure);
    EXPECT_GE(failures, 5u);
    // Each failure waited about 100 ms: three seconds hold at most ~30.
    EXPECT_LE(failures, 34u);

    // Once the host reads again, the next report goes straight through.
    ASSERT_TRUE(feeder->devices().stall_host(c.stalled, false));
    feeder->devices().take_reports(c.stalled, 100, Millis(300));
    int64_t sent = monotonic_us();
    busy.send_frame(c.stalled_type, {0x2A});
    auto after = feeder->devices().take_reports(c.stalled, 1, Millis(2000));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].bytes[c.stalled == 0 ? 2 : 0], 0x2A);
    EXPECT_LT(after[0].t_us - sent, 300000);
}

INSTANTIATE_TEST_SUITE_P(Gadgets, FeederStall,
                         ::testing::Values(StallCase{"keyboard", 0, MSG_KEYBOARD, "fail to write keyboard hid_data",
                                                     MSG_MOUSE},
                                           StallCase{"mouse", 1, MSG_MOUSE, "fail to write mouse data", MSG_KEYBOARD}),
                         [](const auto& info) { return std::string(info.param.what); });

// The heartbeat thread releases the keys of a silent forwarder; with the
// keyboard stalled that release is given up after the bounded wait and the
// heartbeats to the others go on.
TEST(FeederStalledRelease, HeartbeatsGoOnWhileAReleaseWaits) {
    auto feeder = started_feeder();
    ASSERT_TRUE(feeder);
    Forwarder silent(feeder->box(), "127.0.0.1");
    Forwarder steady(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(steady.connected());
    silent.send_frame(MSG_KEYBOARD, {0x04});
    ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    ASSERT_TRUE(feeder->devices().stall_host(0, true));
    silent.send_frame(MSG_KEYBOARD, {0x04, 0x05});   // taken, but the host never polls it away

    std::atomic<bool> stop{false};
    std::thread keep_alive([&] {
        while (!stop) {
            steady.send_frame(MSG_ALIVE);
            std::this_thread::sleep_for(Millis(500));
        }
    });
    int steady_before = steady.alive_frames();
    EXPECT_TRUE(silent.wait_closed(Millis(6000)));
    ASSERT_TRUE(feeder->wait_log("disconnect fd=", Millis(2000)));
    std::this_thread::sleep_for(Millis(2000));
    stop = true;
    keep_alive.join();

    EXPECT_TRUE(feeder->log().find("fail to write keyboard hid_data") != std::string::npos);
    EXPECT_GE(steady.alive_frames() - steady_before, 5);
    EXPECT_FALSE(steady.closed_by_feeder());
}

// Before the host configures the gadget every write fails at once; the
// feeder logs it and carries on.
TEST(FeederUnconfigured, WritesFailAtOnceUntilTheHostConfigures) {
    auto feeder = started_feeder();
    ASSERT_TRUE(feeder);
    ASSERT_TRUE(feeder->devices().set_gadget_configured(0, false));
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    forwarder.send_frame(MSG_MOUSE, {0x01, 0x02});
    EXPECT_EQ(feeder->devices().take_reports(1, 1, Millis(2000)).size(), 1u);
    EXPECT_TRUE(feeder->wait_log("fail to write keyboard hid_data", Millis(1000)));

    ASSERT_TRUE(feeder->devices().set_gadget_configured(0, true));
    forwarder.send_frame(MSG_KEYBOARD, {0x05});
    auto reports = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bytes, (Bytes{0, 0, 0x05, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(forwarder.closed_by_feeder());
}

}  // namespace
