// The extender pair at work, in the terminal: two simulated boxes, the
// box manager's control files, evtunnel and hostfeed; a sentence typed and
// a mouse moved on box a, and what the host computer behind box b receives.
//
//   pair_demo [--interactive] [--plain]
//
// The boxes are paired with a key at the start, so the link is secure;
// --plain leaves them without keys and shows the plain protocol.
#include <linux/input.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rig.h"

using namespace std::chrono_literals;
using pairrig::Box;
using pairrig::GadgetReport;
using pairrig::Pair;

namespace {

const bool kColour = isatty(STDOUT_FILENO);
// Returns an empty string rather than null when stdout is not a terminal, so the same format
// strings with their %s arguments serve both cases.
const char* c(const char* code) { return kColour ? code : ""; }
#define BOLD c("\033[1m")
#define DIM c("\033[2m")
#define GREEN c("\033[32m")
#define CYAN c("\033[36m")
#define YELLOW c("\033[33m")
#define MAGENTA c("\033[35m")
#define RESET c("\033[0m")

// Needed after partial lines in particular, since a terminal's stdout is normally held back until
// a newline.
void flush() { std::fflush(stdout); }

void heading(const char* text) {
    std::printf("\n%s== %s%s\n", BOLD, text, RESET);
    flush();
}

// Prints the lines that the programs have logged since the last call.
class LogFollower {
public:
    // Keeps references and bare pointers, so the pair, the box and both strings must outlive the
    // follower.
    LogFollower(Pair& pair, Box& box, const char* program, const char* colour)
        : pair_(pair), box_(box), program_(program), colour_(colour) {}

    // Fetches the whole log each time and uses seen_, a byte offset, to cut off what was printed
    // before. A follower made late therefore begins with the log's first line.
    void show_new() {
        std::string log = pair_.log_of(box_, program_);
        if (log.size() <= seen_) return;
        std::string fresh = log.substr(seen_);
        seen_ = log.size();
        size_t start = 0;
        while (start < fresh.size()) {
            size_t end = fresh.find('\n', start);
            // A last line without a newline runs to the end of the text; start then passes the
            // size and the loop ends.
            if (end == std::string::npos) end = fresh.size();
            std::string line = fresh.substr(start, end - start);
            start = end + 1;
            // The file's local-time stamp says nothing here; the text does.
            if (!line.empty() && line[0] == '[') {
                // For "[12:00:00] up" the bracket is found at 9 and the text is kept from 11,
                // leaving "up". The limit of 40 keeps a bracket far into the message from being
                // taken for the end of the stamp.
                size_t close = line.find("] ");
                if (close != std::string::npos && close < 40) line = line.substr(close + 2);
            }
            if (line.empty()) continue;
            std::printf("   %s%-8s|%s %s\n", colour_, program_, RESET, line.c_str());
        }
        flush();
    }

private:
    Pair& pair_;
    Box& box_;
    const char* program_;
    const char* colour_;
    size_t seen_ = 0;
};

// The box manager's side of mailbox 6 in a box: a `boxctl watch` running
// there since the start, whose decoded notifications are shown as they come.
class NotificationFollower {
public:
    // Starting the watch here means that notifications gather in its output file from construction
    // on, whether or not anyone is showing them.
    NotificationFollower(Pair& pair, Box& box, const char* box_name)
        : proc_(pair.start_watch(box)), box_name_(box_name) {}

    // Counts by rereading the file from the top, so no read position has to be kept while the
    // watch process goes on writing.
    size_t lines() {
        std::ifstream in(proc_.stdout_path);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) ++n;
        return n;
    }
    // Returns true once there are more lines than seen_, but neither prints nor advances it;
    // show_new must follow, or the next wait succeeds at once on the same lines.
    bool wait_for_new(std::chrono::milliseconds timeout) {
        return pairrig::wait_until([&] { return lines() > seen_; }, timeout);
    }

    // The limit cuts what is printed, not what is consumed: with 5 new lines and a limit of 3,
    // three are shown, then "(2 more like these)", and seen_ grows by 5.
    void show_new(size_t limit = 3) {
        std::ifstream in(proc_.stdout_path);
        std::string line;
        std::vector<std::string> fresh;
        for (size_t n = 0; std::getline(in, line); ++n)
            if (n >= seen_) fresh.push_back(line);
        seen_ += fresh.size();
        for (size_t i = 0; i < fresh.size() && i < limit; ++i)
            std::printf("   %smanager %s|%s %s\n", YELLOW, box_name_, RESET, fresh[i].c_str());
        if (fresh.size() > limit)
            std::printf("   %smanager %s|%s (%zu more like these)\n", YELLOW, box_name_, RESET, fresh.size() - limit);
        flush();
    }

private:
    testbed::Proc proc_;
    const char* box_name_;
    size_t seen_ = 0;
};

