// The pair's other program played by a test (frame_peer.h): raw 16-byte
// frames on a TCP connection made inside a box, as the feeder (listening)
// or as the forwarder (connecting).
#include "frame_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "isolation.h"

namespace testsupport {

namespace {

bool parse_ipv4(const std::string& ip, uint16_t port, sockaddr_in* addr) {
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

// Truncates to whole milliseconds, so 0.9 ms left comes out as 0 and the calling loops stop then,
// up to a millisecond early, instead of spinning on zero-length polls.
Millis left_until(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
}

}  // namespace

int listen_in_box(testbed::Box& box, const std::string& ip, uint16_t port, int receive_buffer, int backlog) {
    int result = -1;
    // A socket stays in the namespace it was created in, so the descriptor can be used outside
    // this callback. Every early return leaves result at -1.
    box.in_namespace("net", [&] {
        sockaddr_in addr;
        if (!parse_ipv4(ip, port, &addr)) return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int one = 1;
        // Lets the port be bound again while connections of an earlier listener linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

int accept_within(int listener, Millis timeout, std::string* local_ip) {
    pollfd p{listener, POLLIN, 0};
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

int connect_in_box(testbed::Box& box, const std::string& source_ip, const std::string& dest_ip, uint16_t port,
                   bool nodelay, Millis timeout) {
    sockaddr_in src;
    sockaddr_in dst;
    // Source port 0 leaves the choice of a local port to the kernel.
    if ((!source_ip.empty() && !parse_ipv4(source_ip, 0, &src)) || !parse_ipv4(dest_ip, port, &dst)) return -1;
    // The socket belongs to the box's network namespace; binding and
    // connecting it from this thread keeps it there.
    int fd = box.open_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    int one = 1;
    if (nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS means the handshake is under way, not that it failed.
    // This is what lets the poll below bound the wait.
    if ((!source_ip.empty() && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ||
        (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also wakes the poll, so the outcome is read from SO_ERROR: 0 means
    // connected, while a refused connection gives ECONNREFUSED here.
    if (poll(&pfd, 1, int(timeout.count())) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool closed_within(int fd, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        Millis left = left_until(end);
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        long n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A reset counts as closed just like an orderly end. Received data only leads to another
        // round, since the end may lie behind it.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

std::vector<InputFrame> read_report_frames(int fd, size_t count, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<InputFrame> frames;
    InputFrame frame;
    size_t have = 0;
    while (frames.size() < count) {
        Millis left = left_until(end);
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        long n = recv(fd, reinterpret_cast<uint8_t*>(&frame) + have, sizeof frame - have, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n < 0) continue;
        have += static_cast<size_t>(n);
        if (have < sizeof frame) continue;
        have = 0;
        if (frame_type(frame) != MSG_ALIVE && frame_type(frame) != MSG_KEYS_HELD) frames.push_back(frame);
    }
    return frames;
}

bool send_bytes(int fd, const void* data, size_t length) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process. A partial send is false too.
    return fd >= 0 && send(fd, data, length, MSG_NOSIGNAL) == static_cast<long>(length);
}

bool send_frame_of(int fd, uint32_t type, const Bytes& payload) {
    InputFrame frame = frame_of(type, payload);
    return send_bytes(fd, &frame, sizeof frame);
}

// ---- FrameReader -------------------------------------------------------------

bool FrameReader::read_some(Millis timeout) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[4096];
    long n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed_at_us_ = monotonic_usec();
        closed_ = true;
        return false;
    }
    if (n < 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    size_t used = 0;
    for (; pending_.size() - used >= sizeof(InputFrame); used += sizeof(InputFrame)) {
        InputFrame f;
        std::memcpy(&f, pending_.data() + used, sizeof f);
        if (frame_type(f) == MSG_ALIVE) {
            ++alive_;
        } else if (frame_type(f) == MSG_KEYS_HELD) {
            ++held_;
        } else {
            std::lock_guard<std::mutex> lock(kept_mutex_);
            kept_.push_back(f);
        }
    }
    pending_.erase(0, used);
    return true;
}

std::vector<InputFrame> FrameReader::take_kept() {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    std::vector<InputFrame> out;
    out.swap(kept_);
    return out;
}

std::vector<InputFrame> FrameReader::kept() {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    return kept_;
}

std::vector<InputFrame> FrameReader::reports(size_t count, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Frames kept by earlier reads count as well, and one read can bring several: asking for 2 may
    // return 5. After a timeout or a close the result can be shorter than count.
    while (kept().size() < count && !closed_) {
        Millis left = left_until(end);
        if (left.count() <= 0) break;
        read_some(left);
    }
    return take_kept();
}

std::vector<InputFrame> FrameReader::drain(Millis window) {
    auto end = std::chrono::steady_clock::now() + window;
    while (!closed_) {
        Millis left = left_until(end);
        if (left.count() <= 0) break;
        read_some(left);
    }
    return take_kept();
}

// ---- Forwarder ---------------------------------------------------------------

Forwarder::Forwarder(testbed::Box& box, const std::string& source, uint16_t port)
    : fd_(connect_in_box(box, source, "127.0.0.1", port, false, Millis(5000))), reader_(fd_) {
    // Without a connection no thread is started and the local port stays 0; connected() tells the
    // test.
    if (fd_ < 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    local_port_ = ntohs(local.sin_port);
    // Short polls, so that the destructor's stop is seen promptly.
    reading_ = std::thread([this] {
        while (!stop_ && !reader_.peer_closed()) reader_.read_some(Millis(20));
    });
}

Forwarder::~Forwarder() { close_now(); }

void Forwarder::stop_reading() {
    stop_ = true;
    if (reading_.joinable()) reading_.join();
}

bool Forwarder::send(const Bytes& bytes) { return send_bytes(fd_, bytes.data(), bytes.size()); }

void Forwarder::close_now() {
    // Joining first keeps the reader from polling a descriptor number that is closed or already
    // reused. A second call, such as the destructor's after an explicit close, finds nothing to
    // join and fd_ at -1.
    stop_reading();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool Forwarder::wait_other_frames(size_t count, Millis timeout) {
    return wait_until([&] { return other_frames().size() >= count; }, timeout);
}

bool Forwarder::wait_closed(Millis timeout) {
    return wait_until([&] { return reader_.peer_closed(); }, timeout);
}

}  // namespace testsupport
