#pragma once
// The partner side of the forwarder's main loop: the control poll over the
// box manager's files, the link socket in the select sets, taking frames
// off the link, and putting the built reports on it.
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "input.h"

constexpr int kPartnerTextBytes = 128;
constexpr int64_t kNoLinkReportIntervalUs = 3'000'000;
// A link whose pending bytes cannot make a frame stays readable; it is left
// out of select this long rather than served in a tight loop (longer when
// the bytes hold no frame start, whose every pass is logged).
constexpr int64_t kPartialFrameHoldUs = 20'000;
constexpr int64_t kNoFrameStartHoldUs = 100'000;

// Shared with the heartbeat thread, one word each.
extern std::atomic<int> link_sock;           // -1: no link
extern std::atomic<int> reconnect_request;   // set by the heartbeat, cleared by the poll
// Held by the heartbeat for each of its sends on the link and by the main
// thread while it closes the link: a descriptor number that has just been
// closed can at once be reused (by the next link, a device, the log file),
// and a heartbeat must never be sent into whatever now holds it.
extern std::mutex link_close_lock;

struct LinkState {
    int blocked_state = -1;              // -1 until the first poll
    uint64_t last_poll_time = 0;
    char partner_ip[kPartnerTextBytes] = {};
    char new_partner_ip[kPartnerTextBytes] = {};
    int32_t partner_port = -1;
    int32_t new_partner_port = -1;
    int blocked = 0;
    uint64_t last_no_link_report_us = 0;
    int64_t link_held_until_us = 0;      // CLOCK_MONOTONIC; 0 = the link is not held
};

const LinkState& current_link_state();
// The start state of the link; any open link is closed.
void init_link_state();

// Runs the control poll when a second has passed since the last one. A
// (re)connect in it can hold the caller up to connect_to_tcpserver's
// five seconds.
void control_poll(int64_t now);
// Adds the link unless it is held out of select at now_us (CLOCK_MONOTONIC).
int add_link_to_sets(fd_set* read_set, fd_set* except_set, int nfds, int64_t now_us);
// Microseconds until a held link returns to select, or -1 when it is not held.
int64_t link_hold_left_us(int64_t now_us);
// Takes at most one frame off the link when it is readable. Returns 1 when
// the iteration goes on to its report step, 0 when it ends here.
int receive_from_link(const fd_set* read_set);
// Sends one finished report as a frame of the given type, or applies the
// no-link rule. After a failed send the link is gone, so the iteration's
// later reports are dropped with it; a failed send also pauses the caller
// one second.
void forward_report(int64_t now, uint32_t type, const Report& report);
void close_link();
