// Client table, disconnect and heartbeat, and the rule that a connection
// ends exactly once whichever thread ends it.
#include "clients.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "gadget.h"
#include "reception.h"
#include "unit_helpers.h"

using hftest::Bytes;
using testsupport::count_of;
using hftest::FakeGadget;
using testsupport::frame_bytes;
using testsupport::logged;
using hftest::TcpPair;

namespace {

// These tests drive the feeder's client table inside the test process: store() puts the server end
// of a TcpPair in the table, proc_hostfeed() plays the main loop's read, and send_alive_pass()
// plays one beat of the heartbeat thread. Results are read back from the shared globals
// (vhidSocketTable, num_vhid_client, master_fdset), from the log and from the fake gadgets. The
// DisconnectRule test at the end does without the fixture: it prepares the globals itself and runs
// a real second thread against the main one.
class Clients : public hftest::FeederState {
protected:
    // Lists the socket numbers in table order, 0 for a free entry, so comparing two lists shows
    // whether a refused store moved or overwrote anything.
    std::vector<int> sockets() const {
        std::vector<int> all;
        for (const VhidSocketEntry& entry : vhidSocketTable) all.push_back(entry.socket);
        return all;
    }
};

TEST_F(Clients, FiveFitTheSixthIsRefusedAndAFreedIndexIsReused) {
    std::vector<std::unique_ptr<TcpPair>> pairs;
    for (int i = 0; i < kMaxVhidClients; ++i) {
        pairs.push_back(std::make_unique<TcpPair>());
        // Entries fill in order, so pair i sits at index i; the steps below rely on this when
        // pairs[1] is expected to free entry 1.
        EXPECT_EQ(store(*pairs.back()), i);
    }
    std::vector<int> full = sockets();
    TcpPair sixth;
    // The same pair is stored again further down and then accepted, so this refusal comes from the
    // full table and not from the pair itself.
    EXPECT_EQ(Store_SockTable(sixth.server, &sixth.peer), -1);
    EXPECT_EQ(sockets(), full);
    EXPECT_EQ(num_vhid_client, kMaxVhidClients);

    proc_vhid_client_disconnected(pairs[1]->server);
    EXPECT_EQ(num_vhid_client, kMaxVhidClients - 1);
    EXPECT_EQ(vhidSocketTable[1].socket, 0);
    EXPECT_EQ(store(sixth), 1);
    EXPECT_EQ(num_vhid_client, kMaxVhidClients);
    std::string log = logged();
    EXPECT_NE(log.find("num_vhid_client 5 " + std::to_string(pairs[4]->server) + "\n"), std::string::npos);
    // The newline right after the 4 picks out the line of the removal; the line of a store carries
    // the socket number after the count.
    EXPECT_NE(log.find("num_vhid_client 4\n"), std::string::npos);
}

TEST_F(Clients, DisconnectOfAnUnknownSocketChangesNothing) {
    TcpPair pair;
    store(pair);
    fd_set before = master_fdset;
    proc_vhid_client_disconnected(pair.server + 100);
    EXPECT_NE(logged().find("fail to Find_SockTableBySockNo(" + std::to_string(pair.server + 100) + ")\n"),
              std::string::npos);
    EXPECT_EQ(num_vhid_client, 1);
    EXPECT_EQ(vhidSocketTable[0].socket, pair.server);
    // Comparing the whole set catches a bit cleared for any descriptor, not just for the one
    // stored.
    EXPECT_EQ(std::memcmp(&before, &master_fdset, sizeof before), 0);
    // Socket 0 names every free entry; it is no connection either.
    proc_vhid_client_disconnected(0);
    EXPECT_EQ(num_vhid_client, 1);
}

TEST_F(Clients, SilentConnectionIsDroppedAfterFourHeartbeats) {
    TcpPair pair;
    int index = store(pair);
    int sock = pair.server;
    pair.send_bytes(frame_bytes(MSG_KEYBOARD, {0x04, 0, 0, 0, 0, 0, 0, 0}));
    pair.send_bytes(frame_bytes(MSG_MOUSE, {0x01, 0, 0, 0, 0, 0, 0, 0}));
    // Both 16-byte frames must have arrived before the reads below, which do not wait for data.
    ASSERT_TRUE(pair.wait_pending(32));
    proc_hostfeed(sock, 0, "");
    // One pass serves every whole frame it has read, so this second call may find nothing; its
    // read then returns at once.
    proc_hostfeed(sock, 0, "");
    // Taking the reports of the presses here leaves just the releases to be found at the end.
    keyboard.take();
    mouse.take();

    for (int pass = 1; pass <= 3; ++pass) {
        send_alive_pass();
        // The frames served above set the count to 0, so the passes leave 1, 2 and 3 with the
        // connection still in place; the fourth ends it.
        EXPECT_EQ(vhidSocketTable[index].send_alive_count, pass);
    }
    EXPECT_EQ(num_vhid_client, 1);
    send_alive_pass();
    EXPECT_EQ(num_vhid_client, 0);
    EXPECT_FALSE(FD_ISSET(sock, &master_fdset));

    // Four heartbeats reached the forwarder before its connection closed.
    Bytes received;
    uint8_t buffer[64];
    // This recv waits for data, and the loop ends when the feeder's end is closed; a connection
    // left open would hang the test here.
    long n;
    while ((n = recv(pair.client, buffer, sizeof buffer, 0)) > 0) received.insert(received.end(), buffer, buffer + n);
    // The pass that drops the connection still sends its own heartbeat first, hence four frames
    // and not three.
    Bytes four_alive;
    for (int i = 0; i < 4; ++i) {
        Bytes one = frame_bytes(MSG_ALIVE);
        four_alive.insert(four_alive.end(), one.begin(), one.end());
    }
    EXPECT_EQ(received, four_alive);

    std::string log = logged();
    // Each search starts where the one before matched, so the order of the lines is checked too. A
    // line that is missing gives npos, which makes the searches after it fail as well.
    size_t count_at = log.find("vhidSocketTable[" + std::to_string(index) + "].send_alive_count = 4\n");
    size_t close_at = log.find("close connection to 127.0.0.1\n", count_at);
    size_t removed_at = log.find("num_vhid_client 0\n", close_at);
    size_t disconnect_at = log.find("disconnect fd=" + std::to_string(sock) + "\n", removed_at);
    EXPECT_NE(count_at, std::string::npos);
    EXPECT_NE(close_at, std::string::npos);
    EXPECT_NE(removed_at, std::string::npos);
    EXPECT_NE(disconnect_at, std::string::npos);
    // The key and the button it held are released on the host.
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{Bytes(8, 0)});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
}

