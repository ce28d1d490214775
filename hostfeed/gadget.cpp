// Gadget output: the reports the host computer reads from the three
// functions (keyboard, mouse, media and system keys), and what is kept for
// a host that does not take them now.
//
// Each function has one output record, the three in an array indexed by
// Gadget. In front, one writer per kind decides what is accepted for
// delivery (the skip rule) and what counts as a press; behind them one
// queue, written once, keeps what the gadget cannot take, writes it when
// the gadget takes reports again, and decides what a host that was away or
// a node made anew gets. What differs between the kinds in that queue is a
// row of data, the kind's KeepRule (kRules).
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

constexpr int kReportMotionLimit = 127;

// The three functions, in the order of outputs, kRules and the status
// record's counts.
enum class Gadget : uint8_t { keyboard, mouse, media };
constexpr std::array<Gadget, 3> kGadgets = {Gadget::keyboard, Gadget::mouse, Gadget::media};
constexpr size_t at(Gadget gadget) { return static_cast<size_t>(gadget); }
constexpr std::array<int*, 3> kGadgetFds = {&hidg_keyboard_fd, &hidg_mouse_fd, &hidg_consumer_fd};

// X, Y, wheel and horizontal wheel: mouse report bytes 1-4.
constexpr int kMotionAxes = 4;
constexpr int kLongestReport = std::max({kKeyboardReportBytes, kMouseReportBytes, kConsumerReportBytes});
constexpr int kMostKept = std::max({kKeyboardQueueReports, kMouseQueueStates, kConsumerQueueReports});

struct Report {
    int length = 0;
    std::array<uint8_t, kLongestReport> bytes{};
};

// One report the host has not been given yet. Its motion bytes are zero
// here: the motion is summed in `motion` while kept and written out in
// reports of at most kReportMotionLimit each (the head's is what is left
// after its reports so far).
struct Kept {
    Report report;
    std::array<int32_t, kMotionAxes> motion{};
};

// How a function's reports are kept when the gadget cannot take them.
struct KeepRule {
    const char* path;
    // Reports kept at most; a full queue gives up its oldest, whose motion
    // goes to the next: the newest is always kept.
    int capacity;
    // A report whose first state_bytes equal the newest kept report's is
    // not kept again but joins it, its motion summed in; 0: none joins.
    int state_bytes;
    // Report bytes 1 to motion_axes are motion.
    int motion_axes;
    // Byte 0 names the report: a host that was away gets the newest of
    // each name, not only the newest report.
    bool report_ids;
    // What a host away missed counts as given up: the keyboard states it
    // never sees; not the mouse states merged into the newest (their
    // motion goes on) nor superseded media reports.
    bool counts_away_losses;
    // The reports that say what is held (the media function has two, told
    // apart by their IDs), and those reports when nothing is.
    int held_reports;
    std::array<Report, 2> nothing_held;
    // The log line of a refused or failed write.
    const char* failure_name;
    const char* failure_text;
};

constexpr Report empty_report(uint8_t id, int length) {
    Report report{length, {}};
    report.bytes[0] = id;
    return report;
}

constexpr std::array<KeepRule, 3> kRules = {{
    // Every state in order. The host is given the newest kept state anyway:
    // the same again would change nothing for it and only hold back the
    // states behind it (a forwarder repeating its list faster than the host
    // polls).
    {.path = kKeyboardGadgetPath,
     .capacity = kKeyboardQueueReports,
     .state_bytes = kKeyboardReportBytes,
     .motion_axes = 0,
     .report_ids = false,
     .counts_away_losses = true,
     .held_reports = 1,
     .nothing_held = {empty_report(0, kKeyboardReportBytes)},
     .failure_name = "write_keyboard_data",
     .failure_text = "fail to write keyboard hid_data"},
    // One state per button change, the motion made in it summed.
    {.path = kMouseGadgetPath,
     .capacity = kMouseQueueStates,
     .state_bytes = 1,
     .motion_axes = kMotionAxes,
     .report_ids = false,
     .counts_away_losses = false,
     .held_reports = 1,
     .nothing_held = {empty_report(0, kMouseReportBytes)},
     .failure_name = "write_mouse_data",
     .failure_text = "fail to write mouse data"},
    // Every report in order: the writer passes on changes only.
    {.path = kConsumerGadgetPath,
     .capacity = kConsumerQueueReports,
     .state_bytes = 0,
     .motion_axes = 0,
     .report_ids = true,
     .counts_away_losses = false,
     .held_reports = 2,
     .nothing_held = {empty_report(kConsumerReportId, kConsumerReportBytes),
                      empty_report(kSystemReportId, kSystemReportBytes)},
     .failure_name = "write_consumer_data",
     .failure_text = "fail to write consumer data"},
}};

