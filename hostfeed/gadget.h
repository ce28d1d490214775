#pragma once
// The USB HID gadget functions the host computer reads: keyboard reports
// on /dev/hidg0, mouse reports on /dev/hidg1, and media and system keys on
// /dev/hidg2, a function a gadget made by an older set-up does not have.
//
// Output never waits for the host. A gadget holds one report until the
// host polls it (every 1 ms on a high-speed port, every 8 ms on a
// full-speed one, never while the host sleeps); a report it cannot take
// now is kept here and written when the main loop finds the gadget
// writable again. Kept keyboard and media reports stay in order in a small
// queue; kept mouse reports are merged (motion summed, button changes in
// order).
#include <array>
#include <cstdint>

#include "frame.h"

inline constexpr const char* kKeyboardGadgetPath = "/dev/hidg0";
inline constexpr const char* kMouseGadgetPath = "/dev/hidg1";
inline constexpr const char* kConsumerGadgetPath = "/dev/hidg2";

constexpr int kUsageListBytes = 8;        // keyboard frame payload
constexpr int kKeyboardReportBytes = 8;   // boot-protocol keyboard report
constexpr int kFirstKeySlot = 2;          // its keys; byte 0 holds the modifiers, byte 1 is reserved
constexpr uint8_t kFirstModifier = 0xE0;  // Left Control .. Right GUI: the report's bits
constexpr uint8_t kLastModifier = 0xE7;
constexpr bool is_modifier_usage(uint8_t usage) { return usage >= kFirstModifier && usage <= kLastModifier; }
// Buttons (bit 0 left, 1 right, 2 middle, 3 side, 4 extra), X, Y, wheel
// and horizontal wheel: frame bytes 8-12, written as they are. A gadget
// with the older mouse descriptor has pad bits and a constant byte where
// side, extra and the horizontal wheel stand, which its host ignores.
constexpr int kMouseBytes = 5;
constexpr int kMouseReportBytes = 5;
// The media and system keys function: two input reports told apart by
// their first byte, the report ID. Consumer Control: ID 1, then
// kConsumerSlots 16-bit Consumer usages, little-endian; System Control:
// ID 2, then the Power, Sleep and Wake Up bits (frame.h).
constexpr uint8_t kConsumerReportId = 1;
constexpr uint8_t kSystemReportId = 2;
constexpr int kConsumerReportBytes = 1 + 2 * kConsumerSlots;
constexpr int kSystemReportBytes = 2;
// Keyboard reports kept while the host has not taken them: as many as the
// forwarder keeps for a slow link, and more than one pass reads at once
// (kPeekBytes of frames), so the burst that follows a stalled link reaches
// the host whole, one report a poll; only a host that stops polling for
// good makes the oldest intermediate states go first.
constexpr int kKeyboardQueueReports = 256;
// Media and system reports kept the same way.
constexpr int kConsumerQueueReports = 64;
// Distinct button states kept the same way (32 clicks); beyond it the
// oldest intermediate state is merged into the next.
constexpr int kMouseQueueStates = 64;
// Motion kept per axis for a host that does not poll: about a thousand
// full reports, so that a host woken after a long sleep is not sent
// minutes of stale pointer movement.
constexpr int32_t kMouseMotionKept = 127 * 1024;
// A function that refuses writes (the host has not configured it, as
// during a reset) gets what was made meanwhile in order once it takes
// reports again; refused for longer than this, the host was away (off,
// unplugged, rebooting) and gets only what is held now, so that typing
// done while it was away is never typed into it later.
constexpr int64_t kRefusedReplayUs = 1'000'000;
// The motion such a host gets per axis, at most: what this many of its
// polls would have carried, so that the pointer does not leap across the
// screen with the movement made while it was away.
constexpr int kMouseAwayReports = 4;
// How long a stop waits for the host to take the releases.
constexpr int kStopReleaseWaitMs = 300;

// Opened by open_hidg (close-on-exec: a log rotation's gzip must not hold
// them). A node made anew is opened again onto the same number
// (renew_gadget_node), so a number, once open, stays the gadget's.
extern int hidg_keyboard_fd;
extern int hidg_mouse_fd;
// -1 while the gadget has no media and system keys function.
extern int hidg_consumer_fd;

