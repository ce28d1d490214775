// Start-up of the real feeder in a box: the pause, waiting for the gadget
// nodes, the port file and the listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

TEST(FeederStartup, PausesThenWaitsForEachGadgetThenForThePortFile) {
    Feeder::Options options;
    options.port_file = "";
    options.gadgets_present = false;
    auto feeder = Feeder::start(options);
    ASSERT_TRUE(feeder);
    int64_t started = monotonic_usec();
    ASSERT_TRUE(feeder->wait_log("hostfeed(Encoder)\n", Millis(2000)));

    // Nothing is tried during the five-second pause.
    ASSERT_TRUE(feeder->wait_log("fail to open /dev/hidg0\n", Millis(8000)));
    int64_t first_try = monotonic_usec() - started;
    EXPECT_GE(first_try, 4800000);
    EXPECT_NE(feeder->log().find("[DBG] open_hidg:"), std::string::npos);
    // About once a second while the node is missing.
    ASSERT_TRUE(feeder->wait_log("fail to open /dev/hidg0\n", Millis(4000), 3));
    EXPECT_LE(count_of(feeder->log(), "fail to open /dev/hidg0\n"), 5u);
    EXPECT_EQ(count_of(feeder->log(), "fail to open /dev/hidg1\n"), 0u) << "mouse is tried only after the keyboard";

    ASSERT_TRUE(feeder->devices().set_gadget_present(0, true));
    ASSERT_TRUE(feeder->wait_log("fail to open /dev/hidg1\n", Millis(3000), 2));
    size_t keyboard_tries = count_of(feeder->log(), "fail to open /dev/hidg0\n");
    ASSERT_TRUE(feeder->devices().set_gadget_present(1, true));

    // Without a port file there is no listener; within a second of the
    // file appearing there is one.
    std::this_thread::sleep_for(Millis(2500));
    EXPECT_FALSE(feeder->listening(Feeder::kPort));
    EXPECT_EQ(count_of(feeder->log(), "fail to open /dev/hidg0\n"), keyboard_tries);
    ASSERT_TRUE(feeder->box().write_file("/tmp/.vhid_port", "5000\r\n"));
    int64_t written = monotonic_usec();
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Millis(3000)));
    EXPECT_LT(monotonic_usec() - written, 1800000);   // one poll interval, and some slack
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    EXPECT_TRUE(forwarder.connected());
    EXPECT_TRUE(feeder->wait_log("connected from host 127.0.0.1, port " + std::to_string(forwarder.local_port()) +
                                     ". with socket[",
                                 Millis(2000)));
}

TEST(FeederStartup, PortFileWithoutANumberIsReadAgainAndLaterChangesAreIgnored) {
    Feeder::Options options;
    options.port_file = "abc";
    auto feeder = Feeder::start(options);
    ASSERT_TRUE(feeder);
    std::this_thread::sleep_for(Feeder::kStartPause + Millis(2000));
    EXPECT_FALSE(feeder->listening(Feeder::kPort));

    ASSERT_TRUE(feeder->box().write_file("/tmp/.vhid_port", "5000\n"));
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Millis(2500)));

    ASSERT_TRUE(feeder->box().write_file("/tmp/.vhid_port", "5001\n"));
    std::this_thread::sleep_for(Millis(2500));
    EXPECT_FALSE(feeder->listening(5001));
    EXPECT_TRUE(feeder->listening(Feeder::kPort));
}

// A port that cannot be bound costs the bind retries; the listener is
// opened again at a later poll once the port is free.
TEST(FeederStartup, ListenerIsRetriedWhileThePortIsBusy) {
    auto feeder = Feeder::start();
    ASSERT_TRUE(feeder);
    // Another program holds the port (without address reuse) until we let go.
    int holder = feeder->hold_port(Feeder::kPort);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(feeder->wait_log("no listener on port 5000, trying again at the next poll\n", Millis(25000)));
    EXPECT_GE(count_of(feeder->log(), "make_tcp_server:"), 12u);
    close(holder);
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Millis(15000)));
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    EXPECT_TRUE(forwarder.connected());
    EXPECT_TRUE(feeder->wait_log("connected from host 127.0.0.1", Millis(2000)));
}

TEST(FeederStartup, HostOutputReportsAreLogged) {
    auto feeder = Feeder::start();
    ASSERT_TRUE(feeder);
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Feeder::kStartPause + Millis(5000)));
    ASSERT_TRUE(feeder->devices().host_output(0, {0x02}));
    ASSERT_TRUE(feeder->wait_log("recv report from KEYBOARD : 02\n", Millis(2000)));
    ASSERT_TRUE(feeder->devices().host_output(1, {0x01, 0xff}));
    ASSERT_TRUE(feeder->wait_log("recv report from MOUSE : 01 ff\n", Millis(2000)));
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(count_of(feeder->log(), "recv report from KEYBOARD : 02\n"), 1u);
    EXPECT_TRUE(feeder->running());
}

}  // namespace
