// A faltering network between the programs: a relay in box a carries the
// link and stops forwarding for a while in the middle of a held key. The
// host must never hold a key that repeats much past the last frame it
// heard (so a host with a 250 ms repeat delay types nothing extra), must
// keep a modifier held through the stall, must not press a key again for
// the late reports of its old hold, and a deliberate hold on a sound link
// stays one hold.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <thread>

#include "linked_pair.h"
#include "rig.h"
#include "stall_relay.h"
#include "typist.h"

using namespace std::chrono_literals;
using pairrig::GadgetReport;
using pairrig::Millis;
using pairrig::sleep_until_us;

namespace {

constexpr int64_t kLimitMs = kHeldSilenceLimitUs / 1000;
// A host's repeat delay: a key held longer types a second character.
constexpr int64_t kRepeatDelayMs = 250;
// How late past the limit the host may let go on a loaded machine.
constexpr int64_t kLateMs = 90;

using pairrig::StallRelay;

using pairtest::relayed_pair;
using pairtest::RelayedPair;

bool inject_key(pairrig::Pair& pair, uint16_t code, int value) {
    return pair.input().inject(pairrig::kKeyboardSlot, {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}});
}

// How long the host held usage 4 (A) in each press, in ms, over reports.
std::vector<int64_t> holds_of_a(const std::vector<GadgetReport>& reports) {
    std::vector<int64_t> holds;
    int64_t pressed_at = -1;
    for (const GadgetReport& r : reports) {
        bool held = std::find(r.bytes.begin() + 2, r.bytes.end(), 0x04) != r.bytes.end();
        if (held && pressed_at < 0) pressed_at = r.t_us;
        if (!held && pressed_at >= 0) {
            holds.push_back((r.t_us - pressed_at) / 1000);
            pressed_at = -1;
        }
    }
    if (pressed_at >= 0) holds.push_back(-1);   // still held
    return holds;
}

// A pressed, its report on the host taken into *reports, and the relay
// stalled 20 ms after the press: returns the press's time (0: no report).
int64_t press_a_then_stall(pairrig::Pair& pair, StallRelay& relay, std::vector<GadgetReport>* reports) {
    if (!inject_key(pair, KEY_A, 1)) return 0;
    int64_t pressed_us = pair.input().last_inject_us();
    *reports = pair.host().take_reports(pairrig::kKeyboardGadget, 1, pairtest::kReport);
    if (reports->size() != 1) return 0;
    sleep_until_us(pressed_us + 20'000);
    relay.stall(true);
    return pressed_us;
}

// The relayed pair for a test of one length (of a stall, of a cut), in ms.
class RelayedLength : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        relayed = relayed_pair();
        ASSERT_TRUE(relayed.pair);
    }
    RelayedPair relayed;
};

std::string in_ms(const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; }

// A keystroke of 100 ms with a stall starting 20 ms after the press: the
// release waits behind the stall, and the host must let go on its own.
class PairStall : public RelayedLength {};

