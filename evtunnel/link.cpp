#include "link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "frame.h"
#include "keys.h"
#include "log.h"
#include "mailbox.h"
#include "outbox.h"
#include "partner.h"
#include "securelink.h"
#include "settings.h"
#include "sockets.h"
#include "forwarder_status.h"

std::atomic<int> link_sock{-1};
std::atomic<int> reconnect_request{0};
std::mutex link_close_lock;

namespace {

// Every message of the poll and link steps names the loop.
constexpr const char* kLoopName = "evtunnel";

LinkState state;
// What arrived decrypted on the secure link and is not yet a frame, and
// what the link's last garbage report showed (also the plain link's);
// both span the link's life.
FrameReader link_reader{};

// The secure link: the one key, its TLS, the handshake of a connect that
// has come through, and what arrived decrypted and is not yet a frame.
KeyRing forwarder_keys{};
SSL_CTX* client_context = nullptr;
bool link_refused = false;         // no key to use and no plain opt-in: no link at all
int64_t plain_noted_us = 0;        // plain links: when the log last said so
SecureLink secure_link;            // under link_close_lock once the link is up
int handshake_fd = -1;
int64_t handshake_deadline_us = 0;
// The last reports made, oldest first (ring of offline_count from
// offline_first): owed are those made while there was no link, or sent on
// a link the heartbeat rule then found dead (its last second of input
// most likely went nowhere).
struct OfflineReport {
    int64_t made_us;
    uint32_t type;
    Report report;
    bool owed;
};
std::array<OfflineReport, kOfflineReports> offline{};
int offline_first = 0;
int offline_count = 0;
uint8_t offline_buttons = 0;   // the buttons of the last mouse report kept

// True when the report is a change (a key, a button, a media key) and
// kept: motion alone is not worth the room.
bool keep_offline(uint32_t type, const Report& report, bool owed) {
    if (type == MSG_ABSOLUTE || (type == MSG_MOUSE && report[0] == offline_buttons)) return false;
    if (type == MSG_MOUSE) offline_buttons = report[0];
    if (offline_count == kOfflineReports) {
        offline_first = (offline_first + 1) % kOfflineReports;
        --offline_count;
    }
    // The fine clock: the pass's time was read before its wait, up to a
    // second ago, and would age the report by that much.
    offline[static_cast<size_t>((offline_first + offline_count++) % kOfflineReports)] = {monotonic_usec(), type,
                                                                                         report, owed};
    return true;
}

void forget_offline() {
    offline_first = 0;
    offline_count = 0;
    offline_buttons = 0;
}

// Under link_close_lock: the owed reports of the last kOfflineKeptUs, in
// order; then nothing is owed any more.
void keep_recent_offline_locked(int64_t now) {
    for (int i = 0; i < offline_count; ++i) {
        const OfflineReport& kept = offline[static_cast<size_t>((offline_first + i) % kOfflineReports)];
        if (!kept.owed || now - kept.made_us > kOfflineKeptUs) continue;
        Report report = kept.report;
        // Buttons as they were, no motion: motion was never kept.
        if (kept.type == MSG_MOUSE) std::fill(report.begin() + 1, report.end(), uint8_t{0});
        (void)outbox_keep(kept.type, report.data());
    }
    forget_offline();
}

// The link is found dead: what went into it is owed to the next one.
void owe_recent_reports() {
    for (int i = 0; i < offline_count; ++i) offline[static_cast<size_t>((offline_first + i) % kOfflineReports)].owed = true;
}

// When the next MSG_KEYS_HELD is due (CLOCK_MONOTONIC); 0 while no key
// the host repeats is held on a link.
int64_t evidence_due_us = 0;
// A change (a key, a button, a media key) has gone on the link since the
// last pass; its next follow-up frame is due at followup_due_us (0: none),
// followup_step the follow-ups it has had.
bool change_sent = false;
int64_t followup_due_us = 0;
int followup_step = 0;

// Whatever a link given up had not delivered is stale: a reset discards it
// here and tells the feeder at once, where an orderly close would still
// deliver seconds-old input after an outage.
void close_discarding(int sock) {
    struct linger discard = {1, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
    close(sock);
}

void forget_link_locked() {
    outbox_use_secure(nullptr);
    // A handshake under way keeps its TLS; its end is the connect's.
    if (handshake_fd == -1) secure_end(&secure_link);
    reset_frame_reader(&link_reader);
    outbox_clear();
    state.link_held_until_us = 0;
}

void drop_link() {
    forwarder_status_dirty();
    std::lock_guard<std::mutex> hold(link_close_lock);
    int sock = link_sock.exchange(-1);
    if (sock != -1) close_discarding(sock);
    forget_link_locked();
}

// A link that failed (err, 0 for the partner's orderly close). A reset or
// another error means the partner had no connection for what was sent:
// its silence rule dropped it in an outage, and the last second's input
// went nowhere, as with a link the heartbeat rule finds dead; it is owed
// to a new link, tried soon (the next poll may be a second away, and the
// owed input a second old by then). An orderly close is a partner that
// read what came before it; a link that fails as soon as it is up (a
// partner that turns it away) waits for the poll, so as not to hammer it.
void drop_failed_link(int err) {
    int64_t now = monotonic_usec();
    if (err != 0) {
        owe_recent_reports();
        if (now - state.link_up_us > kOfflineKeptUs) state.connect_retry_us = now + kConnectRetryUs;
    }
    drop_link();
}

// A partner that has taken nothing while the outbox filled with key,
// button and media changes: sending on would mean text with holes. The
// link is dropped (the feeder lets go of what it held), and the next poll
// builds a new one that starts from what is held then.
void rebuild_hopeless_link() {
    LOG_DBG(kLoopName);
    log_printf("partner takes nothing and %d changes wait: link dropped, rebuilt from what is held now\n",
               kOutboxReports);
    drop_link();
}

void end_handshake() {
    if (handshake_fd == -1) return;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        secure_end(&secure_link);
    }
    close(handshake_fd);
    handshake_fd = -1;
}

void cancel_connect() {
    forwarder_status_dirty();
    end_handshake();
    if (state.connecting_fd == -1) return;
    close(state.connecting_fd);
    state.connecting_fd = -1;
}

// The key the forwarder links with: its one key; with several, no link at
// all (which partner each is for is not ours to guess); without a usable
// one, plain links only when root opted into them, and no link otherwise.
void load_forwarder_keys() {
    forwarder_status_dirty();
    secure_context_free(client_context);
    client_context = nullptr;
    link_refused = false;
    plain_noted_us = 0;
    int count = load_program_keys(&forwarder_keys);
    LinkPolicy policy = link_policy(forwarder_keys);
    link_refused = policy == LinkPolicy::none;
    if (policy == LinkPolicy::plain) note_plain_link(&plain_noted_us);
    if (count == 0) return;
    if (count > 1) {
        log_printf("%d keys in %s: a forwarder links with exactly one; no link until the others are removed\n",
                   count, kKeyDirectory);
        link_refused = true;
        return;
    }
    char fingerprint[kFingerprintChars + 1];
    key_fingerprint(forwarder_keys.keys[0].key.data(), fingerprint);
    client_context = secure_client_context(&forwarder_keys.keys[0]);
    if (client_context == nullptr) {
        link_refused = true;
        return;
    }
    log_printf("key %s (%s): the link is secure\n", forwarder_keys.keys[0].name, fingerprint);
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
    forwarder_status_dirty();
    drop_link();
    cancel_connect();
    state.try_logged_us = 0;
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
    // An outage's tries come several a second: the log has its first and
    // then one every kConnectTryLogIntervalUs, as many as the old cadence.
    bool log_try = state.try_logged_us == 0 || now - state.try_logged_us >= kConnectTryLogIntervalUs;
    if (log_try) state.try_logged_us = now;
    state.connecting_fd =
        start_tcp_connect(state.new_partner_ip, addr, static_cast<uint16_t>(state.new_partner_port), log_try);
    state.connect_deadline_us = now + kLinkConnectLimitUs;
    state.connect_retry_us = 0;
}

void poll_control_files(int64_t now) {
    state.blocked = control_file_says(kBlockFile, "stop");
    if (state.blocked != state.blocked_state) {
        LOG_DBG(kLoopName);
        log_printf("blocked changed [%d] => [%d]\n", state.blocked_state, state.blocked);
        state.blocked_state = state.blocked;
        forwarder_status_dirty();
    }
    if (client_context == nullptr && !link_refused) note_plain_link(&plain_noted_us);
    read_partner();
    take_over_partner();
    if (reconnect_request.load() == 1) {
        owe_recent_reports();
        drop_link();
        cancel_connect();
        reconnect_request.store(0);
    }
    if (state.new_partner_ip[0] != '\0' && state.new_partner_port != -1 && link_sock.load() == -1 &&
        state.connecting_fd == -1 && handshake_fd == -1 && !link_refused) {
        start_connect(now);
    }
    state.last_poll_time = static_cast<uint64_t>(now);
}

void report_missing_link(uint64_t now) {
    // Signed: a pass that reads the coarse clock may be a tick behind the
    // fine reading of the last report, which is no gap at all.
    auto since = static_cast<int64_t>(now - state.last_no_link_report_us);
    if (state.last_no_link_report_us != 0 && since <= kNoLinkReportIntervalUs) return;
    if (state.blocked != 1) return;
    LOG_DBG(kLoopName);
    log_printf("udp data but no tcp, report this\n");
    if (box_manager_mailbox_usable()) mbx_notify_partner(state.new_partner_ip);
    state.last_no_link_report_us = now;
}

void keep_released(uint32_t type) {
    const Report up{};
    std::lock_guard<std::mutex> hold(link_close_lock);
    (void)outbox_keep(type, up.data());
}

// The new link starts from the present, every kind of report said at once,
// all-up included. What is still held stays held; and an old link whose
// end the feeder has not seen yet (a lost release behind it) holds on
// there until this link's first report of each kind takes over, which
// without an all-up one would be only when the feeder's heartbeat rule
// drops the old link, seconds later.
void send_present_state() {
    // First of all, that this link gives evidence of held keys: the feeder
    // then lets go of a repeating key the link falls silent on, also
    // before the first evidence of the first hold has gone out.
    keep_released(MSG_KEYS_HELD);
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        keep_recent_offline_locked(monotonic_usec());
    }
    const InputState& input = current_input_state();
    if (std::all_of(input.key_bitmap.begin(), input.key_bitmap.end(), [](uint8_t b) { return b == 0; })) {
        keep_released(MSG_KEYBOARD);
    }
    if (input.consumer_held == 0) keep_released(MSG_CONSUMER);
    if (input.mouse_buttons == 0) keep_released(MSG_MOUSE);
    send_held_input();
}

