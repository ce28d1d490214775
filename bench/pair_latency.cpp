// The pair benchmark: latency, throughput and idle cost of evtunnel and
// hostfeed on the test bed, each read against the floor measured in the
// same run (pair_relay: the same road, device to gadget, with no program
// logic). Run by bench/run.sh; writes a markdown table and a histogram.
//
//   pair_latency_bench [--out DIR] [--presses N] [--armhf DIR] [--floor-bench PATH] [--quick]
//                      [--evtunnel PATH]   (a candidate evtunnel build instead of the tree's)
//                      [--mixed-only]      (only the 1000 Hz mouse with typing, and its floor)
//                      [--typist-only [--typist-characters N]]   (only the typist at 0-10 % loss, plain and secure)
#include <fcntl.h>
#include <signal.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "typist.h"

using namespace std::chrono_literals;
using pairrig::GadgetReport;
using pairrig::Pair;
using pairrig::PairOptions;

namespace {

// Run settings, filled by parse_args and read-only afterwards. The defaults are the sizes of a
// full run; --quick shrinks several of them together. The _only flags each narrow the run to one
// measurement, and main tests them in a fixed order, so the first one it finds set wins when
// several are given.
struct Args {
    std::string out = "bench";
    std::string armhf;        // build dir of the armhf cross build
    std::string floor_bench;  // the test bed's own floor benchmark program
    int presses = 3000;
    int bursts = 1000;
    // The seconds, the bursts and the five-forwarder presses have no option of their own: --quick
    // is the one thing on the command line that changes them.
    double mouse_seconds = 10;
    double idle_seconds = 10;
    int five_presses = 500;
    bool five_only = false;
    bool mixed_only = false;
    bool slow_host_only = false;
    bool feeder_only = false;
    bool secure_only = false;
    bool typist_only = false;
    int typist_characters = 300;
};

// Summary of one latency series in microseconds. An empty series leaves everything at 0, which
// would look like a perfect result, so the latency verdicts test n > 0 before they compare.
struct Stats {
    size_t n = 0;
    double median = 0, p99 = 0, max = 0;
};

// Takes the series by value because it sorts: the caller's vector keeps its order of measurement,
// which lagging relies on when it pairs keyboard and mouse delays by index.
Stats stats_of(std::vector<int64_t> us) {
    Stats s;
    s.n = us.size();
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    // Picks an actual sample, with no interpolation. With 300 samples the median is index 150 and
    // p99 is index 297; the clamp to size - 1 keeps the index inside the vector for any q up to 1.
    auto at = [&](double q) { return double(us[std::min(us.size() - 1, size_t(q * double(us.size())))]); };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = double(us.back());
    return s;
}

// Gives four table cells in the order n, median, p99, max, without the outer bars. Callers add
// those, so a table header must have exactly these four columns where the result is inserted.
std::string fmt_stats(const Stats& s) {
    char b[160];
    std::snprintf(b, sizeof b, "%zu | %.0f | %.0f | %.0f", s.n, s.median, s.p99, s.max);
    return b;
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Flushing at once keeps the progress lines in step with a run that takes minutes, also when
    // stdout is a pipe or a file and would otherwise be buffered in blocks.
    std::fflush(stdout);
}

// Reads until end of file instead of asking for a size, which suits /proc, where files report a
// size of 0. A file that cannot be opened gives an empty string, so a process that has gone looks
// like one with no data.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns what the command wrote to stdout; stderr is included only if the command redirects it.
// The exit status is dropped, and a failed popen gives an empty string, so callers judge by the
// text alone.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Starts a pair and hands it over only once the expected number of links is up. Null means that
// the start failed or that 40 s passed without the links; in the second case the diagnostics are
// printed first, because the pair is destroyed on return.
std::unique_ptr<Pair> linked(const PairOptions& options, size_t links) {
    auto pair = Pair::start(options);
    if (!pair) return nullptr;
    if (!pair->wait_linked(links, 40s)) {
        std::fprintf(stderr, "no link\n%s\n", pair->diagnostics().c_str());
        return nullptr;
    }
    return pair;
}

// A pause of 3 to 5 ms after each report, so that every event finds the
// programs waiting in select, as a typist's keys do (they come tens of ms
// apart), rather than still busy with the previous event.
void pause_between_events(unsigned* seed) {
    *seed = *seed * 1103515245u + 12345u;
    // The pause lies between 3000 and 4999 us. Seed 1 becomes 1103527590, shifted right by 8 that
    // is 4310654, modulo 2000 it is 654, so the first pause is 3654 us. Callers start from
    // constant seeds, so the pauses have the same sequence in each run and the floor sees the same
    // ones as the pair.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + (*seed >> 8) % 2000));
}

// Alternating presses and releases of A, each waited for on the host.
std::vector<int64_t> isolated_presses(Pair& pair, int presses) {
    std::vector<int64_t> lat;
    unsigned seed = 1;
    for (int i = 0; i < presses; ++i) {
        // The release is waited for as well, so the next press starts from a released key and is
        // sure to change the report. Without that wait, a late release report could be mistaken
        // for the answer to the next press.
        for (int value : {1, 0}) {
            pause_between_events(&seed);
            if (!pair.key(KEY_A, value, nullptr, 2s)) {
                std::fprintf(stderr, "key report lost at press %d\n", i);
                // A lost report ends the series but keeps what was measured. The loss then shows
                // up in the tables as an n below the number of presses asked for.
                return lat;
            }
            // Releases are driven through the same road but not recorded: n counts presses, and
            // 3000 presses mean 6000 key events. link_kind_run uses that factor of two for its CPU
            // figure.
            if (value == 1) lat.push_back(pair.last_latency_us());
        }
    }
    return lat;
}

// Plugs idle devices into every free slot of box a, so that evtunnel's
// per-iteration sweep finds nothing left to open.
bool occupy_all_slots(Pair& pair) {
    // Slots 0 and 1 already hold the keyboard and the mouse, so 30 idle devices fill the rest.
    for (int slot = 2; slot < 32; ++slot)
        if (!pair.input().plug(slot, "Idle Device " + std::to_string(slot))) return false;
    // Plugging a device is not enough, since evtunnel has to find and open it. The wait is for 32
    // name lines in its log: the two original devices and the 30 new ones.
    return pair.wait_log(pair.fwd(), "evtunnel", "Device name:", 32, 20s);
}

// The cost of evtunnel's per-iteration sweep over absent slots, measured
// in box a on the stand-in /dev/input and, for comparison, on a tmpfs.
double sweep_cost_us(Pair& pair, const std::string& directory) {
    std::string out;
    pair.fwd().run(std::string(pairrig::relay_path()) + " sweep " + directory, &out);
    // Stays at -1 when the relay's output does not begin with the expected word and number, so a
    // failed sweep cannot be taken for a free one.
    double us = -1;
    std::sscanf(out.c_str(), "sweep %lf", &us);
    return us;
}

// --- the floor: pair_relay on the same boxes, devices and link --------------

std::vector<int64_t> floor_presses(int presses) {
    PairOptions options;
    // Boxes, devices and link come up as for the real pair, but without evtunnel and hostfeed; the
    // two relay processes started below take their places.
    options.start_forwarder = false;
    options.start_feeder = false;
    auto pair = Pair::start(options);
    if (!pair) return {};
    // The receiving end is started before the sending end, which connects to it on port 6000.
    testbed::Proc feed = pair->feed().spawn({pairrig::relay_path(), "feed", "6000", "/dev/hidg0"});
    testbed::Proc fwd = pair->fwd().spawn(
        {pairrig::relay_path(), "forward", "/dev/input/event0", pairrig::kFeederAddr, "6000"});
    // Timing starts only after the forwarding relay has reported itself ready, otherwise its
    // start-up would be counted in the first press. The captured stdout is polled for that word
    // for up to 10 s.
    if (!pairrig::wait_until([&] { return slurp(fwd.stdout_path).find("forwarding") != std::string::npos; },
                             10s)) {
        std::fprintf(stderr, "relay did not start: %s %s\n", slurp(fwd.stderr_path).c_str(),
                     slurp(feed.stderr_path).c_str());
        return {};
    }
    std::vector<int64_t> lat;
    unsigned seed = 1;
    for (int i = 0; i < presses; ++i) {
        for (int value : {1, 0}) {
            pause_between_events(&seed);
            if (!pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_A, value}, {EV_SYN, 0, 0}}))
                return lat;
            auto r = pair->host().take_reports(pairrig::kKeyboardGadget, 1, 2s);
            if (r.empty()) return lat;
            // The same measure as in isolated_presses: from the injection to the report recorded
            // at the host. Reports carry their own time stamp, so the time this loop needs to wake
            // up and collect them is not included.
            if (value == 1) lat.push_back(r[0].t_us - pair->input().last_inject_us());
        }
    }
    pair->fwd().stop(fwd, SIGKILL);
    pair->feed().stop(feed, SIGKILL);
    return lat;
}

// --- a keyboard and a mouse report in the same burst ------------------------

struct BurstResult {
    std::vector<int64_t> keyboard, mouse;
};

// Key and button change together on the two devices; evtunnel sends the
// keyboard frame and then the mouse frame.
BurstResult device_bursts(Pair& pair, int bursts) {
    BurstResult res;
    unsigned seed = 2;
    for (int i = 0; i < bursts; ++i) {
        pause_between_events(&seed);
        // Even bursts press and odd bursts release, so both devices change state in each burst and
        // each owes exactly one report.
        int value = (i % 2 == 0) ? 1 : 0;
        if (!pair.input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_A, value}, {EV_SYN, 0, 0}})) break;
        // The injections happen one after the other, so each report is measured from its own
        // device's injection and not from a common start.
        int64_t t_key = pair.input().last_inject_us();
        if (!pair.input().inject(pairrig::kMouseSlot, {{EV_KEY, BTN_LEFT, value}, {EV_SYN, 0, 0}})) break;
        int64_t t_btn = pair.input().last_inject_us();
        auto k = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 2s);
        auto m = pair.host().take_reports(pairrig::kMouseGadget, 1, 2s);
        // Both reports must arrive before either delay is stored. This keeps the two vectors
        // equally long and index i in both about the same burst, as lagging needs.
        if (k.empty() || m.empty()) {
            std::fprintf(stderr, "burst %d lost a report\n", i);
            break;
        }
        res.keyboard.push_back(k[0].t_us - t_key);
        res.mouse.push_back(m[0].t_us - t_btn);
    }
    return res;
}

