// A host that stops taking reports on one gadget (stalled, asleep) holds
// nothing up: the feeder keeps what the gadget cannot take and delivers
// it once the host polls again, while it serves heartbeats, other
// connections and the other gadget as before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "gadget.h"
#include "log_reader.h"

using namespace testsupport;

namespace {


struct StallCase {
    const char* what;
    int stalled;                  // gadget the host stops reading
    uint32_t stalled_type;        // frames for it
    uint32_t other_type;          // frames for the other gadget
};

class FeederStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(FeederStall, NothingWaitsAndTheKeptStateArrivesOnResume) {
    const StallCase& c = GetParam();
    const int other = 1 - c.stalled;
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder busy(feeder->box(), "127.0.0.1");
    Forwarder calm(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(busy.connected());
    ASSERT_TRUE(calm.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
    ASSERT_TRUE(feeder->devices().stall_host(c.stalled, true));

    // For two seconds: a report for the stalled gadget every 20 ms on one
    // connection, one for the other gadget every 100 ms on the other.
    std::vector<int64_t> other_sent;
    int calm_alive_before = calm.alive_frames();
    int64_t end = monotonic_usec() + 2000000;
    int64_t next_busy = monotonic_usec();
    int64_t next_calm = monotonic_usec();
    int sent_motion = 0;
    size_t keys_sent = 0;
    uint8_t last_key = 0;
    uint8_t value = 1;
    while (monotonic_usec() < end) {
        int64_t now = monotonic_usec();
        if (now >= next_busy) {
            if (c.stalled == 0) {
                last_key = uint8_t(4 + value % 20);
                busy.send_frame(MSG_KEYBOARD, {last_key});
                ++keys_sent;
            } else {
                busy.send_frame(MSG_MOUSE, {0x00, 3, 0xFE});
                sent_motion += 3;
            }
            ++value;
            next_busy += 20000;
        }
        if (now >= next_calm) {
            calm.send_frame(c.other_type, {uint8_t(other_sent.size() % 2 ? 0x04 : 0x05), 0x01});
            other_sent.push_back(now);
            next_calm += 100000;
        }
        std::this_thread::sleep_for(Millis(2));
    }

    auto other_reports = feeder->devices().take_reports(other, other_sent.size(), Millis(2000));
    ASSERT_EQ(other_reports.size(), other_sent.size());
    int64_t worst = 0;
    for (size_t i = 0; i < other_sent.size(); ++i) worst = std::max(worst, other_reports[i].t_us - other_sent[i]);
    EXPECT_LT(worst, 100000) << "no write waits for the stalled host";
    EXPECT_GE(calm.alive_frames() - calm_alive_before, 1);
    EXPECT_FALSE(busy.closed_by_feeder());
    EXPECT_FALSE(calm.closed_by_feeder());
    std::string log = feeder->log();
    EXPECT_EQ(log.find("fail to write"), std::string::npos) << "a stall is no failure";

    // The host polls again: what it missed arrives, the newest state last.
    ASSERT_TRUE(feeder->devices().stall_host(c.stalled, false));
    ASSERT_TRUE(testsupport::wait_until([&] { return feeder->devices().pending_reports(c.stalled) > 0; }, Millis(2000)));
    std::this_thread::sleep_for(Millis(300));
    auto kept = feeder->devices().take_reports(c.stalled, 1, Millis(100));
    ASSERT_FALSE(kept.empty());
    if (c.stalled == 0) {
        EXPECT_EQ(kept.back().bytes, (Bytes{0, 0, last_key, 0, 0, 0, 0, 0}));
        // Two seconds of typing fit what is kept: every state arrives (the
        // one in flight when the host stopped may come first).
        EXPECT_GE(kept.size(), keys_sent);
        EXPECT_LE(kept.size(), keys_sent + 1);
    } else {
        int got_x = 0, got_y = 0;
        for (const auto& r : kept) {
            got_x += int8_t(r.bytes[1]);
            got_y += int8_t(r.bytes[2]);
        }
        EXPECT_EQ(got_x, sent_motion);
        EXPECT_EQ(got_y, -2 * sent_motion / 3);
        EXPECT_LT(kept.size(), 10u) << "merged while the host did not poll";
    }
}

INSTANTIATE_TEST_SUITE_P(Gadgets, FeederStall,
                         ::testing::Values(StallCase{"keyboard", 0, MSG_KEYBOARD, MSG_MOUSE},
                                           StallCase{"mouse", 1, MSG_MOUSE, MSG_KEYBOARD}),
                         [](const auto& info) { return std::string(info.param.what); });

// The heartbeat thread releases the keys of a silent forwarder; with the
// keyboard stalled the release is kept, not dropped, and reaches the host
// when it polls again. Heartbeats to the others go on meanwhile.
TEST(FeederStalledRelease, ReleaseOfADroppedForwarderArrivesWhenTheHostPolls) {
    auto feeder = Feeder::start_listening();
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
    EXPECT_GE(steady.alive_frames() - steady_before, 3);
    EXPECT_FALSE(steady.closed_by_feeder());

    ASSERT_TRUE(feeder->devices().stall_host(0, false));
    auto reports = feeder->devices().take_reports(0, 2, Millis(2000));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes, (Bytes{0, 0, 0x04, 0x05, 0, 0, 0, 0}));
    EXPECT_EQ(reports[1].bytes, Bytes(8, 0)) << "the key is not left held";
}

// Before the host configures the gadget every write fails at once; the
// feeder logs it once. A host that configures it only after a longer
// spell than a reset's was away: it gets what is held now, and the keys
// pressed and let go meanwhile are not typed into it later.
TEST(FeederUnconfigured, AHostAwayGetsWhatIsHeldNowOnceItConfigures) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(feeder->devices().set_gadget_configured(gadget, false));
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    for (uint8_t key : {0x04, 0x00, 0x06, 0x00, 0x05}) forwarder.send_frame(MSG_KEYBOARD, {key});
    // A click and a button held, with motion in each state.
    for (uint8_t buttons : {0x01, 0x00, 0x02}) forwarder.send_frame(MSG_MOUSE, {buttons, 2, 0xFF});
    // Volume Up, then Sleep with it, then Mute alone.
    forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00});
    forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00, 0, 0, 0, 0, kSystemSleep});
    forwarder.send_frame(MSG_CONSUMER, {0xE2, 0x00});
    EXPECT_TRUE(feeder->wait_log("fail to write keyboard hid_data", Millis(1000)));
    EXPECT_TRUE(feeder->wait_log("fail to write mouse data", Millis(1000)));
    EXPECT_TRUE(feeder->wait_log("fail to write consumer data", Millis(1000)));
    for (int gadget : {0, 1, 2}) EXPECT_EQ(feeder->devices().pending_reports(gadget), 0u);

    // Away for longer than a reset takes: the spell is the condition.
    std::this_thread::sleep_for(std::chrono::microseconds(kRefusedReplayUs) + Millis(200));
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(feeder->devices().set_gadget_configured(gadget, true));
    auto keys = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].bytes, (Bytes{0, 0, 0x05, 0, 0, 0, 0, 0}));
    auto mouse = feeder->devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(mouse.size(), 1u);
    EXPECT_EQ(mouse[0].bytes, (Bytes{0x02, 6, 0xFD, 0, 0})) << "the button held now, all the motion";
    auto media = feeder->devices().take_reports(2, 2, Millis(2000));
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].bytes, (Bytes{1, 0xE2, 0, 0, 0, 0, 0})) << "Mute held now";
    EXPECT_EQ(media[1].bytes, (Bytes{2, 0})) << "Sleep let go";
    EXPECT_EQ(feeder->devices().take_reports(0, 1, Millis(300)).size(), 0u) << "nothing typed later";
    EXPECT_EQ(feeder->devices().pending_reports(1), 0u) << "no click later";
    EXPECT_EQ(feeder->devices().pending_reports(2), 0u);
    EXPECT_EQ(count_of(feeder->log(), "fail to write keyboard hid_data"), 1u) << "logged once per spell";
    EXPECT_FALSE(forwarder.closed_by_feeder());
}