void link_up(int fd) {
    if (client_context == nullptr) {
        log_printf("plain link to %s:%d (frames in clear)\n", state.new_partner_ip, state.new_partner_port);
    }
    link_sock.store(fd);
    state.link_up_us = monotonic_usec();
    state.try_logged_us = 0;
    forwarder_status_note_link();
    send_present_state();
    flush_link();
}

void secure_link_up() {
    int fd = handshake_fd;
    handshake_fd = -1;
    log_printf("secure link to %s:%d: key %s, %s, %s\n", state.new_partner_ip, state.new_partner_port,
               forwarder_keys.keys[0].name, kSecureProtocolName, secure_cipher_name(&secure_link));
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        reset_frame_reader(&link_reader);
        outbox_use_secure(&secure_link);
    }
    link_up(fd);
}

void handshake_failed(const char* why) {
    forwarder_status_note_handshake_refused();
    log_printf("secure link to %s:%d failed: %s\n", state.new_partner_ip, state.new_partner_port, why);
    end_handshake();
}

int receive_secure(int sock);

void step_handshake() {
    HandshakeStep step;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        step = secure_handshake_step(&secure_link);
    }
    if (step == HandshakeStep::done) {
        secure_link_up();
        // What came with the handshake's end was read with it.
        int sock = link_sock.load();
        bool pending;
        {
            std::lock_guard<std::mutex> hold(link_close_lock);
            pending = secure_pending(&secure_link);
        }
        if (sock != -1 && pending) (void)receive_secure(sock);
    } else if (step == HandshakeStep::failed) {
        char why[128];
        secure_failure_text(&secure_link, why, sizeof why);
        handshake_failed(why);
    }
}