// The benchmark's own forwarder: a connection from the forwarder's box
// whose heartbeats from hostfeed are read so that they never pile up.
class OwnForwarder {
public:
    // Connects from the forwarder's box with the forwarder's address, so the frames travel the
    // real link, but the benchmark decides how they are cut and when they are sent. Callers must
    // check connected() first: after a failed connect there is no socket and no reader thread.
    OwnForwarder(Pair& pair, bool nodelay) {
        fd_ = pairrig::connect_in_box(pair.fwd(), pairrig::kForwarderAddr, pairrig::kFeederAddr,
                                      pair.options().port, nodelay, 3s);
        if (fd_ < 0) {
            std::fprintf(stderr, "benchmark client cannot connect\n");
            return;
        }
        drain_ = std::thread([this] {
            char buf[256];
            while (!stop_) {
                // The receive timeout lets the thread look at stop_ again after at most 100 ms
                // without data. A blocking recv with no limit could keep the destructor waiting
                // for ever in join.
                timeval tv{0, 100000};
                setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // A return of 0 means that the peer closed the connection, and the reader ends. A
                // timeout returns -1 and the loop goes on.
                if (recv(fd_, buf, sizeof buf, 0) == 0) break;
            }
        });
    }
    ~OwnForwarder() {
        // The order matters: ask the reader to stop, wait for it, then close. Closing first would
        // leave the thread calling recv on a descriptor number that the system may already have
        // given to something else.
        stop_ = true;
        if (drain_.joinable()) drain_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send_bytes(const uint8_t* bytes, size_t length) {
        // A partial send counts as a failure, because the rest of the frame would be missing and
        // the next frame would be read in its place. MSG_NOSIGNAL turns a closed connection into
        // an error return instead of a SIGPIPE that ends the benchmark.
        return send(fd_, bytes, length, MSG_NOSIGNAL) == long(length);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// Two frames sent back to back, with or without TCP_NODELAY, timed from
// the first send to each gadget report.
BurstResult client_bursts(Pair& pair, bool nodelay, int bursts) {
    BurstResult res;
    OwnForwarder client(pair, nodelay);
    if (!client.connected()) return res;
    unsigned seed = 3;
    for (int i = 0; i < bursts; ++i) {
        // Press and release alternate here too, so both frames change the state of their device:
        // the key usage goes 0x04, 0 and the button byte 1, 0.
        uint8_t on = (i % 2 == 0) ? 1 : 0;
        auto kb = pairrig::frame_bytes(24, {uint8_t(on ? 0x04 : 0)});
        auto ms = pairrig::frame_bytes(22, {on});
        // One start time serves both frames. The mouse figure therefore includes any time its
        // frame spent waiting behind the keyboard frame, which is what the runs with and without
        // TCP_NODELAY are meant to compare.
        int64_t t0 = monotonic_usec();
        if (!client.send_bytes(kb.data(), kb.size()) || !client.send_bytes(ms.data(), ms.size())) break;
        auto k = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 2s);
        auto m = pair.host().take_reports(pairrig::kMouseGadget, 1, 2s);
        if (k.empty() || m.empty()) {
            std::fprintf(stderr, "client burst %d lost a report\n", i);
            break;
        }
        res.keyboard.push_back(k[0].t_us - t0);
        res.mouse.push_back(m[0].t_us - t0);
        pause_between_events(&seed);
    }
    return res;
}

// Keyboard frames from the benchmark's own forwarder (TCP_NODELAY), each
// either whole or split 8+8 bytes with a 1 ms gap, alternately: the delay
// from the last byte sent to the gadget report. A feeder that holds a
// partial frame for a while shows it in the split ones.
struct SplitResult {
    std::vector<int64_t> whole, split;
};

SplitResult split_frames(Pair& pair, int frames) {
    SplitResult res;
    // TCP_NODELAY is needed for the split itself: without it the kernel could hold the second half
    // until the first is acknowledged, and the figure would show the sender instead of the feeder.
    OwnForwarder client(pair, true);
    if (!client.connected()) return res;
    unsigned seed = 5;
    for (int i = 0; i < frames; ++i) {
        auto kb = pairrig::frame_bytes(24, {uint8_t(0x04 + i % 3)});   // never all-zero: none skipped
        // Whole and split frames alternate within one run, so a change in the machine's load
        // touches both series alike.
        bool split = i % 2 == 1;
        if (split) {
            if (!client.send_bytes(kb.data(), 8)) break;
            std::this_thread::sleep_for(1ms);
        }
        // The clock starts after the gap, right before the last bytes go out. The deliberate 1 ms
        // is thus not part of the figure, and a feeder that finishes the frame at once should show
        // nearly the same delay for both kinds.
        int64_t t_last = monotonic_usec();
        if (!client.send_bytes(kb.data() + (split ? 8 : 0), split ? 8 : 16)) break;
        auto k = pair.host().take_reports(pairrig::kKeyboardGadget, 1, 2s);
        if (k.empty()) {
            std::fprintf(stderr, "split frame %d lost\n", i);
            break;
        }
        (split ? res.split : res.whole).push_back(k[0].t_us - t_last);
        pause_between_events(&seed);
    }
    return res;
}

// --- a 1000 Hz mouse -----------------------------------------------------------

// Paces a loop at 1000 Hz on absolute times, so that no drift accumulates.
void sleep_to_next_millisecond(timespec* next) {
    // The nanoseconds must stay below one second or clock_nanosleep rejects the time. 999,500,000
    // plus 1,000,000 gives 1,000,500,000, which becomes 500,000 with the seconds raised by one.
    next->tv_nsec += 1000000;
    if (next->tv_nsec >= 1000000000) {
        next->tv_nsec -= 1000000000;
        ++next->tv_sec;
    }
    // A time already past returns at once. After a late round the following ones run without a
    // pause until the schedule is caught up, so the number of events over the run still matches
    // 1000 per second.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr);
}

// A 1000 Hz mouse from the benchmark's own forwarder, first alone, then
// while the feeder's log rotates: every 300 ms another connection sends
// 3000 bytes without a frame start, whose report and dump (some 11 KB of
// log) make the log rotate and gzip run. The delay from each frame's send
// to its report, per phase.
struct RotationRun {
    std::vector<int64_t> quiet, rotating;
    int garbage_connections = 0;
};

RotationRun mouse_during_rotations(Pair& pair, double seconds) {
    RotationRun run;
    for (bool rotating : {false, true}) {
        // Each phase opens its own connection and closes it at the end, so the rotating phase
        // starts with nothing left over from the quiet one.
        OwnForwarder mouse(pair, true);
        if (!mouse.connected()) return run;
        std::atomic<bool> stop{false};
        std::thread noise([&] {
            std::vector<uint8_t> garbage(3000);
            // The bytes run from 0x00 to 0xEF and start again: index 239 gives 0xEF and index 240
            // gives 0x00. Values from 0xF0 upwards never occur.
            for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i % 0xF0);
            while (rotating && !stop) {
                {
                    OwnForwarder noisy(pair, true);
                    if (noisy.connected() && noisy.send_bytes(garbage.data(), garbage.size())) ++run.garbage_connections;
                    // The connection stays open for 50 ms after the send so that the feeder has
                    // time to read the garbage; the end of the inner block then closes it, before
                    // the longer pause.
                    std::this_thread::sleep_for(50ms);
                }
                std::this_thread::sleep_for(250ms);
            }
        });
        // The reference picks the phase's series once, so the loop below is the same code for both
        // phases and any difference comes from the noise thread. In the quiet phase that thread
        // ends immediately.
        auto& delays = rotating ? run.rotating : run.quiet;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < int(seconds * 1000); ++i) {
            sleep_to_next_millisecond(&next);
            // No button, one step in X and a step in Y that alternates between -1 (0xFF) and 1.
            // There is motion in each frame, so each one owes a report and the wait below has
            // something to find.
            auto frame = pairrig::frame_bytes(22, {0, 1, uint8_t(i % 2 ? 1 : 0xFF)});
            int64_t t0 = monotonic_usec();
            if (!mouse.send_bytes(frame.data(), frame.size())) break;
            auto m = pair.host().take_reports(pairrig::kMouseGadget, 1, 2s);
            // Frames are sent one at a time, each after the report of the one before. A missing
            // report ends the phase, since a later report would otherwise be matched with the
            // wrong send time.
            if (m.empty()) break;
            delays.push_back(m[0].t_us - t0);
        }
        // The thread must be joined before the next phase and before the return: it uses stop and
        // garbage_connections by reference. The join also makes the count safe to read without a
        // lock.
        stop = true;
        noise.join();
    }
    return run;
}

// Totals of motion put in and motion delivered. Reports may be merged on the way, so the number of
// reports may be lower than the number of events; equal sums are the proof that nothing was lost.
struct MouseRun {
    int injected = 0;
    double inject_seconds = 0;
    long dx_in = 0, dy_in = 0, dx_out = 0, dy_out = 0;
    size_t reports = 0;
    double report_seconds = 0;
    int saturated = 0;   // reports at the +-127 limit (motion may be cut there)
};

