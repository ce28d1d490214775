// Multicast senders, transceivers, single datagrams and group membership,
// in the test process's own network namespace: loopback with a multicast
// route, and a veth link (mc0 198.51.100.1 here, mc1 198.51.100.2 in a
// second namespace this test creates) where traffic must cross.
#include "log.h"
#include "sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "isolation.h"

namespace {

constexpr const char* kHere = "198.51.100.1";
constexpr const char* kPeer = "198.51.100.2";
constexpr const char* kGroup = "239.1.2.3";

int run(const std::string& command) { return std::system(command.c_str()); }

int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

// IP_MULTICAST_LOOP and IP_MULTICAST_TTL read back as one byte or an int
// depending on the size asked for; an int is always accepted.
int ip_option(int fd, int option) { return int_option(fd, IPPROTO_IP, option); }

// qemu-user (the armhf test runs) passes neither IP_MULTICAST_IF
// setsockopt nor getsockopt on to the kernel; real boards do.
bool multicast_if_passed_on() {
    // Probed once per process and remembered by the static. Success counts as passed on, and so
    // does any error but ENOPROTOOPT; errno is looked at before close can overwrite it.
    static const bool passed = [] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr address{};
        address.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0 || errno != ENOPROTOOPT;
        close(fd);
        return ok;
    }();
    return passed;
}
// A macro because GTEST_SKIP returns from the function it is expanded in: inside a helper it would
// leave the helper and let the test body run on.
#define REQUIRE_MULTICAST_IF()                                                                        \
    do {                                                                                              \
        if (!multicast_if_passed_on()) GTEST_SKIP() << "this emulator does not pass IP_MULTICAST_IF on"; \
    } while (0)

std::string multicast_interface(int fd) {
    // Under the emulator both sides of a comparison between two sockets become "unknown" and still
    // agree. Tests that expect a particular address call REQUIRE_MULTICAST_IF first.
    if (!multicast_if_passed_on()) return "unknown";
    in_addr address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, &length), 0);
    return inet_ntoa(address);
}

sockaddr_in local_of(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    return local;
}

std::string text_of(const sockaddr_in& address) {
    return std::string(inet_ntoa(address.sin_addr)) + ":" + std::to_string(ntohs(address.sin_port));
}

using testsupport::open_descriptors;

// Whether /proc/net/igmp lists the group under the interface.
bool igmp_lists(const std::string& interface, const char* group) {
    std::ifstream table("/proc/net/igmp");
    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%08X", inet_addr(group));  // printed as the kernel's word
    std::string line, device;
    while (std::getline(table, line)) {
        // The table names a device on an unindented line and lists its groups on tab-indented
        // lines below it. The name is therefore kept across iterations, and a group counts for the
        // device last seen.
        if (!line.empty() && line[0] != '\t') {
            std::istringstream fields(line);
            std::string index;
            fields >> index >> device;
            if (!device.empty() && device.back() == ':') device.pop_back();  // names of 10 or more characters
            continue;
        }
        if (device == interface && line.find(wanted) != std::string::npos) return true;
    }
    return false;
}

// The datagram's payload and the TTL it arrived with (IP_RECVTTL).
struct Received {
    std::string payload;
    // Stays -1 when nothing arrived or no TTL came along, a value no real TTL of 0 to 255 can
    // match.
    int ttl = -1;
};

Received receive_with_ttl(int fd) {
    char payload[256];
    char control[CMSG_SPACE(sizeof(int))];
    iovec part{payload, sizeof payload};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Received got;
    ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0) return got;
    got.payload.assign(payload, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&got.ttl, CMSG_DATA(c), sizeof(int));
    return got;
}

// A UDP receiver on a port that reports the TTL of what arrives and gives
// up after a second.
int ttl_receiver(uint16_t port) {
    int fd = -1;
    EXPECT_GE(sockRxOpen(nullptr, port, &fd), 0);
    int on = 1;
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    return fd;
}

