#include "evtunnel.h"

#include <signal.h>
#include <sys/select.h>

#include <cerrno>

#include "clock.h"
#include "heartbeat.h"
#include "input.h"
#include "link.h"
#include "log.h"
#include "startup.h"

namespace {

// The time of the current iteration, for the no-link rule of the reports
// that its steps finish.
int64_t iteration_now = 0;

// The signal that asked the forwarder to stop; 0 while it runs.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// The stop signals cut the main loop's select short; the heartbeat never
// takes them.
void start_heartbeat_thread() {
    catch_stop_signals(on_stop_signal);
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
// link comes back to select when its hold ends.
struct timeval select_timeout(int64_t now_us) {
    int64_t wait_us = reports_pending() ? 0 : 1'000'000;
    int64_t held_us = link_hold_left_us(now_us);
    if (held_us >= 0 && held_us < wait_us) wait_us = held_us;
    struct timeval timeout = {static_cast<time_t>(wait_us / 1'000'000),
                              static_cast<suseconds_t>(wait_us % 1'000'000)};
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
    evtunnel(argc, argv);
    return 0;
}

int evtunnel(int, char**) {
    log_printf("%s(Decoder)\n", "evtunnel");
    build_reverse_keymap();
    init_link_state();
    set_report_sink(forward_to_link);
    start_heartbeat_thread();

    fd_set read_set;
    fd_set except_set;
    for (;;) {
        if (stop_signal != 0) {
            stop_forwarder();
            return 0;
        }
        iteration_now = get_time_usec();
        control_poll(iteration_now);
        int64_t now_us = monotonic_usec();
        sweep_absent_devices(now_us);

        FD_ZERO(&read_set);
        FD_ZERO(&except_set);
        int nfds = add_devices_to_sets(&read_set, &except_set, 0);
        nfds = add_link_to_sets(&read_set, &except_set, nfds, now_us);

        struct timeval timeout = select_timeout(now_us);
        int ready = select(nfds, &read_set, nullptr, &except_set, &timeout);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            exit_loop();
            return 0;
        }
        // A timeout reads nothing, but may still owe the reports of an
        // iteration that ended before its report step.
        if (ready > 0) {
            serve_ready_devices(&read_set, &except_set);
            if (receive_from_link(&read_set) == 0) continue;
        }
        finish_reports();
    }
}
