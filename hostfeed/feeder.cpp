// The feeder's main loop: its start, and one pass (control files, the
// held-key rule, one select over the watched descriptors, each served by
// its owner's entry of the dispatch table).
#include "feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "clients.h"
#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "admission.h"
#include "gadget.h"
#include "handshakes.h"
#include "log.h"
#include "loop_wakeup.h"
#include "reception.h"
#include "refusals.h"
#include "sockets.h"
#include "startup.h"
#include "feeder_status.h"
#include "wake.h"

int64_t last_poll_time = 0;

namespace {

constexpr int kHostReportBuffer = 512;

struct LoopState {
    int port = -1;
    int listen_sock = -1;
    int filtering = 0;
    char partner_ip[kLineBuffer] = {};
    char refused_port_text[kLineBuffer] = {};   // last port text logged as no port
    bool refused_port_logged = false;
};

// The signal that asked the feeder to stop; 0 while it runs.
volatile sig_atomic_t stop_signal = 0;

// One bind, never retried here: a port that cannot be bound is tried
// again at the next poll, so the loop (and a stop) never waits on it.
void open_listener(LoopState* state) {
    int fd = open_tcp_server(state->port);
    if (fd < 0) {
        log_printf("no listener on port %d, trying again at the next poll\n", state->port);
        return;
    }
    if (fd >= kSelectWidth) {
        log_printf("listener socket[%d] beyond the select range, closed\n", fd);
        close(fd);
        return;
    }
    // A client that resets between select and accept must not leave the
    // accept waiting; accepted sockets do not inherit this flag.
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    state->listen_sock = fd;
    watch_descriptor(fd, DescriptorOwner::listener);
}

// 0 when the port file cannot be read (the caller pauses a second).
int poll_port_file(LoopState* state) {
    char line[kLineBuffer] = {};
    if (!read_control_line(kPortFile, line)) return 0;
    int port = parse_port(line);
    if (port < 0) {
        // Never bound (0 would be a port nobody can find); said once per text.
        if (!state->refused_port_logged || std::strcmp(line, state->refused_port_text) != 0) {
            log_printf("no port in %s: [%s]\n", kPortFile, line);
            copy_bounded(state->refused_port_text, line, sizeof state->refused_port_text);
            state->refused_port_logged = true;
        }
        return 1;
    }
    state->port = port;
    open_listener(state);
    return 1;
}

void poll_filtering_file(LoopState* state) {
    if (control_file_says(kFilteringFile, "On")) state->filtering = 1;
}

void poll_partner_file(LoopState* state) {
    char line[kLineBuffer] = {};
    (void)read_control_line(kPartnerIpFile, line);
    if (std::strcmp(line, state->partner_ip) == 0) return;
    LOG_DBG("hostfeed");
    log_printf("partner_ip changed [%s] => [%s]\n", state->partner_ip, line);
    if (partner_sock != -1) {
        proc_vhid_client_disconnected(partner_sock);
        partner_sock = -1;
    }
    copy_bounded(state->partner_ip, line, sizeof state->partner_ip);
}

// 0 when the loop is to start over without waiting in select.
int poll_control_files(LoopState* state) {
    if (state->port == -1) {
        if (!poll_port_file(state)) return 0;
    } else if (state->listen_sock == -1) {
        open_listener(state);
    }
    if (!state->filtering) poll_filtering_file(state);
    if (state->filtering) poll_partner_file(state);
    return 1;
}

// Gadget functions made anew are opened again; the new keyboard and mouse
// are read for the host's reports as the old ones were.
void renew_gadgets() {
    for (int fd : {hidg_keyboard_fd, hidg_mouse_fd}) {
        if (renew_gadget_node(fd)) watch_descriptor(fd, DescriptorOwner::gadget);
    }
    (void)renew_gadget_node(hidg_consumer_fd);
}

// One output report from the host: logged, and for the keyboard its lock
// lights passed on to the forwarders when they changed.
void take_host_report(int fd, const char* device, const char* path) {
    uint8_t report[kHostReportBuffer];
    long n = read(fd, report, kHostReportBuffer - 1);
    if (n > 0) {
        // One call, so that the heartbeat thread cannot split the line.
        char bytes[3 * kHostReportBuffer + 1];
        int used = 0;
        for (long i = 0; i < n; ++i) used += std::snprintf(bytes + used, sizeof bytes - size_t(used), " %02x", report[i]);
        bytes[used] = '\0';
        log_printf("recv report from %s :%s\n", device, bytes);
        if (fd == hidg_keyboard_fd && take_host_leds(report, n)) send_host_leds_to_all();
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A gadget that reports readiness it cannot serve would turn the loop
    // into a spin; its host reports are no longer read (writes go on).
    if (n < 0) log_errno("read hidg");
    log_printf("host reports of %s no longer read\n", path);
    unwatch_descriptor(fd);
}

void on_stop_signal(int signal_number) {
    stop_signal = signal_number;
    nudge_main_loop();
}

// A service stop, a reboot or an upgrade must not leave a key or a button
// held on the host: all-zero reports go out, with a bounded wait for a
// host that is slow, stalled or asleep.
int stop_feeder() {
    log_printf("stop on signal %d, releasing keys and buttons\n", static_cast<int>(stop_signal));
    release_holdings_for_stop();
    if (!drain_gadget_output(kStopReleaseWaitMs))
        log_printf("host did not take the releases within %d ms\n", kStopReleaseWaitMs);
    return 0;
}

// Gadgets with reports the host has not taken yet are waited on for
// writability.
int add_gadget_waits(fd_set* writable) {
    FD_ZERO(writable);
    int watched = 0;
    for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) {
        // A press waits for the host to take it: writable again once it has.
        if (!gadget_output_pending(fd) && gadget_press_waiting_since(fd) == 0) continue;
        FD_SET(fd, writable);
        ++watched;
    }
    return watched;
}

// A pause of the loop that a stop signal ends at once, also one that
// lands just before the wait: the handler writes to the wake-up pipe.
void pause_unless_stopped(int timeout_ms) {
    const int64_t end = monotonic_usec() + int64_t(timeout_ms) * 1000;
    for (int64_t now = monotonic_usec(); now < end && stop_signal == 0; now = monotonic_usec()) {
        struct pollfd wakeup = {loop_wakeup_fd(), POLLIN, 0};
        int left_ms = static_cast<int>((end - now + 999) / 1000);
        if (poll(&wakeup, 1, left_ms) > 0) clear_loop_wakeup();
        for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) flush_gadget_output(fd);
    }
}