MouseRun mouse_1khz(Pair& pair, double seconds) {
    MouseRun run;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    int64_t start = monotonic_usec();
    const int total = int(seconds * 1000);
    std::vector<GadgetReport> got;
    for (int i = 0; i < total; ++i) {
        sleep_to_next_millisecond(&next);
        // The pattern -1, 2, 2 changes direction, so a lost or doubled event shows in the sum.
        // Over 10,000 events Y gets 3334 times -1 and 6666 times 2, in total 9998, while X gets
        // 10,000.
        int dy = (i % 3 == 0) ? -1 : 2;
        if (!pair.input().inject(pairrig::kMouseSlot, {{EV_REL, REL_X, 1}, {EV_REL, REL_Y, dy}, {EV_SYN, 0, 0}}))
            break;
        ++run.injected;
        run.dx_in += 1;
        run.dy_in += dy;
        // Collect along the way so that the recorder never holds 10,000.
        if (i % 100 == 99) {
            auto part = pair.host().take_reports(pairrig::kMouseGadget, 0, 0ms);
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    // Taken before the tail is collected: the rate of injection must not include the 500 ms of
    // silence that end the loop below.
    run.inject_seconds = double(monotonic_usec() - start) / 1e6;
    // Whatever is still on its way.
    for (;;) {
        // Silence for 500 ms is taken as the end of the stream. There is no fixed count to wait
        // for, because merging makes the number of reports unpredictable.
        auto part = pair.host().take_reports(pairrig::kMouseGadget, 1, 500ms);
        if (part.empty()) break;
        got.insert(got.end(), part.begin(), part.end());
    }
    run.reports = got.size();
    // Uses the reports' own time stamps, not the moment they were collected, and needs at least
    // two of them to span any time.
    if (got.size() > 1) run.report_seconds = double(got.back().t_us - got.front().t_us) / 1e6;
    for (const auto& r : got) {
        pairrig::MouseReport m;
        if (!pairrig::decode_mouse_report(r, &m)) continue;
        run.dx_out += m.dx;
        run.dy_out += m.dy;
        if (std::abs(m.dx) == 127 || std::abs(m.dy) == 127) ++run.saturated;
    }
    return run;
}

// --- a 1000 Hz mouse with typing, against the floor --------------------------------

struct MixedRun {
    int motion_events = 0, key_events = 0;
    long dx_in = 0, dy_in = 0, dx_out = 0, dy_out = 0;
    size_t mouse_reports = 0, key_reports = 0;
    std::string typed, decoded;
    double seconds = 0;
    int64_t cpu_us = 0;   // of the forwarding processes, over the run
    // The divisor is the number of events injected, not reports delivered, so programs that merge
    // differently are still compared over the same work. A run without events gives 0, which
    // mixed_report treats as having no figure.
    double cpu_us_per_event() const {
        return motion_events + key_events > 0 ? double(cpu_us) / (motion_events + key_events) : 0;
    }
};

int64_t cpu_of(const std::vector<pid_t>& pids) {
    int64_t us = 0;
    // A negative reading counts as 0, so one process that cannot be read does not reduce the sum
    // of the others.
    for (pid_t p : pids) us += std::max<int64_t>(testbed::cpu_time_us(p), 0);
    return us;
}

// Box a's mouse moves at 1000 Hz for `seconds` while its keyboard types
// a tap every 40 ms; every fifth tap's press and release come in one
// injection, so that the forwarder reads them together. forwarders: the
// processes whose CPU time the run is charged to.
MixedRun mouse_with_typing(Pair& pair, const std::vector<pid_t>& forwarders, double seconds) {
    MixedRun run;
    const std::string text = "the quick brown fox jumps over the lazy dog ";
    std::atomic<bool> moving{true};
    std::atomic<int> key_events{0};
    std::string typed;
    // Read before the typist thread starts, and again after the last report has been collected, so
    // work that the forwarders finish late is charged too.
    int64_t cpu0 = cpu_of(forwarders);
    int64_t start = monotonic_usec();
    std::thread typist([&] {
        // The flag is tested only between taps, so a tap once begun is finished and no key is left
        // pressed when the mouse stops. At 15 ms down and 25 ms up, 10 s give roughly 250 taps.
        for (size_t i = 0; moving; ++i) {
            pairrig::KeyStroke k{};
            pairrig::key_for_char(text[i % text.size()], &k);
            bool together = i % 5 == 4;
            std::vector<testbed::InputEvent> press = {{EV_KEY, k.code, 1}, {EV_SYN, SYN_REPORT, 0}};
            std::vector<testbed::InputEvent> release = {{EV_KEY, k.code, 0}, {EV_SYN, SYN_REPORT, 0}};
            // Taps 4, 9, 14 and so on carry press and release in one batch, with a SYN_REPORT
            // after each. A forwarder that looks only at the final state of a read would miss the
            // letter entirely.
            if (together) press.insert(press.end(), release.begin(), release.end());
            if (!pair.input().inject(pairrig::kKeyboardSlot, press)) break;
            std::this_thread::sleep_for(15ms);
            if (!together && !pair.input().inject(pairrig::kKeyboardSlot, release)) break;
            // Counted after both halves went in. mixed_report expects one key report per counted
            // transition and compares typed with the text decoded from the reports, so both must
            // describe complete taps.
            key_events += 2;
            typed += text[i % text.size()];
            std::this_thread::sleep_for(25ms);
        }
    });
    std::vector<GadgetReport> moves;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < int(seconds * 1000); ++i) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        // In each hundred events X moves 200 + 99 = 299, so 10 s give 29,900. A report carries at
        // most 127 in one direction, so the step of 200 needs at least two reports, and a
        // forwarder that clips it falls short in the sum.
        int dx = (i % 100 == 0) ? 200 : 1;   // now and then more than one report carries
        int dy = (i % 3 == 0) ? -1 : 2;
        if (!pair.input().inject(pairrig::kMouseSlot, {{EV_REL, REL_X, dx}, {EV_REL, REL_Y, dy}, {EV_SYN, 0, 0}}))
            break;
        ++run.motion_events;
        run.dx_in += dx;
        run.dy_in += dy;
        if (i % 100 == 99) {
            auto part = pair.host().take_reports(pairrig::kMouseGadget, 0, 0ms);
            moves.insert(moves.end(), part.begin(), part.end());
        }
    }
    moving = false;
    // After the join the typist's string can be read without a lock, and the number of key events
    // is final.
    typist.join();
    // Whatever is still on its way.
    std::vector<GadgetReport> keys;
    for (bool more = true; more;) {
        // The mouse call does the waiting, up to 500 ms, and the keyboard is then emptied without
        // waiting. The loop ends after a round in which both are empty, which covers a key report
        // that arrived during that last wait.
        auto m = pair.host().take_reports(pairrig::kMouseGadget, 1, 500ms);
        auto k = pair.host().take_reports(pairrig::kKeyboardGadget, 0, 0ms);
        moves.insert(moves.end(), m.begin(), m.end());
        keys.insert(keys.end(), k.begin(), k.end());
        more = !m.empty() || !k.empty();
    }
    // Includes the closing silence of at least 500 ms, like the CPU time next to it. The report
    // therefore prints both together as CPU time in so many seconds.
    run.seconds = double(monotonic_usec() - start) / 1e6;
    run.cpu_us = cpu_of(forwarders) - cpu0;
    run.key_events = key_events;
    run.typed = typed;
    run.decoded = pairrig::decode_typed_text(keys);
    run.key_reports = keys.size();
    run.mouse_reports = moves.size();
    for (const auto& r : moves) {
        pairrig::MouseReport m;
        if (!pairrig::decode_mouse_report(r, &m)) continue;
        run.dx_out += m.dx;
        run.dy_out += m.dy;
    }
    return run;
}

// The same input through pair_relay: one blocking relay per device, each
// straight to its gadget; or (with_select) one relay that waits in select
// over both devices, as evtunnel does, all to the keyboard gadget.
MixedRun relay_mouse_with_typing(double seconds, bool with_select) {
    PairOptions options;
    options.start_forwarder = false;
    options.start_feeder = false;
    auto pair = Pair::start(options);
    if (!pair) return {};
    const char* relay = pairrig::relay_path();
    // One receiver per gadget, on ports of their own. The select relay sends everything to 6001,
    // so in that mode the second receiver stays without traffic.
    testbed::Proc feeds[2] = {pair->feed().spawn({relay, "feed", "6001", "/dev/hidg0"}),
                              pair->feed().spawn({relay, "feed", "6002", "/dev/hidg1"})};
    std::vector<testbed::Proc> fwds;
    if (with_select) {
        fwds.push_back(pair->fwd().spawn({relay, "forward-select", pairrig::kFeederAddr, "6001", "/dev/input/event0",
                                          "/dev/input/event1"}));
    } else {
        fwds.push_back(pair->fwd().spawn({relay, "forward", "/dev/input/event0", pairrig::kFeederAddr, "6001"}));
        fwds.push_back(pair->fwd().spawn({relay, "forward", "/dev/input/event1", pairrig::kFeederAddr, "6002"}));
    }
    // Each forwarding relay must have reported itself ready, otherwise the first events would find
    // one device without a reader.
    bool up = pairrig::wait_until(
        [&] {
            for (const auto& p : fwds)
                if (slurp(p.stdout_path).find("forwarding") == std::string::npos) return false;
            return true;
        },
        10s);
    MixedRun run;
    if (up) {
        std::vector<pid_t> pids;
        // Only the forwarding side is charged, to match the runs that pass in evtunnel alone. The
        // receiving relays' CPU time is left out.
        for (const auto& p : fwds) pids.push_back(p.pid);
        run = mouse_with_typing(*pair, pids, seconds);
    } else {
        std::fprintf(stderr, "relays did not start\n");
    }
    // The processes are stopped on both paths, also when the relays did not come up and the
    // returned run is empty.
    for (auto& p : fwds) pair->fwd().stop(p, SIGKILL);
    for (auto& p : feeds) pair->feed().stop(p, SIGKILL);
    return run;
}

// --- a 1000 Hz mouse and typing against a host that polls slowly -------------
// The host takes one report per function per poll interval (1 ms on a
// high-speed port, 8 ms on a full-speed one); the feeder keeps and merges
// what arrives in between. Latency of a report is counted from its last
// event: the newest motion event it carries, or its key transition.

struct SlowHostRun {
    int interval_us = 0;
    int motion_events = 0;
    long dx_in = 0, dx_out = 0;
    size_t mouse_reports = 0;
    int key_transitions_in = 0, key_transitions_out = 0;
    std::vector<int64_t> mouse_latency, key_latency;
};

