// Frame reception: one step per call, resynchronisation, end of stream,
// the partner filter and the partner notification.
#include "reception.h"

#include <gtest/gtest.h>
#include <sys/select.h>

#include "clients.h"
#include "clock.h"
#include "gadget.h"
#include "mailbox.h"
#include "unit_helpers.h"

using hftest::Bytes;
using testsupport::count_of;
using hftest::FakeGadget;
using testsupport::frame_bytes;
using testsupport::logged;
using hftest::TcpPair;

namespace {

// The payload lists held keys from byte 0; in the host's report below, byte 0 holds the modifiers,
// byte 1 stays 0 and keys start at byte 2, so 0x04 moves from index 0 to index 2.
const Bytes kKeyA = {0x04, 0, 0, 0, 0, 0, 0, 0};
const Bytes kKeyAReport = {0, 0, 0x04, 0, 0, 0, 0, 0};

// Clears what the notification tests depend on and would otherwise inherit from an earlier test:
// the time of the last partner notification and the messages still queued in the partner mailbox.
class Reception : public hftest::FeederState {
protected:
    void SetUp() override {
        FeederState::SetUp();
        // Zero stands for "never notified", so the first frame from the partner notifies at once.
        // A time left by a test less than a second ago would hold it back.
        last_partner_report = 0;
        mbx_flush(kPartnerMailbox);
    }
    // Partner notifications posted so far: their 16-byte address fields.
    std::vector<std::string> notifications() {
        // Reading empties the mailbox, so a second call returns only what was posted since the
        // first.
        std::vector<std::string> addresses;
        char text[kMailboxTextMax];
        int n;
        while ((n = mbx_try_recv(kPartnerMailbox, text)) > 0) {
            // 4 bytes of command followed by the 16-byte address field.
            EXPECT_EQ(n, 20);
            uint32_t command;
            // Copied out rather than cast, because a char buffer need not be aligned for a
            // uint32_t.
            std::memcpy(&command, text, 4);
            EXPECT_EQ(command, uint32_t(kCmdNotifyPartner));
            // Built from a pointer range, so the zero bytes that pad a short address stay in the
            // string and it is 16 characters long in every case.
            addresses.emplace_back(text + 4, text + 20);
        }
        return addresses;
    }
};

// A frame cut at any byte, the pieces arriving apart: nothing before the
// last piece, the report with the pass that reads it.
TEST_F(Reception, FrameSplitAtEveryOffsetIsServedOnceWhole) {
    TcpPair pair;
    store(pair);
    // All 15 cuts run over one connection, so bytes wrongly kept or lost at one cut would spoil
    // the next. The key changes with the cut (0x05 to 0x13 less one, that is 0x05 to 0x12), which
    // tells a stale report from the right one.
    for (int cut = 1; cut < 16; ++cut) {
        Bytes frame = frame_bytes(MSG_KEYBOARD, {uint8_t(0x04 + cut)});
        pair.send_bytes(Bytes(frame.begin(), frame.begin() + cut));
        ASSERT_TRUE(pair.wait_pending(size_t(cut)));
        EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::partial) << cut;
        EXPECT_TRUE(keyboard.take().empty()) << cut;
        pair.send_bytes(Bytes(frame.begin() + cut, frame.end()));
        ASSERT_TRUE(pair.wait_pending(size_t(16 - cut)));
        EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::frame) << cut;
        EXPECT_EQ(keyboard.take(), (std::vector<Bytes>{{0, 0, uint8_t(0x04 + cut), 0, 0, 0, 0, 0}})) << cut;
    }
}

