// The typist: a seeded plan of a person's typing and mouse motion, played
// on box a's simulated devices in real time, and the judgement of the
// host's reports against it (see typist.h).
#include "typist.h"

#include <linux/input.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <thread>

#include "clock.h"
#include "layout.h"
#include "rig.h"

namespace pairrig {

namespace {

// Words are lowercase because make_text capitalises the first letter by arithmetic. A new word may
// use only characters that key_for_char can map: plan_keys skips others, but they stay in the text
// that the host's typing is compared with.
constexpr std::array<const char*, 24> kWords{
    "the",   "quick", "brown", "fox",  "jumps", "over",  "lazy",  "dog",   "while", "seven", "wizards", "hold",
    "keys",  "down",  "near",  "a",    "mouse", "that",  "moves", "past",  "every", "link",  "in",      "time"};
// The first key goes down at 200 ms and the motion starts at half of that, so the mouse is already
// moving when typing begins.
constexpr int64_t kStartMs = 200;
constexpr int64_t kMotionEveryMs = 8;
constexpr int64_t kRepeatEveryMs = 33;

// A number in [low, high] from the generator; the generator's sequence is
// fixed by the standard, so a seed gives the same plan on every build.
int64_t between(std::mt19937& rng, int64_t low, int64_t high) {
    // Both ends are included and high must not be below low: for -4 to 4 the remainder is 0 to 8,
    // giving -4 to 4. Each call takes exactly one number from the generator, so adding or
    // reordering calls changes the rest of the plan for a seed.
    return low + int64_t(rng() % uint32_t(high - low + 1));
}

std::string make_text(std::mt19937& rng, int characters) {
    std::string text;
    bool sentence_start = true;
    while (int(text.size()) < characters) {
        std::string word = kWords[rng() % kWords.size()];
        if (sentence_start) word[0] = char(word[0] - 'a' + 'A');
        // One draw settles two things: whether this word ends in a full stop, and whether the next
        // one gets a capital.
        sentence_start = rng() % 6 == 0;
        text += word;
        text += sentence_start ? ". " : " ";
    }
    // The loop stops at or past the wanted length, so the text is cut to it and may end inside a
    // word or on a space.
    text.resize(size_t(characters));
    return text;
}

// The key is an index into plan->keys, under which play_plan files the real press and release
// times; Shift passes -1 and is not timed.
void add_key_event(TypingPlan* plan, int64_t at_ms, uint16_t code, int value, int key) {
    plan->events.push_back({at_ms, kKeyboardSlot, EV_KEY, code, value, key});
}

// The keys of the text, one after the other, as a person types them.
void plan_keys(std::mt19937& rng, const TypistOptions& options, TypingPlan* plan) {
    // One running clock lays out all strokes, so each character key is up before the next goes
    // down and the events come out in time order, which the merge in plan_motion needs.
    int64_t t = kStartMs;
    const int count = int(plan->text.size());
    for (int i = 0; i < count; ++i) {
        KeyStroke stroke{};
        if (!key_for_char(plan->text[size_t(i)], &stroke)) continue;
        PlannedKey k;
        k.c = plan->text[size_t(i)];
        k.code = stroke.code;
        k.shift = stroke.shift;
        for (const LayoutKey& l : kLayout)
            if (l.code == stroke.code) k.usage = l.usage;
        bool long_hold = false;
        // Long holds are spread evenly by character position: with 40 characters and one long hold
        // it is character 20, with 30 and two they are 10 and 20. Zero long holds gives none.
        for (int h = 1; h <= options.long_holds; ++h)
            long_hold = long_hold || i == count * h / (options.long_holds + 1);
        // Shift leads its key by 30 to 60 ms. pause_plan relies on that upper bound, so the two
        // must change together.
        if (k.shift) {
            add_key_event(plan, t, KEY_LEFTSHIFT, 1, -1);
            t += between(rng, 30, 60);
        }
        k.press_ms = t;
        // A long hold draws nothing from the generator, so changing the number of long holds also
        // changes the timings that follow.
        k.hold_ms = long_hold ? options.long_hold_ms : between(rng, 60, 150);
        const int index = int(plan->keys.size());
        add_key_event(plan, t, k.code, 1, index);
        t += k.hold_ms;
        add_key_event(plan, t, k.code, 0, index);
        if (k.shift) {
            t += between(rng, 20, 40);
            add_key_event(plan, t, KEY_LEFTSHIFT, 0, -1);
        }
        plan->keys.push_back(k);
        // At least 80 ms pass between the last event of one stroke and the first of the next; this
        // leaves pause_plan room to split the plan between them.
        t += between(rng, 80, 200);
    }
    plan->length_ms = t;
}

void plan_motion(std::mt19937& rng, TypingPlan* plan) {
    std::vector<PlannedEvent> motion;
    for (int64_t t = kStartMs / 2; t < plan->length_ms; t += kMotionEveryMs) {
        int32_t dx = int32_t(between(rng, -4, 4));
        int32_t dy = int32_t(between(rng, -4, 4));
        // A step of 0,0 becomes 1,0, so every step really moves the mouse.
        if (dx == 0 && dy == 0) dx = 1;
        motion.push_back({t, kMouseSlot, EV_REL, REL_X, dx, -1});
        motion.push_back({t, kMouseSlot, EV_REL, REL_Y, dy, -1});
        plan->mouse_dx += dx;
        plan->mouse_dy += dy;
    }
    std::vector<PlannedEvent> all;
    // Both inputs must already be sorted by time. At equal times the merge puts the keyboard
    // events first and keeps each device's events side by side, so play_plan can send them as one
    // batch.
    std::merge(plan->events.begin(), plan->events.end(), motion.begin(), motion.end(), std::back_inserter(all),
               [](const PlannedEvent& x, const PlannedEvent& y) { return x.at_ms < y.at_ms; });
    plan->events = std::move(all);
}

int64_t percentile(std::vector<int64_t> values, double share) {
    // No values gives -1. Otherwise the share picks an index in the sorted list: of 40 values,
    // 0.50 takes index 20, while 1.0 would give 40 and is clamped to 39, the maximum.
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Each usage's presses on the host, in order: (pressed, let go or -1).
struct HostPress {
    uint8_t usage;
    int64_t pressed_us, released_us;
};

// Presses are found by comparing each report's set of keys with the one before. A report that
// repeats the same keys adds nothing, and a key still down after the last report keeps -1 as its
// release.
std::vector<HostPress> host_presses(const std::vector<testbed::GadgetReport>& reports) {
    std::vector<HostPress> presses;
    std::vector<uint8_t> held;
    for (const testbed::GadgetReport& r : reports) {
        if (r.bytes.size() != 8) continue;
        std::vector<uint8_t> now;
        // Only the six key bytes are read; Shift travels in the modifier byte and so never counts
        // as a press.
        for (size_t i = 2; i < 8; ++i)
            if (r.bytes[i] != 0) now.push_back(r.bytes[i]);
        for (uint8_t usage : now)
            if (std::find(held.begin(), held.end(), usage) == held.end()) presses.push_back({usage, r.t_us, -1});
        for (uint8_t usage : held) {
            if (std::find(now.begin(), now.end(), usage) != now.end()) continue;
            // The search runs backwards to close the latest open press of this usage, as the same
            // key may have been pressed many times before.
            for (auto p = presses.rbegin(); p != presses.rend(); ++p)
                if (p->usage == usage && p->released_us < 0) {
                    p->released_us = r.t_us;
                    break;
                }
        }
        held = now;
    }
    return presses;
}

// Which host press is which planned key, per usage: in order when the
// host pressed it as often as the user; otherwise (keys lost or typed
// twice) each host press is the user's latest press of it before then,
// and the others are missing.
std::vector<int> match_presses(const TypingPlan& plan, const PlayedPlan& played,
                               const std::vector<HostPress>& presses) {
    // A host press that keeps -1 here is counted as unplanned by judge_keys.
    std::vector<int> planned_of(presses.size(), -1);
    std::array<std::vector<int>, 256> planned, host;
    for (size_t i = 0; i < plan.keys.size(); ++i) planned[plan.keys[i].usage].push_back(int(i));
    for (size_t j = 0; j < presses.size(); ++j) host[presses[j].usage].push_back(int(j));
    for (size_t u = 0; u < planned.size(); ++u) {
        if (planned[u].size() == host[u].size()) {
            for (size_t n = 0; n < host[u].size(); ++n) planned_of[size_t(host[u][n])] = planned[u][n];
            continue;
        }
        // Suppose the user pressed a key at 1000, 2000 and 3000 ms and the host at 1010 and 3020.
        // The first host press takes the first planned one; the second runs past 2000 and 3000 and
        // takes the third, leaving the second missing.
        size_t next = 0;
        for (int j : host[u]) {
            size_t last = next;
            while (last < planned[u].size() &&
                   played.press_us[size_t(planned[u][last])] <= presses[size_t(j)].pressed_us)
                ++last;
            // No further user press came before this host press, so it is a repeat of one already
            // matched: a second press at 1500 in the example above stays unplanned.
            if (last == next) continue;
            planned_of[size_t(j)] = planned[u][last - 1];
            // Moving past the matched press ensures that no planned key is given to two host
            // presses.
            next = last;
        }
    }
    return planned_of;
}

void judge_key(int64_t user_ms, const KeyOnHost& on_host, int index, TypingVerdict* v) {
    const int64_t past = on_host.hold_ms - user_ms;
    // A negative held_past_key means no key has been judged yet, so the first one sets the maximum
    // even when it was held shorter than by the user.
    if (v->held_past_key < 0 || past > v->held_past_max_ms) {
        v->held_past_max_ms = past;
        v->held_past_key = index;
    }
    if (past < -100) ++v->cut_short;
    // A key the user held to repeat repeats a little longer on the host for
    // any latency of its release; one let go before the delay must not
    // repeat at all.
    const int at_250 = std::max(0, characters_for_hold(on_host.hold_ms, 250) - characters_for_hold(user_ms, 250));
    const int at_500 = std::max(0, characters_for_hold(on_host.hold_ms, 500) - characters_for_hold(user_ms, 500));
    // A 120 ms hold that lasts 290 ms on the host yields 3 characters instead of 1, so 2 are
    // extra. A 1000 ms hold that lasts 1040 ms yields 25 instead of 24, and that one goes to
    // longer_repeats.
    if (user_ms >= 250) v->longer_repeats += at_250;
    else v->extra_at_250 += at_250;
    if (user_ms < 500) v->extra_at_500 += at_500;
}

void judge_keys(const TypingPlan& plan, const PlayedPlan& played, const std::vector<HostPress>& presses,
                TypingVerdict* v) {
    std::vector<int64_t> latencies;
    // Keys start out unpressed, and those no host press is matched to stay so and are counted as
    // missing below.
    v->keys.assign(plan.keys.size(), KeyOnHost{});
    const std::vector<int> planned_of = match_presses(plan, played, presses);
    for (size_t j = 0; j < presses.size(); ++j) {
        if (planned_of[j] < 0) {
            ++v->unplanned;
            continue;
        }
        const size_t i = size_t(planned_of[j]);
        KeyOnHost& on_host = v->keys[i];
        on_host.pressed_us = presses[j].pressed_us;
        latencies.push_back((presses[j].pressed_us - played.press_us[i]) / 1000);
        // A press never released still counts for latency but has no hold to judge; the final
        // keyboard report reveals it instead.
        if (presses[j].released_us < 0) continue;
        on_host.hold_ms = (presses[j].released_us - presses[j].pressed_us) / 1000;
        // The user's hold is taken from the recorded injection times, not from the plan, so a late
        // player does not blame the host.
        judge_key((played.release_us[i] - played.press_us[i]) / 1000, on_host, int(i), v);
    }
    for (const KeyOnHost& k : v->keys)
        if (k.pressed_us < 0) ++v->missing;
    v->latency_p50_ms = percentile(latencies, 0.50);
    v->latency_p90_ms = percentile(latencies, 0.90);
    v->latency_p99_ms = percentile(latencies, 0.99);
    v->latency_max_ms = percentile(latencies, 1.0);
}

}  // namespace

void sleep_until_us(int64_t at_us) {
    // The target is a point in time, not a duration: a moment already past returns at once, so
    // delays do not add up over a long plan.
    int64_t left = at_us - monotonic_usec();
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left));
}