SlowHostRun slow_host_run(Pair& pair, int interval_us, double seconds) {
    SlowHostRun run;
    run.interval_us = interval_us;
    auto& host = pair.host();
    // Set before any input, so the whole run sees the slow host. Reports left from earlier
    // measurements are then thrown away; one stray mouse report would shift dx_out and with it the
    // matching of reports to events.
    host.set_host_poll_interval(pairrig::kMouseGadget, std::chrono::microseconds(interval_us));
    host.set_host_poll_interval(pairrig::kKeyboardGadget, std::chrono::microseconds(interval_us));
    host.take_reports(pairrig::kMouseGadget, 0, 0ms);
    host.take_reports(pairrig::kKeyboardGadget, 0, 0ms);
    std::vector<int64_t> motion_at, key_at;
    std::vector<GadgetReport> mouse_got, key_got;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int total = int(seconds * 1000);
    for (int i = 0; i < total; ++i) {
        sleep_to_next_millisecond(&next);
        // The time is taken before the injection, so the latency covers the injection call as well
        // and can never come out too small.
        int64_t before = monotonic_usec();
        if (!pair.input().inject(pairrig::kMouseSlot, {{EV_REL, REL_X, 1}, {EV_SYN, 0, 0}})) break;
        motion_at.push_back(before);
        // A key press or release every 50 ms, typing beside the mouse.
        if (i % 50 == 25) {
            // Transitions fall on i = 25, 75, 125 and so on: 25 / 50 is 0, an even number, so it
            // presses, and 75 / 50 is 1, so it releases. Ten seconds give 200 transitions and end
            // with a release.
            before = monotonic_usec();
            if (!pair.input().inject(pairrig::kKeyboardSlot, {{EV_KEY, KEY_A, (i / 50) % 2 == 0}, {EV_SYN, 0, 0}}))
                break;
            key_at.push_back(before);
        }
        if (i % 100 == 99) {
            auto part = host.take_reports(pairrig::kMouseGadget, 0, 0ms);
            mouse_got.insert(mouse_got.end(), part.begin(), part.end());
        }
    }
    for (;;) {
        auto part = host.take_reports(pairrig::kMouseGadget, 1, 500ms);
        if (part.empty()) break;
        mouse_got.insert(mouse_got.end(), part.begin(), part.end());
    }
    // Waits for as many reports as there were transitions, for at most one second, so a lost or
    // merged transition costs time but does not hang the run.
    key_got = host.take_reports(pairrig::kKeyboardGadget, key_at.size(), 1000ms);
    // The same Pair is used for the later measurements, which need a host that takes reports
    // immediately, so the interval has to go back to 0.
    host.set_host_poll_interval(pairrig::kMouseGadget, std::chrono::microseconds(0));
    host.set_host_poll_interval(pairrig::kKeyboardGadget, std::chrono::microseconds(0));

    run.motion_events = int(motion_at.size());
    run.dx_in = long(motion_at.size());
    run.mouse_reports = mouse_got.size();
    for (const auto& r : mouse_got) {
        pairrig::MouseReport m;
        if (!pairrig::decode_mouse_report(r, &m)) continue;
        // The running sum doubles as an index. If the first report at an 8 ms interval carries
        // eight events, the sum is 8 and its last event is motion_at[7]. This works because each
        // injection moves X by exactly 1; another step size would need another mapping.
        run.dx_out += m.dx;
        // Each event moves X by one: the report's last event is the one
        // that brings the delivered motion to this total.
        if (run.dx_out >= 1 && run.dx_out <= long(motion_at.size()))
            run.mouse_latency.push_back(r.t_us - motion_at[size_t(run.dx_out - 1)]);
    }
    run.key_transitions_in = int(key_at.size());
    // Follows the first key byte of the reports and counts a transition where it changes. Reports
    // that repeat the same key state are skipped, so they do not use up an injected transition.
    uint8_t held = 0;
    size_t transition = 0;
    for (const auto& r : key_got) {
        if (r.bytes.size() < 3 || r.bytes[2] == held) continue;
        held = r.bytes[2];
        // The n-th change seen is matched with the n-th change injected. The bound keeps surplus
        // changes out of the latencies, but they are still counted and show up in the in / out
        // column.
        if (transition < key_at.size()) run.key_latency.push_back(r.t_us - key_at[transition]);
        ++transition;
    }
    run.key_transitions_out = int(transition);
    return run;
}

// The floor was measured against a host without a poll interval and is repeated in each row for
// comparison. A fair limit for a row is that floor plus the row's interval: with a floor of 300 us
// and a poll every 8000 us, about 8300 us.
std::string slow_host_markdown(const std::vector<SlowHostRun>& runs, const Stats& floor_s) {
    std::ostringstream md;
    char line[512];
    md << "## 1000 Hz mouse and typing against a host that polls every 1 ms / 8 ms\n\n"
       << "| Host polls every | motion events in / X delivered | mouse reports | key transitions in / out | "
          "mouse: last event to report, median / p99 | key: median / p99 | floor (pair_relay, immediate host) "
          "median / p99 |\n|---|---|---|---|---|---|---|\n";
    for (const SlowHostRun& r : runs) {
        Stats m = stats_of(r.mouse_latency), k = stats_of(r.key_latency);
        std::snprintf(line, sizeof line, "| %d us | %d / %ld | %zu | %d / %d | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f |\n",
                      r.interval_us, r.motion_events, r.dx_out, r.mouse_reports, r.key_transitions_in,
                      r.key_transitions_out, m.median, m.p99, k.median, k.p99, floor_s.median, floor_s.p99);
        md << line;
    }
    md << "\nA report waits for the host's next poll: up to one interval on top of the road itself, so "
          "the floor plus one interval bounds what any feeder can reach; reports that arrive between two "
          "polls are merged (motion summed), so nothing is lost and nothing queues up.\n\n";
    return md.str();
}

// --- five forwarders -------------------------------------------------------------

struct FiveResult {
    std::vector<int64_t> first, last;
    int short_presses = 0;
};

FiveResult five_forwarders(int presses) {
    FiveResult res;
    PairOptions options;
    // The five forwarders all read the same input device, so one injected press should bring five
    // reports with the same key.
    options.forwarders = 5;
    auto pair = linked(options, 5);
    if (!pair) return res;
    // Two keys in turn: a forwarder that reads a release and the next
    // press together still sees its report change.
    const uint16_t keys[2] = {KEY_A, KEY_B};
    const uint8_t usages[2] = {0x04, 0x05};
    for (int i = 0; i < presses; ++i) {
        int k = i % 2;
        if (!pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, keys[k], 1}, {EV_SYN, 0, 0}})) break;
        int64_t t = pair->input().last_inject_us();
        std::vector<int64_t> mine;
        // One deadline of 2 s for the whole press. The calls inside wait 100 ms at most, so the
        // deadline is tested often enough even when reports stop coming.
        auto end = std::chrono::steady_clock::now() + 2s;
        while (mine.size() < 5 && std::chrono::steady_clock::now() < end) {
            for (const auto& r : pair->host().take_reports(pairrig::kKeyboardGadget, 1, 100ms))
                if (r.bytes.size() == 8 && r.bytes[2] == usages[k]) mine.push_back(r.t_us - t);
        }
        // A press that brought no report at all counts as short but adds nothing to the series,
        // which can therefore be shorter than the number of presses.
        if (mine.size() < 5) ++res.short_presses;
        if (!mine.empty()) {
            res.first.push_back(mine.front());
            res.last.push_back(mine.back());
        }
        pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, keys[k], 0}, {EV_SYN, 0, 0}});
        // Quiet until every forwarder has sent its release (only the first
        // all-zero report is written).
        while (!pair->host().take_reports(pairrig::kKeyboardGadget, 1, 20ms).empty()) {
        }
    }
    return res;
}

// --- idle cost -----------------------------------------------------------------------

// The program's own process: spawn may run it under a wrapper.
pid_t program_pid(pid_t root, const std::string& name) {
    // The kernel keeps at most 15 characters of a program's name in comm and ends it with a
    // newline. The newline is removed here, and the name looked for is cut to the same length
    // below.
    auto comm_of = [](pid_t p) {
        std::string c = slurp("/proc/" + std::to_string(p) + "/comm");
        while (!c.empty() && (c.back() == '\n')) c.pop_back();
        return c;
    };
    auto parent_of = [](pid_t p) -> pid_t {
        std::string s = slurp("/proc/" + std::to_string(p) + "/stat");
        // The name in parentheses may itself contain spaces or parentheses, so the fields are
        // counted from the last closing one. In "45 (a) b) S 12" the text after it gives state S
        // and parent 12.
        size_t rp = s.rfind(')');
        if (rp == std::string::npos) return 0;
        char state;
        int ppid = 0;
        std::sscanf(s.c_str() + rp + 1, " %c %d", &state, &ppid);
        return ppid;
    };
    // Without a wrapper the spawned process is the program itself, and the walk through /proc is
    // not needed.
    if (comm_of(root) == name.substr(0, 15)) return root;
    DIR* d = opendir("/proc");
    if (!d) return root;
    pid_t found = root;
    while (dirent* e = readdir(d)) {
        // Entries of /proc that are not numbers give 0 from atoi and are skipped, as are processes
        // with another name.
        pid_t p = pid_t(std::atoi(e->d_name));
        if (p <= 0 || comm_of(p) != name.substr(0, 15)) continue;
        // Follows the parents upwards until it meets root or reaches init. This accepts a program
        // several wrappers deep, and rejects one of the same name that belongs to another pair. If
        // nothing matches, root itself is returned.
        for (pid_t a = parent_of(p); a > 1; a = parent_of(a))
            if (a == root) { found = p; break; }
        if (found != root) break;
    }
    closedir(d);
    return found;
}

// One sample of a process. CPU times and switches are running totals since its start, so they mean
// something only as the difference of two samples; the memory peak can be read directly.
struct Usage {
    double cpu_seconds = 0;     // utime+stime, in clock ticks' resolution
    double run_seconds = 0;     // time on a CPU from schedstat, nanosecond resolution
    long switches = 0;
    long hwm_kb = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    if (rp != std::string::npos) {
        // Skips the closing parenthesis and the space after it, so the first word read is the
        // state, which is field 3 of the line.
        std::istringstream in(s.substr(rp + 2));
        std::string field;
        unsigned long long ut = 0, st = 0;
        // Counting starts at 3 to agree with the field numbers of the stat format: utime is 14 and
        // stime 15. The loop stops early when the line is shorter, and both then stay 0.
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
        }
        u.cpu_seconds = double(ut + st) / double(sysconf(_SC_CLK_TCK));
    }
    // The finer of the two clocks. With 100 ticks per second, one tick over a 10 s idle run is
    // already 0.1 %, the whole limit that the idle goal allows, so the verdict uses this figure.
    u.run_seconds = double(testbed::cpu_time_us(pid)) / 1e6;
    // Context switches are kept per thread, so all of the process's threads are visited and both
    // kinds are added: a switch after waiting and a switch forced by the scheduler.
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(slurp(task_dir + "/" + e->d_name + "/status"));
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
        }
        closedir(d);
    }
    // The memory peak belongs to the process as a whole and is read from its own status file,
    // outside the walk over the threads.
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) u.hwm_kb = std::atol(line.substr(6).c_str());
    return u;
}

struct IdleResult {
    double cpu_percent = 0, wakeups_per_s = 0;
    double run_percent = 0;
    long hwm_kb = 0;
};

// --- sizes ------------------------------------------------------------------------------

long stripped_size(const std::string& binary, const std::string& strip) {
    const std::string out = "/tmp/pair_bench_stripped";
    if (std::system((strip + " -o " + out + " " + binary + " 2>/dev/null").c_str()) != 0) return -1;
    struct stat st{};
    long size = stat(out.c_str(), &st) == 0 ? long(st.st_size) : -1;
    unlink(out.c_str());
    return size;
}