// Everything that arrived is served in one pass, in order, whatever
// stands between the frames; a trailing piece waits for its rest.
TEST_F(Reception, OnePassServesEveryWholeFrameInOrder) {
    TcpPair pair;
    store(pair);
    // Three stray bytes put the first frame at offset 3. With three whole frames and 5 bytes of a
    // fourth the stream is 3 + 48 + 5 = 56 bytes, the count the log must show.
    Bytes stream = {0x01, 0x02, 0x03};
    for (uint8_t key : {0x04, 0x05, 0x06}) {
        Bytes frame = frame_bytes(MSG_KEYBOARD, {key});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Bytes last = frame_bytes(MSG_KEYBOARD, {0x07});
    stream.insert(stream.end(), last.begin(), last.begin() + 5);
    pair.send_bytes(stream);
    ASSERT_TRUE(pair.wait_pending(stream.size()));

    // The result 1 means the connection goes on; it is 0 once the peer has closed. The cut fourth
    // frame must neither end the connection nor yield a report.
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    EXPECT_EQ(keyboard.take(), (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0},
                                                   {0, 0, 0x05, 0, 0, 0, 0, 0},
                                                   {0, 0, 0x06, 0, 0, 0, 0, 0}}));
    std::string log = logged();
    EXPECT_NE(log.find("proc_hostfeed:"), std::string::npos);
    // The first four bytes 01 02 03 FF, the last being the start of the first frame, are printed
    // as one little-endian number, hence ff030201.
    EXPECT_NE(log.find("read 56 bytes, but first 4 bytes are not startOfMessage(ff030201)"), std::string::npos);
    EXPECT_NE(log.find("find startOfMessage at 3, remove first 3 bytes on socket"), std::string::npos);

    // The 11 bytes still owed complete the frame only if the 5 read in the previous pass were
    // kept.
    pair.send_bytes(Bytes(last.begin() + 5, last.end()));
    ASSERT_TRUE(pair.wait_pending(11));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    EXPECT_EQ(keyboard.take(), (std::vector<Bytes>{{0, 0, 0x07, 0, 0, 0, 0, 0}}));
}

// Garbage is reported at most once a second per connection and dropped
// (a frame start straddling its end is still found), so a peer sending
// garbage can neither rotate the log history away nor stall its reads.
TEST_F(Reception, GarbageIsReportedOnceASecondAndDropped) {
    TcpPair pair;
    store(pair);
    Bytes garbage(40, 0x55);
    pair.send_bytes(garbage);
    ASSERT_TRUE(pair.wait_pending(40));
    // No byte of the 40 can begin a frame, so this step finds no start, logs once and opens the
    // one-second quiet period that the later counts rely on.
    EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::no_frame_start);
    EXPECT_EQ(count_of(logged(), "cannot find startOfMessage"), 1u);
    EXPECT_NE(logged().find("read 40 bytes, but first 4 bytes are not startOfMessage(55555555)"), std::string::npos);
    EXPECT_NE(logged().find("00000000 : 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 \n"), std::string::npos);

    Bytes frame = frame_bytes(MSG_KEYBOARD, kKeyA);
    Bytes more(100, 0x66);
    more.insert(more.end(), frame.begin(), frame.begin() + 2);   // the magic cut after two bytes
    pair.send_bytes(more);
    ASSERT_TRUE(pair.wait_pending(64));   // loopback delivers one send whole
    EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::no_frame_start);
    // These 14 bytes do not begin with a whole frame start. They make a frame only if the two
    // magic bytes at the end of the garbage survived when the rest was dropped.
    pair.send_bytes(Bytes(frame.begin() + 2, frame.end()));
    ASSERT_TRUE(pair.wait_pending(14));
    EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::frame);
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kKeyAReport});
    EXPECT_EQ(count_of(logged(), "cannot find startOfMessage"), 1u) << "within the second";
    EXPECT_EQ(count_of(logged(), "find startOfMessage at"), 0u) << "within the second";
}