// A keyed forwarder's connection carries nothing before its handshake.
void begin_handshake(int fd, int64_t now) {
    bool started;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        started = secure_start(&secure_link, client_context, fd) == 1;
    }
    if (!started) {
        log_printf("secure link to %s:%d cannot be set up\n", state.new_partner_ip, state.new_partner_port);
        close(fd);
        return;
    }
    handshake_fd = fd;
    handshake_deadline_us = now + kHandshakeLimitUs;
    step_handshake();
}

void finish_connect(bool writable, int64_t now) {
    int fd = state.connecting_fd;
    state.connecting_fd = -1;
    // Out of time: as with a connect that waits, the "connecting try" line
    // is all the log shows, and the next poll tries again.
    if (!writable) {
        close(fd);
        state.connect_retry_us = now + kConnectRetryUs;
        return;
    }
    if (!finish_tcp_connect(fd, state.new_partner_ip, static_cast<uint16_t>(state.new_partner_port))) {
        state.connect_retry_us = now + kConnectRetryUs;
        return;
    }
    if (client_context != nullptr) {
        begin_handshake(fd, now);
    } else {
        link_up(fd);
    }
}

void take_secure_frame(void* context, const InputFrame& frame) {
    forwarder_status_note_frame(monotonic_coarse_usec());
    proc_dec_msg(*static_cast<const int*>(context), frame);
}

