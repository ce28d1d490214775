// The feeder in a box of its own (feeder_box.h), and the clean-run
// check every program under test ends with: no sanitizer report, still
// running, with its output and log shown otherwise.
#include "feeder_box.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "frame_peer.h"
#include "isolation.h"
#include "log_reader.h"

namespace testsupport {

::testing::AssertionResult clean_run(testbed::Box& box, const testbed::Proc& proc, const std::string& log_path) {
    // Checked before liveness, so a program that a sanitizer brought down is reported with the
    // sanitizer's text and not merely as ended.
    std::string report = sanitizer_report(proc.stderr_path);
    if (!report.empty()) return ::testing::AssertionFailure() << "sanitizer report:\n" << report;
    if (!process_running(proc.pid)) {
        return ::testing::AssertionFailure() << "the program has ended\n"
                                             << read_whole_file(proc.stderr_path) << "\n"
                                             << box.read_file(log_path);
    }
    return ::testing::AssertionSuccess();
}

std::unique_ptr<Feeder> Feeder::start(const Options& options) {
    std::unique_ptr<Feeder> feeder(new Feeder());
    testbed::BoxOptions box_options;
    box_options.name = "feeder";
    box_options.gadgets_present = options.gadgets_present;
    feeder->box_ = testbed::Box::create(box_options);
    if (!feeder->box_) return nullptr;
    // A gadget made by an older set-up: no media and system keys function.
    if (!options.media_gadget && !feeder->box_->devices().set_gadget_present(2, false)) return nullptr;
    if (!options.port_file.empty()) feeder->box_->write_file("/tmp/.vhid_port", options.port_file + "\n");
    feeder->proc_ = feeder->box_->spawn({HOSTFEED_BIN});
    if (feeder->proc_.pid < 0) return nullptr;
    return feeder;
}

std::unique_ptr<Feeder> Feeder::start_listening(const Options& options) {
    auto feeder = start(options);
    // The feeder's own pause is added to the allowance: 5000 + 5000 ms in all.
    if (feeder && !feeder->wait_listening(kPort, kStartPause + Millis(5000))) return nullptr;
    if (feeder) {
        feeder->devices().take_reports(0, 1, Millis(1000));
        feeder->devices().take_reports(1, 1, Millis(1000));
        // The Consumer and the System report of nothing held.
        if (options.media_gadget) feeder->devices().take_reports(2, 2, Millis(1000));
    }
    return feeder;
}

Feeder::~Feeder() {
    // start() also drops half-built feeders, and then there may be no box or no process to stop.
    if (!box_) return;
    // Ended before its standard error is read, so that nothing is added to it after the check.
    if (proc_.pid > 0) box_->stop(proc_, 9);
    std::string report = sanitizer_report(proc_.stderr_path);
    if (!report.empty()) ADD_FAILURE() << "hostfeed stderr:\n" << report;
}

std::string Feeder::log() { return program_log(*box_, "hostfeed"); }

bool Feeder::wait_log(const std::string& text, Millis timeout, size_t count) {
    return wait_for_count([&] { return log(); }, text, count, timeout);
}

bool Feeder::listening(uint16_t port) {
    // The net directory of a process shows that process's network namespace, so the box's sockets
    // can be read without entering it. This table lists IPv4 sockets only.
    std::ifstream tcp("/proc/" + std::to_string(box_->ns_pid()) + "/net/tcp");
    char wanted[8];
    // The table gives ports as four upper-case hex digits: 5000 is looked for as "1388" at the end
    // of "00000000:1388".
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::string line;
    // Drops the line of column titles.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; without this test an established connection on the same local port
        // would match too.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == wanted) return true;
    }
    return false;
}

bool Feeder::wait_listening(uint16_t port, Millis timeout) {
    return wait_until([&] { return listening(port); }, timeout);
}

std::vector<Feeder::Notification> Feeder::take_notifications() { return take_mailbox6(*box_); }

int Feeder::hold_port(uint16_t port) { return listen_in_box(*box_, "0.0.0.0", port); }

bool Feeder::running() { return process_running(proc_.pid); }

int Feeder::stop(int sig, Millis timeout) { return box_->stop(proc_, sig, timeout); }

bool Feeder::restart() {
    proc_ = box_->spawn({HOSTFEED_BIN});
    return proc_.pid > 0;
}

long Feeder::cpu_ticks() {
    std::string text = read_whole_file("/proc/" + std::to_string(proc_.pid) + "/stat");
    size_t paren = text.rfind(')');
    // A process that is gone leaves no text to parse and gives -1, which callers must tell apart
    // from a tick count.
    if (paren == std::string::npos || paren + 2 > text.size()) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long ticks = 0;
    // Fields 14-17 of the whole line: utime, stime, cutime, cstime.
    for (int index = 3; index <= 17 && fields >> field; ++index) {
        if (index >= 14) ticks += std::atol(field.c_str());
    }
    return ticks;
}

void FeederWithForwarder::SetUp() {
    feeder_ = Feeder::start_listening();
    ASSERT_TRUE(feeder_);
    forwarder_ = std::make_unique<Forwarder>(feeder_->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder_->connected());
}

}  // namespace testsupport
