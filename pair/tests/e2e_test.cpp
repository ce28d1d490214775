// The pair end to end: evtunnel in box a with a simulated keyboard and
// mouse, hostfeed in box b with the simulated gadgets, the box manager's
// control files written with boxctl. Each TEST starts its own pair, so
// ctest runs them side by side; every wait is on a condition.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <unistd.h>

#include "linked_pair.h"
#include "rig.h"

using namespace std::chrono_literals;
using pairtest::kReport;
using pairtest::linked_pair;
using pairrig::GadgetReport;
using pairrig::MouseReport;
using pairrig::Pair;
using pairrig::PairOptions;

namespace {

const std::vector<uint8_t> kNoKeys(8, 0);

std::vector<uint8_t> boot_report(uint8_t modifiers, std::vector<uint8_t> keys) {
    std::vector<uint8_t> r{modifiers, 0};
    keys.resize(6, 0);
    r.insert(r.end(), keys.begin(), keys.end());
    return r;
}

// The report the host receives for one key press, checked on the way.
void press_and_expect(Pair& pair, uint16_t code, const std::vector<uint8_t>& expected) {
    GadgetReport r;
    ASSERT_TRUE(pair.key(code, 1, &r, kReport)) << pair.diagnostics();
    EXPECT_EQ(pairrig::hex(r.bytes), pairrig::hex(expected));
}

}  // namespace

// --- the rig's own host model ----------------------------------------------

TEST(PairRig, DecodesBootReportsIntoText) {
    auto rep = [](uint8_t mods, std::vector<uint8_t> keys) {
        return GadgetReport{0, boot_report(mods, std::move(keys))};
    };
    struct Case {
        const char* what;
        std::vector<GadgetReport> reports;
        const char* text;
    };
    const Case cases[] = {
        {"plain key down and up", {rep(0, {4}), rep(0, {})}, "a"},
        {"left shift", {rep(0x02, {}), rep(0x02, {0x0B}), rep(0x02, {}), rep(0, {})}, "H"},
        {"right shift on a digit", {rep(0x20, {0x1E}), rep(0, {})}, "!"},
        {"held key does not repeat", {rep(0, {4}), rep(0, {4, 5}), rep(0, {5}), rep(0, {})}, "ab"},
        {"enter, backspace, punctuation", {rep(0, {0x28}), rep(0, {0x2A}), rep(0x02, {0x38})}, "\n\b?"},
        {"unknown usage", {rep(0, {0x3A})}, "?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairrig::decode_typed_text(c.reports), c.text) << c.what;
    EXPECT_EQ(pairrig::apply_backspaces("abc\b\bd\b\b\bx"), "x");
}

TEST(PairRig, TypesEveryCharacterOfTheLayoutWithTheRightShift) {
    const std::string all =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        "!@#$%^&*()-_=+[]{}\\|;:'\",<.>/?`~ \n\t\b";
    for (char c : all) {
        pairrig::KeyStroke k{};
        ASSERT_TRUE(pairrig::key_for_char(c, &k)) << int(c);
        EXPECT_NE(k.code, 0);
    }
    pairrig::KeyStroke k{};
    EXPECT_TRUE(pairrig::key_for_char('A', &k));
    EXPECT_TRUE(k.shift);
    EXPECT_EQ(k.code, KEY_A);
    EXPECT_TRUE(pairrig::key_for_char('1', &k));
    EXPECT_FALSE(k.shift);
    EXPECT_EQ(k.code, KEY_1);
    EXPECT_FALSE(pairrig::key_for_char('\x7f', &k));
}

// --- keyboard and mouse across the link -------------------------------------

TEST(PairE2E, TypedSentenceArrivesAsBootKeyboardReports) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    const std::string typed = "Hello, World! 42 (a+b)=c; \"ok\"? x_y/z\bz\b\b!\n";
    std::vector<GadgetReport> reports;
    ASSERT_TRUE(pair->type_text(typed, &reports, kReport)) << pair->diagnostics();

    EXPECT_EQ(pairrig::decode_typed_text(reports), typed);
    EXPECT_EQ(pairrig::apply_backspaces(pairrig::decode_typed_text(reports)),
              "Hello, World! 42 (a+b)=c; \"ok\"? x_y!\n");
    // Shift travels as a modifier bit, keys in the usage slots.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(pairrig::hex(reports[0].bytes), pairrig::hex(boot_report(0x02, {})));
    EXPECT_EQ(pairrig::hex(reports[1].bytes), pairrig::hex(boot_report(0x02, {0x0B})));
    EXPECT_EQ(pairrig::hex(reports.back().bytes), pairrig::hex(kNoKeys));
    // Every press and release became exactly one report, nothing more.
    EXPECT_EQ(pair->host().pending_reports(pairrig::kKeyboardGadget), 0u);
}

TEST(PairE2E, ChordsOfHeldKeysKeepTheirModifierBits) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    // Ctrl+Alt+Delete held together, then let go in another order.
    press_and_expect(*pair, KEY_LEFTCTRL, boot_report(0x01, {}));
    press_and_expect(*pair, KEY_LEFTALT, boot_report(0x05, {}));
    press_and_expect(*pair, KEY_DELETE, boot_report(0x05, {0x4C}));
    GadgetReport r;
    ASSERT_TRUE(pair->key(KEY_LEFTCTRL, 0, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), pairrig::hex(boot_report(0x04, {0x4C})));
    ASSERT_TRUE(pair->key(KEY_DELETE, 0, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), pairrig::hex(boot_report(0x04, {})));
    ASSERT_TRUE(pair->key(KEY_LEFTALT, 0, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), pairrig::hex(kNoKeys));
}

