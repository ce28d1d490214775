// Gadget output: the keyboard and mouse reports the host computer reads.
#include "gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "log.h"
#include "loop_wakeup.h"

int hidg_keyboard_fd = -1;
int hidg_mouse_fd = -1;
int hidg_consumer_fd = -1;

namespace {

constexpr int kFirstKeySlot = 2;
constexpr int kKeySlots = kKeyboardReportBytes - kFirstKeySlot;
// The boot keyboard's answer to more keys than its slots hold.
constexpr uint8_t kErrorRollOver = 0x01;
constexpr int kReportMotionLimit = 127;

using KeyboardReport = std::array<uint8_t, kKeyboardReportBytes>;

// One button state the host has not been given yet, with the motion made
// in it (the head state's motion is what is left after its reports so far).
struct MouseState {
    uint8_t buttons;
    int32_t x, y, wheel, hwheel;
};

// One media or system report, as long as its report ID makes it.
struct ConsumerReport {
    int length;
    std::array<uint8_t, kConsumerReportBytes> bytes;
};

// Each gadget's output: the last list accepted for delivery (the skip
// rule's memory) and what the gadget has not taken yet. Its lock makes a
// call's skip test, store and write one step; writes never wait, so it is
// never held for long.
struct KeyboardOutput {
    std::mutex mu;
    int fd = -1;
    int64_t press_since_us = 0;   // see PressWait
    int64_t refused_since_us = 0;   // see Refusal
    KeyboardReport accepted{};
    std::array<KeyboardReport, kKeyboardQueueReports> kept{};
    int count = 0;
};

struct MouseOutput {
    std::mutex mu;
    int fd = -1;
    int64_t press_since_us = 0;
    int64_t refused_since_us = 0;
    std::array<uint8_t, kMouseBytes> accepted{};
    std::array<MouseState, kMouseQueueStates> kept{};
    int count = 0;
};

struct ConsumerOutput {
    std::mutex mu;
    int fd = -1;
    int64_t press_since_us = 0;
    int64_t refused_since_us = 0;
    std::array<uint8_t, kConsumerReportBytes> accepted_consumer{kConsumerReportId};
    std::array<uint8_t, kSystemReportBytes> accepted_system{kSystemReportId};
    std::array<ConsumerReport, kConsumerQueueReports> kept{};
    int count = 0;
    bool loss_logged = false;   // keys pressed without the function to carry them
};

KeyboardOutput keyboard_out;
MouseOutput mouse_out;
ConsumerOutput consumer_out;
// The lights of the host's last output report to the keyboard; -1 until
// it has sent one.
std::atomic<int> host_led_state{-1};

// For the status record: reports given up unsent (the oldest of a full
// queue, or what a host away missed) and spells of refused writes.
std::atomic<uint32_t> reports_given_up{0};
std::atomic<uint32_t> refusal_spells{0};

// The main loop looks at the kept reports before each wait anyway.
thread_local bool needs_nudge = true;
thread_local bool writes_held = false;

// PressWait: a report that presses something (a key, a button) is waiting
// for the host from press_since_us (CLOCK_MONOTONIC; 0 none) until the
// function has nothing kept and is writable again, that is until the host
// has taken it. Every report the host takes meanwhile shows it awake and
// starts the time again, so only a host that polls nothing for a while
// counts as asleep.
void note_press(int64_t* since) {
    if (*since == 0) *since = monotonic_usec();
}

void note_host_took(int64_t* since) {
    if (*since != 0) *since = monotonic_usec();
}

bool in_list(uint8_t usage, const uint8_t* list, int length) {
    return std::find(list, list + length, usage) != list + length;
}

// Whether `after` holds a key or modifier that `before` does not.
bool keyboard_press(const uint8_t* before, const uint8_t* after) {
    if ((after[0] & ~before[0]) != 0) return true;
    for (int i = 2; i < kKeyboardReportBytes; ++i) {
        if (after[i] != 0 && !in_list(after[i], before + 2, kKeyboardReportBytes - 2)) return true;
    }
    return false;
}

bool consumer_press(const uint8_t* before, const uint8_t* after) {
    for (int i = 0; i < kConsumerSlots; ++i) {
        uint16_t usage = static_cast<uint16_t>(after[1 + 2 * i] | after[2 + 2 * i] << 8);
        if (usage == 0) continue;
        bool held_before = false;
        for (int j = 0; j < kConsumerSlots; ++j) {
            held_before = held_before || static_cast<uint16_t>(before[1 + 2 * j] | before[2 + 2 * j] << 8) == usage;
        }
        if (!held_before) return true;
    }
    return false;
}

bool all_zero(const uint8_t* bytes, int length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Refusal: a function the host has not configured, or not configured
// again yet after a reset (the host's own error recovery, a hub after a
// resume), fails every write at once and does not poll writable until the
// host configures it; refused_since_us is when its spell began (0: none).
// A reset keeps the host's input device and the keys it holds, so what was
// refused is still owed: kept as for a host that does not poll, and
// written once the function is writable again. A spell longer than
// kRefusedReplayUs was a host away (off, unplugged, rebooting), which gets
// only what is held now. The first refusal of each spell is logged.

enum class WriteResult { taken, busy, refused, failed };

// One report, one write that never waits: a gadget still holding the
// previous report answers EAGAIN, and the report is kept for later; one
// the host has not configured answers ESHUTDOWN (see Refusal). Any other
// failure, a short write included, is the report's own and drops it.
WriteResult try_write(int fd, const uint8_t* report, int length) {
    long n = write(fd, report, static_cast<size_t>(length));
    if (n == length) return WriteResult::taken;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WriteResult::busy;
    if (n < 0 && errno == ESHUTDOWN) return WriteResult::refused;
    return WriteResult::failed;
}

// The spell ends with a report taken.
void note_refused(int64_t* since, void (*log_failure)()) {
    if (*since != 0) return;
    ++refusal_spells;
    log_failure();
    *since = monotonic_usec();
}

bool host_was_away(int64_t refused_since) {
    return refused_since != 0 && monotonic_usec() - refused_since > kRefusedReplayUs;
}

void log_keyboard_failure() {
    LOG_DBG("write_keyboard_data");
    log_printf("fail to write keyboard hid_data");
}

void log_mouse_failure() {
    LOG_DBG("write_mouse_data");
    log_printf("fail to write mouse data");
}

void nudge_if_kept(int count) {
    if (count > 0 && needs_nudge) nudge_main_loop();
}

// ---- keyboard: kept in order ------------------------------------------------

void drop_first_kept(KeyboardOutput& out) {
    std::move(out.kept.begin() + 1, out.kept.begin() + out.count, out.kept.begin());
    --out.count;
}

void keep_keyboard_report(KeyboardOutput& out, const KeyboardReport& report) {
    // The host is given the newest kept state anyway: the same again would
    // change nothing for it and only hold back the states behind it (a
    // forwarder repeating its list faster than the host polls).
    if (out.count > 0 && out.kept[static_cast<size_t>(out.count - 1)] == report) return;
    // The oldest intermediate state goes first; the newest is always kept.
    if (out.count == kKeyboardQueueReports) {
        ++reports_given_up;
        drop_first_kept(out);
    }
    out.kept[static_cast<size_t>(out.count++)] = report;
}

void flush_keyboard_locked(KeyboardOutput& out) {
    if (out.count > 0 && host_was_away(out.refused_since_us)) {
        reports_given_up += static_cast<uint32_t>(out.count - 1);
        out.kept[0] = out.kept[static_cast<size_t>(out.count - 1)];
        out.count = 1;
    }
    while (out.count > 0) {
        WriteResult result = try_write(out.fd, out.kept[0].data(), kKeyboardReportBytes);
        if (result == WriteResult::busy) return;
        if (result == WriteResult::refused) return note_refused(&out.refused_since_us, log_keyboard_failure);
        if (result == WriteResult::failed) log_keyboard_failure();
        if (result == WriteResult::taken) {
            note_host_took(&out.press_since_us);
            out.refused_since_us = 0;
        }
        drop_first_kept(out);
    }
}

void submit_keyboard_locked(KeyboardOutput& out, int fd, const uint8_t* bytes) {
    KeyboardReport report;
    std::memcpy(report.data(), bytes, kKeyboardReportBytes);
    if (keyboard_press(out.accepted.data(), bytes)) note_press(&out.press_since_us);
    out.accepted = report;
    out.fd = fd;
    bool was_idle = out.count == 0;
    keep_keyboard_report(out, report);
    // Behind kept reports it waits its turn; the main loop writes them.
    if (was_idle && !writes_held) flush_keyboard_locked(out);
    nudge_if_kept(out.count);
}

// ---- mouse: kept merged -----------------------------------------------------

int32_t kept_motion(int32_t sum) { return std::clamp(sum, -kMouseMotionKept, kMouseMotionKept); }

int8_t report_motion(int32_t motion) {
    return static_cast<int8_t>(std::clamp(motion, -kReportMotionLimit, kReportMotionLimit));
}

void drop_first_state(MouseOutput& out) {
    std::move(out.kept.begin() + 1, out.kept.begin() + out.count, out.kept.begin());
    --out.count;
}

void add_motion(MouseState& into, const MouseState& from) {
    into.x = kept_motion(into.x + from.x);
    into.y = kept_motion(into.y + from.y);
    into.wheel = kept_motion(into.wheel + from.wheel);
    into.hwheel = kept_motion(into.hwheel + from.hwheel);
}

constexpr int32_t kMouseAwayMotion = kReportMotionLimit * kMouseAwayReports;

int32_t away_motion(int32_t sum) { return std::clamp(sum, -kMouseAwayMotion, kMouseAwayMotion); }

// For a host that was away: one state, the buttons held now with the
// motion kept, as much of it as a few of its polls would have carried.
void merge_into_newest_state(MouseOutput& out) {
    MouseState& newest = out.kept[static_cast<size_t>(out.count - 1)];
    for (int i = 0; i + 1 < out.count; ++i) add_motion(newest, out.kept[static_cast<size_t>(i)]);
    newest.x = away_motion(newest.x);
    newest.y = away_motion(newest.y);
    newest.wheel = away_motion(newest.wheel);
    newest.hwheel = away_motion(newest.hwheel);
    out.kept[0] = newest;
    out.count = 1;
}

void keep_mouse_state(MouseOutput& out, const MouseState& state) {
    if (out.count > 0 && out.kept[static_cast<size_t>(out.count - 1)].buttons == state.buttons) {
        add_motion(out.kept[static_cast<size_t>(out.count - 1)], state);
        return;
    }
    if (out.count == kMouseQueueStates) {
        // The oldest intermediate button state goes; its motion is not lost.
        add_motion(out.kept[1], out.kept[0]);
        drop_first_state(out);
        ++reports_given_up;
    }
    out.kept[static_cast<size_t>(out.count++)] = state;
}

void flush_mouse_locked(MouseOutput& out) {
    if (out.count > 0 && host_was_away(out.refused_since_us)) merge_into_newest_state(out);
    while (out.count > 0) {
        MouseState& head = out.kept[0];
        int8_t x = report_motion(head.x), y = report_motion(head.y), wheel = report_motion(head.wheel);
        int8_t hwheel = report_motion(head.hwheel);
        const uint8_t report[kMouseReportBytes] = {head.buttons, uint8_t(x), uint8_t(y), uint8_t(wheel), uint8_t(hwheel)};
        WriteResult result = try_write(out.fd, report, kMouseReportBytes);
        if (result == WriteResult::busy) return;
        if (result == WriteResult::refused) return note_refused(&out.refused_since_us, log_mouse_failure);
        if (result == WriteResult::failed) {
            log_mouse_failure();
            drop_first_state(out);
            continue;
        }
        note_host_took(&out.press_since_us);
        out.refused_since_us = 0;
        // Motion beyond one report's limit goes on in further reports.
        head.x -= x;
        head.y -= y;
        head.wheel -= wheel;
        head.hwheel -= hwheel;
        if (head.x == 0 && head.y == 0 && head.wheel == 0 && head.hwheel == 0) drop_first_state(out);
    }
}

void submit_mouse_locked(MouseOutput& out, int fd, const uint8_t* mouse) {
    // Motion alone never counts: a host asleep is woken by a press only.
    if ((mouse[0] & ~out.accepted[0]) != 0) note_press(&out.press_since_us);
    std::memcpy(out.accepted.data(), mouse, kMouseBytes);
    MouseState state{mouse[0], int8_t(mouse[1]), int8_t(mouse[2]), int8_t(mouse[3]), int8_t(mouse[4])};
    out.fd = fd;
    bool was_idle = out.count == 0;
    keep_mouse_state(out, state);
    if (was_idle && !writes_held) flush_mouse_locked(out);
    nudge_if_kept(out.count);
}

// ---- media and system keys: kept in order ----------------------------------

void drop_first_consumer(ConsumerOutput& out) {
    std::move(out.kept.begin() + 1, out.kept.begin() + out.count, out.kept.begin());
    --out.count;
}

void log_consumer_failure() {
    LOG_DBG("write_consumer_data");
    log_printf("fail to write consumer data");
}

// For a host that was away: the newest report of each kind (media,
// system), in the order they were made.
void keep_newest_of_each_kind(ConsumerOutput& out) {
    int kept = 0;
    for (int i = 0; i < out.count; ++i) {
        const ConsumerReport& report = out.kept[static_cast<size_t>(i)];
        bool superseded = false;
        for (int later = i + 1; later < out.count; ++later) {
            superseded = superseded || out.kept[static_cast<size_t>(later)].bytes[0] == report.bytes[0];
        }
        if (!superseded) out.kept[static_cast<size_t>(kept++)] = report;
    }
    out.count = kept;
}

void flush_consumer_locked(ConsumerOutput& out) {
    if (host_was_away(out.refused_since_us)) keep_newest_of_each_kind(out);
    while (out.count > 0) {
        WriteResult result = try_write(out.fd, out.kept[0].bytes.data(), out.kept[0].length);
        if (result == WriteResult::busy) return;
        if (result == WriteResult::refused) return note_refused(&out.refused_since_us, log_consumer_failure);
        if (result == WriteResult::failed) log_consumer_failure();
        if (result == WriteResult::taken) {
            note_host_took(&out.press_since_us);
            out.refused_since_us = 0;
        }
        drop_first_consumer(out);
    }
}

void submit_consumer_locked(ConsumerOutput& out, int fd, const uint8_t* bytes, int length) {
    ConsumerReport report{length, {}};
    std::memcpy(report.bytes.data(), bytes, static_cast<size_t>(length));
    out.fd = fd;
    bool was_idle = out.count == 0;
    // The oldest intermediate state goes first; the newest is always kept.
    if (out.count == kConsumerQueueReports) {
        ++reports_given_up;
        drop_first_consumer(out);
    }
    out.kept[static_cast<size_t>(out.count++)] = report;
    if (was_idle) flush_consumer_locked(out);
    nudge_if_kept(out.count);
}

// ---- the nodes: opened, and opened again when made anew ---------------------

constexpr int kKeyboardGadget = 0;
constexpr int kMouseGadget = 1;
constexpr int kConsumerGadget = 2;
constexpr std::array<const char*, 3> kGadgetPaths = {kKeyboardGadgetPath, kMouseGadgetPath, kConsumerGadgetPath};

// What tells a node made anew from the one opened: the device number alone
// may be given again to the new function, but the node is a new inode.
struct NodeIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
};

// Main thread only: the node each gadget's descriptor was opened on.
std::array<NodeIdentity, 3> opened_nodes{};

NodeIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_rdev}; }

