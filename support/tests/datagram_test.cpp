// The datagram receivers (datagram.cpp): the socket options and binding
// they apply, failures that leave nothing open, and the timed receives'
// windows, senders and floods.
#include "log.h"
#include "sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "isolation.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

using testsupport::open_descriptors;

int int_option(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
    return value;
}

// An unbound IPv4 socket is no error here: it reports port 0, which the test without a port relies
// on.
sockaddr_in local_address(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    return local;
}

// A sender socket bound to a given loopback address (all of 127/8 is local).
class Sender {
public:
    // The port stays 0, so bind picks a free one; the address is read back afterwards to learn
    // which.
    explicit Sender(const char* from) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
        address_ = local_address(fd_);
    }
    // The object owns the descriptor and must not be copied, or both copies would close the same
    // number.
    ~Sender() { close(fd_); }
    void send(uint16_t port, const std::string& payload) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An empty payload still sends a datagram, of length 0, which the tests for empty
        // datagrams use.
        EXPECT_EQ(sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }
    const sockaddr_in& address() const { return address_; }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

class Datagram : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_path_ = std::string("/tmp/dgram_") + info->name() + "/app.log";
        set_log_path(log_path_.c_str());
        log_to_screen_off();
        log_to_file_on();
        // Marks where the test's own messages begin; logged() cuts everything up to and including
        // this line.
        log_printf("setup\n");
    }
    void TearDown() override { log_to_file_off(); }
    // What was logged after the set-up line, with the timestamps removed.
    std::string logged() const {
        std::string content = testsupport::read_whole_file(log_path_);
        // 6 is the length of the marker with its line feed.
        content.erase(0, content.find("setup\n") + 6);
        std::string plain;
        for (size_t at = 0; at < content.size();) {
            // A line that opens with a bracket other than "[DBG] " carries a timestamp, and
            // copying starts after its first "] ". So "[t] RX-x\n" gives "RX-x\n", while a line
            // starting with "[DBG] " is kept whole.
            if (content[at] == '[' && content.compare(at, 6, "[DBG] ") != 0) at = content.find("] ", at) + 2;
            size_t end = content.find('\n', at);
            // The line feed is kept with its line; a last line without one runs to the end of the
            // text.
            end = (end == std::string::npos) ? content.size() : end + 1;
            plain += content.substr(at, end - at);
            at = end;
        }
        return plain;
    }
    std::string log_path_;
};

// bound is the address the kernel must report after the open. logged is the end of the expected
// log line, where a null address appears as the word null although it binds 0.0.0.0.
struct OpenCase {
    const char* address;
    uint16_t port;
    const char* bound;
    const char* logged;
};

TEST_F(Datagram, SockRxOpenWithAPortAppliesTheReceiveSettingsAndBinds) {
    const OpenCase cases[] = {{nullptr, 65535, "0.0.0.0", "RX-null:65535\n"},
                              {"", 40000, "0.0.0.0", "RX-:40000\n"},
                              {"127.0.0.1", 40001, "127.0.0.1", "RX-127.0.0.1:40001\n"},
                              {"0.0.0.0", 40002, "0.0.0.0", "RX-0.0.0.0:40002\n"}};
    // The limit differs between machines, so it is read, not assumed. With rmem_max at 212992 the
    // expected size is 2 * 212992 = 425984; from 524288 upwards it is 1048576.
    int rmem_max = 0;
    FILE* limit = std::fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(limit, nullptr);
    ASSERT_EQ(std::fscanf(limit, "%d", &rmem_max), 1);
    std::fclose(limit);
    // The kernel doubles the request and caps it at twice rmem_max.
    const int expected_buffer = std::min(2 * 524288, 2 * rmem_max);

    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.logged);
        // -7 is neither a descriptor nor the -1 of a failure, so it shows whether the open wrote
        // to out.
        int out = -7;
        int fd = sockRxOpen(c.address, c.port, &out);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(out, fd);
        EXPECT_EQ(int_option(fd, SO_TYPE), SOCK_DGRAM);
        EXPECT_EQ(int_option(fd, SO_RCVBUF), expected_buffer);
        EXPECT_EQ(int_option(fd, SO_REUSEADDR), 1);
        timeval timeout{};
        socklen_t length = sizeof timeout;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
        EXPECT_EQ(timeout.tv_sec, 1);
        EXPECT_EQ(timeout.tv_usec, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // The socket must block, because the receive timeout checked above has no effect on a
        // non-blocking one.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        sockaddr_in local = local_address(fd);
        EXPECT_EQ(ntohs(local.sin_port), c.port);
        EXPECT_STREQ(inet_ntoa(local.sin_addr), c.bound);
        EXPECT_EQ(sock_close(fd), 0);
    }
    // The first open's lines: the debug prefix with a line number, then RX-.
    const std::string first = logged();
    const std::string prefix = "[DBG] sockRxOpen:";
    // Finds the end of the line number after the prefix. The prefix has 17 characters, so a
    // three-digit number ends at 20; a result of 17 would mean that no digit was there.
    size_t digits_end = first.find_first_not_of("0123456789", prefix.size());
    EXPECT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    EXPECT_GT(digits_end, prefix.size()) << first;
    // 15 is the length of the expected text, counting the leading space and the line feed.
    EXPECT_EQ(first.compare(digits_end, 15, " RX-null:65535\n"), 0) << first;
    // Every open logs its prefix and its RX line, nothing else.
    std::string all = logged();
    int prefixes = 0;
    for (size_t at = all.find("[DBG] sockRxOpen:"); at != std::string::npos; at = all.find("[DBG] sockRxOpen:", at + 1))
        ++prefixes;
    EXPECT_EQ(prefixes, 4);
    for (const OpenCase& c : cases) EXPECT_NE(all.find(std::string(" ") + c.logged), std::string::npos) << c.logged;
}

