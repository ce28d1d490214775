#pragma once
// Small helpers of the hostfeed unit tests: a stand-in gadget that keeps
// each write as one report, a TCP connection whose server end the code
// under test takes, and the fixture that puts the feeder's state back as at
// start. The log, counting and frames are testsupport's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mutex>

#include "clients.h"
#include "frames.h"
#include "gadget.h"
#include "log_capture.h"
#include "log_reader.h"

namespace hftest {

using testsupport::Bytes;

// A packet socket pair: each write on `device` arrives as one packet on
// `host`, as a gadget node keeps each write as one report. The device end
// is non-blocking, like the opened gadgets.
struct FakeGadget {
    int device = -1;
    int host = -1;
    FakeGadget() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
            device = fds[0];
            host = fds[1];
            fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
        }
    }
    ~FakeGadget() {
        if (device >= 0) close(device);
        if (host >= 0) close(host);
    }
    FakeGadget(const FakeGadget&) = delete;
    FakeGadget& operator=(const FakeGadget&) = delete;

    // Every report written so far and not yet taken (fillers left out).
    std::vector<Bytes> take() {
        std::vector<Bytes> reports;
        Bytes report;
        while (poll_one(&report)) {
            if (!report.empty()) reports.push_back(report);
        }
        return reports;
    }
    // Fills the device's send queue so that the next write would wait;
    // the number of filler packets. From then on each poll_one frees room
    // for exactly one report: the gadget's one report in flight.
    int stall() {
        int count = 0;
        while (send(device, kFiller, sizeof kFiller, MSG_DONTWAIT) > 0) ++count;
        return count;
    }
    // The host polls once: takes the oldest packet, if any. *report is the
    // report taken, or empty for a filler.
    bool poll_one(Bytes* report) {
        uint8_t buffer[256];
        long n = recv(host, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return false;
        report->assign(buffer, buffer + n);
        if (*report == Bytes(kFiller, kFiller + sizeof kFiller)) report->clear();
        return true;
    }
    static constexpr uint8_t kFiller[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
};

// A TCP connection over loopback whose client end is bound to `source`
// (any 127.x.y.z address is local): `server` is the accepted end.
struct TcpPair {
    int server = -1;
    int client = -1;
    struct sockaddr_in peer {};
    explicit TcpPair(const char* source = "127.0.0.1") {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            len = sizeof peer;
            server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        }
        close(listener);
    }
    ~TcpPair() {
        close_client();
        // The server end belongs to the code under test once stored.
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    void close_client() {
        if (client >= 0) close(client);
        client = -1;
    }
    void send_bytes(const Bytes& bytes) const { (void)send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Waits until the server end has at least `count` bytes pending.
    bool wait_pending(size_t count) const {
        for (int i = 0; i < 400; ++i) {
            uint8_t buffer[512];
            long n = recv(server, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0 && size_t(n) >= count) return true;
            if (n == 0) return count == 0;
            struct pollfd pfd = {server, POLLIN, 0};
            poll(&pfd, 1, 5);
        }
        return false;
    }
};

// The feeder's state as at start, its log captured, and stand-in gadgets
// in place of the host's nodes (a disconnect writes to them).
class FeederState : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::capture_log();
        forget_previous_reports();
        Clear_SockTable();
        FD_ZERO(&master_fdset);
        hidg_keyboard_fd = keyboard.device;
        hidg_mouse_fd = mouse.device;
        hidg_consumer_fd = consumer.device;
    }
    void TearDown() override { hidg_consumer_fd = -1; }
    // Takes the connection's server end into the table as the accept path
    // does; its index, or -1 when the table is full.
    int store(const TcpPair& pair) {
        std::lock_guard<std::mutex> lock(connection_mutex);
        int index = Store_SockTable(pair.server, &pair.peer);
        if (index >= 0) FD_SET(pair.server, &master_fdset);
        return index;
    }
    FakeGadget keyboard;
    FakeGadget mouse;
    FakeGadget consumer;
};

}  // namespace hftest