// Every whole frame decrypted so far, in order, realigning over bytes
// without a frame start (which an authenticated feeder never sends).
void serve_secure_received(int sock) {
    FramePass pass{};
    take_frames(&link_reader, kLoopName, take_secure_frame, &sock, &pass);
    for (int i = 0; i < pass.realignments; ++i) forwarder_status_note_garbage();
}

// Bytes in view without a frame start never become a frame: all but the
// last three (a frame start may straddle what has arrived) are dropped, as
// the secure receive does. Kept, a peek's worth of them would hide every
// frame behind them until the heartbeat rule rebuilt the link.
void drop_unframed(int sock, uint8_t* peek) {
    long n = recv(sock, peek, kPeekBytes, MSG_PEEK | MSG_DONTWAIT);
    if (n < kFrameBytes || find_frame_start(peek, static_cast<int>(n)) >= 0) return;
    // The peek showed these bytes pending, so this receive does not wait.
    (void)recv(sock, peek, static_cast<size_t>(n - kMagicTailBytes), MSG_DONTWAIT);
}

// The secure link's receive: 1 when the iteration goes on, 0 when the
// link has ended.
int receive_secure(int sock) {
    for (;;) {
        ssize_t n;
        int read_errno;
        bool more;
        {
            std::lock_guard<std::mutex> hold(link_close_lock);
            n = secure_recv(&secure_link, frame_reader_room(&link_reader), frame_reader_room_bytes(link_reader));
            read_errno = errno;
            if (n > 0) link_reader.length += int(n);
            more = n > 0 && secure_pending(&secure_link);
        }
        if (n < 0 && read_errno == EAGAIN) return 1;
        if (n <= 0) {
            LOG_DBG(kLoopName);
            log_printf("connection closed errno[%d]\n", n < 0 ? read_errno : 0);
            drop_failed_link(n < 0 ? read_errno : 0);
            return 0;
        }
        serve_secure_received(sock);
        if (!more) return 1;
    }
}

}  // namespace