bool same_node(const NodeIdentity& a, const NodeIdentity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.rdev == b.rdev;
}

// Non-blocking so that a host that never takes a report cannot hold a
// write (and the thread making it) for ever; no create; never inherited.
// -1 when it cannot be opened.
int open_gadget_node(int gadget) {
    int fd = open(kGadgetPaths[static_cast<size_t>(gadget)], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0) opened_nodes[static_cast<size_t>(gadget)] = identity_of(st);
    return fd;
}

int open_gadget(int gadget) {
    for (;;) {
        int fd = open_gadget_node(gadget);
        if (fd >= 0) return fd;
        LOG_DBG("open_hidg");
        log_printf("fail to open %s\n", kGadgetPaths[static_cast<size_t>(gadget)]);
        sleep_sec(1);
    }
}

int gadget_of(int fd) {
    if (fd < 0) return -1;
    if (fd == hidg_keyboard_fd) return kKeyboardGadget;
    if (fd == hidg_mouse_fd) return kMouseGadget;
    if (fd == hidg_consumer_fd) return kConsumerGadget;
    return -1;
}

// A new node is a new device to the host, holding nothing: it is given
// what is held now (the report last accepted), as a host that was away.
void keep_held_keyboard(KeyboardOutput& out) {
    if (out.count == 0 && all_zero(out.accepted.data(), kKeyboardReportBytes)) return;
    out.kept[0] = out.accepted;
    out.count = 1;
}

