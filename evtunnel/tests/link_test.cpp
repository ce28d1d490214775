// The control poll, the receive step and the link step, driven in-process
// with control files in the test's private /tmp and sockets on its own
// loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "control.h"
#include "frame.h"
#include "link.h"
#include "outbox.h"
#include "partner.h"
#include "frames.h"
#include "isolation.h"
#include "log_capture.h"
#include "log_reader.h"
#include "mailbox6.h"
#include "sockets.h"

namespace {

using testsupport::count_of;
using testsupport::logged;

// Times in these tests are in microseconds, so one second is 1,000,000.
constexpr int64_t kSecond = 1'000'000;
// A fixed start for the time handed to the poll. The tests step it by hand, so the once-per-second
// limit can be crossed without sleeping.
constexpr int64_t kT0 = 1'700'000'000LL * kSecond;

// Replaces the whole content. The stream closes when the function returns, so the next
// control_poll reads the finished file.
void write_file(const char* path, const std::string& content) {
    std::ofstream out(path, std::ios::trunc);
    out << content;
}

// A listener on the test's loopback; port 0 picks a free one. With a
// backlog of 0 it queues one connection, and SYNs beyond it go unanswered.
int listen_on(uint16_t port, uint16_t* bound, int backlog = 8) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the fixed port 4464 be bound again while connections of an earlier run are still
    // winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel has picked the port during bind, and it can only be learned by asking
    // the socket afterwards.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (bound != nullptr) *bound = ntohs(addr.sin_port);
    return fd;
}

// Accepts one pending connection (the connect has completed, so it is
// queued already); returns its descriptor and the local address it reached.
int accept_one(int listener, std::string* reached = nullptr) {
    pollfd p{listener, POLLIN, 0};
    // The wait is bounded at two seconds, so a connect that never arrives gives -1 and fails the
    // test instead of hanging it in accept.
    if (poll(&p, 1, 2000) != 1) return -1;
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0 && reached != nullptr) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        char text[INET_ADDRSTRLEN];
        *reached = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    return fd;
}

// The link given up ends with a reset (its unsent bytes discarded), the
// one closed at a stop in order; what it carried before is passed over.
bool at_end_of_stream(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 2000) == 1) {
        char bytes[256];
        long n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n <= 0) return n == 0 || errno == ECONNRESET;
    }
    return false;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {kBlockFile, kPartnerIpFile, kPortFile}) unlink(path);
        ASSERT_TRUE(etc_.keep_plain_opt_in());
        init_link_state();
        // What the tests read starts after the start's key and link lines.
        testsupport::capture_log();
        send_alive_count.store(0);
    }
    void TearDown() override { init_link_state(); }
    testsupport::PrivateEtc etc_;
    static const LinkState& st() { return current_link_state(); }
    // The poll starts the connect; the loop finishes it once the socket
    // shows writable, as here.
    static void poll_and_connect(int64_t now) {
        control_poll(now);
        int fd = st().connecting_fd;
        if (fd == -1) return;
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the connect completes";
        fd_set write_set;
        FD_ZERO(&write_set);
        FD_SET(fd, &write_set);
        serve_link_writable(&write_set, now);
    }
};

// The state starts at blocked -1, so even the first finding of "not blocked" counts as a change
// and is logged. The address and port keep their starting values and log nothing.
TEST_F(LinkTest, FirstPollWithoutFilesLogsOnlyTheBlockedState) {
    control_poll(kT0);
    std::string log = logged();
    EXPECT_NE(log.find("[DBG] evtunnel:"), std::string::npos);
    EXPECT_NE(log.find("blocked changed [-1] => [0]\n"), std::string::npos);
    // Counting line ends proves that the blocked line is the only one in the log.
    EXPECT_EQ(count_of(log, "\n"), 1u) << log;
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_EQ(st().partner_port, -1);
    EXPECT_STREQ(st().partner_ip, "");
    EXPECT_EQ(st().last_poll_time, static_cast<uint64_t>(kT0));
}

// The word must start the file and fill its first line, apart from trailing spaces and line ends.
// "stop\nmore\n" blocks because later lines do not count, while a leading space, a leading empty
// line or a trailing tab does not.
TEST_F(LinkTest, BlockWordInAnyCaseWithTrailingLineEnd) {
    const struct {
        const char* content;   // nullptr: no file
        int blocked;
    } cases[] = {
        {"stop", 1},      {"STOP", 1},          {"Stop\n", 1},     {"sToP  \n\n", 1},
        {"stop\r\n", 1},  {"stop\nmore\n", 1},  {" stop", 0},      {"stopped", 0},
        {"stop\t", 0},    {"sto", 0},           {"", 0},           {nullptr, 0},
        {"\nstop\n", 0},  {"go", 0},
    };
    int64_t now = kT0;
    for (const auto& c : cases) {
        if (c.content != nullptr) {
            write_file(kBlockFile, c.content);
        } else {
            unlink(kBlockFile);
        }
        control_poll(now);
        // Moves a full second on for each case. Within the same second the poll would not read the
        // file again and the previous result would be checked twice.
        now += kSecond;
        EXPECT_EQ(st().blocked, c.blocked) << '"' << (c.content ? c.content : "(none)") << '"';
        EXPECT_EQ(st().blocked_state, c.blocked);
    }
}

