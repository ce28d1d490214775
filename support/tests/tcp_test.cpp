// TCP listener, accept and outgoing connect, on loopback and on test
// addresses inside the test's private network namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "clock.h"
#include "isolation.h"
#include "log.h"
#include "sockets.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;

using testsupport::open_descriptors;

constexpr int kFiveForwarders = 5;

// A port nobody holds right now.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the empty initialiser, so the kernel picks an unused port here and
    // getsockname reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Closing gives the port back before the caller uses it. The number is a hint, not a
    // reservation, so callers bind it soon after.
    close(fd);
    return ntohs(addr.sin_port);
}

// Opens a plain listener on all addresses without going through make_tcp_server, so a test can
// occupy a port or offer a peer independently of the code under test. Returns -1 with nothing left
// open when the port cannot be bound; otherwise the caller closes the descriptor.
int listener_on(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts a non-blocking connect from 127.0.0.1 to port; the local address
// it uses goes to *local.
int start_client(uint16_t port, struct sockaddr_in* local) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is ignored on purpose: a non-blocking connect normally returns before the
    // handshake is done. Tests that care about the outcome ask is_connected later.
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Connecting is what gives the socket its local address and port, so they can only be read
    // after connect.
    if (local != nullptr) {
        socklen_t len = sizeof *local;
        getsockname(fd, reinterpret_cast<sockaddr*>(local), &len);
    }
    return fd;
}

// Asks without waiting whether a non-blocking connect has succeeded. With a timeout of 0, poll
// reports nothing while the handshake is pending. A failed connect also wakes poll, so SO_ERROR
// has to be 0 as well.
bool is_connected(int fd) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    return poll(&pfd, 1, 0) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
           (pfd.revents & POLLOUT) != 0;
}

// Reads one integer socket option. The value starts at -1, so a failed query cannot pass a check
// for an exact value such as 1 or 3.
int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, option, &value, &len);
    return value;
}

