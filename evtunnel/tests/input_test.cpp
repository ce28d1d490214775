// Translation of input events into the input state and the three reports,
// and the key tables the translation looks keys up in.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "frame.h"
#include "input.h"

namespace {

// Feeds raw input events to translate_event and checks both the shared input state and the reports
// handed to the sink. A synchronisation event ends a packet and sends key and button changes at
// once, while motion is carried until finish_reports, a button change or the loss of the device
// sends it. Held keys are kept per device slot, and a report shows what all slots hold together.
// The state outlives each call, so table rows that must not affect one another start with fresh(),
// and sent is cleared before the step whose reports are compared.
struct Ev {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

constexpr uint16_t kKeyA = 30, kKeyB = 48, kKeyC = 46, kKeyD = 32, kKeyE = 18, kKeyF = 33, kKeyG = 34,
                   kKeyH = 35, kLeftShift = 42;
// Left Control, Left Shift, Left Alt, Left GUI, then the right ones.
constexpr uint16_t kModifierCodes[8] = {29, 42, 56, 125, 97, 54, 100, 126};
constexpr Ev kSyn = {EV_SYN, SYN_REPORT, 0};

// One report as the sink received it. The defaulted comparison lets a test compare whole vectors,
// which checks the number, the order and the bytes of the reports in one step.
struct Sent {
    uint32_t type;
    Report report;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
    out << (s.type == MSG_KEYBOARD ? "kbd" : s.type == MSG_MOUSE ? "mouse" : "abs");
    // The cast prints each byte as a number; a uint8_t would be written as a character.
    for (uint8_t b : s.report) out << ' ' << int(b);
    return out;
}

// Expected keyboard report: the usages fill the bytes from the front and the rest stay zero. There
// is no separate modifier byte, so Shift is listed as usage 225 like any other key. The index is
// not checked, so pass at most eight.
Sent kbd(std::vector<uint8_t> usages) {
    Sent s{MSG_KEYBOARD, {}};
    for (size_t i = 0; i < usages.size(); ++i) s.report[i] = usages[i];
    return s;
}

// Expected mouse report with signed axes stored in two's complement, so a dy of -3 becomes 0xFD.
// Byte 4, the horizontal wheel, stays zero. Motion must lie within -127 to 127, the range of one
// report.
Sent mouse_of(uint8_t buttons, int dx, int dy = 0, int wheel = 0) {
    return {MSG_MOUSE, {buttons, uint8_t(int8_t(dx)), uint8_t(int8_t(dy)), uint8_t(int8_t(wheel)), 0, 0, 0, 0}};
}

// What the report sink was handed, in order.
std::vector<Sent> sent;
void capture(uint32_t type, const Report& report) { sent.push_back({type, report}); }

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_input_state();
        sent.clear();
        set_report_sink(capture);
    }
    void TearDown() override { set_report_sink(nullptr); }
    // One read of the device: its records, as the kernel hands them over.
    static void feed(const std::vector<Ev>& events, int slot = 0) {
        std::vector<struct input_event> records(events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            records[i].type = events[i].type;
            records[i].code = events[i].code;
            records[i].value = events[i].value;
        }
        translate_records(slot, records.data(), int(records.size()));
    }
    static void fresh() { reset_input_state(); }
    // One read of these events and the report step after it: what leaves.
    static std::vector<Sent> one_read(const std::vector<Ev>& events, int slot = 0) {
        sent.clear();
        feed(events, slot);
        finish_reports();
        return sent;
    }
    static const InputState& in() { return current_input_state(); }
    static Report keyboard(int* result) {
        Report r;
        r.fill(0xEE);
        *result = build_keyboard_report(r.data());
        return r;
    }
    static Report mouse() {
        Report r;
        r.fill(0xEE);
        EXPECT_EQ(build_mouse_report(r.data()), 1);
        return r;
    }
    static Report absolute() {
        Report r;
        r.fill(0xEE);
        EXPECT_EQ(build_absolute_report(r.data()), 1);
        return r;
    }
};