// Samples in microseconds, gathered across the scenes by type_live and mouse_step and printed at
// the end of main.
struct Latencies {
    std::vector<int64_t> keys, mouse;
};

// Sorts its own copy. An empty set prints nothing, which is how the mouse line drops out of an
// interactive run. With 200 samples the median is index 100 and p99 is index 198.
void print_latency(const char* what, std::vector<int64_t> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    std::printf("   %-32s n=%-4zu median %5lld us   p99 %6lld us   max %6lld us\n", what, us.size(),
                (long long)at(0.5), (long long)at(0.99), (long long)us.back());
}

// Types text on box a's keyboard, showing the host's side as it arrives.
bool type_live(Pair& pair, const std::string& text, Latencies* lat, std::chrono::milliseconds pace) {
    std::printf("   %shost sees:%s ", GREEN, RESET);
    flush();
    std::vector<GadgetReport> all;
    std::string shown;
    for (char ch : text) {
        std::vector<GadgetReport> reports;
        // The pair's latency list keeps growing, so its size before typing marks where this
        // character's samples begin.
        size_t before = pair.latencies_us().size();
        // Sent one character at a time, so that the host's side can be shown between keystrokes
        // instead of after the whole text.
        if (!pair.type_text(std::string(1, ch), &reports, 3s, 8ms)) {
            std::printf("\n   (a report did not arrive)\n");
            return false;
        }
        lat->keys.insert(lat->keys.end(), pair.latencies_us().begin() + long(before), pair.latencies_us().end());
        all.insert(all.end(), reports.begin(), reports.end());
        // Decodes all reports since the start, not just the new ones, and prints the tail beyond
        // what was shown: after "Hel", a result of "Hell" prints "l". A Backspace arrives as a
        // character of its own, so the text grows by it; a text shorter than shown would make
        // substr throw.
        std::string now = pairrig::decode_typed_text(all);
        for (char d : now.substr(shown.size())) {
            // On a terminal this steps left, blanks the character and steps left again; elsewhere
            // a visible mark stands in.
            if (d == '\b') std::printf(kColour ? "\b \b" : "<BS>");
            else if (d == '\n') std::printf("%s<Enter>%s", DIM, RESET);
            else std::putchar(d);
        }
        shown = now;
        flush();
        std::this_thread::sleep_for(pace);
    }
    std::printf("\n");
    return true;
}

// Injects one group of events and waits for its report. The pointer is the running sum of the
// movement the host received, not of what was injected, and a missing report leaves it as it was.
bool mouse_step(Pair& pair, const char* what, const std::vector<testbed::InputEvent>& events, int* x, int* y,
                Latencies* lat) {
    // A hand moves the mouse in steps some tens of ms apart.
    std::this_thread::sleep_for(40ms);
    GadgetReport r;
    if (!pair.mouse_events(events, &r, 3s)) {
        std::printf("   (mouse report did not arrive)\n");
        return false;
    }
    lat->mouse.push_back(pair.last_latency_us());
    pairrig::MouseReport m;
    pairrig::decode_mouse_report(r, &m);
    *x += m.dx;
    *y += m.dy;
    // The button bits are 1 for left, 2 for right and 4 for middle, while the columns run left,
    // middle, right: a value of 2 prints as "--R".
    std::printf("   %shost mouse:%s [%s] %-14s buttons %c%c%c  dx %+4d dy %+4d wheel %+2d  -> pointer (%4d,%4d)\n",
                GREEN, RESET, pairrig::hex(r.bytes).c_str(), what, m.buttons & 1 ? 'L' : '-',
                m.buttons & 4 ? 'M' : '-', m.buttons & 2 ? 'R' : '-', m.dx, m.dy, m.wheel, *x, *y);
    flush();
    return true;
}

