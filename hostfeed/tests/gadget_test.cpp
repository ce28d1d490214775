// Gadget reports: the skip rule, release, bounded writes, what is kept.
#include "gadget.h"

#include <gtest/gtest.h>

#include <chrono>

#include "unit_helpers.h"

using hftest::Bytes;
using hftest::FakeGadget;

// Both gadgets as stand-ins, the writers' memory as at start.
struct Gadgets {
    FakeGadget keyboard;
    FakeGadget mouse;
    Gadgets() {
        forget_previous_reports();
        hidg_keyboard_fd = keyboard.device;
        hidg_mouse_fd = mouse.device;
    }
};

namespace {

// A forwarder's usage list as the host is to see it, written.
void write_keyboard_list(int fd, const uint8_t* usages) {
    uint8_t report[kKeyboardReportBytes];
    merged_keyboard_report(&usages, 1, report);
    write_keyboard_report(fd, report);
}

// A sequence of lists handed to a writer and the reports that must reach
// the device, in order.
struct SkipCase {
    const char* what;
    std::vector<Bytes> inputs;
    std::vector<Bytes> written;
};

// Serves as a list and as its report, since a list without keys converts to eight zeros.
const Bytes kZero8(8, 0);
const Bytes kKeyA = {0x04, 0, 0, 0, 0, 0, 0, 0};
// The usage moves from byte 0 of the list to byte 2 of the report, the first key slot.
const Bytes kKeyAReport = {0, 0, 0x04, 0, 0, 0, 0, 0};

class KeyboardSkipRule : public ::testing::TestWithParam<SkipCase> {};

TEST_P(KeyboardSkipRule, WritesOnlyWhatTheHostNeeds) {
    forget_previous_reports();
    FakeGadget gadget;
    for (const Bytes& list : GetParam().inputs) write_keyboard_list(gadget.device, list.data());
    EXPECT_EQ(gadget.take(), GetParam().written) << GetParam().what;
}

// An all-zero report is written only when it ends something: after key A the first zero list goes
// out and the second is dropped, and at the start there is nothing to end. A list with a key in it
// is written again even when it repeats the last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardSkipRule,
    ::testing::Values(SkipCase{"all zero at start", {kZero8}, {}},
                      SkipCase{"zero once after a key", {kKeyA, kZero8, kZero8}, {kKeyAReport, kZero8}},
                      SkipCase{"same key list twice", {kKeyA, kKeyA}, {kKeyAReport, kKeyAReport}}));

const Bytes kZero4(kMouseBytes, 0);
// The bytes are buttons, x, y, wheel and horizontal wheel, with the last four signed: button 1 is
// down, x moves by 5 and y by -5 (0xFB).
const Bytes kMove = {0x01, 0x05, 0xFB, 0x00, 0x00};
const Bytes kMoveReport = {0x01, 0x05, 0xFB, 0x00, 0x00};
// Side and extra buttons and the horizontal wheel pass through as they are.
const Bytes kBackAndPan = {0x09, 0x00, 0x00, 0xFF, 0x03};

class MouseSkipRule : public ::testing::TestWithParam<SkipCase> {};

TEST_P(MouseSkipRule, WritesFiveByteReports) {
    // The mouse writer's memory also lasts from test to test and is cleared for the same reason as
    // the keyboard's.
    forget_previous_reports();
    FakeGadget gadget;
    for (const Bytes& bytes : GetParam().inputs) write_mouse_data(gadget.device, bytes.data());
    EXPECT_EQ(gadget.take(), GetParam().written) << GetParam().what;
}

