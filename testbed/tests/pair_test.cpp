// Two boxes on a veth link, and cutting the link the way a pulled cable or
// a dead switch does: silence, no error and no reset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "isolation.h"
#include "testbed.h"

namespace {

using testbed::Millis;

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool readable(int fd, int timeout_ms) {
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

int socket_error(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error;
}

class PairTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair_ = testbed::BoxPair::create();
        ASSERT_TRUE(pair_);
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }
    int keep(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // A TCP connection from box a to a listener in box b; *server_side is
    // the accepted end. Returns the client end.
    int connect_a_to_b(int* server_side, sockaddr_in* peer) {
        int listener = keep(pair_->b().open_socket(AF_INET, SOCK_STREAM));
        sockaddr_in at_b = address("192.0.2.2", 7000);
        if (bind(listener, reinterpret_cast<sockaddr*>(&at_b), sizeof at_b) != 0 || listen(listener, 4) != 0) return -1;
        int client = keep(pair_->a().open_socket(AF_INET, SOCK_STREAM));
        if (connect(client, reinterpret_cast<sockaddr*>(&at_b), sizeof at_b) != 0) return -1;
        socklen_t len = sizeof *peer;
        *server_side = keep(accept(listener, reinterpret_cast<sockaddr*>(peer), &len));
        return client;
    }
    std::unique_ptr<testbed::BoxPair> pair_;
    std::vector<int> fds_;
};

TEST_F(PairTest, BoxesReachEachOtherAtTheirAddresses) {
    std::string out;
    EXPECT_EQ(pair_->a().run("ip -o -4 addr show dev veth0", &out), 0);
    EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
    EXPECT_EQ(pair_->b().run("ip -o -4 addr show dev veth0", &out), 0);
    EXPECT_NE(out.find("192.0.2.2/24"), std::string::npos) << out;

    int server = -1;
    sockaddr_in peer {};
    int client = connect_a_to_b(&server, &peer);
    ASSERT_GE(client, 0) << std::strerror(errno);
    ASSERT_GE(server, 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "192.0.2.1");
    ASSERT_EQ(send(client, "ping", 4, 0), 4);
    char buf[8];
    ASSERT_TRUE(readable(server, 5000));
    EXPECT_EQ(recv(server, buf, sizeof buf, 0), 4);

    // The boxes' devices stay apart.
    ASSERT_TRUE(pair_->a().devices().plug(0, "kbd"));
    EXPECT_EQ(pair_->a().run("test -e /dev/input/event0"), 0);
    EXPECT_NE(pair_->b().run("test -e /dev/input/event0"), 0);
}

TEST_F(PairTest, CutLinkIsSilentAndRestoreHealsTheSameConnection) {
    int server = -1;
    sockaddr_in peer {};
    int client = connect_a_to_b(&server, &peer);
    ASSERT_GE(client, 0) << std::strerror(errno);
    ASSERT_GE(server, 0);

    ASSERT_TRUE(pair_->cut_link());
    ASSERT_EQ(send(client, "a->b", 4, 0), 4);
    ASSERT_EQ(send(server, "b->a", 4, 0), 4);
    // Nothing gets through either way, and neither end learns of an error.
    EXPECT_FALSE(readable(server, 600));
    EXPECT_FALSE(readable(client, 0));
    EXPECT_EQ(socket_error(client), 0);
    EXPECT_EQ(socket_error(server), 0);
    // A new connection neither completes nor fails: it hangs, as across a
    // dead cable.
    int late = keep(pair_->a().open_socket(AF_INET, SOCK_STREAM));
    fcntl(late, F_SETFL, O_NONBLOCK);
    sockaddr_in at_b = address("192.0.2.2", 7000);
    ASSERT_EQ(connect(late, reinterpret_cast<sockaddr*>(&at_b), sizeof at_b), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd p {late, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);

    ASSERT_TRUE(pair_->restore_link());
    // TCP's own retransmission brings the held data across.
    char buf[8];
    ASSERT_TRUE(readable(server, 10000));
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "a->b");
    ASSERT_TRUE(readable(client, 10000));
    ASSERT_EQ(recv(client, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "b->a");
    EXPECT_EQ(send(client, "more", 4, 0), 4);
    ASSERT_TRUE(readable(server, 5000));
    EXPECT_EQ(recv(server, buf, sizeof buf, 0), 4);
}

}  // namespace
