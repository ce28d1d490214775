// The pair on the test bed (rig.h): the programs' paths as the build
// names them, the typing model that turns text into key strokes, and the
// two boxes with evtunnel and hostfeed linked over the veth pair.
#include "rig.h"

#include "box_program.h"
#include "log_reader.h"

#include <fcntl.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace pairrig {

namespace {
std::string evtunnel_override;
}

// With an override set, the pointer refers to that string's own storage: fetch it anew after each
// use_evtunnel call instead of keeping it.
const char* evtunnel_path() { return evtunnel_override.empty() ? EVTUNNEL_BIN : evtunnel_override.c_str(); }
// Process-wide and read at each spawn, so it affects only evtunnels started afterwards; an empty
// path brings back EVTUNNEL_BIN.
void use_evtunnel(const std::string& path) { evtunnel_override = path; }
const char* hostfeed_path() { return HOSTFEED_BIN; }
const char* boxctl_path() { return BOXCTL_BIN; }
const char* relay_path() { return RELAY_BIN; }

// ---------------------------------------------------------------------------
// Typing model

namespace {

constexpr uint8_t kShiftBits = 0x02 | 0x20;   // Left and Right Shift in the modifier byte

}  // namespace

std::string decode_typed_text(const std::vector<GadgetReport>& reports) {
    std::string text;
    std::vector<uint8_t> held;
    for (const auto& r : reports) {
        // A report of another size is skipped and leaves the held keys as they were.
        if (r.bytes.size() != 8) continue;
        bool shift = (r.bytes[0] & kShiftBits) != 0;
        std::vector<uint8_t> now;
        // Byte 0 holds the modifiers and byte 1 is no key; a zero slot is empty.
        for (size_t i = 2; i < 8; ++i)
            if (r.bytes[i] != 0) now.push_back(r.bytes[i]);
        for (uint8_t usage : now) {
            // Usages {4}, then {4, 5}, then {5} give "ab": 4 is still held in the second report
            // and 5 in the third, so neither types twice.
            if (std::find(held.begin(), held.end(), usage) != held.end()) continue;
            const LayoutKey* k = find_usage(usage);
            text += k ? (shift ? k->shifted : k->plain) : '?';
        }
        // Replaced, not merged, so that a released key types again at its next press.
        held = now;
    }
    return text;
}

// A Backspace on empty text does nothing: "ab\b\b\bx" becomes "ab", "a", "", stays "", and ends as
// "x".
std::string apply_backspaces(const std::string& typed) {
    std::string out;
    for (char c : typed) {
        if (c == '\b') {
            if (!out.empty()) out.pop_back();
        } else {
            out += c;
        }
    }
    return out;
}

// On a wrong size, out is left untouched.
bool decode_mouse_report(const GadgetReport& report, MouseReport* out) {
    if (report.bytes.size() != 5) return false;
    out->buttons = report.bytes[0];
    // The cast restores the sign: 0xF9 becomes -7.
    out->dx = int8_t(report.bytes[1]);
    out->dy = int8_t(report.bytes[2]);
    out->wheel = int8_t(report.bytes[3]);
    return true;
}

// ---------------------------------------------------------------------------
// The pair

std::unique_ptr<Pair> Pair::start(const PairOptions& options) {
    std::unique_ptr<Pair> pair(new Pair());
    pair->options_ = options;
    pair->boxes_ = testbed::BoxPair::create();
    if (!pair->boxes_) {
        std::fprintf(stderr, "pair: cannot create the boxes\n");
        return nullptr;
    }
    const std::string port = std::to_string(options.port);
    Box& a = pair->fwd();
    Box& b = pair->feed();
    const std::string partner = options.forwarder_partner.empty() ? kFeederAddr : options.forwarder_partner;
    const std::string forwarder_port = options.forwarder_port == 0 ? port : std::to_string(options.forwarder_port);
    bool ok = pair->boxctl(a, "set partner " + partner) == 0 && pair->boxctl(a, "set port " + forwarder_port) == 0 &&
              pair->boxctl(b, "set port " + port) == 0;
    if (ok && options.filtering)
        ok = pair->boxctl(b, "set partner " + std::string(kForwarderAddr)) == 0 &&
             pair->boxctl(b, "set filtering on") == 0;
    if (ok) ok = pair->store_keys();
    if (!ok) {
        std::fprintf(stderr, "pair: boxctl failed\n");
        return nullptr;
    }
    if (!a.devices().plug(kKeyboardSlot, "Simulated USB Keyboard") ||
        !a.devices().plug(kMouseSlot, "Simulated USB Mouse")) {
        std::fprintf(stderr, "pair: cannot plug the input devices\n");
        return nullptr;
    }
    if (options.start_feeder && !pair->start_hostfeed()) return nullptr;
    if (options.start_forwarder)
        for (int i = 0; i < options.forwarders; ++i)
            if (!pair->start_evtunnel()) return nullptr;
    return pair;
}