TEST_F(Datagram, SockRxOpenWithoutAPortLeavesTheSocketUnboundWithDefaults) {
    // An untouched socket supplies the machine's default buffer size for the comparison.
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    const int default_buffer = int_option(plain, SO_RCVBUF);
    close(plain);

    int out = -7;
    int fd = sockRxOpen(nullptr, 0, &out);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, fd);
    EXPECT_EQ(int_option(fd, SO_RCVBUF), default_buffer);
    EXPECT_EQ(int_option(fd, SO_REUSEADDR), 1);
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    // Zero means no timeout: a receive on this socket may wait without limit.
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(ntohs(local_address(fd).sin_port), 0);
    // Unbound but usable: sending binds it implicitly.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For UDP, sendto reports only that the datagram was handed to the kernel, so no receiver is
    // needed.
    EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    sock_close(fd);
}

TEST_F(Datagram, SockRxOpenFailureLogsTheStepAndLeavesNothingOpen) {
    // The failure comes at bind, after the socket exists, so an equal count afterwards shows that
    // the open closed it again.
    const int before = open_descriptors();
    int out = -7;
    // 192.0.2.99 is not an address of this namespace.
    EXPECT_EQ(sockRxOpen("192.0.2.99", 40003, &out), -1);
    EXPECT_EQ(out, -7);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_NE(logged().find(std::string("bind ::: ") + std::strerror(EADDRNOTAVAIL) + "\n"), std::string::npos)
        << logged();
}

TEST_F(Datagram, AnotherProcessCanBindTheSamePort) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40010, &out);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int other = -1;
        // The parent's socket is still bound at this point. Linux lets both UDP sockets hold the
        // port because each sets SO_REUSEADDR. _exit keeps the child out of the rest of the test
        // run.
        _exit(sockRxOpen(nullptr, 40010, &other) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sock_close(fd);
}

TEST_F(Datagram, RecvDataTimesOutAfterOneSecondSilently) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40020, &out);
    ASSERT_GE(fd, 0);
    // The open has already logged its own lines, so silence is checked against this snapshot.
    const std::string before = logged();
    char buffer[kDatagramMax];
    sockaddr_in sender{};
    int64_t start = monotonic_usec();
    // Cleared so that EAGAIN below must come from this call.
    errno = 0;
    EXPECT_EQ(recv_data(fd, buffer, sizeof buffer, &sender), -1);
    EXPECT_EQ(errno, EAGAIN);
    int64_t took = monotonic_usec() - start;
    EXPECT_GE(took, 900000);
    EXPECT_LT(took, 3000000);
    EXPECT_EQ(logged(), before);
    sock_close(fd);
}

TEST_F(Datagram, RecvDataReturnsTheDatagramAndItsSender) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40021, &out);
    ASSERT_GE(fd, 0);
    Sender sender("127.0.0.3");

    sender.send(40021, "hello");
    // The 100 bytes beyond kDatagramMax show whether a receive writes past its limit.
    char buffer[kDatagramMax + 100];
    std::memset(buffer, '#', sizeof buffer);
    sockaddr_in from{};
    EXPECT_EQ(recv_data(fd, buffer, kDatagramMax, &from), 5);
    // The sixth byte keeps its fill: the payload is copied without a terminator, so callers must
    // go by the returned length.
    EXPECT_EQ(std::string(buffer, 6), "hello#");
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_port, sender.address().sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, sender.address().sin_addr.s_addr);

    // A size above the private buffer is served up to 1024 bytes.
    sender.send(40021, std::string(1500, 'L'));
    std::memset(buffer, '#', sizeof buffer);
    // The kernel discards the rest of a datagram that is cut short, so the next receive starts
    // with the next datagram and not with the remaining L bytes.
    EXPECT_EQ(recv_data(fd, buffer, sizeof buffer, &from), kDatagramMax);
    EXPECT_EQ(buffer[kDatagramMax - 1], 'L');
    EXPECT_EQ(buffer[kDatagramMax], '#');

    // An empty datagram gives 0 and leaves the sender record alone.
    sender.send(40021, "");
    sockaddr_in untouched{};
    untouched.sin_port = 4242;
    EXPECT_EQ(recv_data(fd, buffer, kDatagramMax, &untouched), 0);
    EXPECT_EQ(untouched.sin_port, 4242);

    // A negative size is refused with EINVAL; converted to an unsigned length it would be
    // enormous.
    EXPECT_EQ(recv_data(fd, buffer, -1, &from), -1);
    EXPECT_EQ(errno, EINVAL);
    sock_close(fd);
}

