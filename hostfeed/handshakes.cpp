// The feeder's handshake slots: their places, steps, limits and ends (see
// handshakes.h); a completed one is handed back to the admission.
#include "handshakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "clients.h"
#include "clock.h"
#include "frame.h"
#include "keys.h"
#include "log.h"
#include "refusals.h"
#include "feeder_status.h"
#include "securelink.h"
#include "settings.h"

namespace {

struct Handshake {
    SecureLink link;
    struct sockaddr_in peer;
    int64_t started_us;
    int64_t deadline_us;   // 0: the slot is free
    bool hello_seen;       // the peer's ClientHello has arrived whole
};


KeyRing feeder_keys;
LinkPolicy feeder_policy = LinkPolicy::none;
int64_t plain_noted_us = 0;   // plain links: when the log last said so
SSL_CTX* server_context = nullptr;
std::array<Handshake, kMaxHandshakes> handshakes{};


// Frame bytes where a handshake was due: a forwarder that speaks only the
// plain protocol, which the log says in so many words.
bool plain_frames_sent(int sock) {
    uint8_t first[4];
    return recv(sock, first, sizeof first, MSG_PEEK | MSG_DONTWAIT) == long(sizeof first) && starts_with_magic(first);
}

// Nothing of a handshake outlives it: TLS state, socket, watch.
void end_handshake(Handshake& h) {
    int sock = h.link.sock;
    secure_end(&h.link);
    if (sock >= 0) {
        unwatch_descriptor(sock);
        close(sock);
    }
    h.deadline_us = 0;
}

void fail_handshake(Handshake& h) {
    char reason[128];
    secure_failure_text(&h.link, reason, sizeof reason);
    char why[160];
    std::snprintf(why, sizeof why, "secure handshake failed (%s)", reason);
    feeder_status_note_handshake_refused();
    log_refusal(h.peer, why);
    end_handshake(h);
}

Handshake* find_handshake(int sock) {
    for (Handshake& h : handshakes) {
        if (h.deadline_us != 0 && h.link.sock == sock) return &h;
    }
    return nullptr;
}

}  // namespace

int start_feeder_keys() {
    (void)load_program_keys(&feeder_keys);
    feeder_policy = link_policy(feeder_keys);
    if (feeder_policy == LinkPolicy::plain) {
        log_printf("no keys in %s: plain links (frames in clear)\n", kKeyDirectory);
        note_plain_link(&plain_noted_us);
        return 0;
    }
    if (feeder_policy == LinkPolicy::none) return 1;
    server_context = secure_server_context(&feeder_keys);
    if (server_context == nullptr) {
        // Keys but no TLS: never fall back to the plain protocol.
        log_printf("secure link cannot be set up; no forwarder is served\n");
        return 1;
    }
    for (int i = 0; i < feeder_keys.count; ++i) {
        char fingerprint[kFingerprintChars + 1];
        key_fingerprint(feeder_keys.keys[size_t(i)].key.data(), fingerprint);
        log_printf("key %s (%s): forwarders with it are served over the secure link\n",
                   feeder_keys.keys[size_t(i)].name, fingerprint);
    }
    return 1;
}

int feeder_has_keys() { return feeder_keys.count > 0 ? 1 : 0; }

int feeder_serves_plain() { return feeder_policy == LinkPolicy::plain ? 1 : 0; }

void note_feeder_plain_link() {
    if (feeder_policy == LinkPolicy::plain) note_plain_link(&plain_noted_us);
}

void refuse_unkeyed(int sock, const struct sockaddr_in& peer) {
    feeder_status_note_connection_refused();
    log_refusal(peer, "no usable key, and the plain protocol not in force (see the log's start)");
    close(sock);
}

