#pragma once
// The input side of the forwarder: the event devices, the translation of
// their events into the input state, and the three 8-byte reports built
// from that state. Everything here belongs to the main thread.
//
// Reports follow the devices' own packets: a synchronisation event ends a
// packet, and a key or button change it brought is reported then, so a
// press and a release read together still reach the partner as two
// reports. Motion is merged over the whole iteration and leaves in the
// report step; what does not fit one report's -127..127 is carried into
// further mouse reports made at once. Every finished report goes to the
// report sink in the order it was made.
#include <linux/input.h>
#include <sys/select.h>

#include <array>
#include <cstdint>

constexpr int kInputSlots = 32;
constexpr int kReportBytes = 8;
constexpr int kKeyboardUsages = kReportBytes;   // usages a keyboard report carries
constexpr unsigned kFirstModifierUsage = 0xE0;
constexpr unsigned kLastModifierUsage = 0xE7;

// The kernel's input event types and codes the forwarder reacts to.
constexpr uint16_t kEvSyn = 0;
constexpr uint16_t kSynReport = 0;
constexpr uint16_t kSynDropped = 3;   // the reader fell behind: events were lost
constexpr uint16_t kEvKey = 1;
constexpr uint16_t kEvRel = 2;
constexpr uint16_t kEvAbs = 3;
constexpr uint16_t kBtnLeft = 272;
constexpr uint16_t kBtnRight = 273;
constexpr uint16_t kBtnMiddle = 274;
constexpr uint16_t kBtnSide = 275;    // back in browsers: report bit 3
constexpr uint16_t kBtnExtra = 276;   // forward: report bit 4
constexpr uint16_t kLastKeyboardCode = 245;
constexpr uint16_t kRelX = 0;
constexpr uint16_t kRelY = 1;
constexpr uint16_t kRelWheel = 8;
constexpr uint16_t kRelHWheel = 6;
constexpr uint16_t kAbsX = 0;
constexpr uint16_t kAbsY = 1;
constexpr uint16_t kAbsMtPositionX = 53;
constexpr uint16_t kAbsMtPositionY = 54;
constexpr uint16_t kEvLed = 17;
// The host's lock-light byte, bit N -> LED code N: Num, Caps, Scroll,
// Compose, Kana. One EV_LED record per light, then a SYN_REPORT.
constexpr int kHostLeds = 5;
constexpr int kLedRecords = kHostLeds + 1;
constexpr int32_t kRelLimit = 127;   // motion one report carries per axis
// Motion beyond one report waits in the accumulators for the next mouse
// reports, up to this many reports' worth per axis; a device reporting
// more at once (a fault, or a stall of seconds) is cut there.
constexpr int kCarryReports = 32;
constexpr int32_t kCarryLimit = kRelLimit * kCarryReports;

using Report = std::array<uint8_t, kReportBytes>;

// A key the host takes from a Consumer Control or System Control report
// rather than from the keyboard: the kernel's key code, and either its
// Consumer page usage or its System Control bit (frame.h).
struct ConsumerKey {
    uint16_t code;
    uint16_t usage;    // Consumer page (0x0C) usage, 0 for a system key
    uint8_t system;    // kSystemPower, kSystemSleep or kSystemWake; 0 otherwise
};
constexpr int kConsumerKeys = 41;
extern const std::array<ConsumerKey, kConsumerKeys> consumer_keys;
// Its place in consumer_keys, or -1 for a key that is not there.
int consumer_key_index(uint16_t code);
// A set of held consumer_keys entries, bit N for entry N.
using ConsumerHeld = uint64_t;
static_assert(kConsumerKeys <= 64, "one bit per table entry");

// HID keyboard usage -> Linux key code (0: the usage has none).
extern const std::array<uint8_t, 256> usage_to_keycode;

using KeyBitmap = std::array<uint8_t, 32>;   // bit U: a key of usage U is held