void keep_held_mouse(MouseOutput& out) {
    if (out.count > 0) return merge_into_newest_state(out);
    if (out.accepted[0] == 0) return;
    out.kept[0] = MouseState{out.accepted[0], 0, 0, 0, 0};
    out.count = 1;
}

void keep_held_consumer_report(ConsumerOutput& out, const uint8_t* report, int length) {
    for (int i = 0; i < out.count; ++i) {
        if (out.kept[static_cast<size_t>(i)].bytes[0] == report[0]) return;
    }
    if (all_zero(report + 1, length - 1)) return;
    ConsumerReport& kept = out.kept[static_cast<size_t>(out.count++)];
    kept.length = length;
    std::memcpy(kept.bytes.data(), report, static_cast<size_t>(length));
}

void keep_held_consumer(ConsumerOutput& out) {
    keep_newest_of_each_kind(out);
    keep_held_consumer_report(out, out.accepted_consumer.data(), kConsumerReportBytes);
    keep_held_consumer_report(out, out.accepted_system.data(), kSystemReportBytes);
}

// The new node's descriptor takes the old one's number, under the
// gadget's lock, so that no writer ever holds a number that is not the
// gadget's; what is held now is written to it. A node made anew starts its
// own spell of refusals; one opened again while its spell goes on (the
// host still away) keeps the spell, so that the spell's first refusal
// stays the only one logged.
template <typename Output>
int take_new_node(Output& out, int fd, int opened, bool remade, void (*keep_held)(Output&),
                  void (*flush)(Output&)) {
    std::lock_guard<std::mutex> lock(out.mu);
    int taken = dup3(opened, fd, O_CLOEXEC);
    if (taken < 0) log_errno("dup3 hidg");
    close(opened);
    if (taken < 0) return 0;
    if (remade) out.refused_since_us = 0;
    keep_held(out);
    flush(out);
    return 1;
}