// The file changes right after the first poll, so the blocked flag shows whether a later call
// really read it. One microsecond short of a second does not poll, and neither does a time five
// seconds before the last poll.
TEST_F(LinkTest, PollsAtMostOncePerSecondAndWaitsOutAClockSetBack) {
    control_poll(kT0);
    write_file(kBlockFile, "stop\n");
    const struct {
        int64_t now;
        bool polls;
    } steps[] = {
        {kT0 + kSecond - 1, false},
        {kT0 - 5 * kSecond, false},   // clock set back
        {kT0 + kSecond, true},
    };
    for (const auto& step : steps) {
        control_poll(step.now);
        EXPECT_EQ(st().blocked, step.polls ? 1 : 0) << step.now - kT0;
    }
    // The calls that did not poll must leave the stored time alone. Had the set-back clock been
    // stored, the wait would have been counted from the wrong moment.
    EXPECT_EQ(st().last_poll_time, static_cast<uint64_t>(kT0 + kSecond));
}

TEST_F(LinkTest, AddressAndPortAppearingConnect) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    ASSERT_GE(listener, 0);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    poll_and_connect(kT0);
    ASSERT_NE(link_sock.load(), -1);
    // The socket has to stay non-blocking after the connect, because the loop sends and receives
    // on it and must not stall there.
    EXPECT_NE(fcntl(link_sock.load(), F_GETFL) & O_NONBLOCK, 0);
    int peer = accept_one(listener);
    EXPECT_GE(peer, 0);
    std::string log = logged();
    EXPECT_NE(log.find("partner_ip changed [] => [127.0.0.1]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("partner_port changed [-1] => [" + std::to_string(port) + "]\n"), std::string::npos);
    EXPECT_NE(log.find("connecting try to 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(log.find("connected to server socket[127.0.0.1:" + std::to_string(port) + "]"), std::string::npos);

    // A poll with nothing changed keeps the link.
    int sock = link_sock.load();
    // The poll reads the same address and port again. An unchanged descriptor shows that only a
    // change of settings, not each poll, rebuilds the link.
    control_poll(kT0 + kSecond);
    EXPECT_EQ(link_sock.load(), sock);
    close(peer);
    close(listener);
}

TEST_F(LinkTest, IncompleteOrInvalidSettingsTryNoLink) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    // A port that cannot be used, such as "-1" or "none", is stored as -1. A usable one is stored
    // even when the address is missing or empty, so partner_port alone does not mean that a link
    // is possible.
    const struct {
        const char* ip;
        const char* port;
        int32_t expected_port;
    } cases[] = {
        {"127.0.0.1\n", nullptr, -1}, {nullptr, "5000\n", 5000}, {"127.0.0.1", "-1\n", -1},
        {"127.0.0.1", "none\n", -1},  {"", "5000", 5000},
    };
    int64_t now = kT0;
    for (const auto& c : cases) {
        // A null entry removes the file, so that nothing written by the previous case remains in
        // force.
        c.ip ? write_file(kPartnerIpFile, c.ip) : (void)unlink(kPartnerIpFile);
        c.port ? write_file(kPortFile, c.port) : (void)unlink(kPortFile);
        control_poll(now);
        now += kSecond;
        EXPECT_EQ(link_sock.load(), -1) << (c.ip ? c.ip : "-") << " / " << (c.port ? c.port : "-");
        EXPECT_EQ(st().partner_port, c.expected_port);
    }
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing connected";
    close(listener);
}

// 70000 does not fit a port number: 70000 - 65536 = 4464, which is where the listener waits. The
// stored and logged setting keeps the full 70000, and only the connect uses the shortened value.
TEST_F(LinkTest, PortTakesTheLowSixteenBits) {
    int listener = listen_on(4464, nullptr);
    ASSERT_GE(listener, 0);
    write_file(kPartnerIpFile, "127.0.0.1");
    write_file(kPortFile, "70000\n");
    poll_and_connect(kT0);
    EXPECT_NE(logged().find("partner_port changed [-1] => [70000]\n"), std::string::npos);
    ASSERT_NE(link_sock.load(), -1);
    EXPECT_GE(accept_one(listener), 0);
    close(listener);
}

TEST_F(LinkTest, AddressChangeRelinksInTheSamePoll) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port));
    poll_and_connect(kT0);
    std::string reached;
    int first = accept_one(listener, &reached);
    ASSERT_GE(first, 0);
    EXPECT_EQ(reached, "127.0.0.1");

    write_file(kPartnerIpFile, "127.0.0.2\n");
    // A single poll has to notice the new address, drop the old link and start the next connect.
    // If it took two, there would be no second connection to accept below.
    poll_and_connect(kT0 + kSecond);
    EXPECT_TRUE(at_end_of_stream(first)) << "the old link is closed";
    EXPECT_NE(logged().find("partner_ip changed [127.0.0.1] => [127.0.0.2]\n"), std::string::npos);
    int second = accept_one(listener, &reached);
    ASSERT_GE(second, 0);
    EXPECT_EQ(reached, "127.0.0.2");
    EXPECT_NE(link_sock.load(), -1);
    close(first);
    close(second);
    close(listener);
}

