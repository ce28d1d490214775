// The heartbeat: MSG_ALIVE frames on the link, the count of unanswered
// heartbeats and the request to rebuild, and the frame dispatcher.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "heartbeat.h"
#include "isolation.h"
#include "link.h"
#include "log_capture.h"
#include "log_reader.h"
#include "partner.h"

namespace {

using testsupport::count_of;
using testsupport::logged;

// Drives the heartbeat code over a local socket pair: one end is given to the functions under
// test, the other is read to see which frames left. The counting tests call alive_thread_step
// directly, so they need no waiting, and one test runs the real thread. link_sock,
// send_alive_count and reconnect_request are shared with that thread, so each test starts by
// resetting the state and ends by taking the link away.
const uint8_t kAliveWire[16] = {0xFF, 0xF6, 0xFF, 0xFA, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::capture_log();
        init_link_state();
        send_alive_count.store(0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        partner_ = fds[1];
    }
    // The link is taken away before the descriptors close, since a closed number can be handed out
    // again and a later heartbeat would go to an unrelated socket.
    void TearDown() override {
        link_sock.store(-1);
        if (ours_ >= 0) close(ours_);
        if (partner_ >= 0) close(partner_);
    }
    // Drains the partner end without blocking and stops at the first read that is not a whole
    // frame. The strings are built with an explicit length because the frame contains zero bytes.
    int frames_waiting() {
        uint8_t frame[16];
        int n = 0;
        while (recv(partner_, frame, sizeof frame, MSG_DONTWAIT) == 16) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 16),
                      std::string(reinterpret_cast<const char*>(kAliveWire), 16));
            ++n;
        }
        return n;
    }
    int ours_ = -1;
    int partner_ = -1;
};

TEST_F(HeartbeatTest, SendAliveSendsTheAliveFrame) {
    EXPECT_EQ(send_alive(-1), 0);
    EXPECT_EQ(send_alive(ours_), 1);
    EXPECT_EQ(frames_waiting(), 1);
}

TEST_F(HeartbeatTest, SendAliveToAGonePeerFailsWithoutEndingTheProcess) {
    close(partner_);
    partner_ = -1;
    EXPECT_EQ(send_alive(ours_), 0);   // EPIPE, and no SIGPIPE
    EXPECT_EQ(send_alive(ours_), 0);
}

TEST_F(HeartbeatTest, SendAliveNeverWaitsOnAFullSocket) {
    int size = 4096;
    // Nobody reads the partner end, so a small send buffer fills soon and send_alive must return 0
    // instead of waiting. The million limit stops the loop should that never happen.
    setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (send_alive(ours_) == 1 && sent < 1'000'000) ++sent;
    EXPECT_LT(sent, 1'000'000) << "the send buffer never filled";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HeartbeatTest, TheSixthUnansweredHeartbeatRequestsARebuild) {
    link_sock.store(ours_);
    for (int i = 1; i <= kAliveLimit; ++i) {
        alive_thread_step();
        EXPECT_EQ(send_alive_count.load(), i);
        EXPECT_EQ(reconnect_request.load(), 0);
    }
    alive_thread_step();
    EXPECT_EQ(reconnect_request.load(), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    EXPECT_EQ(frames_waiting(), kAliveLimit + 1);
    std::string log = logged();
    EXPECT_NE(log.find("[DBG] do_alive_thread_DEC:"), std::string::npos);
    EXPECT_EQ(count_of(log, "send_alive_count=6\n"), 1u) << log;
}

TEST_F(HeartbeatTest, FailedSendsStillCount) {
    link_sock.store(ours_);
    close(partner_);
    partner_ = -1;
    // With the partner closed no send succeeds, yet the count advances: a dead link must lead to a
    // rebuild too.
    for (int i = 0; i < 16; ++i) alive_thread_step();
    EXPECT_EQ(reconnect_request.load(), 1);
}

TEST_F(HeartbeatTest, NoLinkNoHeartbeatAndNoCount) {
    // A count left from an earlier link is dropped while there is none, so the next link does not
    // start part of the way to a rebuild.
    send_alive_count.store(9);
    alive_thread_step();
    EXPECT_EQ(send_alive_count.load(), 0);
    EXPECT_EQ(frames_waiting(), 0);
}

TEST_F(HeartbeatTest, EveryReceivedFrameResetsTheCount) {
    const struct {
        uint32_t type;
        bool unknown;
    } cases[] = {{MSG_ALIVE, false}, {MSG_MOUSE, true}, {MSG_ABSOLUTE, true}, {MSG_KEYBOARD, true},
                 {19, true},         {0, true}};
    for (const auto& c : cases) {
        InputFrame frame;
        build_frame(&frame, c.type, nullptr);
        // Starting from 12 makes the reset visible. Even a type logged as unknown proves that the
        // peer is alive.
        send_alive_count.store(12);
        proc_dec_msg(ours_, frame);
        EXPECT_EQ(send_alive_count.load(), 0) << c.type;
        std::string line = "RECV Unknown packet(" + std::to_string(c.type) + ")\n";
        EXPECT_EQ(count_of(logged(), line), c.unknown ? 1u : 0u) << c.type;
    }
    EXPECT_EQ(frames_waiting(), 0) << "a heartbeat is never answered";
}

TEST_F(HeartbeatTest, ThreadSendsOncePerSecondWhileLinked) {
    link_sock.store(ours_);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, do_alive_thread_DEC, nullptr), 0);
    pthread_detach(thread);
    int frames = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            frames += frames_waiting();
            return frames >= 3;
        },
        std::chrono::seconds(6)));
    auto took = std::chrono::steady_clock::now() - start;
    // Three frames span two intervals of about a second, so 1.8 seconds leaves some slack for
    // timing.
    EXPECT_GE(took, std::chrono::milliseconds(1800)) << "about one per second, not faster";
    // The thread lives on until the test process ends; take the link away
    // so that it only idles.
    link_sock.store(-1);
}

}  // namespace