// Takes the first match and removes the newline that the shell pipeline leaves at its end. No
// match gives an empty path.
std::string find_binary(const std::string& dir, const std::string& name) {
    std::string path = run_capture("find " + dir + " -maxdepth 3 -type f -name " + name + " 2>/dev/null | head -n 1");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

// --- histogram --------------------------------------------------------------------------

void write_histogram(const std::string& out, const std::vector<int64_t>& floor,
                     const std::vector<int64_t>& pair) {
    // Both series share the same bins, so the two curves can be compared point by point. With no
    // samples in either, nothing is written.
    const int64_t bin = 25;
    std::vector<int64_t> all = floor;
    all.insert(all.end(), pair.begin(), pair.end());
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    // The range ends one bin above the 99.5th percentile, so a few outliers cannot squeeze the
    // rest together. If that percentile is 480 us, top is 505, 505 / 25 + 1 makes 21 bins, and the
    // last one starts at 500 and holds everything beyond.
    int64_t top = all[std::min(all.size() - 1, size_t(0.995 * double(all.size())))] + bin;
    size_t bins = size_t(top / bin) + 1;
    std::vector<long> f(bins), p(bins);
    // A negative delay would give a huge index after the conversion to size_t, so it is counted as
    // 0. The upper clamp puts the outliers into the last bin.
    for (auto v : floor) f[std::min(bins - 1, size_t(std::max<int64_t>(v, 0) / bin))]++;
    for (auto v : pair) p[std::min(bins - 1, size_t(std::max<int64_t>(v, 0) / bin))]++;
    std::ofstream dat(out + "/latency.dat");
    dat << "# bin start (us), floor presses, pair presses (last bin: all beyond)\n";
    for (size_t i = 0; i < bins; ++i) dat << i * bin << ' ' << f[i] << ' ' << p[i] << '\n';
    dat.close();
    std::ofstream gp(out + "/latency.gp");
    // The points are drawn at the middle of their bin, 12.5 us after its start. A logarithmic axis
    // cannot show 0, so empty bins become undefined through 1/0 and are left out, while the lower
    // limit of 0.8 keeps bins with a single press visible.
    gp << "set terminal png size 960,540\n"
          "set output '" << out << "/latency.png'\n"
          "set title 'Key press to gadget report on the test bed'\n"
          "set xlabel 'microseconds from injection to the gadget write'\n"
          "set ylabel 'presses per 25 us'\n"
          "set logscale y\nset yrange [0.8:*]\nset grid\nset key top right\n"
          "plot '" << out << "/latency.dat' using ($1+12.5):($2>0?$2:1/0) with linespoints lw 2 title 'floor (pair\\_relay)', \\\n"
          "     '' using ($1+12.5):($3>0?$3:1/0) with linespoints lw 2 title 'evtunnel + hostfeed'\n";
    gp.close();
    // The data file has been closed by now, so a missing gnuplot costs the picture but not the
    // numbers. The failure is reported and the run goes on.
    if (std::system(("gnuplot " + out + "/latency.gp").c_str()) != 0)
        std::fprintf(stderr, "gnuplot failed; the data is in %s/latency.dat\n", out.c_str());
}

const char* verdict(bool ok) { return ok ? "met" : "**missed**"; }

std::string rotation_report(const RotationRun& r) {
    // The worst case is compared and not the median, since a rotation delays a few frames at most.
    // A quiet maximum of 900 us allows up to 2900 us while rotating; a second phase without
    // samples counts as missed.
    Stats quiet = stats_of(r.quiet), rotating = stats_of(r.rotating);
    std::ostringstream md;
    md << "## A 1000 Hz mouse while the feeder's log rotates\n\n"
       << "Mouse frames from the benchmark's own forwarder at 1000 Hz, microseconds from each send to its "
          "report; in the second phase " << r.garbage_connections
       << " connections sent 3000 bytes of garbage each (a report and dump of about 11 KB of log, so the "
          "log rotated and gzip ran about every 300 ms).\n\n"
       << "| Phase | n | median | p99 | max |\n|---|---|---|---|---|\n"
       << "| log quiet | " << fmt_stats(quiet) << " |\n"
       << "| log rotating | " << fmt_stats(rotating) << " |\n\n"
       << "Goal: no report delayed by more than 2 ms by a rotation (max against the quiet phase's max): "
       << verdict(rotating.n > 0 && rotating.max - quiet.max <= 2000) << ".\n\n";
    return md.str();
}

std::string split_report(const SplitResult& r) {
    // The medians are compared, with 1000 us allowed between them. A feeder that waited a fixed
    // time before finishing a partial frame would shift the whole split series and so its median.
    Stats whole = stats_of(r.whole), split = stats_of(r.split);
    std::ostringstream md;
    md << "## Frames split across TCP segments\n\n"
       << "Keyboard frames from the benchmark's own forwarder, whole or split 8+8 bytes with a 1 ms gap; "
          "microseconds from the last byte sent to the gadget report.\n\n"
       << "| Frame | n | median | p99 | max |\n|---|---|---|---|---|\n"
       << "| whole | " << fmt_stats(whole) << " |\n"
       << "| split 8+8, 1 ms apart | " << fmt_stats(split) << " |\n\n"
       << "Goal: the split frame within 1 ms of the whole one (median): "
       << verdict(split.n > 0 && split.median - whole.median <= 1000) << ".\n\n";
    return md.str();
}

std::string mixed_report(const MixedRun& pair, const MixedRun& floor, const MixedRun& select_floor) {
    // The ratio stays 0 when the floor has no events. The verdict asks for a ratio above 0, so a
    // relay that failed to start leads to a missed goal instead of a perfect one. With 30 us
    // against 20 us the ratio is 1.50.
    double ratio = floor.cpu_us_per_event() > 0 ? pair.cpu_us_per_event() / floor.cpu_us_per_event() : 0;
    double select_ratio =
        select_floor.cpu_us_per_event() > 0 ? pair.cpu_us_per_event() / select_floor.cpu_us_per_event() : 0;
    // Equal sums are not enough by themselves, because a run that never started has 0 on both
    // sides; hence the test for events.
    bool all_motion = pair.motion_events > 0 && pair.dx_out == pair.dx_in && pair.dy_out == pair.dy_in;
    // The text must match and the number of reports must equal the number of transitions. The
    // second test also notices reports that are sent twice, which would not have to change the
    // decoded text.
    bool all_keys = pair.key_events > 0 && pair.decoded == pair.typed && pair.key_reports == size_t(pair.key_events);
    char text[4096];
    std::snprintf(text, sizeof text,
                  "## 1000 Hz mouse with typing\n\n"
                  "A 1000 Hz mouse (every hundredth event moves 200 counts, more than one report carries) while the "
                  "keyboard taps a key every 40 ms, every fifth tap's press and release in one read. CPU time is "
                  "the forwarding processes' own (schedstat). A loop that waits in select, as evtunnel does, pays "
                  "on this test bed a request to the FUSE stand-in per device per select (a real event device "
                  "answers poll in the kernel); the blocking relay never polls, the select relay does.\n\n"
                  "| Figure | evtunnel + hostfeed | floor: pair_relay, one blocking relay per device | "
                  "pair_relay waiting in select over both devices |\n|---|---|---|---|\n"
                  "| motion events / key transitions injected | %d / %d | %d / %d | %d / %d |\n"
                  "| X motion injected / delivered | %ld / %ld | | |\n"
                  "| Y motion injected / delivered | %ld / %ld | | |\n"
                  "| key reports expected / delivered; text as typed | %d / %zu; %s | | |\n"
                  "| mouse reports delivered | %zu | | |\n"
                  "| forwarder CPU time over the run | %.1f ms in %.1f s | %.1f ms in %.1f s | %.1f ms in %.1f s |\n"
                  "| forwarder CPU per forwarded event | %.1f us | %.1f us | %.1f us |\n\n"
                  "| Goal | Figure | Verdict |\n|---|---|---|\n"
                  "| all motion and every key transition delivered | X %ld/%ld, Y %ld/%ld, keys %zu/%d | %s |\n"
                  "| evtunnel's CPU per event within 2x the relay's | %.2fx (%.2fx the select relay's) | %s |\n\n",
                  pair.motion_events, pair.key_events, floor.motion_events, floor.key_events,
                  select_floor.motion_events, select_floor.key_events, pair.dx_in, pair.dx_out, pair.dy_in,
                  pair.dy_out, pair.key_events, pair.key_reports, pair.decoded == pair.typed ? "yes" : "**no**",
                  pair.mouse_reports, double(pair.cpu_us) / 1e3, pair.seconds, double(floor.cpu_us) / 1e3,
                  floor.seconds, double(select_floor.cpu_us) / 1e3, select_floor.seconds, pair.cpu_us_per_event(),
                  floor.cpu_us_per_event(), select_floor.cpu_us_per_event(), pair.dx_out, pair.dx_in, pair.dy_out,
                  pair.dy_in, pair.key_reports, pair.key_events, verdict(all_motion && all_keys), ratio, select_ratio,
                  verdict(ratio > 0 && ratio <= 2.0));
    return text;
}

}  // namespace

// --- the secure link against the plain one, in the same run ---------------

struct LinkKindRun {
    const char* kind;
    Stats presses;
    double cpu_us_per_press_event = 0;   // evtunnel and hostfeed, per key event
    MixedRun mixed;
};

LinkKindRun link_kind_run(const char* kind, bool paired, const Args& args) {
    // Starts with empty figures, which are what the caller gets if the pair does not link.
    LinkKindRun run{kind, {}, 0, {}};
    PairOptions options;
    options.paired = paired;
    auto pair = linked(options, 1);
    if (!pair) return run;
    const char* up = paired ? "secure link to" : "plain link to";
    // Checks in evtunnel's log that the link really is of the kind asked for. A missing line is
    // reported but does not stop the measurement.
    if (!pair->wait_log(pair->fwd(), "evtunnel", up, 1, 5s)) std::fprintf(stderr, "%s: no \"%s\" line\n", kind, up);
    // Both ends are charged here, since a secure link costs work on both. These CPU figures are
    // therefore not comparable with the ones in mixed_report, which cover the forwarding side
    // alone.
    std::vector<pid_t> pids = {program_pid(pair->evtunnel().pid, "evtunnel"), program_pid(pair->hostfeed().pid, "hostfeed")};
    int64_t cpu0 = cpu_of(pids);
    run.presses = stats_of(isolated_presses(*pair, args.presses));
    // Heartbeats in the same time are charged too: the secure link's
    // whole cost, not only its frames'.
    run.cpu_us_per_press_event = double(cpu_of(pids) - cpu0) / double(2 * std::max<size_t>(run.presses.n, 1));
    run.mixed = mouse_with_typing(*pair, pids, args.mouse_seconds);
    return run;
}

