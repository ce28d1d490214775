// Frames from a forwarder reach the host as byte-exact gadget reports;
// damaged streams are realigned, logged, and dropped by the heartbeat.
#include <gtest/gtest.h>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

TEST(FeederFrames, BecomeByteExactReports) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());

    // Absolute positions and unused types write nothing; they sit between
    // the reports to show that nothing came of them.
    forwarder.send_frame(MSG_ABSOLUTE, {0, 0, 2, 0, 0, 0, 1, 0x2C});
    forwarder.send_frame(19, {0x04});
    // Codes E0 to E7 are modifiers and go to the bits of the report's first byte; other codes fill
    // the key slots from byte 2. So 0xE1 gives 1 << 1 = 0x02 and 0x04 lands in byte 2, although it
    // came first in the frame.
    forwarder.send_frame(MSG_KEYBOARD, {0x04, 0xE1});
    forwarder.send_frame(21, {0x01});
    // Byte 12 is the horizontal wheel; bytes 13-15 are not read.
    forwarder.send_frame(MSG_MOUSE, {0x01, 0x05, 0xFB, 0x00, 0x99, 0x99, 0x99, 0x99});
    // All eight modifiers at once: the first byte becomes 0xFF and every key slot stays empty.
    forwarder.send_frame(MSG_KEYBOARD, {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7});
    forwarder.send_frame(MSG_KEYBOARD, {});
    // A second release changes nothing, so it must add no report: four keyboard frames, three
    // reports.
    forwarder.send_frame(MSG_KEYBOARD, {});
    forwarder.send_frame(MSG_MOUSE, {});

    auto keyboard = feeder->devices().take_reports(0, 3, Millis(3000));
    auto mouse = feeder->devices().take_reports(1, 2, Millis(3000));
    // Gives a surplus report time to turn up. Without the pause, the checks for nothing pending
    // could pass before a wrongly written report arrived.
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(feeder->devices().pending_reports(0), 0u);
    EXPECT_EQ(feeder->devices().pending_reports(1), 0u);
    EXPECT_EQ(bytes_of(keyboard), (std::vector<Bytes>{{0x02, 0, 0x04, 0, 0, 0, 0, 0},
                                                       {0xFF, 0, 0, 0, 0, 0, 0, 0},
                                                       {0, 0, 0, 0, 0, 0, 0, 0}}));
    // The report is five bytes: buttons, two motion bytes, wheel, horizontal wheel. Of the four
    // 0x99 bytes sent, only the first is carried.
    EXPECT_EQ(bytes_of(mouse), (std::vector<Bytes>{{0x01, 0x05, 0xFB, 0x00, 0x99}, {0, 0, 0, 0, 0}}));
}

// Media and system keys reach the third function as its two reports; the
// side and extra buttons and the horizontal wheel the mouse.
TEST(FeederFrames, MediaKeysAndTheMouseExtrasReachTheHost) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00});
    // Key codes are 16 bits, low byte first, so 0x24, 0x02 is 0x0224. The system key travels in
    // payload byte 6 and leaves in a report of its own, with id 2.
    forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00, 0x24, 0x02, 0, 0, kSystemSleep});
    // 0x18 sets button bits 3 and 4; 0xFD is -3 as a signed horizontal wheel step.
    forwarder.send_frame(MSG_MOUSE, {0x18, 0, 0, 0, 0xFD});
    forwarder.send_frame(MSG_CONSUMER, {});
    forwarder.send_frame(MSG_MOUSE, {});
    // Three frames make five reports, since a report is written only for the part that changed:
    // the first press changes the media keys alone (1), the second both parts (2), and the release
    // both again (2).
    auto media = feeder->devices().take_reports(2, 5, Millis(3000));
    auto mouse = feeder->devices().take_reports(1, 2, Millis(3000));
    EXPECT_EQ(bytes_of(media), (std::vector<Bytes>{{1, 0xE9, 0, 0, 0, 0, 0},
                                                    {1, 0xE9, 0, 0x24, 0x02, 0, 0},
                                                    {2, kSystemSleep},
                                                    {1, 0, 0, 0, 0, 0, 0},
                                                    {2, 0}}));
    EXPECT_EQ(bytes_of(mouse), (std::vector<Bytes>{{0x18, 0, 0, 0, 0xFD}, {0, 0, 0, 0, 0}}));
    // The connection ends with nothing held: nothing more is written.
    forwarder.close_now();
    // Waiting for this line first means the feeder has noticed the close before the pending
    // reports are counted.
    EXPECT_TRUE(feeder->wait_log("close connection to 127.0.0.1", Millis(3000)));
    EXPECT_EQ(feeder->devices().pending_reports(2), 0u);
}