TEST_F(Reception, PeerCloseEndsTheConnectionAndReleasesKeysAndButtons) {
    TcpPair pair;
    int index = store(pair);
    pair.send_bytes(frame_bytes(MSG_KEYBOARD, kKeyA));
    pair.send_bytes(frame_bytes(MSG_MOUSE, {0x01, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(pair.wait_pending(32));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    // Empties both recorders, so the checks after the close see the release reports alone.
    keyboard.take();
    mouse.take();

    pair.close_client();
    ASSERT_TRUE(pair.wait_pending(0));
    // The end of the stream takes the whole cleanup with it: table entry, client count, descriptor
    // set, log line and the all-zero reports that let go of the key and the button.
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 0);
    EXPECT_EQ(vhidSocketTable[index].in_use, 0);
    EXPECT_EQ(num_vhid_client, 0);
    // The descriptor number can be reused once closed, so a bit left set here would come to stand
    // for some other file or socket.
    EXPECT_FALSE(FD_ISSET(pair.server, &master_fdset));
    EXPECT_NE(logged().find("close connection to 127.0.0.1\n"), std::string::npos);
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{Bytes(8, 0)});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
}

// The pair is never passed to store(), so its socket has no table entry.
TEST_F(Reception, ConnectionNoLongerInTheTableIsLeftAlone) {
    TcpPair pair;
    pair.send_bytes(frame_bytes(MSG_KEYBOARD, kKeyA));
    ASSERT_TRUE(pair.wait_pending(16));
    EXPECT_EQ(serve_connection(pair.server, 0, ""), ServeResult::other);
    // The 16 bytes are still waiting: an unknown socket is not even read from.
    EXPECT_TRUE(pair.wait_pending(16));
    EXPECT_TRUE(keyboard.take().empty());
    // With no table entry there is no disconnect to go through, so the test closes this end
    // itself.
    close(pair.server);
}

struct FilterCase {
    const char* what;
    int filtering;
    const char* partner;
    const char* source;
    // Delivered means a keyboard report was written; notified means a message reached the partner
    // mailbox. With the filter off a frame is delivered without any notification.
    bool delivered;
    bool notified;
};

// Reception already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class PartnerFilter : public Reception, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(PartnerFilter, DecidesWhoseFramesReachTheHost) {
    const FilterCase& c = GetParam();
    TcpPair pair(c.source);
    ASSERT_GE(pair.server, 0);
    int index = store(pair);
    // Starts above zero so that the reset can be seen. Even a frame the filter drops proves the
    // peer alive and must clear the count.
    vhidSocketTable[index].send_alive_count = 3;
    // Measured after store(), so that only lines logged while serving the frame count.
    size_t lines_before = logged().size();
    pair.send_bytes(frame_bytes(MSG_KEYBOARD, kKeyA));
    ASSERT_TRUE(pair.wait_pending(16));

    EXPECT_EQ(proc_hostfeed(pair.server, c.filtering, c.partner), 1) << c.what;
    EXPECT_EQ(vhidSocketTable[index].send_alive_count, 0) << c.what;
    EXPECT_EQ(keyboard.take().size(), c.delivered ? 1u : 0u) << c.what;
    std::vector<std::string> sent = notifications();
    ASSERT_EQ(sent.size(), c.notified ? 1u : 0u) << c.what;
    if (c.notified) {
        std::string expected(16, '\0');
        std::memcpy(expected.data(), c.partner, std::strlen(c.partner));
        EXPECT_EQ(sent[0], expected);
    }
    if (!c.delivered) {
        EXPECT_EQ(logged().size(), lines_before) << c.what << ": dropped silently";
    }
}

// The last two rows show that an empty partner matches nobody and that a host name does not match
// the numeric address it usually stands for.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartnerFilter,
    ::testing::Values(FilterCase{"filter off", 0, "", "127.0.0.7", true, false},
                      FilterCase{"from the partner", 1, "127.0.0.1", "127.0.0.1", true, true},
                      FilterCase{"from another address", 1, "127.0.0.1", "127.0.0.7", false, false},
                      FilterCase{"empty partner", 1, "", "127.0.0.1", false, false},
                      FilterCase{"host name as partner", 1, "localhost", "127.0.0.1", false, false}));

TEST_F(Reception, UnusedTypeCountsAsLifeAndDoesNothingElse) {
    TcpPair pair;
    int index = store(pair);
    vhidSocketTable[index].send_alive_count = 2;
    pair.send_bytes(frame_bytes(19, kKeyA));
    pair.send_bytes(frame_bytes(MSG_ALIVE));
    pair.send_bytes(frame_bytes(MSG_ABSOLUTE, {0, 0, 2, 0, 0, 0, 1, 0x2C}));
    ASSERT_TRUE(pair.wait_pending(48));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    EXPECT_EQ(vhidSocketTable[index].send_alive_count, 0);
    EXPECT_TRUE(keyboard.take().empty());
    EXPECT_TRUE(mouse.take().empty());
    uint8_t reply[16];
    // A negative result means nothing is waiting; 0 would mean the feeder had closed the
    // connection, so this also shows that the link is still up.
    EXPECT_LT(recv(pair.client, reply, sizeof reply, MSG_DONTWAIT), 0) << "an alive frame is never answered";
}

TEST_F(Reception, MouseFrameBecomesAFiveByteReport) {
    TcpPair pair;
    store(pair);
    // Payload byte 4, the horizontal wheel, is the report's fifth byte;
    // the bytes after it are not read.
    pair.send_bytes(frame_bytes(MSG_MOUSE, {0x01, 0x05, 0xFB, 0x00, 0xFE, 0x66, 0x66, 0x66}));
    ASSERT_TRUE(pair.wait_pending(16));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    EXPECT_EQ(mouse.take(), (std::vector<Bytes>{{0x01, 0x05, 0xFB, 0x00, 0xFE}}));
}

