// The frame layout and the receive procedure, over socketpairs and
// loopback TCP, blocking and non-blocking.
#include "frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "isolation.h"
#include "log.h"

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

using Bytes = std::vector<uint8_t>;

// The magic fills bytes 0 to 3, the type starts at byte 4 with its low byte first (0x18), and the
// eight payload bytes start at 8, the first of them 4.
const Bytes kKeyboardFrame = {0xFF, 0xF6, 0xFF, 0xFA, 0x18, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0};

// Blocking or not describes the receiving end only; the peer's end stays blocking in all three.
enum class Transport { unix_blocking, tcp_blocking, tcp_nonblocking };

// Gives each parameter a readable suffix in the test's name, in place of a bare index.
std::string transport_name(const testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::unix_blocking: return "UnixBlocking";
        case Transport::tcp_blocking: return "TcpBlocking";
        case Transport::tcp_nonblocking: return "TcpNonBlocking";
    }
    return "Unknown";
}

// A connected pair: `rx` is the end under test, `tx` plays the peer.
struct SocketPair {
    // -1 marks an end that is not open. A test that closes an end itself must set it back to -1,
    // or the destructor would close that descriptor number a second time, perhaps after it was
    // reused.
    int rx = -1;
    int tx = -1;
    ~SocketPair() {
        if (rx >= 0) close(rx);
        if (tx >= 0) close(tx);
    }
};

