// Frame reception, partner filter and dispatch.
#include "reception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "clients.h"
#include "clock.h"
#include "gadget.h"
#include "log.h"
#include "mailbox.h"

std::atomic<int64_t> last_partner_report{0};

namespace {

constexpr int64_t kPartnerReportGapUs = 1000000;
constexpr int kNotifyAddressBytes = 16;

// 1 when the connection's peer is the configured partner.
int peer_is_partner(int sock, const char* partner_ip) {
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return 0;
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted) == nullptr) return 0;
    return std::strcmp(dotted, partner_ip) == 0 ? 1 : 0;
}

void dispatch_frame(int sock, const InputFrame& frame) {
    switch (frame_type(frame)) {
    case MSG_ALIVE: proc_recv_send_alive_ENC(sock, &frame); break;
    case MSG_MOUSE: proc_recv_mouse_ENC(sock, &frame); break;
    case MSG_ABSOLUTE: proc_recv_absolute_ENC(sock, &frame); break;
    case MSG_KEYBOARD: proc_recv_keyboard_ENC(sock, &frame); break;
    default: break;   // unused types are ignored without a word
    }
}

}  // namespace

ServeResult serve_connection(int sock, int filtering, const char* partner_ip) {
    uint8_t peek[kPeekBytes];
    InputFrame frame;
    RecvOutcome outcome;
    int ended = 0;
    int from_partner = 0;
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        // The heartbeat thread may have ended this connection since select.
        if (!is_live_connection(sock)) return ServeResult::other;
        int closed_errno = 0;
        int index = Find_SockTableBySockNo(sock);
        outcome = receive_frame(sock, "proc_hostfeed", peek, &frame, &closed_errno,
                                &vhidSocketTable[static_cast<size_t>(index)].garbage);
        if (outcome == RecvOutcome::closed) {
            LOG_DBG_MARK("proc_hostfeed");
            if (closed_errno != 0) log_printf("[socket] connection closed errno[%d]\n", closed_errno);
            ended = disconnect_client_locked(sock);
        } else if (outcome == RecvOutcome::frame) {
            // Any frame is a sign of life, also one the filter drops.
            reset_send_alive_count(sock);
            if (filtering) from_partner = peer_is_partner(sock, partner_ip);
        }
    }
    switch (outcome) {
    case RecvOutcome::closed:
        if (ended) release_host_input();
        return ServeResult::other;
    case RecvOutcome::wait:
        return ServeResult::partial;
    case RecvOutcome::not_found:
        return ServeResult::no_frame_start;
    case RecvOutcome::frame:
        break;
    default:
        return ServeResult::other;
    }
    if (filtering) {
        if (!from_partner) return ServeResult::frame;
        report_partner_alive(partner_ip);
    }
    dispatch_frame(sock, frame);
    return ServeResult::frame;
}

int proc_hostfeed(int sock, int filtering, const char* partner_ip) {
    return serve_connection(sock, filtering, partner_ip) == ServeResult::frame ? 1 : 0;
}

void report_partner_alive(const char* partner_ip) {
    int64_t now = get_time_usec();
    int64_t last = last_partner_report;
    // A clock set back (negative gap) counts as a long gap.
    int64_t gap = now - last;
    if (last != 0 && gap >= 0 && gap <= kPartnerReportGapUs) return;
    // The box manager reads 16 bytes: the address, NUL-padded.
    char address[kNotifyAddressBytes] = {};
    std::memcpy(address, partner_ip, strnlen(partner_ip, sizeof address));
    mbx_notify_partner(address);
    last_partner_report = now;
}
