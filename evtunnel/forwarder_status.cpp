// The forwarder's status record: the counts it keeps, and the record
// built from them and from the link's view.
#include "forwarder_status.h"

#include <atomic>

#include "link.h"
#include "status_record.h"

namespace {

// Marked by the main thread and by the heartbeat thread (which asks for
// rebuilds); everything else is the main thread's.
std::atomic<bool> dirty{true};
uint32_t overruns = 0;
uint32_t garbage = 0;
uint32_t handshakes_refused = 0;
uint32_t links_made = 0;
int64_t last_frame_us = 0;   // 0: none yet
StatusRecord record;
StatusWriter writer{kForwarderStatusPath};

}  // namespace

void forwarder_status_dirty() { dirty.store(true, std::memory_order_relaxed); }

void forwarder_status_note_frame(int64_t now_us) { last_frame_us = now_us; }

void forwarder_status_note_link() {
    ++links_made;
    forwarder_status_dirty();
}

void forwarder_status_note_overrun() {
    ++overruns;
    forwarder_status_dirty();
}

void forwarder_status_note_garbage() {
    ++garbage;
    forwarder_status_dirty();
}

void forwarder_status_note_handshake_refused() {
    ++handshakes_refused;
    forwarder_status_dirty();
}

void build_forwarder_status(StatusRecord* out) {
    LinkView view;
    link_view(&view);
    const LinkState& link = current_link_state();
    status_begin(out, "evtunnel");
    status_add(out, "link", "%s", view.state);
    if (view.key_name[0] != '\0') status_add(out, "key", "%s", view.key_name);
    if (view.cipher[0] != '\0') status_add(out, "cipher", "%s", view.cipher);
    status_add(out, "partner", "%s", link.partner_ip);
    status_add(out, "port", "%d", link.partner_port);
    status_add(out, "last_frame_ms", "%lld", static_cast<long long>(last_frame_us / 1000));
    status_add(out, "silence_limit_ms", "%lld", static_cast<long long>(kForwarderSilenceLimitMs));
    status_add(out, "reconnects", "%u", links_made > 0 ? links_made - 1 : 0u);
    status_add(out, "overruns", "%u", overruns);
    status_add(out, "handshakes_refused", "%u", handshakes_refused);
    status_add(out, "garbage", "%u", garbage);
}

int64_t forwarder_status_pass(int64_t now_us) {
    if (!dirty.load(std::memory_order_relaxed)) return -1;
    int64_t left = status_gap_left(writer, now_us);
    if (left > 0) return left;
    dirty.store(false, std::memory_order_relaxed);
    build_forwarder_status(&record);
    (void)status_write_due(&writer, record, now_us);
    return -1;
}
