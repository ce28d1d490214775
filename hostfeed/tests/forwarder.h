#pragma once
#include "isolation.h"
// End-to-end helpers: the feeder started in a box, and forwarders played by
// the test (raw frames from chosen source addresses inside the box).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "testbed.h"

namespace hostfeed_e2e {

using Millis = std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 5000;
// The feeder pauses five seconds before it does anything.
constexpr Millis kStartPause{5000};

int64_t monotonic_us();
size_t occurrences(const std::string& text, const std::string& what);
Bytes frame_bytes(uint32_t type, const Bytes& payload = Bytes(8, 0));
std::string hex(const Bytes& bytes);

// A box with the feeder running in it under the name "hostfeed".
class Feeder {
public:
    // Control files are written before the program starts; a missing port
    // leaves "/tmp/.vhid_port" absent.
    struct Options {
        std::string port_file = std::to_string(kPort);
        bool gadgets_present = true;
    };
    static std::unique_ptr<Feeder> start(const Options& options);
    static std::unique_ptr<Feeder> start() { return start(Options{}); }
    // Started with the usual port, once it listens (nullptr otherwise). The
    // all-zero reports of its start are taken off the host's record.
    static std::unique_ptr<Feeder> start_listening();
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
    struct Notification {
        int64_t t_us;
        std::string text;
    };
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

// Takes mailbox 6 messages off as they arrive, in a thread of its own
// inside the box's IPC namespace, so that their arrival times are exact to
// about a millisecond.
class MailboxWatcher {
public:
    explicit MailboxWatcher(testbed::Box& box);
    ~MailboxWatcher();
    std::vector<Feeder::Notification> taken();

private:
    std::mutex mu_;
    std::vector<Feeder::Notification> taken_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One forwarder connection from `source` inside the box. A reader thread
// counts the feeder's heartbeats and notices when the feeder closes.
class Forwarder {
public:
    Forwarder(testbed::Box& box, const std::string& source, uint16_t port = kPort);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const Bytes& bytes);
    bool send_frame(uint32_t type, const Bytes& payload = Bytes(8, 0)) { return send(frame_bytes(type, payload)); }
    void close_now();

    int alive_frames() const { return alive_; }
    // The frames other than heartbeats the feeder has sent, in order
    // (the host's lock lights).
    std::vector<Bytes> other_frames();
    bool wait_other_frames(size_t count, Millis timeout);
    bool closed_by_feeder() const { return closed_; }
    int64_t closed_at_us() const { return closed_at_us_; }
    bool wait_closed(Millis timeout);
    // The local port of the connection (the feeder logs it).
    uint16_t local_port() const { return local_port_; }

private:
    void read_loop();
    int fd_ = -1;
    uint16_t local_port_ = 0;
    std::atomic<int> alive_{0};
    std::mutex frames_mu_;
    std::vector<Bytes> other_frames_;
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> closed_at_us_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace hostfeed_e2e
