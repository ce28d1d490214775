// Nothing the user does is lost on the way to the host: keys pressed and
// released within one read, keyboard and mouse driven at once, a device
// unplugged while it holds a key, a chord that fills the report.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <thread>

#include "linked_pair.h"
#include "rig.h"

using namespace std::chrono_literals;
using pairtest::kReport;
using pairtest::linked_pair;
using pairrig::GadgetReport;
using pairrig::Pair;

namespace {

// The key events that type text, each key's press and release in one
// packet list so that the forwarder reads them together.
std::vector<testbed::InputEvent> taps_of(const std::string& text) {
    std::vector<testbed::InputEvent> events;
    for (char c : text) {
        pairrig::KeyStroke k{};
        if (!pairrig::key_for_char(c, &k)) continue;
        if (k.shift) events.insert(events.end(), {{EV_KEY, KEY_LEFTSHIFT, 1}, {EV_SYN, SYN_REPORT, 0}});
        events.insert(events.end(), {{EV_KEY, k.code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, k.code, 0},
                                     {EV_SYN, SYN_REPORT, 0}});
        if (k.shift) events.insert(events.end(), {{EV_KEY, KEY_LEFTSHIFT, 0}, {EV_SYN, SYN_REPORT, 0}});
    }
    return events;
}

// Reports on the gadget until none has come for a while.
std::vector<GadgetReport> take_until_quiet(Pair& pair, int gadget) {
    std::vector<GadgetReport> all;
    for (;;) {
        auto part = pair.host().take_reports(gadget, 1, 1500ms);
        if (part.empty()) return all;
        all.insert(all.end(), part.begin(), part.end());
    }
}

}  // namespace

TEST(PairLossless, TapsReadTogetherAllReachTheHost) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    // Twelve taps in one go, then a sentence with Shift, word by word.
    const std::string words[] = {"abcdefghijkl", "Hello, ", "World! ", "(x+y)=z"};
    std::string typed;
    for (const std::string& w : words) {
        ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, taps_of(w)));
        typed += w;
    }
    auto reports = take_until_quiet(*pair, pairrig::kKeyboardGadget);
    EXPECT_EQ(pairrig::decode_typed_text(reports), typed) << pair->diagnostics();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(pairrig::hex(reports.back().bytes), "00 00 00 00 00 00 00 00");
}

TEST(PairLossless, KeyboardAndMouseDrivenAtOnceDeliverEveryTransitionAndAllMotion) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    const std::string text = "the quick brown fox jumps over the lazy dog";
    std::atomic<bool> typing{true};
    long dx_in = 0, dy_in = 0;
    std::thread mouse([&] {
        // About 1000 Hz, with motion that needs no carry and some that does.
        for (int i = 0; typing || i < 500; ++i) {
            int dx = (i % 50 == 0) ? 300 : 2;
            int dy = (i % 3 == 0) ? -1 : 1;
            if (!pair->input().inject(pairrig::kMouseSlot,
                                      {{EV_REL, REL_X, dx}, {EV_REL, REL_Y, dy}, {EV_SYN, SYN_REPORT, 0}}))
                break;
            dx_in += dx;
            dy_in += dy;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Shift held across some of the words, taps read whole.
    for (size_t at = 0; at < text.size(); ++at) {
        std::string one(1, text[at]);
        if (at % 9 == 4) one[0] = char(std::toupper(one[0]));
        EXPECT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, taps_of(one)));
        std::this_thread::sleep_for(7ms);
    }
    typing = false;
    mouse.join();
    std::string expected = text;
    for (size_t at = 0; at < expected.size(); ++at)
        if (at % 9 == 4) expected[at] = char(std::toupper(expected[at]));

    auto keys = take_until_quiet(*pair, pairrig::kKeyboardGadget);
    EXPECT_EQ(pairrig::decode_typed_text(keys), expected) << pair->diagnostics();
    // Each tap is a press and a release; each Shift adds its own two.
    size_t shifted = 0;
    for (char c : expected) shifted += std::isupper(static_cast<unsigned char>(c)) ? 1 : 0;
    EXPECT_EQ(keys.size(), 2 * expected.size() + 2 * shifted);

    auto moves = take_until_quiet(*pair, pairrig::kMouseGadget);
    long dx_out = 0, dy_out = 0;
    for (const auto& r : moves) {
        pairrig::MouseReport m;
        ASSERT_TRUE(pairrig::decode_mouse_report(r, &m));
        dx_out += m.dx;
        dy_out += m.dy;
    }
    EXPECT_EQ(dx_out, dx_in);
    EXPECT_EQ(dy_out, dy_in);
    std::printf("%zu key reports, %zu mouse reports for X %ld Y %ld\n", keys.size(), moves.size(), dx_in, dy_in);
}

