// The real feeder and the host's lock lights: each output report the host
// sends to the keyboard gadget is still logged as it was, and a change of
// its lights goes to every connected forwarder, and to a forwarder that
// connects later at once. Forwarders that only know the original protocol
// (raw frames here, ignoring the unknown type) keep their links.
#include <gtest/gtest.h>

#include <thread>

#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

Bytes lights_frame(uint8_t leds) { return frame_bytes(MSG_HOST_LEDS, {leds, 0, 0, 0, 0, 0, 0, 0}); }

// The n-th frame other than heartbeats that the forwarder got, or nothing.
Bytes other_frame(Forwarder& forwarder, size_t n) {
    std::vector<InputFrame> frames = forwarder.other_frames();
    return n < frames.size() ? bytes_of(frames[n]) : Bytes{};
}

TEST(FeederLeds, HostLightsGoToEveryForwarderOnChangeAndToALateOneAtOnce) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder first(feeder->box(), "127.0.0.1");
    Forwarder second(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(feeder->wait_log("index[1]\n", Millis(2000))) << feeder->log();

    ASSERT_TRUE(feeder->devices().host_output(0, {0x02}));
    ASSERT_TRUE(feeder->wait_log("recv report from KEYBOARD : 02\n", Millis(2000))) << feeder->log();
    for (Forwarder* f : {&first, &second}) {
        ASSERT_TRUE(f->wait_other_frames(1, Millis(2000)));
        EXPECT_EQ(other_frame(*f, 0), lights_frame(0x02));
    }

    // Life from both, so that a slow run is not cut by the heartbeat rule.
    for (Forwarder* f : {&first, &second}) f->send_frame(MSG_ALIVE);

    // The same lights again are logged but not sent; the next change is.
    ASSERT_TRUE(feeder->devices().host_output(0, {0x02}));
    ASSERT_TRUE(feeder->devices().host_output(0, {0x03}));
    ASSERT_TRUE(feeder->wait_log("recv report from KEYBOARD : 03\n", Millis(2000))) << feeder->log();
    EXPECT_EQ(count_of(feeder->log(), "recv report from KEYBOARD : 02\n"), 2u);
    for (Forwarder* f : {&first, &second}) {
        ASSERT_TRUE(f->wait_other_frames(2, Millis(2000)));
        EXPECT_EQ(other_frame(*f, 1), lights_frame(0x03));
        EXPECT_EQ(f->other_frames().size(), 2u);
    }

    for (Forwarder* f : {&first, &second}) f->send_frame(MSG_ALIVE);

    // A forwarder that links after the change learns the lights at once.
    Forwarder late(feeder->box(), "127.0.0.3");
    ASSERT_TRUE(late.wait_other_frames(1, Millis(2000))) << feeder->log();
    EXPECT_EQ(other_frame(late, 0), lights_frame(0x03));
}

TEST(FeederLeds, NothingIsSentBeforeTheHostSpeaksNorForTheMouse) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    ASSERT_TRUE(feeder->devices().host_output(1, {0x01}));
    ASSERT_TRUE(feeder->wait_log("recv report from MOUSE : 01\n", Millis(2000))) << feeder->log();
    // Two heartbeats have come since: the feeder has had its chances.
    int alive = forwarder.alive_frames();
    ASSERT_TRUE(testsupport::wait_until([&] { return forwarder.alive_frames() >= alive + 2; }, Millis(4000)));
    EXPECT_TRUE(forwarder.other_frames().empty());
    forwarder.send_frame(MSG_ALIVE);

    // The host's first report, lights off, is news.
    ASSERT_TRUE(feeder->devices().host_output(0, {0x00}));
    ASSERT_TRUE(forwarder.wait_other_frames(1, Millis(2000))) << feeder->log();
    EXPECT_EQ(other_frame(forwarder, 0), lights_frame(0x00));
}

TEST(FeederLeds, AnOriginalForwarderThatIgnoresTheLightsKeepsItsLink) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    // Its own heartbeat once a second and nothing else, while the host
    // changes its lights every second: the feeder's heartbeat rule would
    // drop it after four unanswered heartbeats.
    for (int second = 0; second < 6; ++second) {
        ASSERT_TRUE(feeder->devices().host_output(0, {uint8_t(second % 2 ? 0x02 : 0x00)}));
        forwarder.send_frame(MSG_ALIVE);
        std::this_thread::sleep_for(Millis(1000));
    }
    EXPECT_FALSE(forwarder.closed_by_feeder()) << feeder->log();
    EXPECT_EQ(count_of(feeder->log(), "close connection"), 0u) << feeder->log();
    EXPECT_GE(forwarder.other_frames().size(), 5u);
    EXPECT_GE(forwarder.alive_frames(), 4);
}

}  // namespace
