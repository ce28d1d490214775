// The held-key rule with the real feeder, played against by raw frames: a
// forwarder that has sent MSG_KEYS_HELD and then falls silent while it
// holds a key that repeats has that key let go on the host soon after its
// last frame (modifiers and buttons kept), and a late report of the same
// hold does not press it again. A forwarder that never sends the type is
// served exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

constexpr int kKeyboard = 0;
constexpr int kMouse = 1;
constexpr int kMedia = 2;
constexpr uint8_t kUsageA = 0x04;
constexpr uint8_t kLeftShift = 0xE1;
constexpr int64_t kLimitMs = kHeldSilenceLimitUs / 1000;
// How late the release may come past the limit on a loaded machine or
// under a sanitizer: still well short of a host's 250 ms repeat delay
// counted from the press.
constexpr int64_t kLateMs = 150;

const auto kb = keyboard_report;

struct SilenceCase {
    const char* what;
    int gadget;
    uint32_t type;      // the frame that holds the key
    Bytes payload;
    Bytes held;         // the host's report while it is held
    Bytes after;        // the host's report once the rule let go
};

class FeederSilence : public ::testing::TestWithParam<SilenceCase> {
protected:
    void SetUp() override {
        feeder_ = Feeder::start_listening();
        ASSERT_TRUE(feeder_);
    }
    std::unique_ptr<Feeder> feeder_;
};

// Held, then silence: one release of what repeats, no earlier than the
// limit after the last frame and not much later.
TEST_P(FeederSilence, ASilentForwarderHasItsRepeatingKeysLetGo) {
    const SilenceCase& c = GetParam();
    Forwarder forwarder(feeder_->box(), "127.0.0.10");
    ASSERT_TRUE(forwarder.connected());
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYS_HELD));
    ASSERT_TRUE(forwarder.send_frame(c.type, c.payload));
    int64_t last_frame_us = monotonic_usec();
    auto pressed = feeder_->devices().take_reports(c.gadget, 1, Millis(3000));
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].bytes, c.held);

    auto released = feeder_->devices().take_reports(c.gadget, 1, Millis(kLimitMs + 2000));
    ASSERT_EQ(released.size(), 1u) << feeder_->log();
    EXPECT_EQ(released[0].bytes, c.after);
    int64_t after_ms = (released[0].t_us - last_frame_us) / 1000;
    EXPECT_GE(after_ms, kLimitMs) << "never before the limit";
    EXPECT_LT(after_ms, kLimitMs + kLateMs);
    EXPECT_TRUE(feeder_->wait_log("no frame from 127.0.0.10 for ", Millis(1000))) << feeder_->log();
    EXPECT_TRUE(forwarder.send_frame(MSG_ALIVE));
    EXPECT_TRUE(feeder_->devices().take_reports(c.gadget, 1, Millis(400)).empty()) << "one release, nothing else";
    EXPECT_EQ(count_of(feeder_->log(), "no frame from 127.0.0.10 for "), 1u) << "logged once for the spell";
}

// Media usages as the forwarder's frame carries them: little-endian words.
const Bytes kVolumeUp = {0xE9, 0x00};
const Bytes kPowerBit = {0, 0, 0, 0, 0, 0, kSystemPower};

INSTANTIATE_TEST_SUITE_P(
    Cases, FeederSilence,
    ::testing::Values(SilenceCase{"a letter", kKeyboard, MSG_KEYBOARD, {kUsageA}, kb(0, {kUsageA}), kb(0, {})},
                      SilenceCase{"Shift and a letter: Shift stays", kKeyboard, MSG_KEYBOARD, {kLeftShift, kUsageA},
                                  kb(0x02, {kUsageA}), kb(0x02, {})},
                      SilenceCase{"a media key", kMedia, MSG_CONSUMER, kVolumeUp, {1, 0xE9, 0, 0, 0, 0, 0},
                                  {1, 0, 0, 0, 0, 0, 0}},
                      SilenceCase{"the Power key", kMedia, MSG_CONSUMER, kPowerBit, {2, kSystemPower}, {2, 0}}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

TEST(FeederSilenceRule, ALetGoKeyIsPressedAgainOnlyByANewPress) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.10");
    ASSERT_TRUE(forwarder.connected());
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYS_HELD));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kLeftShift, kUsageA}));
    auto reports = feeder->devices().take_reports(kKeyboard, 2, Millis(kLimitMs + 3000));
    ASSERT_EQ(bytes_of(reports), (std::vector<Bytes>{kb(0x02, {kUsageA}), kb(0x02, {})})) << feeder->log();

    // The stalled reports of the same hold: the letter stays up.
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYS_HELD));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kLeftShift, kUsageA}));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kLeftShift, kUsageA, 0x05}));
    // The user lets go of Shift, then of the letter, and presses it anew.
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kUsageA, 0x05}));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {0x05}));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {}));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kUsageA}));
    ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {}));
    // Read in one pass, the late list without the letter and the next one
    // are the same state: the host may get it once or twice.
    std::vector<Bytes> got = bytes_of(feeder->devices().take_reports(kKeyboard, 6, Millis(3000)));
    for (const Bytes& more : bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(300)))) got.push_back(more);
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, (std::vector<Bytes>{kb(0x02, {}), kb(0x02, {0x05}), kb(0, {0x05}), kb(0, {}), kb(0, {kUsageA}),
                                       kb(0, {})}))
        << "a key pressed after the silence is typed; the old hold never again";
}

