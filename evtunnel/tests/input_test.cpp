// Translation of input events into the input state and the three reports.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "input.h"

namespace {

struct Ev {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

constexpr uint16_t kKeyA = 30, kKeyB = 48, kKeyC = 46, kKeyD = 32, kLeftShift = 42;

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_input_state();
        build_reverse_keymap();
    }
    static void feed(const std::vector<Ev>& events) {
        for (const Ev& e : events) translate_event(e.type, e.code, e.value);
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
        feed({{kEvKey, kKeyA, step.value}});
        EXPECT_EQ(in().keyboard_changed, 1);
        int result = -1;
        EXPECT_EQ(keyboard(&result), step.report) << "value " << step.value;
        EXPECT_EQ(result, step.result) << "value " << step.value;
        EXPECT_EQ(in().keyboard_changed, 0);
    }
}

TEST_F(InputTest, FiveHeldKeysLeaveOutTheHighestUsage) {
    feed({{kEvKey, kLeftShift, 1}, {kEvKey, kKeyD, 1}, {kEvKey, kKeyC, 1}, {kEvKey, kKeyB, 1}, {kEvKey, kKeyA, 1}});
    int result = 0;
    EXPECT_EQ(keyboard(&result), (Report{4, 5, 6, 7, 0, 0, 0, 0}));
    EXPECT_EQ(result, 1);
    // With one key fewer the Shift (usage 225) is listed last.
    feed({{kEvKey, kKeyC, 0}});
    EXPECT_EQ(keyboard(&result), (Report{4, 5, 7, 225, 0, 0, 0, 0}));
    EXPECT_EQ(result, 1);
}