std::string link_kinds_report(const LinkKindRun& plain, const LinkKindRun& secure) {
    std::string md = "### Secure link against plain link (same run)\n\n"
                     "| link | presses | p50 us | p99 us | max us | CPU us per key event | 1000 Hz mouse + typing: "
                     "CPU us per event | motion in/out | text lossless |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const LinkKindRun* r : {&plain, &secure}) {
        char line[512];
        // Motion sums and decoded text must both agree with the input, so a link that is faster
        // because it drops something is recognised.
        bool lossless = r->mixed.dx_in == r->mixed.dx_out && r->mixed.dy_in == r->mixed.dy_out &&
                        r->mixed.typed == r->mixed.decoded;
        std::snprintf(line, sizeof line, "| %s | %s | %.1f | %.1f | %ld,%ld / %ld,%ld | %s |\n", r->kind,
                      fmt_stats(r->presses).c_str(), r->cpu_us_per_press_event, r->mixed.cpu_us_per_event(),
                      r->mixed.dx_in, r->mixed.dy_in, r->mixed.dx_out, r->mixed.dy_out, lossless ? "yes" : "NO");
        md += line;
    }
    char ratio[256];
    // The smallest divisors keep the ratios finite when the plain run brought no figures.
    // Latencies are at least 1 us in practice, so there the lower bound does not change real
    // results.
    std::snprintf(ratio, sizeof ratio, "\nsecure/plain: p50 %.2fx, p99 %.2fx, CPU per key event %.2fx, CPU per mixed event %.2fx\n",
                  secure.presses.median / std::max(plain.presses.median, 1.0),
                  secure.presses.p99 / std::max(plain.presses.p99, 1.0),
                  secure.cpu_us_per_press_event / std::max(plain.cpu_us_per_press_event, 1e-9),
                  secure.mixed.cpu_us_per_event() / std::max(plain.mixed.cpu_us_per_event(), 1e-9));
    return md + ratio;
}

// --- the typist on a lossy link ---------------------------------------------

// A few hundred characters typed as a person types, the mouse moving, with
// a share of the segments lost both ways: the press latency percentiles
// the latency goals under loss are about, and the typist's whole verdict.
std::string typist_loss_report(int characters) {
    std::string md = "### The typist on a lossy link\n\n| link | loss | verdict |\n|---|---|---|\n";
    for (bool paired : {false, true}) {
        for (int percent : {0, 2, 5, 10}) {
            // Each combination gets a fresh pair, so loss rules, open connections and
            // retransmission state of one row cannot affect the next. A pair that does not link
            // leaves its row out of the table.
            PairOptions options;
            options.paired = paired;
            auto pair = linked(options, 1);
            if (!pair) continue;
            // One rule in each box: the feeder's side is matched by destination port and the
            // forwarder's by source port, so frames and the answers to them are both subject to
            // loss. Without loss no rule is set at all.
            if (percent > 0 && (!pairrig::lose_segments(pair->feed(), "tcp dport", percent) ||
                                !pairrig::lose_segments(pair->fwd(), "tcp sport", percent))) {
                std::fprintf(stderr, "nftables refused the loss rules\n");
                continue;
            }
            pairrig::TypistOptions typist;
            // The seed depends on the loss and not on the kind of link. Plain and secure therefore
            // play the same plan at the same percentage, for example seed 105 for both at 5 %.
            typist.seed = uint32_t(100 + percent);
            typist.characters = characters;
            typist.long_holds = 3;
            const pairrig::TypingPlan plan = pairrig::make_typing_plan(typist);
            pairrig::PlayedPlan played;
            if (!pairrig::play_plan(pair->input(), pairrig::kKeyboardSlot, pairrig::kMouseSlot, plan, {}, &played))
                continue;
            // Keyboard reports are collected first, with a long quiet time of 1500 ms, because a
            // lost segment has to be sent again before its report can arrive. By then the mouse
            // reports have come in as well, and a shorter wait is enough.
            auto keyboard = pairrig::collect_reports(pair->host(), pairrig::kKeyboardGadget, 1500ms);
            auto mouse = pairrig::collect_reports(pair->host(), pairrig::kMouseGadget, 300ms);
            const std::string line = pairrig::verdict_line(pairrig::judge_typing(plan, played, keyboard, mouse));
            // Printed as each row is finished, since the eight rows take a while; the complete
            // table follows at the end of the run.
            say("%s, %d %% loss: %s\n", paired ? "secure" : "plain", percent, line.c_str());
            md += std::string("| ") + (paired ? "secure" : "plain") + " | " + std::to_string(percent) + " % | " + line +
                  " |\n";
        }
    }
    return md;
}

namespace {

// --- the modes ----------------------------------------------------------------------------

// Everything the whole run measures, for the results writer.
struct FullRun {
    // The measure_ functions each fill their part through a pointer, and the results writer later
    // reads it all as const. Whatever was not measured keeps its default and is printed as such.
    std::string floor_bench_output;
    std::vector<int64_t> floor, presses, full_presses;
    Stats floor_s, press_s, full_s;
    std::string slow_host_md;
    double sweep_fuse_us = 0, sweep_tmpfs_us = 0;
    double idle_s = 0;
    IdleResult ev_idle, hf_idle, ev_full_idle;
    BurstResult dev_burst, nd_burst, nagle_burst;
    SplitResult split;
    RotationRun rotation;
    MouseRun mouse;
    MixedRun mixed, mixed_floor, mixed_select_floor;
    FiveResult five;
    // In bytes; -1 stands for a size that could not be taken, and stays in place for armhf when no
    // build directory was given.
    long ev_native = -1, hf_native = -1, ev_arm = -1, hf_arm = -1;
};

// Returns 1 when the arguments are usable and 0 after printing the usage; main turns the 0 into
// exit status 2.
int parse_args(int argc, char** argv, Args* args) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i forward, so the value is not read as an option in the next round. When the value
        // is missing the result is an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--out") args->out = next();
        else if (a == "--armhf") args->armhf = next();
        else if (a == "--floor-bench") args->floor_bench = next();
        else if (a == "--presses") args->presses = std::atoi(next().c_str());
        else if (a == "--five-only") args->five_only = true;
        else if (a == "--mixed-only") args->mixed_only = true;
        else if (a == "--slow-host-only") args->slow_host_only = true;
        else if (a == "--feeder-only") args->feeder_only = true;
        else if (a == "--secure-only") args->secure_only = true;
        else if (a == "--typist-only") args->typist_only = true;
        else if (a == "--typist-characters") args->typist_characters = std::atoi(next().c_str());
        else if (a == "--evtunnel") pairrig::use_evtunnel(next());
        else if (a == "--quick") {
            // Options take effect in the order given. "--quick --presses 50" runs 50 presses,
            // while "--presses 50 --quick" runs 300.
            args->presses = 300; args->bursts = 100; args->mouse_seconds = 2; args->idle_seconds = 3;
            args->five_presses = 50;
        } else {
            std::fprintf(stderr, "usage: %s [--out DIR] [--presses N] [--armhf DIR] [--floor-bench PATH] [--quick] "
                                 "[--evtunnel PATH] [--mixed-only] [--slow-host-only] [--feeder-only] [--secure-only] "
                                 "[--typist-only [--typist-characters N]]\n", argv[0]);
            return 0;
        }
    }
    return 1;
}

int run_five_only(const Args& args) {
    auto five = five_forwarders(args.five_presses);
    say("first %s\nfifth %s\nshort %d\n", fmt_stats(stats_of(five.first)).c_str(),
        fmt_stats(stats_of(five.last)).c_str(), five.short_presses);
    return 0;
}

int run_typist_only(const Args& args) {
    // The text is passed as an argument and not as the format, because it contains percent signs.
    // The same holds for the other reports printed this way.
    say("%s", typist_loss_report(args.typist_characters).c_str());
    return 0;
}

int run_mixed_only(const Args& args) {
    auto pair = linked(PairOptions{}, 1);
    if (!pair) return 1;
    // program_pid looks behind a possible wrapper, so that evtunnel's own CPU time is charged and
    // not that of the process that started it.
    auto mixed = mouse_with_typing(*pair, {program_pid(pair->evtunnel().pid, "evtunnel")}, args.mouse_seconds);
    // The pair is taken down before the relays start, because relay_mouse_with_typing brings up
    // boxes of its own. Two sets running at once would compete for the CPUs and spoil the
    // comparison.
    pair.reset();
    auto floor = relay_mouse_with_typing(args.mouse_seconds, false);
    say("%s", mixed_report(mixed, floor, relay_mouse_with_typing(args.mouse_seconds, true)).c_str());
    return 0;
}

int run_secure_only(const Args& args) {
    say("plain and secure link: %d isolated presses and %.0f s of mouse with typing each...\n", args.presses,
        args.mouse_seconds);
    // One after the other, never side by side, and each with its own pair: both kinds get the
    // machine to themselves.
    LinkKindRun plain = link_kind_run("plain", false, args);
    LinkKindRun secure = link_kind_run("secure (TLS 1.3, ChaCha20-Poly1305)", true, args);
    say("%s", link_kinds_report(plain, secure).c_str());
    return 0;
}

int run_feeder_only(const Args& args) {
    // Needs hostfeed and a link, but drives hostfeed through the benchmark's own connections;
    // evtunnel stays connected without input.
    auto pair = linked(PairOptions{}, 1);
    if (!pair) return 1;
    say("%s", split_report(split_frames(*pair, args.bursts)).c_str());
    say("%s", rotation_report(mouse_during_rotations(*pair, args.mouse_seconds)).c_str());
    return 0;
}

// A program's cost between two samples `seconds` apart.
IdleResult idle_between(const Usage& before, const Usage& after, double seconds) {
    // Percentages are of one CPU: 2 ms of CPU time over 10 s give 0.02 %. The memory peak is set
    // to 0 here because it is no difference of two samples; run_full fills it in at the end.
    return {100 * (after.cpu_seconds - before.cpu_seconds) / seconds, double(after.switches - before.switches) / seconds,
            100 * (after.run_seconds - before.run_seconds) / seconds, 0};
}