// Blocking does more than close the socket: the address and port are forgotten too, and both are
// logged as changes although their files are still there.
TEST_F(LinkTest, BlockWhileLinkedClosesTheLink) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    poll_and_connect(kT0);
    int peer = accept_one(listener);
    ASSERT_GE(peer, 0);

    write_file(kBlockFile, "STOP\n");
    control_poll(kT0 + kSecond);
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_TRUE(at_end_of_stream(peer));
    std::string log = logged();
    EXPECT_NE(log.find("blocked changed [0] => [1]\n"), std::string::npos);
    EXPECT_NE(log.find("partner_ip changed [127.0.0.1] => []\n"), std::string::npos);
    EXPECT_NE(log.find("partner_port changed [" + std::to_string(port) + "] => [-1]\n"), std::string::npos);
    EXPECT_STREQ(st().new_partner_ip, "");

    // Lifting the block relinks at the next poll.
    unlink(kBlockFile);
    // Because the settings were emptied by the block, this poll sees the unchanged files as new
    // values and connects again.
    poll_and_connect(kT0 + 2 * kSecond);
    EXPECT_NE(link_sock.load(), -1);
    EXPECT_NE(logged().find("blocked changed [1] => [0]\n"), std::string::npos);
    close(peer);
    close(listener);
}

TEST_F(LinkTest, ReconnectRequestRebuildsTheLink) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    poll_and_connect(kT0);
    int first = accept_one(listener);
    ASSERT_GE(first, 0);

    reconnect_request.store(1);
    poll_and_connect(kT0 + kSecond / 2);
    EXPECT_EQ(reconnect_request.load(), 0) << "acted on at once, not at the next poll";
    EXPECT_TRUE(at_end_of_stream(first));
    int second = accept_one(listener);
    EXPECT_GE(second, 0);
    EXPECT_NE(link_sock.load(), -1);
    close(first);
    close(second);
    close(listener);
}