// The port is left at 0 for the kernel to choose, and getsockname reads the choice back into addr
// for the connect. An ASSERT leaves only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void make_tcp_pair(SocketPair* pair) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    pair->tx = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can play both sides: the kernel completes the connection in the listen queue, so
    // connect returns before accept is called.
    ASSERT_EQ(connect(pair->tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pair->rx = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(pair->rx, 0);
}

// Counts the unread bytes without taking them, which lets the tests tell peeking from consuming.
// If the ioctl fails the result stays -1, which matches no expected count.
int pending_bytes(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void open_pair(Transport transport, SocketPair* pair) {
    if (transport == Transport::unix_blocking) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        pair->rx = fds[0];
        pair->tx = fds[1];
        return;
    }
    ASSERT_NO_FATAL_FAILURE(make_tcp_pair(pair));
    if (transport == Transport::tcp_nonblocking) fcntl(pair->rx, F_SETFL, O_NONBLOCK);
}

// Resets both ends to -1 so that the pair can be opened again and the destructor has nothing left
// to close.
void close_pair(SocketPair* pair) {
    close(pair->rx);
    close(pair->tx);
    pair->rx = pair->tx = -1;
}

// Runs each test over every transport. A test queues bytes with peer_sends, calls step once per
// expected outcome, and checks both the log and how many bytes are still in the socket.
class ReceiveFrame : public testing::TestWithParam<Transport> {
protected:
    // The log goes to the screen, not to a file, because step captures standard output to read it.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_pair(GetParam(), &pair_));
        log_to_file_off();
        log_to_screen_on();
    }
    void TearDown() override { log_to_screen_off(); }

    // Writes bytes from the peer and waits until the receiving end holds
    // `expect_pending` bytes (loopback delivery is not instantaneous).
    void peer_sends(const Bytes& bytes, int expect_pending) {
        // The expected count is the socket's total, earlier leftovers included: 10 bytes followed
        // by 6 more must be given as 16.
        ASSERT_EQ(write(pair_.tx, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(testsupport::wait_until([&] { return pending_bytes(pair_.rx) == expect_pending; },
                                            std::chrono::seconds(5)));
    }

    // One step of the procedure with its log output captured.
    RecvOutcome step(std::string* log_text = nullptr, GarbageReportState* garbage = nullptr) {
        // Capturing anew on each call means the text holds the lines of this step alone. Without a
        // garbage state, reports are not limited.
        testing::internal::CaptureStdout();
        RecvOutcome outcome = receive_frame(pair_.rx, "evtunnel", peek_.data(), &frame_, &closed_errno_, garbage);
        std::string text = testing::internal::GetCapturedStdout();
        if (log_text != nullptr) *log_text = text;
        return outcome;
    }

    Bytes frame_bytes() const {
        const auto* p = reinterpret_cast<const uint8_t*>(&frame_);
        return Bytes(p, p + kFrameBytes);
    }

    SocketPair pair_;
    std::array<uint8_t, kPeekBytes> peek_{};
    InputFrame frame_{};
    // A value no call would set, so a test that expects 0 proves that the procedure stored it.
    int closed_errno_ = -12345;
};

// A frame at the very front is taken in one step, leaves the socket empty and logs nothing.
TEST_P(ReceiveFrame, WholeKeyboardFrame) {
    peer_sends(kKeyboardFrame, 16);
    std::string log;
    ASSERT_EQ(step(&log), RecvOutcome::frame);
    EXPECT_EQ(frame_bytes(), kKeyboardFrame);
    EXPECT_EQ(frame_type(frame_), MSG_KEYBOARD);
    EXPECT_EQ(frame_.payload[0], 4);
    EXPECT_EQ(pending_bytes(pair_.rx), 0);
    EXPECT_EQ(log, "");
}

// Realigning and reading are separate steps: the first removes only the 3 stray bytes of 19, the
// second takes the 16-byte frame. The logged word is the first four bytes, 01 02 03 FF, read with
// the lowest byte first, hence ff030201.
TEST_P(ReceiveFrame, StrayBytesAreRemovedThenFrameFollows) {
    Bytes stream = {0x01, 0x02, 0x03};
    stream.insert(stream.end(), kKeyboardFrame.begin(), kKeyboardFrame.end());
    peer_sends(stream, 19);

    std::string log;
    ASSERT_EQ(step(&log), RecvOutcome::realigned);
    EXPECT_THAT(log, ContainsRegex("^\\[DBG\\] evtunnel:[0-9]+ read 19 bytes, but first 4 bytes are not "
                                   "startOfMessage\\(ff030201\\)\n"));
    EXPECT_THAT(log, ContainsRegex("\n\\[DBG\\] evtunnel:[0-9]+ find startOfMessage at 3, remove first 3 "
                                   "bytes on socket\n$"));
    EXPECT_EQ(pending_bytes(pair_.rx), 16);

    ASSERT_EQ(step(&log), RecvOutcome::frame);
    EXPECT_EQ(frame_bytes(), kKeyboardFrame);
    EXPECT_EQ(log, "");
}

// An incomplete frame stays in the socket, so the 10 bytes are still counted there and the next
// step sees all 16 together.
TEST_P(ReceiveFrame, PartialFrameWaitsUntilComplete) {
    peer_sends(Bytes(kKeyboardFrame.begin(), kKeyboardFrame.begin() + 10), 10);
    ASSERT_EQ(step(), RecvOutcome::wait);
    EXPECT_EQ(pending_bytes(pair_.rx), 10);

    peer_sends(Bytes(kKeyboardFrame.begin() + 10, kKeyboardFrame.end()), 16);
    ASSERT_EQ(step(), RecvOutcome::frame);
    EXPECT_EQ(frame_bytes(), kKeyboardFrame);
}

// Five bytes are too few to hold a frame, so they are neither reported nor removed, unlike the 40
// bytes of the next test.
TEST_P(ReceiveFrame, ShortStreamWithoutFrameStartWaits) {
    peer_sends(Bytes{0x01, 0x02, 0x03, 0x04, 0x05}, 5);
    EXPECT_EQ(step(), RecvOutcome::wait);
    EXPECT_EQ(pending_bytes(pair_.rx), 5);
}

// Forty bytes counting up from 0 make the dump easy to check: two rows of 16 and one of 8. The
// front word 00 01 02 03 is logged as 03020100.
TEST_P(ReceiveFrame, NoFrameStartLogsAndDumpsWithoutConsuming) {
    Bytes junk(40);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i);
    peer_sends(junk, 40);

    std::string log;
    ASSERT_EQ(step(&log), RecvOutcome::not_found);
    EXPECT_THAT(log, HasSubstr("read 40 bytes, but first 4 bytes are not startOfMessage(03020100)\n"));
    EXPECT_THAT(log, ContainsRegex("\\[DBG\\] evtunnel:[0-9]+ cannot find startOfMessage\n"));
    EXPECT_THAT(log, HasSubstr("00000000 : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
                               "00000010 : 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f \n"
                               "00000020 : 20 21 22 23 24 25 26 27 \n"));
    EXPECT_THAT(log, Not(HasSubstr("find startOfMessage at")));
    EXPECT_EQ(pending_bytes(pair_.rx), 40);

    // Each readiness repeats the same outcome until a frame start arrives.
    ASSERT_EQ(step(), RecvOutcome::not_found);
    EXPECT_EQ(pending_bytes(pair_.rx), 40);
}

// With a connection's report state, garbage is reported at most once a
// second and never twice for the same pending bytes; frames and
// realignments are not held back by it.
TEST_P(ReceiveFrame, GarbageReportsAreLimitedPerConnection) {
    // A zeroed state has no report behind it, so the first garbage is reported at once.
    GarbageReportState garbage{};
    peer_sends(Bytes(40, 0x5A), 40);
    std::string log;
    ASSERT_EQ(step(&log, &garbage), RecvOutcome::not_found);
    EXPECT_THAT(log, HasSubstr("read 40 bytes, but first 4 bytes are not startOfMessage(5a5a5a5a)\n"));
    EXPECT_THAT(log, HasSubstr("cannot find startOfMessage\n"));
    EXPECT_THAT(log, HasSubstr("00000000 : 5a 5a"));

    struct Pass {
        const char* what;
        int more_bytes;     // garbage arriving before the pass
        bool second_later;  // a second has passed since the last report
        bool reported;
    };
    // In none of these passes is a report due. The last two show that time alone is not enough:
    // bytes added behind the ones already shown do not count as new garbage while the front is the
    // same.
    const Pass passes[] = {
        {"same bytes at once", 0, false, false},
        {"more bytes within the second", 8, false, false},
        {"more bytes behind the shown ones a second later", 8, true, false},
        {"same bytes a second later", 0, true, false},
    };
    int pending = 40;
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.what);
        if (pass.more_bytes > 0) {
            pending += pass.more_bytes;
            peer_sends(Bytes(size_t(pass.more_bytes), 0x5B), pending);
        }
        // Moves the last report back by one gap, which stands in for waiting a real second.
        if (pass.second_later) garbage.last_report_us -= kGarbageReportGapUs;
        ASSERT_EQ(step(&log, &garbage), RecvOutcome::not_found);
        EXPECT_EQ(log.find("cannot find startOfMessage") != std::string::npos, pass.reported);
        EXPECT_EQ(log.find("not startOfMessage(") != std::string::npos, pass.reported);
        EXPECT_EQ(pending_bytes(pair_.rx), pending);
    }

    // Different bytes in front (the shown ones were taken) are reported
    // again, once the second has passed.
    uint8_t sink[64];
    // Takes the 40 bytes of 0x5A already reported. What is left are the two additions of 8 bytes,
    // so 16 bytes of 0x5B are now in front.
    ASSERT_EQ(recv(pair_.rx, sink, 40, 0), 40);
    pending -= 40;
    garbage.last_report_us -= kGarbageReportGapUs;
    ASSERT_EQ(step(&log, &garbage), RecvOutcome::not_found);
    EXPECT_THAT(log, HasSubstr("read " + std::to_string(pending) + " bytes, but first 4 bytes are not startOfMessage(5b5b5b5b)\n"));

    // A frame start still realigns at once, with its lines.
    InputFrame frame;
    build_alive_frame(&frame);
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    // The frame goes behind the 16 garbage bytes, so 32 are pending and the start is found at 16.
    // The last report was only a moment ago, yet the realignment is still logged.
    peer_sends(Bytes(p, p + kFrameBytes), pending + kFrameBytes);
    ASSERT_EQ(step(&log, &garbage), RecvOutcome::realigned);
    EXPECT_THAT(log, HasSubstr("find startOfMessage at " + std::to_string(pending)));
    EXPECT_EQ(step(nullptr, &garbage), RecvOutcome::frame);
}