TypingPlan make_typing_plan(const TypistOptions& options) {
    std::mt19937 rng(options.seed);
    TypingPlan plan;
    plan.text = make_text(rng, options.characters);
    plan_keys(rng, options, &plan);
    // Motion comes last because it needs the plan's length, and because its draws then leave the
    // text and key timings of a seed the same with or without the mouse.
    if (options.mouse) plan_motion(rng, &plan);
    return plan;
}

void pause_plan(TypingPlan* plan, int from_key, int64_t pause_ms) {
    const PlannedKey& k = plan->keys[size_t(from_key)];
    // Its Shift leads it by at most 60 ms, and the key before ends earlier.
    const int64_t from_ms = k.press_ms - (k.shift ? 60 : 0);
    // The threshold was computed before this loop, which moves the very key it came from. For a
    // shifted key at 5000 ms it is 4940; the stroke before ended by 4890 at the latest, so it
    // stays in place.
    for (PlannedKey& later : plan->keys)
        if (later.press_ms >= from_ms) later.press_ms += pause_ms;
    // Mouse events shift too, so the motion pauses with the typing and the events stay in time
    // order.
    for (PlannedEvent& e : plan->events)
        if (e.at_ms >= from_ms) e.at_ms += pause_ms;
    plan->length_ms += pause_ms;
}