TEST_F(InputTest, KeyPressRepeatReleaseSequence) {
    struct Step {
        int32_t value;
        Report report;
        int result;
    };
    const Step steps[] = {
        {1, {4, 0, 0, 0, 0, 0, 0, 0}, 1},   // press
        {2, {4, 0, 0, 0, 0, 0, 0, 0}, 0},   // auto-repeat: nothing new to send
        {2, {4, 0, 0, 0, 0, 0, 0, 0}, 0},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}, 1},   // release
        {0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},   // a second release changes nothing
    };
    for (const Step& step : steps) {
        feed({{EV_KEY, kKeyA, step.value}});
        EXPECT_EQ(in().keyboard_changed, 1);
        int result = -1;
        EXPECT_EQ(keyboard(&result), step.report) << "value " << step.value;
        EXPECT_EQ(result, step.result) << "value " << step.value;
        EXPECT_EQ(in().keyboard_changed, 0);
    }
}

// A key with no HID usage (KEY_UNKNOWN, Mail, brightness, a code the
// table lacks) must not take a place in the report and push a real key out.
TEST_F(InputTest, KeysWithoutAUsageTakeNoPlace) {
    for (uint16_t code : {uint16_t(84), uint16_t(240) /* KEY_UNKNOWN */, uint16_t(155) /* KEY_MAIL */,
                          uint16_t(224) /* KEY_BRIGHTNESSDOWN */, uint16_t(0)}) {
        SCOPED_TRACE(code);
        fresh();
        feed({{EV_KEY, code, 1}});
        EXPECT_EQ(in().keyboard_changed, 0);
        for (uint8_t byte : in().key_bitmap) EXPECT_EQ(byte, 0);
        feed({{EV_KEY, kKeyA, 1}, {EV_KEY, kKeyB, 1}, {EV_KEY, kKeyC, 1}, {EV_KEY, kKeyD, 1}, {EV_KEY, kKeyE, 1},
              {EV_KEY, kKeyF, 1}, {EV_KEY, kKeyG, 1}, {EV_KEY, kKeyH, 1}});
        int result = 0;
        EXPECT_EQ(keyboard(&result), (Report{4, 5, 6, 7, 8, 9, 10, 11}));
        feed({{EV_KEY, code, 0}});
        EXPECT_EQ(in().keyboard_changed, 0);
    }
}

// The key codes the kernel says are held, as EVIOCGKEY gives them (bit N
// for key code N).
std::vector<uint16_t> kernel_holds;
// Answers the key state query from kernel_holds, whatever slot is asked for. The buffer is cleared
// first so that unlisted keys read as released. Code 42 sets bit 2 of byte 5. The return value is
// the number of bytes filled in.
int read_kernel_holds(int, uint8_t* bits, int bytes) {
    std::fill(bits, bits + bytes, 0);
    for (uint16_t c : kernel_holds) bits[c / 8] = uint8_t(bits[c / 8] | (1u << (c % 8)));
    return bytes;
}

// After the kernel dropped events (SYN_DROPPED), the rest of the broken
// packet is ignored and the keys and buttons held are taken from the
// kernel's state: nothing let go unseen stays held.
TEST_F(InputTest, AnOverrunTakesTheHeldKeysFromTheKernel) {
    constexpr Ev kDropped = {EV_SYN, SYN_DROPPED, 0};
    constexpr uint16_t kBtnLeftCode = 272;
    const struct {
        const char* what;
        std::vector<Ev> before;
        std::vector<uint16_t> held_now;
        std::vector<Sent> after;   // what the end of the broken packet sends
    } cases[] = {
        {"Shift let go during the overrun", {{EV_KEY, kLeftShift, 1}, kSyn}, {}, {kbd({})}},
        {"a drag let go during the overrun", {{EV_KEY, kBtnLeftCode, 1}, kSyn}, {}, {mouse_of(0, 0)}},
        {"a key pressed during the overrun", {}, {kKeyB}, {kbd({5})}},
        {"Shift still held, A let go", {{EV_KEY, kLeftShift, 1}, {EV_KEY, kKeyA, 1}, kSyn}, {kLeftShift},
         {kbd({0xE1})}},
        {"nothing changed", {{EV_KEY, kLeftShift, 1}, kSyn}, {kLeftShift}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        feed(c.before);
        finish_reports();
        sent.clear();
        // The tail of the broken packet is ignored, whatever it says.
        feed({kDropped, {EV_KEY, kKeyA, 0}, {EV_KEY, kKeyC, 1}, {EV_REL, 0, 50}});
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(in().rel_x, 0) << "motion lost in the overrun stays lost";
        kernel_holds = c.held_now;
        set_key_state_reader(read_kernel_holds);
        feed({kSyn});
        set_key_state_reader(nullptr);
        EXPECT_EQ(sent, c.after);
        // The next packet is read as usual: the host types a lower-case c.
        sent.clear();
        feed({{EV_KEY, kKeyC, 1}, kSyn});
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().report[0] == 0xE1 || sent.back().report[1] == 0xE1,
                  std::count(c.held_now.begin(), c.held_now.end(), kLeftShift) == 1);
    }
}