// The interface is picked by its own address, not its name: kPeer puts the membership on mc1.
void join_on(int fd, const char* group, const char* interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = inet_addr(group);
    request.imr_interface.s_addr = inet_addr(interface_address);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0) << std::strerror(errno);
}

// A second network namespace, held by a child process, joined to this
// one by the veth link mc0 (here) - mc1 (there).
class PeerNamespace {
public:
    // The child must have entered its new namespace before the parent runs `netns <pid>`, which
    // names whichever namespace that process is in at the moment. Too early, and mc1 would land
    // beside mc0. Hence the byte on the ready pipe; the hold pipe then keeps the child, and so the
    // namespace, alive.
    bool create() {
        int ready[2];
        // Close-on-exec keeps these ends out of the programs run below. One that inherited
        // hold_[1] would keep the child's read from ending.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) return false;
        child_ = fork();
        if (child_ == 0) {
            close(hold_[1]);  // the parent's close of its end is what lets this child go
            char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(hold_[0], &c, 1);  // until the test ends
            _exit(0);
        }
        close(hold_[0]);
        char c = 'n';
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        // child_ is already set, so the destructor still releases and reaps the child after this
        // or a later failure.
        if (c != 'y') return false;
        const std::string pid = std::to_string(child_);
        const std::string there = "nsenter --net=/proc/" + pid + "/ns/net ";
        // The order matters: the link before its addresses, and each end up before its route, as
        // the kernel refuses a route through a device that is down. The chain stops at the first
        // failing command. A new namespace starts with lo down, so that is brought up too.
        return run("ip link add mc0 type veth peer name mc1 netns " + pid) == 0 &&
               run(std::string("ip addr add ") + kHere + "/24 dev mc0 && ip link set mc0 up") == 0 &&
               run("ip route add 239.1.2.0/24 dev mc0") == 0 &&
               run(there + "ip addr add " + kPeer + "/24 dev mc1") == 0 &&
               run(there + "ip link set mc1 up && " + there + "ip link set lo up") == 0 &&
               run(there + "ip route add 224.0.0.0/4 dev mc1") == 0;
    }
    ~PeerNamespace() {
        if (child_ > 0) {
            // Deleted here and now: a namespace's links go only when the
            // kernel gets round to it, and the next test makes mc0 again.
            (void)run("ip link del mc0 2>/dev/null");
            // Closing the write end gives the child's read an end of file, and the child exits.
            // Waiting first would block forever.
            close(hold_[1]);
            waitpid(child_, nullptr, 0);
        }
    }
    // Runs f on a thread inside the peer namespace; sockets made there stay there.
    void inside(const std::function<void()>& f) const {
        // setns moves the calling thread alone, so the main thread stays in the test's namespace.
        // The join comes before the return, which keeps the references f captures valid and makes
        // its results visible to the caller.
        std::thread worker([&] {
            int ns = open(("/proc/" + std::to_string(child_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ns, 0);
            ASSERT_EQ(setns(ns, CLONE_NEWNET), 0) << std::strerror(errno);
            close(ns);
            f();
        });
        worker.join();
    }

private:
    pid_t child_ = -1;
    int hold_[2] = {-1, -1};
};

class Multicast : public ::testing::Test {
protected:
    // Runs before each test, so the route is set with `replace`, which succeeds when it already
    // exists. The guard comes first because a failed ASSERT leaves SetUp before any route is
    // touched, and gtest then skips the test body.
    void SetUp() override {
        // Loopback, links and routes change here: only ever the test's own.
        ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
        log_to_file_off();
        log_to_screen_on();
        ASSERT_EQ(run("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
    }
    void TearDown() override { log_to_screen_off(); }
    static void capture() { ::testing::internal::CaptureStdout(); }
    // Ends what capture began; gtest allows one stdout capture at a time, so the two must
    // alternate. The flush moves text still in the stdio buffer into the capture.
    static std::string captured() {
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    void with_peer() {
        if (!peer_.create()) GTEST_FAIL() << "cannot build the veth link into a second namespace";
    }
    PeerNamespace peer_;
};

TEST_F(Multicast, SenderToUnicastKeepsTheMulticastDefaults) {
    capture();
    int fd = -1;
    sockaddr_in dest{};
    // An interface address and TTL 4 are passed although the destination is unicast; the checks
    // below show that neither is applied, while TOS 0x10 is.
    ASSERT_GE(sockTxOpen(nullptr, 0, "127.0.0.1", "127.0.0.1", 5000, &fd, &dest, 4, 0x10), 0);
    std::string log = captured();
    EXPECT_EQ(log.substr(log.find(" MY-") + 1), "MY-null:0 at-127.0.0.1 to-127.0.0.1:5000\n");
    EXPECT_EQ(log.rfind("[DBG] sockTxOpen:", 0), 0u);

    // An untouched socket supplies the system's defaults, which can differ between machines.
    int fresh = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GT(int_option(fd, SOL_SOCKET, SO_SNDBUF), int_option(fresh, SOL_SOCKET, SO_SNDBUF));
    // Linux doubles the size it is given and reports the doubled value, so a request of 524288
    // reads back as 1048576, or less where the system's limit caps it.
    EXPECT_LE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 2 * 524288);
    EXPECT_EQ(ip_option(fd, IP_TOS), 0x10);
    EXPECT_EQ(ip_option(fd, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    EXPECT_EQ(ip_option(fd, IP_MULTICAST_LOOP), ip_option(fresh, IP_MULTICAST_LOOP));
    EXPECT_EQ(ip_option(fd, IP_MULTICAST_TTL), ip_option(fresh, IP_MULTICAST_TTL));
    EXPECT_EQ(multicast_interface(fd), multicast_interface(fresh));
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(local_of(fd).sin_port, 0) << "local port 0 must not bind";
    EXPECT_EQ(text_of(dest), "127.0.0.1:5000");
    EXPECT_EQ(dest.sin_family, AF_INET);
    close(fresh);
    close(fd);
}

TEST_F(Multicast, SenderToAGroupSetsLoopTtlAndInterface) {
    REQUIRE_MULTICAST_IF();
    const struct {
        const char* dest;
        bool multicast;
    } cases[] = {{"239.1.1.1", true}, {"224.0.1.0", true}, {"224.0.0.251", false}, {"224.0.0.255", false}};
    for (const auto& c : cases) {
        int fd = -1;
        sockaddr_in dest{};
        capture();
        ASSERT_GE(sockTxOpen("127.0.0.1", 0, "127.0.0.1", c.dest, 5000, &fd, &dest, 4, 0), 0) << c.dest;
        captured();
        EXPECT_EQ(ip_option(fd, IP_MULTICAST_LOOP), c.multicast ? 0 : 1) << c.dest;
        EXPECT_EQ(ip_option(fd, IP_MULTICAST_TTL), c.multicast ? 4 : 1) << c.dest;
        EXPECT_EQ(multicast_interface(fd), c.multicast ? "127.0.0.1" : "0.0.0.0") << c.dest;
        EXPECT_EQ(text_of(dest), std::string(c.dest) + ":5000");
        close(fd);
    }
}

TEST_F(Multicast, SenderBindsOnlyALocalPortAndWritesTheDestinationOnlyWithAPort) {
    REQUIRE_MULTICAST_IF();
    int fd = -1;
    sockaddr_in dest{};
    // A marker that would be lost if the call wrote the address.
    dest.sin_port = htons(77);
    capture();
    ASSERT_GE(sockTxOpen("127.0.0.1", 47001, nullptr, "239.1.1.1", 0, &fd, &dest, 2, 0), 0);
    EXPECT_EQ(captured().substr(0, 6), "[DBG] ");
    EXPECT_EQ(text_of(local_of(fd)), "127.0.0.1:47001");
    EXPECT_EQ(ntohs(dest.sin_port), 77) << "destination port 0 leaves the out address alone";
    EXPECT_EQ(multicast_interface(fd), "0.0.0.0") << "no interface text, no interface set";
    close(fd);
}

TEST_F(Multicast, SenderFailuresAreLoggedAndLeaveNoDescriptor) {
    // Counted first so that the last check catches a socket left open by either failed call.
    const int before = open_descriptors();
    // An arbitrary marker: a failed open must not write to the caller's descriptor.
    int fd = 1234;
    sockaddr_in dest{};
    // Not an address of this host: the outgoing interface cannot be set.
    capture();
    EXPECT_EQ(sockTxOpen(nullptr, 0, "192.0.2.99", "239.1.1.1", 5000, &fd, &dest, 1, 0), -1);
    std::string log = captured();
    EXPECT_NE(log.find("fail to setsockopt IP_MULTICAST_IF\n ::: "), std::string::npos) << log;
    // A TTL the kernel refuses.
    capture();
    // The null interface skips the step that failed above, so this call gets as far as the TTL,
    // where 256 is one past the largest value the kernel takes.
    EXPECT_EQ(sockTxOpen(nullptr, 0, nullptr, "239.1.1.1", 5000, &fd, &dest, 256, 0), -1);
    log = captured();
    // 27 is the length of the expected text, so this compares the end of the log: nothing follows
    // the option name, not even a newline.
    EXPECT_EQ(log.substr(log.size() - 27), "setsockopt IP_MULTICAST_TTL") << log;
    EXPECT_EQ(fd, 1234);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Multicast, TransceiverWithoutPortsOnlyReusesAndStillConnects) {
    int fd = -1;
    sockaddr_in dest{};
    dest.sin_port = htons(77);
    capture();
    // Both ports are 0, and the checks that follow show what is left out then: the buffer sizes
    // stay at the system's defaults and dest is not written. SO_REUSEADDR and close-on-exec are
    // still set.
    ASSERT_GE(sockTRxOpen(nullptr, 0, nullptr, "127.0.0.1", 0, &fd, &dest, 1), 0);
    EXPECT_EQ(captured(), "") << "no entry log";
    int fresh = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), int_option(fresh, SOL_SOCKET, SO_RCVBUF));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_SNDBUF), int_option(fresh, SOL_SOCKET, SO_SNDBUF));
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ntohs(dest.sin_port), 77);
    close(fresh);
    close(fd);

    // The connection is attempted even without ports.
    capture();
    // A UDP connect to the broadcast address is refused on a socket without SO_BROADCAST, which
    // gives a failure that needs no other host.
    EXPECT_EQ(sockTRxOpen(nullptr, 0, nullptr, "255.255.255.255", 0, &fd, &dest, 1), -1);
    EXPECT_EQ(captured().rfind("connect ::: ", 0), 0u);
}

TEST_F(Multicast, TransceiverTalksToItsDestinationAlone) {
    int far = -1;
    ASSERT_GE(sockRxOpen("127.0.0.1", 47002, &far), 0);
    int fd = -1;
    sockaddr_in dest{};
    capture();
    ASSERT_GE(sockTRxOpen("127.0.0.1", 47003, nullptr, "127.0.0.1", 47002, &fd, &dest, 1), 0);
    captured();
    EXPECT_EQ(text_of(dest), "127.0.0.1:47002");
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(ip_option(fd, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    char buffer[16];
    sockaddr_in from{};
    ASSERT_EQ(recv_data(far, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(text_of(from), "127.0.0.1:47003");
    ASSERT_EQ(sendto(far, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 4);
    close(fd);
    close(far);

    // A destination it may not connect to: logged, closed, -1.
    const int before = open_descriptors();
    fd = 1234;
    capture();
    EXPECT_EQ(sockTRxOpen(nullptr, 0, nullptr, "255.255.255.255", 5000, &fd, &dest, 1), -1);
    std::string log = captured();
    EXPECT_EQ(log.rfind("connect ::: ", 0), 0u) << log;
    EXPECT_NE(log.find("[DBG] sockTRxOpen:"), std::string::npos) << log;
    EXPECT_EQ(fd, 1234);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Multicast, FillSockaddrAndConnectToAddr) {
    sockaddr_in out{};
    // Filled with junk so that a field the function leaves unwritten shows up.
    std::memset(&out, 0xAB, sizeof out);
    // The port is cut to 16 bits: 65536 + 80 = 65616 becomes 80.
    EXPECT_EQ(fill_sockaddr("10.1.2.3", 65536 + 80, &out), 1);
    EXPECT_EQ(text_of(out), "10.1.2.3:80");
    EXPECT_EQ(out.sin_family, AF_INET);
    for (unsigned char zero : out.sin_zero) EXPECT_EQ(zero, 0);
    EXPECT_EQ(fill_sockaddr(nullptr, 5, &out), 1);
    EXPECT_EQ(text_of(out), "0.0.0.0:5");
    EXPECT_EQ(fill_sockaddr("not an address", 5, &out), 1);
    EXPECT_EQ(out.sin_addr.s_addr, INADDR_NONE) << "fails later, through inet_addr's result";

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Connecting a UDP socket sends nothing, so this succeeds with nobody on port 9. Success is 1
    // and failure 0 here, unlike the -1 of sockTRxOpen.
    EXPECT_EQ(connect_to_addr(fd, "127.0.0.1", 9), 1);
    capture();
    EXPECT_EQ(connect_to_addr(fd, "255.255.255.255", 9), 0);
    EXPECT_EQ(captured().rfind("connect ::: ", 0), 0u);
    close(fd);
}

TEST_F(Multicast, SendDataToReportsAFailedSend) {
    capture();
    EXPECT_EQ(send_data_to("x", 1, "255.255.255.255", 9, nullptr, 1, 0), 0);
    EXPECT_EQ(send_data_to("x", 1, "192.0.2.55", 9, nullptr, 1, 0), 0) << "no route";
    std::string log = captured();
    EXPECT_EQ(log.rfind("sendto ::: ", 0), 0u) << log;
    capture();
    EXPECT_EQ(send_data_to("x", 1, "127.0.0.1", 9, nullptr, 1, 0), 1);
    EXPECT_EQ(captured(), "");
}

TEST_F(Multicast, SendDataToCarriesTheTtlAcrossTheLink) {
    REQUIRE_MULTICAST_IF();
    with_peer();
    int receiver = -1;
    // A socket belongs to the namespace it was created in, so the receiver stays on the peer's
    // side even though the main thread reads from it later.
    peer_.inside([&] {
        receiver = ttl_receiver(47010);
        join_on(receiver, kGroup, kPeer);
    });
    ASSERT_GE(receiver, 0);
    // No router lies between mc0 and mc1 to lower the TTL, so what arrives is what was set. 0x1FF
    // is 511, whose low 8 bits are 255.
    const struct {
        const char* interface;
        int ttl;
        int arrives_with;
    } cases[] = {
        {kHere, 5, 5},
        {kHere, 256, 1},  // the low 8 bits are 0, which becomes 1
        {kHere, 0x1FF, 255},
        {"", 9, 1},  // no interface: the system's default TTL and route
    };
    for (const auto& c : cases) {
        // Names the case in the datagram, so a leftover from an earlier case cannot pass for this
        // one.
        const std::string payload = "ttl " + std::to_string(c.ttl);
        capture();
        EXPECT_EQ(send_data_to(payload.data(), static_cast<int>(payload.size()), kGroup, 47010, c.interface, c.ttl,
                               0),
                  1);
        EXPECT_EQ(captured(), "");
        Received got = receive_with_ttl(receiver);
        EXPECT_EQ(got.payload, payload);
        EXPECT_EQ(got.ttl, c.arrives_with) << payload;
    }
    // Unicast keeps the default unicast TTL whatever is asked.
    int local = ttl_receiver(47011);
    EXPECT_EQ(send_data_to("u", 1, "127.0.0.1", 47011, kHere, 3, 0), 1);
    Received got = receive_with_ttl(local);
    EXPECT_EQ(got.payload, "u");
    // Compared with the receiving socket's own default instead of a fixed number, since the
    // system's default TTL can be changed.
    EXPECT_EQ(got.ttl, int_option(local, IPPROTO_IP, IP_TTL));
    close(local);
    close(receiver);
}

TEST_F(Multicast, JoinAndDropShowInTheGroupTable) {
    with_peer();
    capture();
    drop_igmp();
    EXPECT_EQ(captured(), "") << "nothing joined, nothing to drop";

    capture();
    add_igmp("mc0", kGroup);
    EXPECT_EQ(captured(), std::string("IP_ADD_MEMBERSHIP for multiaddr-") + kGroup + " interface-" + kHere + "\n");
    EXPECT_TRUE(igmp_lists("mc0", kGroup));

    // Members receive the group's datagrams sent from the peer.
    int receiver = -1;
    capture();
    // This socket joins nothing itself. The membership add_igmp holds on mc0 lets the datagram
    // into the host, and Linux by default then gives it to a matching socket that has not joined.
    ASSERT_GE(sockRxOpen(nullptr, 47020, &receiver), 0);
    captured();
    peer_.inside([&] { EXPECT_EQ(send_data_to("hello", 5, kGroup, 47020, kPeer, 1, 0), 1); });
    char buffer[16];
    sockaddr_in from{};
    EXPECT_EQ(recv_data(receiver, buffer, sizeof buffer, &from), 5);
    EXPECT_EQ(std::string(inet_ntoa(from.sin_addr)), kPeer);
    close(receiver);

    capture();
    drop_igmp();
    EXPECT_EQ(captured(), std::string("IP_DROP_MEMBERSHIP for multiaddr-") + kGroup + " interface-" + kHere + "\n");
    EXPECT_FALSE(igmp_lists("mc0", kGroup));
    capture();
    drop_igmp();
    EXPECT_EQ(captured(), "") << "a second drop has nothing left to leave";
}

TEST_F(Multicast, DropLogsTheGroupAsTheCallerWroteIt) {
    with_peer();
    // Fifteen characters, the most a dotted IPv4 address takes. inet_addr reads a leading zero as
    // octal, which changes nothing for digits below 8, so the kernel joins kGroup while the log
    // must repeat the zeros.
    const std::string written = "239.001.002.003";  // 239.1.2.3, the longest text remembered whole
    capture();
    add_igmp("mc0", written.c_str());
    captured();
    ASSERT_TRUE(igmp_lists("mc0", kGroup));
    capture();
    drop_igmp();
    EXPECT_EQ(captured(), "IP_DROP_MEMBERSHIP for multiaddr-" + written + " interface-" + kHere + "\n");
    EXPECT_FALSE(igmp_lists("mc0", kGroup));
}

TEST_F(Multicast, FailedJoinsKeepTheMembershipAndWhatDropLeaves) {
    with_peer();
    capture();
    add_igmp("mc0", kGroup);
    // The same group again fails in the kernel; the first membership stays.
    add_igmp("mc0", kGroup);
    // Not a group at all.
    add_igmp("mc0", "10.1.1.1");
    std::string log = captured();
    EXPECT_EQ(log.find("IP_ADD_MEMBERSHIP for multiaddr-" + std::string(kGroup)), 0u) << log;
    int failures = 0;
    for (size_t at = 0; (at = log.find("setsockopt ::: ", at)) != std::string::npos; ++at) ++failures;
    EXPECT_EQ(failures, 2) << log;
    EXPECT_TRUE(igmp_lists("mc0", kGroup)) << "a failed join ended the first membership";

    // drop_igmp leaves the group that was joined, not the one that failed.
    capture();
    drop_igmp();
    EXPECT_EQ(captured(), std::string("IP_DROP_MEMBERSHIP for multiaddr-") + kGroup + " interface-" + kHere + "\n");
    EXPECT_FALSE(igmp_lists("mc0", kGroup));
}

TEST_F(Multicast, BadInterfaceNamesJoinNothing) {
    with_peer();
    // An interface whose 15-character name a 16-character one would be cut into.
    ASSERT_EQ(run("ip link add mcast0123456789 type veth peer name mcpeer0 && "
                  "ip addr add 203.0.113.1/24 dev mcast0123456789 && ip link set mcast0123456789 up"),
              0);
    ASSERT_EQ(run("ip link add mcbare type veth peer name mcbare1 && ip link set mcbare up"), 0);
    // An interface name is limited to 15 characters plus the terminator. This one has 16 and, cut
    // short, would name the working interface made above; the igmp_lists check further down would
    // then find the group there.
    const std::string long_name = "mcast0123456789X";
    const struct {
        const char* name;
        std::string log;
    } cases[] = {
        {nullptr, "invalid dev name[NULL]\n"},
        {long_name.c_str(), "invalid dev name[" + long_name + "]\n"},
        {"mcbare", "SIOCGIFADDR ::: "},  // no IPv4 address
        {"nosuchif", "SIOCGIFADDR ::: "},
    };
    for (const auto& c : cases) {
        capture();
        add_igmp(c.name, kGroup);
        std::string log = captured();
        EXPECT_EQ(log.substr(0, c.log.size()), c.log);
    }
    EXPECT_FALSE(igmp_lists("mcast0123456789", kGroup));
    EXPECT_FALSE(igmp_lists("mcbare", kGroup));
    capture();
    drop_igmp();
    EXPECT_EQ(captured(), "") << "nothing was joined";
}

TEST_F(Multicast, TheMembershipSocketIsNotInheritedByPrograms) {
    with_peer();
    capture();
    add_igmp("mc0", kGroup);
    captured();
    DIR* fds = opendir("/proc/self/fd");
    int sockets = 0;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        ++sockets;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd << " would outlive an exec";
    }
    closedir(fds);
    // Without this the test would pass when the scan met no socket at all.
    EXPECT_GE(sockets, 1);
    capture();
    drop_igmp();
    captured();
}

TEST_F(Multicast, ConcurrentJoinsAndDropsKeepOneConsistentMembership) {
    with_peer();
    // Keeps the 800 calls of the two workers (2 threads, 200 rounds, a join and a drop) from
    // writing to the screen.
    log_to_screen_off();
    const char* groups[] = {"239.1.2.3", "239.1.2.4"};
    std::thread workers[2];
    for (int t = 0; t < 2; ++t) {
        workers[t] = std::thread([&, t] {
            for (int i = 0; i < 200; ++i) {
                add_igmp("mc0", groups[t]);
                // drop_igmp takes no group, so a thread may leave the group that the other has
                // just joined. The calls can interleave in any order, but the last of them all is
                // a drop, so nothing should be joined afterwards.
                drop_igmp();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // The membership is still whole: a join and a drop work as on a fresh start.
    log_to_screen_on();
    capture();
    // A group neither worker used, so a leftover membership cannot make the checks pass.
    add_igmp("mc0", "239.1.2.5");
    EXPECT_EQ(captured(), std::string("IP_ADD_MEMBERSHIP for multiaddr-239.1.2.5 interface-") + kHere + "\n");
    EXPECT_TRUE(igmp_lists("mc0", "239.1.2.5"));
    capture();
    drop_igmp();
    captured();
    EXPECT_FALSE(igmp_lists("mc0", "239.1.2.5"));
}

}  // namespace
