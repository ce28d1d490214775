#pragma once
// The extender pair on the test bed: box a runs evtunnel with a simulated
// keyboard and mouse, box b runs hostfeed with the simulated HID gadgets,
// joined by the veth link. Each box's control files are written with the
// box-manager tool inside the box. Shared by the end-to-end tests, the
// demo and the benchmarks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "frame_peer.h"
#include "frames.h"
#include "isolation.h"
#include "layout.h"
#include "testbed.h"

namespace pairrig {

using testbed::Box;
using testbed::GadgetReport;
using testbed::Millis;

inline constexpr const char* kForwarderAddr = "192.0.2.1";   // box a
inline constexpr const char* kFeederAddr = "192.0.2.2";      // box b
inline constexpr int kKeyboardSlot = 0;                      // /dev/input/event0 in box a
inline constexpr int kMouseSlot = 1;                         // /dev/input/event1 in box a
inline constexpr int kKeyboardGadget = 0;                    // /dev/hidg0 in box b
inline constexpr int kMouseGadget = 1;                       // /dev/hidg1 in box b
inline constexpr int kMediaGadget = 2;                       // /dev/hidg2 in box b
inline constexpr uint16_t kDefaultPort = 5000;

const char* evtunnel_path();
// Runs another evtunnel binary (its file name must stay "evtunnel"), e.g.
// a candidate build to compare in the benchmark.
void use_evtunnel(const std::string& path);
const char* hostfeed_path();
const char* boxctl_path();
const char* relay_path();   // pair_relay: the benchmark's floor

// --- Typing model: a US keyboard layout -----------------------------------

// What the host makes of a sequence of boot keyboard reports: each key
// usage that appears in a report and was not in the previous one types its
// character (shifted while either Shift bit is set); Backspace removes the
// last character. Usages the layout lacks are written as '?'.
std::string decode_typed_text(const std::vector<GadgetReport>& reports);
// The text with its Backspaces applied, as the host should end up seeing it.
std::string apply_backspaces(const std::string& typed);

struct MouseReport {
    uint8_t buttons = 0;
    int dx = 0, dy = 0, wheel = 0;
};
// A 5-byte boot mouse report: buttons, X, Y, wheel (signed), 0.
bool decode_mouse_report(const GadgetReport& report, MouseReport* out);

using testsupport::hex;

// --- The pair -------------------------------------------------------------

// The key the pair is paired with when it is (PairOptions::paired).
inline constexpr const char* kPairKeyName = "pair-a";
// A key stored with "boxctl key add NAME -" before the programs start.
struct PairKey {
    std::string name;
    std::string text;   // 64 hexadecimal digits
};

struct PairOptions {
    // Paired: box b makes the key (boxctl key new kPairKeyName) and box a
    // stores it (boxctl key add), as an integrator pairs two boxes, and
    // neither keeps the plain opt-in.
    bool paired = false;
    std::vector<PairKey> forwarder_keys = {};   // stored in box a besides
    std::vector<PairKey> feeder_keys = {};      // stored in box b besides
    uint16_t port = kDefaultPort;
    bool filtering = false;        // box b accepts only box a's address
    bool start_forwarder = true;   // evtunnel in box a
    bool start_feeder = true;      // hostfeed in box b
    int forwarders = 1;            // evtunnel processes in box a
    // Where box a's forwarder links to when something stands between the
    // programs (a relay in box a); empty and 0: the feeder itself.
    std::string forwarder_partner = {};
    uint16_t forwarder_port = 0;
};

class Pair {
public:
    // Creates the boxes, writes the control files with boxctl, plugs the
    // keyboard and mouse, and starts the programs (it does not wait for the
    // link: see wait_linked). nullptr with a message on stderr on failure.
    static std::unique_ptr<Pair> start(const PairOptions& options = {});
    ~Pair();

    Box& fwd();   // box a
    Box& feed();  // box b
    testbed::BoxPair& boxes();
    testbed::DeviceClient& input();   // box a's keyboard and mouse
    testbed::DeviceClient& host();    // box b's gadgets, as the host sees them
    const testbed::Proc& evtunnel(int index = 0) const;
    const testbed::Proc& hostfeed() const;
    const PairOptions& options() const;

    bool start_evtunnel();
    bool start_hostfeed();
    // The keys of the options, stored with boxctl in each box.
    bool store_keys();

    // Runs the box-manager tool inside the box with these arguments.
    int boxctl(Box& box, const std::string& args, std::string* out = nullptr);
    int add_key(Box& box, const PairKey& key);
    // Starts `boxctl watch` in the box; its decoded notifications are in
    // the returned process's stdout file.
    testbed::Proc start_watch(Box& box);

    // The whole log of a program in a box ("evtunnel" or "hostfeed"),
    // older generations first, so that counts survive a rotation.
    std::string log_of(Box& box, const std::string& program);
    size_t count_in_log(Box& box, const std::string& program, const std::string& text);
    bool wait_log(Box& box, const std::string& program, const std::string& text, size_t count,
                  Millis timeout);
    // Waits until hostfeed has accepted box a `links` times in all.
    bool wait_linked(size_t links, Millis timeout);
    size_t links_made();

    // Injects one key event (with its SYN) on box a's keyboard and waits
    // for the keyboard report it causes on the host.
    bool key(uint16_t code, int value, GadgetReport* report, Millis timeout);
    // Types text key by key (Shift where needed), each press and release
    // waited for on the host; appends every report the host received.
    // gap: a pause before each key event, as a typist's fingers leave.
    bool type_text(const std::string& text, std::vector<GadgetReport>* reports, Millis timeout,
                   Millis gap = Millis(0));
    // Injects mouse events (with a SYN) and waits for the mouse report.
    bool mouse_events(const std::vector<testbed::InputEvent>& events, GadgetReport* report,
                      Millis timeout);

    // Injection to host report of the last key() or mouse_events(), in us.
    int64_t last_latency_us() const { return last_latency_us_; }
    // Every such latency since the pair started, in order.
    const std::vector<int64_t>& latencies_us() const { return latencies_us_; }

    // What the programs have written to standard error so far (sanitizer
    // reports of an instrumented build land there).
    std::string program_stderr();

    // Logs of both programs and the boxctl watchers, for failure messages.
    std::string diagnostics();

private:
    Pair() = default;
    std::unique_ptr<testbed::BoxPair> boxes_;
    PairOptions options_;
    std::vector<testbed::Proc> evtunnels_;
    testbed::Proc hostfeed_;
    int64_t last_latency_us_ = 0;
    std::vector<int64_t> latencies_us_;
};

// Drops `percent` % of the pair's segments (port kDefaultPort, `match` as
// "tcp dport" or "tcp sport") on the box's input hook with nftables, so
// TCP really retransmits (a drop on the output hook is reported to the
// sender at once). False when nftables refused.
bool lose_segments(Box& box, const char* match, int percent);

// Shared with the programs' own end-to-end tests: a raw connection made
// inside a box, frame bytes and polling for a condition.
using testsupport::connect_in_box;
using testsupport::frame_bytes;
using testsupport::wait_until;

}  // namespace pairrig
