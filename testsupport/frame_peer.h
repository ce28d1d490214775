#pragma once
// The other program of the pair, played by a test inside a box: it speaks
// raw 16-byte frames on a TCP connection, either as the feeder (listens and
// accepts the forwarder's link) or as a forwarder (connects to the feeder),
// and reads the frames the program under test sends back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "frames.h"
#include "testbed.h"

namespace testsupport {

using Millis = std::chrono::milliseconds;

// Listening socket on ip:port inside the box's network namespace, or -1.
// A non-zero receive_buffer is set before listening (accepted sockets
// inherit it). A listener on "0.0.0.0" also holds the port against the
// program under test. A backlog of 0 queues one connection: a second
// connect then goes unanswered until it is accepted (SYNs are dropped).
int listen_in_box(testbed::Box& box, const std::string& ip, uint16_t port, int receive_buffer = 0, int backlog = 8);
// Next connection on the listener within the timeout, or -1.
int accept_within(int listener, Millis timeout, std::string* local_ip = nullptr);
// A TCP socket created inside the box's network namespace, bound to
// source_ip (any when empty) and connected to dest_ip:port within the
// timeout, with TCP_NODELAY as asked. Blocking once connected; -1 on
// failure.
int connect_in_box(testbed::Box& box, const std::string& source_ip, const std::string& dest_ip, uint16_t port,
                   bool nodelay, Millis timeout);
// True when the peer ends the stream within the timeout (data before the
// end is discarded).
bool closed_within(int fd, Millis timeout);

// The next `count` frames other than MSG_ALIVE and MSG_KEYS_HELD (the
// signs of life, which say no change) on fd, read a frame at a
// time so that nothing behind them is taken; fewer when the timeout passes
// or the peer closes first.
std::vector<InputFrame> read_report_frames(int fd, size_t count, Millis timeout);

bool send_bytes(int fd, const void* data, size_t length);
bool send_frame_of(int fd, uint32_t type, const Bytes& payload = {});

// Frames read off a connection as whole 16-byte frames, in arrival order.
// Heartbeats (MSG_ALIVE) and the evidence of held keys (MSG_KEYS_HELD) are
// counted, every other frame is kept. One thread
// reads; the counters may be looked at from any.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // Reads until `count` frames other than MSG_ALIVE have arrived or the
    // timeout passes; returns the kept frames and forgets them.
    std::vector<InputFrame> reports(size_t count, Millis timeout);
    // Reads whatever comes within the window; returns the kept frames.
    std::vector<InputFrame> drain(Millis window);
    // Waits at most timeout for bytes and takes what came; false when
    // nothing came or the peer has closed.
    bool read_some(Millis timeout);
    // The kept frames so far, left in place.
    std::vector<InputFrame> kept();
    int alive_frames() const { return alive_; }
    int held_frames() const { return held_; }
    bool peer_closed() const { return closed_; }
    // monotonic_usec() when the end of the stream was seen.
    int64_t closed_at_us() const { return closed_at_us_; }

private:
    std::vector<InputFrame> take_kept();
    int fd_;
    std::string pending_;
    std::mutex kept_mutex_;
    std::vector<InputFrame> kept_;
    std::atomic<int> alive_{0};
    std::atomic<int> held_{0};
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> closed_at_us_{0};
};

// One forwarder connection from `source` inside the box. A reader thread
// counts the feeder's heartbeats and notices when the feeder closes.
class Forwarder {
public:
    static constexpr uint16_t kDefaultPort = 5000;
    Forwarder(testbed::Box& box, const std::string& source, uint16_t port = kDefaultPort);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const Bytes& bytes);
    bool send_frame(uint32_t type, const Bytes& payload = {}) { return send(frame_bytes(type, payload)); }
    void close_now();

    int alive_frames() const { return reader_.alive_frames(); }
    // The frames other than heartbeats the feeder has sent, in order (the
    // host's lock lights).
    std::vector<InputFrame> other_frames() { return reader_.kept(); }
    bool wait_other_frames(size_t count, Millis timeout);
    bool closed_by_feeder() const { return reader_.peer_closed(); }
    int64_t closed_at_us() const { return reader_.closed_at_us(); }
    bool wait_closed(Millis timeout);
    // The local port of the connection (the feeder logs it).
    uint16_t local_port() const { return local_port_; }

private:
    void stop_reading();
    int fd_ = -1;
    uint16_t local_port_ = 0;
    FrameReader reader_;
    std::atomic<bool> stop_{false};
    std::thread reading_;
};

}  // namespace testsupport
