// The feeder's status record: the counts it keeps, what it last saw of
// the host, and the record built from them and from the client table.
#include "feeder_status.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "ctlfile.h"
#include "frame.h"
#include "gadget.h"
#include "handshakes.h"
#include "sockets.h"
#include "status_record.h"
#include "wake.h"

namespace {

constexpr int kUdcPathBytes = 512;
constexpr int kUdcNameBytes = 64;
constexpr int kListTextBytes = 64;
constexpr std::array<const char*, 3> kFunctionNames = {"hidg0", "hidg1", "hidg2"};
constexpr std::array<const char*, 3> kFunctionPaths = {kKeyboardGadgetPath, kMouseGadgetPath, kConsumerGadgetPath};

std::atomic<bool> dirty{true};
std::atomic<uint32_t> handshakes_refused{0};
std::atomic<uint32_t> connections_refused{0};
std::atomic<uint32_t> garbage{0};
std::atomic<uint32_t> wake_requests{0};
std::atomic<int64_t> last_wake_us{0};
const char* phase = "starting";   // main thread

// What the last poll saw of the host (main thread).
struct HostView {
    char controller[kUdcNameBytes] = {};
    char state[kLineBuffer] = {};
    std::array<bool, 3> present{};
    GadgetCounts counts{};
};
HostView host;

StatusRecord record;
StatusWriter writer{kFeederStatusPath};

bool same_counts(const GadgetCounts& a, const GadgetCounts& b) {
    return a.kept == b.kept && a.refusing == b.refusing && a.press_waiting == b.press_waiting &&
           a.given_up == b.given_up && a.refusal_spells == b.refusal_spells;
}

// The first controller by name (a board has one), and its state word.
void read_controller(const char* udc_class_dir, HostView* view) {
    view->controller[0] = '\0';
    view->state[0] = '\0';
    DIR* dir = opendir(udc_class_dir);
    if (dir == nullptr) return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (view->controller[0] != '\0' && std::strcmp(entry->d_name, view->controller) >= 0) continue;
        copy_bounded(view->controller, entry->d_name, sizeof view->controller);
    }
    closedir(dir);
    if (view->controller[0] == '\0') return;
    char path[kUdcPathBytes];
    std::snprintf(path, sizeof path, "%s/%s/state", udc_class_dir, view->controller);
    if (!read_first_line(path, view->state)) copy_bounded(view->state, "unreadable", sizeof view->state);
    trim_line_end(view->state);
}

// The names of the functions for which flags hold, space-separated.
void function_list(const std::array<bool, 3>& flags, char* text /* kListTextBytes */) {
    int used = 0;
    text[0] = '\0';
    for (size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        used += std::snprintf(text + used, static_cast<size_t>(kListTextBytes - used), "%s%s", used > 0 ? " " : "",
                              kFunctionNames[i]);
    }
}

const char* link_mode() {
    if (feeder_has_keys()) return "secure";
    return feeder_serves_plain() ? "plain" : "refused";
}

// The keys a connection holds (not the modifiers), in hex.
void keys_text(const VhidSocketEntry& entry, char* text /* kListTextBytes */, unsigned* modifiers) {
    int used = 0;
    text[0] = '\0';
    *modifiers = 0;
    for (uint8_t usage : entry.keys) {
        if (usage == 0) continue;
        if (is_modifier_usage(usage)) {
            *modifiers |= 1u << (usage - kFirstModifier);
            continue;
        }
        used += std::snprintf(text + used, static_cast<size_t>(kListTextBytes - used), "%s%02x", used > 0 ? " " : "",
                              usage);
    }
}

void media_text(const VhidSocketEntry& entry, char* text /* kListTextBytes */) {
    uint16_t usages[kConsumerSlots];
    uint8_t system = 0;
    read_consumer_payload(entry.media.data(), usages, &system);
    int used = 0;
    text[0] = '\0';
    for (uint16_t usage : usages) {
        if (usage == 0) continue;
        used += std::snprintf(text + used, static_cast<size_t>(kListTextBytes - used), "%s%04x", used > 0 ? " " : "",
                              usage);
    }
    if (system != 0)
        std::snprintf(text + used, static_cast<size_t>(kListTextBytes - used), "%ssystem:%02x", used > 0 ? " " : "",
                      system);
}