bool play_plan(testbed::DeviceClient& input, int keyboard_slot, int mouse_slot, const TypingPlan& plan,
               std::vector<PlanAction> actions, PlayedPlan* played) {
    // The sort is stable, so actions set for the same moment run in the order they were given.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const PlanAction& x, const PlanAction& y) { return x.at_ms < y.at_ms; });
    played->press_us.assign(plan.keys.size(), 0);
    played->release_us.assign(plan.keys.size(), 0);
    played->start_us = monotonic_usec();
    size_t next_action = 0;
    std::vector<testbed::InputEvent> batch;
    for (size_t i = 0; i < plan.events.size();) {
        const PlannedEvent& first = plan.events[i];
        // An action due at the same moment as an event runs before it. Actions run on this thread,
        // so a slow one delays the events that follow.
        while (next_action < actions.size() && actions[next_action].at_ms <= first.at_ms) {
            sleep_until_us(played->start_us + actions[next_action].at_ms * 1000);
            actions[next_action++].run();
        }
        // The events of one device at one moment go in one batch, as the
        // kernel delivers them before its SYN.
        batch.clear();
        size_t end = i;
        for (; end < plan.events.size() && plan.events[end].at_ms == first.at_ms &&
               plan.events[end].slot == first.slot;
             ++end)
            batch.push_back({plan.events[end].type, plan.events[end].code, plan.events[end].value});
        batch.push_back({EV_SYN, SYN_REPORT, 0});
        sleep_until_us(played->start_us + first.at_ms * 1000);
        // A failed injection ends the play at once, and the actions still waiting are not run.
        if (!input.inject(first.slot == kMouseSlot ? mouse_slot : keyboard_slot, batch)) return false;
        const int64_t at_us = input.last_inject_us();
        for (size_t e = i; e < end; ++e) {
            if (plan.events[e].key < 0) continue;
            (plan.events[e].value ? played->press_us : played->release_us)[size_t(plan.events[e].key)] = at_us;
        }
        i = end;
    }
    // Actions due after the last event still run, each at its own time.
    for (; next_action < actions.size(); ++next_action) {
        sleep_until_us(played->start_us + actions[next_action].at_ms * 1000);
        actions[next_action].run();
    }
    return true;
}

