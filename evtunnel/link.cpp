#include "link.h"

#include <unistd.h>

#include <cstring>

#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "frame.h"
#include "heartbeat.h"
#include "log.h"
#include "mailbox.h"
#include "sockets.h"

std::atomic<int> link_sock{-1};
std::atomic<int> reconnect_request{0};
std::mutex link_close_lock;

namespace {

// Every message of the poll and link steps names the loop.
constexpr const char* kLoopName = "evtunnel";

LinkState state;
// What the link's last garbage report showed; it spans the link's life.
GarbageReportState link_garbage;

void drop_link() {
    std::lock_guard<std::mutex> hold(link_close_lock);
    int sock = link_sock.exchange(-1);
    if (sock != -1) close(sock);
    state.link_held_until_us = 0;
    link_garbage = {};
}

void hold_link(int64_t for_us) { state.link_held_until_us = monotonic_usec() + for_us; }

// While blocked neither the address nor the port is read: both read as none.
void read_partner() {
    std::memset(state.new_partner_ip, 0, sizeof state.new_partner_ip);
    state.new_partner_port = -1;
    if (state.blocked == 1) return;
    (void)read_control_line(kPartnerIpFile, state.new_partner_ip);
    (void)read_control_number(kPortFile, &state.new_partner_port);
}

void take_over_partner() {
    bool ip_differs = std::strcmp(state.new_partner_ip, state.partner_ip) != 0;
    bool port_differs = state.new_partner_port != state.partner_port;
    if (!ip_differs && !port_differs) return;
    drop_link();
    if (ip_differs) {
        LOG_DBG(kLoopName);
        log_printf("partner_ip changed [%s] => [%s]\n", state.partner_ip, state.new_partner_ip);
        copy_bounded(state.partner_ip, state.new_partner_ip, sizeof state.partner_ip);
    }
    if (port_differs) {
        LOG_DBG(kLoopName);
        log_printf("partner_port changed [%d] => [%d]\n", state.partner_port, state.new_partner_port);
        state.partner_port = state.new_partner_port;
    }
}

void poll_control_files(uint64_t now) {
    state.blocked = control_file_says(kBlockFile, "stop");
    if (state.blocked != state.blocked_state) {
        LOG_DBG(kLoopName);
        log_printf("blocked changed [%d] => [%d]\n", state.blocked_state, state.blocked);
        state.blocked_state = state.blocked;
    }
    read_partner();
    take_over_partner();
    if (reconnect_request.load() == 1) {
        drop_link();
        reconnect_request.store(0);
    }
    if (state.new_partner_ip[0] != '\0' && state.new_partner_port != -1 && link_sock.load() == -1) {
        link_sock.store(connect_to_tcpserver(state.new_partner_ip,
                                             static_cast<uint16_t>(state.new_partner_port)));
    }
    state.last_poll_time = now;
}

void report_missing_link(uint64_t now) {
    if (now - state.last_no_link_report_us <= static_cast<uint64_t>(kNoLinkReportIntervalUs)) return;
    if (state.blocked != 1) return;
    LOG_DBG(kLoopName);
    log_printf("udp data but no tcp, report this\n");
    mbx_notify_partner(state.new_partner_ip);
    state.last_no_link_report_us = now;
}

// On a failed send the link is gone.
void send_report(uint32_t type, const Report& report) {
    InputFrame outgoing;
    build_frame(&outgoing, type, report.data());
    if (send_frame(link_sock.load(), outgoing, 0) >= 0) return;
    drop_link();
    sleep_sec(1);
}

}  // namespace

const LinkState& current_link_state() { return state; }

void init_link_state() {
    drop_link();
    reconnect_request.store(0);
    state = LinkState{};
}

void control_poll(int64_t now) {
    if (!control_poll_due(now, static_cast<int64_t>(state.last_poll_time))) return;
    poll_control_files(static_cast<uint64_t>(now));
}

int64_t link_hold_left_us(int64_t now_us) {
    if (state.link_held_until_us == 0) return -1;
    if (now_us >= state.link_held_until_us) {
        state.link_held_until_us = 0;
        return -1;
    }
    return state.link_held_until_us - now_us;
}

int add_link_to_sets(fd_set* read_set, fd_set* except_set, int nfds, int64_t now_us) {
    int sock = link_sock.load();
    if (sock == -1 || link_hold_left_us(now_us) >= 0) return nfds;
    FD_SET(sock, read_set);
    FD_SET(sock, except_set);
    return sock + 1 > nfds ? sock + 1 : nfds;
}

int receive_from_link(const fd_set* read_set) {
    int sock = link_sock.load();
    if (sock == -1 || !FD_ISSET(sock, read_set)) return 1;
    int closed_errno = 0;
    InputFrame received;
    uint8_t peek[kPeekBytes];
    switch (receive_frame(sock, kLoopName, peek, &received, &closed_errno, &link_garbage)) {
    case RecvOutcome::frame:
        proc_dec_msg(sock, received);
        return 1;
    case RecvOutcome::closed:
        LOG_DBG(kLoopName);
        log_printf("connection closed errno[%d]\n", closed_errno);
        drop_link();
        return 0;
    case RecvOutcome::wait:
        hold_link(kPartialFrameHoldUs);
        return 0;
    case RecvOutcome::not_found:
        hold_link(kNoFrameStartHoldUs);
        return 0;
    default:
        return 0;
    }
}

void forward_report(int64_t now, uint32_t type, const Report& report) {
    if (link_sock.load() == -1) {
        report_missing_link(static_cast<uint64_t>(now));
        return;
    }
    send_report(type, report);
    if (state.last_no_link_report_us != 0) {
        state.last_no_link_report_us = 0;
        LOG_DBG(kLoopName);
        log_printf("start to send udp data over tcp(%s)\n", state.new_partner_ip);
    }
}

void close_link() { drop_link(); }