void interactive(Pair& pair, LogFollower& ev, LogFollower& hf) {
    heading("interactive: your keys go to box a's keyboard (Esc or Ctrl-D ends)");
    termios saved{};
    // Fails when input comes from a pipe or file; the terminal setup and its restoring are then
    // both skipped, and the reading loop works as it is.
    bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        // Without ICANON each byte arrives at once instead of by the line, and without ECHO the
        // screen shows what the host received rather than what was pressed.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        // One byte at least and no timer: read blocks until a key is pressed.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::printf("   %shost sees:%s ", GREEN, RESET);
    flush();
    std::vector<GadgetReport> all;
    std::string shown;
    for (;;) {
        char ch;
        // With line mode off, Ctrl-D comes in as the plain byte 0x04 and has to be tested for.
        // Keys that send escape sequences, such as the arrows, begin with 0x1b and so end the
        // session too.
        if (read(STDIN_FILENO, &ch, 1) != 1 || ch == 0x1b || ch == 0x04) break;
        if (ch == '\r') ch = '\n';
        // Terminals commonly send 0x7f for Backspace, while the typing and decoding here use '\b'.
        if (ch == 0x7f) ch = '\b';
        std::vector<GadgetReport> reports;
        // A character that could not be typed is passed over and the session goes on, where
        // type_live gives up.
        if (!pair.type_text(std::string(1, ch), &reports, 3s)) continue;
        all.insert(all.end(), reports.begin(), reports.end());
        std::string now = pairrig::decode_typed_text(all);
        for (char d : now.substr(shown.size())) {
            if (d == '\b') std::printf(kColour ? "\b \b" : "<BS>");
            else if (d == '\n') std::printf("%s<Enter>%s\n             ", DIM, RESET);
            else std::putchar(d);
        }
        shown = now;
        flush();
    }
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::printf("\n");
    ev.show_new();
    hf.show_new();
}

}  // namespace