std::vector<testbed::GadgetReport> collect_reports(testbed::DeviceClient& host, int gadget, testbed::Millis quiet) {
    std::vector<testbed::GadgetReport> all;
    // The quiet time is given afresh to each call and is no limit on the whole; collecting ends
    // only when a call returns nothing.
    for (auto more = host.take_reports(gadget, 1, quiet); !more.empty(); more = host.take_reports(gadget, 1, quiet))
        all.insert(all.end(), more.begin(), more.end());
    return all;
}

int characters_for_hold(int64_t hold_ms, int64_t repeat_delay_ms) {
    // The press itself types one character, the end of the delay a second, and every further 33 ms
    // another: with a 250 ms delay, 249 ms gives 1, 250 gives 2 and 283 gives 3.
    if (hold_ms < repeat_delay_ms) return 1;
    return 2 + int((hold_ms - repeat_delay_ms) / kRepeatEveryMs);
}

TypingVerdict judge_typing(const TypingPlan& plan, const PlayedPlan& played,
                           const std::vector<testbed::GadgetReport>& keyboard,
                           const std::vector<testbed::GadgetReport>& mouse) {
    TypingVerdict v;
    v.typed = decode_typed_text(keyboard);
    v.text_exact = v.typed == plan.text;
    judge_keys(plan, played, host_presses(keyboard), &v);
    // No reports at all counts as a failure, not as a keyboard at rest. All eight bytes must be
    // zero, so a Shift left down fails too.
    v.keyboard_up_at_end = !keyboard.empty() && keyboard.back().bytes == std::vector<uint8_t>(8, 0);
    for (const testbed::GadgetReport& r : mouse) {
        MouseReport m;
        if (!decode_mouse_report(r, &m)) continue;
        v.mouse_dx += m.dx;
        v.mouse_dy += m.dy;
        // Each decoded report overwrites this, so the last one decides.
        v.buttons_up_at_end = m.buttons == 0;
    }
    // Only the sums are compared, so it does not matter how the motion was divided among reports.
    v.mouse_exact = v.mouse_dx == plan.mouse_dx && v.mouse_dy == plan.mouse_dy;
    return v;
}