TEST_F(Clients, AFrameBetweenHeartbeatsKeepsTheConnection) {
    TcpPair pair;
    int index = store(pair);
    for (int second = 0; second < 12; ++second) {
        send_alive_pass();
        // A frame arrives after passes 3, 6, 9 and 12, when the count stands at 3 and one more
        // pass would drop the connection. Serving it sets the count back to 0.
        if (second % 3 == 2) {
            pair.send_bytes(frame_bytes(MSG_ALIVE));
            ASSERT_TRUE(pair.wait_pending(16));
            EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
        }
    }
    EXPECT_EQ(vhidSocketTable[index].in_use, 1);
    EXPECT_EQ(num_vhid_client, 1);
}

// The stop's releases and a heartbeat drop on the other thread: the drop
// comes after the releases here, as it may in the feeder, and must not
// give the host back what the connection left standing still holds.
TEST_F(Clients, ADropAfterTheStopsReleasesWritesNothing) {
    TcpPair first("127.0.0.1");
    TcpPair second("127.0.0.2");
    ASSERT_GE(store(first), 0);
    ASSERT_GE(store(second), 0);
    InputFrame frame;
    const uint8_t shift[kPayloadBytes] = {0xE1};
    const uint8_t key[kPayloadBytes] = {0x04};
    const uint8_t button[kPayloadBytes] = {0x01};
    build_frame(&frame, MSG_KEYBOARD, shift);
    proc_recv_keyboard_ENC(first.server, &frame);
    build_frame(&frame, MSG_MOUSE, button);
    proc_recv_mouse_ENC(first.server, &frame);
    build_frame(&frame, MSG_KEYBOARD, key);
    proc_recv_keyboard_ENC(second.server, &frame);
    ASSERT_EQ(keyboard.take().size(), 2u);
    ASSERT_EQ(mouse.take().size(), 1u);

    release_holdings_for_stop();
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{Bytes(8, 0)});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
    consumer.take();
    for (int pass = 0; pass <= kMaxUnansweredAlive; ++pass) send_alive_pass();
    ASSERT_EQ(num_vhid_client, 0) << "both dropped by the heartbeat";
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{}) << "no key held again after the releases";
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{});
    EXPECT_EQ(consumer.take(), std::vector<Bytes>{});
}

TEST_F(Clients, AliveHandlerAnswersNothing) {
    TcpPair pair;
    store(pair);
    InputFrame frame;
    build_alive_frame(&frame);
    EXPECT_EQ(proc_recv_send_alive_ENC(pair.server, &frame), 1);
    EXPECT_EQ(proc_recv_send_alive_ENC(pair.server + 100, &frame), 0);
    uint8_t reply[16];
    // A negative result means nothing is waiting on an open connection; a closed one would give 0.
    EXPECT_LT(recv(pair.client, reply, sizeof reply, MSG_DONTWAIT), 0);
}