// Each function's output: the last reports accepted for delivery (the skip
// rule's memory) and what the gadget has not taken yet. Its lock makes a
// call's skip test, store and write one step; writes never wait, so it is
// never held for long.
struct Output {
    explicit Output(Gadget gadget) : accepted(kRules[at(gadget)].nothing_held) {}
    std::mutex mu;
    int fd = -1;
    int64_t press_since_us = 0;     // see PressWait
    int64_t refused_since_us = 0;   // see Refusal
    std::array<Report, 2> accepted;   // as the rule's nothing_held
    std::array<Kept, kMostKept> kept{};
    int count = 0;
    bool loss_logged = false;   // media keys pressed without the function to carry them
};

std::array<Output, 3> outputs = {Output(Gadget::keyboard), Output(Gadget::mouse), Output(Gadget::media)};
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
    const uint8_t* keys_before = before + kFirstKeySlot;
    for (int i = kFirstKeySlot; i < kKeyboardReportBytes; ++i) {
        if (after[i] != 0 && !in_list(after[i], keys_before, kKeyboardReportBytes - kFirstKeySlot)) return true;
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

// The gadget opened on fd (the first of them, should two share it); 0
// when none is.
int gadget_of(int fd, Gadget* gadget) {
    if (fd < 0) return 0;
    for (Gadget g : kGadgets) {
        if (*kGadgetFds[at(g)] != fd) continue;
        *gadget = g;
        return 1;
    }
    return 0;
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

void log_write_failure(const KeepRule& rule) {
    LOG_DBG(rule.failure_name);
    log_printf("%s", rule.failure_text);
}

// The spell ends with a report taken.
void note_refused(int64_t* since, const KeepRule& rule) {
    if (*since != 0) return;
    ++refusal_spells;
    log_write_failure(rule);
    *since = monotonic_usec();
}

bool host_was_away(int64_t refused_since) {
    return refused_since != 0 && monotonic_usec() - refused_since > kRefusedReplayUs;
}

void nudge_if_kept(int count) {
    if (count > 0 && needs_nudge) nudge_main_loop();
}

// ---- the kept reports: one queue for every function -------------------------

int32_t kept_motion(int32_t sum) { return std::clamp(sum, -kMouseMotionKept, kMouseMotionKept); }

int8_t report_motion(int32_t motion) {
    return static_cast<int8_t>(std::clamp(motion, -kReportMotionLimit, kReportMotionLimit));
}

constexpr int32_t kMouseAwayMotion = kReportMotionLimit * kMouseAwayReports;

void add_motion(Kept& into, const Kept& from) {
    for (int axis = 0; axis < kMotionAxes; ++axis) {
        into.motion[static_cast<size_t>(axis)] =
            kept_motion(into.motion[static_cast<size_t>(axis)] + from.motion[static_cast<size_t>(axis)]);
    }
}

// The report as kept: its motion bytes taken out into the sums.
Kept kept_of(const KeepRule& rule, const uint8_t* bytes, int length) {
    Kept kept;
    kept.report.length = length;
    std::memcpy(kept.report.bytes.data(), bytes, static_cast<size_t>(length));
    for (int axis = 0; axis < rule.motion_axes; ++axis) {
        kept.motion[static_cast<size_t>(axis)] = static_cast<int8_t>(bytes[1 + axis]);
        kept.report.bytes[static_cast<size_t>(1 + axis)] = 0;
    }
    return kept;
}

void drop_first_kept(Output& out) {
    std::move(out.kept.begin() + 1, out.kept.begin() + out.count, out.kept.begin());
    --out.count;
}

// Behind what is kept (see KeepRule): joined to the newest kept report
// when it has the same state, else kept after it, the oldest given up when
// the queue is full.
void keep_report(Output& out, const KeepRule& rule, const Kept& report) {
    if (out.count > 0 && rule.state_bytes > 0) {
        Kept& newest = out.kept[static_cast<size_t>(out.count - 1)];
        const size_t state_bytes = static_cast<size_t>(rule.state_bytes);
        if (std::memcmp(newest.report.bytes.data(), report.report.bytes.data(), state_bytes) == 0) {
            add_motion(newest, report);
            return;
        }
    }
    if (out.count == rule.capacity) {
        add_motion(out.kept[1], out.kept[0]);
        drop_first_kept(out);
        ++reports_given_up;
    }
    out.kept[static_cast<size_t>(out.count++)] = report;
}

// Reports of one name stand for the same thing held, the newer for the
// older: the media function's Consumer reports, its System reports, and
// every report of the other functions.
bool same_name(const KeepRule& rule, const Report& a, const Report& b) {
    return !rule.report_ids || a.bytes[0] == b.bytes[0];
}

// The newest kept report of the same name as the one at index: itself
// when none newer has it.
int newest_of_its_name(const Output& out, const KeepRule& rule, int index) {
    const Report& report = out.kept[static_cast<size_t>(index)].report;
    for (int later = out.count - 1; later > index; --later) {
        if (same_name(rule, out.kept[static_cast<size_t>(later)].report, report)) return later;
    }
    return index;
}

// For a host that was away: only what is held now, the newest report of
// each name, in the order they were made, with the motion of those it
// missed, as much of it as a few of its polls would have carried. The
// number of reports it missed.
int keep_newest_only(Output& out, const KeepRule& rule) {
    int kept = 0;
    for (int i = 0; i < out.count; ++i) {
        int newest = newest_of_its_name(out, rule, i);
        if (newest != i) {
            add_motion(out.kept[static_cast<size_t>(newest)], out.kept[static_cast<size_t>(i)]);
            continue;
        }
        out.kept[static_cast<size_t>(kept++)] = out.kept[static_cast<size_t>(i)];
    }
    int missed = out.count - kept;
    out.count = kept;
    for (int i = 0; i < out.count; ++i) {
        for (int32_t& motion : out.kept[static_cast<size_t>(i)].motion)
            motion = std::clamp(motion, -kMouseAwayMotion, kMouseAwayMotion);
    }
    return missed;
}

// The head's next report: its motion, as much as one report carries.
Report next_report(const Kept& head, const KeepRule& rule) {
    Report report = head.report;
    for (int axis = 0; axis < rule.motion_axes; ++axis) {
        int8_t motion = report_motion(head.motion[static_cast<size_t>(axis)]);
        report.bytes[static_cast<size_t>(1 + axis)] = static_cast<uint8_t>(motion);
    }
    return report;
}

// The host took `report` of the head: 1 when that was all of it, 0 when
// motion beyond one report's limit goes on in further reports.
int spend_head(Kept& head, const KeepRule& rule, const Report& report) {
    int spent = 1;
    for (int axis = 0; axis < rule.motion_axes; ++axis) {
        int32_t& motion = head.motion[static_cast<size_t>(axis)];
        motion -= static_cast<int8_t>(report.bytes[static_cast<size_t>(1 + axis)]);
        if (motion != 0) spent = 0;
    }
    return spent;
}

void flush_locked(Gadget gadget) {
    Output& out = outputs[at(gadget)];
    const KeepRule& rule = kRules[at(gadget)];
    if (out.count > 0 && host_was_away(out.refused_since_us)) {
        int missed = keep_newest_only(out, rule);
        if (rule.counts_away_losses) reports_given_up += static_cast<uint32_t>(missed);
    }
    while (out.count > 0) {
        Report report = next_report(out.kept[0], rule);
        WriteResult result = try_write(out.fd, report.bytes.data(), report.length);
        if (result == WriteResult::busy) return;
        if (result == WriteResult::refused) return note_refused(&out.refused_since_us, rule);
        if (result == WriteResult::failed) log_write_failure(rule);
        if (result == WriteResult::taken) {
            note_host_took(&out.press_since_us);
            out.refused_since_us = 0;
            if (!spend_head(out.kept[0], rule, report)) continue;
        }
        drop_first_kept(out);
    }
}

// A report accepted for delivery: written at once when nothing is kept
// before it and the calling thread does not hold its writes; behind kept
// reports it waits its turn, and the main loop writes them.
void submit_locked(Gadget gadget, int fd, const uint8_t* bytes, int length) {
    Output& out = outputs[at(gadget)];
    out.fd = fd;
    bool was_idle = out.count == 0;
    keep_report(out, kRules[at(gadget)], kept_of(kRules[at(gadget)], bytes, length));
    if (was_idle && !writes_held) flush_locked(gadget);
    nudge_if_kept(out.count);
}

void accept_report(Report& accepted, const uint8_t* bytes, int length) {
    accepted.length = length;
    std::memcpy(accepted.bytes.data(), bytes, static_cast<size_t>(length));
}

// ---- the nodes: opened, and opened again when made anew ---------------------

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
int open_gadget_node(Gadget gadget) {
    int fd = open(kRules[at(gadget)].path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0) opened_nodes[at(gadget)] = identity_of(st);
    return fd;
}

int open_gadget(Gadget gadget) {
    for (;;) {
        int fd = open_gadget_node(gadget);
        if (fd >= 0) return fd;
        LOG_DBG("open_hidg");
        log_printf("fail to open %s\n", kRules[at(gadget)].path);
        sleep_sec(1);
    }
}

// A new node is a new device to the host, holding nothing: it is given
// what is held now, as a host that was away: the newest kept report of
// each name, else the one last accepted unless it holds nothing (its
// motion is not made again).
void keep_what_is_held(Output& out, const KeepRule& rule) {
    (void)keep_newest_only(out, rule);
    const int id_bytes = rule.report_ids ? 1 : 0;
    for (int i = 0; i < rule.held_reports; ++i) {
        const Report& held = out.accepted[static_cast<size_t>(i)];
        auto same_name_as_held = [&](const Kept& kept) { return same_name(rule, kept.report, held); };
        if (std::any_of(out.kept.begin(), out.kept.begin() + out.count, same_name_as_held)) continue;
        Kept state = kept_of(rule, held.bytes.data(), held.length);
        state.motion = {};
        if (all_zero(state.report.bytes.data() + id_bytes, held.length - id_bytes)) continue;
        out.kept[static_cast<size_t>(out.count++)] = state;
    }
}

// The new node's descriptor takes the old one's number, under the
// gadget's lock, so that no writer ever holds a number that is not the
// gadget's; what is held now is written to it. A node made anew starts its
// own spell of refusals; one opened again while its spell goes on (the
// host still away) keeps the spell, so that the spell's first refusal
// stays the only one logged.
int take_new_node(Gadget gadget, int fd, int opened, bool remade) {
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    int taken = dup3(opened, fd, O_CLOEXEC);
    if (taken < 0) log_errno("dup3 hidg");
    close(opened);
    if (taken < 0) return 0;
    if (remade) out.refused_since_us = 0;
    keep_what_is_held(out, kRules[at(gadget)]);
    flush_locked(gadget);
    return 1;
}

// Refused for longer than a reset takes (see Refusal).
bool gadget_refused_for_long(Gadget gadget) {
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    return host_was_away(out.refused_since_us);
}

}  // namespace

int open_hidg(int* keyboard_fd, int* mouse_fd) {
    if (*keyboard_fd < 0) *keyboard_fd = open_gadget(Gadget::keyboard);
    if (*mouse_fd < 0) *mouse_fd = open_gadget(Gadget::mouse);
    return 1;
}

int open_present_hidg(int* keyboard_fd, int* mouse_fd) {
    int keyboard = open_gadget_node(Gadget::keyboard);
    int mouse = keyboard < 0 ? -1 : open_gadget_node(Gadget::mouse);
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
    int opened = open_gadget_node(Gadget::media);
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
    Gadget gadget{};
    if (!gadget_of(fd, &gadget)) return 0;
    const char* path = kRules[at(gadget)].path;
    struct stat st {};
    // Not there (being made again): the next poll looks again.
    if (stat(path, &st) != 0) return 0;
    bool remade = !same_node(identity_of(st), opened_nodes[at(gadget)]);
    if (!remade && !gadget_refused_for_long(gadget)) return 0;
    int opened = open_gadget_node(gadget);
    if (opened < 0) return 0;
    int renewed = take_new_node(gadget, fd, opened, remade);
    if (renewed && remade) log_printf("%s opened again: the gadget was made anew\n", path);
    return renewed;
}

void write_keyboard_report(int fd, const uint8_t* report) {
    Output& out = outputs[at(Gadget::keyboard)];
    std::lock_guard<std::mutex> lock(out.mu);
    const uint8_t* accepted = out.accepted[0].bytes.data();
    // Compared with what was accepted, not with what the host has: a
    // release is never skipped while the press is still kept.
    if (all_zero(accepted, kKeyboardReportBytes) && all_zero(report, kKeyboardReportBytes)) return;
    if (keyboard_press(accepted, report)) note_press(&out.press_since_us);
    accept_report(out.accepted[0], report, kKeyboardReportBytes);
    submit_locked(Gadget::keyboard, fd, report, kKeyboardReportBytes);
}

void write_mouse_data(int fd, const uint8_t* mouse) {
    Output& out = outputs[at(Gadget::mouse)];
    std::lock_guard<std::mutex> lock(out.mu);
    const uint8_t* accepted = out.accepted[0].bytes.data();
    if (all_zero(accepted, kMouseBytes) && all_zero(mouse, kMouseBytes)) return;
    // Motion alone never counts: a host asleep is woken by a press only.
    if ((mouse[0] & ~accepted[0]) != 0) note_press(&out.press_since_us);
    accept_report(out.accepted[0], mouse, kMouseBytes);
    submit_locked(Gadget::mouse, fd, mouse, kMouseReportBytes);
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
    Output& out = outputs[at(Gadget::media)];
    std::lock_guard<std::mutex> lock(out.mu);
    const uint8_t* accepted_media = out.accepted[0].bytes.data();
    const uint8_t* accepted_power = out.accepted[1].bytes.data();
    bool media_changed = std::memcmp(media, accepted_media, kConsumerReportBytes) != 0;
    bool power_changed = std::memcmp(power, accepted_power, kSystemReportBytes) != 0;
    if (!media_changed && !power_changed) return;
    bool press = consumer_press(accepted_media, media) || (power[1] & ~accepted_power[1]) != 0;
    if (press && fd >= 0) note_press(&out.press_since_us);
    accept_report(out.accepted[0], media, kConsumerReportBytes);
    accept_report(out.accepted[1], power, kSystemReportBytes);
    if (fd < 0) {
        if (!out.loss_logged) {
            out.loss_logged = true;
            log_printf("media or system key not passed to the host: no %s\n", kConsumerGadgetPath);
        }
        return;
    }
    if (media_changed) submit_locked(Gadget::media, fd, media, kConsumerReportBytes);
    if (power_changed) submit_locked(Gadget::media, fd, power, kSystemReportBytes);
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
    for (Gadget gadget : kGadgets) {
        int fd = *kGadgetFds[at(gadget)];
        // Only the media function is ever absent once the gadget is open.
        if (fd < 0) continue;
        Output& out = outputs[at(gadget)];
        const KeepRule& rule = kRules[at(gadget)];
        std::lock_guard<std::mutex> lock(out.mu);
        // What is kept is superseded: the host is to hold nothing, at once.
        out.count = 0;
        for (int i = 0; i < rule.held_reports; ++i) {
            const Report& none = rule.nothing_held[static_cast<size_t>(i)];
            out.accepted[static_cast<size_t>(i)] = none;
            submit_locked(gadget, fd, none.bytes.data(), none.length);
        }
    }
}

int gadget_output_pending(int fd) {
    Gadget gadget{};
    if (!gadget_of(fd, &gadget)) return 0;
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    return out.count > 0 ? 1 : 0;
}

void flush_gadget_output(int fd) {
    Gadget gadget{};
    if (!gadget_of(fd, &gadget)) return;
    std::lock_guard<std::mutex> lock(outputs[at(gadget)].mu);
    flush_locked(gadget);
}

void hold_gadget_writes() { writes_held = true; }

void release_gadget_writes() {
    writes_held = false;
    for (const int* fd : kGadgetFds) flush_gadget_output(*fd);
}

namespace {

// Whether the host has refused the gadget's last write (see Refusal).
bool gadget_refused(Gadget gadget) {
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    return out.refused_since_us != 0;
}

}  // namespace

int drain_gadget_output(int timeout_ms) {
    const int64_t deadline = monotonic_usec() + int64_t(timeout_ms) * 1000;
    for (;;) {
        struct pollfd waiting[3];
        int n = 0;
        for (Gadget gadget : kGadgets) {
            int fd = *kGadgetFds[at(gadget)];
            flush_gadget_output(fd);
            // A function the host has not configured takes nothing before
            // it does: a stop does not wait for it.
            if (gadget_output_pending(fd) && !gadget_refused(gadget)) waiting[n++] = {fd, POLLOUT, 0};
        }
        if (n == 0) return 1;
        int64_t left_us = deadline - monotonic_usec();
        if (left_us <= 0) return 0;
        int left_ms = static_cast<int>((left_us + 999) / 1000);
        if (poll(waiting, static_cast<nfds_t>(n), left_ms) < 0 && errno != EINTR) return 0;
    }
}

int64_t gadget_press_waiting_since(int fd) {
    Gadget gadget{};
    if (!gadget_of(fd, &gadget)) return 0;
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    // A host that has not configured the function is not asleep: there is
    // nothing to wake.
    return out.refused_since_us != 0 ? 0 : out.press_since_us;
}

void gadget_found_writable(int fd) {
    Gadget gadget{};
    if (!gadget_of(fd, &gadget)) return;
    Output& out = outputs[at(gadget)];
    std::lock_guard<std::mutex> lock(out.mu);
    flush_locked(gadget);
    if (out.count == 0) out.press_since_us = 0;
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
    for (Gadget gadget : kGadgets) {
        Output& out = outputs[at(gadget)];
        std::lock_guard<std::mutex> lock(out.mu);
        out.accepted = kRules[at(gadget)].nothing_held;
        out.count = 0;
        out.press_since_us = 0;
        out.refused_since_us = 0;
        out.loss_logged = false;
    }
}

void gadget_counts(GadgetCounts* counts) {
    for (Gadget gadget : kGadgets) {
        Output& out = outputs[at(gadget)];
        std::lock_guard<std::mutex> lock(out.mu);
        counts->kept[at(gadget)] = out.count;
        counts->refusing[at(gadget)] = out.refused_since_us != 0;
        counts->press_waiting[at(gadget)] = out.press_since_us != 0;
    }
    counts->given_up = reports_given_up.load();
    counts->refusal_spells = refusal_spells.load();
}
