// Start-up of the real feeder in a box: the pause, waiting for the gadget
// nodes, the port file and the listener.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// A feeder that died (a crash, an OOM kill) may have left a key held on
// the host, which repeats it until someone lets it go: a feeder started
// while the gadgets are there lets go at once, not after its pause, and
// once only.
TEST(FeederStartup, KeysLeftHeldAreLetGoAtOnceWhenTheGadgetsAreThere) {
    auto feeder = Feeder::start();
    ASSERT_TRUE(feeder);
    int64_t started = monotonic_usec();
    auto keyboard = feeder->devices().take_reports(0, 1, Millis(3000));
    auto mouse = feeder->devices().take_reports(1, 1, Millis(1000));
    ASSERT_EQ(keyboard.size(), 1u);
    ASSERT_EQ(mouse.size(), 1u);
    EXPECT_LT(keyboard.front().t_us - started, 1500000) << "before the start pause";
    EXPECT_EQ(keyboard.front().bytes, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(mouse.front().bytes, std::vector<uint8_t>(5, 0));
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Feeder::kStartPause + Millis(5000)));
    EXPECT_EQ(feeder->devices().take_reports(0, 1, Millis(500)).size(), 0u) << "released once";
    EXPECT_EQ(feeder->devices().take_reports(1, 1, Millis(0)).size(), 0u);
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

// A port that cannot be bound is tried again at each poll, without
// holding the loop: the listener opens within a poll of the port coming
// free, and a stop meanwhile ends the feeder at once.
TEST(FeederStartup, ListenerIsRetriedAtEachPollWhileThePortIsBusy) {
    auto feeder = Feeder::start();
    ASSERT_TRUE(feeder);
    // Another program holds the port (without address reuse) until we let go.
    int holder = feeder->hold_port(Feeder::kPort);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(feeder->wait_log("no listener on port 5000, trying again at the next poll\n", Millis(15000)));
    ASSERT_TRUE(feeder->wait_log("no listener on port 5000, trying again at the next poll\n", Millis(3000), 2));
    // One bind a poll: no retries in between.
    std::string log = feeder->log();
    EXPECT_LE(count_of(log, "make_tcp_server:"), 2 * count_of(log, "no listener on port 5000") + 2);
    close(holder);
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Millis(2500)));
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    EXPECT_TRUE(forwarder.connected());
    EXPECT_TRUE(feeder->wait_log("connected from host 127.0.0.1", Millis(2000)));
}

TEST(FeederStartup, AStopWhileThePortIsBusyEndsTheFeederAtOnce) {
    auto feeder = Feeder::start();
    ASSERT_TRUE(feeder);
    int holder = feeder->hold_port(Feeder::kPort);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(feeder->wait_log("no listener on port 5000, trying again at the next poll\n", Millis(15000)));
    int64_t asked = monotonic_usec();
    int status = feeder->stop(SIGTERM, Millis(3000));
    int64_t took = monotonic_usec() - asked;
    close(holder);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 500000) << "us from the signal to the end";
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
