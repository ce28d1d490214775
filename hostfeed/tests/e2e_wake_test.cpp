// A key or button pressed while the host sleeps wakes it through the USB
// device controller; motion and releases never do, nor does a controller
// without a host attached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;
using State = testbed::DeviceClient::ControllerState;

namespace {

constexpr const char* kWakeLine = "host asleep (testbed_udc.0 ";
// Long enough for several wake checks (every 50 ms of a waiting press).
constexpr Millis kQuietWindow{500};

class FeederWake : public FeederWithForwarder {
protected:
    testbed::DeviceClient& dev() { return feeder_->devices(); }
    // No wake request for the whole window (a check of something that must
    // not happen has to look for a while).
    bool no_wake_for(Millis window) {
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            if (dev().wake_requests() != 0) return false;
            std::this_thread::sleep_for(Millis(20));
        }
        return dev().wake_requests() == 0;
    }
    bool wait_wakes(int count, Millis timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (dev().wake_requests() < count) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(Millis(5));
        }
        return true;
    }
};

TEST_F(FeederWake, AKeyPressWakesTheHostOnceAndArrives) {
    ASSERT_TRUE(dev().suspend_host(true));
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {0x04}));
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {}));
    auto keys = dev().take_reports(0, 2, Millis(3000));
    EXPECT_EQ(bytes_of(keys), (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(dev().wake_requests(), 1);
    EXPECT_TRUE(feeder_->wait_log(kWakeLine, Millis(1000)));
    // Awake now: more typing asks nothing.
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {0x05}));
    EXPECT_EQ(dev().take_reports(0, 1, Millis(3000)).size(), 1u);
    EXPECT_EQ(dev().wake_requests(), 1);
    EXPECT_EQ(count_of(feeder_->log(), kWakeLine), 1u) << feeder_->log();
}

// Each kind of press: a mouse button, a media key, a system key.
TEST_F(FeederWake, ButtonAndMediaPressesWakeTheHostMotionAloneNever) {
    ASSERT_TRUE(dev().suspend_host(true));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(forwarder_->send_frame(MSG_MOUSE, {0x00, 5, 0xFB, 0, 0}));
    EXPECT_TRUE(no_wake_for(kQuietWindow)) << "motion woke the host";
    ASSERT_TRUE(forwarder_->send_frame(MSG_MOUSE, {0x08}));   // side button
    ASSERT_TRUE(wait_wakes(1, Millis(3000))) << feeder_->log();
    // The host got the motion, all of it, and then the click. The motion
    // may come as two reports (the one the sleeping host's write took,
    // then the rest), so the take waits for the click itself.
    std::vector<testbed::GadgetReport> mouse;
    const auto end = std::chrono::steady_clock::now() + Millis(3000);
    while ((mouse.empty() || mouse.back().bytes[0] != 0x08) && std::chrono::steady_clock::now() < end) {
        for (auto& r : dev().take_reports(1, 1, Millis(100))) mouse.push_back(r);
    }
    int x = 0;
    for (const auto& r : mouse) x += int8_t(r.bytes[1]);
    ASSERT_FALSE(mouse.empty());
    EXPECT_EQ(mouse.back().bytes[0], 0x08);
    EXPECT_EQ(x, 100);

    // A media key while asleep; the request waits out the second since the last.
    ASSERT_TRUE(dev().suspend_host(true));
    ASSERT_TRUE(forwarder_->send_frame(MSG_CONSUMER, {0xCD, 0x00}));
    ASSERT_TRUE(wait_wakes(2, Millis(3000))) << feeder_->log();
    EXPECT_EQ(bytes_of(dev().take_reports(2, 1, Millis(3000))), (std::vector<Bytes>{{1, 0xCD, 0, 0, 0, 0, 0}}));
}

TEST_F(FeederWake, AReleaseNeverWakesTheHost) {
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {0xE1}));
    ASSERT_EQ(dev().take_reports(0, 1, Millis(3000)).size(), 1u);
    ASSERT_TRUE(dev().suspend_host(true));
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {}));
    ASSERT_TRUE(forwarder_->send_frame(MSG_MOUSE, {}));
    EXPECT_TRUE(no_wake_for(kQuietWindow));
    // The host wakes by itself: the release is there for it.
    ASSERT_TRUE(dev().suspend_host(false));
    EXPECT_EQ(bytes_of(dev().take_reports(0, 1, Millis(3000))), (std::vector<Bytes>{Bytes(8, 0)}));
    EXPECT_EQ(dev().wake_requests(), 0);
}

// The controller's state says whether a host is there to wake.
TEST_F(FeederWake, OnlyAnAttachedHostIsAskedToWake) {
    const struct {
        State state;
        bool wakes;
    } cases[] = {
        {State::not_attached, false}, {State::powered, false}, {State::suspended, true}, {State::configured, true}};
    int wakes = 0;
    uint8_t key = 0x04;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        ASSERT_TRUE(dev().set_controller_state(c.state));
        ASSERT_TRUE(dev().suspend_host(true));
        ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {key++}));
        if (c.wakes) {
            ++wakes;
            EXPECT_TRUE(wait_wakes(wakes, Millis(3000))) << feeder_->log();
            EXPECT_EQ(dev().take_reports(0, 1, Millis(3000)).size(), 1u);
        } else {
            const auto end = std::chrono::steady_clock::now() + kQuietWindow;
            while (std::chrono::steady_clock::now() < end) {
                ASSERT_EQ(dev().wake_requests(), wakes);
                std::this_thread::sleep_for(Millis(20));
            }
            ASSERT_TRUE(dev().suspend_host(false));
            EXPECT_EQ(dev().take_reports(0, 1, Millis(3000)).size(), 1u);
        }
        EXPECT_EQ(dev().wake_requests(), wakes);
    }
}

// A box without /sys/class/udc (no controller driver loaded, a set-up
// that hides sysfs): a press waiting on a sleeping host is checked once a
// second as ever, not in a loop that never waits.
TEST_F(FeederWake, WithoutTheControllerClassAWaitingPressCostsNoCpu) {
    ASSERT_EQ(feeder_->box().run("rm -rf /sys/class/udc"), 0);
    ASSERT_TRUE(dev().suspend_host(true));
    long before = feeder_->cpu_ticks();
    int64_t started = monotonic_usec();
    // The first report is taken by the write and waits in flight; the
    // second, a press, waits for the host from then on.
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {0x04}));
    ASSERT_TRUE(forwarder_->send_frame(MSG_KEYBOARD, {0x04, 0x05}));
    std::this_thread::sleep_for(Millis(2000));
    double seconds = double(monotonic_usec() - started) / 1e6;
    double share = double(feeder_->cpu_ticks() - before) / double(sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(share, 0.15) << "CPU share of one core while the press waits";
    RecordProperty("cpu_share_percent", std::to_string(int(share * 100)));
    EXPECT_EQ(count_of(feeder_->log(), "/sys/class/udc"), 1u) << "said once for the waiting press";
    // The host wakes by itself: both arrive.
    ASSERT_TRUE(dev().suspend_host(false));
    EXPECT_EQ(dev().take_reports(0, 2, Millis(3000)).size(), 2u);
    EXPECT_EQ(dev().wake_requests(), 0);
}

}  // namespace
