// The link's outbound path on a socket pair: frames always whole and in
// order whatever the socket takes, what a full socket cannot take kept
// (motion merged, button and keyboard changes in order, bounded: motion
// gives way, a change never), and the heartbeat never inside another frame.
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
    static int keep(uint32_t type, const Bytes& payload) {
        uint8_t bytes[kPayloadBytes] = {};
        std::copy(payload.begin(), payload.end(), bytes);
        std::lock_guard<std::mutex> hold(link_close_lock);
        return outbox_keep(type, bytes);
    }
    static int keep_mouse(const Mouse& m) {
        return keep(MSG_MOUSE, {m.buttons, uint8_t(int8_t(m.x)), uint8_t(int8_t(m.y)), uint8_t(int8_t(m.wheel)),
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

// Typing with the mouse moving while the partner takes nothing: the room
// fills with keyboard states between mouse reports. Motion gives way, so
// every press of the text is sent, in order, and the motion is exact.
TEST_F(OutboxTest, TypingDuringAStallKeepsEveryKeyAndAllTheMotion) {
    const std::string text =
        "the quick brown fox jumps over the lazy dog and the quick brown fox jumps over the lazy dog again";
    take_next = take_after = 0;
    for (char c : text) {
        uint8_t usage = c == ' ' ? 0x2C : uint8_t(4 + (c - 'a'));
        keep(MSG_KEYBOARD, {usage});
        keep_mouse({0, 100, -3, 0});
        keep(MSG_KEYBOARD, {});
        keep_mouse({0, 100, -3, 1});
    }
    EXPECT_GT(text.size() * 4, static_cast<size_t>(kOutboxReports) + kWireFrames) << "the room does fill";
    EXPECT_EQ(flush(), 0);
    take_next = take_after = -1;
    EXPECT_EQ(flush(), 1);

    std::string pressed;
    int x = 0, y = 0, wheel = 0;
    for (const InputFrame& f : frames()) {
        if (frame_type(f) == MSG_MOUSE) {
            x += int8_t(f.payload[1]);
            y += int8_t(f.payload[2]);
            wheel += int8_t(f.payload[3]);
        } else if (f.payload[0] != 0) {
            pressed += f.payload[0] == 0x2C ? ' ' : char('a' + (f.payload[0] - 4));
        }
    }
    EXPECT_EQ(pressed, text);
    const int reports = static_cast<int>(text.size()) * 2;
    EXPECT_EQ(x, reports * 100) << "beyond one frame's range, carried in further frames";
    EXPECT_EQ(y, reports * -3);
    EXPECT_EQ(wheel, reports / 2);
}

// Motion with unchanged buttons merges when the room is full, never across
// a button change: a shift-click's press stays between Shift's press and
// release, made where it was made (the drag's motion merged into motion,
// not into the press), and the motion on either side of a button change
// stays there.
TEST_F(OutboxTest, MergedMotionKeepsItsPlaceAgainstButtonAndKeyChanges) {
    take_next = take_after = 0;
    keep(MSG_KEYBOARD, {0xE1});
    keep_mouse({1, 0, 0, 0});
    keep(MSG_KEYBOARD, {});
    const int drags = 200;   // more reports than the room, fewer key changes
    for (int i = 0; i < drags; ++i) {
        keep_mouse({1, 2, 0, 0});
        keep(MSG_KEYBOARD, {uint8_t(i % 2 == 0 ? 4 : 0)});
    }
    keep_mouse({0, 0, 0, 0});
    keep_mouse({0, -1, 0, 0});
    take_next = take_after = -1;
    EXPECT_EQ(flush(), 1);

    // Shift, the first release of all keys, and each change of the buttons.
    std::vector<std::string> summary;
    int drag = 0, after = 0, keys = 0, last_buttons = 0, press_motion = -1;
    for (const InputFrame& f : frames()) {
        if (frame_type(f) == MSG_KEYBOARD) {
            if (f.payload[0] == 0xE1) summary.push_back("shift");
            if (f.payload[0] == 0 && summary.size() == 2) summary.push_back("up");
            keys += f.payload[0] == 4;
            continue;
        }
        (f.payload[0] == 1 ? drag : after) += int8_t(f.payload[1]);
        if (f.payload[0] == 1 && press_motion < 0) press_motion = int8_t(f.payload[1]);
        if (f.payload[0] != last_buttons) summary.push_back("buttons " + std::to_string(f.payload[0]));
        last_buttons = f.payload[0];
    }
    EXPECT_EQ(keys, drags / 2) << "every key press";
    EXPECT_EQ(drag, 2 * drags);
    EXPECT_EQ(after, -1);
    EXPECT_EQ(press_motion, 0) << "the press where it was made";
    EXPECT_EQ(summary, (std::vector<std::string>{"shift", "buttons 1", "up", "buttons 0"}));
}

// A room full of key and button changes has nothing that may give way: the
// outbox says so, and what it kept is left whole, with no hole in it.
TEST_F(OutboxTest, ARoomFullOfChangesRefusesRatherThanLeaveAHole) {
    const struct {
        const char* what;
        bool buttons;   // key changes alternate with button changes
    } cases[] = {{"key changes", false}, {"key and button changes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        outbox_clear();
        take_next = take_after = 0;
        const int kept = kWireFrames + kOutboxReports;
        for (int i = 0; i < kept; ++i) {
            if (c.buttons && i % 2 == 1) {
                EXPECT_EQ(keep_mouse({uint8_t(i % 4 == 1 ? 1 : 0), 1, 0, 0}), 1);
            } else {
                EXPECT_EQ(keep(MSG_KEYBOARD, {uint8_t(i & 0xFF), uint8_t(i >> 8)}), 1);
            }
            if (i + 1 == kWireFrames) {
                EXPECT_EQ(flush(), 0) << "the wire holds its share";
            }
        }
        EXPECT_EQ(keep(MSG_KEYBOARD, {0xEE}), 0);
        EXPECT_EQ(keep(MSG_CONSUMER, {0xE9}), 0);
        EXPECT_EQ(keep_mouse({0xEE, 0, 0, 0}), 0) << "a button change too";
        // Motion with the last kept buttons still finds its place.
        if (c.buttons) {
            EXPECT_EQ(keep_mouse({0, 5, 0, 0}), 1);
        }
        take_next = take_after = -1;
        EXPECT_EQ(flush(), 1);
        // Each frame as the state it carries: k<number> or b<buttons>.
        // (Appended piece by piece: GCC 12's -Wrestrict misreads a
        // literal + std::string at -O3.)
        std::string expected, got;
        auto state = [](std::string* out, char kind, int value) {
            out->push_back(kind);
            out->append(std::to_string(value));
            out->push_back(' ');
        };
        for (int i = 0; i < kept; ++i) {
            bool button = c.buttons && i % 2 == 1;
            if (button) {
                state(&expected, 'b', i % 4 == 1 ? 1 : 0);
            } else {
                state(&expected, 'k', i);
            }
        }
        int x = 0;
        for (const InputFrame& f : frames()) {
            if (frame_type(f) == MSG_MOUSE) {
                state(&got, 'b', f.payload[0]);
                x += int8_t(f.payload[1]);
            } else {
                state(&got, 'k', f.payload[0] | f.payload[1] << 8);
            }
        }
        EXPECT_EQ(got, expected) << "in order, none missing";
        EXPECT_EQ(x, c.buttons ? kept / 2 + 5 : 0);
    }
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
