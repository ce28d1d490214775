// Frame reception: one bounded read into the connection's frame reader,
// whose whole frames go, past the partner filter, to the connection's
// record (clients.cpp), which hands the host its reports (gadget.cpp).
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

// What one pass did with a connection's bytes.
struct PassResult {
    FramePass frames{};          // whole frames taken, realignments
    int from_partner = 0;        // of the frames, dispatched from the partner
    int closed = 0;              // the connection ended (1), with its errno
    int closed_errno = 0;
};

// One pass's frames go to the connection's record through this.
struct FrameTarget {
    int index;
    bool dropped;                // filtering, and the peer is not the partner
    int partner;                 // the peer is the partner (0 when not filtering)
    PassResult* result;
};

// 1 when the connection's peer is the configured partner.
int peer_is_partner(const VhidSocketEntry& entry, const char* partner_ip) {
    char dotted[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, dotted);
    return dotted[0] != '\0' && std::strcmp(dotted, partner_ip) == 0 ? 1 : 0;
}

// Any frame is a sign of life, also one the filter drops.
void take_received_frame(void* context, const InputFrame& frame) {
    FrameTarget* target = static_cast<FrameTarget*>(context);
    if (target->dropped) return;
    target->result->from_partner += target->partner;
    take_frame_locked(target->index, frame);
}

// One read of what the socket has, bounded by the room in the record's
// buffer; never waits. 0 when the connection goes on, 1 when it ended.
int read_received(int sock, VhidSocketEntry& entry, PassResult* result) {
    size_t room = frame_reader_room_bytes(entry.reader);
    uint8_t* into = frame_reader_room(&entry.reader);
    long n = entry.secure.ssl != nullptr ? secure_recv(&entry.secure, into, room) : recv(sock, into, room, MSG_DONTWAIT);
    if (n > 0) {
        entry.reader.length += int(n);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    result->closed_errno = n < 0 ? errno : 0;
    return 1;
}

void serve_received(FrameTarget* target, VhidSocketEntry& entry) {
    int realigned_before = target->result->frames.realignments;
    take_frames(&entry.reader, "proc_hostfeed", take_received_frame, target, &target->result->frames);
    for (int i = realigned_before; i < target->result->frames.realignments; ++i) feeder_status_note_garbage();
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
        int partner = filtering ? peer_is_partner(entry, partner_ip) : 0;
        FrameTarget target = {index, filtering && !partner, partner, &result};
        hold_gadget_writes();
        serve_received(&target, entry);
        // TLS may hold more than one read took; the socket will not say so.
        while (secure_pending(&entry.secure)) {
            int before = entry.reader.length;
            if (read_received(sock, entry, &result) != 0 || entry.reader.length == before) break;
            serve_received(&target, entry);
        }
        if (result.frames.frames > 0) mark_alive_locked(index);
        copy_bounded(key_name, entry.secure.key_name, sizeof key_name);
        left = entry.reader.length;
    }
    release_gadget_writes();
    // The mailbox is posted to outside the lock: the heartbeat never waits on it.
    if (result.from_partner > 0) report_partner_alive(partner_ip, key_name);
    if (result.frames.frames > 0) return ServeResult::frame;
    if (result.frames.no_frame_start) return ServeResult::no_frame_start;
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