// The forwarder's link ends after the rule let a key go, and its next link
// says at once what is held: the letter still held since the silence
// stays up; another forwarder's link is not held to it; a new press of
// the letter types it.
TEST(FeederSilenceRule, ALetGoKeyStaysUpOnTheForwardersNextLink) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    {
        Forwarder forwarder(feeder->box(), "127.0.0.10");
        ASSERT_TRUE(forwarder.connected());
        ASSERT_TRUE(forwarder.send_frame(MSG_KEYS_HELD));
        ASSERT_TRUE(forwarder.send_frame(MSG_KEYBOARD, {kUsageA}));
        auto reports = feeder->devices().take_reports(kKeyboard, 2, Millis(kLimitMs + 3000));
        ASSERT_EQ(bytes_of(reports), (std::vector<Bytes>{kb(0, {kUsageA}), kb(0, {})})) << feeder->log();
    }
    ASSERT_TRUE(feeder->wait_log("num_vhid_client 0", Millis(3000))) << feeder->log();

    Forwarder again(feeder->box(), "127.0.0.10");
    ASSERT_TRUE(again.connected());
    ASSERT_TRUE(again.send_frame(MSG_KEYS_HELD));
    ASSERT_TRUE(again.send_frame(MSG_KEYBOARD, {kUsageA}));
    ASSERT_TRUE(again.send_frame(MSG_KEYBOARD, {kUsageA, 0x05}));
    // The list that leaves the letter out comes once the second key is in.
    auto late = feeder->devices().take_reports(kKeyboard, 1, Millis(3000));
    ASSERT_EQ(bytes_of(late), (std::vector<Bytes>{kb(0, {0x05})})) << "the old hold is not pressed again";

    ASSERT_TRUE(again.send_frame(MSG_KEYBOARD, {}));
    ASSERT_TRUE(again.send_frame(MSG_KEYBOARD, {kUsageA}));
    std::vector<Bytes> got = bytes_of(feeder->devices().take_reports(kKeyboard, 2, Millis(3000)));
    EXPECT_EQ(got, (std::vector<Bytes>{kb(0, {}), kb(0, {kUsageA})})) << "a new press is typed";
    ASSERT_TRUE(again.send_frame(MSG_KEYBOARD, {}));

    Forwarder other(feeder->box(), "127.0.0.11");
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send_frame(MSG_KEYBOARD, {kUsageA}));
    std::vector<Bytes> others = bytes_of(feeder->devices().take_reports(kKeyboard, 2, Millis(3000)));
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(others.back(), kb(0, {kUsageA})) << "another forwarder's key is its own";
}

// Evidence every few tens of milliseconds keeps a key held; a forwarder
// that never sent the type keeps its key through any silence the
// heartbeat rule allows; buttons are never let go by the rule.
TEST(FeederSilenceRule, EvidenceOrTheOldProtocolKeepsWhatIsHeld) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder with_evidence(feeder->box(), "127.0.0.10");
    Forwarder old_protocol(feeder->box(), "127.0.0.11");
    ASSERT_TRUE(with_evidence.connected());
    ASSERT_TRUE(old_protocol.connected());
    ASSERT_TRUE(with_evidence.send_frame(MSG_KEYS_HELD));
    ASSERT_TRUE(with_evidence.send_frame(MSG_KEYBOARD, {kUsageA}));
    ASSERT_TRUE(with_evidence.send_frame(MSG_MOUSE, {0x01}));
    ASSERT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(3000))),
              (std::vector<Bytes>{kb(0, {kUsageA})}));
    ASSERT_EQ(feeder->devices().take_reports(kMouse, 1, Millis(3000)).size(), 1u);
    ASSERT_TRUE(old_protocol.send_frame(MSG_KEYBOARD, {0x05}));
    ASSERT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(3000))),
              (std::vector<Bytes>{kb(0, {kUsageA, 0x05})}));
    // 35 ms apart for 900 ms: the first keeps its key. The second says
    // nothing at all meanwhile, as a plain forwarder may for a second.
    int64_t end_us = monotonic_usec() + 900'000;
    while (monotonic_usec() < end_us) {
        ASSERT_TRUE(with_evidence.send_frame(MSG_KEYS_HELD));
        std::this_thread::sleep_for(Millis(35));
    }
    EXPECT_TRUE(feeder->devices().take_reports(kKeyboard, 1, Millis(0)).empty()) << feeder->log();
    EXPECT_EQ(feeder->log().find("no frame from"), std::string::npos) << feeder->log();

    // Now the first falls silent too: its letter goes, its button and the
    // other forwarder's key stay.
    auto released = feeder->devices().take_reports(kKeyboard, 1, Millis(kLimitMs + 2000));
    ASSERT_EQ(bytes_of(released), (std::vector<Bytes>{kb(0, {0x05})}));
    EXPECT_TRUE(feeder->devices().take_reports(kMouse, 1, Millis(300)).empty()) << "the button stays held";
    ASSERT_TRUE(old_protocol.send_frame(MSG_KEYBOARD, {}));
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(3000))),
              (std::vector<Bytes>{kb(0, {})}));
}

}  // namespace
