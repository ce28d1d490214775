// The real evtunnel in a box, with the test as its partner: the host's lock
// lights that the partner sends are written to every open input device as
// EV_LED records and a SYN_REPORT, also to a keyboard plugged in later; a
// node that refuses read-write is read without lights, and a device that
// refuses the write is reported once. A partner that never sends lights
// leaves the devices alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box_program.h"
#include "feeder_box.h"
#include "forwarder_box.h"
#include "frame_peer.h"
#include "log_reader.h"
#include "testbed.h"

namespace {

using testsupport::accept_within;
using testsupport::FrameReader;
using testsupport::Millis;
using testsupport::count_of;

constexpr uint32_t kLightsType = 32;   // the feeder's lock-light frame
constexpr int kRecordsPerChange = 6;   // five lights and a SYN_REPORT
constexpr uint8_t kCapsLock = 0x02;

std::vector<std::string> lights(uint8_t leds) { return testbed::led_record_texts(leds); }

class EvtunnelLeds : public testsupport::ForwarderInBox {
protected:
    void SetUp() override { open_box("evt-leds"); }
    // Starts the program with the partner configured, once it has opened
    // `device`, and takes its link.
    void start_linked(const std::string& device) {
        configure();
        spawn(EVTUNNEL_BIN);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(logged("Device name: \"" + device + "\"")) << log();
        take_link();
    }
    void send_lights(uint8_t leds) { ASSERT_TRUE(testsupport::send_frame_of(link_, kLightsType, {leds})); }
    std::vector<std::string> written(int slot, size_t count = kRecordsPerChange, Millis timeout = Millis(3000)) {
        return testbed::event_texts(devices().take_written(slot, count, timeout));
    }
    // A key press on the slot still reaches the partner as a keyboard frame.
    void expect_key_forwarded(int slot, FrameReader& reader) {
        ASSERT_TRUE(devices().inject(slot, {{1, 30, 1}, {0, 0, 0}}));
        auto frames = reader.reports(1, Millis(3000));
        ASSERT_EQ(frames.size(), 1u) << log();
        EXPECT_EQ(testsupport::hex(frames[0]), "ff f6 ff fa 18 00 00 00 04 00 00 00 00 00 00 00");
    }

};

TEST_F(EvtunnelLeds, HostLightsReachEveryOpenKeyboardAndOnePluggedInLater) {
    ASSERT_TRUE(devices().plug(0, "First Keyboard"));
    ASSERT_TRUE(devices().plug(1, "Second Keyboard"));
    start_linked("Second Keyboard");
    ASSERT_TRUE(logged("Device name: \"First Keyboard\"")) << log();
    EXPECT_TRUE(written(0, 1, Millis(300)).empty()) << "no lights before the partner sends any";

    send_lights(kCapsLock);
    EXPECT_EQ(written(0), lights(kCapsLock));
    EXPECT_EQ(written(1), lights(kCapsLock));

    // A second change: Num Lock and Scroll Lock on, Caps Lock off.
    send_lights(0x05);
    EXPECT_EQ(written(0), lights(0x05));
    EXPECT_EQ(written(1), lights(0x05));
    EXPECT_TRUE(written(0, 1, Millis(300)).empty()) << "each change is written once";

    // Plugged in after the change: the current lights at once.
    ASSERT_TRUE(devices().plug(7, "Late Keyboard"));
    ASSERT_TRUE(logged("Device name: \"Late Keyboard\"")) << log();
    EXPECT_EQ(written(7), lights(0x05));

    // The frame is known: no unknown-type line, and the link still carries
    // input both ways.
    EXPECT_EQ(count_of(log(), "RECV Unknown packet"), 0u) << log();
    FrameReader reader(link_);
    expect_key_forwarded(7, reader);
}

TEST_F(EvtunnelLeds, UndefinedBitsOfTheLightByteAreNotPassedOn) {
    ASSERT_TRUE(devices().plug(0, "Keyboard"));
    start_linked("Keyboard");
    send_lights(0xE1);
    EXPECT_EQ(written(0), lights(0x01));
}

TEST_F(EvtunnelLeds, APartnerThatNeverSendsLightsLeavesTheDevicesAlone) {
    // A feeder as the original protocol has it: heartbeats and, as any
    // unknown type, a report frame; the forwarder works as before.
    ASSERT_TRUE(devices().plug(0, "Keyboard"));
    start_linked("Keyboard");
    FrameReader reader(link_);
    ASSERT_TRUE(testsupport::send_frame_of(link_, 18));
    ASSERT_TRUE(testsupport::send_frame_of(link_, 22, {1, 2, 3}));
    ASSERT_TRUE(logged("RECV Unknown packet(22)\n")) << log();
    expect_key_forwarded(0, reader);
    EXPECT_TRUE(written(0, 1, Millis(500)).empty());
    EXPECT_FALSE(reader.peer_closed());
}

TEST_F(EvtunnelLeds, ANodeThatRefusesReadWriteIsReadWithoutLights) {
    ASSERT_TRUE(devices().plug(0, "Read-only Keyboard"));
    ASSERT_TRUE(devices().refuse_write_open(0, true));
    start_linked("Read-only Keyboard");
    ASSERT_TRUE(logged("/dev/input/event0: opened read-only, lock lights not set\n")) << log();
    EXPECT_EQ(devices().input_openers(0), 1);

    FrameReader reader(link_);
    expect_key_forwarded(0, reader);
    send_lights(kCapsLock);
    send_lights(0x00);
    ASSERT_TRUE(testsupport::send_frame_of(link_, 23, {}));   // an unknown type marks the end
    ASSERT_TRUE(logged("RECV Unknown packet(23)\n")) << log();
    EXPECT_TRUE(written(0, 1, Millis(300)).empty());
    std::string text = log();
    EXPECT_EQ(count_of(text, "opened read-only"), 1u) << "said once per open\n" << text;
    EXPECT_EQ(count_of(text, "lock lights not set ::: "), 0u) << "no write was tried\n" << text;
}

TEST_F(EvtunnelLeds, ADeviceThatRefusesTheWriteIsReportedOncePerOpen) {
    ASSERT_TRUE(devices().plug(0, "Stubborn Keyboard"));
    ASSERT_TRUE(devices().fail_writes(0, true));
    start_linked("Stubborn Keyboard");
    const std::string failure = "/dev/input/event0: lock lights not set ::: Input/output error\n";

    for (uint8_t leds : {kCapsLock, uint8_t{0x00}, kCapsLock}) send_lights(leds);
    ASSERT_TRUE(logged(failure)) << log();
    ASSERT_TRUE(testsupport::send_frame_of(link_, 23, {}));
    ASSERT_TRUE(logged("RECV Unknown packet(23)\n")) << log();
    EXPECT_EQ(count_of(log(), failure), 1u) << log();
    FrameReader reader(link_);
    expect_key_forwarded(0, reader);

    // Taken again: the next change is written.
    ASSERT_TRUE(devices().fail_writes(0, false));
    send_lights(0x04);
    EXPECT_EQ(written(0), lights(0x04));

    // A new open of a refusing device is reported again, once.
    ASSERT_TRUE(devices().unplug(0));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::string text = log();
            return count_of(text, "/dev/input/event0: Read failed, closed\n") +
                       count_of(text, "/dev/input/event0: closed\n") > 0;
        },
        Millis(3000)))
        << log();
    ASSERT_TRUE(devices().plug(0, "Stubborn Keyboard"));
    ASSERT_TRUE(devices().fail_writes(0, true));
    ASSERT_TRUE(logged("Device name: \"Stubborn Keyboard\"", 2)) << log();
    send_lights(0x01);
    send_lights(0x03);
    ASSERT_TRUE(logged(failure, 2)) << log();
    ASSERT_TRUE(testsupport::send_frame_of(link_, 23, {}));
    ASSERT_TRUE(logged("RECV Unknown packet(23)\n", 2)) << log();
    EXPECT_EQ(count_of(log(), failure), 2u) << log();
}

}  // namespace