bool Pair::store_keys() {
    if (options_.paired) {
        // Paired boxes as an integrator leaves them: secure only, without
        // the plain opt-in the test bed's boxes keep.
        for (Box* box : {&fwd(), &feed()})
            if (boxctl(*box, "clear link") != 0) return false;
        std::string text;
        if (boxctl(feed(), std::string("key new ") + kPairKeyName, &text) != 0) return false;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (add_key(fwd(), {kPairKeyName, text}) != 0) return false;
    }
    for (const PairKey& k : options_.forwarder_keys)
        if (add_key(fwd(), k) != 0) return false;
    for (const PairKey& k : options_.feeder_keys)
        if (add_key(feed(), k) != 0) return false;
    return true;
}

// As an integrator does: the key on standard input, never on a command line.
int Pair::add_key(Box& box, const PairKey& key) {
    return box.run("printf '%s\\n' '" + key.text + "' | " + boxctl_path() + " key add " + key.name + " - 2>&1");
}

// boxes_ is null when creating the boxes failed, and fwd() and feed() dereference it.
Pair::~Pair() {
    // Programs first, then the boxes (the BoxPair kills whatever is left).
    if (boxes_) {
        for (auto& p : evtunnels_)
            if (p.pid > 0) fwd().stop(p, SIGKILL);
        if (hostfeed_.pid > 0) feed().stop(hostfeed_, SIGKILL);
    }
}

Box& Pair::fwd() { return boxes_->a(); }
Box& Pair::feed() { return boxes_->b(); }
testbed::BoxPair& Pair::boxes() { return *boxes_; }
testbed::DeviceClient& Pair::input() { return fwd().devices(); }
testbed::DeviceClient& Pair::host() { return feed().devices(); }
// A negative index turns into a huge size_t, so at() throws for it as for one past the end.
const testbed::Proc& Pair::evtunnel(int index) const { return evtunnels_.at(size_t(index)); }
const testbed::Proc& Pair::hostfeed() const { return hostfeed_; }
const PairOptions& Pair::options() const { return options_; }

// Indexes follow the order of successful starts. A further start may reallocate the vector and
// invalidate references obtained from evtunnel().
bool Pair::start_evtunnel() {
    testbed::Proc p = fwd().spawn({evtunnel_path()});
    if (p.pid <= 0) {
        std::fprintf(stderr, "pair: cannot start evtunnel\n");
        return false;
    }
    evtunnels_.push_back(p);
    return true;
}

// Overwrites the stored process, so stop a running hostfeed before starting another: the
// destructor and the stderr readers know only the latest.
bool Pair::start_hostfeed() {
    hostfeed_ = feed().spawn({hostfeed_path()});
    if (hostfeed_.pid <= 0) {
        std::fprintf(stderr, "pair: cannot start hostfeed\n");
        return false;
    }
    return true;
}

// The arguments are pasted unquoted into a command line, so spaces separate them. Error messages
// land in out along with normal output.
int Pair::boxctl(Box& box, const std::string& args, std::string* out) {
    return box.run(std::string(boxctl_path()) + " " + args + " 2>&1", out);
}

// The process is not recorded here; stopping it early is up to the caller.
testbed::Proc Pair::start_watch(Box& box) {
    return box.spawn({boxctl_path(), "watch"});
}

std::string Pair::log_of(Box& box, const std::string& program) { return testsupport::program_log(box, program); }

size_t Pair::count_in_log(Box& box, const std::string& program, const std::string& text) {
    return testsupport::count_of(log_of(box, program), text);
}

bool Pair::wait_log(Box& box, const std::string& program, const std::string& text, size_t count,
                    Millis timeout) {
    // Each read runs a shell in the box: not too often.
    return testsupport::wait_for_count([&] { return log_of(box, program); }, text, count, timeout,
                                       std::chrono::milliseconds(50));
}