TEST_F(Datagram, RecvDataTimeoutKeepsOnlyTheGivenSendersLastDatagram) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40030, &out);
    ASSERT_GE(fd, 0);
    Sender wanted("127.0.0.1");
    Sender other("127.0.0.2");
    // In network byte order, as sin_addr holds it; recv_data_timeout is given the address in this
    // form.
    const uint32_t wanted_addr = wanted.address().sin_addr.s_addr;
    char buffer[kDatagramMax];

    // Nothing: 0 after about a millisecond, buffer untouched.
    std::memset(buffer, '#', sizeof buffer);
    int64_t start = monotonic_usec();
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, wanted_addr), 0);
    int64_t took = monotonic_usec() - start;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 900000) << "must not wait for the one-second receive timeout";
    EXPECT_EQ(buffer[0], '#');

    // Two from the sender, with others around them: the later one wins.
    other.send(40030, "zzzzzzzz");
    wanted.send(40030, "AAAAAA");
    other.send(40030, "yyyyyyyy");
    wanted.send(40030, "BB");
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, wanted_addr), 1);
    // "AAAAAA" is copied first and "BB" then overwrites its first two bytes, which leaves
    // "BBAAAA". The result 1 says only that something came from the sender; it is not the length.
    EXPECT_EQ(std::string(buffer, 6), "BBAAAA");

    // Only others: 0, and their datagrams are gone.
    other.send(40030, "x1");
    other.send(40030, "x2");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, wanted_addr), 0);
    EXPECT_EQ(buffer[0], '#');
    // MSG_DONTWAIT makes an empty queue fail at once instead of after the socket's one-second
    // timeout.
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // An empty datagram from the sender is an error.
    wanted.send(40030, "");
    // Differs from recv_data, which returns 0 for an empty datagram; here 0 already means that
    // nothing came from the sender.
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, wanted_addr), -1);
    EXPECT_NE(logged().find("recvfrom ::: "), std::string::npos) << logged();
    sock_close(fd);
}

TEST_F(Datagram, RecvDataTimeoutWindowHoldsUnderAFlood) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40031, &out);
    ASSERT_GE(fd, 0);
    Sender wanted("127.0.0.1");
    std::atomic<bool> stop{false};
    // The flood outlasts any sane window by far, and ends on its own so a
    // window that grows with the traffic shows as a long call, not a hang.
    std::thread flood([&stop] {
        // Sends from another address than the wanted one, so none of this traffic may count and
        // the call must return 0.
        Sender other("127.0.0.2");
        const int64_t end = monotonic_usec() + 5000000;
        while (!stop && monotonic_usec() < end) other.send(40031, "noise");
    });
    // A head start, so that the flood is already running when the timed call begins.
    std::this_thread::sleep_for(20ms);
    char buffer[kDatagramMax];
    int64_t start = monotonic_usec();
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, wanted.address().sin_addr.s_addr), 0);
    int64_t took = monotonic_usec() - start;
    // Set only after the time is taken, so the flood covers the whole call. The thread holds a
    // reference to stop and must be joined before the test returns.
    stop = true;
    flood.join();
    // Generous for emulated, loaded machines; the flood itself lasts 5 s.
    EXPECT_LT(took, 2000000) << "the 1 ms window must not grow with the traffic";
    sock_close(fd);
}

TEST_F(Datagram, ClosedDescriptorsAreReportedAsFailures) {
    int out = -1;
    int fd = sockRxOpen(nullptr, 40040, &out);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_close(fd), 0);
    errno = 0;
    // Relies on the number not being handed out again since the first close; otherwise this would
    // close some other descriptor.
    EXPECT_EQ(sock_close(fd), -1);
    EXPECT_EQ(errno, EBADF);

    char buffer[16];
    sockaddr_in from{};
    // The two receivers meet the closed descriptor at different steps, recv_data in recvfrom and
    // recv_data_timeout in select, so the log must show one line for each.
    EXPECT_EQ(recv_data(fd, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(recv_data_timeout(fd, buffer, sizeof buffer, htonl(INADDR_LOOPBACK)), -1);
    std::string all = logged();
    EXPECT_NE(all.find(std::string("recvfrom ::: ") + std::strerror(EBADF) + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find(std::string("select ::: ") + std::strerror(EBADF) + "\n"), std::string::npos) << all;
}

}  // namespace