TEST_F(InputTest, UnmappedKeyHoldsUsageZero) {
    feed({{kEvKey, 84, 1}});
    EXPECT_EQ(in().key_bitmap[0] & 1, 1);
    EXPECT_EQ(in().keyboard_changed, 1);
    feed({{kEvKey, kKeyA, 1}, {kEvKey, kKeyB, 1}, {kEvKey, kKeyC, 1}, {kEvKey, kKeyD, 1}});
    int result = 0;
    // The unmapped key takes one of the four places as a 0 byte.
    EXPECT_EQ(keyboard(&result), (Report{0, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_EQ(result, 1);
    feed({{kEvKey, 84, 0}});
    EXPECT_EQ(in().key_bitmap[0] & 1, 0);
    EXPECT_EQ(keyboard(&result), (Report{4, 5, 6, 7, 0, 0, 0, 0}));
}

TEST_F(InputTest, IgnoredEventsChangeNothing) {
    const Ev ignored[] = {
        {kEvKey, 246, 1}, {kEvKey, 260, 1}, {kEvKey, 271, 1}, {kEvKey, 275, 1},   // BTN_SIDE
        {kEvKey, 330, 1},                                                         // BTN_TOUCH
        {kEvKey, 511, 1}, {kEvKey, 65535, 1},
        {kEvRel, 6, 5},   // REL_HWHEEL
        {kEvRel, 2, 5},   // REL_Z
        {kEvAbs, 24, 9},  // ABS_PRESSURE
        {kEvAbs, 47, 9},  // ABS_MT_SLOT
        {0, 0, 0},        // EV_SYN
        {4, 4, 458756},   // EV_MSC MSC_SCAN
        {17, 0, 1},       // EV_LED
        {kEvKey + 20, kKeyA, 1},
    };
    for (const Ev& e : ignored) {
        translate_event(e.type, e.code, e.value);
        SCOPED_TRACE(testing::Message() << "type " << e.type << " code " << e.code);
        EXPECT_EQ(in().keyboard_changed, 0);
        EXPECT_EQ(in().mouse_changed, 0);
        EXPECT_EQ(in().absolute_changed, 0);
        EXPECT_EQ(in().mouse_buttons, 0u);
        EXPECT_EQ(in().rel_x | in().rel_y | in().rel_wheel | in().abs_x | in().abs_y, 0);
        for (uint8_t byte : in().key_bitmap) EXPECT_EQ(byte, 0);
    }
}

TEST_F(InputTest, ButtonsSetAndClearTheirBits) {
    const struct {
        uint16_t code;
        uint8_t bit;
    } buttons[] = {{kBtnLeft, 1}, {kBtnRight, 2}, {kBtnMiddle, 4}};
    uint8_t held = 0;
    for (const auto& b : buttons) {
        feed({{kEvKey, b.code, 1}});
        held = static_cast<uint8_t>(held | b.bit);
        EXPECT_EQ(in().mouse_changed, 1);
        EXPECT_EQ(in().keyboard_changed, 0);
        EXPECT_EQ(mouse(), (Report{held, 0, 0, 0, 0, 0, 0, 0}));
    }
    // Buttons stay held across report builds until released.
    EXPECT_EQ(mouse(), (Report{7, 0, 0, 0, 0, 0, 0, 0}));
    feed({{kEvKey, kBtnRight, 0}});
    EXPECT_EQ(mouse(), (Report{5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(in().mouse_changed, 0);
}

TEST_F(InputTest, RelativeMotionSaturates) {
    struct Case {
        uint16_t code;
        std::vector<int32_t> values;
        int byte;
        uint8_t expected;
    };
    const Case cases[] = {
        {kRelX, {100, 100}, 1, 0x7F},
        {kRelX, {-100, -100, -100}, 1, 0x81},
        {kRelY, {5, -7}, 2, 0xFE},
        {kRelWheel, {1}, 3, 0x01},
        {kRelWheel, {-200, 3}, 3, 0x84},   // saturates at each addition: -127 + 3
        {kRelX, {INT32_MAX, INT32_MAX}, 1, 0x7F},
        {kRelY, {INT32_MIN, INT32_MIN}, 2, 0x81},
        {kRelX, {127, INT32_MAX}, 1, 0x7F},
        {kRelX, {-127, INT32_MIN}, 1, 0x81},
    };
    for (const Case& c : cases) {
        for (int32_t v : c.values) translate_event(kEvRel, c.code, v);
        EXPECT_EQ(in().mouse_changed, 1);
        Report r = mouse();
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        EXPECT_EQ(r[c.byte], c.expected);
        for (int i = 1; i < 8; ++i) {
            if (i != c.byte) {
                EXPECT_EQ(r[i], 0) << "byte " << i;
            }
        }
        EXPECT_EQ(in().rel_x | in().rel_y | in().rel_wheel, 0) << "motion is cleared by the build";
    }
}

TEST_F(InputTest, KeyAndMotionInOneIterationDropTheMotion) {
    feed({{kEvKey, kBtnLeft, 1}, {kEvRel, kRelX, 40}, {kEvKey, kKeyA, 1}, {kEvRel, kRelY, -3}});
    EXPECT_EQ(in().keyboard_changed, 1);
    EXPECT_EQ(in().mouse_changed, 1);
    int result = 0;
    EXPECT_EQ(keyboard(&result), (Report{4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mouse(), (Report{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(InputTest, AbsolutePositionIsBigEndian) {
    struct Case {
        uint16_t code_x, code_y;
        int32_t x, y;
        Report expected;
    };
    const Case cases[] = {
        {kAbsMtPositionX, kAbsMtPositionY, 512, 300, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x2C}},
        {kAbsX, kAbsY, -1, 0x12345678, {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {kAbsX, kAbsMtPositionY, INT32_MIN, 1, {0x80, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        feed({{kEvAbs, c.code_x, c.x}, {kEvAbs, c.code_y, c.y}});
        EXPECT_EQ(in().absolute_changed, 1);
        EXPECT_EQ(absolute(), c.expected);
        EXPECT_EQ(in().absolute_changed, 0);
    }
    // The position is kept: one axis moving re-sends the other unchanged.
    feed({{kEvAbs, kAbsX, 2}});
    EXPECT_EQ(absolute(), (Report{0, 0, 0, 2, 0, 0, 0, 1}));
}

TEST(ReverseKeymap, InvertsTheUsageTable) {
    reset_input_state();
    build_reverse_keymap();
    const auto& reverse = current_input_state().keycode_to_usage;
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

}  // namespace