int main(int argc, char** argv) {
    bool interactive_mode = false;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interactive") == 0) {
            interactive_mode = true;
        } else if (std::strcmp(argv[i], "--plain") == 0) {
            plain = true;
        } else {
            std::fprintf(stderr, "usage: %s [--interactive] [--plain]\n", argv[0]);
            return 2;
        }
    }
    std::printf("%sA keyboard and mouse carried across the network%s\n", BOLD, RESET);
    std::printf("   box a %s (keyboard, mouse) : evtunnel --TCP %u--> hostfeed : box b %s (USB gadgets -> host)\n",
                pairrig::kForwarderAddr, pairrig::kDefaultPort, pairrig::kFeederAddr);

    heading("setup: two boxes, their control files (boxctl), the devices, the programs");
    pairrig::PairOptions options;
    options.filtering = true;   // box b takes frames from its partner only
    options.paired = !plain;
    auto pair = Pair::start(options);
    if (!pair) return 1;
    if (plain) {
        std::printf("   %sno keys: the plain protocol, every frame in clear%s (run without --plain for the secure link)\n",
                    BOLD, RESET);
    } else {
        std::string listed;
        pair->boxctl(pair->feed(), "key list", &listed);
        while (!listed.empty() && listed.back() == '\n') listed.pop_back();
        std::printf("   %spaired with a key%s: box b \"boxctl key new %s\", box a \"boxctl key add %s -\"; "
                    "fingerprint (boxctl key list): %s\n",
                    BOLD, RESET, pairrig::kPairKeyName, pairrig::kPairKeyName, listed.c_str());
        std::printf("   the link is TLS 1.3 with that key (ChaCha20-Poly1305, ephemeral X25519); "
                    "each side logs \"secure link ... key %s\" at link-up\n", pairrig::kPairKeyName);
    }
    for (auto* b : {&pair->fwd(), &pair->feed()}) {
        std::string shown;
        pair->boxctl(*b, "show", &shown);
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at))
            shown.replace(at, 1, " / ");
        std::printf("   %s (boxctl show): %s\n", b == &pair->fwd() ? "box a" : "box b", shown.c_str());
    }
    std::printf("   box a: plugged \"Simulated USB Keyboard\" as event0, \"Simulated USB Mouse\" as event1\n");
    std::printf("   started evtunnel in box a and hostfeed in box b; hostfeed pauses 5 s at start...\n");
    flush();
    LogFollower ev(*pair, pair->fwd(), "evtunnel", CYAN);
    LogFollower hf(*pair, pair->feed(), "hostfeed", MAGENTA);
    NotificationFollower notes_a(*pair, pair->fwd(), "a");
    NotificationFollower notes_b(*pair, pair->feed(), "b");
    int64_t t0 = monotonic_usec();
    bool up = false;
    while (!up && monotonic_usec() - t0 < 30000000) {
        up = pair->wait_linked(1, 500ms);
        ev.show_new();
        hf.show_new();
    }
    if (!up) {
        std::printf("the link did not come up\n%s", pair->diagnostics().c_str());
        return 1;
    }
    std::printf("   %slink up%s after %.1f s\n", BOLD, RESET, double(monotonic_usec() - t0) / 1e6);
    notes_b.wait_for_new(2s);
    notes_b.show_new();

    Latencies lat;
    if (interactive_mode) {
        interactive(*pair, ev, hf);
        lat.keys = pair->latencies_us();
    } else {
        heading("keyboard: typing on box a (Shift, digits, punctuation, Backspace, Enter)");
        // With a typo put right on the way: "ovr", Backspace, "er".
        const std::string keys = "Hello from box a! Typed at 09:41, sent ovr\ber TCP port 5000 (16-byte frames).\n";
        std::printf("   %styping:%s    %s\n", DIM, RESET, pairrig::apply_backspaces(keys.substr(0, keys.size() - 1)).c_str());
        if (!type_live(*pair, keys, &lat, 25ms)) return 1;
        ev.show_new();
        hf.show_new();

        heading("mouse: a square, a scroll, a click, a drag");
        int x = 0, y = 0;
        bool ok = true;
        for (auto [dx, dy, name] : {std::tuple{40, 0, "right"}, std::tuple{0, 40, "down"}, std::tuple{-40, 0, "left"},
                                    std::tuple{0, -40, "up"}})
            for (int i = 0; i < 2 && ok; ++i)
                ok = mouse_step(*pair, name, {{EV_REL, REL_X, dx / 2}, {EV_REL, REL_Y, dy / 2}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "scroll down", {{EV_REL, REL_WHEEL, -3}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "left click", {{EV_KEY, BTN_LEFT, 1}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "release", {{EV_KEY, BTN_LEFT, 0}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "right press", {{EV_KEY, BTN_RIGHT, 1}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "drag", {{EV_REL, REL_X, 25}, {EV_REL, REL_Y, 10}}, &x, &y, &lat);
        ok = ok && mouse_step(*pair, "release", {{EV_KEY, BTN_RIGHT, 0}}, &x, &y, &lat);
        if (!ok) return 1;
        ev.show_new();
        hf.show_new();
        std::printf("   box manager of box b, partner notifications (hostfeed, mailbox 6):\n");
        notes_b.show_new();

        heading("box manager blocks forwarding on box a, then lifts the block");
        pair->boxctl(pair->fwd(), "set block on");
        pair->wait_log(pair->fwd(), "evtunnel", "blocked changed [0] => [1]", 1, 3s);
        pair->wait_log(pair->feed(), "hostfeed", "close connection to", 1, 3s);
        ev.show_new();
        hf.show_new();
        std::printf("   typing \"secret\" while blocked...\n");
        for (char ch : std::string("secret")) {
            pairrig::KeyStroke k{};
            pairrig::key_for_char(ch, &k);
            // Keys held for a moment, so that each press is a report of its own.
            for (int value : {1, 0}) {
                pair->input().inject(pairrig::kKeyboardSlot, {{EV_KEY, k.code, value}, {EV_SYN, 0, 0}});
                std::this_thread::sleep_for(30ms);
            }
        }
        pair->wait_log(pair->fwd(), "evtunnel", "udp data but no tcp", 1, 3s);
        std::printf("   %shost sees:%s %zu keyboard reports (nothing)\n", GREEN, RESET,
                    pair->host().pending_reports(pairrig::kKeyboardGadget));
        ev.show_new();
        std::printf("   box manager of box a, input under a block (evtunnel, mailbox 6):\n");
        notes_a.wait_for_new(2s);
        notes_a.show_new();
        pair->boxctl(pair->fwd(), "set block off");
        pair->wait_linked(2, 10s);
        ev.show_new();
        hf.show_new();
        if (!type_live(*pair, "Back again.\n", &lat, 25ms)) return 1;
        ev.show_new();
    }

    heading("latency of this run (device event queued -> report written to the gadget)");
    print_latency("key press or release -> keyboard report", lat.keys);
    print_latency("mouse event -> mouse report", lat.mouse);
    std::printf("   (bash bench/run.sh measures thousands of presses against the test bed's floor)\n");

    heading("teardown");
    pair.reset();
    std::printf("   programs stopped, boxes, devices and link removed\n");
    return 0;
}