// Seconds actually slept, for the idle figures.
double idle_for(double seconds) {
    // A sleep may last longer than asked, and dividing by the planned time would make the idle
    // cost look higher than it is.
    int64_t t0 = monotonic_usec();
    std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
    return double(monotonic_usec() - t0) / 1e6;
}

// The floor first, from the bench's own relay and the test bed's benchmark.
void measure_floor(const Args& args, FullRun* r) {
    if (!args.floor_bench.empty()) {
        // This external benchmark is optional. Its output is copied into the results unchanged,
        // including stderr, and no verdict is drawn from it.
        say("test bed floor benchmark (%s)...\n", args.floor_bench.c_str());
        r->floor_bench_output = run_capture(args.floor_bench + " 2>&1");
    }
    say("floor: %d isolated presses through pair_relay...\n", args.presses);
    r->floor = floor_presses(args.presses);
    r->floor_s = stats_of(r->floor);
}

void measure_slow_hosts(Pair& pair, const Args& args, FullRun* r) {
    std::vector<SlowHostRun> slow_hosts;
    for (int interval_us : {1000, 8000}) {
        say("pair: a 1000 Hz mouse and typing for %.0f s, the host polling every %d us...\n", args.mouse_seconds,
            interval_us);
        slow_hosts.push_back(slow_host_run(pair, interval_us, args.mouse_seconds));
    }
    // Uses the floor's statistics, so measure_floor must have run before.
    r->slow_host_md = slow_host_markdown(slow_hosts, r->floor_s);
}

void measure_idle(Pair& pair, const Args& args, pid_t ev_pid, pid_t hf_pid, FullRun* r) {
    r->sweep_fuse_us = sweep_cost_us(pair, "/dev/input");
    // An empty directory on a tmpfs is the comparison case: the same names are looked for and none
    // of them exists, but no FUSE server is involved.
    pair.fwd().run("mkdir -p /tmp/no-devices");
    r->sweep_tmpfs_us = sweep_cost_us(pair, "/tmp/no-devices");
    say("pair: idle for %.0f s with the link up...\n", args.idle_seconds);
    // Both programs are sampled before one shared sleep, so they are measured over the same idle
    // time. The sweeps above are finished by then and do not disturb it.
    Usage ev0 = usage_of(ev_pid), hf0 = usage_of(hf_pid);
    r->idle_s = idle_for(args.idle_seconds);
    r->ev_idle = idle_between(ev0, usage_of(ev_pid), r->idle_s);
    r->hf_idle = idle_between(hf0, usage_of(hf_pid), r->idle_s);
}

void measure_pair_traffic(Pair& pair, const Args& args, FullRun* r) {
    say("pair: %d isolated presses...\n", args.presses);
    // The isolated presses come first because their statistics are the reference for the goals on
    // bursts.
    r->presses = isolated_presses(pair, args.presses);
    r->press_s = stats_of(r->presses);
    say("pair: %d keyboard+mouse bursts from the devices...\n", args.bursts);
    r->dev_burst = device_bursts(pair, args.bursts);
    say("pair: %d bursts from the benchmark's own forwarder, with TCP_NODELAY...\n", args.bursts);
    // From here to the rotation runs the benchmark's own connections send the frames, while
    // evtunnel remains linked but gets no input.
    r->nd_burst = client_bursts(pair, true, args.bursts);
    say("pair: %d bursts from the benchmark's own forwarder, without TCP_NODELAY...\n", args.bursts);
    r->nagle_burst = client_bursts(pair, false, args.bursts);
    say("pair: %d keyboard frames from the benchmark's own forwarder, whole or split 8+8 with a 1 ms gap...\n",
        args.bursts);
    r->split = split_frames(pair, args.bursts);
    say("pair: a 1000 Hz mouse from the benchmark's own forwarder for %.0f s, then again while the log rotates...\n",
        args.mouse_seconds);
    r->rotation = mouse_during_rotations(pair, args.mouse_seconds);
    say("pair: a 1000 Hz mouse for %.0f s...\n", args.mouse_seconds);
    r->mouse = mouse_1khz(pair, args.mouse_seconds);
    say("pair: a 1000 Hz mouse for %.0f s with typing...\n", args.mouse_seconds);
    // The last step uses the devices and evtunnel again; the floor for it is measured later, after
    // this pair is gone.
    r->mixed = mouse_with_typing(pair, {program_pid(pair.evtunnel().pid, "evtunnel")}, args.mouse_seconds);
}

void measure_full_slots(Pair& pair, const Args& args, pid_t ev_pid, FullRun* r) {
    say("pair: every input slot occupied (the sweep opens nothing): idle, then %d presses...\n", args.presses);
    if (occupy_all_slots(pair)) {
        // Throws away keyboard reports that are still waiting, so the first press below is not
        // answered by an old one.
        pair.host().take_reports(pairrig::kKeyboardGadget, 0, 0ms);
        Usage a0 = usage_of(ev_pid);
        double seconds = idle_for(args.idle_seconds);
        r->ev_full_idle = idle_between(a0, usage_of(ev_pid), seconds);
        r->full_presses = isolated_presses(pair, args.presses);
    } else {
        std::fprintf(stderr, "could not occupy every slot\n");
    }
    // Also done when the slots could not be filled: the series is then empty, and the table row
    // shows n as 0.
    r->full_s = stats_of(r->full_presses);
}

void measure_sizes(const Args& args, FullRun* r) {
    r->ev_native = stripped_size(pairrig::evtunnel_path(), "strip");
    r->hf_native = stripped_size(pairrig::hostfeed_path(), "strip");
    if (!args.armhf.empty()) {
        // Found by search because the build directory's layout may vary by a few levels. The cross
        // strip is needed, as the native one need not understand ARM binaries.
        r->ev_arm = stripped_size(find_binary(args.armhf + "/evtunnel", "evtunnel"), "arm-linux-gnueabihf-strip");
        r->hf_arm = stripped_size(find_binary(args.armhf + "/hostfeed", "hostfeed"), "arm-linux-gnueabihf-strip");
    }
}

// --- the results writer -----------------------------------------------------------------

// Nagle's algorithm holds the second frame until the first is
// acknowledged; a delayed acknowledgement makes that tens of ms.
int lagging(const BurstResult& b) {
    int n = 0;
    // Index i must mean the same burst in both series, which holds because both are filled
    // together. A mouse delay of 41,000 us beside a keyboard delay of 600 us is counted; at 20,000
    // us apart or less it is not.
    for (size_t i = 0; i < b.keyboard.size() && i < b.mouse.size(); ++i)
        if (b.mouse[i] - b.keyboard[i] > 20000) ++n;
    return n;
}

void latency_section(const FullRun& r, std::ostringstream& md) {
    // Statistics not kept in FullRun are worked out here from the raw series. The raw series are
    // still needed further down, where lagging compares them burst by burst.
    Stats dk = stats_of(r.dev_burst.keyboard), dm = stats_of(r.dev_burst.mouse);
    Stats nk = stats_of(r.nd_burst.keyboard), nm = stats_of(r.nd_burst.mouse);
    Stats gk = stats_of(r.nagle_burst.keyboard), gm = stats_of(r.nagle_burst.mouse);
    Stats f1 = stats_of(r.five.first), f5 = stats_of(r.five.last);
    md << "## Latency\n\n| Case | n | median | p99 | max |\n|---|---|---|---|---|\n";
    md << "| floor: pair_relay, key press to gadget report | " << fmt_stats(r.floor_s) << " |\n";
    md << "| **pair: key press to gadget report (isolated)** | " << fmt_stats(r.press_s) << " |\n";
    md << "| pair, every input slot occupied (no sweep opens, but select polls 32 stand-in devices): key press | " << fmt_stats(r.full_s) << " |\n";
    md << "| pair: key + button in one burst, keyboard report | " << fmt_stats(dk) << " |\n";
    md << "| pair: key + button in one burst, mouse report | " << fmt_stats(dm) << " |\n";
    md << "| own forwarder with TCP_NODELAY: keyboard frame | " << fmt_stats(nk) << " |\n";
    md << "| own forwarder with TCP_NODELAY: mouse frame right behind it | " << fmt_stats(nm) << " |\n";
    md << "| own forwarder without TCP_NODELAY: keyboard frame | " << fmt_stats(gk) << " |\n";
    md << "| own forwarder without TCP_NODELAY: mouse frame right behind it | " << fmt_stats(gm) << " |\n";
    md << "| five forwarders: first of the five reports | " << fmt_stats(f1) << " |\n";
    md << "| five forwarders: fifth report | " << fmt_stats(f5) << " |\n";
    md << "\n";
    // Printed only when it happened, since the two rows for five forwarders cannot show it: a
    // short press still adds its last report to the fifth-report row.
    if (r.five.short_presses)
        md << "Five forwarders: " << r.five.short_presses << " presses brought fewer than five reports within 2 s.\n\n";
    md << "Bursts whose mouse report came more than 20 ms after the keyboard report: " << lagging(r.nd_burst)
       << " of " << r.nd_burst.mouse.size() << " with TCP_NODELAY, " << lagging(r.nagle_burst) << " of "
       << r.nagle_burst.mouse.size() << " without; " << lagging(r.dev_burst) << " of " << r.dev_burst.mouse.size()
       << " from the devices through evtunnel.\n\n";
    md << split_report(r.split);
    md << rotation_report(r.rotation);
}

void mouse_section(const FullRun& r, std::ostringstream& md) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "evtunnel tries every absent slot /dev/input/event0..31 at most every 250 ms. One such pass over "
                  "the 30 free slots costs %.0f us on the stand-in /dev/input (the kernel remembers an absent "
                  "name for half a second, so most opens never reach the FUSE server) and %.1f us on a tmpfs in the same box, as a real /dev "
                  "(devtmpfs) would.\n\n",
                  r.sweep_fuse_us, r.sweep_tmpfs_us);
    md << line;
    const MouseRun& mouse = r.mouse;
    md << "## 1000 Hz mouse\n\n| Figure | Value |\n|---|---|\n";
    std::snprintf(line, sizeof line,
                  "| motion events injected | %d in %.2f s (%.0f per s) |\n"
                  "| mouse reports delivered | %zu (%.0f per s over the injection time) |\n"
                  "| X motion injected / delivered | %ld / %ld |\n"
                  "| Y motion injected / delivered | %ld / %ld |\n"
                  "| reports at the 127 limit | %d |\n\n",
                  mouse.injected, mouse.inject_seconds, mouse.injected / std::max(mouse.inject_seconds, 1e-9),
                  mouse.reports, double(mouse.reports) / std::max(mouse.inject_seconds, 1e-9), mouse.dx_in,
                  mouse.dx_out, mouse.dy_in, mouse.dy_out, mouse.saturated);
    md << line;
    // The mixed run and its two floors come from different pairs at different times, but from the
    // same input pattern and the same duration.
    md << mixed_report(r.mixed, r.mixed_floor, r.mixed_select_floor);
    md << r.slow_host_md;
}