TEST(PairE2E, MouseMovesWheelAndClicksArriveAsMouseReports) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    struct Step {
        const char* what;
        std::vector<testbed::InputEvent> events;
        std::vector<uint8_t> report;
        std::vector<uint8_t> carried = {};   // the next report, for motion beyond one report
    };
    const Step steps[] = {
        {"right and down", {{EV_REL, REL_X, 5}, {EV_REL, REL_Y, 3}}, {0x00, 0x05, 0x03, 0x00, 0x00}},
        {"left and up", {{EV_REL, REL_X, -7}, {EV_REL, REL_Y, -2}}, {0x00, 0xF9, 0xFE, 0x00, 0x00}},
        {"a long move is carried into a second report", {{EV_REL, REL_X, 100}, {EV_REL, REL_X, 100}},
         {0x00, 0x7F, 0x00, 0x00, 0x00}, {0x00, 0x49, 0x00, 0x00, 0x00}},
        {"wheel down", {{EV_REL, REL_WHEEL, -1}}, {0x00, 0x00, 0x00, 0xFF, 0x00}},
        {"wheel up", {{EV_REL, REL_WHEEL, 2}}, {0x00, 0x00, 0x00, 0x02, 0x00}},
        {"left down", {{EV_KEY, BTN_LEFT, 1}}, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {"drag with left held", {{EV_REL, REL_X, 4}}, {0x01, 0x04, 0x00, 0x00, 0x00}},
        {"left up", {{EV_KEY, BTN_LEFT, 0}}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"right down", {{EV_KEY, BTN_RIGHT, 1}}, {0x02, 0x00, 0x00, 0x00, 0x00}},
        {"middle down too", {{EV_KEY, BTN_MIDDLE, 1}}, {0x06, 0x00, 0x00, 0x00, 0x00}},
        {"right up", {{EV_KEY, BTN_RIGHT, 0}}, {0x04, 0x00, 0x00, 0x00, 0x00}},
        {"middle up", {{EV_KEY, BTN_MIDDLE, 0}}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"side (back) down", {{EV_KEY, BTN_SIDE, 1}}, {0x08, 0x00, 0x00, 0x00, 0x00}},
        {"extra (forward) down too", {{EV_KEY, BTN_EXTRA, 1}}, {0x18, 0x00, 0x00, 0x00, 0x00}},
        {"both up", {{EV_KEY, BTN_SIDE, 0}, {EV_KEY, BTN_EXTRA, 0}}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"tilt right", {{EV_REL, REL_HWHEEL, 1}}, {0x00, 0x00, 0x00, 0x00, 0x01}},
        {"a swipe beyond one report", {{EV_REL, REL_HWHEEL, -90}, {EV_REL, REL_HWHEEL, -90}},
         {0x00, 0x00, 0x00, 0x00, 0x81}, {0x00, 0x00, 0x00, 0x00, 0xCB}},
    };
    for (const auto& s : steps) {
        if (s.carried.empty()) {
            GadgetReport r;
            ASSERT_TRUE(pair->mouse_events(s.events, &r, kReport)) << s.what << "\n" << pair->diagnostics();
            EXPECT_EQ(pairrig::hex(r.bytes), pairrig::hex(s.report)) << s.what;
            continue;
        }
        // Both reports may reach the host before the test looks: take them together.
        std::vector<testbed::InputEvent> batch = s.events;
        batch.push_back({EV_SYN, SYN_REPORT, 0});
        ASSERT_TRUE(pair->input().inject(pairrig::kMouseSlot, batch));
        auto both = pair->host().take_reports(pairrig::kMouseGadget, 2, kReport);
        ASSERT_EQ(both.size(), 2u) << s.what << "\n" << pair->diagnostics();
        EXPECT_EQ(pairrig::hex(both[0].bytes), pairrig::hex(s.report)) << s.what;
        EXPECT_EQ(pairrig::hex(both[1].bytes), pairrig::hex(s.carried)) << s.what;
    }
    // Mouse input never reaches the keyboard, and an absolute position
    // (a touch panel) reaches neither.
    ASSERT_TRUE(pair->input().inject(pairrig::kMouseSlot, {{EV_ABS, ABS_X, 512}, {EV_ABS, ABS_Y, 300},
                                                           {EV_SYN, SYN_REPORT, 0}}));
    GadgetReport r;
    ASSERT_TRUE(pair->mouse_events({{EV_REL, REL_Y, 1}}, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "00 00 01 00 00");
    EXPECT_EQ(pair->host().pending_reports(pairrig::kKeyboardGadget), 0u);
    EXPECT_EQ(pair->host().pending_reports(pairrig::kMouseGadget), 0u);
}

// Media and system keys pressed on the forwarder's keyboard reach the
// host's media function as Consumer and System Control reports, never as
// keyboard reports; auto-repeat adds nothing.
TEST(PairE2E, MediaAndSystemKeysArriveAsTheirOwnReports) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    struct Step {
        const char* what;
        std::vector<testbed::InputEvent> events;
        std::vector<std::vector<uint8_t>> reports;
    };
    const Step steps[] = {
        {"volume up", {{EV_KEY, KEY_VOLUMEUP, 1}}, {{1, 0xE9, 0, 0, 0, 0, 0}}},
        {"held: repeats", {{EV_KEY, KEY_VOLUMEUP, 2}, {EV_KEY, KEY_VOLUMEUP, 2}}, {}},
        {"mute with it", {{EV_KEY, KEY_MUTE, 1}}, {{1, 0xE2, 0, 0xE9, 0, 0, 0}}},
        {"both up, one by one", {{EV_KEY, KEY_MUTE, 0}, {EV_KEY, KEY_VOLUMEUP, 0}},
         {{1, 0xE9, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}}},
        {"browser back", {{EV_KEY, KEY_BACK, 1}, {EV_KEY, KEY_BACK, 0}},
         {{1, 0x24, 0x02, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}}},
        {"calculator", {{EV_KEY, KEY_CALC, 1}, {EV_KEY, KEY_CALC, 0}},
         {{1, 0x92, 0x01, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}}},
        {"sleep", {{EV_KEY, KEY_SLEEP, 1}, {EV_KEY, KEY_SLEEP, 0}}, {{2, 0x02}, {2, 0x00}}},
    };
    for (const auto& s : steps) {
        std::vector<testbed::InputEvent> batch;
        for (const auto& e : s.events) batch.insert(batch.end(), {e, {EV_SYN, SYN_REPORT, 0}});
        // A letter behind them: once it has arrived, so has all before it.
        batch.insert(batch.end(), {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0},
                                   {EV_SYN, SYN_REPORT, 0}});
        ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, batch));
        auto keys = pair->host().take_reports(pairrig::kKeyboardGadget, 2, kReport);
        ASSERT_EQ(keys.size(), 2u) << s.what << "\n" << pair->diagnostics();
        EXPECT_EQ(pairrig::hex(keys[0].bytes), pairrig::hex(boot_report(0, {0x04}))) << s.what;
        auto media = pair->host().take_reports(pairrig::kMediaGadget, s.reports.size(), kReport);
        std::vector<std::string> got, want;
        for (const auto& r : media) got.push_back(pairrig::hex(r.bytes));
        for (const auto& r : s.reports) want.push_back(pairrig::hex(r));
        EXPECT_EQ(got, want) << s.what;
    }
}

