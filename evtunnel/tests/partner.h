#pragma once
#include "isolation.h"
// The forwarder's partner, played by a test: a TCP listener inside a box's
// network namespace that reads and writes raw frames, and a reader of the
// box's mailbox 6.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame.h"
#include "testbed.h"

namespace evtunnel_test {

using Millis = std::chrono::milliseconds;

// Listening socket on ip:port inside the box's network namespace, or -1.
// A non-zero receive_buffer is set before listening (accepted sockets
// inherit it).
int listen_in_box(testbed::Box& box, const std::string& ip, uint16_t port, int receive_buffer = 0);
// Next connection on the listener within the timeout, or -1.
int accept_within(int listener, Millis timeout, std::string* local_ip = nullptr);
// True when the peer ends the stream within the timeout (data before the
// end is discarded).
bool closed_within(int fd, Millis timeout);

// Frames read off a connection, with the partner's own handling of the
// stream: whole 16-byte frames, kept in arrival order.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // Reads until `count` frames other than MSG_ALIVE have arrived or the
    // timeout passes; returns them (heartbeats are counted, not returned).
    std::vector<InputFrame> reports(size_t count, Millis timeout);
    // Reads whatever comes within the window; returns the reports.
    std::vector<InputFrame> drain(Millis window);
    int alive_frames() const { return alive_; }
    bool peer_closed() const { return closed_; }

private:
    bool read_some(Millis timeout);
    int fd_;
    std::string pending_;
    std::vector<InputFrame> reports_;
    int alive_ = 0;
    bool closed_ = false;
};

bool send_bytes(int fd, const void* data, size_t length);
bool send_frame_of(int fd, uint32_t type, const std::vector<uint8_t>& payload = {});
InputFrame frame_of(uint32_t type, const std::vector<uint8_t>& payload);
std::string hex(const InputFrame& frame);

// Messages taken off the box's mailbox 6 (each message's text).
std::vector<std::string> take_mailbox6(testbed::Box& box);

// The program is still running and its error output holds no sanitizer
// report; otherwise the failure says why, with the log.
::testing::AssertionResult clean_run(testbed::Box& box, const testbed::Proc& proc, const std::string& log_path);

// Polls cond until it holds or the timeout passes.
int occurrences(const std::string& text, const std::string& what);

}  // namespace evtunnel_test
