// Datagram receiver sockets: open with the standard receive settings, and
// the two single-datagram receives; the opening steps shared with the
// multicast senders and transceivers.
#include "clock.h"
#include "datagram_shared.h"
#include "log.h"
#include "sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr int kReceiveBufferBytes = 524288;
constexpr long kReceiveWindowNsec = 1000000;  // recv_data_timeout watches 1 ms in all

static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket address record");

in_addr_t bind_address(const char* address) {
    if (address == nullptr || address[0] == '\0') return htonl(INADDR_ANY);
    in_addr_t converted = inet_addr(address);
    return converted == 0 ? htonl(INADDR_ANY) : converted;
}

// Sizes above the private buffer are served up to its 1024 bytes: the
// caller's buffer is at least that large, so nothing is lost but the tail
// of an oversized datagram. A negative size is refused.
int receive_size(int size) {
    if (size < 0) return -1;
    return size > kDatagramMax ? kDatagramMax : size;
}

}  // namespace

int open_datagram_socket() {
    // Close-on-exec is set in the same call so no concurrent exec can inherit it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) log_errno("socket");
    return fd;
}

int fail_and_close(int fd, const char* label) {
    log_errno(label);
    close(fd);
    return -1;
}

int set_int_option(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value);
}

int apply_receive_settings(int fd) {
    if (set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes) != 0)
        return fail_and_close(fd, "setsockopt(SO_RCVBUF) failed");
    timeval timeout{};
    timeout.tv_sec = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return fail_and_close(fd, "setsockopt(SO_RCVTIMEO) failed");
    return 0;
}

int reuse_and_bind(int fd, const char* address, uint16_t port) {
    // Reuse must be in force before the bind.
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0) return fail_and_close(fd, "Reusing ADDR failed");
    if (port == 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = bind_address(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return fail_and_close(fd, "bind");
    return 0;
}

int sockRxOpen(const char* address, uint16_t port, int* out_fd) {
    LOG_DBG("sockRxOpen");
    log_printf("RX-%s:%d\n", address == nullptr ? "null" : address, static_cast<int>(port));
    int fd = open_datagram_socket();
    if (fd < 0) return -1;
    if (port != 0 && apply_receive_settings(fd) < 0) return -1;
    if (reuse_and_bind(fd, address, port) < 0) return -1;
    *out_fd = fd;
    return fd;
}

int recv_data(int fd, void* dest, int size, struct sockaddr_in* sender) {
    int length = receive_size(size);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    char buffer[kDatagramMax];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n > 0) {
        std::memcpy(sender, &from, sizeof from);
        std::memcpy(dest, buffer, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    // The receive timeout and a refused destination are routine.
    if (n < 0 && errno != EAGAIN && errno != ECONNREFUSED) log_errno("recvfrom");
    return static_cast<int>(n);
}

int recv_data_timeout(int fd, void* dest, int size, uint32_t sender_addr) {
    int length = receive_size(size);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // One window for the whole call, however much traffic arrives in it.
    const int64_t deadline = monotonic_nsec() + kReceiveWindowNsec;
    int copied = 0;
    for (;;) {
        int64_t left = deadline - monotonic_nsec();
        if (left < 0) left = 0;
        timespec wait{0, static_cast<long>(left)};
        pollfd watched{fd, POLLIN, 0};
        int ready = ppoll(&watched, 1, &wait, nullptr);
        if (ready == 0) return copied;
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_errno("select");
            return -1;
        }
        if (watched.revents & POLLNVAL) {
            errno = EBADF;
            log_errno("select");
            return -1;
        }
        char buffer[kDatagramMax];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // Never block: another reader may have taken the datagram, and the
        // socket's own receive timeout would stretch the window to a second.
        ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            // Nothing to compare with a sender: a lost race or a routine
            // refusal is passed over like another sender's datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
            log_errno("recvfrom");
            return -1;
        }
        if (from.sin_addr.s_addr != sender_addr) continue;
        if (n == 0) {
            errno = ENODATA;
            log_errno("recvfrom");
            return -1;
        }
        std::memcpy(dest, buffer, static_cast<size_t>(n));
        copied = 1;
    }
}

int sock_close(int fd) { return close(fd); }