// Refused for longer than a reset takes (see Refusal).
bool gadget_refused_for_long(int gadget) {
    if (gadget == kKeyboardGadget) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        return host_was_away(keyboard_out.refused_since_us);
    }
    if (gadget == kMouseGadget) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        return host_was_away(mouse_out.refused_since_us);
    }
    std::lock_guard<std::mutex> lock(consumer_out.mu);
    return host_was_away(consumer_out.refused_since_us);
}

}  // namespace

int open_hidg(int* keyboard_fd, int* mouse_fd) {
    if (*keyboard_fd < 0) *keyboard_fd = open_gadget(kKeyboardGadget);
    if (*mouse_fd < 0) *mouse_fd = open_gadget(kMouseGadget);
    return 1;
}

int open_present_hidg(int* keyboard_fd, int* mouse_fd) {
    int keyboard = open_gadget_node(kKeyboardGadget);
    int mouse = keyboard < 0 ? -1 : open_gadget_node(kMouseGadget);
    if (mouse < 0) {
        if (keyboard >= 0) close(keyboard);
        return 0;
    }
    *keyboard_fd = keyboard;
    *mouse_fd = mouse;
    return 1;
}

int open_consumer_hidg(int* fd) {
    static bool absence_logged = false;
    if (*fd >= 0) return 1;
    int opened = open_gadget_node(kConsumerGadget);
    if (opened >= 0) {
        *fd = opened;
        log_printf("%s: media and system keys\n", kConsumerGadgetPath);
        return 1;
    }
    if (!absence_logged) {
        absence_logged = true;
        log_printf("no %s: media and system keys are not passed to the host\n", kConsumerGadgetPath);
        // The set-ups that made no media function made the mouse without
        // side, extra and horizontal wheel; the same 5-byte report is
        // written to it, and its host ignores those parts.
        log_printf("%s of an older gadget set-up: side and extra buttons and the horizontal wheel may not reach "
                   "the host\n",
                   kMouseGadgetPath);
    }
    return 0;
}