// Without the kernel's state (the query fails), nothing the device held
// stays held.
TEST_F(InputTest, AnOverrunWhoseStateCannotBeReadLetsGo) {
    feed({{EV_KEY, kLeftShift, 1}, {EV_KEY, 272, 1}, kSyn});
    finish_reports();
    sent.clear();
    feed({{EV_SYN, SYN_DROPPED, 0}, {EV_KEY, kKeyA, 1}, kSyn});   // slot 0 has no device to ask
    EXPECT_EQ(sent, (std::vector<Sent>{kbd({}), mouse_of(0, 0)}));
}

TEST_F(InputTest, IgnoredEventsChangeNothing) {
    const Ev ignored[] = {
        {EV_KEY, 246, 1}, {EV_KEY, 260, 1}, {EV_KEY, 271, 1}, {EV_KEY, 277, 1},   // BTN_FORWARD
        {EV_KEY, 330, 1},                                                         // BTN_TOUCH
        {EV_KEY, 511, 1}, {EV_KEY, 65535, 1},
        {EV_REL, 11, 120},   // REL_WHEEL_HI_RES: the plain wheel comes too
        {EV_REL, 12, 120},   // REL_HWHEEL_HI_RES
        {EV_REL, 2, 5},   // REL_Z
        {EV_ABS, 24, 9},  // ABS_PRESSURE
        {EV_ABS, 47, 9},  // ABS_MT_SLOT
        {0, 0, 0},        // EV_SYN with nothing to send
        {0, 2, 0},        // SYN_MT_REPORT
        {4, 4, 458756},   // EV_MSC MSC_SCAN
        {17, 0, 1},       // EV_LED
        {EV_KEY + 20, kKeyA, 1},
    };
    for (const Ev& e : ignored) {
        translate_event(0, e.type, e.code, e.value);
        SCOPED_TRACE(testing::Message() << "type " << e.type << " code " << e.code);
        EXPECT_EQ(in().keyboard_changed, 0);
        EXPECT_EQ(in().mouse_changed, 0);
        EXPECT_EQ(in().absolute_changed, 0);
        EXPECT_EQ(in().consumer_changed, 0);
        EXPECT_EQ(in().mouse_buttons, 0u);
        EXPECT_EQ(in().consumer_held, 0u);
        EXPECT_EQ(in().rel_x | in().rel_y | in().rel_wheel | in().rel_hwheel | in().abs_x | in().abs_y, 0);
        for (uint8_t byte : in().key_bitmap) EXPECT_EQ(byte, 0);
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(InputTest, ButtonsSetAndClearTheirBits) {
    const struct {
        uint16_t code;
        uint8_t bit;
    } buttons[] = {{BTN_LEFT, 1}, {BTN_RIGHT, 2}, {BTN_MIDDLE, 4}, {BTN_SIDE, 8}, {BTN_EXTRA, 16}};
    uint8_t held = 0;
    for (const auto& b : buttons) {
        feed({{EV_KEY, b.code, 1}});
        held = static_cast<uint8_t>(held | b.bit);
        EXPECT_EQ(in().mouse_changed, 1);
        EXPECT_EQ(in().keyboard_changed, 0);
        EXPECT_EQ(mouse(), (Report{held, 0, 0, 0, 0, 0, 0, 0}));
    }
    // Buttons stay held across report builds until released.
    EXPECT_EQ(mouse(), (Report{0x1F, 0, 0, 0, 0, 0, 0, 0}));
    feed({{EV_KEY, BTN_RIGHT, 0}});
    EXPECT_EQ(mouse(), (Report{0x1D, 0, 0, 0, 0, 0, 0, 0}));
    feed({{EV_KEY, BTN_SIDE, 0}});
    EXPECT_EQ(mouse(), (Report{0x15, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(in().mouse_changed, 0);
}

// Each row is one read of a device: the events, then the report step.
TEST_F(InputTest, ReportsFollowTheDevicesPackets) {
    std::vector<Ev> twelve_taps;
    std::vector<Sent> twelve_reports;
    const uint16_t letters[12] = {kKeyA, kKeyB, kKeyC, kKeyD, kKeyE, kKeyF, kKeyG, kKeyH, kKeyA, kKeyB, kKeyC, kKeyD};
    const uint8_t usages[12] = {4, 5, 6, 7, 8, 9, 10, 11, 4, 5, 6, 7};
    for (int i = 0; i < 12; ++i) {
        twelve_taps.insert(twelve_taps.end(), {{EV_KEY, letters[i], 1}, kSyn, {EV_KEY, letters[i], 0}, kSyn});
        twelve_reports.insert(twelve_reports.end(), {kbd({usages[i]}), kbd({})});
    }
    std::vector<Ev> shift_and_four = {{EV_KEY, kLeftShift, 1}, {EV_KEY, kKeyD, 1}, {EV_KEY, kKeyC, 1},
                                      {EV_KEY, kKeyB, 1},      {EV_KEY, kKeyA, 1}, kSyn};
    std::vector<Ev> all_modifiers = {{EV_KEY, kKeyA, 1}, {EV_KEY, kKeyB, 1}};
    for (uint16_t code : kModifierCodes) all_modifiers.push_back({EV_KEY, code, 1});
    all_modifiers.push_back(kSyn);
    std::vector<Ev> shift_and_eight = {{EV_KEY, kLeftShift, 1}};
    for (uint16_t code : {kKeyA, kKeyB, kKeyC, kKeyD, kKeyE, kKeyF, kKeyG, kKeyH}) shift_and_eight.push_back({EV_KEY, code, 1});
    shift_and_eight.push_back(kSyn);

    const struct {
        const char* what;
        std::vector<Ev> events;
        std::vector<Sent> expected;
    } cases[] = {
        {"press and release in one read", {{EV_KEY, kKeyA, 1}, kSyn, {EV_KEY, kKeyA, 0}, kSyn}, {kbd({4}), kbd({})}},
        {"twelve taps in one read", twelve_taps, twelve_reports},
        {"key and motion in one read keep the motion",
         {{EV_KEY, kKeyA, 1}, kSyn, {EV_REL, REL_X, 40}, {EV_REL, REL_Y, -3}, kSyn, {EV_KEY, kKeyA, 0}, kSyn},
         {kbd({4}), kbd({}), mouse_of(0, 40, -3)}},
        {"300 counts in one read are carried",
         {{EV_REL, REL_X, 100}, kSyn, {EV_REL, REL_X, 100}, kSyn, {EV_REL, REL_X, 100}, kSyn},
         {mouse_of(0, 127), mouse_of(0, 127), mouse_of(0, 46)}},
        {"carry on every axis at once",
         {{EV_REL, REL_X, -300}, {EV_REL, REL_Y, 200}, {EV_REL, REL_WHEEL, 130}, kSyn},
         {mouse_of(0, -127, 127, 127), mouse_of(0, -127, 73, 3), mouse_of(0, -46)}},
        {"Shift and four letters: the Shift stays listed", shift_and_four, {kbd({4, 5, 6, 7, 225})}},
        {"eight modifiers and two keys: every modifier listed", all_modifiers,
         {kbd({224, 225, 226, 227, 228, 229, 230, 231})}},
        {"Shift and eight letters: the highest letter makes room", shift_and_eight,
         {kbd({4, 5, 6, 7, 8, 9, 10, 225})}},
        {"a click read whole", {{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_KEY, BTN_LEFT, 0}, kSyn},
         {mouse_of(1, 0), mouse_of(0, 0)}},
        {"a drag's motion stays inside the drag",
         {{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_REL, REL_X, 5}, kSyn, {EV_KEY, BTN_LEFT, 0}, {EV_REL, REL_X, 2}, kSyn},
         {mouse_of(1, 0), mouse_of(1, 5), mouse_of(0, 2)}},
        {"auto-repeat sends nothing new", {{EV_KEY, kKeyA, 1}, kSyn, {EV_KEY, kKeyA, 2}, kSyn, {EV_KEY, kKeyA, 2}, kSyn},
         {kbd({4})}},
        {"events without a synchronisation leave at the report step", {{EV_KEY, kKeyB, 1}, {EV_KEY, BTN_RIGHT, 1}},
         {kbd({5}), mouse_of(2, 0)}},
    };
    for (const auto& c : cases) {
        fresh();
        EXPECT_EQ(one_read(c.events), c.expected) << c.what;
    }
}

TEST_F(InputTest, CarriedMotionAddsUpToWhatTheDeviceReported) {
    const struct {
        const char* what;
        std::vector<int32_t> x;
        long total_x;
        size_t reports;
    } cases[] = {
        {"one report's worth", {127}, 127, 1},
        {"one count more", {127, 1}, 128, 2},
        {"many small counts", std::vector<int32_t>(500, 3), 1500, 12},
        {"back and forth", {1000, -400}, 600, 5},
        {"largest carry", {kCarryLimit}, kCarryLimit, kCarryReports},
        {"a device gone wild is cut at the carry limit", {INT32_MAX, INT32_MAX}, kCarryLimit, kCarryReports},
        {"and the same the other way", {INT32_MIN}, -kCarryLimit, kCarryReports},
    };
    for (const auto& c : cases) {
        fresh();
        std::vector<Ev> events;
        for (int32_t v : c.x) events.insert(events.end(), {{EV_REL, REL_X, v}, kSyn});
        std::vector<Sent> reports = one_read(events);
        long total = 0;
        for (const Sent& r : reports) {
            ASSERT_EQ(r.type, MSG_MOUSE) << c.what;
            int8_t dx = int8_t(r.report[1]);
            EXPECT_GE(dx, -127) << c.what;
            total += dx;
        }
        EXPECT_EQ(total, c.total_x) << c.what;
        EXPECT_EQ(reports.size(), c.reports) << c.what;
        EXPECT_EQ(in().rel_x, 0) << c.what << ": nothing carried beyond the report step";
        EXPECT_EQ(in().mouse_changed, 0) << c.what;
    }
}

// The builder alone takes one report's share and leaves the rest flagged.
TEST_F(InputTest, MouseBuildTakesOneReportOfTheCarry) {
    feed({{EV_KEY, BTN_MIDDLE, 1}, {EV_REL, REL_Y, -200}});
    EXPECT_EQ(mouse(), (Report{4, 0, 0x81, 0, 0, 0, 0, 0}));
    EXPECT_EQ(in().rel_y, -73);
    EXPECT_EQ(in().mouse_changed, 1) << "more to send";
    EXPECT_EQ(mouse(), (Report{4, 0, uint8_t(-73), 0, 0, 0, 0, 0}));
    EXPECT_EQ(in().mouse_changed, 0);
}

TEST_F(InputTest, KeyboardBuildLeavesTheMotionAlone) {
    feed({{EV_KEY, BTN_LEFT, 1}, {EV_REL, REL_X, 40}, {EV_KEY, kKeyA, 1}, {EV_REL, REL_Y, -3}});
    int result = 0;
    EXPECT_EQ(keyboard(&result), (Report{4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mouse(), (Report{1, 40, 0xFD, 0, 0, 0, 0, 0}));
}

// Keys and buttons belong to the device that pressed them.
TEST_F(InputTest, ADeviceGoingAwayReleasesWhatItHeld) {
    feed({{EV_KEY, kKeyA, 1}, {EV_KEY, kLeftShift, 1}, {EV_KEY, BTN_LEFT, 1}, kSyn}, 3);
    feed({{EV_KEY, kKeyA, 1}, kSyn}, 5);
    sent.clear();
    // Slot 5 lets A go through a key that slot 3 still holds: no change.
    feed({{EV_KEY, kKeyA, 0}, kSyn}, 5);
    EXPECT_TRUE(sent.empty());
    feed({{EV_KEY, kKeyB, 1}, kSyn}, 5);
    EXPECT_EQ(sent, (std::vector<Sent>{kbd({4, 5, 225})}));

    // Slot 3 is unplugged: its keys and button are let go at once, slot
    // 5's B stays.
    sent.clear();
    release_slot_input(3);
    EXPECT_EQ(sent, (std::vector<Sent>{kbd({5}), mouse_of(0, 0)}));
    EXPECT_EQ(in().mouse_buttons, 0u);
    sent.clear();
    finish_reports();
    EXPECT_TRUE(sent.empty()) << "sent once";
    release_slot_input(3);
    EXPECT_TRUE(sent.empty()) << "nothing held, nothing sent";

    // Held on two devices: pressed until both let go.
    feed({{EV_KEY, kKeyC, 1}, kSyn}, 3);
    feed({{EV_KEY, kKeyC, 1}, kSyn}, 7);
    sent.clear();
    release_slot_input(7);
    EXPECT_TRUE(sent.empty());
    feed({{EV_KEY, kKeyC, 0}, kSyn}, 3);
    EXPECT_EQ(sent, (std::vector<Sent>{kbd({5})}));
}

TEST_F(InputTest, MotionBeforeAnUnplugLeavesWithTheOldButtons) {
    feed({{EV_KEY, BTN_RIGHT, 1}, kSyn, {EV_REL, REL_X, 9}}, 2);
    sent.clear();
    release_slot_input(2);
    EXPECT_EQ(sent, (std::vector<Sent>{mouse_of(2, 9), mouse_of(0, 0)}));
}

TEST_F(InputTest, AbsolutePositionIsBigEndian) {
    struct Case {
        uint16_t code_x, code_y;
        int32_t x, y;
        Report expected;
    };
    const Case cases[] = {
        {ABS_MT_POSITION_X, ABS_MT_POSITION_Y, 512, 300, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x2C}},
        {ABS_X, ABS_Y, -1, 0x12345678, {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {ABS_X, ABS_MT_POSITION_Y, INT32_MIN, 1, {0x80, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        feed({{EV_ABS, c.code_x, c.x}, {EV_ABS, c.code_y, c.y}});
        EXPECT_EQ(in().absolute_changed, 1);
        EXPECT_EQ(absolute(), c.expected);
        EXPECT_EQ(in().absolute_changed, 0);
    }
    // The position is kept: one axis moving re-sends the other unchanged.
    feed({{EV_ABS, ABS_X, 2}});
    EXPECT_EQ(absolute(), (Report{0, 0, 0, 2, 0, 0, 0, 1}));
}

TEST(ReverseKeymap, InvertsTheUsageTable) {
    const auto& reverse = keycode_to_usage;
    EXPECT_EQ(reverse[0], 255) << "key code 0 is held by many usages, the last one wins";
    std::set<int> codes;
    for (int usage = 0; usage < 256; ++usage) {
        int code = usage_to_keycode[usage];
        if (code == 0) continue;
        EXPECT_TRUE(codes.insert(code).second) << "key code " << code << " twice in the table";
        EXPECT_EQ(reverse[code], usage) << "key code " << code;
    }
    for (int code = 1; code < 256; ++code) {
        if (codes.count(code) == 0) {
            EXPECT_EQ(reverse[code], 0) << "key code " << code;
        }
    }
    EXPECT_EQ(codes.count(84), 0u);
    EXPECT_EQ(reverse[30], 4);     // KEY_A
    EXPECT_EQ(reverse[42], 225);   // KEY_LEFTSHIFT
    EXPECT_EQ(reverse[43], 49);    // KEY_BACKSLASH, not Non-US hash
    EXPECT_EQ(reverse[140], 251);  // KEY_CALC
}

// Expected media report: up to three 16-bit usages with the low byte first, so 0x224 is stored as
// 24 02, then the system key bits in byte 6. A fourth usage would run into that byte.
Sent media(std::vector<uint16_t> usages, uint8_t system = 0) {
    Sent s{MSG_CONSUMER, {}};
    for (size_t i = 0; i < usages.size(); ++i) {
        s.report[2 * i] = uint8_t(usages[i]);
        s.report[2 * i + 1] = uint8_t(usages[i] >> 8);
    }
    s.report[6] = system;
    return s;
}

// Each key alone: pressed, held by auto-repeat, let go. The usages are the
// HID Usage Tables' numbers, written out here rather than taken from the
// table under test.
TEST_F(InputTest, MediaAndSystemKeysBecomeTheirUsages) {
    const struct {
        uint16_t code;
        Sent pressed;
    } cases[] = {
        {KEY_VOLUMEUP, media({0xE9})},     {KEY_VOLUMEDOWN, media({0xEA})},  {KEY_MUTE, media({0xE2})},
        {KEY_PLAYPAUSE, media({0xCD})},    {KEY_NEXTSONG, media({0xB5})},    {KEY_PREVIOUSSONG, media({0xB6})},
        {KEY_STOPCD, media({0xB7})},       {KEY_BACK, media({0x224})},       {KEY_FORWARD, media({0x225})},
        {KEY_HOMEPAGE, media({0x223})},    {KEY_MAIL, media({0x18A})},       {KEY_CALC, media({0x192})},
        {KEY_SEARCH, media({0x221})},      {KEY_BRIGHTNESSUP, media({0x6F})}, {KEY_BRIGHTNESSDOWN, media({0x70})},
        {KEY_ZOOMIN, media({0x22D})},      {KEY_POWER, media({}, 1)},        {KEY_SLEEP, media({}, 2)},
        {KEY_WAKEUP, media({}, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.code);
        fresh();
        EXPECT_EQ(one_read({{EV_KEY, c.code, 1}, kSyn}), (std::vector<Sent>{c.pressed}));
        EXPECT_TRUE(one_read({{EV_KEY, c.code, 2}, kSyn, {EV_KEY, c.code, 2}, kSyn}).empty()) << "auto-repeat";
        EXPECT_EQ(one_read({{EV_KEY, c.code, 0}, kSyn}), (std::vector<Sent>{media({})}));
        EXPECT_EQ(in().key_bitmap, KeyBitmap{}) << "never a keyboard key";
    }
}

TEST_F(InputTest, MediaKeysHeldTogether) {
    const struct {
        const char* what;
        std::vector<Ev> events;
        std::vector<Sent> sends;
    } steps[] = {
        {"volume up with sleep", {{EV_KEY, KEY_VOLUMEUP, 1}, {EV_KEY, KEY_SLEEP, 1}, kSyn}, {media({0xE9}, 2)}},
        {"power too", {{EV_KEY, KEY_POWER, 1}, kSyn}, {media({0xE9}, 3)}},
        // Table order: Mute before Volume Up.
        {"mute and play", {{EV_KEY, KEY_PLAYPAUSE, 1}, {EV_KEY, KEY_MUTE, 1}, kSyn}, {media({0xE2, 0xE9, 0xCD}, 3)}},
        // A fourth usage has no place: the three first in table order stay.
        {"a fourth", {{EV_KEY, KEY_CALC, 1}, kSyn}, {}},
        {"mute up: calculator gets its place", {{EV_KEY, KEY_MUTE, 0}, kSyn}, {media({0xE9, 0xCD, 0x192}, 3)}},
        {"system keys up", {{EV_KEY, KEY_SLEEP, 0}, {EV_KEY, KEY_POWER, 0}, kSyn}, {media({0xE9, 0xCD, 0x192})}},
        // Held through a keyboard key: the keyboard report carries only it.
        {"a letter", {{EV_KEY, kKeyA, 1}, kSyn}, {kbd({4})}},
    };
    for (const auto& step : steps) EXPECT_EQ(one_read(step.events), step.sends) << step.what;
}

TEST_F(InputTest, MediaKeysFollowTheirDevices) {
    feed({{EV_KEY, KEY_VOLUMEUP, 1}, {EV_KEY, KEY_POWER, 1}, kSyn}, 3);
    feed({{EV_KEY, KEY_MUTE, 1}, kSyn}, 5);
    sent.clear();
    release_slot_input(3);
    EXPECT_EQ(sent, (std::vector<Sent>{media({0xE2})}));
    // A link that starts later starts from what is held.
    sent.clear();
    send_held_input();
    EXPECT_EQ(sent, (std::vector<Sent>{media({0xE2})}));

    // After an overrun the kernel's key state says what the device holds.
    uint8_t bits[KEY_MAX / 8 + 1] = {};
    for (int code : {KEY_BACK, KEY_SLEEP, BTN_EXTRA, KEY_A}) bits[code / 8] = uint8_t(bits[code / 8] | 1u << (code % 8));
    sent.clear();
    take_held_keys(5, bits, int(sizeof bits));
    EXPECT_EQ(sent, (std::vector<Sent>{kbd({4}), media({0x224}, 2), mouse_of(16, 0)}));
}

// The held keys are read at the end of the overrun's broken packet, but
// the rest of that read was taken from the kernel before, and the query
// flushed the key records still queued behind it: a press in that rest
// may have lost its release. The read's key records after the query are
// not applied, its motion is; the next read is applied as usual.
TEST_F(InputTest, KeyRecordsReadBeforeTheKernelsStateAreNotAppliedAfterIt) {
    constexpr Ev kDropped = {EV_SYN, SYN_DROPPED, 0};
    const struct {
        const char* what;
        std::vector<uint16_t> held_before;
        std::vector<Ev> rest;               // of the read, after the broken packet
        std::vector<uint16_t> held_now;     // the kernel's state
        std::vector<Sent> sends;
    } cases[] = {
        {"a click whose release the query flushed", {}, {{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_REL, REL_X, 5}, kSyn}, {},
         {mouse_of(0, 5)}},
        {"a key whose release the query flushed", {}, {{EV_KEY, kKeyA, 1}, kSyn}, {}, {}},
        {"a media key whose release the query flushed", {}, {{EV_KEY, KEY_VOLUMEUP, 1}, kSyn}, {}, {}},
        {"a system key whose release the query flushed", {}, {{EV_KEY, KEY_SLEEP, 1}, kSyn}, {}, {}},
        {"a release older than the press the kernel holds", {kLeftShift}, {{EV_KEY, kLeftShift, 0}, kSyn},
         {kLeftShift}, {}},
        {"a whole click read before the query", {}, {{EV_KEY, BTN_RIGHT, 1}, kSyn, {EV_KEY, BTN_RIGHT, 0}, kSyn},
         {}, {}},
        {"a drag the kernel holds, moved in the read", {BTN_LEFT},
         {{EV_REL, REL_Y, -3}, kSyn, {EV_KEY, BTN_LEFT, 0}, kSyn}, {BTN_LEFT}, {mouse_of(1, 0, -3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::vector<Ev> press;
        for (uint16_t code : c.held_before) press.push_back({EV_KEY, code, 1});
        press.push_back(kSyn);
        feed(press);
        finish_reports();
        sent.clear();
        std::vector<Ev> read = {kDropped, {EV_REL, REL_X, 9}, kSyn};
        read.insert(read.end(), c.rest.begin(), c.rest.end());
        kernel_holds = c.held_now;
        set_key_state_reader(read_kernel_holds);
        feed(read);
        set_key_state_reader(nullptr);
        finish_reports();
        EXPECT_EQ(sent, c.sends);
        // The next read is newer than the state taken: applied.
        sent.clear();
        feed({{EV_KEY, kKeyC, 1}, kSyn, {EV_KEY, kKeyC, 0}, kSyn});
        EXPECT_EQ(sent.size(), 2u);
        // Nothing is held but what the kernel holds.
        uint8_t none[KEY_MAX / 8 + 1] = {};
        sent.clear();
        take_held_keys(0, none, int(sizeof none));
        EXPECT_EQ(sent.empty(), c.held_now.empty());
    }
}

TEST_F(InputTest, HorizontalWheelIsCarriedLikeTheOtherAxes) {
    const struct {
        const char* what;
        std::vector<int32_t> hwheel;
        long total;
        size_t reports;
    } cases[] = {
        {"one notch", {1}, 1, 1},
        {"one report's worth and one more", {127, 1}, 128, 2},
        {"a fast swipe", {300, 200, -60}, 440, 4},
        {"cut at the carry limit", {INT32_MIN}, -kCarryLimit, kCarryReports},
    };
    for (const auto& c : cases) {
        fresh();
        std::vector<Ev> events = {{EV_REL, REL_X, 5}};
        for (int32_t v : c.hwheel) events.insert(events.end(), {{EV_REL, REL_HWHEEL, v}, kSyn});
        std::vector<Sent> reports = one_read(events);
        long total = 0, x = 0;
        for (const Sent& r : reports) {
            ASSERT_EQ(r.type, MSG_MOUSE) << c.what;
            EXPECT_GE(int8_t(r.report[4]), -127) << c.what;
            total += int8_t(r.report[4]);
            x += int8_t(r.report[1]);
            EXPECT_EQ(r.report[3], 0) << c.what << ": the vertical wheel stays apart";
        }
        EXPECT_EQ(total, c.total) << c.what;
        EXPECT_EQ(x, 5) << c.what;
        EXPECT_EQ(reports.size(), c.reports) << c.what;
        EXPECT_EQ(in().rel_hwheel, 0) << c.what;
    }
}

}  // namespace