// Frames in the test are read back from the partner's end of a socket pair.
class LinkStepTest : public LinkTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it resets the link state. The socket is stored after
        // it and so survives.
        LinkTest::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link_sock.store(fds[0]);
        partner_ = fds[1];
    }
    void TearDown() override {
        if (partner_ >= 0) close(partner_);
        LinkTest::TearDown();
    }
    // Takes what is queued right now and never waits, so an empty string means that nothing has
    // been sent yet.
    std::string read_available() {
        std::string bytes;
        char buf[256];
        long n;
        while ((n = recv(partner_, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes.append(buf, static_cast<size_t>(n));
        return bytes;
    }
    static std::string frame_bytes(uint32_t type, const Report& payload) {
        testsupport::Bytes bytes = testsupport::frame_bytes(type, testsupport::Bytes(payload.begin(), payload.end()));
        return std::string(bytes.begin(), bytes.end());
    }
    int partner_ = -1;
};

// Payloads that differ from one another, so a frame sent under the wrong type or out of order
// shows up when the bytes are compared.
const Report kKeys = {4, 5, 0, 0, 0, 0, 0, 0};
const Report kMouse = {1, 0x7F, 0x81, 2, 0, 0, 0, 0};
const Report kAbs = {0, 0, 2, 0, 0, 0, 1, 0x2C};

// Reports are queued by forward_report and written by flush_link. Equal or later reports must not
// replace earlier ones: both mouse frames and the empty keyboard report arrive, each in its place.
TEST_F(LinkStepTest, ReportsGoOutAsFramesInTheOrderFinished) {
    forward_report(kT0, MSG_KEYBOARD, kKeys);
    forward_report(kT0, MSG_MOUSE, kMouse);
    forward_report(kT0, MSG_KEYBOARD, Report{});
    forward_report(kT0, MSG_ABSOLUTE, kAbs);
    forward_report(kT0, MSG_MOUSE, kMouse);
    EXPECT_EQ(read_available(), "") << "kept until the pass is done";
    flush_link();
    EXPECT_EQ(read_available(), frame_bytes(MSG_KEYBOARD, kKeys) + frame_bytes(MSG_MOUSE, kMouse) +
                                    frame_bytes(MSG_KEYBOARD, Report{}) + frame_bytes(MSG_ABSOLUTE, kAbs) +
                                    frame_bytes(MSG_MOUSE, kMouse));
    std::string first = frame_bytes(MSG_KEYBOARD, kKeys);
    // The exact bytes on the wire: four bytes of start mark, the type 0x18 with its low byte
    // first, then the eight payload bytes, 16 in all. The helper used above is thereby checked
    // against fixed values too.
    const uint8_t wire[16] = {0xFF, 0xF6, 0xFF, 0xFA, 0x18, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(first, std::string(reinterpret_cast<const char*>(wire), 16));
    // This line belongs to the return from a blocked spell, so a link with no notification before
    // it must not log it.
    EXPECT_EQ(logged().find("start to send"), std::string::npos);
}

TEST_F(LinkStepTest, AFailedSendDropsTheLinkWithoutPausingTheLoop) {
    // With the other end gone the send fails with EPIPE, the error number expected in the log.
    close(partner_);
    partner_ = -1;
    auto start = std::chrono::steady_clock::now();
    forward_report(kT0, MSG_KEYBOARD, kKeys);
    forward_report(kT0, MSG_MOUSE, kMouse);
    forward_report(kT0, MSG_ABSOLUTE, kAbs);
    flush_link();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_LT(took, std::chrono::milliseconds(300));
    EXPECT_NE(logged().find("connection closed errno[" + std::to_string(EPIPE) + "]\n"), std::string::npos)
        << logged();
    // Nothing of the dead link's reports is kept for the next one.
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    // The call returns the highest descriptor plus one, or the value passed in when it adds
    // nothing. Getting 0 back means there is no socket left to watch, not even for unsent bytes.
    EXPECT_EQ(add_link_to_sets(&read_set, &write_set, &except_set, 0, monotonic_usec()), 0);
}

// Empties the mailbox and counts what was in it, so each call sees only the messages that arrived
// since the one before.
int mailbox6_messages(std::string* texts) {
    int n = 0;
    for (const testsupport::MailboxMessage& message : testsupport::take_mailbox6()) {
        EXPECT_EQ(message.type, 6);
        texts->append(message.text);
        ++n;
    }
    return n;
}

TEST_F(LinkTest, BlockedWithoutLinkNotifiesAtMostEveryThreeSeconds) {
    write_file(kBlockFile, "stop");
    control_poll(kT0);
    const struct {
        int64_t at;
        int notifications;
    } steps[] = {
        {kT0, 1},
        {kT0 + 1 * kSecond, 0},
        {kT0 + 3 * kSecond, 0},
        {kT0 + 3 * kSecond + 1, 1},
        {kT0 + 4 * kSecond, 0},
        {kT0 + 7 * kSecond, 1},
        // A pass whose clock reads a tick behind the last report's.
        {kT0 + 7 * kSecond - 4000, 0},
    };
    for (const auto& step : steps) {
        forward_report(step.at, MSG_KEYBOARD, kKeys);
        std::string texts;
        EXPECT_EQ(mailbox6_messages(&texts), step.notifications) << (step.at - kT0);
        if (step.notifications == 1) {
            ASSERT_EQ(texts.size(), 20u);
            uint32_t command;
            std::memcpy(&command, texts.data(), 4);
            EXPECT_EQ(command, 25u);
            EXPECT_EQ(texts.substr(4), std::string(16, '\0'));
        }
    }
    EXPECT_EQ(count_of(logged(), "udp data but no tcp, report this\n"), 3u);
}

TEST_F(LinkTest, UnblockedWithoutLinkDropsReportsSilently) {
    control_poll(kT0);
    // Taken after the poll, which logs a line of its own. An equal log at the end proves that the
    // dropped reports added nothing.
    std::string before = logged();
    forward_report(kT0, MSG_KEYBOARD, kKeys);
    forward_report(kT0, MSG_MOUSE, kMouse);
    forward_report(kT0, MSG_ABSOLUTE, kAbs);
    std::string texts;
    EXPECT_EQ(mailbox6_messages(&texts), 0);
    EXPECT_EQ(logged(), before);
}

// A nonzero last_no_link_report_us remembers that a notification went out. The first report over
// the new link logs the resumption and clears it, so the second report finds 0 and stays silent.
TEST_F(LinkTest, ResumingAfterANotificationIsLoggedOnce) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kBlockFile, "stop");
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    control_poll(kT0);
    forward_report(kT0, MSG_KEYBOARD, kKeys);
    EXPECT_NE(st().last_no_link_report_us, 0u);

    unlink(kBlockFile);
    poll_and_connect(kT0 + kSecond);
    ASSERT_NE(link_sock.load(), -1);
    int peer = accept_one(listener);
    forward_report(kT0 + kSecond, MSG_KEYBOARD, kKeys);
    forward_report(kT0 + kSecond, MSG_MOUSE, kMouse);
    std::string log = logged();
    EXPECT_EQ(count_of(log, "start to send udp data over tcp(127.0.0.1)\n"), 1) << log;
    EXPECT_EQ(st().last_no_link_report_us, 0u);
    close(peer);
    close(listener);
}

// Two frames are queued before the first call, so a receive step that emptied the socket would be
// noticed by the log line of the second frame.
TEST_F(LinkStepTest, ReceiveTakesOneFrameAndCountsItAsLife) {
    InputFrame alive;
    build_alive_frame(&alive);
    InputFrame mouse;
    build_frame(&mouse, MSG_MOUSE, kMouse.data());
    ASSERT_EQ(send(partner_, &alive, sizeof alive, 0), 16);
    ASSERT_EQ(send(partner_, &mouse, sizeof mouse, 0), 16);

    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(link_sock.load(), &read_set);
    send_alive_count.store(7);
    EXPECT_EQ(receive_from_link(&read_set), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    EXPECT_EQ(logged().find("RECV Unknown packet"), std::string::npos) << "one frame per call";

    send_alive_count.store(3);
    EXPECT_EQ(receive_from_link(&read_set), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    EXPECT_NE(logged().find("[DBG] proc_dec_msg:"), std::string::npos);
    // This side has no handling for an incoming mouse frame, type 22, and logs it as unknown. It
    // still resets the alive count, since any whole frame shows that the partner is there.
    EXPECT_NE(logged().find("RECV Unknown packet(22)\n"), std::string::npos);
}

// Three stray bytes and a 16-byte frame make the 19 bytes in the log. The first four are 01 02 03
// and the FF of the real start mark, which read with the low byte first give ff030201.
TEST_F(LinkStepTest, ReceiveRealignsADamagedStream) {
    InputFrame alive;
    build_alive_frame(&alive);
    const uint8_t stray[3] = {1, 2, 3};
    ASSERT_EQ(send(partner_, stray, 3, 0), 3);
    ASSERT_EQ(send(partner_, &alive, sizeof alive, 0), 16);
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(link_sock.load(), &read_set);
    send_alive_count.store(5);
    // This call only removes the stray bytes. The frame behind them is dispatched by the next
    // call, which is why the alive count is still 5 in between.
    EXPECT_EQ(receive_from_link(&read_set), 0) << "the realignment ends the iteration";
    EXPECT_EQ(send_alive_count.load(), 5);
    EXPECT_EQ(receive_from_link(&read_set), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    std::string log = logged();
    EXPECT_NE(log.find("[DBG] evtunnel:"), std::string::npos);
    EXPECT_NE(log.find("read 19 bytes, but first 4 bytes are not startOfMessage(ff030201)\n"), std::string::npos);
    EXPECT_NE(log.find("find startOfMessage at 3, remove first 3 bytes on socket\n"), std::string::npos);
}

// Bytes without a frame start, more than one peek shows: dropped but for
// the last three, which may begin a frame, so the frames behind them are
// read long before the heartbeat rule would rebuild the link.
TEST_F(LinkStepTest, GarbageLongerThanAPeekIsDroppedAndAFrameStraddlingItsEndRead) {
    InputFrame alive;
    build_alive_frame(&alive);
    const auto* frame = reinterpret_cast<const char*>(&alive);
    std::string garbage(kPeekBytes + 1000, '\x5a');
    garbage.append(frame, 3);
    ASSERT_EQ(send(partner_, garbage.data(), garbage.size(), 0), static_cast<long>(garbage.size()));
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(link_sock.load(), &read_set);
    send_alive_count.store(5);
    for (int pass = 0; pass < 4; ++pass) EXPECT_EQ(receive_from_link(&read_set), 0);
    ASSERT_EQ(send(partner_, frame + 3, kFrameBytes - 3, 0), kFrameBytes - 3);
    EXPECT_EQ(receive_from_link(&read_set), 1);
    EXPECT_EQ(send_alive_count.load(), 0) << "the frame behind the garbage is read";
    EXPECT_NE(link_sock.load(), -1);
}

// An orderly close is read as the end of the stream and not as an error, hence errno 0 in the log
// where the failed send has EPIPE.
TEST_F(LinkStepTest, ReceiveOfAClosedLinkDropsIt) {
    close(partner_);
    partner_ = -1;
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(link_sock.load(), &read_set);
    EXPECT_EQ(receive_from_link(&read_set), 0);
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_NE(logged().find("connection closed errno[0]\n"), std::string::npos);
}

// Bytes that cannot make a frame keep the link readable; it is left out of
// select for a while instead of being served in a tight loop.
TEST_F(LinkStepTest, ALinkStuckOnBytesThatMakeNoFrameIsHeldOutOfSelect) {
    InputFrame alive;
    build_alive_frame(&alive);
    std::string garbage(40, '\x5a');
    // The two cases have hold times of their own: ten bytes of a good frame may still be
    // completed, while 40 bytes without any start mark cannot become one.
    const struct {
        const char* what;
        std::string bytes;
        int64_t hold_us;
    } cases[] = {
        {"part of a frame", std::string(reinterpret_cast<const char*>(&alive), 10), kPartialFrameHoldUs},
        {"no frame start", garbage, kNoFrameStartHoldUs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        close(partner_);
        // Ends the hold of the previous case together with its socket. Otherwise the new link
        // would start out held and the first check below would fail.
        close_link();
        link_sock.store(fds[0]);
        partner_ = fds[1];
        ASSERT_EQ(send(partner_, c.bytes.data(), c.bytes.size(), 0), static_cast<long>(c.bytes.size()));
        fd_set read_set, write_set, except_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&except_set);
        int64_t now = monotonic_usec();
        ASSERT_EQ(add_link_to_sets(&read_set, &write_set, &except_set, 0, now), fds[0] + 1);
        // -1 means that no hold is running, which differs from a hold with 0 microseconds left.
        EXPECT_EQ(link_hold_left_us(now), -1);
        EXPECT_EQ(receive_from_link(&read_set), 0);
        now = monotonic_usec();
        int64_t left = link_hold_left_us(now);
        // The hold starts inside receive_from_link, slightly before this clock reading, so a
        // little of it has already passed. Up to 10 ms are allowed for that.
        EXPECT_GT(left, c.hold_us - 10'000);
        EXPECT_LE(left, c.hold_us);
        FD_ZERO(&read_set);
        EXPECT_EQ(add_link_to_sets(&read_set, &write_set, &except_set, 0, now), 0) << "held out of select";
        EXPECT_FALSE(FD_ISSET(fds[0], &read_set));
        // Back in select once the hold has passed, with bytes still pending.
        now += c.hold_us + 1;
        EXPECT_EQ(add_link_to_sets(&read_set, &write_set, &except_set, 0, now), fds[0] + 1);
        EXPECT_EQ(link_hold_left_us(now), -1);
        EXPECT_EQ(link_sock.load(), fds[0]) << "the link itself stays";
    }
    // Dropping the link ends its hold.
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(link_sock.load(), &read_set);
    // Sets the hold once more on the garbage that is still unread, so that close_link has one to
    // clear.
    EXPECT_EQ(receive_from_link(&read_set), 0);
    close_link();
    EXPECT_EQ(link_hold_left_us(monotonic_usec()), -1);
    std::string log = logged();
    EXPECT_NE(log.find("cannot find startOfMessage\n"), std::string::npos) << "garbage is still logged";
}

TEST_F(LinkStepTest, ReceiveSkipsALinkThatIsNotReadable) {
    InputFrame alive;
    build_alive_frame(&alive);
    ASSERT_EQ(send(partner_, &alive, sizeof alive, 0), 16);
    fd_set read_set;
    FD_ZERO(&read_set);
    send_alive_count.store(4);
    // A link that is not marked readable gives 1, the same as after a served frame, so the
    // iteration goes on. The waiting frame is not touched and the alive count stays at 4.
    EXPECT_EQ(receive_from_link(&read_set), 1);
    EXPECT_EQ(send_alive_count.load(), 4);
}

// An outage tries again several times a second; the log has the first
// try and then one every five seconds, and after a link the next outage's
// first try again.
TEST_F(LinkTest, AnOutagesTriesAreLoggedEveryFewSeconds) {
    uint16_t port = 0;
    int listener = listen_on(0, &port, 1);
    ASSERT_GE(listener, 0);
    close(listener);   // refused from now on
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    const std::string line = "connecting try to 127.0.0.1:" + std::to_string(port);
    int64_t now = kT0;
    auto run_outage = [&](int64_t length) {
        for (int64_t end = now + length; now < end; now += kConnectRetryUs) poll_and_connect(now);
    };
    run_outage(12 * kSecond);
    EXPECT_EQ(count_of(logged(), line), 3u) << "at 0, 5 and 10 s of sixty tries";

    listener = listen_on(port, &port, 1);
    ASSERT_GE(listener, 0);
    poll_and_connect(now);
    ASSERT_NE(link_sock.load(), -1);
    close(listener);
    reconnect_request.store(1);   // the heartbeat rule finds it dead
    run_outage(kSecond);
    EXPECT_EQ(count_of(logged(), line), 4u) << "the new outage's first try";
}

// A partner whose listener swallows connects (its queue is full, so SYNs
// go unanswered) costs the loop nothing: the connect waits in the
// background, is given up at its time limit, tried again at a later poll,
// and the link comes up once the partner answers.
TEST_F(LinkTest, AConnectNobodyAnswersNeverHoldsTheLoop) {
    uint16_t port = 0;
    int listener = listen_on(0, &port, 0);
    ASSERT_GE(listener, 0);
    // One connection fills the queue of a listener with backlog 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    auto start = std::chrono::steady_clock::now();
    control_poll(kT0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_NE(st().connecting_fd, -1);
    EXPECT_EQ(link_sock.load(), -1);
    pollfd p{st().connecting_fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "nobody answers";

    // The time limit passes: given up, and tried again soon after.
    fd_set none;
    FD_ZERO(&none);
    serve_link_writable(&none, kT0 + kLinkConnectLimitUs - 1);
    EXPECT_NE(st().connecting_fd, -1) << "not before its time";
    serve_link_writable(&none, kT0 + kLinkConnectLimitUs);
    EXPECT_EQ(st().connecting_fd, -1);
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_EQ(count_of(logged(), "connecting try to 127.0.0.1:" + std::to_string(port)), 1u);

    int queued = accept_one(listener);   // room in the queue again
    ASSERT_GE(queued, 0);
    control_poll(kT0 + kLinkConnectLimitUs + kConnectRetryUs);
    ASSERT_NE(st().connecting_fd, -1) << "tried again well before the next poll";
    EXPECT_EQ(count_of(logged(), "connecting try to 127.0.0.1:" + std::to_string(port)), 1u)
        << "tries a fraction of a second apart are not all logged";
    poll_and_connect(kT0 + 7 * kSecond);
    EXPECT_NE(link_sock.load(), -1);
    EXPECT_NE(logged().find("connected to server socket[127.0.0.1:" + std::to_string(port) + "]"),
              std::string::npos);
    close(queued);
    close(filler);
    close(listener);
}

// A resolver can take many seconds; the loop never waits for it.
TEST_F(LinkTest, AHostNameIsLookedUpOffTheLoop) {
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "localhost\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    int64_t now = kT0;
    control_poll(now);
    EXPECT_EQ(st().connecting_fd, -1) << "the first poll only starts the lookup";
    // Each round sleeps 100 ms of real time for the lookup and moves the poll's clock on by a
    // second, so that every call is a real poll. After 30 rounds, about three seconds, the test
    // gives up.
    for (int i = 0; i < 30 && st().connecting_fd == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now += kSecond;
        control_poll(now);
    }
    ASSERT_NE(st().connecting_fd, -1);
    poll_and_connect(now + kSecond);
    EXPECT_NE(link_sock.load(), -1);
    EXPECT_NE(logged().find("connecting try to localhost:" + std::to_string(port)), std::string::npos);
    close(listener);
}

// Reads from the partner's end until `count` bytes have come (2 s at most),
// then what else is there already: a link's first frames leave in one send.
testsupport::Bytes read_bytes(int peer, size_t count) {
    testsupport::Bytes got;
    pollfd p{peer, POLLIN, 0};
    for (;;) {
        if (got.size() < count && poll(&p, 1, 2000) != 1) break;
        uint8_t bytes[256];
        long n = recv(peer, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), bytes, bytes + n);
    }
    return got;
}

// The frames of a list of (type, payload), as they go on the wire.
testsupport::Bytes frames_of(const std::vector<std::pair<uint32_t, testsupport::Bytes>>& list) {
    testsupport::Bytes bytes;
    for (const auto& [type, payload] : list) {
        testsupport::Bytes frame = testsupport::frame_bytes(type, payload);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// Input translated as a device would give it, its reports sent at once.
void press(std::initializer_list<uint16_t> codes, int32_t value) {
    for (uint16_t code : codes) translate_event(0, EV_KEY, code, value);
    translate_event(0, EV_SYN, SYN_REPORT, 0);
    finish_reports();
}

constexpr uint16_t kLeftShiftCode = 42, kACode = 30, kVolumeUpCode = 115;

// A new link says at once what is held, and that the rest is up: a key or
// a drag held across a rebuild stays held on the host, and what an old
// link the feeder has not yet seen end still holds (a release lost with
// it) is let go at once, not when the feeder's heartbeat rule drops it.
// Before all that, the link says it gives evidence of held keys, and
// carries the reports made in the last second without a link.
TEST_F(LinkTest, ANewLinkStartsFromThePresentState) {
    using testsupport::Bytes;
    const struct {
        const char* what;
        std::vector<uint16_t> held;
        std::vector<std::pair<uint32_t, Bytes>> frames;
    } cases[] = {
        {"nothing held", {}, {{MSG_KEYS_HELD, {}}, {MSG_KEYBOARD, {}}, {MSG_CONSUMER, {}}, {MSG_MOUSE, {}}}},
        {"shift, a and the left button",
         {kLeftShiftCode, kACode, BTN_LEFT},
         {{MSG_KEYS_HELD, {}},
          {MSG_KEYBOARD, {4, 0xE1}},
          {MSG_MOUSE, {1}},
          {MSG_CONSUMER, {}},
          {MSG_KEYBOARD, {4, 0xE1}},
          {MSG_MOUSE, {1}}}},
        {"a media key",
         {kVolumeUpCode},
         {{MSG_KEYS_HELD, {}},
          {MSG_CONSUMER, {0xE9, 0x00}},
          {MSG_KEYBOARD, {}},
          {MSG_MOUSE, {}},
          {MSG_CONSUMER, {0xE9, 0x00}}}},
    };
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    set_report_sink([](uint32_t type, const Report& report) { forward_report(kT0, type, report); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        init_link_state();
        reset_input_state();
        // Held while there is no link: the reports are kept for it.
        for (uint16_t code : c.held) translate_event(0, EV_KEY, code, 1);
        press({}, 0);
        poll_and_connect(kT0);
        ASSERT_NE(link_sock.load(), -1);
        int peer = accept_one(listener);
        ASSERT_GE(peer, 0);
        Bytes expected = frames_of(c.frames);
        EXPECT_EQ(testsupport::hex(read_bytes(peer, expected.size())), testsupport::hex(expected));
        close(peer);
    }
    set_report_sink(nullptr);
    reset_input_state();
    close(listener);
}

// A partner that takes nothing while key changes pile up: once the outbox
// is full of them the link is dropped, not sent on with holes, and the
// next poll builds a new one that starts from what is held then.
TEST_F(LinkTest, ALinkFullOfKeyChangesIsRebuiltFromWhatIsHeld) {
    using testsupport::Bytes;
    reset_input_state();
    set_report_sink([](uint32_t type, const Report& report) { forward_report(kT0, type, report); });
    uint16_t port = 0;
    int listener = listen_on(0, &port);
    write_file(kPartnerIpFile, "127.0.0.1\n");
    write_file(kPortFile, std::to_string(port) + "\n");
    poll_and_connect(kT0);
    int first = accept_one(listener);
    ASSERT_GE(first, 0);
    Bytes ups = frames_of({{MSG_KEYS_HELD, {}}, {MSG_KEYBOARD, {}}, {MSG_CONSUMER, {}}, {MSG_MOUSE, {}}});
    ASSERT_EQ(testsupport::hex(read_bytes(first, ups.size())), testsupport::hex(ups));

    set_outbox_send([](int, const void*, size_t, int) -> ssize_t {
        errno = EAGAIN;
        return -1;
    });
    press({kLeftShiftCode}, 1);
    flush_link();
    int changes = 1;
    while (link_sock.load() != -1 && changes < 2 * (kOutboxReports + kWireFrames)) {
        press({kACode}, changes % 2);
        flush_link();
        ++changes;
    }
    EXPECT_EQ(link_sock.load(), -1);
    EXPECT_EQ(changes, kOutboxReports + kWireFrames + 1) << "dropped at the first change with no room";
    EXPECT_EQ(count_of(logged(), "link dropped, rebuilt from what is held now"), 1u);
    set_outbox_send(nullptr);
    EXPECT_TRUE(at_end_of_stream(first)) << "reset, its kept changes discarded";
    press({kACode}, 0);   // no link, and no change

    poll_and_connect(kT0 + kSecond);
    ASSERT_NE(link_sock.load(), -1);
    int second = accept_one(listener);
    ASSERT_GE(second, 0);
    Bytes present = frames_of({{MSG_KEYS_HELD, {}}, {MSG_CONSUMER, {}}, {MSG_MOUSE, {}}, {MSG_KEYBOARD, {0xE1}}});
    EXPECT_EQ(testsupport::hex(read_bytes(second, present.size())), testsupport::hex(present));
    set_report_sink(nullptr);
    reset_input_state();
    close(first);
    close(second);
    close(listener);
}

}  // namespace