int renew_gadget_node(int fd) {
    int gadget = gadget_of(fd);
    if (gadget < 0) return 0;
    const char* path = kGadgetPaths[static_cast<size_t>(gadget)];
    struct stat st {};
    // Not there (being made again): the next poll looks again.
    if (stat(path, &st) != 0) return 0;
    bool remade = !same_node(identity_of(st), opened_nodes[static_cast<size_t>(gadget)]);
    if (!remade && !gadget_refused_for_long(gadget)) return 0;
    int opened = open_gadget_node(gadget);
    if (opened < 0) return 0;
    int renewed = 0;
    if (gadget == kKeyboardGadget) {
        renewed = take_new_node(keyboard_out, fd, opened, remade, keep_held_keyboard, flush_keyboard_locked);
    } else if (gadget == kMouseGadget) {
        renewed = take_new_node(mouse_out, fd, opened, remade, keep_held_mouse, flush_mouse_locked);
    } else {
        renewed = take_new_node(consumer_out, fd, opened, remade, keep_held_consumer, flush_consumer_locked);
    }
    if (renewed && remade) log_printf("%s opened again: the gadget was made anew\n", path);
    return renewed;
}

void merged_keyboard_report(const uint8_t* const* lists, int count, uint8_t* report) {
    std::memset(report, 0, kKeyboardReportBytes);
    uint8_t* keys = report + kFirstKeySlot;
    int held = 0;
    bool over = false;
    for (int l = 0; l < count; ++l) {
        for (int i = 0; i < kUsageListBytes; ++i) {
            uint8_t usage = lists[l][i];
            if (is_modifier_usage(usage)) {
                report[0] = uint8_t(report[0] | (1u << (usage - kFirstModifier)));
            } else if (usage != 0 && std::find(keys, keys + held, usage) == keys + held) {
                // Any key beyond the six slots makes it more than six.
                if (held < kKeySlots) keys[held++] = usage;
                else over = true;
            }
        }
    }
    if (over) std::fill(keys, keys + kKeySlots, kErrorRollOver);
}

