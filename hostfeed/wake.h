#pragma once
// Waking a sleeping host. A host that has suspended the gadget polls none
// of its functions, and a report written meanwhile does not wake it: only
// the device controller can, by signalling remote wakeup, which the
// gadget's configuration advertises. The feeder asks for it when a press
// (never motion, never a release) has waited longer than a few host polls
// and the controller shows a host attached.
#include <cstdint>

inline constexpr const char* kUdcClassDir = "/sys/class/udc";
// A press that waits this long with no report taken meanwhile finds the
// host asleep: six polls of a full-speed port (8 ms), fifty of a high-speed
// one.
constexpr int64_t kWakeAfterUs = 50'000;
// Wake requests are made at most this often.
constexpr int64_t kWakeIntervalUs = 1'000'000;

// Whether the controller's state word (its state file's first line) shows
// a host attached: "configured" or "suspended".
bool host_attached(const char* state_word);
// For a press waiting since since_us (CLOCK_MONOTONIC; 0: none waits):
// once it has waited kWakeAfterUs, asks every controller under
// udc_class_dir that shows a host attached to wake it (a write to its srp
// file), unless the last such check was less than kWakeIntervalUs before
// now_us; a check counts whether or not the directory could be read or a
// controller asked. The first request for one waiting press is logged, as
// is a directory that cannot be read. 1 when a request was made.
int wake_host_for_press(const char* udc_class_dir, int64_t since_us, int64_t now_us);
// How long the main loop may wait before the next wake check for a press
// waiting since since_us: microseconds, at least 0; -1 when none waits.
int64_t wake_check_in(int64_t since_us, int64_t now_us);
// Forgets the last request (tests).
void forget_wake_requests();
