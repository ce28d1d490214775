#include "evtunnel.h"

#include <signal.h>
#include <sys/select.h>

#include <cerrno>

#include "clock.h"
#include "devices.h"
#include "heartbeat.h"
#include "input.h"
#include "link.h"
#include "log.h"
#include "startup.h"
#include "forwarder_status.h"

namespace {

// The time of the current iteration (CLOCK_MONOTONIC), for the no-link
// rule of the reports that its steps finish.
int64_t iteration_now = 0;

// The signal that asked the forwarder to stop; 0 while it runs.
volatile sig_atomic_t stop_signal = 0;
// The main thread's signal mask inside its wait: the stop signals are
// blocked everywhere else, so one that comes just before the wait still
// ends it at once.
sigset_t wait_mask;

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// The stop signals cut the main loop's wait short; the heartbeat never
// takes them.
void start_heartbeat_thread() {
    catch_stop_signals(on_stop_signal);
    hold_stop_signals(&wait_mask);
    // Without the heartbeat the link still works; only silent partners go
    // unnoticed, so a failure here does not stop the forwarder.
    (void)start_thread_without_stop_signals(do_alive_thread_DEC);
}

// A stop closes the link at once, so the feeder drops the connection and
// releases what this side held rather than waiting for the heartbeat.
void stop_forwarder() {
    log_printf("stop on signal %d, closing the link\n", static_cast<int>(stop_signal));
    close_link();
    close_all_devices();
}

void forward_to_link(uint32_t type, const Report& report) { forward_report(iteration_now, type, report); }

// A change still unsent must not wait a second for the next event; a held
// link comes back to select, and a connect meets its time limit, on time.
struct timespec wait_timeout(int64_t now) {
    int64_t wait_us = reports_pending() ? 0 : 1'000'000;
    int64_t link_us = link_wait_limit_us(now);
    if (link_us >= 0 && link_us < wait_us) wait_us = link_us;

    struct timespec timeout = {static_cast<time_t>(wait_us / 1'000'000),
                               static_cast<long>(wait_us % 1'000'000) * 1000};
    return timeout;
}

void exit_loop() {
    log_errno("select");
    close_link();
    close_all_devices();
}

}  // namespace

int evtunnel_main(int argc, char** argv) {
    set_up_program_log(argc, argv, "evtunnel");
    (void)log_as_program_user("evtunnel");
    return evtunnel(argc, argv);
}

int evtunnel_start() {
    log_printf("%s(Decoder)\n", "evtunnel");
    init_link_state();
    // The key is read: root is given up before any socket or device.
    if (drop_to_program_user("evtunnel") == 0) return 0;
    set_report_sink(forward_to_link);
    start_heartbeat_thread();
    return 1;
}

int evtunnel_pass() {
    if (stop_signal != 0) {
        stop_forwarder();
        return 0;
    }
    // The polls, the sweep and the no-link rule count a quarter second and
    // more, for which the clock's last tick will do and costs no system
    // call; a hold, a connect or a handshake under way sets the wait's
    // length, and that takes the fine clock its deadline was set by.
    iteration_now = link_deadline_pending() ? monotonic_usec() : monotonic_coarse_usec();
    // When the loop comes back anyway (a second at most): the record's
    // write must not change the loop's pace.
    (void)forwarder_status_pass(iteration_now);
    control_poll(iteration_now);
    sweep_absent_devices(iteration_now);

    fd_set read_set;
    fd_set write_set;
    fd_set except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    int nfds = add_devices_to_sets(&read_set, &except_set, 0);
    nfds = add_link_to_sets(&read_set, &write_set, &except_set, nfds, iteration_now);

    struct timespec timeout = wait_timeout(iteration_now);
    int ready = pselect(nfds, &read_set, &write_set, &except_set, &timeout, &wait_mask);
    if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN) return 1;
        exit_loop();
        return 0;
    }
    // A connect's time limit passes without any readiness; only a connect
    // under way needs the time after the wait, so a pass that forwards
    // input reads the clock once.
    serve_link_writable(&write_set, current_link_state().connecting_fd != -1 ? monotonic_usec() : iteration_now);
    // A timeout reads nothing, but may still owe the reports of an
    // iteration that ended before its report step.
    if (ready > 0) {
        serve_ready_devices(&read_set, &except_set);
        if (receive_from_link(&read_set) == 0) {
            flush_link();
            keep_key_evidence();
            return 1;
        }
    }
    finish_reports();
    // What this pass made leaves in one send.
    flush_link();
    keep_key_evidence();
    return 1;
}

int evtunnel(int, char**) {
    if (!evtunnel_start()) return 1;
    while (evtunnel_pass() == 1) {
    }
    return 0;
}
