#pragma once
// A person at the forwarder's keyboard and mouse, for the tests and the
// benchmark of a faltering network: a seeded plan of text typed with a
// person's rhythm (holds of 60-150 ms, 80-200 ms between keys, Shift on
// capitals, a few deliberate holds of a second) while the mouse moves,
// played in real time on box a's simulated devices without waiting for the
// host; and the judgement of what the host's gadgets received against what
// the person did: the text, each key's hold on the host against the
// user's, the characters a host's key repeat would add, keys left held,
// the mouse motion.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testbed.h"

namespace pairrig {

struct TypistOptions {
    uint32_t seed = 1;
    int characters = 60;   // of text, Shift not counted
    int long_holds = 1;    // deliberate holds, spread over the text
    int64_t long_hold_ms = 1000;
    bool mouse = true;     // relative motion every 8 ms throughout
};

// One character of the plan: its key, when the user presses it and for
// how long (ms from the plan's start).
struct PlannedKey {
    char c = 0;
    uint16_t code = 0;    // Linux key code
    uint8_t usage = 0;    // HID usage the host sees
    bool shift = false;
    int64_t press_ms = 0;
    int64_t hold_ms = 0;
};

// One event on box a's keyboard or mouse (a SYN follows each).
struct PlannedEvent {
    int64_t at_ms = 0;
    int slot = 0;
    uint16_t type = 0, code = 0;
    int32_t value = 0;
    int key = -1;         // index in keys of the press or release; -1 else
};

struct TypingPlan {
    std::string text;
    std::vector<PlannedKey> keys;
    std::vector<PlannedEvent> events;   // in time order
    int64_t length_ms = 0;              // the last event's time
    int64_t mouse_dx = 0, mouse_dy = 0; // the motion's totals
};

// Sleeps until monotonic_usec() reaches at_us.
void sleep_until_us(int64_t at_us);

// The same options always give the same plan.
TypingPlan make_typing_plan(const TypistOptions& options);

// The user stops typing for pause_ms before the key `from_key` (its Shift
// included), and the mouse rests meanwhile.
void pause_plan(TypingPlan* plan, int from_key, int64_t pause_ms);

// Something a scenario does to the network while the plan plays: run at
// at_ms from the plan's start, from the playing thread (keep it short).
struct PlanAction {
    int64_t at_ms = 0;
    std::function<void()> run;
};

// When each key was really pressed and let go (monotonic_usec).
struct PlayedPlan {
    int64_t start_us = 0;
    std::vector<int64_t> press_us, release_us;
};

// Plays the plan on the devices' keyboard and mouse slots in real time,
// each event at its time, with the actions among them. False when an
// injection failed.
bool play_plan(testbed::DeviceClient& input, int keyboard_slot, int mouse_slot, const TypingPlan& plan,
               std::vector<PlanAction> actions, PlayedPlan* played);

// Every report of the gadget until none has come for `quiet`.
std::vector<testbed::GadgetReport> collect_reports(testbed::DeviceClient& host, int gadget, testbed::Millis quiet);

// The host's keyboard reports decoded key by key against the plan.
struct KeyOnHost {
    int64_t pressed_us = -1;   // -1: never pressed on the host
    int64_t hold_ms = -1;      // -1: never pressed, or never let go
};

struct TypingVerdict {
    std::string typed;                  // what the host typed
    bool text_exact = false;
    std::vector<KeyOnHost> keys;        // one per planned key
    int missing = 0;                    // planned keys the host never pressed
    int unplanned = 0;                  // host presses of no planned key (typed twice)
    int64_t held_past_max_ms = 0;       // longest host hold minus the user's
    int held_past_key = -1;             // which key
    int cut_short = 0;                  // holds the host let go over 100 ms early
    // Characters a repeating host adds for keys the user let go before
    // its repeat delay, and the repeats past the user's release of those
    // held to repeat (at 250 ms).
    int extra_at_250 = 0, extra_at_500 = 0;
    int longer_repeats = 0;
    int64_t latency_p50_ms = 0, latency_p90_ms = 0, latency_p99_ms = 0, latency_max_ms = 0;
    bool keyboard_up_at_end = false;    // the last keyboard report holds nothing
    bool buttons_up_at_end = true;
    int64_t mouse_dx = 0, mouse_dy = 0; // what the host was moved
    bool mouse_exact = false;
};

// Characters a host with this repeat delay types for a hold (the press's
// own included), at a repeat every 33 ms.
int characters_for_hold(int64_t hold_ms, int64_t repeat_delay_ms);

TypingVerdict judge_typing(const TypingPlan& plan, const PlayedPlan& played,
                           const std::vector<testbed::GadgetReport>& keyboard,
                           const std::vector<testbed::GadgetReport>& mouse);

// One line of the figures, for a test's or the benchmark's output.
std::string verdict_line(const TypingVerdict& verdict);

}  // namespace pairrig