void idle_section(const FullRun& r, std::ostringstream& md) {
    char line[512];
    // The first CPU column has nanosecond resolution and is the one the goal is judged by; the
    // second comes from clock ticks and serves as a rough cross-check.
    md << "## Idle cost and size\n\n| Program | CPU, link up, no input (schedstat) | the same from utime+stime | "
          "wake-ups per s | peak RSS (VmHWM) | stripped size native | stripped size armhf |\n"
          "|---|---|---|---|---|---|---|\n";
    std::snprintf(line, sizeof line, "| evtunnel | %.4f %% | %.2f %% | %.1f | %ld kB | %ld B | %ld B |\n",
                  r.ev_idle.run_percent, r.ev_idle.cpu_percent, r.ev_idle.wakeups_per_s, r.ev_idle.hwm_kb, r.ev_native,
                  r.ev_arm);
    md << line;
    std::snprintf(line, sizeof line, "| hostfeed | %.4f %% | %.2f %% | %.1f | %ld kB | %ld B | %ld B |\n",
                  r.hf_idle.run_percent, r.hf_idle.cpu_percent, r.hf_idle.wakeups_per_s, r.hf_idle.hwm_kb, r.hf_native,
                  r.hf_arm);
    md << line;
    std::snprintf(line, sizeof line, "| evtunnel, every input slot occupied | %.4f %% | %.2f %% | %.1f | | | |\n\n",
                  r.ev_full_idle.run_percent, r.ev_full_idle.cpu_percent, r.ev_full_idle.wakeups_per_s);
    md << line;
    md << "Idle measured over " << r.idle_s << " s: CPU time on a CPU summed over the threads' "
       << "/proc/<pid>/task/*/schedstat (nanoseconds), and utime+stime from /proc/<pid>/stat (clock ticks of "
       << 1000 / sysconf(_SC_CLK_TCK) << " ms, so one tick over the run is " << 100.0 / double(sysconf(_SC_CLK_TCK)) / r.idle_s
       << " %); wake-ups are voluntary and nonvoluntary context switches summed over /proc/<pid>/task/*/status. "
       << "Peak RSS after the whole run.\n\n";
}

void goals_section(const FullRun& r, std::ostringstream& md) {
    const Stats& press_s = r.press_s;
    const Stats& floor_s = r.floor_s;
    const MouseRun& mouse = r.mouse;
    Stats dk = stats_of(r.dev_burst.keyboard), dm = stats_of(r.dev_burst.mouse);
    // A goal counts as met only if both sides were measured. With a floor p99 of 300 us, a press
    // p99 of 600 us still passes and 601 us does not.
    bool press_ok = press_s.n > 0 && floor_s.n > 0 && press_s.p99 <= 2 * floor_s.p99;
    // Both reports of a burst must stay within the limit, the mouse report too, although its frame
    // is sent second. An isolated p99 of 500 us allows 600 us.
    bool burst_ok = dm.n > 0 && press_s.n > 0 && dm.p99 <= 1.2 * press_s.p99 && dk.p99 <= 1.2 * press_s.p99;
    // The medians are judged separately, because on a shared machine a few disturbed samples can
    // decide the p99 while the typical case is fine.
    bool burst_median_ok = dm.n > 0 && press_s.n > 0 && dm.median <= 1.2 * press_s.median &&
                           dk.median <= 1.2 * press_s.median;
    bool press_median_ok = press_s.n > 0 && floor_s.n > 0 && press_s.median <= 2 * floor_s.median;
    // Exact equality is asked for: merged reports are acceptable because they keep the sum, a
    // single lost count is not.
    bool mouse_ok = mouse.injected > 0 && mouse.dx_out == mouse.dx_in && mouse.dy_out == mouse.dy_in;
    bool idle_ok = r.ev_idle.run_percent < 0.1 && r.hf_idle.run_percent < 0.1;
    char line[512];
    md << "## Goals\n\n| Goal | Figure | Verdict |\n|---|---|---|\n";
    std::snprintf(line, sizeof line, "| key press p99 within 2x the floor's p99 | %.0f us vs 2 x %.0f us | %s |\n",
                  press_s.p99, floor_s.p99, verdict(press_ok));
    md << line;
    std::snprintf(line, sizeof line, "| (the same on medians) | %.0f us vs 2 x %.0f us | %s |\n", press_s.median,
                  floor_s.median, verdict(press_median_ok));
    md << line;
    std::snprintf(line, sizeof line,
                  "| burst within 1.2x the isolated press (p99) | keyboard %.0f, mouse %.0f vs 1.2 x %.0f us | %s |\n",
                  dk.p99, dm.p99, press_s.p99, verdict(burst_ok));
    md << line;
    std::snprintf(line, sizeof line,
                  "| (the same on medians) | keyboard %.0f, mouse %.0f vs 1.2 x %.0f us | %s |\n", dk.median,
                  dm.median, press_s.median, verdict(burst_median_ok));
    md << line;
    std::snprintf(line, sizeof line, "| 1000 Hz mouse: all motion delivered | X %ld/%ld, Y %ld/%ld | %s |\n",
                  mouse.dx_out, mouse.dx_in, mouse.dy_out, mouse.dy_in, verdict(mouse_ok));
    md << line;
    std::snprintf(line, sizeof line, "| idle below 0.1 %% CPU | evtunnel %.4f %%, hostfeed %.4f %% | %s |\n\n",
                  r.ev_idle.run_percent, r.hf_idle.run_percent, verdict(idle_ok));
    md << line;
}

// results.md, the histogram beside it, and the same Markdown on the console.
void write_results(const Args& args, const FullRun& r) {
    std::ostringstream md;
    md << "# Pair benchmark results\n\n";
    // Names the binary when its path is not the usual place in the tree, so that results for a
    // candidate build cannot be confused with the tree's own.
    if (std::string(pairrig::evtunnel_path()).find("/evtunnel/evtunnel") == std::string::npos)
        md << "evtunnel under test: " << pairrig::evtunnel_path() << "\n\n";
    md << ""
       << "Reproduce: `bash bench/run.sh` (as root; Release build, no sanitizers). "
       << "All latencies in microseconds, from the moment the stand-in device queued the event "
       << "(or the benchmark's forwarder sent its first frame) to the moment the stand-in gadget "
       << "recorded the write; both on CLOCK_MONOTONIC. Machine: " << sysconf(_SC_NPROCESSORS_ONLN)
       << " CPUs, shared.\n\n";
    latency_section(r, md);
    mouse_section(r, md);
    idle_section(r, md);
    goals_section(r, md);
    if (!r.floor_bench_output.empty())
        md << "## The test bed's own floor (testbed_floor_bench)\n\n```\n" << r.floor_bench_output << "```\n\n";
    md << "![latency histogram](latency.png)\n";

    // Writes next to results.md, which refers to the picture by its bare file name; the two must
    // stay in the same directory.
    write_histogram(args.out, r.floor, r.presses);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next line announces it.
    std::ofstream(args.out + "/results.md") << md.str();
    say("\n%s\nwritten: %s/results.md, %s/latency.png\n", md.str().c_str(), args.out.c_str(), args.out.c_str());
}

// The whole run (or, with --slow-host-only, its slow hosts alone): the
// floor, the pair's figures on one link, the floor's mixed road and five
// forwarders, then the results.
int run_full(const Args& args) {
    FullRun r;
    // Comes first, since the slow-host table and the goals are read against it, and before the
    // pair exists, so the relays have the machine to themselves.
    measure_floor(args, &r);
    say("pair: starting evtunnel and hostfeed (hostfeed pauses 5 s at start)...\n");
    auto pair = linked(PairOptions{}, 1);
    if (!pair) return 1;
    measure_slow_hosts(*pair, args, &r);
    // Ends after the console output and writes no files. The floor and the pair were still needed,
    // which is why this mode is handled here and not in main with the others.
    if (args.slow_host_only) {
        say("%s", r.slow_host_md.c_str());
        return 0;
    }
    pid_t ev_pid = program_pid(pair->evtunnel().pid, "evtunnel");
    pid_t hf_pid = program_pid(pair->hostfeed().pid, "hostfeed");
    // The order on this one pair is deliberate: idle cost before the heavy traffic, and the
    // occupied slots last, because the plugged devices stay and would change every later figure.
    measure_idle(*pair, args, ev_pid, hf_pid, &r);
    measure_pair_traffic(*pair, args, &r);
    measure_full_slots(*pair, args, ev_pid, &r);
    // Read after all traffic, so that the peak covers the whole run, and before the pair is taken
    // down, because the entries in /proc disappear with the processes.
    r.ev_idle.hwm_kb = usage_of(ev_pid).hwm_kb;
    r.hf_idle.hwm_kb = usage_of(hf_pid).hwm_kb;
    // Frees the boxes and the CPUs for the relays and for the pair with five forwarders that
    // follow.
    pair.reset();

    say("floor: the same mouse and typing through pair_relay...\n");
    r.mixed_floor = relay_mouse_with_typing(args.mouse_seconds, false);
    r.mixed_select_floor = relay_mouse_with_typing(args.mouse_seconds, true);
    say("five forwarders: %d presses...\n", args.five_presses);
    r.five = five_forwarders(args.five_presses);
    measure_sizes(args, &r);
    write_results(args, r);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, &args)) return 2;
    // The result is not checked: the directory usually exists already. Only the last part of the
    // path can be created this way, so its parent has to exist.
    mkdir(args.out.c_str(), 0755);
    // These modes print to the console and return their own exit status; the files in the output
    // directory come from the full run.
    if (args.five_only) return run_five_only(args);
    if (args.typist_only) return run_typist_only(args);
    if (args.mixed_only) return run_mixed_only(args);
    if (args.secure_only) return run_secure_only(args);
    if (args.feeder_only) return run_feeder_only(args);
    return run_full(args);
}
