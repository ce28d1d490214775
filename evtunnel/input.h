#pragma once
// The input side of the forwarder: the event devices, the translation of
// their events into the input state, and the three 8-byte reports built
// from that state. Everything here belongs to the main thread.
#include <sys/select.h>

#include <array>
#include <cstdint>

constexpr int kInputSlots = 32;
constexpr int kReportBytes = 8;
constexpr int kKeyboardUsages = 4;   // usages a keyboard report carries

// The kernel's input event types and codes the forwarder reacts to.
constexpr uint16_t kEvKey = 1;
constexpr uint16_t kEvRel = 2;
constexpr uint16_t kEvAbs = 3;
constexpr uint16_t kBtnLeft = 272;
constexpr uint16_t kBtnRight = 273;
constexpr uint16_t kBtnMiddle = 274;
constexpr uint16_t kLastKeyboardCode = 245;
constexpr uint16_t kRelX = 0;
constexpr uint16_t kRelY = 1;
constexpr uint16_t kRelWheel = 8;
constexpr uint16_t kAbsX = 0;
constexpr uint16_t kAbsY = 1;
constexpr uint16_t kAbsMtPositionX = 53;
constexpr uint16_t kAbsMtPositionY = 54;
constexpr int32_t kRelLimit = 127;

using Report = std::array<uint8_t, kReportBytes>;

// HID keyboard usage -> Linux key code (0: the usage has none).
extern const std::array<uint8_t, 256> usage_to_keycode;

struct InputState {
    std::array<uint8_t, 256> keycode_to_usage;
    std::array<int, kInputSlots> input_fds;   // -1: slot absent
    std::array<uint8_t, 32> key_bitmap;       // bit U: a key of usage U is held
    uint32_t mouse_buttons;                   // bit 0 left, 1 right, 2 middle
    int32_t rel_x, rel_y, rel_wheel;          // each within -127..127
    int32_t abs_x, abs_y;
    int keyboard_changed, mouse_changed, absolute_changed;
    Report prev_keyboard_report;
};

// Read-only view of the input state, for tests and diagnostics.
const InputState& current_input_state();
// Back to the start state: no key, button or motion, every slot absent
// (open slots are not closed), reverse key table cleared.
void reset_input_state();

void build_reverse_keymap();
// Applies one input event record's type, code and value to the state.
void translate_event(uint16_t type, uint16_t code, int32_t value);

int build_keyboard_report(uint8_t* report /* kReportBytes */);
int build_mouse_report(uint8_t* report /* kReportBytes */);
int build_absolute_report(uint8_t* report /* kReportBytes */);

int open_input_device(int n);
int read_input_device(int n);
void log_perror(const char* text);

// Main-loop steps over all slots.
void open_absent_devices();
// Adds every open slot to both sets; returns the raised descriptor count.
int add_devices_to_sets(fd_set* read_set, fd_set* except_set, int nfds);
void serve_ready_devices(const fd_set* read_set, const fd_set* except_set);
void close_all_devices();
