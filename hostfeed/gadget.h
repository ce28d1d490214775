#pragma once
// The two USB HID gadget functions the host computer reads: keyboard
// reports on /dev/hidg0, mouse reports on /dev/hidg1.
#include <cstdint>

#include "frame.h"

inline constexpr const char* kKeyboardGadgetPath = "/dev/hidg0";
inline constexpr const char* kMouseGadgetPath = "/dev/hidg1";

constexpr int kUsageListBytes = 8;        // keyboard frame payload
constexpr int kKeyboardReportBytes = 8;   // boot-protocol keyboard report
constexpr int kMouseBytes = 4;            // buttons, X, Y, wheel
constexpr int kMouseReportBytes = 5;      // the 4 mouse bytes and a 0
// A host that does not poll the endpoint never takes a report; waiting
// longer than this for it would stall everything behind the write.
constexpr int kReportWaitMs = 100;

// Opened once by open_hidg and never closed.
extern int hidg_keyboard_fd;
extern int hidg_mouse_fd;

// Opens the keyboard gadget, then the mouse gadget, retrying each once a
// second for as long as it cannot be opened. Returns 1.
int open_hidg(int* keyboard_fd, int* mouse_fd);

// Boot keyboard report from an 8-byte usage list: modifiers (0xE0-0xE7) as
// bits of byte 0, every other byte in order into slots 2-7.
void build_keyboard_report(const uint8_t* usages, uint8_t* report /* kKeyboardReportBytes */);

// Each writes one report unless it and the previous one are both all zero.
// Safe to call from several threads: test, store and write are one step.
void write_keyboard_data(int fd, const uint8_t* usages /* kUsageListBytes */);
void write_mouse_data(int fd, const uint8_t* mouse /* kMouseBytes */);

// An all-zero keyboard report (keys up), then an all-zero mouse report
// (buttons up); each is skipped when the host already has nothing held.
void release_all_keys();
void release_mouse_buttons();

// Frame handlers; each returns 1.
int proc_recv_keyboard_ENC(int sock, const InputFrame* frame);
int proc_recv_mouse_ENC(int sock, const InputFrame* frame);
int proc_recv_absolute_ENC(int sock, const InputFrame* frame);

// Forgets the reports last written, as at start (tests).
void forget_previous_reports();