// Zero reports follow the keyboard's rule. A repeated motion must go out both times, because the
// values are relative: dropping the second report would lose 5 units of x.
INSTANTIATE_TEST_SUITE_P(
    Cases, MouseSkipRule,
    ::testing::Values(SkipCase{"all zero at start", {kZero4}, {}},
                      SkipCase{"button and motion", {kMove}, {kMoveReport}},
                      SkipCase{"zero once after motion", {kMove, kZero4, kZero4}, {kMoveReport, Bytes(5, 0)}},
                      SkipCase{"same motion twice", {kMove, kMove}, {kMoveReport, kMoveReport}},
                      SkipCase{"side button, wheel and pan", {kBackAndPan}, {kBackAndPan}}));

TEST(Release, KeysAndButtonsAreReleasedOnce) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    write_keyboard_list(hidg_keyboard_fd, kKeyA.data());
    write_mouse_data(hidg_mouse_fd, kMove.data());
    keyboard.take();
    mouse.take();

    release_all_keys();
    release_all_keys();
    release_mouse_buttons();
    release_mouse_buttons();
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
}

TEST(Release, ReleaseAllKeysLeavesTheMouseAlone) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    write_mouse_data(hidg_mouse_fd, kMove.data());
    mouse.take();
    // The mouse still has button 1 down here, so a report on it would show that the call reached
    // too far. The keyboard had nothing pressed, so it stays silent as well.
    release_all_keys();
    EXPECT_TRUE(mouse.take().empty());
    EXPECT_TRUE(keyboard.take().empty());
}

