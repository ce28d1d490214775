#pragma once
// The input side of the forwarder: the translation of the event devices'
// records into the input state, and the three 8-byte reports built from
// that state. The devices themselves are opened, read and closed by
// devices.h, which hands each read to translate_records; the key tables
// are keytables.h. Everything here belongs to the main thread.
//
// Reports follow the devices' own packets: a synchronisation event ends a
// packet, and a key or button change it brought is reported then, so a
// press and a release read together still reach the partner as two
// reports. Motion is merged over the whole iteration and leaves in the
// report step; what does not fit one report's -127..127 is carried into
// further mouse reports made at once. Every finished report goes to the
// report sink in the order it was made.
#include <linux/input.h>

#include <array>
#include <cstdint>

#include "keytables.h"

constexpr int kInputSlots = 32;
constexpr int kReportBytes = 8;
constexpr int kKeyboardUsages = kReportBytes;   // usages a keyboard report carries
constexpr int32_t kRelLimit = 127;   // motion one report carries per axis
// Motion beyond one report waits in the accumulators for the next mouse
// reports, up to this many reports' worth per axis; a device reporting
// more at once (a fault, or a stall of seconds) is cut there.
constexpr int kCarryReports = 32;
constexpr int32_t kCarryLimit = kRelLimit * kCarryReports;

using Report = std::array<uint8_t, kReportBytes>;

using KeyBitmap = std::array<uint8_t, 32>;   // bit U: a key of usage U is held

// What one device holds pressed.
struct Holdings {
    KeyBitmap keys{};
    uint8_t buttons = 0;      // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
    ConsumerHeld consumer = 0;
    bool operator==(const Holdings&) const = default;
};

// One device slot, /dev/input/eventN: its descriptor, what its device
// holds pressed (so that a device going away releases its own keys and
// buttons and nobody else's), and its marks. The device side opens and
// closes it (devices.h); the translation keeps the rest.
struct InputSlot {
    // -1 rather than 0 marks an absent slot, so that a device opened as
    // descriptor 0 (stdin closed by the service manager) is not mistaken
    // for a free place and leaked.
    int fd = -1;
    Holdings held;
    // Opened read-write, so the host's lock lights can be set (a node that
    // refuses it is read without); a refused write is logged once per open.
    bool writable = false;
    bool write_failure_logged = false;
    // After an overrun the slot's events are ignored up to the next
    // SYN_REPORT; then what it holds is read from the kernel again.
    bool dropping = false;
    // The held keys were read from the kernel while a read's records were
    // being applied: that query also flushed the key records still queued,
    // so the key records left in the read are older than the state taken
    // and are skipped up to its end (its motion still counts).
    bool keys_newer_than_read = false;
    // The overrun log's pace, kept for the node across opens so that a
    // device that comes and goes cannot flood the log either.
    int64_t overrun_logged_us = 0;   // CLOCK_MONOTONIC; 0 = never
    int32_t overruns_unlogged = 0;
};

struct InputState {
    std::array<InputSlot, kInputSlots> slots{};
    KeyBitmap key_bitmap{};                     // held on any slot
    ConsumerHeld consumer_held = 0;             // held on any slot
    uint32_t mouse_buttons = 0;                 // held on any slot, bits as Holdings::buttons
    uint32_t reported_buttons = 0;              // the buttons of the last mouse report
    int32_t rel_x = 0, rel_y = 0, rel_wheel = 0, rel_hwheel = 0;   // each within -kCarryLimit..kCarryLimit
    int32_t abs_x = 0, abs_y = 0;
    int keyboard_changed = 0, mouse_changed = 0, absolute_changed = 0, consumer_changed = 0;
    Report prev_keyboard_report{};
    Report prev_consumer_report{};
};

// Takes each finished report with its frame type (MSG_KEYBOARD, MSG_MOUSE,
// MSG_ABSOLUTE, MSG_CONSUMER); none set: reports are dropped.
using ReportSink = void (*)(uint32_t type, const Report& report);
void set_report_sink(ReportSink sink);

// Read-only view of the input state, for tests and diagnostics.
const InputState& current_input_state();
// The record of slot 0..31, for the device side, which opens and closes it.
InputSlot& input_slot(int n);
// Whether a key the host repeats is held: a keyboard key other than a
// modifier, or a media or system key. Modifiers and buttons do not repeat.
bool holds_repeating_key();
// Back to the start state: no key, button or motion, every slot absent
// (open slots are not closed).
void reset_input_state();

// Applies one input event record of device slot 0..31 to the state; a
// synchronisation event sends the packet's key and button changes.
void translate_event(int slot, uint16_t type, uint16_t code, int32_t value);
// Applies the records of one read of the slot's device, in order, each as
// translate_event does. Once an overrun's end has read the held keys from
// the kernel, the read's key records after it are skipped (its motion is
// not): they are older than the state taken.
void translate_records(int slot, const struct input_event* events, int records);
// Lets go of every key and button the slot holds, and sends what changed.
void release_slot_input(int slot);
// Makes the slot hold exactly the keys and buttons set in `key_bits`, the
// kernel's key state (bit N: key code N held, EVIOCGKEY's layout, `bytes`
// long), and sends what changed.
void take_held_keys(int slot, const uint8_t* key_bits, int bytes);
// How the keys a device holds are read after an overrun: EVIOCGKEY on the
// slot's device, unless a test stands in for the kernel. Returns the bytes
// of key state written to `bits` (up to `bytes`), or -1.
using KeyStateReader = int (*)(int slot, uint8_t* bits, int bytes);
void set_key_state_reader(KeyStateReader reader);
// A new link starts from the present: the keyboard report when a key is
// held, the buttons (without motion) when one is held.
void send_held_input();
// Overruns logged at most this often per device, so a flood of them
// cannot flood the log.
constexpr int64_t kOverrunLogIntervalUs = 1'000'000;

// The keyboard report: every held modifier, then the lowest other held
// usages in the remaining bytes, all in ascending order. 1 when it differs
// from the last one returned as changed.
int build_keyboard_report(uint8_t* report /* kReportBytes */);
// One mouse report's worth of the accumulated motion; the rest stays for
// the next report, and mouse_changed stays set while any is left.
int build_mouse_report(uint8_t* report /* kReportBytes */);
int build_absolute_report(uint8_t* report /* kReportBytes */);
// The media and system keys report (the MSG_CONSUMER payload): the held
// Consumer usages in table order, the first kConsumerSlots of them, and
// the System Control bits. 1 when it differs from the last one returned
// as changed.
int build_consumer_report(uint8_t* report /* kReportBytes */);
// The report step: sends every report whose flag is set, the mouse report
// as often as its carried motion needs.
void finish_reports();
// Whether a change still waits for the report step.
bool reports_pending();
