#include "link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "frame.h"
#include "heartbeat.h"
#include "log.h"
#include "mailbox.h"
#include "outbox.h"
#include "sockets.h"

std::atomic<int> link_sock{-1};
std::atomic<int> reconnect_request{0};
std::mutex link_close_lock;

namespace {

// Every message of the poll and link steps names the loop.
constexpr const char* kLoopName = "evtunnel";
constexpr int64_t kConnectTimeoutUs = int64_t{kConnectTimeoutMs} * 1000;

LinkState state;
// What the link's last garbage report showed; it spans the link's life.
GarbageReportState link_garbage;

// Whatever a link given up had not delivered is stale: a reset discards it
// here and tells the feeder at once, where an orderly close would still
// deliver seconds-old input after an outage.
void close_discarding(int sock) {
    struct linger discard = {1, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
    close(sock);
}

void forget_link_locked() {
    outbox_clear();
    state.link_held_until_us = 0;
    link_garbage = {};
}

void drop_link() {
    std::lock_guard<std::mutex> hold(link_close_lock);
    int sock = link_sock.exchange(-1);
    if (sock != -1) close_discarding(sock);
    forget_link_locked();
}

void cancel_connect() {
    if (state.connecting_fd == -1) return;
    close(state.connecting_fd);
    state.connecting_fd = -1;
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
    cancel_connect();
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

// A dotted quad needs no resolver; a host name is looked up off the loop,
// and the connect starts at the first poll after the answer.
void start_connect(int64_t now) {
    struct in_addr addr;
    if (inet_aton(state.new_partner_ip, &addr) == 0 && lookup_host_nowait(state.new_partner_ip, &addr) != 1) return;
    state.connecting_fd =
        start_tcp_connect(state.new_partner_ip, addr, static_cast<uint16_t>(state.new_partner_port));
    state.connect_deadline_us = now + kConnectTimeoutUs;
}

void poll_control_files(int64_t now) {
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
        cancel_connect();
        reconnect_request.store(0);
    }
    if (state.new_partner_ip[0] != '\0' && state.new_partner_port != -1 && link_sock.load() == -1 &&
        state.connecting_fd == -1) {
        start_connect(now);
    }
    state.last_poll_time = static_cast<uint64_t>(now);
}

void report_missing_link(uint64_t now) {
    if (state.last_no_link_report_us != 0 &&
        now - state.last_no_link_report_us <= static_cast<uint64_t>(kNoLinkReportIntervalUs)) {
        return;
    }
    if (state.blocked != 1) return;
    LOG_DBG(kLoopName);
    log_printf("udp data but no tcp, report this\n");
    mbx_notify_partner(state.new_partner_ip);
    state.last_no_link_report_us = now;
}

// The new link starts from the present: the feeder let go of everything
// when the old one went, so what is still held is said at once rather
// than at the next change.
void link_up(int fd) {
    link_sock.store(fd);
    send_held_input();
    flush_link();
}

void finish_connect(bool writable) {
    int fd = state.connecting_fd;
    state.connecting_fd = -1;
    // Out of time: as with a connect that waits, the "connecting try" line
    // is all the log shows, and the next poll tries again.
    if (!writable) {
        close(fd);
        return;
    }
    if (finish_tcp_connect(fd, state.new_partner_ip, static_cast<uint16_t>(state.new_partner_port))) link_up(fd);
}

}  // namespace

const LinkState& current_link_state() { return state; }

void init_link_state() {
    drop_link();
    cancel_connect();
    reconnect_request.store(0);
    state = LinkState{};
}

void control_poll(int64_t now) {
    if (state.last_poll_time != 0 && !control_poll_due(now, static_cast<int64_t>(state.last_poll_time))) return;
    poll_control_files(now);
}

int64_t link_hold_left_us(int64_t now) {
    if (state.link_held_until_us == 0) return -1;
    if (now >= state.link_held_until_us) {
        state.link_held_until_us = 0;
        return -1;
    }
    return state.link_held_until_us - now;
}

int64_t link_wait_limit_us(int64_t now) {
    int64_t limit = link_hold_left_us(now);
    if (state.connecting_fd != -1) {
        int64_t left = std::max<int64_t>(state.connect_deadline_us - now, 0);
        if (limit < 0 || left < limit) limit = left;
    }
    return limit;
}

int add_link_to_sets(fd_set* read_set, fd_set* write_set, fd_set* except_set, int nfds, int64_t now) {
    if (state.connecting_fd != -1) {
        FD_SET(state.connecting_fd, write_set);
        nfds = std::max(nfds, state.connecting_fd + 1);
    }
    int sock = link_sock.load();
    if (sock == -1) return nfds;
    bool pending;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        pending = outbox_pending();
    }
    if (pending) FD_SET(sock, write_set);
    if (link_hold_left_us(now) < 0) {
        FD_SET(sock, read_set);
        FD_SET(sock, except_set);
    } else if (!pending) {
        return nfds;
    }
    return std::max(nfds, sock + 1);
}

void serve_link_writable(const fd_set* write_set, int64_t now) {
    if (state.connecting_fd != -1) {
        bool writable = FD_ISSET(state.connecting_fd, write_set);
        if (writable || now >= state.connect_deadline_us) finish_connect(writable);
        return;
    }
    int sock = link_sock.load();
    if (sock != -1 && FD_ISSET(sock, write_set)) flush_link();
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
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        outbox_keep(type, report.data());
    }
    if (state.last_no_link_report_us != 0) {
        state.last_no_link_report_us = 0;
        LOG_DBG(kLoopName);
        log_printf("start to send udp data over tcp(%s)\n", state.new_partner_ip);
    }
}

void flush_link() {
    int sock = link_sock.load();
    if (sock == -1) return;
    int sent;
    int send_errno;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        sent = outbox_flush(sock);
        send_errno = errno;
    }
    // A full buffer only waits; a socket that has failed is a dead link.
    if (sent >= 0) return;
    LOG_DBG(kLoopName);
    log_printf("connection closed errno[%d]\n", send_errno);
    drop_link();
}

void close_link() {
    std::lock_guard<std::mutex> hold(link_close_lock);
    int sock = link_sock.exchange(-1);
    if (sock != -1) close(sock);
    forget_link_locked();
    cancel_connect();
}
