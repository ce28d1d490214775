// The translation of event records into the input state and the reports
// built from it. Each slot's record keeps what its device holds; the
// merged state (held on any slot) is what the reports show. A
// synchronisation record ends a device's packet and sends its key and
// button changes; motion waits for the report step (finish_reports). An
// overrun's end asks the kernel what the device holds now, the one
// question put to a device from here.
#include "input.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "forwarder_status.h"
#include "frame.h"
#include "log.h"

namespace {

// The kernel's key state, one bit per key code, as EVIOCGKEY gives it.
constexpr int kKeyBitsBytes = KEY_MAX / 8 + 1;
static_assert(kKeyBitsBytes * 8 > KEY_MAX, "the key state covers every key and button");

InputState state;

ReportSink report_sink = nullptr;

void emit(uint32_t type, const Report& report) {
    if (report_sink != nullptr) report_sink(type, report);
}

bool bit_of(const KeyBitmap& keys, unsigned usage) { return (keys[usage >> 3] >> (usage & 7u)) & 1u; }

bool key_bit(unsigned usage) { return bit_of(state.key_bitmap, usage); }

bool is_modifier(unsigned usage) { return usage >= kFirstModifierUsage && usage <= kLastModifierUsage; }

// The HID usage of a keyboard key code, or 0 for a key that has none
// (KEY_UNKNOWN, Mail, brightness...): such a key must not take a place in
// the report, where it would push a real key out. Code 0 is no key at all.
uint8_t usage_of(uint16_t code) {
    if (code == 0 || code > kLastKeyboardCode) return 0;
    return keycode_to_usage[code];
}

uint8_t button_bit_of(uint16_t code) {
    switch (code) {
    case BTN_LEFT: return 1u << 0;
    case BTN_RIGHT: return 1u << 1;
    case BTN_MIDDLE: return 1u << 2;
    case BTN_SIDE: return 1u << 3;    // back in browsers
    case BTN_EXTRA: return 1u << 4;   // forward
    default: return 0;
    }
}

// A key counts as held while any slot holds it.
void merge_key_byte(unsigned byte) {
    uint8_t any = 0;
    for (const InputSlot& slot : state.slots) any = static_cast<uint8_t>(any | slot.held.keys[byte]);
    state.key_bitmap[byte] = any;
}

void set_key_bit(int slot, unsigned usage, bool held) {
    uint8_t mask = static_cast<uint8_t>(1u << (usage & 7u));
    uint8_t& byte = state.slots[slot].held.keys[usage >> 3];
    byte = static_cast<uint8_t>(held ? byte | mask : byte & ~mask);
    merge_key_byte(usage >> 3);
}

bool motion_pending() {
    return state.rel_x != 0 || state.rel_y != 0 || state.rel_wheel != 0 || state.rel_hwheel != 0;
}

void merge_consumer() {
    ConsumerHeld any = 0;
    for (const InputSlot& slot : state.slots) any |= slot.held.consumer;
    state.consumer_held = any;
    state.consumer_changed = 1;
}

void set_consumer_key(int slot, int index, bool held) {
    ConsumerHeld bit = ConsumerHeld{1} << index;
    ConsumerHeld& keys = state.slots[slot].held.consumer;
    keys = held ? keys | bit : keys & ~bit;
    merge_consumer();
}

void send_mouse_reports() {
    Report report;
    do {
        build_mouse_report(report.data());
        emit(MSG_MOUSE, report);
    } while (state.mouse_changed);
}

// Motion made before a button changed belongs to the old button state: a
// drag ends where the button was let go, not a few counts later.
void merge_buttons() {
    uint32_t any = 0;
    for (const InputSlot& slot : state.slots) any |= slot.held.buttons;
    if (any != state.mouse_buttons) {
        if (motion_pending()) send_mouse_reports();
        state.mouse_buttons = any;
    }
    state.mouse_changed = 1;
}

void set_button(int slot, uint8_t mask, int32_t value) {
    uint8_t& buttons = state.slots[slot].held.buttons;
    buttons = static_cast<uint8_t>(value != 0 ? buttons | mask : buttons & ~mask);
    merge_buttons();
}

// The end of a device's packet: its key and button changes leave now, so
// that the next packet cannot undo them unseen.
void end_packet() {
    Report report;
    if (state.keyboard_changed && build_keyboard_report(report.data()) == 1) emit(MSG_KEYBOARD, report);
    if (state.consumer_changed && build_consumer_report(report.data()) == 1) emit(MSG_CONSUMER, report);
    if (state.mouse_buttons != state.reported_buttons) send_mouse_reports();
}

// Added in 64 bits: a device can report any 32-bit motion, and the sum
// with the accumulator must saturate, not overflow.
void accumulate(int32_t* axis, int32_t value) {
    int64_t sum = int64_t{*axis} + value;
    if (sum > kCarryLimit) sum = kCarryLimit;
    if (sum < -kCarryLimit) sum = -kCarryLimit;
    *axis = static_cast<int32_t>(sum);
    state.mouse_changed = 1;
}

// One report's share of an axis; the rest stays carried.
uint8_t take_motion(int32_t* axis) {
    int32_t part = *axis;
    if (part > kRelLimit) part = kRelLimit;
    if (part < -kRelLimit) part = -kRelLimit;
    *axis -= part;
    return static_cast<uint8_t>(part);
}

void translate_key(int slot, uint16_t code, int32_t value) {
    uint8_t button = button_bit_of(code);
    if (button != 0) {
        set_button(slot, button, value);
        return;
    }
    // Auto-repeat holds it still: the report stays the same and is not sent.
    int consumer = consumer_key_index(code);
    if (consumer >= 0) {
        set_consumer_key(slot, consumer, value != 0);
        return;
    }
    uint8_t usage = usage_of(code);
    if (usage == 0) return;
    set_key_bit(slot, usage, value != 0);
    state.keyboard_changed = 1;
}

// The log says an overrun happened and on which device, but a device that
// overruns again and again is told about once a second, with the count.
void note_overrun(int n) {
    forwarder_status_note_overrun();
    InputSlot& slot = state.slots[n];
    ++slot.overruns_unlogged;
    int64_t now = monotonic_usec();
    if (slot.overrun_logged_us != 0 && now - slot.overrun_logged_us < kOverrunLogIntervalUs) return;
    log_printf("/dev/input/event%d: %d buffer overrun(s), input lost, held keys read again\n", n,
               static_cast<int>(slot.overruns_unlogged));
    slot.overrun_logged_us = now;
    slot.overruns_unlogged = 0;
}

int read_kernel_key_state(int slot, uint8_t* bits, int bytes) {
    int fd = state.slots[slot].fd;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ioctl(fd, EVIOCGKEY(bytes), bits);
}

KeyStateReader key_state_reader = read_kernel_key_state;

void read_held_keys(int slot) {
    uint8_t bits[kKeyBitsBytes] = {};
    int got = key_state_reader(slot, bits, kKeyBitsBytes);
    if (got < 0) {
        // Without the kernel's state, nothing held is the safe guess: a key
        // let go unseen must never stay held on the host.
        char label[64];
        std::snprintf(label, sizeof label, "/dev/input/event%d: held keys not read", slot);
        log_errno(label);
        release_slot_input(slot);
        return;
    }
    take_held_keys(slot, bits, got);
    state.slots[slot].keys_newer_than_read = true;
}

// The kernel dropped events it could not queue, releases among them: what
// is left of the interrupted packet is ignored, and once it ends the keys
// and buttons the device holds now are read from the kernel. Motion lost
// in the overrun stays lost. The kernel's answer is newer than the rest of
// the records already read with this one, and it took the key records
// queued behind them away: a press among those records is not applied,
// since its release may be one of the records taken.
void translate_during_overrun(int slot, uint16_t type, uint16_t code) {
    if (type != EV_SYN) return;
    if (code == SYN_DROPPED) note_overrun(slot);
    if (code != SYN_REPORT) return;
    state.slots[slot].dropping = false;
    read_held_keys(slot);
}

void translate_rel(uint16_t code, int32_t value) {
    switch (code) {
    case REL_X: accumulate(&state.rel_x, value); break;
    case REL_Y: accumulate(&state.rel_y, value); break;
    case REL_WHEEL: accumulate(&state.rel_wheel, value); break;
    case REL_HWHEEL: accumulate(&state.rel_hwheel, value); break;
    default: break;
    }
}

void translate_abs(uint16_t code, int32_t value) {
    switch (code) {
    case ABS_X:
    case ABS_MT_POSITION_X:
        state.abs_x = value;
        state.absolute_changed = 1;
        break;
    case ABS_Y:
    case ABS_MT_POSITION_Y:
        state.abs_y = value;
        state.absolute_changed = 1;
        break;
    default: break;
    }
}

// The keys, media keys and buttons held in the kernel's key state.
Holdings holdings_in_key_bits(const uint8_t* key_bits, int bytes) {
    Holdings held;
    int codes = std::min(bytes, kKeyBitsBytes) * 8;
    for (int code = 0; code < codes; ++code) {
        if (((key_bits[code >> 3] >> (code & 7)) & 1) == 0) continue;
        uint16_t key = static_cast<uint16_t>(code);
        held.buttons = static_cast<uint8_t>(held.buttons | button_bit_of(key));
        int index = consumer_key_index(key);
        if (index >= 0) {
            held.consumer |= ConsumerHeld{1} << index;
            continue;
        }
        uint8_t usage = usage_of(key);
        if (usage != 0) held.keys[usage >> 3] = static_cast<uint8_t>(held.keys[usage >> 3] | (1u << (usage & 7u)));
    }
    return held;
}

// Makes the slot hold exactly `now`; the merged state follows, and each
// kind that changed is flagged for its report.
void hold_exactly(int slot, const Holdings& now) {
    Holdings& held = state.slots[slot].held;
    if (now.keys != held.keys) {
        held.keys = now.keys;
        for (unsigned byte = 0; byte < held.keys.size(); ++byte) merge_key_byte(byte);
        state.keyboard_changed = 1;
    }
    if (now.consumer != held.consumer) {
        held.consumer = now.consumer;
        merge_consumer();
    }
    if (now.buttons != held.buttons) {
        held.buttons = now.buttons;
        merge_buttons();
    }
}

}  // namespace