// --- a link that goes silent -----------------------------------------------

// Cuts the link while A is held: hostfeed must let go of the key on the
// host soon after the last frame (the held-key rule: A repeats), and drop
// the connection, letting go of the rest, once four heartbeats have gone
// unanswered. Returns the cut time.
int64_t cut_while_holding_a(Pair& pair) {
    press_and_expect(pair, KEY_A, boot_report(0, {0x04}));
    int64_t asked_at = monotonic_usec();
    EXPECT_TRUE(pair.boxes().cut_link());
    // Nothing crosses once cut_link has returned; frames may until then.
    int64_t cut_at = monotonic_usec();
    auto released = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 8s);
    EXPECT_EQ(released.size(), 1u) << pair.diagnostics();
    if (released.empty()) return cut_at;
    EXPECT_EQ(pairrig::hex(released[0].bytes), pairrig::hex(kNoKeys));
    double seconds = double(released[0].t_us - cut_at) / 1e6;
    // Let go within a few evidence gaps and the silence limit of the last
    // frame, which came before the cut; long before the heartbeat rule.
    EXPECT_LT(seconds, 1.0) << pair.diagnostics();
    std::printf("held key released on the host %.2f s after the cut (cutting took %.2f s)\n", seconds,
                double(cut_at - asked_at) / 1e6);
    EXPECT_TRUE(pair.wait_log(pair.feed(), "hostfeed", "no frame from 192.0.2.1 for ", 1, 2s));
    // The connection itself is dropped 3 to 4 s after the last frame.
    EXPECT_TRUE(pair.wait_log(pair.feed(), "hostfeed", "].send_alive_count = 4", 1, 6s));
    EXPECT_TRUE(pair.wait_log(pair.feed(), "hostfeed", "close connection to 192.0.2.1", 1, 2s));
    double dropped = double(monotonic_usec() - cut_at) / 1e6;
    EXPECT_GT(dropped, 1.0);
    EXPECT_LT(dropped, 6.0) << pair.diagnostics();
    return cut_at;
}