void add_connection(StatusRecord* out, int place, const VhidSocketEntry& entry) {
    char address[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, address);
    char key[32];
    std::snprintf(key, sizeof key, "conn%d.address", place);
    status_add(out, key, "%s", address);
    std::snprintf(key, sizeof key, "conn%d.port", place);
    status_add(out, key, "%u", static_cast<unsigned>(ntohs(entry.address.sin_port)));
    std::snprintf(key, sizeof key, "conn%d.key", place);
    status_add(out, key, "%s", entry.secure.ssl != nullptr ? entry.secure.key_name : "");
    char list[kListTextBytes];
    unsigned modifiers = 0;
    keys_text(entry, list, &modifiers);
    std::snprintf(key, sizeof key, "conn%d.keys", place);
    status_add(out, key, "%s", list);
    std::snprintf(key, sizeof key, "conn%d.modifiers", place);
    status_add(out, key, "%02x", modifiers);
    std::snprintf(key, sizeof key, "conn%d.buttons", place);
    status_add(out, key, "%02x", static_cast<unsigned>(entry.buttons));
    media_text(entry, list);
    std::snprintf(key, sizeof key, "conn%d.media", place);
    status_add(out, key, "%s", list);
    std::snprintf(key, sizeof key, "conn%d.last_frame_ms", place);
    status_add(out, key, "%lld", static_cast<long long>(entry.last_frame_us / 1000));
}

void add_connections(StatusRecord* out) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    int place = 0;
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (!entry.in_use || place == kStatusConnections) continue;
        add_connection(out, place++, entry);
    }
    status_add(out, "connections", "%d", place);
}

void add_host(StatusRecord* out) {
    status_add(out, "controller", "%s", host.controller);
    status_add(out, "controller_state", "%s", host.controller[0] != '\0' ? host.state : "no controller");
    char list[kListTextBytes];
    function_list(host.present, list);
    status_add(out, "functions", "%s", list);
    const GadgetCounts& c = host.counts;
    status_add(out, "kept", "%d %d %d", c.kept[0], c.kept[1], c.kept[2]);
    function_list(c.refusing, list);
    status_add(out, "refusing", "%s", list);
    function_list(c.press_waiting, list);
    status_add(out, "press_waiting", "%s", list);
    status_add(out, "reports_given_up", "%u", c.given_up);
    status_add(out, "refusal_spells", "%u", c.refusal_spells);
    status_add(out, "wake_requests", "%u", wake_requests.load());
    status_add(out, "last_wake_ms", "%lld", static_cast<long long>(last_wake_us.load() / 1000));
}

}  // namespace

void feeder_status_dirty() { dirty.store(true, std::memory_order_relaxed); }

void feeder_status_note_handshake_refused() {
    ++handshakes_refused;
    feeder_status_dirty();
}

void feeder_status_note_connection_refused() {
    ++connections_refused;
    feeder_status_dirty();
}

void feeder_status_note_garbage() {
    ++garbage;
    feeder_status_dirty();
}

void feeder_status_note_wake(int64_t now_us) {
    ++wake_requests;
    last_wake_us.store(now_us);
    feeder_status_dirty();
}

void feeder_status_poll_host(const char* udc_class_dir) {
    HostView seen;
    read_controller(udc_class_dir, &seen);
    for (size_t i = 0; i < kFunctionPaths.size(); ++i) seen.present[i] = access(kFunctionPaths[i], F_OK) == 0;
    gadget_counts(&seen.counts);
    if (std::strcmp(seen.controller, host.controller) == 0 && std::strcmp(seen.state, host.state) == 0 &&
        seen.present == host.present && same_counts(seen.counts, host.counts))
        return;
    host = seen;
    feeder_status_dirty();
}

void feeder_status_phase(const char* now_doing) {
    phase = now_doing;
    feeder_status_poll_host(kUdcClassDir);
    feeder_status_dirty();
    (void)feeder_status_pass(monotonic_usec(), -1, false);
}

void build_feeder_status(StatusRecord* out, int port, bool listening) {
    status_begin(out, "hostfeed");
    status_add(out, "state", "%s", phase);
    status_add(out, "link", "%s", link_mode());
    status_add(out, "port", "%d", port);
    status_add(out, "listening", "%s", listening ? "yes" : "no");
    status_add(out, "silence_limit_ms", "%lld", static_cast<long long>(kFeederSilenceLimitMs));
    add_connections(out);
    add_host(out);
    status_add(out, "handshakes_refused", "%u", handshakes_refused.load());
    status_add(out, "connections_refused", "%u", connections_refused.load());
    status_add(out, "garbage", "%u", garbage.load());
}

int64_t feeder_status_pass(int64_t now_us, int port, bool listening) {
    if (!dirty.load(std::memory_order_relaxed)) return -1;
    int64_t left = status_gap_left(writer, now_us);
    if (left > 0) return left;
    dirty.store(false, std::memory_order_relaxed);
    build_feeder_status(&record, port, listening);
    (void)status_write_due(&writer, record, now_us);
    return -1;
}