void boot_report_from_usages(const uint8_t* usages, uint8_t* report) { merged_keyboard_report(&usages, 1, report); }

void write_keyboard_report(int fd, const uint8_t* report) {
    std::lock_guard<std::mutex> lock(keyboard_out.mu);
    // Compared with what was accepted, not with what the host has: a
    // release is never skipped while the press is still kept.
    if (all_zero(keyboard_out.accepted.data(), kKeyboardReportBytes) && all_zero(report, kKeyboardReportBytes)) return;
    submit_keyboard_locked(keyboard_out, fd, report);
}

void write_keyboard_data(int fd, const uint8_t* usages) {
    KeyboardReport report;
    boot_report_from_usages(usages, report.data());
    write_keyboard_report(fd, report.data());
}

void write_mouse_data(int fd, const uint8_t* mouse) {
    std::lock_guard<std::mutex> lock(mouse_out.mu);
    if (all_zero(mouse_out.accepted.data(), kMouseBytes) && all_zero(mouse, kMouseBytes)) return;
    submit_mouse_locked(mouse_out, fd, mouse);
}

void consumer_report(const uint16_t* usages, uint8_t* report) {
    report[0] = kConsumerReportId;
    for (int i = 0; i < kConsumerSlots; ++i) {
        report[1 + 2 * i] = static_cast<uint8_t>(usages[i]);
        report[2 + 2 * i] = static_cast<uint8_t>(usages[i] >> 8);
    }
}

void system_report(uint8_t system, uint8_t* report) {
    report[0] = kSystemReportId;
    report[1] = static_cast<uint8_t>(system & kSystemKeyMask);
}