void serve_writable_gadgets(const fd_set* writable) {
    for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) {
        if (fd >= 0 && FD_ISSET(fd, writable)) gadget_found_writable(fd);
    }
}

// The longest press waiting for the host, or 0.
int64_t oldest_waiting_press() {
    int64_t oldest = 0;
    for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) {
        int64_t since = gadget_press_waiting_since(fd);
        if (since != 0 && (oldest == 0 || since < oldest)) oldest = since;
    }
    return oldest;
}

// The select timeout: a second, or less when a wake check or the held-key
// rule (silence_us, -1 for none) falls due sooner.
struct timeval loop_timeout(int64_t silence_us) {
    int64_t wait_us = 1'000'000;
    if (silence_us >= 0) wait_us = std::min(wait_us, silence_us);
    // No press waiting, as nearly always: no clock read for it.
    int64_t since = oldest_waiting_press();
    if (since != 0) {
        int64_t wake_us = wake_check_in(since, monotonic_usec());
        if (wake_us >= 0) wait_us = std::min(wait_us, wake_us);
    }
    return {static_cast<time_t>(wait_us / 1'000'000), static_cast<suseconds_t>(wait_us % 1'000'000)};
}

// The loop's dispatch: each watched descriptor is served by its owner's
// entry (DescriptorOwner's order).
using DescriptorServer = void (*)(int fd, const LoopState& state);

void serve_nothing(int, const LoopState&) {}

void serve_listener(int fd, const LoopState& state) {
    (void)proc_vhid_client_connecting(fd, state.filtering, state.partner_ip);
}

void serve_handshake_descriptor(int fd, const LoopState& state) {
    serve_handshake_socket(fd, state.filtering, state.partner_ip);
}

void serve_connection_descriptor(int fd, const LoopState& state) {
    (void)serve_connection(fd, state.filtering, state.partner_ip);
}

void serve_gadget(int fd, const LoopState&) {
    if (fd == hidg_keyboard_fd) take_host_report(fd, "KEYBOARD", kKeyboardGadgetPath);
    else if (fd == hidg_mouse_fd) take_host_report(fd, "MOUSE", kMouseGadgetPath);
}

void serve_wakeup(int, const LoopState&) { clear_loop_wakeup(); }

constexpr std::array<DescriptorServer, kDescriptorOwners> kDescriptorServers = {
    serve_nothing, serve_listener, serve_handshake_descriptor, serve_connection_descriptor, serve_gadget, serve_wakeup,
};

void serve_descriptor(int fd, const LoopState& state) {
    kDescriptorServers[static_cast<size_t>(descriptor_owner(fd))](fd, state);
}

// The once-a-second chores: 0 when the loop is to start over without
// waiting in select.
int poll_due(int64_t now, LoopState* state) {
    if (last_poll_time != 0 && !control_poll_due(now, last_poll_time)) return 1;
    note_feeder_plain_link();
    renew_gadgets();
    feeder_status_poll_host(kUdcClassDir);
    if (!poll_control_files(state)) {
        for (int fd : {hidg_keyboard_fd, hidg_mouse_fd, hidg_consumer_fd}) flush_gadget_output(fd);
        pause_unless_stopped(1000);
        return 0;
    }
    last_poll_time = now;
    return 1;
}