bool holds_repeating_key() {
    if (state.consumer_held != 0) return true;
    constexpr unsigned kModifierByte = kFirstModifierUsage >> 3;
    static_assert(kLastModifierUsage >> 3 == kModifierByte, "the modifiers fill one byte of the bitmap");
    for (unsigned byte = 0; byte < state.key_bitmap.size(); ++byte) {
        if (byte != kModifierByte && state.key_bitmap[byte] != 0) return true;
    }
    return false;
}

const InputState& current_input_state() { return state; }

InputSlot& input_slot(int n) { return state.slots[n]; }

void reset_input_state() { state = InputState{}; }

void set_report_sink(ReportSink sink) { report_sink = sink; }

void set_key_state_reader(KeyStateReader reader) {
    key_state_reader = reader != nullptr ? reader : read_kernel_key_state;
}

void translate_event(int slot, uint16_t type, uint16_t code, int32_t value) {
    InputSlot& record = state.slots[slot];
    if (record.dropping) {
        translate_during_overrun(slot, type, code);
        return;
    }
    if (type == EV_KEY && record.keys_newer_than_read) return;
    switch (type) {
    case EV_SYN:
        if (code == SYN_REPORT) end_packet();
        if (code == SYN_DROPPED) {
            record.dropping = true;
            note_overrun(slot);
        }
        break;
    case EV_KEY: translate_key(slot, code, value); break;
    case EV_REL: translate_rel(code, value); break;
    case EV_ABS: translate_abs(code, value); break;
    default: break;
    }
}