// Minutes of pointer movement made while the host was away are not played
// into it when it comes back: at most a few polls' worth, in the direction
// it went, with the button held now.
TEST(FeederUnconfigured, AHostAwayGetsAtMostAFewPollsOfMotion) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    ASSERT_TRUE(feeder->devices().set_gadget_configured(1, false));
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    for (int i = 0; i < 100; ++i) forwarder.send_frame(MSG_MOUSE, {0x00, 127, 0x81, 1, 0});
    forwarder.send_frame(MSG_MOUSE, {0x01, 0, 0x81});
    EXPECT_TRUE(feeder->wait_log("fail to write mouse data", Millis(1000)));
    std::this_thread::sleep_for(std::chrono::microseconds(kRefusedReplayUs) + Millis(200));
    ASSERT_TRUE(feeder->devices().set_gadget_configured(1, true));

    ASSERT_TRUE(wait_until([&] { return feeder->devices().pending_reports(1) > 0; }, Millis(2000)));
    // All the feeder will write: its reports follow one another at once.
    auto mouse = feeder->devices().take_reports(1, kMouseAwayReports + 1, Millis(500));
    ASSERT_FALSE(mouse.empty());
    int x = 0, y = 0, wheel = 0;
    for (const auto& r : mouse) {
        EXPECT_EQ(r.bytes[0], 0x01) << "the button held now";
        x += int8_t(r.bytes[1]);
        y += int8_t(r.bytes[2]);
        wheel += int8_t(r.bytes[3]);
    }
    EXPECT_LE(mouse.size(), size_t(kMouseAwayReports));
    EXPECT_EQ(x, 127 * kMouseAwayReports);
    EXPECT_EQ(y, -127 * kMouseAwayReports);
    EXPECT_EQ(wheel, 100) << "within the bound: all of it";
}