const LinkState& current_link_state() { return state; }

void link_view(LinkView* view) {
    view->key_name[0] = '\0';
    view->cipher[0] = '\0';
    bool linked = link_sock.load() != -1;
    if (state.blocked == 1) {
        view->state = "blocked";
    } else if (link_refused) {
        view->state = "refused";
    } else if (state.partner_ip[0] == '\0' || state.partner_port == -1) {
        view->state = "none";
    } else if (!linked) {
        view->state = "connecting";
    } else if (client_context == nullptr) {
        view->state = "plain";
    } else {
        view->state = "secure";
        copy_bounded(view->key_name, forwarder_keys.keys[0].name, sizeof view->key_name);
        std::lock_guard<std::mutex> hold(link_close_lock);
        copy_bounded(view->cipher, secure_cipher_name(&secure_link), sizeof view->cipher);
    }
}

void init_link_state() {
    forget_offline();
    drop_link();
    cancel_connect();
    reconnect_request.store(0);
    state = LinkState{};
    load_forwarder_keys();
}

void control_poll(int64_t now) {
    // A link found dead is rebuilt at once, and a failed connect tried
    // again soon, rather than at the next poll.
    bool retry_due = state.connect_retry_us != 0 && now >= state.connect_retry_us;
    if (state.last_poll_time != 0 && !control_poll_due(now, static_cast<int64_t>(state.last_poll_time)) &&
        !retry_due && reconnect_request.load() == 0)
        return;
    state.connect_retry_us = 0;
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

bool link_deadline_pending() {
    return state.link_held_until_us != 0 || state.connecting_fd != -1 || handshake_fd != -1 || evidence_due_us != 0 ||
           followup_due_us != 0 || change_sent || state.connect_retry_us != 0;
}

void keep_key_evidence() {
    int sock = link_sock.load();
    if (sock == -1) {
        evidence_due_us = followup_due_us = 0;
        change_sent = false;
        return;
    }
    bool held = holds_repeating_key();
    // An idle pass reads no clock.
    if (!held && !change_sent && followup_due_us == 0 && evidence_due_us == 0) return;
    int64_t now = monotonic_usec();
    if (change_sent) {
        followup_step = 0;
        followup_due_us = now + kChangeFollowUpsUs[0];
    }
    change_sent = false;
    // The press itself has just gone out: the first evidence is a gap later.
    if (!held) evidence_due_us = 0;
    else if (evidence_due_us == 0) evidence_due_us = now + kHeldEvidenceGapUs;
    bool evidence_due = held && now >= evidence_due_us;
    bool followup_due = followup_due_us != 0 && now >= followup_due_us;
    // Once the partner has acknowledged every byte, the change has arrived
    // and needs no follow-up: on a sound link none is sent.
    if (followup_due && !evidence_due && tcp_unacknowledged_bytes(sock) == 0) {
        followup_due_us = 0;
        return;
    }
    if (!evidence_due && !followup_due) return;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        (void)outbox_send_signal(sock, held ? MSG_KEYS_HELD : MSG_ALIVE);
    }
    followup_due_us = 0;
    if (followup_due && ++followup_step < kChangeFollowUps) followup_due_us = now + kChangeFollowUpsUs[followup_step];
    if (held) evidence_due_us = now + kHeldEvidenceGapUs;
}

int64_t link_wait_limit_us(int64_t now) {
    int64_t limit = link_hold_left_us(now);
    if (state.connecting_fd != -1) {
        int64_t left = std::max<int64_t>(state.connect_deadline_us - now, 0);
        if (limit < 0 || left < limit) limit = left;
    }
    if (handshake_fd != -1) {
        int64_t left = std::max<int64_t>(handshake_deadline_us - now, 0);
        if (limit < 0 || left < limit) limit = left;
    }
    for (int64_t due : {evidence_due_us, followup_due_us, state.connect_retry_us}) {
        if (due == 0) continue;
        int64_t left = std::max<int64_t>(due - now, 0);
        if (limit < 0 || left < limit) limit = left;
    }
    return limit;
}

