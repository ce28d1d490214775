#pragma once
// The partner side of the forwarder's main loop: the control poll over the
// box manager's files, the link socket in the select sets, taking frames
// off the link, and putting the built reports on it.
//
// The loop never waits on the link: a connect runs in the background
// (watched by the loop, with connect_to_tcpserver's time limit and log
// lines), a host name is looked up off the loop, and reports go through
// the outbox (outbox.h), which keeps what the socket cannot take now.
#include <sys/select.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "input.h"
#include "keys.h"

constexpr int kPartnerTextBytes = 128;
// A connect is given up after this long and, like one that failed, tried
// again kConnectRetryUs later (not at the next poll), so a link is back
// within a second of the network's return: a LAN or a VPN answers a SYN
// in far less; a slower path would need the longer limit back.
constexpr int64_t kLinkConnectLimitUs = 600'000;
constexpr int64_t kConnectRetryUs = 200'000;
constexpr int64_t kConnectTryLogIntervalUs = 5'000'000;
// The follow-up frames of a key, button or media change while the partner
// has not acknowledged it, each this long after the one before (10, 20,
// 40, 80, 140 and 200 ms after the change): the sooner a segment follows a
// lost one, the sooner its acknowledgement has the loss found, and a
// retransmission lost in its turn is found lost from a later one's.
constexpr int kChangeFollowUps = 6;
constexpr std::array<int64_t, kChangeFollowUps> kChangeFollowUpsUs = {10'000, 10'000, 20'000, 40'000, 60'000, 60'000};
// Reports made while there is no link, and those sent on a link the
// heartbeat rule then finds dead, are kept this long, at most
// kOfflineReports of them (motion alone is not kept), and the new link
// carries them before the present state: what the user typed just before
// it came up is not lost, and nothing older is played.
constexpr int64_t kOfflineKeptUs = 1'000'000;
constexpr int kOfflineReports = 64;
constexpr int64_t kNoLinkReportIntervalUs = 3'000'000;
// A link whose pending bytes cannot make a frame stays readable; it is left
// out of select this long rather than served in a tight loop (longer when
// the bytes hold no frame start, whose every pass is logged).
constexpr int64_t kPartialFrameHoldUs = 20'000;
constexpr int64_t kNoFrameStartHoldUs = 100'000;

// Shared with the heartbeat thread, one word each.
extern std::atomic<int> link_sock;           // -1: no link
extern std::atomic<int> reconnect_request;   // set by the heartbeat, cleared by the poll
// Held for every use of the outbox (outbox.h) and while the link is
// closed: a descriptor number that has just been closed can at once be
// reused (by the next link, a device, the log file), and no send may land
// in whatever now holds it.
extern std::mutex link_close_lock;

// Every time here is CLOCK_MONOTONIC microseconds: a wall clock set back
// (a board whose clock is corrected at boot) must not stop the polls.
struct LinkState {
    int blocked_state = -1;              // -1 until the first poll
    uint64_t last_poll_time = 0;         // 0: never polled
    char partner_ip[kPartnerTextBytes] = {};
    char new_partner_ip[kPartnerTextBytes] = {};
    int32_t partner_port = -1;
    int32_t new_partner_port = -1;
    int blocked = 0;
    uint64_t last_no_link_report_us = 0; // 0: none since the link last carried reports
    int64_t link_held_until_us = 0;      // 0: the link is not held
    int connecting_fd = -1;              // a connect under way, or -1
    int64_t connect_deadline_us = 0;
    int64_t connect_retry_us = 0;        // 0: no retry due before the next poll
    // When a "connecting try" line was last logged; 0: the next try is
    // logged (none yet, or a link or a new partner since).
    int64_t try_logged_us = 0;
    int64_t link_up_us = 0;   // when the last link came up (CLOCK_MONOTONIC)
};

const LinkState& current_link_state();

// What the status record shows of the link (main thread): its state word
// (none: no partner set; blocked; refused: no key to link with and no
// plain opt-in, or several keys; connecting: no link yet or any more;
// plain; secure), the key's name and the cipher on a secure link.
constexpr int kCipherNameBytes = 64;
struct LinkView {
    const char* state;
    char key_name[kKeyNameBytes];
    char cipher[kCipherNameBytes];
};
void link_view(LinkView* view);
// The start state of the link; any open link or connect is closed.
void init_link_state();

// Runs the control poll when a second has passed since the last one. A
// (re)connect it starts goes on in the background.
void control_poll(int64_t now);
// Adds the link for reading (unless it is held out of select at now), and
// for writing while the outbox keeps frames for it or a connect is under
// way. Returns the raised descriptor count.
int add_link_to_sets(fd_set* read_set, fd_set* write_set, fd_set* except_set, int nfds, int64_t now);
// Microseconds until the loop must look at the link again without any
// readiness (a held link's return, a connect's time limit), or -1.
int64_t link_wait_limit_us(int64_t now);
// Microseconds until a held link returns to select, or -1 when it is not held.
int64_t link_hold_left_us(int64_t now);
// Whether the link has a deadline of its own running: a hold, a connect
// or a handshake under way, the next evidence of a held key or follow-up
// of a change, or a connect to try again.
bool link_deadline_pending();
// While a key the host repeats is held (holds_repeating_key) on a link, a
// MSG_KEYS_HELD every kHeldEvidenceGapUs after the press, so the feeder
// can tell a held key from a stalled link; and 30, 90 and 200 ms after
// each key, button or media change a small frame (that, or a heartbeat
// when no such key is held), so a change is never the last segment in
// flight: a lost last segment waits for the retransmission timer (200 ms
// and more on Linux), one with a segment behind it is repaired from that
// segment's acknowledgement within a round trip or two. Nothing while
// idle. Called once a pass, after the pass's reports have been flushed.
void keep_key_evidence();
// A connect under way that has become writable, or has run out of time,
// is finished; a link that has become writable is flushed. A link that
// comes up first sends what is held now (input.h).
void serve_link_writable(const fd_set* write_set, int64_t now);
// Takes at most one frame off the link when it is readable. Returns 1 when
// the iteration goes on to its report step, 0 when it ends here.
int receive_from_link(const fd_set* read_set);
// Keeps one finished report for the link, or applies the no-link rule.
void forward_report(int64_t now, uint32_t type, const Report& report);
// Sends what the outbox keeps, as far as the socket takes it now; a socket
// that has failed drops the link.
void flush_link();
// Closes the link (discarding what it had not sent) and any connect.
void close_link();