namespace {

// One step of the handshake's TLS; a handshake that fails or turns out
// to be plain frames is ended here (logged).
HandshakeStep advance(Handshake& h) {
    // Looked at before TLS takes the bytes off the socket.
    if (plain_frames_sent(h.link.sock)) {
        feeder_status_note_handshake_refused();
        log_refusal(h.peer, "plain frames, the secure link is required");
        end_handshake(h);
        return HandshakeStep::failed;
    }
    HandshakeStep step = secure_handshake_step(&h.link);
    if (!h.hello_seen && secure_hello_seen(&h.link)) {
        h.hello_seen = true;
        h.deadline_us = h.started_us + kHandshakeLimitUs;
    }
    if (step == HandshakeStep::failed) fail_handshake(h);
    return step;
}

int slots_of(uint32_t address) {
    int count = 0;
    for (const Handshake& h : handshakes)
        if (h.deadline_us != 0 && h.peer.sin_addr.s_addr == address) ++count;
    return count;
}

// The handshake to give up when every slot is taken: one still without a
// whole ClientHello if there is one, from the address holding the most
// slots, the oldest of those; else the oldest of all.
Handshake* eviction_candidate() {
    Handshake* best = nullptr;
    int best_slots = 0;
    for (Handshake& h : handshakes) {
        if (h.deadline_us == 0 || h.hello_seen) continue;
        int slots = slots_of(h.peer.sin_addr.s_addr);
        if (best == nullptr || slots > best_slots || (slots == best_slots && h.started_us < best->started_us)) {
            best = &h;
            best_slots = slots;
        }
    }
    if (best != nullptr) return best;
    for (Handshake& h : handshakes)
        if (best == nullptr || h.started_us < best->started_us) best = &h;
    return best;
}

// The place a newcomer from peer takes: a free slot, or with
// kHandshakesPerSource of its own under way its own oldest; with every
// slot taken, the eviction candidate. A candidate that seems silent is
// read once first: a paired forwarder whose hello has just come is then
// seen as such and kept, so idle or trickling connections from however
// many addresses give way before it does.
Handshake* place_for(const struct sockaddr_in& peer) {
    Handshake* free_slot = nullptr;
    Handshake* own_oldest = nullptr;
    for (Handshake& h : handshakes) {
        if (h.deadline_us == 0) {
            if (free_slot == nullptr) free_slot = &h;
        } else if (h.peer.sin_addr.s_addr == peer.sin_addr.s_addr &&
                   (own_oldest == nullptr || h.started_us < own_oldest->started_us)) {
            own_oldest = &h;
        }
    }
    Handshake* victim = slots_of(peer.sin_addr.s_addr) >= kHandshakesPerSource ? own_oldest : nullptr;
    if (victim == nullptr && free_slot != nullptr) return free_slot;
    for (int tries = 0; victim == nullptr && tries < kMaxHandshakes; ++tries) {
        Handshake* candidate = eviction_candidate();
        if (!candidate->hello_seen) (void)advance(*candidate);
        if (candidate->deadline_us == 0) return candidate;   // it ended on its own
        if (!candidate->hello_seen) victim = candidate;
    }
    if (victim == nullptr) victim = eviction_candidate();
    feeder_status_note_handshake_refused();
    log_refusal(victim->peer, "secure handshake given up for a newer connection");
    end_handshake(*victim);
    return victim;
}

}  // namespace

void begin_handshake(int sock, const struct sockaddr_in& peer) {
    // Reads must never wait inside TLS for the rest of a record.
    bool ready = server_context != nullptr && fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) == 0;
    Handshake* slot = ready ? place_for(peer) : nullptr;
    if (slot == nullptr || !secure_start(&slot->link, server_context, sock)) {
        feeder_status_note_handshake_refused();
        log_refusal(peer, "secure link cannot be set up");
        close(sock);
        return;
    }
    slot->peer = peer;
    slot->started_us = monotonic_usec();
    slot->deadline_us = slot->started_us + kHelloLimitUs;
    slot->hello_seen = false;
    watch_descriptor(sock, DescriptorOwner::handshake);
    // A forwarder that waited in the listener's queue (behind a flood) has
    // sent its ClientHello already: seen now, it is not taken for idle by
    // the newcomers that follow. A server's first step never ends it.
    (void)advance(*slot);
}

SecureLink* serve_handshake(int sock, struct sockaddr_in* peer) {
    Handshake* h = find_handshake(sock);
    // Under way, or ended by advance: nothing to hand on.
    if (h == nullptr || advance(*h) != HandshakeStep::done) return nullptr;
    *peer = h->peer;
    // Free again; its link is the caller's until the next handshake begins.
    h->deadline_us = 0;
    return &h->link;
}

void expire_handshakes(int64_t now) {
    for (Handshake& h : handshakes) {
        if (h.deadline_us == 0 || now < h.deadline_us) continue;
        feeder_status_note_handshake_refused();
        log_refusal(h.peer, h.hello_seen ? "secure handshake not finished in time" : "no ClientHello in time");
        end_handshake(h);
    }
}
