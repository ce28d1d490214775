// Frame reception, partner filter and dispatch.
#include "reception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "clients.h"
#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "gadget.h"
#include "log.h"
#include "feeder_status.h"
#include "mailbox.h"
#include "sockets.h"

std::atomic<int64_t> last_partner_report{0};

namespace {

constexpr int64_t kPartnerReportGapUs = 1000000;
constexpr int kNotifyAddressBytes = 16;
// Kept of garbage without a frame start: a frame start may straddle the
// end of what has arrived.
constexpr int kMagicTailBytes = 3;

// What one pass did with a connection's bytes.
struct PassResult {
    int frames = 0;              // whole frames taken
    int from_partner = 0;        // of them, dispatched from the partner
    bool no_frame_start = false; // garbage without a frame start was seen
    int closed = 0;              // the connection ended (1), with its errno
    int closed_errno = 0;
};

// 1 when the connection's peer is the configured partner.
int peer_is_partner(const VhidSocketEntry& entry, const char* partner_ip) {
    char dotted[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, dotted);
    return dotted[0] != '\0' && std::strcmp(dotted, partner_ip) == 0 ? 1 : 0;
}

void dispatch_frame(int index, const InputFrame& frame) {
    switch (frame_type(frame)) {
    case MSG_MOUSE: take_mouse_bytes_locked(index, frame.payload.data()); break;
    case MSG_KEYBOARD: take_keyboard_list_locked(index, frame.payload.data()); break;
    case MSG_CONSUMER: take_consumer_payload_locked(index, frame.payload.data()); break;
    case MSG_KEYS_HELD: take_key_evidence_locked(index); break;
    // Heartbeats, absolute positions and unused types: a sign of life only.
    default: break;
    }
}

// A report of garbage is due at most once a second per connection; a
// run of it that goes on (a peer sending nothing but garbage) is
// reported once, however long it lasts, so its cost in log is bounded.
bool garbage_report_due(VhidSocketEntry& entry, bool run_goes_on) {
    if (run_goes_on && entry.garbage_run_reported) return false;
    int64_t now = monotonic_usec();
    if (entry.last_garbage_report_us != 0 && now - entry.last_garbage_report_us < kGarbageReportGapUs) return false;
    entry.last_garbage_report_us = now;
    return true;
}

// One read of what the socket has, bounded by the room in the record's
// buffer; never waits. 0 when the connection goes on, 1 when it ended.
int read_received(int sock, VhidSocketEntry& entry, PassResult* result) {
    size_t room = entry.received.size() - size_t(entry.received_length);
    uint8_t* into = entry.received.data() + entry.received_length;
    long n = entry.secure.ssl != nullptr ? secure_recv(&entry.secure, into, room) : recv(sock, into, room, MSG_DONTWAIT);
    if (n > 0) {
        entry.received_length += int(n);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    result->closed_errno = n < 0 ? errno : 0;
    return 1;
}

// Serves every whole frame in the record's buffer, in order, realigning
// over bytes without a frame start; keeps what cannot be a frame yet.
void serve_received(int index, VhidSocketEntry& entry, int filtering, const char* partner_ip, PassResult* result) {
    const uint8_t* bytes = entry.received.data();
    int length = entry.received_length;
    int at = 0;
    int partner = filtering ? peer_is_partner(entry, partner_ip) : 0;
    while (length - at >= kFrameBytes) {
        int in_view = length - at;
        if (!starts_with_magic(bytes + at)) {
            int found = find_frame_start(bytes + at, in_view);
            feeder_status_note_garbage();
            if (found < 0) {
                if (garbage_report_due(entry, true)) {
                    report_no_frame_start("proc_hostfeed", bytes + at, in_view);
                    entry.garbage_run_reported = true;
                }
                result->no_frame_start = true;
                at = length - kMagicTailBytes;
                break;
            }
            if (garbage_report_due(entry, false)) report_frame_start_found("proc_hostfeed", bytes + at, in_view, found);
            entry.garbage_run_reported = false;
            at += found;
            continue;
        }
        InputFrame frame;
        std::memcpy(&frame, bytes + at, kFrameBytes);
        at += kFrameBytes;
        entry.garbage_run_reported = false;
        ++result->frames;
        // Any frame is a sign of life, also one the filter drops.
        if (filtering && !partner) continue;
        result->from_partner += partner;
        dispatch_frame(index, frame);
    }
    entry.received_length = length - at;
    std::memmove(entry.received.data(), bytes + at, size_t(entry.received_length));
}

void mark_alive(VhidSocketEntry& entry) {
    // Under connection_mutex, like the takeover rule that reads it. The
    // held-key rule counts tens of milliseconds, finer than the coarse
    // clock's tick, so its connections pay for the fine one.
    entry.last_frame_us = entry.sends_key_evidence ? monotonic_usec() : monotonic_coarse_usec();
    std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
    entry.send_alive_count = 0;
}

}  // namespace

ServeResult serve_connection(int sock, int filtering, const char* partner_ip) {
    PassResult result;
    int left = 0;
    char key_name[kKeyNameBytes] = {};
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        // The heartbeat thread may have ended this connection since select.
        int index = live_index(sock);
        if (index < 0) return ServeResult::other;
        VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
        result.closed = read_received(sock, entry, &result);
        if (result.closed) {
            LOG_DBG_MARK("proc_hostfeed");
            if (result.closed_errno != 0) log_printf("[socket] connection closed errno[%d]\n", result.closed_errno);
            (void)disconnect_client_locked(sock);
            return ServeResult::other;
        }
        hold_gadget_writes();
        serve_received(index, entry, filtering, partner_ip, &result);
        // TLS may hold more than one read took; the socket will not say so.
        while (secure_pending(&entry.secure)) {
            int before = entry.received_length;
            if (read_received(sock, entry, &result) != 0 || entry.received_length == before) break;
            serve_received(index, entry, filtering, partner_ip, &result);
        }
        if (result.frames > 0) mark_alive(entry);
        copy_bounded(key_name, entry.secure.key_name, sizeof key_name);
        left = entry.received_length;
    }
    release_gadget_writes();
    // The mailbox is posted to outside the lock: the heartbeat never waits on it.
    if (result.from_partner > 0) report_partner_alive(partner_ip, key_name);
    if (result.frames > 0) return ServeResult::frame;
    if (result.no_frame_start) return ServeResult::no_frame_start;
    return left > 0 ? ServeResult::partial : ServeResult::other;
}

int proc_hostfeed(int sock, int filtering, const char* partner_ip) {
    return serve_connection(sock, filtering, partner_ip) == ServeResult::frame ? 1 : 0;
}

void report_partner_alive(const char* partner_ip, const char* key_name) {
    // Every pass that served the partner asks; the gap is a second.
    int64_t now = monotonic_coarse_usec();
    int64_t last = last_partner_report;
    // Monotonic, so a wall clock set back holds nothing; a last time ahead
    // of now (a stale value) still counts as a long gap.
    int64_t gap = now - last;
    if (last != 0 && gap >= 0 && gap <= kPartnerReportGapUs) return;
    // The box manager reads 16 bytes: the address, NUL-padded.
    char address[kNotifyAddressBytes] = {};
    std::memcpy(address, partner_ip, strnlen(partner_ip, sizeof address));
    last_partner_report = now;
    if (!box_manager_mailbox_usable()) return;
    mbx_notify_partner(address);
    if (key_name[0] != '\0') mbx_notify_partner_key(address, key_name);
}