void translate_records(int slot, const struct input_event* events, int records) {
    for (int i = 0; i < records; ++i) translate_event(slot, events[i].type, events[i].code, events[i].value);
    // The next read starts behind the state read from the kernel.
    state.slots[slot].keys_newer_than_read = false;
}

void release_slot_input(int slot) {
    bool held_any = state.slots[slot].held != Holdings{};
    hold_exactly(slot, Holdings{});
    // The device will send no release of its own: this is its last packet.
    if (held_any) end_packet();
}

void take_held_keys(int slot, const uint8_t* key_bits, int bytes) {
    hold_exactly(slot, holdings_in_key_bits(key_bits, bytes));
    end_packet();
}

void send_held_input() {
    Report report;
    if (state.key_bitmap != KeyBitmap{}) {
        (void)build_keyboard_report(report.data());
        emit(MSG_KEYBOARD, report);
    }
    if (state.consumer_held != 0) {
        (void)build_consumer_report(report.data());
        emit(MSG_CONSUMER, report);
    }
    if (state.mouse_buttons != 0) {
        report.fill(0);
        report[0] = static_cast<uint8_t>(state.mouse_buttons);
        state.reported_buttons = state.mouse_buttons;
        emit(MSG_MOUSE, report);
    }
}

int build_keyboard_report(uint8_t* report) {
    state.keyboard_changed = 0;
    std::memset(report, 0, kReportBytes);
    // Modifiers are the highest usages but never the ones left out: a
    // Shift dropped from a full report reads as Shift let go on the host.
    int modifiers = 0;
    for (unsigned usage = kFirstModifierUsage; usage <= kLastModifierUsage; ++usage) modifiers += key_bit(usage);
    int room_for_others = kKeyboardUsages - modifiers;
    int filled = 0;
    for (unsigned usage = 0; usage < 256 && filled < kKeyboardUsages; ++usage) {
        if (!key_bit(usage)) continue;
        if (!is_modifier(usage)) {
            if (room_for_others == 0) continue;
            --room_for_others;
        }
        report[filled++] = static_cast<uint8_t>(usage);
    }
    if (std::memcmp(report, state.prev_keyboard_report.data(), kReportBytes) == 0) return 0;
    std::memcpy(state.prev_keyboard_report.data(), report, kReportBytes);
    return 1;
}

