// The accept path: entry in the table and descriptor set, refusals.
#include "admission.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "clients.h"
#include "gadget.h"
#include "handshakes.h"
#include "isolation.h"
#include "sockets.h"
#include "startup.h"
#include "unit_helpers.h"

using testsupport::logged;

namespace {

class Accepting : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::capture_log();
        ASSERT_TRUE(etc_.keep_plain_opt_in());
        ASSERT_EQ(start_feeder_keys(), 0) << "plain links";
        Clear_SockTable();
        FD_ZERO(&master_fdset);
        partner_sock = -1;
        listener = make_tcp_server(0);
        ASSERT_GE(listener, 0);
        struct sockaddr_in addr {};
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    void TearDown() override {
        for (int fd : clients) close(fd);
        close(listener);
    }
    // A client connection from `source`; the feeder has yet to accept it.
    int connect_from(const char* source) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        clients.push_back(fd);
        return fd;
    }
    static bool closed_by_feeder(int fd) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1) return false;
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    testsupport::PrivateEtc etc_;
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> clients;
};

TEST_F(Accepting, EntersTheConnectionInTableAndSet) {
    int client = connect_from("127.0.0.1");
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(proc_vhid_client_connecting(listener, 0, ""), 1);
    int sock = vhidSocketTable[0].socket;
    EXPECT_GT(sock, 0);
    EXPECT_TRUE(FD_ISSET(sock, &master_fdset));
    EXPECT_EQ(partner_sock, -1) << "remembered only while filtering";
    EXPECT_NE(logged().find("connected from host 127.0.0.1, port " + std::to_string(ntohs(local.sin_port)) +
                              ". with socket[" + std::to_string(sock) + "] index[0]\n"),
              std::string::npos);
}

TEST_F(Accepting, FilteringAdmitsOnlyThePartnerAndRemembersIt) {
    int stranger = connect_from("127.0.0.7");
    EXPECT_EQ(proc_vhid_client_connecting(listener, 1, "127.0.0.1"), 0);
    EXPECT_TRUE(closed_by_feeder(stranger));
    EXPECT_NE(logged().find("partner_ip does not match(127.0.0.1/127.0.0.7)\n"), std::string::npos);
    EXPECT_EQ(num_vhid_client, 0);

    connect_from("127.0.0.1");
    EXPECT_EQ(proc_vhid_client_connecting(listener, 1, "127.0.0.1"), 1);
    EXPECT_EQ(partner_sock, vhidSocketTable[0].socket);
}

TEST_F(Accepting, SixthIsRefusedWhenTheTableIsFull) {
    // Five hosts (an address holds at most two places).
    for (int i = 0; i < kMaxVhidClients; ++i) {
        connect_from(("127.0.0." + std::to_string(i + 1)).c_str());
        ASSERT_EQ(proc_vhid_client_connecting(listener, 0, ""), 1);
    }
    int sixth = connect_from("127.0.0.9");
    EXPECT_EQ(proc_vhid_client_connecting(listener, 0, ""), 0);
    EXPECT_TRUE(closed_by_feeder(sixth));
    EXPECT_NE(logged().find("MAX Client number is exeed\n"), std::string::npos);
    EXPECT_EQ(num_vhid_client, kMaxVhidClients);
}

// A descriptor at or above 1024 has no place in a select set.
TEST_F(Accepting, SocketBeyondTheSelectRangeIsClosedAtOnce) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < FD_SETSIZE + 16) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = FD_SETSIZE + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int client = connect_from("127.0.0.1");
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    EXPECT_EQ(proc_vhid_client_connecting(listener, 0, ""), 0);
    for (int fd : fillers) close(fd);
    EXPECT_TRUE(closed_by_feeder(client));
    EXPECT_EQ(num_vhid_client, 0);
    EXPECT_NE(logged().find("beyond the select range, closed\n"), std::string::npos);
}

struct NameCase {
    const char* argv0;
    const char* log_path;
    int to_screen;
};

class ProgramName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProgramName, ChoosesTheLog) {
    set_up_log_for(GetParam().argv0, "hostfeed");
    EXPECT_STREQ(get_log_path(), GetParam().log_path);
    EXPECT_EQ(get_log_to_screen(), GetParam().to_screen);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramName,
                         ::testing::Values(NameCase{"/usr/bin/hostfeed", "/var/log/hostfeed.log", 0},
                                           NameCase{"hostfeed", "/var/log/hostfeed.log", 0},
                                           NameCase{"./bin/hostfeed_to_screen", "/var/log/hostfeed_to_screen.log", 1},
                                           NameCase{"/opt/x_to_screen_y", "/var/log/x_to_screen_y.log", 1}));

}  // namespace