TEST_P(PairStall, AKeyHeldIntoAStallIsLetGoSoonAfterTheLastFrame) {
    const int stall_ms = GetParam();
    pairrig::Pair& pair = *relayed.pair;
    std::vector<GadgetReport> reports;
    int64_t pressed_us = press_a_then_stall(pair, *relayed.relay, &reports);
    ASSERT_NE(pressed_us, 0);
    int64_t last_frame_us = relayed.relay->last_to_feeder_us();
    sleep_until_us(pressed_us + 100'000);
    ASSERT_TRUE(inject_key(pair, KEY_A, 0));
    auto released = pair.host().take_reports(pairrig::kKeyboardGadget, 1, Millis(stall_ms));
    sleep_until_us(relayed.relay->stalled_at_us() + int64_t{stall_ms} * 1000);
    relayed.relay->stall(false);
    ASSERT_EQ(released.size(), 1u) << "let go during the stall\n" << pair.diagnostics();
    reports.insert(reports.end(), released.begin(), released.end());
    EXPECT_LT((released[0].t_us - last_frame_us) / 1000, kLimitMs + kLateMs) << "soon after the last frame";

    // The late release changes nothing; the next key is typed as ever.
    GadgetReport next;
    ASSERT_TRUE(pair.key(KEY_B, 1, &next, pairtest::kReport));
    ASSERT_TRUE(pair.key(KEY_B, 0, &next, pairtest::kReport));
    auto rest = pair.host().take_reports(pairrig::kKeyboardGadget, 0, Millis(300));
    reports.insert(reports.end(), rest.begin(), rest.end());
    std::vector<GadgetReport> all = reports;
    EXPECT_EQ(pairrig::decode_typed_text(all), "a") << "one a; b's reports were taken by key()";
    auto holds = holds_of_a(all);
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_LT(holds[0], kRepeatDelayMs) << "no extra character at a 250 ms repeat delay";
    EXPECT_EQ(pair.count_in_log(pair.feed(), "hostfeed", "no frame from 192.0.2.1 for "), 1u) << pair.diagnostics();
    EXPECT_EQ(pair.count_in_log(pair.feed(), "hostfeed", "close connection"), 0u) << "the link lived through it";
}

INSTANTIATE_TEST_SUITE_P(Lengths, PairStall, ::testing::Values(300, 1000, 2800), in_ms);

// A modifier and a letter held through a stall of a second, let go after
// it, and a second letter pressed during the stall: the first letter goes
// at the stall, the modifier stays until the user lets go, and the late
// reports, which still list the first letter, do not press it again.
struct ChordCase {
    const char* name;
    uint16_t modifier;
    uint8_t bit;            // in the report's modifier byte
    const char* typed;      // as the host decodes the letters
    bool secure;
};

class PairStallChord : public ::testing::TestWithParam<ChordCase> {};

TEST_P(PairStallChord, TheModifierStaysAndTheLetterIsNotPressedAgain) {
    const ChordCase& c = GetParam();
    RelayedPair relayed = relayed_pair(c.secure);
    ASSERT_TRUE(relayed.pair);
    pairrig::Pair& pair = *relayed.pair;
    GadgetReport r;
    ASSERT_TRUE(pair.key(c.modifier, 1, &r, pairtest::kReport));
    std::vector<GadgetReport> reports;
    int64_t pressed_us = press_a_then_stall(pair, *relayed.relay, &reports);
    ASSERT_NE(pressed_us, 0);
    sleep_until_us(pressed_us + 500'000);
    ASSERT_TRUE(inject_key(pair, KEY_B, 1));
    sleep_until_us(pressed_us + 1'020'000);
    relayed.relay->stall(false);
    sleep_until_us(pressed_us + 1'200'000);
    ASSERT_TRUE(inject_key(pair, KEY_B, 0));
    sleep_until_us(pressed_us + 1'500'000);
    ASSERT_TRUE(inject_key(pair, KEY_A, 0));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(inject_key(pair, c.modifier, 0));
    int64_t modifier_up_us = pair.input().last_inject_us();
    for (auto more = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 1500ms); !more.empty();
         more = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 500ms))
        reports.insert(reports.end(), more.begin(), more.end());

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().bytes, testsupport::keyboard_report(0, {})) << pair.diagnostics();
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_EQ(reports[i].bytes[0], c.bit) << "the modifier held until the user let go (report " << i << ")";
    EXPECT_GE(reports.back().t_us, modifier_up_us);
    EXPECT_EQ(pairrig::decode_typed_text(reports), c.typed) << "one a, never pressed again by the late reports";
    auto holds = holds_of_a(reports);
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_LT(holds[0], kRepeatDelayMs);
}