std::string verdict_line(const TypingVerdict& v) {
    char line[512];
    // A line longer than the buffer is cut short, not written past its end. The casts match %lld
    // on platforms where int64_t is a plain long.
    std::snprintf(line, sizeof line,
                  "text %s (%zu chars, %d missing, %d unplanned presses); held past release max %lld ms (key %d), "
                  "%d cut short; extra chars at 250 ms %d, at 500 ms %d (deliberate holds' repeats +%d); "
                  "press latency p50 %lld p90 %lld p99 %lld max %lld ms; "
                  "%s; mouse %lld,%lld %s",
                  v.text_exact ? "exact" : "WRONG", v.typed.size(), v.missing, v.unplanned, (long long)v.held_past_max_ms,
                  v.held_past_key, v.cut_short, v.extra_at_250, v.extra_at_500, v.longer_repeats,
                  (long long)v.latency_p50_ms,
                  (long long)v.latency_p90_ms, (long long)v.latency_p99_ms, (long long)v.latency_max_ms,
                  v.keyboard_up_at_end && v.buttons_up_at_end ? "nothing held at the end" : "HELD AT THE END",
                  (long long)v.mouse_dx, (long long)v.mouse_dy, v.mouse_exact ? "exact" : "off");
    return line;
}

}  // namespace pairrig
