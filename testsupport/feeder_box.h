#pragma once
// The feeder started in a box of its own, for the tests that play its
// forwarders (frame_peer.h), and the check that a program under test ran
// cleanly.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "box_program.h"
#include "frame_peer.h"
#include "frames.h"
#include "testbed.h"

namespace testsupport {

// The bytes of each report the host took, in order.
inline std::vector<Bytes> bytes_of(const std::vector<testbed::GadgetReport>& reports) {
    std::vector<Bytes> all;
    for (const auto& r : reports) all.push_back(r.bytes);
    return all;
}

// The program is still running and its error output holds no sanitizer
// report; otherwise the failure says why, with the log.
::testing::AssertionResult clean_run(testbed::Box& box, const testbed::Proc& proc, const std::string& log_path);

// A box with the feeder running in it under the name "hostfeed".
class Feeder {
public:
    using Millis = std::chrono::milliseconds;
    using Notification = MailboxMessage;
    static constexpr uint16_t kPort = 5000;
    // The feeder pauses five seconds before it does anything.
    static constexpr Millis kStartPause{5000};

    // Control files are written before the program starts; a missing port
    // leaves "/tmp/.vhid_port" absent.
    struct Options {
        std::string port_file = std::to_string(kPort);
        bool gadgets_present = true;
        bool media_gadget = true;   // false: /dev/hidg2 absent throughout
    };
    static std::unique_ptr<Feeder> start(const Options& options);
    static std::unique_ptr<Feeder> start() { return start(Options{}); }
    // Started with the usual port, once it listens (nullptr otherwise). The
    // all-zero reports of its start are taken off the host's record.
    static std::unique_ptr<Feeder> start_listening(const Options& options);
    static std::unique_ptr<Feeder> start_listening() { return start_listening(Options{}); }
    ~Feeder();

    testbed::Box& box() { return *box_; }
    testbed::DeviceClient& devices() { return box_->devices(); }
    // The whole log, older generations first.
    std::string log();
    bool wait_log(const std::string& text, Millis timeout, size_t count = 1);
    // Whether a socket inside the box listens on the port.
    bool listening(uint16_t port);
    bool wait_listening(uint16_t port, Millis timeout);
    // Mailbox 6 messages taken so far, with their arrival times.
    std::vector<Notification> take_notifications();
    bool running();
    // Sends sig and waits for the feeder to end: its wait status, or -1.
    int stop(int sig, Millis timeout = Millis(3000));
    // Starts the feeder again in the same box (after stop).
    bool restart();
    // CPU time the feeder and its reaped children (gzip) have used, in
    // clock ticks.
    long cpu_ticks();
    // A listening socket on the port inside the box (holding it), or -1.
    int hold_port(uint16_t port);

private:
    std::unique_ptr<testbed::Box> box_;
    testbed::Proc proc_;
};

// A test that starts with the feeder listening and one forwarder
// connected to it from 127.0.0.1.
class FeederWithForwarder : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<Feeder> feeder_;
    std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace testsupport