INSTANTIATE_TEST_SUITE_P(Chords, PairStallChord,
                         ::testing::Values(ChordCase{"Shift", KEY_LEFTSHIFT, 0x02, "AB", false},
                                           ChordCase{"Ctrl", KEY_LEFTCTRL, 0x01, "ab", false},
                                           ChordCase{"ShiftSecure", KEY_LEFTSHIFT, 0x02, "AB", true},
                                           ChordCase{"CtrlSecure", KEY_LEFTCTRL, 0x01, "ab", true}),
                         [](const ::testing::TestParamInfo<ChordCase>& info) { return std::string(info.param.name); });

// On a sound link a key held for three seconds is one hold of three
// seconds on the host: the evidence keeps it, nothing lets it go.
TEST(PairSoundHold, ADeliberateHoldOnASoundLinkIsOneHold) {
    auto linked = pairtest::linked_pair();
    ASSERT_TRUE(linked);
    pairrig::Pair& pair = *linked;
    GadgetReport pressed, released;
    ASSERT_TRUE(pair.key(KEY_A, 1, &pressed, pairtest::kReport));
    std::this_thread::sleep_for(3000ms);
    ASSERT_TRUE(pair.key(KEY_A, 0, &released, pairtest::kReport));
    EXPECT_EQ(pair.host().take_reports(pairrig::kKeyboardGadget, 0, Millis(200)).size(), 0u);
    int64_t hold_ms = (released.t_us - pressed.t_us) / 1000;
    EXPECT_GE(hold_ms, 3000);
    EXPECT_LT(hold_ms, 3000 + 500);
    EXPECT_EQ(pair.count_in_log(pair.feed(), "hostfeed", "no frame from"), 0u) << pair.diagnostics();
}

// Taps a key (press and release, 80 ms apart) without waiting for the host.
bool tap(pairrig::Pair& pair, uint16_t code) {
    if (!inject_key(pair, code, 1)) return false;
    std::this_thread::sleep_for(80ms);
    return inject_key(pair, code, 0);
}

// The network goes away for a while and comes back: the forwarder finds
// its link dead within a few seconds and keeps trying, so typing flows
// again within a second of the return; what was typed just before the new
// link came up arrives on it, in order, and nothing older does.
class PairCut : public RelayedLength {};

TEST_P(PairCut, TypingFlowsAgainAtOnceAndTheFirstKeyIsNotLost) {
    const int cut_ms = GetParam();
    pairrig::Pair& pair = *relayed.pair;
    GadgetReport r;
    ASSERT_TRUE(pair.key(KEY_C, 1, &r, pairtest::kReport));
    ASSERT_TRUE(pair.key(KEY_C, 0, &r, pairtest::kReport));
    relayed.relay->cut();
    int64_t cut_us = monotonic_usec();
    sleep_until_us(cut_us + 2'000'000);
    ASSERT_TRUE(tap(pair, KEY_X));   // long before the return: never played
    sleep_until_us(cut_us + int64_t{cut_ms} * 1000 - 150'000);
    ASSERT_TRUE(tap(pair, KEY_Y));   // just before: carried by the new link
    ASSERT_TRUE(relayed.relay->restore());
    int64_t back_us = monotonic_usec();
    ASSERT_TRUE(tap(pair, KEY_Z));   // the first key after the return
    std::vector<GadgetReport> reports;
    for (auto more = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 3s); !more.empty();
         more = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 1s))
        reports.insert(reports.end(), more.begin(), more.end());
    EXPECT_EQ(pairrig::decode_typed_text(reports), "yz") << pair.diagnostics();
    ASSERT_FALSE(reports.empty());
    double back_s = double(reports.front().t_us - back_us) / 1e6;
    EXPECT_LT(back_s, 1.0) << "typing flows within a second of the return";
    EXPECT_EQ(reports.back().bytes, testsupport::keyboard_report(0, {}));
    std::printf("cut of %d ms: first report %.2f s after the return\n", cut_ms, back_s);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PairCut, ::testing::Values(6000, 20000), in_ms);

}  // namespace
