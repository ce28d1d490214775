// TCP links: the listener, the accept, the outgoing connect with a time
// limit, and IPv4 host resolution.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "ctlfile.h"
#include "log.h"
#include "sockets.h"
#include "startup.h"

namespace {

constexpr int kKeepAliveIdleSec = 3;
constexpr int kKeepAliveProbes = 3;
constexpr int kKeepAliveIntervalSec = 3;
constexpr int kBindAttempts = 11;
// Room for the host entry's names and addresses; the resolver reports
// ERANGE (and we fail the lookup) for an entry that does not fit.
constexpr size_t kResolveBuffer = 4096;

void log_origin_error(const char* origin, int line, int err) {
    char text[256];
    log_printf("%s:%d Error %d:%s\n\r", origin, line, err, error_text(err, text, sizeof text));
}

// A thread-safe stand-in for gethostbyname: IPv4 only, a dotted quad
// resolves to itself. 1 with the entry filled, or 0 with *herr set.
struct HostLookup {
    struct hostent entry;
    char scratch[kResolveBuffer];
};

int resolve_host(const char* host, HostLookup* lookup, int* herr) {
    struct hostent* result = nullptr;
    *herr = 0;
    int rc = gethostbyname_r(host, &lookup->entry, lookup->scratch, sizeof lookup->scratch, &result, herr);
    if (rc != 0 || result == nullptr) {
        if (*herr == 0) *herr = NO_RECOVERY;
        return 0;
    }
    if (result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
        *herr = NO_DATA;
        return 0;
    }
    return 1;
}

// The four keep-alive settings in their order; on a failure the option is
// logged and -1 returned, the later settings are not tried.
int apply_keepalive(int fd) {
    struct Setting {
        int level;
        int option;
        int value;
        const char* name;
    };
    const Setting settings[] = {
        {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSec, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSec, "TCP_KEEPINTVL"},
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
    };
    for (const Setting& s : settings) {
        if (setsockopt(fd, s.level, s.option, &s.value, sizeof s.value) < 0) {
            log_errno(s.name);
            return -1;
        }
    }
    return 0;
}

// Frames are 16 bytes each and must leave at once; a failure here costs
// latency only, so it is logged and the link is kept.
void disable_nagle(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) log_errno("TCP_NODELAY");
}

// The link is a thin stream: a few frames in flight at most. When a lost
// segment's retransmission is lost too, the kernel's recovery holds every
// later frame (its window has shrunk to the one segment in flight) until
// the retransmission timer fires, 200 ms at the least by default, twice
// that for the next. So the timer's floor comes down to kLinkRtoMinUs
// (kernels from 6.15; older ones keep theirs, which is why a failure is
// not logged) and thin-stream timeouts stay linear instead of doubling.
// The partner acknowledges at once, so a floor above the kernel's
// shortest delayed acknowledgement (40 ms) costs no spurious
// retransmissions.
constexpr int kTcpRtoMinUsOption = 45;   // TCP_RTO_MIN_US, newer than the C library's headers
constexpr int kLinkRtoMinUs = 50'000;
void shorten_retransmissions(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_TCP, kTcpRtoMinUsOption, &kLinkRtoMinUs, sizeof kLinkRtoMinUs);
}

void tune_link(int fd) {
    disable_nagle(fd);
    shorten_retransmissions(fd);
}

