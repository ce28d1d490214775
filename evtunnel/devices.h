#pragma once
// The forwarder's event devices, /dev/input/event0..31, one slot each:
// finding the nodes (the sweep), opening and grabbing them, reading them
// into the translation (input.h), setting the host's lock lights on them,
// and closing them. Each slot's descriptor and marks are its record in the
// input state (InputSlot). Everything here belongs to the main thread.
#include <linux/input.h>
#include <sys/select.h>

#include <cstdint>

#include "input.h"

// The host's lock-light byte, bit N -> LED code N: Num, Caps, Scroll,
// Compose, Kana. One EV_LED record per light, then a SYN_REPORT.
constexpr int kHostLeds = 5;
constexpr int kLedRecords = kHostLeds + 1;
static_assert(LED_NUML == 0 && LED_CAPSL == 1 && LED_SCROLLL == 2 && LED_COMPOSE == 3 && LED_KANA == 4 &&
                  kHostLeds == LED_KANA + 1,
              "host LED bit N is the kernel's LED code N");

// The records that set a device's lights to `leds` (bits 0..4): EV_LED
// LED_NUML..LED_KANA with 1 or 0, then SYN_REPORT; returns kLedRecords.
int build_led_events(uint8_t leds, struct input_event* events /* kLedRecords */);
// Keeps the host's lock lights and sets them on every open device; a device
// opened later gets them when it opens.
void set_host_leds(uint8_t leds);
// The host's lock lights as the partner last sent them (bits 0..4), or -1
// before it has sent any.
int kept_host_leds();

// Opens /dev/input/eventN into slot n: 0, or -1 when it cannot be opened.
int open_input_device(int n);
// Takes one read of slot n's device to the translation; a device that
// cannot be read is closed (-1).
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