// Opens the keyboard gadget, then the mouse gadget (non-blocking), retrying
// each once a second for as long as it cannot be opened: waits for ever
// for a gadget that never appears. A gadget already open (open_present_hidg)
// is kept. Returns 1.
int open_hidg(int* keyboard_fd, int* mouse_fd);
// Opens both gadgets without waiting when both nodes exist already: 1 when
// they are open, 0 (nothing left open) otherwise.
int open_present_hidg(int* keyboard_fd, int* mouse_fd);
// Opens the media and system keys gadget into *fd when it is not open and
// its node exists; never waits. Its absence is logged once per process.
// 1 when it is open.
int open_consumer_hidg(int* fd);
// For the main loop's once-a-second poll. Removing the functions and
// making them again (a set-up run again, a box manager, a driver reload)
// leaves the descriptors opened on the old ones refusing every write for
// good: a gadget whose node is not the one opened (device, inode or device
// number differ) or that has refused every write for longer than
// kRefusedReplayUs is opened again, onto the same descriptor number. The
// new function is a new device to the host, holding nothing: it is given
// what is held now, as a host that was away. 1 when it was opened again.
int renew_gadget_node(int fd);

// Each accepts one report for delivery unless it and the last accepted one
// are both all zero, and writes it at once when the gadget takes it, or
// keeps it for flush_gadget_output. Safe to call from several threads.
void write_keyboard_report(int fd, const uint8_t* report /* kKeyboardReportBytes */);
void write_mouse_data(int fd, const uint8_t* mouse /* kMouseBytes */);
// The media and system keys held (a MSG_CONSUMER payload's meaning): the
// Consumer report is accepted when its usages differ from the last one
// accepted, the System report likewise. fd -1 (no such function): nothing
// is written, and the first keys that are lost so are logged once.
void write_consumer_data(int fd, const uint16_t* usages /* kConsumerSlots */, uint8_t system);
// The Consumer and System reports of those keys.
void consumer_report(const uint16_t* usages, uint8_t* report /* kConsumerReportBytes */);
void system_report(uint8_t system, uint8_t* report /* kSystemReportBytes */);

// An all-zero keyboard report (keys up), then an all-zero mouse report
// (buttons up); each is skipped when nothing is held or owed to the host.
void release_all_keys();
void release_mouse_buttons();
void release_consumer_keys();
// Reports of nothing held on every function whatever was accepted before:
// keys held by an earlier instance, or by this one at its stop, are let go.
// They take the place of what is kept, so a host still working through a
// burst of kept states lets go at its next poll.
void force_release_reports();

// Whether reports are kept for the gadget, waiting for it to be writable.
int gadget_output_pending(int fd);
// Writes what is kept for the gadget until it takes no more; never waits.
void flush_gadget_output(int fd);
// Flushes the three gadgets, waiting for them up to timeout_ms in all; 1 when
// nothing is left kept.
int drain_gadget_output(int timeout_ms);
// Between the two, the calling thread's reports, on every function, are
// only kept; the release writes what was kept. What arrives together
// leaves together: mouse frames with the same buttons become one report
// with their motion summed, rather than the first going alone while the
// rest wait for the host's next poll; keyboard and media reports leave in
// order with them, none before the pass that made it is whole.
void hold_gadget_writes();
void release_gadget_writes();
// Since when (CLOCK_MONOTONIC microseconds) a press on the gadget has
// waited for the host with no report taken meanwhile; 0 when none waits.
// A press is a report that holds a key or button the one before did not;
// motion and releases never count.
int64_t gadget_press_waiting_since(int fd);
// The main loop found the gadget writable: what is kept is flushed, and
// when nothing is left the host has taken every report, presses included.
void gadget_found_writable(int fd);
// Called once by the main loop on its own thread: it looks at the kept
// reports before every wait, so its own calls need no nudge.
void gadget_output_from_main_loop();

// The host's lock lights: the LED bits of the last output report it sent
// to the keyboard function (one report per read, the LED byte first, no
// report ID), or -1 before the first.
int host_leds();
// Takes one output report read from the keyboard gadget; 1 when the
// lights differ from the last report's.
int take_host_leds(const uint8_t* report, long length);

// What the status record shows of the three functions (keyboard, mouse,
// media): reports kept for a host that has not taken them, whether writes
// are refused now (the host has not configured the function), whether a
// press waits for a host that does not poll; and since the start the
// reports given up unsent and the spells of refused writes.
struct GadgetCounts {
    std::array<int, 3> kept{};
    std::array<bool, 3> refusing{};
    std::array<bool, 3> press_waiting{};
    uint32_t given_up = 0;
    uint32_t refusal_spells = 0;
};
void gadget_counts(GadgetCounts* counts);

// Forgets accepted and kept reports and the host's lights, as at start (tests).
void forget_previous_reports();