int add_link_to_sets(fd_set* read_set, fd_set* write_set, fd_set* except_set, int nfds, int64_t now) {
    if (state.connecting_fd != -1) {
        FD_SET(state.connecting_fd, write_set);
        nfds = std::max(nfds, state.connecting_fd + 1);
    }
    if (handshake_fd != -1) {
        FD_SET(handshake_fd, read_set);
        if (secure_backlog(&secure_link)) FD_SET(handshake_fd, write_set);
        nfds = std::max(nfds, handshake_fd + 1);
    }
    int sock = link_sock.load();
    if (sock == -1) return nfds;
    bool pending;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        pending = outbox_pending() || secure_backlog(&secure_link);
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
        if (writable || now >= state.connect_deadline_us) finish_connect(writable, now);
        return;
    }
    if (handshake_fd != -1) {
        if (FD_ISSET(handshake_fd, write_set)) step_handshake();
        if (handshake_fd != -1 && now >= handshake_deadline_us) handshake_failed("not finished in time");
        return;
    }
    int sock = link_sock.load();
    if (sock != -1 && FD_ISSET(sock, write_set)) flush_link();
}

int receive_from_link(const fd_set* read_set) {
    if (handshake_fd != -1 && FD_ISSET(handshake_fd, read_set)) step_handshake();
    int sock = link_sock.load();
    if (sock == -1 || !FD_ISSET(sock, read_set)) return 1;
    if (client_context != nullptr) return receive_secure(sock);
    int closed_errno = 0;
    InputFrame received;
    uint8_t peek[kPeekBytes];
    switch (receive_frame(sock, kLoopName, peek, &received, &closed_errno, &link_reader.garbage)) {
    case RecvOutcome::frame:
        forwarder_status_note_frame(monotonic_coarse_usec());
        proc_dec_msg(sock, received);
        return 1;
    case RecvOutcome::closed:
        LOG_DBG(kLoopName);
        log_printf("connection closed errno[%d]\n", closed_errno);
        drop_failed_link(closed_errno);
        return 0;
    case RecvOutcome::wait:
        hold_link(kPartialFrameHoldUs);
        return 0;
    case RecvOutcome::not_found:
        forwarder_status_note_garbage();
        drop_unframed(sock, peek);
        hold_link(kNoFrameStartHoldUs);
        return 0;
    case RecvOutcome::realigned:
        forwarder_status_note_garbage();
        return 0;
    default:
        return 0;
    }
}

void forward_report(int64_t now, uint32_t type, const Report& report) {
    if (link_sock.load() == -1) {
        report_missing_link(static_cast<uint64_t>(now));
        if (state.blocked != 1) (void)keep_offline(type, report, true);
        return;
    }
    int kept;
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        kept = outbox_keep(type, report.data());
    }
    if (kept == 0) {
        rebuild_hopeless_link();
        return;
    }
    // Motion alone needs no follow-up: the next motion follows it soon.
    if (keep_offline(type, report, false)) change_sent = true;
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
        sent = secure_link.ssl != nullptr ? secure_flush(&secure_link) : 1;
        if (sent >= 0) sent = outbox_flush(sock);
        send_errno = errno;
    }
    // A full buffer only waits; a socket that has failed is a dead link.
    if (sent >= 0) return;
    LOG_DBG(kLoopName);
    log_printf("connection closed errno[%d]\n", send_errno);
    drop_failed_link(send_errno);
}

void close_link() {
    {
        std::lock_guard<std::mutex> hold(link_close_lock);
        int sock = link_sock.exchange(-1);
        if (sock != -1) close(sock);
        forget_link_locked();
    }
    cancel_connect();
}