// The search window is the first 3000 pending bytes: a frame start past it
// or straddling its end is not seen; one that fits wholly inside is.
struct WindowCase {
    // The number of filler bytes in front of the frame, which is also the offset of its magic.
    int junk_bytes;
    RecvOutcome outcome;
};

// The magic is 4 bytes long, so offset 2996 is the last at which it fits: 2996 + 4 = 3000.
TEST_P(ReceiveFrame, SearchWindowIsThreeThousandBytes) {
    const WindowCase cases[] = {
        {2996, RecvOutcome::realigned},   // magic occupies bytes 2996..2999
        {2997, RecvOutcome::not_found},   // magic straddles the window's end
        {3000, RecvOutcome::not_found},   // magic just beyond the window
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.junk_bytes);
        // A case that finds no start leaves all its bytes in the socket, so each case gets a new
        // pair.
        close_pair(&pair_);
        ASSERT_NO_FATAL_FAILURE(open_pair(GetParam(), &pair_));
        Bytes stream(static_cast<size_t>(c.junk_bytes), 0x55);
        stream.insert(stream.end(), kKeyboardFrame.begin(), kKeyboardFrame.end());
        peer_sends(stream, static_cast<int>(stream.size()));
        std::string log;
        ASSERT_EQ(step(&log), c.outcome);
        // Only a realignment takes bytes: with 2996 filler bytes 16 of 3012 remain, with 2997 all
        // 3013 do.
        int expect_left = static_cast<int>(stream.size()) - (c.outcome == RecvOutcome::realigned ? c.junk_bytes : 0);
        EXPECT_EQ(pending_bytes(pair_.rx), expect_left);
        // The log gives the size of the window, not the number of bytes pending, which is more
        // than 3000 in every case.
        EXPECT_THAT(log, HasSubstr("read 3000 bytes, but first 4 bytes are not startOfMessage(55555555)\n"));
        if (c.outcome == RecvOutcome::realigned) {
            ASSERT_EQ(step(), RecvOutcome::frame);
            EXPECT_EQ(frame_bytes(), kKeyboardFrame);
        }
    }
}