int build_mouse_report(uint8_t* report) {
    state.mouse_changed = 0;
    std::memset(report, 0, kReportBytes);
    report[0] = static_cast<uint8_t>(state.mouse_buttons);
    report[1] = take_motion(&state.rel_x);
    report[2] = take_motion(&state.rel_y);
    report[3] = take_motion(&state.rel_wheel);
    report[kMouseHWheelByte] = take_motion(&state.rel_hwheel);
    state.reported_buttons = state.mouse_buttons;
    if (motion_pending()) state.mouse_changed = 1;
    return 1;
}

int build_absolute_report(uint8_t* report) {
    state.absolute_changed = 0;
    store_be32(report, static_cast<uint32_t>(state.abs_x));
    store_be32(report + 4, static_cast<uint32_t>(state.abs_y));
    return 1;
}

int build_consumer_report(uint8_t* report) {
    state.consumer_changed = 0;
    uint16_t usages[kConsumerSlots] = {};
    uint8_t system = 0;
    int filled = 0;
    for (size_t i = 0; i < consumer_keys.size(); ++i) {
        if (((state.consumer_held >> i) & 1u) == 0) continue;
        const ConsumerKey& key = consumer_keys[i];
        system = static_cast<uint8_t>(system | key.system);
        if (key.usage != 0 && filled < kConsumerSlots) usages[filled++] = key.usage;
    }
    InputFrame frame;
    build_consumer_frame(&frame, usages, system);
    std::memcpy(report, frame.payload.data(), kReportBytes);
    if (std::memcmp(report, state.prev_consumer_report.data(), kReportBytes) == 0) return 0;
    std::memcpy(state.prev_consumer_report.data(), report, kReportBytes);
    return 1;
}

void finish_reports() {
    Report report;
    if (state.keyboard_changed && build_keyboard_report(report.data()) == 1) emit(MSG_KEYBOARD, report);
    if (state.consumer_changed && build_consumer_report(report.data()) == 1) emit(MSG_CONSUMER, report);
    if (state.mouse_changed) send_mouse_reports();
    if (state.absolute_changed && build_absolute_report(report.data()) == 1) emit(MSG_ABSOLUTE, report);
}

bool reports_pending() {
    return state.keyboard_changed || state.mouse_changed || state.absolute_changed || state.consumer_changed;
}