TEST_F(Clients, FreeEntriesHaveTheirCountZeroedByTheNextPass) {
    TcpPair pair;
    int index = store(pair);
    send_alive_pass();
    send_alive_pass();
    proc_vhid_client_disconnected(pair.server);
    // A disconnect leaves the old count standing in the freed entry; the pass that follows is what
    // clears it.
    EXPECT_EQ(vhidSocketTable[index].send_alive_count, 2);
    send_alive_pass();
    EXPECT_EQ(vhidSocketTable[index].send_alive_count, 0);
}

// The heartbeat thread drops silent connections while the main thread
// serves, reads and ends the same connections: every connection must be
// closed, removed and counted out exactly once, and nothing may touch a
// socket after that (ThreadSanitizer and ASan watch the rest).
TEST(DisconnectRule, EachConnectionEndsExactlyOnce) {
    // Far more lines than the rotated log file keeps: count them on screen.
    log_to_file_off();
    log_to_screen_on();
    ::testing::internal::CaptureStdout();
    // No fixture prepares the globals here, so the table and the set are emptied before the second
    // thread starts to use them.
    Clear_SockTable();
    FD_ZERO(&master_fdset);
    // The host takes every report at once.
    hidg_keyboard_fd = open("/dev/null", O_WRONLY);
    hidg_mouse_fd = open("/dev/null", O_WRONLY);

    std::atomic<bool> stop{false};
    std::thread heartbeat([&] {
        while (!stop) {
            send_alive_pass();
            // Passes 50 microseconds apart let a drop fall at almost any point of the main
            // thread's serving.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    const int rounds = 40;
    int total = 0;
    const struct sockaddr_in nowhere {};
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> peers;
        for (int i = 0; i < kMaxVhidClients; ++i) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            {
                // The entry and its bit in the set are added under one lock. Otherwise the
                // heartbeat could drop the connection between the two steps, and the bit would
                // then be set for a closed descriptor.
                std::lock_guard<std::mutex> lock(connection_mutex);
                ASSERT_GE(Store_SockTable(fds[0], &nowhere), 0);
                FD_SET(fds[0], &master_fdset);
            }
            ++total;
            peers.push_back(fds[1]);
            Bytes keys = frame_bytes(MSG_KEYBOARD, {0x04, 0, 0, 0, 0, 0, 0, 0});
            // Peers 0 and 3 send a key and close, 1 and 4 send and stay open, and 2 stays silent,
            // so connections can end by end of file or by silence. The heartbeat may already have
            // closed the other end, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
            if (i % 3 != 2) (void)send(fds[1], keys.data(), keys.size(), MSG_NOSIGNAL);
            if (i % 3 == 0) {
                close(fds[1]);
                // Marks the peer as closed, so the cleanup of the round does not close a number
                // that may have been reused.
                peers.back() = -1;
            }
        }
        // The main loop's side: wait on a copy of the set and serve.
        for (int spin = 0; spin < 2000 && num_vhid_client > 0; ++spin) {
            fd_set ready;
            {
                std::lock_guard<std::mutex> lock(connection_mutex);
                ready = master_fdset;
            }
            struct timeval timeout = {0, 2000};
            // A descriptor closed by the heartbeat after the copy was made can make select fail;
            // the next turn simply starts from a fresh copy.
            if (select(FD_SETSIZE, &ready, nullptr, nullptr, &timeout) <= 0) continue;
            for (int fd = 0; fd < FD_SETSIZE; ++fd) {
                // The connection may have ended since select; serve_connection looks the socket up
                // again under the lock and then returns without reading.
                if (FD_ISSET(fd, &ready)) serve_connection(fd, 0, "");
            }
        }
        ASSERT_EQ(num_vhid_client, 0) << "round " << round;
        for (int peer : peers) {
            if (peer >= 0) close(peer);
        }
    }
    stop = true;
    heartbeat.join();

    std::string log = ::testing::internal::GetCapturedStdout();
    // 40 rounds of five connections give 200 close lines; one ended twice or not at all would
    // change the count.
    EXPECT_EQ(count_of(log, "close connection to 0.0.0.0\n"), size_t(total));
    EXPECT_EQ(count_of(log, "fail to Find_SockTableBySockNo"), 0u);
    // How many each thread ends depends on timing, so this number is printed and not checked.
    size_t by_heartbeat = count_of(log, "disconnect fd=");
    std::printf("%zu of %d connections dropped by the heartbeat thread\n", by_heartbeat, total);
    for (const VhidSocketEntry& entry : vhidSocketTable) EXPECT_EQ(entry.in_use, 0);
    close(hidg_keyboard_fd);
    close(hidg_mouse_fd);
}

}  // namespace