// A copy of the watched set taken with what the loop needs to trust it.
struct WaitSet {
    fd_set ready;
    uint32_t generation;
    int width;
};

void copy_watched(WaitSet* wait) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    wait->ready = master_fdset;
    wait->generation = disconnect_generation;
    wait->width = master_fd_width;
}

LoopState loop_state;

}  // namespace

int hostfeed_main(int argc, char** argv) {
    set_up_program_log(argc, argv, "hostfeed");
    (void)log_as_program_user("hostfeed");
    return hostfeed(argc, argv);
}

int hostfeed_start() {
    log_printf("%s(Encoder)\n", "hostfeed");
    gadget_output_from_main_loop();
    // Keys held for a feeder that died (a crash, an OOM kill) are let go at
    // once when the gadgets are there already, not after the start pause:
    // the host repeats a held key meanwhile.
    feeder_status_phase("starting");
    bool released = open_present_hidg(&hidg_keyboard_fd, &hidg_mouse_fd) == 1;
    if (released) {
        open_loop_wakeup();
        (void)open_consumer_hidg(&hidg_consumer_fd);
        force_release_reports();
    }
    sleep_sec(5);
    if (!released) feeder_status_phase("waiting for the gadget");
    open_loop_wakeup();
    open_hidg(&hidg_keyboard_fd, &hidg_mouse_fd);
    (void)open_consumer_hidg(&hidg_consumer_fd);
    if (!released) force_release_reports();
    // The stop signals go to the main thread, whose waits they cut short.
    catch_stop_signals(on_stop_signal);
    Clear_SockTable();
    // The keys are read as root; root is then given up before the
    // listener or any connection (the gadget nodes and the sleeps'
    // loopback wake-up socket, opened above, stay open).
    (void)start_feeder_keys();
    if (drop_to_program_user("hostfeed") == 0) return 0;
    (void)start_thread_without_stop_signals(do_alive_thread_ENC);
    clear_descriptors();
    watch_descriptor(hidg_keyboard_fd, DescriptorOwner::gadget);
    watch_descriptor(hidg_mouse_fd, DescriptorOwner::gadget);
    // Reports kept by other threads (and a stop) wake the wait.
    watch_descriptor(loop_wakeup_fd(), DescriptorOwner::wakeup);
    loop_state = LoopState{};
    feeder_status_phase("serving");
    return 1;
}

int hostfeed_pass() {
    LoopState& state = loop_state;
    if (stop_signal != 0) {
        (void)stop_feeder();
        return 0;
    }
    // Monotonic: a wall clock set back must not hold the polls. Coarse:
    // the polls and the handshakes' limits are a second and more, and
    // a pass per mouse frame must not pay a system call for the time.
    int64_t now = monotonic_coarse_usec();
    // Never sooner than the loop comes back anyway (a second at most):
    // the record's write must not change the loop's pace.
    (void)feeder_status_pass(now, state.port, state.listen_sock != -1);
    expire_handshakes(now);
    report_unlogged_refusals(now);
    if (!poll_due(now, &state)) return 1;

    // Before the wait, and again before serving what it brings: bytes
    // that end a silence past the limit arrive after its release.
    int64_t silence_us = release_silent_keys();
    WaitSet wait;
    copy_watched(&wait);
    struct timeval timeout = loop_timeout(silence_us);
    fd_set writable;
    int writes_waited = add_gadget_waits(&writable);
    // The media gadget is waited on for writes only, outside the set.
    int width = std::clamp(hidg_consumer_fd + 1, wait.width, kSelectWidth);
    int n = select(width, &wait.ready, writes_waited > 0 ? &writable : nullptr, nullptr, &timeout);
    if (n < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN) return 1;
        // The heartbeat thread closed a connection after the copy.
        if (err == EBADF && wait.generation != disconnect_generation) return 1;
        errno = err;
        log_errno("select");
        return 0;
    }
    if (n > 0 && writes_waited > 0) serve_writable_gadgets(&writable);
    // After the writable gadgets: a host that has just taken the press
    // is awake.
    int64_t press_since = oldest_waiting_press();
    if (press_since != 0) (void)wake_host_for_press(kUdcClassDir, press_since, monotonic_usec());
    if (n == 0) return 1;
    (void)release_silent_keys();
    for (int fd = 0; fd < width; ++fd) {
        if (FD_ISSET(fd, &wait.ready)) serve_descriptor(fd, state);
    }
    return 1;
}

int hostfeed(int, char**) {
    if (!hostfeed_start()) return 1;
    while (hostfeed_pass() == 1) {
    }
    return 0;
}
