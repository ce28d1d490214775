/*
 * Runs the feeder program inside an isolated box and plays the peers around it: TCP forwarders, a
 * reader of its message queue and a reader of its log. A Feeder owns the box and the process, and
 * its checks look in from the test process through /proc, a shell command or a namespace call.
 * Forwarder and MailboxWatcher do their work on a background thread, which shares results with the
 * test through atomics and mutex-guarded vectors. Their destructors set a stop flag and join that
 * thread before the shared members go away.
 */
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace hostfeed_e2e {

namespace {


// A connection from source to 127.0.0.1:port inside the box, or -1.
int connect_from(testbed::Box& box, const std::string& source, uint16_t port) {
    // Stays -1 unless the lambda runs to its end. A socket belongs to the network namespace it was
    // created in, so the descriptor goes on working for the caller, who owns it, after the lambda
    // has returned.
    int result = -1;
    box.in_namespace("net", [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding before connecting fixes the source address the feeder sees. The port in from is
        // zero, so the kernel picks one, which the Forwarder constructor reads back.
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

}  // namespace

int64_t monotonic_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication so that it is done in 64 bits. 2 s and 5999 ns give
    // 2000005; the rest below a microsecond is cut off.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The search moves on by the length of
    // what, so what must not be empty.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

Bytes frame_bytes(uint32_t type, const Bytes& payload) {
    uint8_t bytes[kPayloadBytes] = {};
    // A short payload is filled up with zeros and a long one cut at kPayloadBytes, so build_frame
    // gets a full-sized buffer either way.
    for (size_t i = 0; i < payload.size() && i < sizeof bytes; ++i) bytes[i] = payload[i];
    InputFrame frame;
    build_frame(&frame, type, bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    return Bytes(p, p + sizeof frame);
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char piece[4];
    for (uint8_t b : bytes) {
        // Four bytes hold the space, two digits and the terminator. The bytes 0x01, 0xFF give "01
        // ff", with no space in front.
        std::snprintf(piece, sizeof piece, "%s%02x", s.empty() ? "" : " ", b);
        s += piece;
    }
    return s;
}

// ---- Feeder ------------------------------------------------------------------

std::unique_ptr<Feeder> Feeder::start(const Options& options) {
    std::unique_ptr<Feeder> feeder(new Feeder());
    testbed::BoxOptions box_options;
    box_options.name = "feeder";
    box_options.gadgets_present = options.gadgets_present;
    feeder->box_ = testbed::Box::create(box_options);
    if (!feeder->box_) return nullptr;
    if (!options.port_file.empty()) feeder->box_->write_file("/tmp/.vhid_port", options.port_file + "\n");
    feeder->proc_ = feeder->box_->spawn({HOSTFEED_BIN});
    if (feeder->proc_.pid < 0) return nullptr;
    return feeder;
}

std::unique_ptr<Feeder> Feeder::start_listening() {
    auto feeder = start();
    // The limit covers the feeder's own pause as well: 5000 ms of pause plus 5000 ms to get the
    // socket open.
    if (feeder && !feeder->wait_listening(kPort, kStartPause + Millis(5000))) return nullptr;
    if (feeder) {
        feeder->devices().take_reports(0, 1, Millis(1000));
        feeder->devices().take_reports(1, 1, Millis(1000));
    }
    return feeder;
}

Feeder::~Feeder() {
    // No box exists when start() gave up at creating it, so there is no process and no error
    // output to look at.
    if (!box_) return;
    // Killed before its error output is read, so that nothing more is added to the file while it
    // is searched.
    if (proc_.pid > 0) box_->stop(proc_, 9);
    // A sanitizer's report goes to the program's standard error, and the
    // program may well carry on after it: no test passes with one.
    std::ifstream err(proc_.stderr_path);
    std::stringstream text;
    text << err.rdbuf();
    if (text.str().find("Sanitizer") != std::string::npos) ADD_FAILURE() << "hostfeed stderr:\n" << text.str();
}

std::string Feeder::log() {
    std::string out;
    // A generation may be compressed or plain, so both names are tried for each number from 9 down
    // to 0, and the current file comes last. The closing "true" lets the command succeed when
    // there is no log yet.
    box_->run(
        "cd /var/log; for g in 9 8 7 6 5 4 3 2 1 0; do "
        "[ -f hostfeed.log.$g.gz ] && zcat hostfeed.log.$g.gz; [ -f hostfeed.log.$g ] && cat hostfeed.log.$g; "
        "done; cat hostfeed.log 2>/dev/null; true",
        &out);
    return out;
}

bool Feeder::wait_log(const std::string& text, Millis timeout, size_t count) {
    // Every round reads the whole log again, so lines written before the call count too. To wait
    // for a further occurrence, pass a count above the number already there.
    return testsupport::wait_until([&] { return occurrences(log(), text) >= count; }, timeout);
}

bool Feeder::listening(uint16_t port) {
    // The net/tcp file of a process shows the sockets of that process's network namespace, so the
    // box need not be entered.
    std::ifstream tcp("/proc/" + std::to_string(box_->ns_pid()) + "/net/tcp");
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. The local field is address and port in hex, such as
        // 00000000:1388 for port 5000, so its last four characters are compared.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == wanted) return true;
    }
    return false;
}

bool Feeder::wait_listening(uint16_t port, Millis timeout) {
    return testsupport::wait_until([&] { return listening(port); }, timeout);
}

std::vector<Feeder::Notification> Feeder::take_notifications() {
    std::vector<Notification> taken;
    box_->in_namespace("ipc", [&] {
        // Without a create flag this finds an existing queue and makes none, so before the queue
        // exists the result is empty.
        int queue = msgget(6, 0);
        if (queue < 0) return;
        struct {
            long type;
            char text[2048];
        } message;
        long n;
        // Type 0 takes the first message whatever its type, and IPC_NOWAIT ends the loop once the
        // queue is empty. The time stored is that of taking the message, not of its sending.
        while ((n = msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT)) >= 0) {
            taken.push_back({monotonic_us(), std::string(message.text, size_t(n))});
        }
    });
    return taken;
}

int Feeder::hold_port(uint16_t port) {
    int result = -1;
    box_->in_namespace("net", [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

// Alive and not a zombie waiting to be reaped.
bool Feeder::running() {
    if (proc_.pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(proc_.pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is searched. In "42 (hostfeed) S 1" the state letter is two characters after it.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

int Feeder::stop(int sig, Millis timeout) {
    int status = box_->stop(proc_, sig, timeout);
    return status;
}

bool Feeder::restart() {
    proc_ = box_->spawn({HOSTFEED_BIN});
    return proc_.pid > 0;
}

long Feeder::cpu_ticks() {
    std::ifstream stat("/proc/" + std::to_string(proc_.pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return -1;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    // What follows the name starts with field 3, the state, which is why the index below starts at
    // 3.
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long ticks = 0;
    // Fields 14-17 of the whole line: utime, stime, cutime, cstime.
    for (int index = 3; index <= 17 && fields >> field; ++index) {
        if (index >= 14) ticks += std::atol(field.c_str());
    }
    return ticks;
}

// ---- MailboxWatcher ----------------------------------------------------------

MailboxWatcher::MailboxWatcher(testbed::Box& box) {
    std::string path = "/proc/" + std::to_string(box.ns_pid()) + "/ns/ipc";
    thread_ = std::thread([this, path] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        // This moves the calling thread alone into the box's IPC namespace, so the test's other
        // threads stay where they are.
        bool entered = setns(ns, CLONE_NEWIPC) == 0;
        close(ns);
        if (!entered) return;
        int queue = -1;
        struct {
            long type;
            char text[2048];
        } message;
        while (!stop_) {
            // The queue may not exist when the watcher starts, so it is looked up again each round
            // until found.
            if (queue < 0) queue = msgget(6, 0);
            long n = queue < 0 ? -1 : msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT);
            if (n >= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                taken_.push_back({monotonic_us(), std::string(message.text, size_t(n))});
                // Goes straight back for the next message, so a burst is drained without a pause
                // between messages.
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
}

MailboxWatcher::~MailboxWatcher() {
    stop_ = true;
    thread_.join();
}

std::vector<Feeder::Notification> MailboxWatcher::taken() {
    // Returns a copy and leaves the record as it is, so later calls return the earlier messages
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
}

// ---- Forwarder ---------------------------------------------------------------

Forwarder::Forwarder(testbed::Box& box, const std::string& source, uint16_t port) {
    fd_ = connect_from(box, source, port);
    if (fd_ < 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    local_port_ = ntohs(local.sin_port);
    // Started last, when fd_ and local_port_ are set. After a failed connect no thread exists,
    // hence the joinable() checks.
    reader_ = std::thread([this] { read_loop(); });
}

Forwarder::~Forwarder() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
}

bool Forwarder::send(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program. A partial send counts as failure too.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == long(bytes.size());
}

void Forwarder::close_now() {
    stop_ = true;
    // The reader must be out of poll and recv before the descriptor is closed, as its number could
    // be reused at once.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    // Makes connected() and send() report false and keeps the destructor from closing the
    // descriptor twice. closed_ is left alone, so closing from this side does not count as the
    // feeder's doing.
    fd_ = -1;
}

bool Forwarder::wait_closed(Millis timeout) {
    return testsupport::wait_until([&] { return closed_.load(); }, timeout);
}

std::vector<Bytes> Forwarder::other_frames() {
    std::lock_guard<std::mutex> lock(frames_mu_);
    return other_frames_;
}

bool Forwarder::wait_other_frames(size_t count, Millis timeout) {
    return testsupport::wait_until([&] { return other_frames().size() >= count; }, timeout);
}

// Heartbeats are counted; anything else (the host's lock lights) is kept.
void Forwarder::read_loop() {
    // TCP keeps no frame borders: one recv may bring half a frame or several. The incomplete rest
    // waits here for the next round.
    Bytes pending;
    while (!stop_ && !closed_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit bounds how long a stop request goes unnoticed on a quiet connection.
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buffer[1024];
        long n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // Stored before the flag, so whoever sees closed_ true also finds the time set.
            closed_at_us_ = monotonic_us();
            closed_ = true;
            break;
        }
        if (n < 0) continue;
        pending.insert(pending.end(), buffer, buffer + n);
        while (pending.size() >= size_t(kFrameBytes)) {
            // The message type is a little-endian 32-bit number at byte 4 of the frame.
            if (load_le32(pending.data() + 4) == MSG_ALIVE) {
                ++alive_;
            } else {
                std::lock_guard<std::mutex> lock(frames_mu_);
                other_frames_.emplace_back(pending.begin(), pending.begin() + kFrameBytes);
            }
            pending.erase(pending.begin(), pending.begin() + kFrameBytes);
        }
    }
}

}  // namespace hostfeed_e2e
