// The link's outbound path on a socket pair: frames always whole and in
// order whatever the socket takes, what a full socket cannot take kept
// (motion merged, button and keyboard changes in order, bounded with the
// newest kept), and the heartbeat never inside another frame.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frames.h"
#include "link.h"
#include "outbox.h"

namespace {

using testsupport::Bytes;

// The seam: how many bytes the next sends may take (-1: all they are given;
// 0: the socket is full, EAGAIN).
int take_next = -1;
int take_after = -1;

ssize_t limited_send(int sock, const void* bytes, size_t length, int flags) {
    int allowed = take_next;
    take_next = take_after;
    if (allowed == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = allowed < 0 ? length : std::min(length, static_cast<size_t>(allowed));
    return send(sock, bytes, n, flags);
}

struct Mouse {
    uint8_t buttons;
    int x, y, wheel;
    int hwheel = 0;
};

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock_ = fds[0];
        partner_ = fds[1];
        take_next = take_after = -1;
        set_outbox_send(limited_send);
        outbox_clear();
    }
    void TearDown() override {
        set_outbox_send(nullptr);
        outbox_clear();
        close(sock_);
        if (partner_ >= 0) close(partner_);
    }
    int flush() {
        std::lock_guard<std::mutex> hold(link_close_lock);
        return outbox_flush(sock_);
    }
    int alive() {
        std::lock_guard<std::mutex> hold(link_close_lock);
        return outbox_send_alive(sock_);
    }
    static void keep(uint32_t type, const Bytes& payload) {
        uint8_t bytes[kPayloadBytes] = {};
        std::copy(payload.begin(), payload.end(), bytes);
        std::lock_guard<std::mutex> hold(link_close_lock);
        outbox_keep(type, bytes);
    }
    static void keep_mouse(const Mouse& m) {
        keep(MSG_MOUSE, {m.buttons, uint8_t(int8_t(m.x)), uint8_t(int8_t(m.y)), uint8_t(int8_t(m.wheel)),
                         uint8_t(int8_t(m.hwheel))});
    }
    std::string received() {
        std::string bytes;
        char buf[4096];
        long n;
        while ((n = recv(partner_, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes.append(buf, static_cast<size_t>(n));
        return bytes;
    }
    // The stream cut into frames; every one must start with the magic.
    std::vector<InputFrame> frames() {
        std::string bytes = received();
        EXPECT_EQ(bytes.size() % kFrameBytes, 0u) << "whole frames only";
        std::vector<InputFrame> out;
        for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
            InputFrame f;
            std::memcpy(&f, bytes.data() + at, kFrameBytes);
            EXPECT_EQ(frame_magic(f), startOfMessage) << "frame " << at / kFrameBytes << " is off its boundary";
            out.push_back(f);
        }
        return out;
    }
    static std::string as_text(const std::vector<InputFrame>& list) {
        std::string text;
        for (const InputFrame& f : list) text += testsupport::hex(f) + "\n";
        return text;
    }
    int sock_ = -1;
    int partner_ = -1;
};

std::string frames_text(const std::vector<Bytes>& list, uint32_t type) {
    std::string text;
    for (const Bytes& payload : list) text += testsupport::hex(testsupport::frame_of(type, payload)) + "\n";
    return text;
}

TEST_F(OutboxTest, AFramePartlyTakenIsFinishedBeforeAnythingElse) {
    const Bytes first = {4, 0xE1}, second = {5};
    for (int taken : {1, 8, 15, 16, 17, 31}) {
        SCOPED_TRACE(taken);
        take_next = taken;
        take_after = 0;   // then the socket is full for a while
        keep(MSG_KEYBOARD, first);
        keep(MSG_KEYBOARD, second);
        EXPECT_EQ(flush(), 0) << "the rest waits for the socket";
        EXPECT_EQ(alive(), 0) << "no heartbeat while a frame is unfinished";
        take_next = take_after = -1;
        EXPECT_EQ(flush(), 1);
        EXPECT_EQ(as_text(frames()), frames_text({first, second}, MSG_KEYBOARD));
    }
}

TEST_F(OutboxTest, AHeartbeatGoesOutOnlyWhenNothingWaits) {
    EXPECT_EQ(alive(), 1);
    keep(MSG_KEYBOARD, {4});
    EXPECT_EQ(alive(), 0);
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(alive(), 1);
    EXPECT_EQ(as_text(frames()), frames_text({{}}, MSG_ALIVE) + frames_text({{4}}, MSG_KEYBOARD) +
                                     frames_text({{}}, MSG_ALIVE));
    // A heartbeat the socket took in part is finished before the next frame.
    take_next = 5;
    take_after = 0;
    EXPECT_EQ(alive(), 1);
    keep(MSG_KEYBOARD, {});
    take_next = take_after = -1;
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(as_text(frames()), frames_text({{}}, MSG_ALIVE) + frames_text({{}}, MSG_KEYBOARD));
}

// A partner that stops reading: nothing is lost, motion is merged, button
// changes and keyboard states keep their order.
TEST_F(OutboxTest, WhatAFullSocketCannotTakeIsKeptMergedAndInOrder) {
    take_next = take_after = 0;
    keep(MSG_KEYBOARD, {0xE1});
    for (int i = 0; i < 200; ++i) keep_mouse({0, 5, 0, 0});
    keep_mouse({1, 0, 0, 0});
    for (int i = 0; i < 100; ++i) keep_mouse({1, 3, -2, 1, -4});
    keep(MSG_CONSUMER, {0xE9, 0x00});
    keep(MSG_KEYBOARD, {4, 0xE1});
    keep_mouse({0, -1, 0, 0});
    keep(MSG_KEYBOARD, {});
    EXPECT_EQ(flush(), 0);
    take_next = take_after = -1;
    EXPECT_EQ(flush(), 1);

    std::vector<InputFrame> got = frames();
    // Frames of one kind in a row fold into one entry of the summary.
    std::vector<std::string> summary;
    int x = 0, y = 0, wheel = 0, hwheel = 0;
    for (const InputFrame& f : got) {
        uint32_t type = frame_type(f);
        if (type == MSG_MOUSE) {
            for (int i = 1; i <= 4; ++i) EXPECT_NE(f.payload[i], 0x80) << "never beyond -127";
            x += int8_t(f.payload[1]);
            y += int8_t(f.payload[2]);
            wheel += int8_t(f.payload[3]);
            hwheel += int8_t(f.payload[4]);
            std::string entry = "buttons " + std::to_string(f.payload[0]);
            if (summary.empty() || summary.back().rfind(entry, 0) != 0) summary.push_back(entry);
            continue;
        }
        summary.push_back((type == MSG_CONSUMER ? "media " : "keys ") +
                          testsupport::hex(Bytes(f.payload.begin(), f.payload.begin() + 2)));
    }
    EXPECT_EQ(x, 200 * 5 + 100 * 3 - 1);
    EXPECT_EQ(y, 100 * -2);
    EXPECT_EQ(wheel, 100);
    EXPECT_EQ(hwheel, 100 * -4);
    EXPECT_EQ(summary, (std::vector<std::string>{"keys e1 00", "buttons 0", "buttons 1", "media e9 00", "keys 04 e1",
                                                 "buttons 0", "keys 00 00"}));
    EXPECT_LE(got.size(), 20u) << "motion merged, not one frame per report";
}

// A partner that never reads again: the room is bounded, the newest state
// of each kind always kept and the motion never lost.
TEST_F(OutboxTest, AFullRoomGivesWayOldestFirstAndKeepsTheNewest) {
    take_next = take_after = 0;
    const int states = kOutboxReports + 100;
    for (int i = 1; i <= states; ++i) {
        keep(MSG_KEYBOARD, {uint8_t(i & 0xFF), uint8_t(i >> 8)});
        keep_mouse({uint8_t(i & 1), 1, 0, 0});
    }
    take_next = take_after = -1;
    EXPECT_EQ(flush(), 1);
    std::vector<InputFrame> got = frames();
    EXPECT_LE(got.size(), static_cast<size_t>(kOutboxReports + 8));
    int last_state = 0, x = 0;
    InputFrame last_mouse{};
    for (const InputFrame& f : got) {
        if (frame_type(f) == MSG_KEYBOARD) {
            int state = f.payload[0] | f.payload[1] << 8;
            EXPECT_GT(state, last_state) << "in order";
            last_state = state;
        } else {
            x += int8_t(f.payload[1]);
            last_mouse = f;
        }
    }
    EXPECT_EQ(last_state, states) << "the newest keyboard state";
    EXPECT_EQ(last_mouse.payload[0], states & 1) << "the newest buttons";
    EXPECT_EQ(x, states) << "no motion lost";
}

TEST_F(OutboxTest, AFailedSocketSaysSoAndClearingForgetsEverything) {
    keep(MSG_KEYBOARD, {4});
    outbox_clear();
    EXPECT_FALSE(outbox_pending());
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(received(), "");

    close(partner_);
    partner_ = -1;
    keep(MSG_KEYBOARD, {4});
    EXPECT_EQ(flush(), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