void expect_link_settings(int fd) {
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS), 0);
    // The retransmission floor, where the kernel has the option (6.15 on):
    // 50 ms, kept in the kernel's ticks (up to 10 ms each).
    constexpr int kTcpRtoMinUs = 45;
    int floor_us = int_option(fd, IPPROTO_TCP, kTcpRtoMinUs);
    if (floor_us != -1) {
        EXPECT_GE(floor_us, 50'000);
        EXPECT_LT(floor_us, 60'000);
    }
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Fixture for all tests here. Log text is checked through captured stdout, so screen logging is on
// during a test and file logging is off.
class Tcp : public testing::Test {
protected:
    void SetUp() override {
        log_to_file_off();
        log_to_screen_on();
        // The first sleep opens the process's wake-up socket and logs it;
        // do that now so descriptor counts and captured logs are about the
        // operation under test only.
        sleep_usec(0);
        descriptors_before_ = open_descriptors();
    }
    void TearDown() override { log_to_screen_off(); }

    // Open descriptors before the operation under test, to detect leaks. A test that opens sockets
    // of its own first has to take the count again.
    int descriptors_before_ = 0;
};

TEST_F(Tcp, ServerOnFreePortListensOnAllAddressesAndQueuesEveryForwarder) {
    uint16_t port = free_port();
    int server = make_tcp_server(port);
    ASSERT_GE(server, 0);
    EXPECT_EQ(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(int_option(server, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(server, SOL_SOCKET, SO_REUSEADDR), 1);
    struct sockaddr_in bound {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(bound.sin_port), port);

    // Five forwarders reconnecting together after a feeder restart, none
    // accepted yet: each handshake completes at once, well before the
    // 1 s of a dropped SYN's first retransmit.
    int clients[kFiveForwarders];
    auto started = steady_clock::now();
    for (int& c : clients) c = start_client(port, nullptr);
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            for (int c : clients)
                if (!is_connected(c)) return false;
            return true;
        },
        seconds(5)));
    EXPECT_LT(steady_clock::now() - started, milliseconds(700)) << "no SYN waited for a retransmit";
    for (int c : clients) close(c);
    close(server);
}

TEST_F(Tcp, ServerPortArgumentUsesLowSixteenBits) {
    uint16_t port = free_port();
    // Sets bit 16 above the port. With port 40000 the argument is 105536, and its low sixteen bits
    // are 40000 again.
    int server = make_tcp_server(0x10000 + port);
    ASSERT_GE(server, 0);
    struct sockaddr_in bound {};
    socklen_t len = sizeof bound;
    getsockname(server, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    close(server);
}

// The port stays taken for the whole call, so make_tcp_server has to use up its retries, return -1
// and leave no descriptor behind. The test therefore runs for more than ten seconds.
TEST_F(Tcp, BusyPortFailsAfterElevenAttempts) {
    uint16_t port = free_port();
    int holder = listener_on(port);
    ASSERT_GE(holder, 0);
    // Counted again because holder is now open and would otherwise look like a leak.
    descriptors_before_ = open_descriptors();

    testing::internal::CaptureStdout();
    auto start = steady_clock::now();
    int server = make_tcp_server(port);
    auto took = steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(server, -1);
    EXPECT_GE(took, milliseconds(10500));
    EXPECT_LT(took, milliseconds(14000));
    int lines = 0;
    // Counts the log lines by their prefix. Searching on from at + 1 finds each occurrence once.
    for (size_t at = log.find("make_tcp_server:"); at != std::string::npos;
         at = log.find("make_tcp_server:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 12);
    // The anchor ties this to the very start of the log, so the first line is the one checked. 98
    // is EADDRINUSE on Linux.
    EXPECT_THAT(log, ContainsRegex("^make_tcp_server:[0-9]+ Error 98:Address already in use\n\r"));
    EXPECT_EQ(open_descriptors(), descriptors_before_);
    close(holder);
}

TEST_F(Tcp, PortFreedDuringRetriesIsTaken) {
    uint16_t port = free_port();
    int holder = listener_on(port);
    ASSERT_GE(holder, 0);
    // The port is released 1.5 seconds into the call, so the early attempts fail and a later one
    // has to succeed.
    std::thread release([holder] {
        std::this_thread::sleep_for(milliseconds(1500));
        close(holder);
    });
    int server = make_tcp_server(port);
    // Joined before any check, since destroying a thread that is still joinable ends the process.
    release.join();
    EXPECT_GE(server, 0);
    if (server >= 0) close(server);
}

TEST_F(Tcp, AcceptedConnectionIsBlockingWithLinkSettingsAndPeerAddress) {
    uint16_t port = free_port();
    int server = make_tcp_server(port);
    ASSERT_GE(server, 0);
    struct sockaddr_in local {};
    // One thread is enough for both ends: the kernel completes the handshake from the listen
    // queue, and ConnectToClient then picks up the finished connection.
    int client = start_client(port, &local);

    struct sockaddr_in peer {};
    int conn = ConnectToClient(server, &peer);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(fcntl(conn, F_GETFL) & O_NONBLOCK, 0);
    expect_link_settings(conn);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(peer.sin_port, local.sin_port);
    close(conn);
    close(client);
    close(server);
}

TEST_F(Tcp, AcceptFailureIsLoggedAndMinusOne) {
    testing::internal::CaptureStdout();
    struct sockaddr_in peer {};
    EXPECT_EQ(ConnectToClient(-1, &peer), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fail to accept in ConnectToClient ::: Bad file descriptor\n");
}

// Runs the same test body once per host text, on top of the logging and descriptor setup of Tcp.
class TcpConnect : public Tcp, public testing::WithParamInterface<const char*> {};

TEST_P(TcpConnect, ToListenerGivesNonBlockingLinkAndLogsBothLines) {
    uint16_t port = free_port();
    int server = listener_on(port);
    ASSERT_GE(server, 0);
    testing::internal::CaptureStdout();
    // No accept is needed on the other side: the handshake completes in the listener's queue.
    int link = connect_to_tcpserver(GetParam(), port);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_GE(link, 0);
    // Outgoing links are non-blocking, unlike the accepted ones checked above.
    EXPECT_NE(fcntl(link, F_GETFL) & O_NONBLOCK, 0);
    expect_link_settings(link);
    std::string host = GetParam();
    // The log repeats the host as the caller wrote it, so "localhost" must not appear as its
    // resolved address.
    EXPECT_EQ(log, "connecting try to " + host + ":" + std::to_string(port) + "\nconnected to server socket[" + host +
                       ":" + std::to_string(port) + "]\n");
    struct sockaddr_in remote {};
    socklen_t len = sizeof remote;
    ASSERT_EQ(getpeername(link, reinterpret_cast<sockaddr*>(&remote), &len), 0);
    EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(link);
    close(server);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TcpConnect, testing::Values("127.0.0.1", "localhost"));

TEST_F(Tcp, RefusedConnectLogsOnlyTheTry) {
    // Nothing listens on this port, so loopback refuses the connection at once instead of letting
    // it time out.
    uint16_t port = free_port();
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_to_tcpserver("127.0.0.1", port), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connecting try to 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(open_descriptors(), descriptors_before_);
}

// 192.0.2.2 sits on a veth link whose far end never answers: the SYN is
// sent to a fixed hardware address and dropped there.
bool make_silent_neighbour() {
    // The chain stops at the first command that fails, and the result is true only if all succeed.
    // The fixed neighbour entry avoids ARP, whose missing answer would end the connect as host
    // unreachable instead of leaving it waiting.
    return std::system("ip link add lt0 type veth peer name lt1 && ip addr add 192.0.2.1/24 dev lt0 && "
                       "ip link set lt0 up && ip link set lt1 up && "
                       "ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev lt0") == 0;
}

TEST_F(Tcp, SilentAddressFailsAfterFiveSeconds) {
    if (!make_silent_neighbour()) GTEST_SKIP() << "cannot build a veth link in the test namespace";
    testing::internal::CaptureStdout();
    auto start = steady_clock::now();
    int link = connect_to_tcpserver("192.0.2.2", 5000);
    auto took = steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link, -1);
    // The kernel would by default keep resending the SYN for far longer, so ending within this
    // window shows that connect_to_tcpserver applies its own limit.
    EXPECT_GE(took, milliseconds(4900));
    EXPECT_LT(took, milliseconds(7000));
    EXPECT_EQ(log, "connecting try to 192.0.2.2:5000\n");
    EXPECT_EQ(open_descriptors(), descriptors_before_);
}

TEST_F(Tcp, UnresolvableNameIsLoggedWithoutSocket) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_to_tcpserver("no-such-host.invalid", 5000), -1);
    std::string log = testing::internal::GetCapturedStdout();
    // MatchesRegex covers the whole text, so this also shows that no "connecting try" line was
    // logged. Names under .invalid are reserved and never resolve.
    EXPECT_THAT(log, MatchesRegex("\\[DBG\\] connect_to_tcpserver:[0-9]+ fail to gethostbyname\\(\\) "
                                  "error:[^\n]+ addr:no-such-host\\.invalid\n"));
    EXPECT_EQ(open_descriptors(), descriptors_before_);
}

TEST_F(Tcp, StrAddr2IntAddrResolvesDottedQuad) {
    struct in_addr addr {};
    EXPECT_EQ(StrAddr2IntAddr("192.0.2.7", &addr), AF_INET);
    // The address is stored in network byte order, so its first byte in memory is the first field
    // of the text on any host.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addr);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 7);
}

TEST_F(Tcp, StrAddr2IntAddrUnknownHost) {
    struct in_addr addr {};
    // A recognisable value, to show that a failed lookup leaves the output alone.
    addr.s_addr = 0x01020304;
    testing::internal::CaptureStdout();
    EXPECT_EQ(StrAddr2IntAddr("no-such-host.invalid", &addr), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex("StrAddr2IntAddr:[0-9]+ unknown host 'no-such-host\\.invalid'\n"));
    EXPECT_EQ(addr.s_addr, 0x01020304u);
}

}  // namespace