struct InputState {
    std::array<uint8_t, 256> keycode_to_usage;
    std::array<int, kInputSlots> input_fds;   // -1: slot absent
    // What each open slot holds pressed, so that a device going away
    // releases its own keys and buttons and nobody else's.
    std::array<KeyBitmap, kInputSlots> slot_keys;
    std::array<uint8_t, kInputSlots> slot_buttons;
    KeyBitmap key_bitmap;                     // held on any slot
    std::array<ConsumerHeld, kInputSlots> slot_consumer;
    ConsumerHeld consumer_held;               // held on any slot
    uint32_t mouse_buttons;                   // held on any slot: bit 0 left, 1 right, 2 middle, 3 side, 4 extra
    uint32_t reported_buttons;                // the buttons of the last mouse report
    int32_t rel_x, rel_y, rel_wheel, rel_hwheel;   // each within -kCarryLimit..kCarryLimit
    int32_t abs_x, abs_y;
    int keyboard_changed, mouse_changed, absolute_changed, consumer_changed;
    Report prev_keyboard_report;
    Report prev_consumer_report;
    int64_t last_sweep_us;                    // CLOCK_MONOTONIC; 0 = never swept
    // The host's lock lights as the partner last sent them, set on every
    // device opened read-write (a node that refuses it is read without).
    bool host_leds_known;
    uint8_t host_leds;
    std::array<uint8_t, kInputSlots> slot_writable;
    std::array<uint8_t, kInputSlots> slot_write_failure_logged;   // once per open
    // After an overrun a slot's events are ignored up to the next
    // SYN_REPORT; then what it holds is read from the kernel again.
    std::array<uint8_t, kInputSlots> slot_dropping;
    // The held keys were read from the kernel while a read's records were
    // being applied: that query also flushed the key records still queued,
    // so the key records left in the read are older than the state taken
    // and are skipped up to its end (its motion still counts).
    std::array<uint8_t, kInputSlots> slot_keys_newer_than_read;
    std::array<int64_t, kInputSlots> slot_overrun_logged_us;      // CLOCK_MONOTONIC; 0 = never
    std::array<int32_t, kInputSlots> slot_overruns_unlogged;
};

// Takes each finished report with its frame type (MSG_KEYBOARD, MSG_MOUSE,
// MSG_ABSOLUTE, MSG_CONSUMER); none set: reports are dropped.
using ReportSink = void (*)(uint32_t type, const Report& report);
void set_report_sink(ReportSink sink);

// Read-only view of the input state, for tests and diagnostics.
const InputState& current_input_state();
// Whether a key the host repeats is held: a keyboard key other than a
// modifier, or a media or system key. Modifiers and buttons do not repeat.
bool holds_repeating_key();
// Back to the start state: no key, button or motion, every slot absent
// (open slots are not closed), reverse key table cleared.
void reset_input_state();

void build_reverse_keymap();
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

// The records that set a device's lights to `leds` (bits 0..4): EV_LED
// LED_NUML..LED_KANA with 1 or 0, then SYN_REPORT; returns kLedRecords.
int build_led_events(uint8_t leds, struct input_event* events /* kLedRecords */);
// Keeps the host's lock lights and sets them on every open device; a device
// opened later gets them when it opens.
void set_host_leds(uint8_t leds);

int open_input_device(int n);
int read_input_device(int n);
void log_perror(const char* text);

// Main-loop steps over all slots.
constexpr uint32_t kAllSlots = 0xFFFFFFFFu;
static_assert(kInputSlots == 32, "one bit per slot");
// Tries the absent slots among `slots` (bit n: /dev/input/eventN).
void open_absent_devices_among(uint32_t slots);
// The slot an entry of the input directory names ("event7": 7), or -1.
int event_node_slot(const char* name);
// The slots whose eventN node `dir` holds: 0 when there is no such
// directory, every slot when it cannot be listed (so each is tried).
uint32_t present_event_nodes(const char* dir);
constexpr const char* kInputDir = "/dev/input";
// Tries the absent slots whose node is present when kSweepIntervalUs has
// passed since the last sweep (now_us: CLOCK_MONOTONIC): a busy loop pays
// a few times a second for one listing of the directory, never once per
// event, and never a failed open per absent slot.
constexpr int64_t kSweepIntervalUs = 250'000;
void sweep_absent_devices(int64_t now_us);
// Adds every open slot to both sets; returns the raised descriptor count.
int add_devices_to_sets(fd_set* read_set, fd_set* except_set, int nfds);
void serve_ready_devices(const fd_set* read_set, const fd_set* except_set);
void close_all_devices();