TEST_F(Reception, MediaFrameReachesTheMediaFunction) {
    TcpPair pair;
    store(pair);
    // Bytes 0 to 5 carry media usages of two bytes each, low byte first, and byte 6 the system
    // key. One frame therefore gives two reports, under IDs 1 and 2.
    pair.send_bytes(frame_bytes(MSG_CONSUMER, {0xE9, 0x00, 0, 0, 0, 0, kSystemPower, 0}));
    ASSERT_TRUE(pair.wait_pending(16));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    EXPECT_EQ(consumer.take(), (std::vector<Bytes>{{1, 0xE9, 0, 0, 0, 0, 0}, {2, kSystemPower}}));
    EXPECT_TRUE(keyboard.take().empty());
    // Its connection ends: what it held is let go.
    proc_vhid_client_disconnected(pair.server);
    EXPECT_EQ(consumer.take(), (std::vector<Bytes>{{1, 0, 0, 0, 0, 0, 0}, {2, 0}}));
}

// Mouse frames read together leave together: motion with the same buttons
// summed into one report (beyond one report's reach split, none lost), a
// button change after them in its own, in order.
TEST_F(Reception, MouseFramesReadTogetherLeaveAsOneReport) {
    TcpPair pair;
    store(pair);
    Bytes stream;
    // Inside this loop the name mouse is the payload and hides the fixture's recorder, which is
    // read again after it.
    for (const Bytes& mouse : std::vector<Bytes>{{0x00, 100, 0xFF, 0x00},
                                                 {0x00, 100, 0xFF, 0x00},
                                                 {0x00, 100, 0xFF, 0x01},
                                                 {0x01, 1, 0x00, 0x00},
                                                 {0x01, 2, 0x00, 0x00}}) {
        Bytes frame = frame_bytes(MSG_MOUSE, mouse);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    pair.send_bytes(stream);
    ASSERT_TRUE(pair.wait_pending(stream.size()));
    EXPECT_EQ(proc_hostfeed(pair.server, 0, ""), 1);
    // The first three frames sum to x = 300, y = -3 and wheel = 1. A report reaches 127 at most,
    // so x leaves as 127 + 127 + 46, while y (0xFD) and the wheel fit into the first report. The
    // two frames with the button down sum to x = 3.
    EXPECT_EQ(mouse.take(), (std::vector<Bytes>{{0x00, 127, 0xFD, 0x01, 0x00},
                                                {0x00, 127, 0x00, 0x00, 0x00},
                                                {0x00, 46, 0x00, 0x00, 0x00},
                                                {0x01, 3, 0x00, 0x00, 0x00}}));
}

// Time since the last notification -> whether a new one goes out.
struct NotifyCase {
    const char* what;
    // A negative offset puts the last report in the future, as if the clock had since gone back;
    // waiting for the clock to catch up would hold notifications for seconds.
    int64_t last_offset_us;   // last report = now - offset; 0 offset with never = 0
    bool never;
    bool notified;
};

class PartnerNotification : public Reception, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(PartnerNotification, AtMostAboutOncePerSecond) {
    const NotifyCase& c = GetParam();
    last_partner_report = c.never ? 0 : monotonic_coarse_usec() - c.last_offset_us;
    report_partner_alive("192.0.2.1");
    EXPECT_EQ(notifications().size(), c.notified ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PartnerNotification,
                         ::testing::Values(NotifyCase{"never before", 0, true, true},
                                           NotifyCase{"just now", 0, false, false},
                                           NotifyCase{"0.9 s ago", 900000, false, false},
                                           NotifyCase{"1.1 s ago", 1100000, false, true},
                                           NotifyCase{"clock set back", -5000000, false, true}));

int64_t set_back_wall_clock = 0;
int64_t wall_clock_set_back() { return set_back_wall_clock; }

// A wall clock set back (a board's clock corrected at boot) must not hold
// the notifications: 1.1 s have passed, though the wall clock says 0.5 s.
TEST_F(Reception, AWallClockSetBackHoldsNoNotification) {
    last_partner_report = monotonic_coarse_usec() - 1100000;
    set_back_wall_clock = last_partner_report + 500000;
    set_wall_clock_source(wall_clock_set_back);
    report_partner_alive("192.0.2.1");
    set_wall_clock_source(nullptr);
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(Reception, LongPartnerAddressIsCutToSixteenBytes) {
    report_partner_alive("abcdefghijklmnopqrstuvwxyz");
    std::vector<std::string> sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    // A full field has no room for a terminating zero, so its reader has to go by the length of
    // 16.
    EXPECT_EQ(sent[0], "abcdefghijklmnop");
}

}  // namespace