// A gadget made before the media function: the feeder starts and serves
// the keyboard and mouse as ever, and says once what it cannot carry.
TEST(FeederFrames, AGadgetWithoutTheMediaFunctionStillGetsKeyboardAndMouse) {
    Feeder::Options options;
    options.media_gadget = false;
    auto feeder = Feeder::start_listening(options);
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    // Six frames that cannot be delivered, so that a line logged per frame would show up as a
    // count above one.
    for (int i = 0; i < 3; ++i) {
        forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00});
        forwarder.send_frame(MSG_CONSUMER, {});
    }
    // Sent behind the media frames on the same connection: once their reports have arrived, the
    // feeder has been through the media frames too, and the log can be counted.
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    forwarder.send_frame(MSG_MOUSE, {0x01, 0x05});
    auto keyboard = feeder->devices().take_reports(0, 1, Millis(3000));
    auto mouse = feeder->devices().take_reports(1, 1, Millis(3000));
    EXPECT_EQ(bytes_of(keyboard), (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(bytes_of(mouse), (std::vector<Bytes>{{0x01, 0x05, 0, 0, 0}}));
    std::string log = feeder->log();
    EXPECT_EQ(count_of(log, "no /dev/hidg2: media and system keys are not passed to the host\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "/dev/hidg1 of an older gadget set-up: side and extra buttons and the horizontal wheel "
                            "may not reach the host\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "media or system key not passed to the host: no /dev/hidg2\n"), 1u) << log;
}

// Bytes ahead of a frame are dropped up to the next frame start, and a frame cut in two waits for
// its rest. Both happen on one connection, which must survive them.
TEST(FeederFrames, StrayBytesAndPartialFramesAreRealigned) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());

    Bytes stray = {0x01, 0x02, 0x03};
    Bytes key = frame_bytes(MSG_KEYBOARD, {0x04});
    // Joined into one buffer so that the stray bytes and the frame go out in a single send; the
    // log line below expects them in one read.
    stray.insert(stray.end(), key.begin(), key.end());
    forwarder.send(stray);
    auto first = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes, (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
    std::string log = feeder->log();
    EXPECT_NE(log.find("[DBG] proc_hostfeed:"), std::string::npos);
    // 19 is 3 stray bytes and a 16-byte frame. The first four bytes, 01 02 03 FF, are printed as a
    // little-endian number, hence ff030201: its top byte is already the start of the real frame.
    EXPECT_NE(log.find("read 19 bytes, but first 4 bytes are not startOfMessage(ff030201)\n"), std::string::npos);
    EXPECT_NE(log.find("find startOfMessage at 3, remove first 3 bytes on socket\n"), std::string::npos);

    // Ten bytes of a frame now, the rest later: one report, once whole.
    Bytes release = frame_bytes(MSG_KEYBOARD, {});
    forwarder.send(Bytes(release.begin(), release.begin() + 10));
    std::this_thread::sleep_for(Millis(500));
    EXPECT_EQ(feeder->devices().pending_reports(0), 0u);
    // Taken before the send, so the delay checked below covers the whole way from the sender to
    // the host.
    int64_t rest_sent = monotonic_usec();
    forwarder.send(Bytes(release.begin() + 10, release.end()));
    auto second = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].bytes, Bytes(8, 0));
    EXPECT_LT(second[0].t_us - rest_sent, 500000) << "the completed frame is taken promptly";
    EXPECT_FALSE(forwarder.closed_by_feeder());
}

// Bytes without a frame start are no sign of life: the connection stays open until the heartbeat
// count runs out, and only then is it dropped.
TEST(FeederFrames, GarbageIsLoggedOnceAndTheHeartbeatDropsTheConnection) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_ALIVE);
    ASSERT_TRUE(feeder->wait_log("connected from host 127.0.0.1", Millis(2000)));
    // The clock starts at least 200 ms after the last valid frame, so the feeder has seen a longer
    // silence than silent_for. The lower bound of 2.8 s therefore stands for about 3 s on the
    // feeder's side.
    std::this_thread::sleep_for(Millis(200));
    int64_t last_frame = monotonic_usec();
    forwarder.send(Bytes(40, 0x5A));

    // The limit must stay above the 4.7 s upper bound, or a late drop would fail here without its
    // time being measured.
    ASSERT_TRUE(forwarder.wait_closed(Millis(6000)));
    int64_t silent_for = forwarder.closed_at_us() - last_frame;
    EXPECT_GE(silent_for, 2800000);
    EXPECT_LE(silent_for, 4700000);
    std::string log = feeder->log();
    // Reported once: the same pending bytes are not dumped again.
    EXPECT_EQ(count_of(log, "cannot find startOfMessage\n"), 1u);
    // The first dump row: offset 0 and 16 of the 40 bytes.
    EXPECT_NE(log.find("00000000 : 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a \n"), std::string::npos);
    EXPECT_NE(log.find("read 40 bytes, but first 4 bytes are not startOfMessage(5a5a5a5a)\n"), std::string::npos);
    EXPECT_NE(log.find("].send_alive_count = 4\n"), std::string::npos);
    // Only the connection ends; the feeder process goes on.
    EXPECT_TRUE(feeder->running());
}

// A forwarder that goes away with a key held must not leave it pressed on the host: the feeder
// writes the release itself.
TEST(FeederFrames, PeerCloseEndsTheConnection) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    {
        Forwarder forwarder(feeder->box(), "127.0.0.1");
        ASSERT_TRUE(forwarder.connected());
        forwarder.send_frame(MSG_KEYBOARD, {0x05});
        // Takes the press out of the queue, so that the next report taken can only be the release.
        ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    }
    // The forwarder went out of scope without sending a release, so the zero report that follows
    // comes from the feeder's handling of the close.
    ASSERT_TRUE(feeder->wait_log("close connection to 127.0.0.1\n", Millis(2000)));
    auto released = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].bytes, Bytes(8, 0));
    EXPECT_NE(feeder->log().find("num_vhid_client 0\n"), std::string::npos);
}

}  // namespace