TEST(PairE2E, ShortCutReleasesHeldKeyAndThePairRelinksByItself) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    // A drag in progress too: the button must not stay held on the host.
    GadgetReport r;
    ASSERT_TRUE(pair->mouse_events({{EV_KEY, BTN_LEFT, 1}}, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "01 00 00 00 00");
    cut_while_holding_a(*pair);
    auto button = pair->host().take_reports(pairrig::kMouseGadget, 1, 2s);
    ASSERT_EQ(button.size(), 1u) << "button still held on the host\n" << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(button[0].bytes), "00 00 00 00 00");
    ASSERT_TRUE(pair->boxes().restore_link());
    // evtunnel learns of the dropped connection from the reset its next
    // retransmission meets, or at the latest from its own 16-heartbeat limit.
    ASSERT_TRUE(pair->wait_linked(2, 25s)) << pair->diagnostics();
    // A is still held on the keyboard, but the silence let it go on the
    // host and only a new press types it again: the new link's present
    // state (A held) presses nothing, and a new key goes through alone.
    ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0}}));
    const std::string b_alone = pairrig::hex(boot_report(0, {0x05}));
    std::vector<std::string> seen;
    while (seen.size() < 3 && (seen.empty() || seen.back() != b_alone)) {
        auto got = pair->host().take_reports(pairrig::kKeyboardGadget, 1, kReport);
        if (got.empty()) break;
        seen.push_back(pairrig::hex(got[0].bytes));
    }
    ASSERT_FALSE(seen.empty()) << pair->diagnostics();
    EXPECT_EQ(seen.back(), b_alone) << pair->diagnostics();
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], pairrig::hex(kNoKeys));
}