void set_close_on_exec(int fd) { (void)fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Waits for a non-blocking connect to end, well or not (finish_tcp_connect
// tells which): 1 when it did, 0 when it did not finish in time.
int wait_connect_ended(int fd) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    return poll(&pfd, 1, kConnectTimeoutMs) == 1 ? 1 : 0;
}

// A non-blocking connect that failed also shows writable; only a socket
// with a peer has connected.
bool is_connected(int fd) {
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0;
}

void log_lookup_failure(int herr, const char* host) {
    LOG_DBG("connect_to_tcpserver");
    log_printf("fail to gethostbyname() error:%s addr:%s\n", hstrerror(herr), host);
}

// The one host-name lookup that may run in the background: a resolver can
// take many seconds, which a loop serving input must never wait for.
enum class LookupPhase { idle, running, found, failed };
struct PendingLookup {
    std::mutex mu;
    LookupPhase phase = LookupPhase::idle;
    char name[kHostNameBytes] = {};
    struct in_addr addr {};
};
PendingLookup pending_lookup;

void* run_pending_lookup(void*) {
    char name[kHostNameBytes];
    {
        std::lock_guard<std::mutex> hold(pending_lookup.mu);
        copy_bounded(name, pending_lookup.name, sizeof name);
    }
    HostLookup lookup;
    int herr = 0;
    int found = resolve_host(name, &lookup, &herr);
    if (!found) log_lookup_failure(herr, name);
    std::lock_guard<std::mutex> hold(pending_lookup.mu);
    if (found) std::memcpy(&pending_lookup.addr, lookup.entry.h_addr_list[0], sizeof pending_lookup.addr);
    pending_lookup.phase = found ? LookupPhase::found : LookupPhase::failed;
    return nullptr;
}

// The listener, with bind tried `bind_attempts` times a second apart.
int listen_on(int port, int bind_attempts) {
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        log_origin_error("make_tcp_server", __LINE__, errno);
        return -1;
    }
    set_close_on_exec(fd);

    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        log_errno("Reusing ADDR failed");
        close(fd);
        return -1;
    }

    int attempts = 0;
    while (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == -1) {
        int err = errno;
        log_origin_error("make_tcp_server", __LINE__, err);
        // A single attempt never waits; retries wait a second after each.
        if (bind_attempts > 1) sleep_sec(1);
        if (++attempts >= bind_attempts) {
            log_origin_error("make_tcp_server", __LINE__, err);
            close(fd);
            return -1;
        }
    }

    // A queue for every forwarder at once: after a feeder restart they all
    // connect together, and a SYN the full queue drops costs its sender a
    // retransmit, 1 to 3 s.
    if (listen(fd, SOMAXCONN) < 0) {
        log_origin_error("make_tcp_server", __LINE__, errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int make_tcp_server(int port) { return listen_on(port, kBindAttempts); }

int open_tcp_server(int port) { return listen_on(port, 1); }

void ipv4_text(struct in_addr address, char* text) {
    if (inet_ntop(AF_INET, &address, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
}

int ConnectToClient(int listen_fd, struct sockaddr_in* peer) {
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    int fd = accept(listen_fd, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (fd < 0) {
        log_errno("fail to accept in ConnectToClient");
        return -1;
    }
    set_close_on_exec(fd);
    if (peer != nullptr) *peer = from;
    if (apply_keepalive(fd) < 0) {
        close(fd);
        return -1;
    }
    tune_link(fd);
    return fd;
}

int connect_to_tcpserver(const char* host, uint16_t port) {
    HostLookup lookup;
    int herr = 0;
    if (!resolve_host(host, &lookup, &herr)) {
        log_lookup_failure(herr, host);
        return -1;
    }
    struct in_addr addr;
    std::memcpy(&addr, lookup.entry.h_addr_list[0], sizeof addr);
    int fd = start_tcp_connect(host, addr, port, true);
    if (fd < 0) return -1;
    // Refused, unreachable or too slow: the caller decides when to try
    // again, and the "connecting try" line is all the log shows.
    if (!wait_connect_ended(fd)) {
        close(fd);
        return -1;
    }
    return finish_tcp_connect(fd, host, port) ? fd : -1;
}

int start_tcp_connect(const char* host, struct in_addr addr, uint16_t port, bool log_try) {
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(port);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        char text[256];
        LOG_DBG("connect_to_tcpserver");
        log_printf("fail to socket error:%s\n", error_text(errno, text, sizeof text));
        return -1;
    }
    set_close_on_exec(fd);
    int status = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0) {
        LOG_DBG("connect_to_tcpserver");
        log_printf("fil to fcntl(SET)\n");
    }

    if (log_try) log_printf("connecting try to %s:%d\n", host, port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_unacknowledged_bytes(int fd) {
    int bytes = 0;
    return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

int finish_tcp_connect(int fd, const char* host, uint16_t port) {
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0 || pending != 0 || !is_connected(fd) ||
        apply_keepalive(fd) < 0) {
        close(fd);
        return 0;
    }
    tune_link(fd);
    log_printf("connected to server socket[%s:%d]\n", host, port);
    return 1;
}

int lookup_host_nowait(const char* host, struct in_addr* out) {
    std::lock_guard<std::mutex> hold(pending_lookup.mu);
    PendingLookup& p = pending_lookup;
    bool same_name = std::strncmp(p.name, host, sizeof p.name) == 0;
    if (p.phase == LookupPhase::running) return 0;
    if (p.phase != LookupPhase::idle && same_name) {
        // The result is taken once: a failed name is looked up afresh at the
        // caller's next try, a good one answers this connect.
        bool found = p.phase == LookupPhase::found;
        p.phase = LookupPhase::idle;
        if (!found) return -1;
        *out = p.addr;
        return 1;
    }
    copy_bounded(p.name, host, sizeof p.name);
    p.phase = LookupPhase::running;
    if (!start_thread_without_stop_signals(run_pending_lookup)) {
        p.phase = LookupPhase::idle;
        return -1;
    }
    return 0;
}

int StrAddr2IntAddr(const char* host, struct in_addr* out) {
    HostLookup lookup;
    int herr = 0;
    if (!resolve_host(host, &lookup, &herr)) {
        log_printf("%s:%d unknown host '%s'\n", "StrAddr2IntAddr", __LINE__, host);
        return 0;
    }
    if (lookup.entry.h_length != 4) {
        log_printf("%s:%d h_length %d\n", "StrAddr2IntAddr", __LINE__, lookup.entry.h_length);
        return 0;
    }
    std::memcpy(out, lookup.entry.h_addr_list[0], 4);
    return lookup.entry.h_addrtype;
}
