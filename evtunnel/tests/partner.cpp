/*
 * Plays the far end of the forwarder's link for tests and checks on the program afterwards. A
 * connection starts with listen_in_box and accept_within, and FrameReader then turns its byte
 * stream into frames. Both reports() and drain() loop over read_some(), so part of a frame left in
 * pending_ by one call is completed by a later one, and each hands out reports_ and leaves it
 * empty. Descriptors are plain ints that nothing here closes once they are returned, so they
 * belong to the caller. The other helpers build and send frames, empty a message queue and judge a
 * process by /proc and its error output.
 */
#include "partner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace evtunnel_test {

namespace {

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one to count from. In "42 (a b) S 1" end[1] is the space and end[2] the state letter S.
    const char* end = std::strrchr(buf, ')');
    return n > 0 && end != nullptr && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

}  // namespace

int listen_in_box(testbed::Box& box, const std::string& ip, uint16_t port, int receive_buffer) {
    int result = -1;
    // A socket stays in the network namespace it was created in, so the descriptor still works
    // after the lambda. A return inside the lambda leaves only the lambda; result is set last, so
    // a failed step yields -1.
    box.in_namespace("net", [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

int accept_within(int listener, Millis timeout, std::string* local_ip) {
    pollfd p{listener, POLLIN, 0};
    // Anything but 1 is a timeout or a failed poll, and both give -1. Without this wait accept4
    // would block for as long as nobody connects.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 && local_ip != nullptr) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        *local_ip = text;
    }
    return fd;
}

bool closed_within(int fd, Millis timeout) {
    // The deadline is fixed once, so a peer that keeps sending cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        long n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A reset ends the stream just as an orderly close (0 bytes) does. EAGAIN and EINTR only
        // mean that nothing was read this time, so the loop goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// One poll and at most one recv. True means that bytes came, not that a whole frame did, so
// callers look at reports_ and closed_ instead of the result.
bool FrameReader::read_some(Millis timeout) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[4096];
    long n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        return false;
    }
    if (n < 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    // With 16-byte frames, 40 pending bytes give two frames and leave 8 for the next call.
    while (pending_.size() >= sizeof(InputFrame)) {
        InputFrame f;
        std::memcpy(&f, pending_.data(), sizeof f);
        pending_.erase(0, sizeof f);
        if (frame_type(f) == MSG_ALIVE) {
            ++alive_;
        } else {
            reports_.push_back(f);
        }
    }
    return true;
}

// May return more than count: if one recv brings three reports while one is asked for, all three
// are handed out. After a timeout or a close it returns the fewer that came.
std::vector<InputFrame> FrameReader::reports(size_t count, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (reports_.size() < count && !closed_) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        read_some(left);
    }
    std::vector<InputFrame> out;
    out.swap(reports_);
    return out;
}

std::vector<InputFrame> FrameReader::drain(Millis window) {
    auto end = std::chrono::steady_clock::now() + window;
    while (!closed_) {
        auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        read_some(left);
    }
    std::vector<InputFrame> out;
    out.swap(reports_);
    return out;
}

// A single send without a retry, so a short send counts as failure. MSG_NOSIGNAL makes a closed
// peer an error result instead of a SIGPIPE that would end the test process.
bool send_bytes(int fd, const void* data, size_t length) {
    return send(fd, data, length, MSG_NOSIGNAL) == static_cast<long>(length);
}

InputFrame frame_of(uint32_t type, const std::vector<uint8_t>& payload) {
    // A short payload is filled up with zeros; bytes beyond kPayloadBytes are dropped.
    uint8_t bytes[kPayloadBytes] = {};
    for (size_t i = 0; i < payload.size() && i < sizeof bytes; ++i) bytes[i] = payload[i];
    InputFrame f;
    build_frame(&f, type, bytes);
    return f;
}

bool send_frame_of(int fd, uint32_t type, const std::vector<uint8_t>& payload) {
    InputFrame f = frame_of(type, payload);
    return send_bytes(fd, &f, sizeof f);
}

std::string hex(const InputFrame& frame) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    std::string s;
    for (size_t i = 0; i < sizeof frame; ++i) {
        if (i != 0) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::vector<std::string> take_mailbox6(testbed::Box& box) {
    std::vector<std::string> texts;
    box.in_namespace("ipc", [&] {
        // Without IPC_CREAT this only finds a queue that exists already; if there is none, the
        // result is an empty list.
        int queue = msgget(6, 0);
        if (queue < 0) return;
        struct {
            long type;
            char text[2048];
        } msg;
        long got;
        // Type 0 takes messages of every type in queue order, and IPC_NOWAIT turns an empty queue
        // into -1, which ends the loop. The length comes from got, so the text needs no
        // terminating zero.
        while ((got = msgrcv(queue, &msg, sizeof msg.text, 0, IPC_NOWAIT)) >= 0) {
            texts.emplace_back(msg.text, static_cast<size_t>(got));
        }
    });
    return texts;
}

::testing::AssertionResult clean_run(testbed::Box& box, const testbed::Proc& proc, const std::string& log_path) {
    std::string errors;
    if (FILE* f = std::fopen(proc.stderr_path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) errors.append(buf, n);
        std::fclose(f);
    }
    // Looked for before the process state, so that a sanitizer report that ended the program is
    // given as the reason rather than the bare exit.
    for (const char* bad : {"Sanitizer", "runtime error:"}) {
        if (errors.find(bad) != std::string::npos) {
            return ::testing::AssertionFailure() << "sanitizer report:\n" << errors;
        }
    }
    if (!running(proc.pid)) {
        return ::testing::AssertionFailure() << "the program has ended\n" << errors << "\n" << box.read_file(log_path);
    }
    return ::testing::AssertionSuccess();
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The text searched for must not be empty, or
// the search would never move on.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace evtunnel_test