void write_consumer_data(int fd, const uint16_t* usages, uint8_t system) {
    uint8_t media[kConsumerReportBytes];
    uint8_t power[kSystemReportBytes];
    consumer_report(usages, media);
    system_report(system, power);
    std::lock_guard<std::mutex> lock(consumer_out.mu);
    bool media_changed = std::memcmp(media, consumer_out.accepted_consumer.data(), kConsumerReportBytes) != 0;
    bool power_changed = std::memcmp(power, consumer_out.accepted_system.data(), kSystemReportBytes) != 0;
    if (!media_changed && !power_changed) return;
    bool press = consumer_press(consumer_out.accepted_consumer.data(), media) ||
                 (power[1] & ~consumer_out.accepted_system[1]) != 0;
    if (press && fd >= 0) note_press(&consumer_out.press_since_us);
    std::memcpy(consumer_out.accepted_consumer.data(), media, kConsumerReportBytes);
    std::memcpy(consumer_out.accepted_system.data(), power, kSystemReportBytes);
    if (fd < 0) {
        if (!consumer_out.loss_logged) {
            consumer_out.loss_logged = true;
            log_printf("media or system key not passed to the host: no %s\n", kConsumerGadgetPath);
        }
        return;
    }
    if (media_changed) submit_consumer_locked(consumer_out, fd, media, kConsumerReportBytes);
    if (power_changed) submit_consumer_locked(consumer_out, fd, power, kSystemReportBytes);
}

void release_consumer_keys() {
    const uint16_t none[kConsumerSlots] = {};
    write_consumer_data(hidg_consumer_fd, none, 0);
}

void release_all_keys() {
    const uint8_t none[kKeyboardReportBytes] = {};
    write_keyboard_report(hidg_keyboard_fd, none);
}

void release_mouse_buttons() {
    const uint8_t none[kMouseBytes] = {};
    write_mouse_data(hidg_mouse_fd, none);
}

void force_release_reports() {
    const uint8_t none[kKeyboardReportBytes] = {};
    // What is kept is superseded: the host is to hold nothing, at once.
    {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        keyboard_out.count = 0;
        submit_keyboard_locked(keyboard_out, hidg_keyboard_fd, none);
    }
    {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        mouse_out.count = 0;
        submit_mouse_locked(mouse_out, hidg_mouse_fd, none);
    }
    if (hidg_consumer_fd < 0) return;
    const uint16_t no_usages[kConsumerSlots] = {};
    uint8_t media[kConsumerReportBytes];
    uint8_t power[kSystemReportBytes];
    consumer_report(no_usages, media);
    system_report(0, power);
    std::lock_guard<std::mutex> lock(consumer_out.mu);
    std::memcpy(consumer_out.accepted_consumer.data(), media, kConsumerReportBytes);
    std::memcpy(consumer_out.accepted_system.data(), power, kSystemReportBytes);
    consumer_out.count = 0;
    submit_consumer_locked(consumer_out, hidg_consumer_fd, media, kConsumerReportBytes);
    submit_consumer_locked(consumer_out, hidg_consumer_fd, power, kSystemReportBytes);
}

int gadget_output_pending(int fd) {
    if (fd < 0) return 0;
    if (fd == hidg_keyboard_fd) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        return keyboard_out.count > 0 ? 1 : 0;
    }
    if (fd == hidg_mouse_fd) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        return mouse_out.count > 0 ? 1 : 0;
    }
    if (fd == hidg_consumer_fd) {
        std::lock_guard<std::mutex> lock(consumer_out.mu);
        return consumer_out.count > 0 ? 1 : 0;
    }
    return 0;
}

void flush_gadget_output(int fd) {
    if (fd < 0) return;
    if (fd == hidg_keyboard_fd) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        flush_keyboard_locked(keyboard_out);
    }
    if (fd == hidg_mouse_fd) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        flush_mouse_locked(mouse_out);
    }
    if (fd == hidg_consumer_fd) {
        std::lock_guard<std::mutex> lock(consumer_out.mu);
        flush_consumer_locked(consumer_out);
    }
}

void hold_gadget_writes() { writes_held = true; }

void release_gadget_writes() {
    writes_held = false;
    flush_gadget_output(hidg_keyboard_fd);
    flush_gadget_output(hidg_mouse_fd);
}

namespace {

// Whether the host has refused the gadget's last write (see Refusal).
bool gadget_refused(int fd) {
    if (fd < 0) return false;
    if (fd == hidg_keyboard_fd) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        return keyboard_out.refused_since_us != 0;
    }
    if (fd == hidg_mouse_fd) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        return mouse_out.refused_since_us != 0;
    }
    if (fd == hidg_consumer_fd) {
        std::lock_guard<std::mutex> lock(consumer_out.mu);
        return consumer_out.refused_since_us != 0;
    }
    return false;
}

}  // namespace