TEST(PairE2E, LongCutRelinksAfterTheForwarderHeartbeatLimit) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    int64_t cut_at = cut_while_holding_a(*pair);
    // Six unanswered heartbeats make evtunnel drop and rebuild its link.
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "send_alive_count=6", 1, 12s))
        << pair->diagnostics();
    double seconds = double(monotonic_usec() - cut_at) / 1e6;
    EXPECT_GT(seconds, 3.5);
    EXPECT_LT(seconds, 8.0);
    std::this_thread::sleep_for(10s);   // a long cut: many connects go unanswered
    ASSERT_TRUE(pair->boxes().restore_link());
    int64_t restored_at = monotonic_usec();
    // A connect nobody answers is given up and tried again within a second.
    ASSERT_TRUE(pair->wait_linked(2, 15s)) << pair->diagnostics();
    EXPECT_LT(double(monotonic_usec() - restored_at) / 1e6, 1.5) << pair->diagnostics();
    // A, held since before the cut and let go by the silence, stays up.
    press_and_expect(*pair, KEY_B, boot_report(0, {0x05}));
}

// --- the box manager's control files ----------------------------------------

TEST(PairE2E, BlockStopsForwardingAndNotifiesUnblockResumes) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    ASSERT_EQ(pair->boxctl(pair->fwd(), "set block on"), 0);
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "blocked changed [0] => [1]", 1, 3s))
        << pair->diagnostics();
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "close connection to 192.0.2.1", 1, 3s));

    // Typing under the block reaches nobody but the box manager.
    ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_X, 1}, {EV_SYN, 0, 0}}));
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "udp data but no tcp, report this", 1, 3s));
    ASSERT_TRUE(pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_X, 0}, {EV_SYN, 0, 0}}));
    std::string notes;
    ASSERT_EQ(pair->boxctl(pair->fwd(), "watch -n 1 -t 5", &notes), 0) << notes;
    EXPECT_NE(notes.find("command 25 (partner notification) address (empty)"), std::string::npos) << notes;
    EXPECT_EQ(pair->host().pending_reports(pairrig::kKeyboardGadget), 0u);

    ASSERT_EQ(pair->boxctl(pair->fwd(), "set block off"), 0);
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "blocked changed [1] => [0]", 1, 3s));
    ASSERT_TRUE(pair->wait_linked(2, 10s)) << pair->diagnostics();
    std::vector<GadgetReport> reports;
    ASSERT_TRUE(pair->type_text("ok", &reports, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::decode_typed_text(reports), "ok");
    EXPECT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "start to send udp data over tcp(192.0.2.2)", 1, 2s));
}