TEST(PairLossless, UnpluggedDevicesLetGoOfWhatTheyHeld) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    GadgetReport r;
    ASSERT_TRUE(pair->key(KEY_LEFTSHIFT, 1, &r, kReport)) << pair->diagnostics();
    ASSERT_TRUE(pair->key(KEY_A, 1, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "02 00 04 00 00 00 00 00");
    ASSERT_TRUE(pair->mouse_events({{EV_KEY, BTN_LEFT, 1}}, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "01 00 00 00 00");

    ASSERT_TRUE(pair->input().unplug(pairrig::kKeyboardSlot));
    auto released = pair->host().take_reports(pairrig::kKeyboardGadget, 1, kReport);
    ASSERT_EQ(released.size(), 1u) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(released[0].bytes), "00 00 00 00 00 00 00 00");
    ASSERT_TRUE(pair->input().unplug(pairrig::kMouseSlot));
    auto let_go = pair->host().take_reports(pairrig::kMouseGadget, 1, kReport);
    ASSERT_EQ(let_go.size(), 1u) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(let_go[0].bytes), "00 00 00 00 00");

    // The keyboard comes back and works; nothing is held any more.
    ASSERT_TRUE(pair->input().plug(pairrig::kKeyboardSlot, "Keyboard again"));
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "Device name: \"Keyboard again\"", 1, 3s));
    ASSERT_TRUE(pairrig::wait_until([&] { return pair->input().input_openers(pairrig::kKeyboardSlot) == 1; }, 3s));
    ASSERT_TRUE(pair->key(KEY_B, 1, &r, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(r.bytes), "00 00 05 00 00 00 00 00");
}

// Modifiers are never left out of a full report, and the feeder turns
// the longer list into the same boot reports as before.
TEST(PairLossless, HeldModifiersAlwaysReachTheHost) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    const struct {
        uint16_t code;
        const char* report;
    } steps[] = {
        {KEY_LEFTSHIFT, "02 00 00 00 00 00 00 00"},
        {KEY_A, "02 00 04 00 00 00 00 00"},
        {KEY_B, "02 00 04 05 00 00 00 00"},
        {KEY_C, "02 00 04 05 06 00 00 00"},
        {KEY_D, "02 00 04 05 06 07 00 00"},   // four letters and the Shift
        {KEY_LEFTCTRL, "03 00 04 05 06 07 00 00"},
        {KEY_E, "03 00 04 05 06 07 08 00"},
        {KEY_F, "03 00 04 05 06 07 08 09"},   // six keys: the boot report is full
        {KEY_G, nullptr},                     // a seventh letter changes no report
        {KEY_RIGHTALT, "43 00 04 05 06 07 08 00"},   // the Alt takes a letter's place
    };
    for (const auto& s : steps) {
        if (s.report == nullptr) {
            // Nothing to wait for: a report it made would come before the
            // next step's and fail that step.
            ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, s.code, 1}, {EV_SYN, SYN_REPORT, 0}}));
            continue;
        }
        GadgetReport r;
        ASSERT_TRUE(pair->key(s.code, 1, &r, kReport)) << s.code << "\n" << pair->diagnostics();
        EXPECT_EQ(pairrig::hex(r.bytes), s.report) << "after key " << s.code;
    }
}