// The host resets the device (its own error recovery, a hub after a
// resume) while a key and a button are held: the reset keeps its input
// device and what it holds, and what was typed before it has configured
// the functions again must still reach it, in order, releases included.
TEST(FeederUnconfigured, WhatARefusalDuringAResetHeldBackArrivesAfterIt) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_KEYBOARD, {0xE1, 0x04});
    forwarder.send_frame(MSG_MOUSE, {0x01});
    ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    ASSERT_EQ(feeder->devices().take_reports(1, 1, Millis(2000)).size(), 1u);

    for (int gadget : {0, 1}) ASSERT_TRUE(feeder->devices().set_gadget_configured(gadget, false));
    for (uint8_t key : {0x00, 0x06, 0x00}) forwarder.send_frame(MSG_KEYBOARD, {key});
    forwarder.send_frame(MSG_MOUSE, {0x00, 5, 0xFB});
    ASSERT_TRUE(feeder->wait_log("fail to write mouse data", Millis(2000)));
    for (int gadget : {0, 1}) ASSERT_TRUE(feeder->devices().set_gadget_configured(gadget, true));

    auto keys = feeder->devices().take_reports(0, 3, Millis(2000));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].bytes, Bytes(8, 0)) << "Shift and A let go";
    EXPECT_EQ(keys[1].bytes, (Bytes{0, 0, 0x06, 0, 0, 0, 0, 0})) << "the tap made meanwhile";
    EXPECT_EQ(keys[2].bytes, Bytes(8, 0));
    auto mouse = feeder->devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(mouse.size(), 1u);
    EXPECT_EQ(mouse[0].bytes, (Bytes{0x00, 5, 0xFB, 0, 0})) << "button let go, the motion kept";
}

}  // namespace