// Counts log lines, so a dropped link does not lower it: after one relink the total to wait for is
// 2.
size_t Pair::links_made() {
    return count_in_log(feed(), "hostfeed", std::string("connected from host ") + kForwarderAddr);
}

bool Pair::wait_linked(size_t links, Millis timeout) {
    if (!wait_log(feed(), "hostfeed", std::string("connected from host ") + kForwarderAddr, links, timeout))
        return false;
    // hostfeed's start writes all-zero reports (keys an earlier instance
    // held are let go) before it listens: not part of what is measured.
    host().take_reports(kKeyboardGadget, 0, Millis(0));
    host().take_reports(kMouseGadget, 0, Millis(0));
    host().take_reports(kMediaGadget, 0, Millis(0));
    return true;
}

// Fails after the timeout for an event that causes no keyboard report, such as a volume key. A
// failure records no latency.
bool Pair::key(uint16_t code, int value, GadgetReport* report, Millis timeout) {
    if (!input().inject(kKeyboardSlot, {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}}))
        return false;
    auto got = host().take_reports(kKeyboardGadget, 1, timeout);
    if (got.empty()) return false;
    last_latency_us_ = got.front().t_us - input().last_inject_us();
    latencies_us_.push_back(last_latency_us_);
    if (report) *report = got.front();
    return true;
}

// "H" takes four steps and four reports: Shift down, H down, H up, Shift up. On failure the
// reports so far stay in the list, and a key may still be down.
bool Pair::type_text(const std::string& text, std::vector<GadgetReport>* reports, Millis timeout,
                     Millis gap) {
    auto step = [&](uint16_t code, int value) {
        // Slept before the injection, so the gap does not count in the latency.
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        GadgetReport r;
        if (!key(code, value, &r, timeout)) return false;
        reports->push_back(r);
        return true;
    };
    for (char c : text) {
        KeyStroke k{};
        if (!key_for_char(c, &k)) return false;
        if (k.shift && !step(KEY_LEFTSHIFT, 1)) return false;
        if (!step(k.code, 1) || !step(k.code, 0)) return false;
        if (k.shift && !step(KEY_LEFTSHIFT, 0)) return false;
    }
    return true;
}

// Pass events without the SYN. Only one report is taken: a move of 200 arrives as 127 and then 73,
// and the second would be mistaken for the answer to the next call.
bool Pair::mouse_events(const std::vector<testbed::InputEvent>& events, GadgetReport* report,
                        Millis timeout) {
    std::vector<testbed::InputEvent> batch = events;
    batch.push_back({EV_SYN, SYN_REPORT, 0});
    if (!input().inject(kMouseSlot, batch)) return false;
    auto got = host().take_reports(kMouseGadget, 1, timeout);
    if (got.empty()) return false;
    last_latency_us_ = got.front().t_us - input().last_inject_us();
    latencies_us_.push_back(last_latency_us_);
    if (report) *report = got.front();
    return true;
}

bool lose_segments(Box& box, const char* match, int percent) {
    const std::string rule = "nft add rule inet loss input " + std::string(match) + " " +
                             std::to_string(kDefaultPort) + " numgen random mod 100 lt " + std::to_string(percent) +
                             " drop";
    return box.run("nft add table inet loss && nft add chain inet loss input '{ type filter hook input priority 0; }' && " +
                   rule) == 0;
}

std::string Pair::program_stderr() {
    std::string all;
    for (const auto& p : evtunnels_) all += testsupport::read_whole_file(p.stderr_path);
    // With start_feeder off there is no process, hence no stderr file to read.
    if (hostfeed_.pid > 0) all += testsupport::read_whole_file(hostfeed_.stderr_path);
    return all;
}

// Fetches both logs from the boxes on each call, so keep it for failure messages; gtest evaluates
// streamed text only when an assertion fails.
std::string Pair::diagnostics() {
    std::string d = "--- evtunnel log (box a)\n" + log_of(fwd(), "evtunnel");
    d += "--- hostfeed log (box b)\n" + log_of(feed(), "hostfeed");
    for (const auto& p : evtunnels_)
        d += "--- evtunnel stderr\n" + testsupport::read_whole_file(p.stderr_path);
    d += "--- hostfeed stderr\n" + testsupport::read_whole_file(hostfeed_.stderr_path);
    return d;
}

}  // namespace pairrig