int drain_gadget_output(int timeout_ms) {
    const int64_t deadline = monotonic_usec() + int64_t(timeout_ms) * 1000;
    for (;;) {
        struct pollfd waiting[3];
        int n = 0;
        for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) {
            flush_gadget_output(fd);
            // A function the host has not configured takes nothing before
            // it does: a stop does not wait for it.
            if (gadget_output_pending(fd) && !gadget_refused(fd)) waiting[n++] = {fd, POLLOUT, 0};
        }
        if (n == 0) return 1;
        int64_t left_us = deadline - monotonic_usec();
        if (left_us <= 0) return 0;
        int left_ms = static_cast<int>((left_us + 999) / 1000);
        if (poll(waiting, static_cast<nfds_t>(n), left_ms) < 0 && errno != EINTR) return 0;
    }
}

int64_t gadget_press_waiting_since(int fd) {
    if (fd < 0) return 0;
    // A host that has not configured the function is not asleep: there is
    // nothing to wake.
    if (fd == hidg_keyboard_fd) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        return keyboard_out.refused_since_us != 0 ? 0 : keyboard_out.press_since_us;
    }
    if (fd == hidg_mouse_fd) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        return mouse_out.refused_since_us != 0 ? 0 : mouse_out.press_since_us;
    }
    if (fd == hidg_consumer_fd) {
        std::lock_guard<std::mutex> lock(consumer_out.mu);
        return consumer_out.refused_since_us != 0 ? 0 : consumer_out.press_since_us;
    }
    return 0;
}

void gadget_found_writable(int fd) {
    if (fd < 0) return;
    flush_gadget_output(fd);
    if (fd == hidg_keyboard_fd) {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        if (keyboard_out.count == 0) keyboard_out.press_since_us = 0;
    }
    if (fd == hidg_mouse_fd) {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        if (mouse_out.count == 0) mouse_out.press_since_us = 0;
    }
    if (fd == hidg_consumer_fd) {
        std::lock_guard<std::mutex> lock(consumer_out.mu);
        if (consumer_out.count == 0) consumer_out.press_since_us = 0;
    }
}

void gadget_output_from_main_loop() { needs_nudge = false; }


int host_leds() { return host_led_state.load(); }

int take_host_leds(const uint8_t* report, long length) {
    if (length < 1) return 0;
    int leds = report[0] & kHostLedMask;
    return host_led_state.exchange(leds) != leds ? 1 : 0;
}

void forget_previous_reports() {
    host_led_state = -1;
    {
        std::lock_guard<std::mutex> lock(keyboard_out.mu);
        keyboard_out.accepted.fill(0);
        keyboard_out.count = 0;
        keyboard_out.press_since_us = 0;
        keyboard_out.refused_since_us = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mouse_out.mu);
        mouse_out.accepted.fill(0);
        mouse_out.count = 0;
        mouse_out.press_since_us = 0;
        mouse_out.refused_since_us = 0;
    }
    std::lock_guard<std::mutex> lock(consumer_out.mu);
    consumer_out.accepted_consumer = {kConsumerReportId};
    consumer_out.accepted_system = {kSystemReportId};
    consumer_out.count = 0;
    consumer_out.loss_logged = false;
    consumer_out.press_since_us = 0;
    consumer_out.refused_since_us = 0;
}

namespace {

template <typename Output>
void count_output(Output& out, int gadget, GadgetCounts* counts) {
    std::lock_guard<std::mutex> lock(out.mu);
    counts->kept[static_cast<size_t>(gadget)] = out.count;
    counts->refusing[static_cast<size_t>(gadget)] = out.refused_since_us != 0;
    counts->press_waiting[static_cast<size_t>(gadget)] = out.press_since_us != 0;
}

}  // namespace

void gadget_counts(GadgetCounts* counts) {
    count_output(keyboard_out, 0, counts);
    count_output(mouse_out, 1, counts);
    count_output(consumer_out, 2, counts);
    counts->given_up = reports_given_up.load();
    counts->refusal_spells = refusal_spells.load();
}