// An orderly end gives closed with error 0, which sets it apart from the reset connection tested
// further down.
TEST_P(ReceiveFrame, PeerCloseIsClosedWithoutError) {
    close(pair_.tx);
    pair_.tx = -1;
    EXPECT_EQ(step(), RecvOutcome::closed);
    EXPECT_EQ(closed_errno_, 0);
}

TEST_P(ReceiveFrame, NoDataReturnsAtOnceEvenOnBlockingSocket) {
    // Should the procedure wait, the receive timeout ends it with a retry
    // after two seconds instead of hanging the test; the clock catches it.
    struct timeval limit = {2, 0};
    ASSERT_EQ(setsockopt(pair_.rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    auto start = std::chrono::steady_clock::now();
    // An idle connection gives retry, not wait: wait is the answer when some bytes are there but
    // no whole frame yet.
    EXPECT_EQ(step(), RecvOutcome::retry);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The same 10 bytes give wait while the peer can still send the rest, and closed once it has shut
// down its writing side.
TEST_P(ReceiveFrame, PartialFrameLeftByClosedPeerIsClosed) {
    peer_sends(Bytes(kKeyboardFrame.begin(), kKeyboardFrame.begin() + 10), 10);
    ASSERT_EQ(step(), RecvOutcome::wait);
    shutdown(pair_.tx, SHUT_WR);
    // The socket now stays readable for ever; waiting again would spin.
    EXPECT_EQ(step(), RecvOutcome::closed);
    EXPECT_EQ(closed_errno_, 0);
}

// The step that finds the stream ended still reports the garbage left in it before it answers
// closed.
TEST_P(ReceiveFrame, UnframedBytesLeftByClosedPeerAreClosed) {
    peer_sends(Bytes(40, 0x33), 40);
    ASSERT_EQ(step(), RecvOutcome::not_found);
    shutdown(pair_.tx, SHUT_WR);
    std::string log;
    EXPECT_EQ(step(&log), RecvOutcome::closed);
    EXPECT_THAT(log, HasSubstr("cannot find startOfMessage\n"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiveFrame,
                         testing::Values(Transport::unix_blocking, Transport::tcp_blocking,
                                         Transport::tcp_nonblocking),
                         transport_name);

// Needs TCP, so it stands outside the parameterised fixture. Lingering for zero seconds makes
// close send a reset instead of an orderly end.
TEST(ReceiveFrameReset, ResetConnectionReportsItsError) {
    SocketPair pair;
    ASSERT_NO_FATAL_FAILURE(make_tcp_pair(&pair));
    struct linger hard_close = {1, 0};
    ASSERT_EQ(setsockopt(pair.tx, SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close), 0);
    close(pair.tx);
    pair.tx = -1;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            // The reset may arrive a little later. Polling waits for it without taking the
            // socket's pending error, which a receive here would use up before the call under
            // test. POLLERR is reported without being asked for.
            struct pollfd pfd = {pair.rx, POLLIN, 0};
            return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
        },
        std::chrono::seconds(5)));
    std::array<uint8_t, kPeekBytes> peek{};
    InputFrame frame{};
    int closed_errno = 0;
    EXPECT_EQ(receive_frame(pair.rx, "proc_hostfeed", peek.data(), &frame, &closed_errno), RecvOutcome::closed);
    EXPECT_EQ(closed_errno, ECONNRESET);
}

// The frame is filled with 0xAA first, so any byte the builder fails to write shows up in the
// comparison; the other layout tests do the same.
TEST(FrameLayout, AliveFrameBytes) {
    InputFrame frame;
    std::memset(&frame, 0xAA, sizeof frame);
    build_alive_frame(&frame);
    const Bytes expect = {0xFF, 0xF6, 0xFF, 0xFA, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(Bytes(p, p + 16), expect);
    EXPECT_EQ(frame_magic(frame), startOfMessage);
}

// The coordinates are big-endian, 512 as 00 00 02 00 and 300 as 00 00 01 2C, while the type in
// front of them has its low byte first.
TEST(FrameLayout, AbsoluteFrameBytes) {
    uint8_t payload[kPayloadBytes];
    store_be32(payload, 512);
    store_be32(payload + 4, 300);
    InputFrame frame;
    std::memset(&frame, 0xAA, sizeof frame);
    build_frame(&frame, MSG_ABSOLUTE, payload);
    const Bytes expect = {0xFF, 0xF6, 0xFF, 0xFA, 0x17, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x2C};
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(Bytes(p, p + 16), expect);
    EXPECT_EQ(frame_type(frame), MSG_ABSOLUTE);
}

// Each usage takes two payload bytes, low byte first, so 0x224 becomes 24 02, and the system keys
// go into byte 6. Every case is also read back, to show that building and reading agree.
TEST(FrameLayout, ConsumerFrameBytes) {
    const struct {
        std::vector<uint16_t> usages;
        uint8_t system;
        Bytes payload;
    } cases[] = {
        {{0xE9, 0, 0}, 0, {0xE9, 0, 0, 0, 0, 0, 0, 0}},
        {{0x224, 0x192, 0xCD}, 0, {0x24, 0x02, 0x92, 0x01, 0xCD, 0x00, 0, 0}},
        {{0, 0, 0}, kSystemSleep, {0, 0, 0, 0, 0, 0, 0x02, 0}},
        {{0x6F, 0, 0}, kSystemPower | kSystemWake, {0x6F, 0, 0, 0, 0, 0, 0x05, 0}},
        {{0, 0, 0}, 0xFF, {0, 0, 0, 0, 0, 0, 0x07, 0}},   // bits beyond the three keys cleared
    };
    for (const auto& c : cases) {
        InputFrame frame;
        std::memset(&frame, 0xAA, sizeof frame);
        build_consumer_frame(&frame, c.usages.data(), c.system);
        Bytes expect = {0xFF, 0xF6, 0xFF, 0xFA, 0x21, 0, 0, 0};
        expect.resize(16);
        std::copy(c.payload.begin(), c.payload.end(), expect.begin() + 8);
        const auto* p = reinterpret_cast<const uint8_t*>(&frame);
        EXPECT_EQ(Bytes(p, p + 16), expect);
        uint16_t usages[kConsumerSlots];
        uint8_t system = 0;
        read_consumer_payload(frame.payload.data(), usages, &system);
        EXPECT_EQ(std::vector<uint16_t>(usages, usages + kConsumerSlots), c.usages);
        // The reader returns the masked value: 0xFF goes in, 0x07 comes back.
        EXPECT_EQ(system, c.system & kSystemKeyMask);
    }
}

TEST(FrameLayout, SentFrameArrivesWhole) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    InputFrame frame;
    const uint8_t keys[kPayloadBytes] = {4, 0, 0, 0, 0, 0, 0, 0};
    build_frame(&frame, MSG_KEYBOARD, keys);
    EXPECT_EQ(send_frame(fds[1], frame, MSG_DONTWAIT), 16);
    // Larger than a frame, so that any surplus bytes sent would show in the count.
    uint8_t got[32];
    EXPECT_EQ(recv(fds[0], got, sizeof got, 0), 16);
    EXPECT_EQ(Bytes(got, got + 16), kKeyboardFrame);
    close(fds[0]);
    close(fds[1]);
}

// Flags are 0 here, so keeping SIGPIPE away is up to send_frame itself and not to its caller; the
// failure has to come back as EPIPE.
TEST(FrameLayout, SendToClosedPeerFailsWithoutEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[0]);
    InputFrame frame;
    build_alive_frame(&frame);
    // With SIGPIPE at its default disposition this would end the test run.
    errno = 0;
    EXPECT_EQ(send_frame(fds[1], frame, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// The buffered receivers' reader: bytes arrive in pieces, as TLS records
// or reads cut them; each call hands on the whole frames in order, keeps
// a partial one, and reports a run of garbage once however long it lasts.
class Reader : public testing::Test {
protected:
    void SetUp() override {
        log_to_file_off();
        log_to_screen_on();
        reset_frame_reader(&reader_);
    }
    void TearDown() override { log_to_screen_off(); }

    static void keep(void* context, const InputFrame& frame) {
        const auto* p = reinterpret_cast<const uint8_t*>(&frame);
        static_cast<std::vector<Bytes>*>(context)->emplace_back(p, p + kFrameBytes);
    }

    // The bytes arrive, then one take_frames call; its log output returned.
    std::string arrive(const Bytes& bytes) {
        EXPECT_LE(bytes.size(), frame_reader_room_bytes(reader_));
        std::memcpy(frame_reader_room(&reader_), bytes.data(), bytes.size());
        reader_.length += static_cast<int>(bytes.size());
        testing::internal::CaptureStdout();
        take_frames(&reader_, "proc_hostfeed", keep, &frames_, &pass_);
        return testing::internal::GetCapturedStdout();
    }

    FrameReader reader_{};
    FramePass pass_{};
    std::vector<Bytes> frames_;
};

TEST_F(Reader, FramesCutAnywhereComeWholeAndInOrder) {
    Bytes stream;
    for (uint8_t key = 4; key < 8; ++key) {
        Bytes frame = kKeyboardFrame;
        frame[8] = key;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const size_t cuts[] = {1, 15, 17, 31, 40, 63};
    size_t from = 0;
    for (size_t cut : cuts) {
        (void)arrive(Bytes(stream.begin() + long(from), stream.begin() + long(cut)));
        from = cut;
    }
    (void)arrive(Bytes(stream.begin() + long(from), stream.end()));
    ASSERT_EQ(frames_.size(), 4u);
    for (size_t i = 0; i < frames_.size(); ++i) EXPECT_EQ(frames_[i][8], 4 + i) << "frame " << i;
    EXPECT_EQ(reader_.length, 0);
    EXPECT_EQ(pass_.frames, 4);
    EXPECT_EQ(pass_.realignments, 0);
}

TEST_F(Reader, ARunOfGarbageIsReportedOnceAndAFrameStraddlingItsEndIsRead) {
    std::string log = arrive(Bytes(40, 0x55));
    EXPECT_THAT(log, HasSubstr("read 40 bytes, but first 4 bytes are not startOfMessage(55555555)\n"));
    EXPECT_THAT(log, HasSubstr("cannot find startOfMessage\n"));
    EXPECT_EQ(reader_.length, kMagicTailBytes) << "a frame start may straddle the end";
    // However long the run, and a second later too: not again.
    reader_.garbage.last_report_us -= kGarbageReportGapUs;
    // Built whole rather than grown: GCC 12's release build misreads the
    // growth as a write past the end (a false -Warray-bounds).
    Bytes more(102, 0x66);
    more[100] = kKeyboardFrame[0];
    more[101] = kKeyboardFrame[1];
    log = arrive(more);
    EXPECT_THAT(log, Not(HasSubstr("startOfMessage"))) << "the run goes on";
    log = arrive(Bytes(kKeyboardFrame.begin() + 2, kKeyboardFrame.end()));
    EXPECT_EQ(frames_, std::vector<Bytes>{kKeyboardFrame});
    EXPECT_TRUE(pass_.no_frame_start);
    EXPECT_EQ(pass_.realignments, 3);
    // The run was reported a second ago: its frame start is reported now.
    EXPECT_THAT(log, HasSubstr("find startOfMessage at 1, remove first 1 bytes on socket\n"));
    // A new run after the frame, within the second: held back.
    log = arrive(Bytes(40, 0x55));
    EXPECT_THAT(log, Not(HasSubstr("startOfMessage")));
    reader_.garbage.last_report_us -= kGarbageReportGapUs;
    log = arrive(Bytes(40, 0x55));
    EXPECT_THAT(log, HasSubstr("read 43 bytes, but first 4 bytes are not startOfMessage(55555555)\n"))
        << "held back by the second only";
}

}  // namespace