TEST(FrameHandlers, RouteEachPayloadToItsDevice) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    InputFrame frame;
    const uint8_t keys[8] = {0x04, 0xE1, 0, 0, 0, 0, 0, 0};
    build_frame(&frame, MSG_KEYBOARD, keys);
    // The -1 stands where a connection's descriptor would be: the report has to reach the gadget
    // through the global descriptor, and the handler answers 1.
    EXPECT_EQ(proc_recv_keyboard_ENC(-1, &frame), 1);
    // Payload byte 4 is the horizontal wheel; the bytes after it are not read.
    const uint8_t motion[8] = {0x01, 0x05, 0xFB, 0x00, 0x02, 0x77, 0x77, 0x77};
    build_frame(&frame, MSG_MOUSE, motion);
    EXPECT_EQ(proc_recv_mouse_ENC(-1, &frame), 1);
    FakeGadget consumer;
    hidg_consumer_fd = consumer.device;
    // Bytes 0 to 5 are three 16-bit usages, low byte first, and byte 6 holds the system key bits.
    // The 0x77 in byte 7 must not turn up in any report.
    const uint8_t media[8] = {0xCD, 0x00, 0, 0, 0, 0, kSystemSleep, 0x77};
    build_frame(&frame, MSG_CONSUMER, media);
    EXPECT_EQ(proc_recv_consumer_ENC(-1, &frame), 1);
    hidg_consumer_fd = -1;
    // No device is set up for positions in this test, so the return value is what is checked. The
    // exact lists below also show that nothing of this frame reached the keyboard or the mouse.
    const uint8_t position[8] = {0, 0, 2, 0, 0, 0, 1, 0x2C};
    build_frame(&frame, MSG_ABSOLUTE, position);
    EXPECT_EQ(proc_recv_absolute_ENC(-1, &frame), 1);

    EXPECT_EQ(keyboard.take(), (std::vector<Bytes>{{0x02, 0, 0x04, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(mouse.take(), (std::vector<Bytes>{{0x01, 0x05, 0xFB, 0x00, 0x02}}));
    // One frame gives two reports here because both kinds changed: report ID 1 with the usages,
    // then report ID 2 with the system keys.
    EXPECT_EQ(consumer.take(), (std::vector<Bytes>{{1, 0xCD, 0, 0, 0, 0, 0}, {2, kSystemSleep}}));
}

// A host that does not poll (stalled, asleep, a full-speed port between
// polls): the writer never waits, keeps what the gadget cannot take, and
// delivers it, in order, once the host polls again.
enum class Op { key, mouse, stall, resume, stop };

// One action of a scripted host. The bytes are used by key and mouse steps and stay empty for
// stall and resume.
struct Step {
    Op op;
    Bytes bytes;
};

struct HostCase {
    const char* what;
    std::vector<Step> steps;
    std::vector<Bytes> keyboard;   // reports the host receives, in order
    std::vector<Bytes> mouse;
};

// Polls the host and writes what the writers keep until both are empty.
void resume_host(FakeGadget& keyboard, FakeGadget& mouse, std::vector<Bytes>* kb_got, std::vector<Bytes>* mouse_got) {
    // Each round first takes what the devices hold and then lets the writers refill them. The cap
    // ends the loop even if the output never runs dry, and the caller's comparison then shows what
    // is missing.
    for (int round = 0; round < 100000; ++round) {
        Bytes report;
        bool any = false;
        while (keyboard.poll_one(&report)) {
            any = true;
            // A poll can succeed with an empty report. It counts as progress, so the loop goes on,
            // but it is not recorded as something the host received.
            if (!report.empty()) kb_got->push_back(report);
        }
        while (mouse.poll_one(&report)) {
            any = true;
            if (!report.empty()) mouse_got->push_back(report);
        }
        flush_gadget_output(keyboard.device);
        flush_gadget_output(mouse.device);
        // Done after a round in which neither device gave anything and neither writer keeps
        // anything. Looking at the devices alone would not do, since the flush may just have moved
        // kept reports into them.
        if (!any && !gadget_output_pending(keyboard.device) && !gadget_output_pending(mouse.device)) return;
    }
}

class StalledHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(StalledHost, DeliversEveryStateInOrderOnceTheHostPolls) {
    const HostCase& c = GetParam();
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    std::vector<Bytes> kb_got, mouse_got;
    for (const Step& step : c.steps) {
        switch (step.op) {
        case Op::key: write_keyboard_list(keyboard.device, step.bytes.data()); break;
        case Op::mouse: write_mouse_data(mouse.device, step.bytes.data()); break;
        case Op::stall:
            for (FakeGadget* g : {&keyboard, &mouse}) {
                for (const Bytes& r : g->take()) (g == &keyboard ? kb_got : mouse_got).push_back(r);
                g->stall();
            }
            break;
        case Op::resume: resume_host(keyboard, mouse, &kb_got, &mouse_got); break;
        case Op::stop: force_release_reports(); break;
        }
    }
    EXPECT_EQ(kb_got, c.keyboard) << c.what;
    EXPECT_EQ(mouse_got, c.mouse) << c.what;
    EXPECT_FALSE(gadget_output_pending(keyboard.device));
    EXPECT_FALSE(gadget_output_pending(mouse.device));
}

const Bytes kKeyB = {0x05, 0, 0, 0, 0, 0, 0, 0};
const Bytes kKeyBReport = {0, 0, 0x05, 0, 0, 0, 0, 0};
// The casts keep the bit pattern, so -3 becomes 0xFD; a braced list would not accept the signed
// values without them.
Bytes mouse_bytes(uint8_t buttons, int8_t x, int8_t y = 0, int8_t wheel = 0, int8_t hwheel = 0) {
    return {buttons, uint8_t(x), uint8_t(y), uint8_t(wheel), uint8_t(hwheel)};
}
// Same layout as mouse_bytes. The separate name tells expected output from input in the cases
// below.
Bytes mouse_report(uint8_t buttons, int8_t x, int8_t y = 0, int8_t wheel = 0, int8_t hwheel = 0) {
    return {buttons, uint8_t(x), uint8_t(y), uint8_t(wheel), uint8_t(hwheel)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledHost,
    ::testing::Values(
        HostCase{"press taken, release kept, host resumes: release delivered",
                 {{Op::key, kKeyA}, {Op::stall, {}}, {Op::key, kZero8}, {Op::key, kZero8}, {Op::resume, {}}},
                 {kKeyAReport, kZero8},
                 {}},
        HostCase{"tap during a stall: press and release in order",
                 {{Op::stall, {}}, {Op::key, kKeyA}, {Op::key, kZero8}, {Op::resume, {}}},
                 {kKeyAReport, kZero8},
                 {}},
        HostCase{"a state equal to the newest kept one is not kept again",
                 {{Op::stall, {}}, {Op::key, kKeyA}, {Op::key, kKeyA}, {Op::key, kKeyA}, {Op::key, kKeyB},
                  {Op::key, kKeyA}, {Op::key, kKeyA}, {Op::resume, {}}},
                 {kKeyAReport, kKeyBReport, kKeyAReport},
                 {}},
        HostCase{"a tap between equal states is kept whole",
                 {{Op::stall, {}}, {Op::key, kKeyA}, {Op::key, kZero8}, {Op::key, kKeyA}, {Op::resume, {}}},
                 {kKeyAReport, kZero8, kKeyAReport},
                 {}},
        HostCase{"click while the host does not poll: press and release kept",
                 {{Op::stall, {}}, {Op::mouse, mouse_bytes(0, 5)}, {Op::mouse, mouse_bytes(1, 0)},
                  {Op::mouse, mouse_bytes(0, 0)}, {Op::resume, {}}},
                 {},
                 {mouse_report(0, 5), mouse_report(1, 0), mouse_report(0, 0)}},
        HostCase{"drag: motion summed within each button state",
                 {{Op::stall, {}}, {Op::mouse, mouse_bytes(1, 0)}, {Op::mouse, mouse_bytes(1, 10, -3)},
                  {Op::mouse, mouse_bytes(1, 10, -3)}, {Op::mouse, mouse_bytes(0, 0)}, {Op::resume, {}}},
                 {},
                 {mouse_report(1, 20, -6), mouse_report(0, 0)}},
        HostCase{"summed motion beyond 127 goes on in further reports",
                 {{Op::stall, {}}, {Op::mouse, mouse_bytes(0, 100, -100, 1, -90)},
                  {Op::mouse, mouse_bytes(0, 100, -100, 1, -90)}, {Op::mouse, mouse_bytes(0, 100, -100, 1, -90)},
                  {Op::resume, {}}},
                 {},
                 {mouse_report(0, 127, -127, 3, -127), mouse_report(0, 127, -127, 0, -127),
                  mouse_report(0, 46, -46, 0, -16)}},
        HostCase{"a stop while states are kept: the releases take their place",
                 {{Op::stall, {}}, {Op::key, kKeyA}, {Op::key, kKeyB}, {Op::mouse, mouse_bytes(1, 7)},
                  {Op::mouse, mouse_bytes(0, 7)}, {Op::mouse, mouse_bytes(2, 7)}, {Op::stop, {}}, {Op::resume, {}}},
                 {kZero8},
                 {mouse_report(0, 0)}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Releases that come while the press is still kept are not skipped.
TEST(StalledHostRelease, DisconnectReleaseIsKeptBehindThePress) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    keyboard.stall();
    mouse.stall();
    write_keyboard_list(keyboard.device, kKeyA.data());
    write_mouse_data(mouse.device, mouse_bytes(1, 0).data());
    release_all_keys();
    release_mouse_buttons();
    std::vector<Bytes> kb_got, mouse_got;
    resume_host(keyboard, mouse, &kb_got, &mouse_got);
    EXPECT_EQ(kb_got, (std::vector<Bytes>{kKeyAReport, kZero8}));
    EXPECT_EQ(mouse_got, (std::vector<Bytes>{mouse_report(1, 0), mouse_report(0, 0)}));
}

// Beyond the queue the oldest intermediate states go; the newest stays.
TEST(StalledHostQueue, KeepsTheNewestStatesInOrder) {
    forget_previous_reports();
    FakeGadget keyboard;
    FakeGadget mouse;
    hidg_keyboard_fd = keyboard.device;
    keyboard.stall();
    const int states = kKeyboardQueueReports + 5;
    // Two usages a state, so that every state is a different report.
    auto state_of = [](int i) { return std::pair<uint8_t, uint8_t>(uint8_t(4 + i % 100), uint8_t(200 + i / 100)); };
    for (int i = 0; i < states; ++i) {
        const uint8_t list[8] = {state_of(i).first, state_of(i).second};
        write_keyboard_list(keyboard.device, list);
    }
    write_keyboard_list(keyboard.device, kZero8.data());
    std::vector<Bytes> kb_got, mouse_got;
    resume_host(keyboard, mouse, &kb_got, &mouse_got);
    ASSERT_EQ(kb_got.size(), size_t(kKeyboardQueueReports));
    EXPECT_EQ(kb_got.back(), kZero8);
    for (size_t i = 0; i + 1 < kb_got.size(); ++i) {
        auto [first, second] = state_of(int(states - kKeyboardQueueReports + 1 + i));
        EXPECT_EQ(kb_got[i][2], first) << i;
        EXPECT_EQ(kb_got[i][3], second) << i;
    }
}

// 1000 Hz mouse against a full-speed host polling every 8 ms: the loop
// writes whenever the gadget is writable, and every bit of motion arrives.
TEST(SlowHost, ThousandMouseReportsAtOnePollPerEightLoseNoMotion) {
    forget_previous_reports();
    FakeGadget keyboard;
    FakeGadget mouse;
    hidg_mouse_fd = mouse.device;
    // Stalled from the start, so a report gets through only when the loop below polls.
    mouse.stall();
    std::vector<Bytes> got;
    Bytes report;
    int64_t sent_x = 0, sent_y = 0;
    for (int i = 0; i < 1000; ++i) {
        // x runs from 1 to 5 and y from 0 to -6, which adds up to 3000 and -2997 over the 1000
        // reports. The uneven steps make a lost or doubled report show in the sums.
        int8_t x = int8_t(1 + i % 5), y = int8_t(-(i % 7));
        // The button is down for reports 300 to 599, one press and one release. Merging must not
        // swallow either edge or repeat it.
        write_mouse_data(mouse.device, mouse_bytes(i >= 300 && i < 600 ? 1 : 0, x, y).data());
        sent_x += x;
        sent_y += y;
        // One poll for every eight writes, 125 in all. The flush straight after it uses the room
        // the poll has made.
        if (i % 8 == 7) {
            if (mouse.poll_one(&report) && !report.empty()) got.push_back(report);
            flush_gadget_output(mouse.device);
        }
    }
    std::vector<Bytes> kb_unused;
    // Fetches the motion still kept after the last write. The sums would fall short without it.
    resume_host(keyboard, mouse, &kb_unused, &got);
    int64_t got_x = 0, got_y = 0;
    int presses = 0, releases = 0;
    uint8_t buttons = 0;
    for (const Bytes& r : got) {
        got_x += int8_t(r[1]);
        got_y += int8_t(r[2]);
        // Splitting a large sum stops at 127 in both directions, so -128 must not appear.
        EXPECT_NE(int8_t(r[1]), -128);
        // Counts changes of the button byte between neighbouring reports, starting from no button,
        // so several reports with the button held are one press.
        if (r[0] != buttons) (r[0] ? presses : releases)++;
        buttons = r[0];
    }
    EXPECT_EQ(got_x, sent_x);
    EXPECT_EQ(got_y, sent_y);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_LT(got.size(), 300u) << "reports kept while the host does not poll are merged";
}

// Writes never wait, whatever the host does, and a stalled mouse holds
// nothing up on the keyboard.
TEST(StalledHostTiming, WritesReturnAtOnceAndKeysPassAStalledMouse) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    mouse.stall();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) write_mouse_data(mouse.device, mouse_bytes(uint8_t(i % 2), 3).data());
    write_keyboard_list(keyboard.device, kKeyA.data());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kKeyAReport});
    EXPECT_TRUE(gadget_output_pending(mouse.device));
    EXPECT_FALSE(gadget_output_pending(keyboard.device));
}

// A fresh start writes all-zero reports whatever the skip rule says; from
// then on the rule applies again.
TEST(FreshStart, ReleasesWhatAnEarlierInstanceHeld) {
    Gadgets gadgets;
    FakeGadget& keyboard = gadgets.keyboard;
    FakeGadget& mouse = gadgets.mouse;
    // Gadgets has just cleared the writers' memory, and from that state an all-zero report is
    // normally skipped. This call makes the next one on each device go out, so that keys held
    // before the start are released on the host.
    force_release_reports();
    release_all_keys();
    release_mouse_buttons();
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
}

TEST(FailedWrite, IsLoggedAndTheListStillCounts) {
    testsupport::capture_log();
    forget_previous_reports();
    size_t failures_before = testsupport::count_of(testsupport::logged(), "fail to write keyboard hid_data");
    int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    write_keyboard_list(read_only, kKeyA.data());
    close(read_only);
    EXPECT_EQ(testsupport::count_of(testsupport::logged(), "fail to write keyboard hid_data"), failures_before + 1);
    // The failed list is remembered, so the release that follows is sent.
    FakeGadget keyboard;
    write_keyboard_list(keyboard.device, kZero8.data());
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
}

}  // namespace

namespace {

using Usages = std::array<uint16_t, kConsumerSlots>;

// One call of the consumer writer: three 16-bit usages, the system key bits, and the reports
// expected from this call alone.
struct MediaStep {
    Usages usages;
    uint8_t system;
    std::vector<Bytes> written;   // reports on the function after this step
};

// The media and system keys function: one report per change of each kind,
// its report ID first, the Consumer usages little-endian.
TEST(ConsumerGadget, EachChangeIsOneReportOfItsKind) {
    Gadgets gadgets;
    FakeGadget consumer;
    hidg_consumer_fd = consumer.device;
    // Each step builds on the one before. Usages go out low byte first, so 0x224 becomes 0x24,
    // 0x02. When both kinds change there are two reports, ID 1 before ID 2; when the power bit
    // alone is added, the usages are not sent again. Letting go of everything gives one zero
    // report of each kind, and a second empty step gives none.
    const MediaStep steps[] = {
        {{0, 0, 0}, 0, {}},   // nothing held at start: nothing written
        {{0xE9, 0, 0}, 0, {{1, 0xE9, 0, 0, 0, 0, 0}}},
        {{0xE9, 0, 0}, 0, {}},   // the same again
        {{0xE9, 0x224, 0x192}, kSystemSleep, {{1, 0xE9, 0, 0x24, 0x02, 0x92, 0x01}, {2, 0x02}}},
        {{0xE9, 0x224, 0x192}, kSystemSleep | kSystemPower, {{2, 0x03}}},
        {{0, 0, 0}, 0, {{1, 0, 0, 0, 0, 0, 0}, {2, 0}}},
        {{0, 0, 0}, 0, {}},
    };
    int n = 0;
    for (const MediaStep& step : steps) {
        write_consumer_data(consumer.device, step.usages.data(), step.system);
        // Taking the reports after every step keeps those of one step from being counted in the
        // next.
        EXPECT_EQ(consumer.take(), step.written) << "step " << n++;
    }
    // A press the host has not taken yet is released after it, in order.
    consumer.stall();
    const Usages mute = {0xE2, 0, 0};
    // A usage and a system key together make two reports, and the release makes two more, all four
    // kept while the host is stalled.
    write_consumer_data(consumer.device, mute.data(), kSystemWake);
    release_consumer_keys();
    EXPECT_TRUE(gadget_output_pending(consumer.device));
    std::vector<Bytes> got;
    // Takes and flushes in turn until a round brings nothing and nothing is kept. The bound keeps
    // a writer that never empties from hanging the test.
    for (int polls = 0; polls < 10000; ++polls) {
        std::vector<Bytes> taken = consumer.take();
        got.insert(got.end(), taken.begin(), taken.end());
        if (taken.empty() && !gadget_output_pending(consumer.device)) break;
        flush_gadget_output(consumer.device);
    }
    // Both presses must come before both releases. Merging the kept states would leave only zeros,
    // and the host would miss the key press altogether.
    EXPECT_EQ(got, (std::vector<Bytes>{{1, 0xE2, 0, 0, 0, 0, 0}, {2, 0x04}, {1, 0, 0, 0, 0, 0, 0}, {2, 0}}));
    hidg_consumer_fd = -1;
}

// What one pass makes leaves after it, on every function alike: while the
// thread holds its writes nothing reaches the gadget, and the release
// writes all of it, in order.
struct HeldCase {
    const char* what;
    int function;   // 0 keyboard, 1 mouse, 2 media
    void (*press_and_release)();
    std::vector<Bytes> written;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.what; }

class HeldWrites : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldWrites, LeaveTogetherAtTheRelease) {
    const HeldCase& c = GetParam();
    Gadgets gadgets;
    FakeGadget consumer;
    hidg_consumer_fd = consumer.device;
    FakeGadget* function[] = {&gadgets.keyboard, &gadgets.mouse, &consumer};
    FakeGadget& gadget = *function[c.function];
    hold_gadget_writes();
    c.press_and_release();
    EXPECT_TRUE(gadget.take().empty()) << c.what;
    EXPECT_TRUE(gadget_output_pending(gadget.device)) << c.what;
    release_gadget_writes();
    EXPECT_EQ(gadget.take(), c.written) << c.what;
    EXPECT_FALSE(gadget_output_pending(gadget.device)) << c.what;
    hidg_consumer_fd = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldWrites,
    ::testing::Values(HeldCase{"keyboard",
                               0,
                               [] {
                                   write_keyboard_report(hidg_keyboard_fd, kKeyAReport.data());
                                   release_all_keys();
                               },
                               {kKeyAReport, kZero8}},
                      HeldCase{"mouse",
                               1,
                               [] {
                                   write_mouse_data(hidg_mouse_fd, kMove.data());
                                   release_mouse_buttons();
                               },
                               {kMoveReport, Bytes(5, 0)}},
                      HeldCase{"media and system keys",
                               2,
                               [] {
                                   const Usages mute = {0xE2, 0, 0};
                                   write_consumer_data(hidg_consumer_fd, mute.data(), kSystemWake);
                                   release_consumer_keys();
                               },
                               {{1, 0xE2, 0, 0, 0, 0, 0}, {2, 0x04}, {1, 0, 0, 0, 0, 0, 0}, {2, 0}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A gadget made before the function existed: keys are dropped, once said.
TEST(ConsumerGadget, WithoutTheFunctionKeysAreDroppedAndSaidOnce) {
    testsupport::capture_log();
    Gadgets gadgets;
    // -1 is how the writers learn that the gadget lacks this function.
    hidg_consumer_fd = -1;
    const Usages volume = {0xE9, 0, 0}, none = {0, 0, 0};
    // Three presses and three releases make six calls with nowhere to write, so a message for each
    // key would fill the log.
    for (int i = 0; i < 3; ++i) {
        write_consumer_data(-1, volume.data(), 0);
        write_consumer_data(-1, none.data(), 0);
    }
    // Forcing the release reports must not bring the message up again, so it comes before the
    // count.
    force_release_reports();
    EXPECT_EQ(testsupport::count_of(testsupport::logged(), "media or system key not passed to the host: no /dev/hidg2"),
              1u);
    // The keys are dropped, not kept: nothing could ever take them, and output still pending here
    // would keep a loop like resume_host from finishing early.
    EXPECT_FALSE(gadget_output_pending(-1));
}

}  // namespace