TEST(PairE2E, FilteringAcceptsThePartnerNotifiesAndRefusesAStranger) {
    PairOptions options;
    options.filtering = true;
    auto pair = linked_pair(options);
    ASSERT_TRUE(pair);
    // The partner's connection is announced on box b's mailbox 6.
    std::string notes;
    ASSERT_EQ(pair->boxctl(pair->feed(), "watch -n 1 -t 5", &notes), 0) << notes;
    EXPECT_NE(notes.find("192.0.2.1"), std::string::npos) << notes;
    std::vector<GadgetReport> reports;
    ASSERT_TRUE(pair->type_text("Hi", &reports, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::decode_typed_text(reports), "Hi");
    // Its frames are announced too, at most about once a second.
    ASSERT_EQ(pair->boxctl(pair->feed(), "watch -n 1 -t 5", &notes), 0) << notes;
    EXPECT_NE(notes.find("192.0.2.1"), std::string::npos) << notes;

    // A stranger on the same network: accepted by TCP, closed by hostfeed,
    // and its key never reaches the host.
    ASSERT_TRUE(pair->fwd().add_address("192.0.2.7/32", "lo"));
    int fd = pairrig::connect_in_box(pair->fwd(), "192.0.2.7", pairrig::kFeederAddr,
                                     pairrig::kDefaultPort, true, 3s);
    ASSERT_GE(fd, 0);
    auto frame = pairrig::frame_bytes(24, {0x1D});   // z
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(n, 0) << "the stranger's connection stays open";
    close(fd);
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "partner_ip does not match(192.0.2.1/192.0.2.7)", 1, 2s))
        << pair->diagnostics();
    EXPECT_EQ(pair->host().pending_reports(pairrig::kKeyboardGadget), 0u);
    // The partner's link is untouched.
    reports.clear();
    ASSERT_TRUE(pair->type_text("!", &reports, kReport));
    EXPECT_EQ(pairrig::decode_typed_text(reports), "!");
    EXPECT_EQ(pair->links_made(), 1u);
}

TEST(PairE2E, FeederPartnerChangeDropsTheLinkReleasesKeysAndRefusesTheOldPartner) {
    PairOptions options;
    options.filtering = true;
    auto pair = linked_pair(options);
    ASSERT_TRUE(pair);
    press_and_expect(*pair, KEY_A, boot_report(0, {0x04}));
    ASSERT_EQ(pair->boxctl(pair->feed(), "set partner 192.0.2.9"), 0);
    auto released = pair->host().take_reports(pairrig::kKeyboardGadget, 1, 3s);
    ASSERT_EQ(released.size(), 1u) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(released[0].bytes), pairrig::hex(kNoKeys));
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "partner_ip changed [192.0.2.1] => [192.0.2.9]", 1, 2s));
    // evtunnel comes back at once and is turned away.
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "partner_ip does not match(192.0.2.9/192.0.2.1)", 1, 5s))
        << pair->diagnostics();
    // Back to the real partner: the link returns and keys flow again.
    ASSERT_EQ(pair->boxctl(pair->feed(), "set partner 192.0.2.1"), 0);
    ASSERT_TRUE(pair->wait_linked(2, 10s)) << pair->diagnostics();
    press_and_expect(*pair, KEY_B, boot_report(0, {0x04, 0x05}));
}

TEST(PairE2E, ForwarderPartnerAddressChangeRelinksToTheNewAddress) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    // Box b answers on a second address too; box a is told to use it.
    ASSERT_TRUE(pair->feed().add_address("192.0.2.3/32", "lo"));
    ASSERT_EQ(pair->boxctl(pair->fwd(), "set partner 192.0.2.3"), 0);
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "partner_ip changed [192.0.2.2] => [192.0.2.3]", 1, 3s))
        << pair->diagnostics();
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "connected to server socket[192.0.2.3:5000]", 1, 3s))
        << pair->diagnostics();
    ASSERT_TRUE(pair->wait_linked(2, 3s));
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "close connection to 192.0.2.1", 1, 2s));
    std::vector<GadgetReport> reports;
    ASSERT_TRUE(pair->type_text("moved", &reports, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::decode_typed_text(reports), "moved");
}
