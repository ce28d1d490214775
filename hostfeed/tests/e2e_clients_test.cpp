// The feeder's table of forwarders and its heartbeat, with the real
// program: five places, refusal of a sixth, reuse, heartbeats, dropping a
// silent forwarder and releasing what it held on the host.
#include <gtest/gtest.h>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {


// Keeps forwarders alive with one heartbeat a second while it lives.
class Heartbeats {
public:
    // The thread starts in the constructor's body, when the mutex, the list and the stop flag it
    // uses are already built.
    explicit Heartbeats(std::vector<Forwarder*> forwarders) : forwarders_(std::move(forwarders)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    // The lock is held through the whole round of sending, so once remove() has
                    // returned no send to that forwarder is under way or will follow.
                    std::lock_guard<std::mutex> lock(mu_);
                    for (Forwarder* f : forwarders_) f->send_frame(MSG_ALIVE);
                }
                // The pause of about half a second is cut into 10 ms slices, so the destructor's
                // join does not have to wait out the whole of it.
                for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(Millis(10));
            }
        });
    }
    void add(Forwarder* f) {
        std::lock_guard<std::mutex> lock(mu_);
        forwarders_.push_back(f);
    }
    // Must be called before a listed forwarder is closed or destroyed, because the list holds
    // plain pointers and owns nothing.
    void remove(Forwarder* f) {
        std::lock_guard<std::mutex> lock(mu_);
        std::erase(forwarders_, f);
    }
    ~Heartbeats() {
        stop_ = true;
        // Joining here, before the members are destroyed, keeps the thread from using a list or
        // mutex that is gone.
        thread_.join();
    }

private:
    std::mutex mu_;
    std::vector<Forwarder*> forwarders_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FeederClients, FiveFitASixthIsRefusedAndAFreedIndexIsReused) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    std::vector<std::unique_ptr<Forwarder>> forwarders;
    // Declared after the vector of forwarders, so it is destroyed first and its thread has ended
    // before the forwarders it points to go away.
    Heartbeats heartbeats({});
    for (int i = 0; i < 5; ++i) {
        forwarders.push_back(std::make_unique<Forwarder>(feeder->box(), "127.0.0." + std::to_string(10 + i)));
        ASSERT_TRUE(forwarders.back()->connected());
        heartbeats.add(forwarders.back().get());
        // Waiting for the index before the next one connects fixes which forwarder holds which
        // entry.
        ASSERT_TRUE(feeder->wait_log("index[" + std::to_string(i) + "]\n", Millis(2000)));
        EXPECT_NE(feeder->log().find("connected from host 127.0.0." + std::to_string(10 + i) + ", port " +
                                     std::to_string(forwarders.back()->local_port()) + ". with socket["),
                  std::string::npos);
    }
    EXPECT_NE(feeder->log().find("num_vhid_client 5 "), std::string::npos);

    Forwarder sixth(feeder->box(), "127.0.0.20");
    // The refusal shows as a close after the connection is made, not as a failed connect.
    ASSERT_TRUE(sixth.connected());
    EXPECT_TRUE(sixth.wait_closed(Millis(2000)));
    EXPECT_TRUE(feeder->wait_log("MAX Client number is exeed\n", Millis(1000)));

    // One heartbeat a second to each.
    int before = forwarders[0]->alive_frames();
    std::this_thread::sleep_for(Millis(3000));
    for (auto& f : forwarders) {
        EXPECT_FALSE(f->closed_by_feeder());
    }
    int in_three_seconds = forwarders[0]->alive_frames() - before;
    // Three seconds should bring three heartbeats; one more or less allows for where the passes
    // fall in the interval.
    EXPECT_GE(in_three_seconds, 2);
    EXPECT_LE(in_three_seconds, 4);

    // Taken off the list first, so the thread does not send on a socket that is being closed.
    heartbeats.remove(forwarders[1].get());
    forwarders[1]->close_now();
    // Entry 1 must be free before the next forwarder connects, and this line shows that the feeder
    // has noticed the close.
    ASSERT_TRUE(feeder->wait_log("close connection to 127.0.0.11\n", Millis(2000)));
    Forwarder again(feeder->box(), "127.0.0.21");
    heartbeats.add(&again);
    ASSERT_TRUE(again.connected());
    EXPECT_TRUE(feeder->wait_log("connected from host 127.0.0.21, port " + std::to_string(again.local_port()) +
                                     ". with socket[",
                                 Millis(2000)));
    std::string log = feeder->log();
    size_t at = log.find("connected from host 127.0.0.21");
    ASSERT_NE(at, std::string::npos);
    // The search starts at the new forwarder's line, since index[1] was already logged for the
    // first holder of that entry.
    EXPECT_NE(log.find("index[1]\n", at), std::string::npos);
    // This forwarder was declared after heartbeats and so is destroyed before it; it has to leave
    // the list first.
    heartbeats.remove(&again);
}

// A forwarder that falls silent while holding a key and a mouse button is
// dropped after four heartbeats, and the host sees both released.
TEST(FeederClients, SilentForwarderIsDroppedAndWhatItHeldIsReleased) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    forwarder.send_frame(MSG_MOUSE, {0x01});
    int64_t last_frame = monotonic_usec();
    // Taking the reports of the two presses here means the ones taken after the close can only be
    // the releases.
    ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    ASSERT_EQ(feeder->devices().take_reports(1, 1, Millis(2000)).size(), 1u);

    ASSERT_TRUE(forwarder.wait_closed(Millis(6000)));
    int64_t silent_for = forwarder.closed_at_us() - last_frame;
    // With a pass each second, the fourth comes about 3 s after the last frame if the first
    // follows it at once, and about 4 s after if a pass has just gone by. The bounds add some
    // slack on both sides.
    EXPECT_GE(silent_for, 2800000);
    EXPECT_LE(silent_for, 4700000);
    // Four after its last frame (one more if a pass came before it).
    EXPECT_GE(forwarder.alive_frames(), 4);
    EXPECT_LE(forwarder.alive_frames(), 5);

    auto keys = feeder->devices().take_reports(0, 1, Millis(2000));
    auto buttons = feeder->devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(keys[0].bytes, Bytes(8, 0));
    EXPECT_EQ(buttons[0].bytes, Bytes(5, 0));

    ASSERT_TRUE(feeder->wait_log("disconnect fd=", Millis(1000)));
    std::string log = feeder->log();
    size_t count_at = log.find("vhidSocketTable[0].send_alive_count = 4\n");
    ASSERT_NE(count_at, std::string::npos);
    // Each search starts at the previous match, so the count, the close, the removal and the
    // disconnect must be logged in this order.
    size_t close_at = log.find("close connection to 127.0.0.1\n", count_at);
    ASSERT_NE(close_at, std::string::npos);
    size_t removed_at = log.find("num_vhid_client 0\n", close_at);
    ASSERT_NE(removed_at, std::string::npos);
    EXPECT_NE(log.find("disconnect fd=", removed_at), std::string::npos);
}

TEST(FeederClients, ForwarderSendingOneFrameASecondIsKept) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    for (int second = 0; second < 8; ++second) {
        // Neither type produces a report for the host, yet each counts as a sign of life. Eight
        // seconds is about twice what a silent connection is given.
        forwarder.send_frame(second % 2 ? MSG_ALIVE : MSG_ABSOLUTE);
        std::this_thread::sleep_for(Millis(1000));
    }
    EXPECT_FALSE(forwarder.closed_by_feeder());
    EXPECT_GE(forwarder.alive_frames(), 6);
    EXPECT_EQ(count_of(feeder->log(), "close connection"), 0u);
}

}  // namespace
