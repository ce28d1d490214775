// The host's lock lights in the feeder: which output reports count as a
// change, the frame that carries them, and who gets it.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "clients.h"
#include "gadget.h"
#include "unit_helpers.h"

using testsupport::Bytes;
using testsupport::frame_bytes;
using hftest::TcpPair;

namespace {

// What arrives on the forwarder's end within the window, or nothing.
Bytes received(const TcpPair& pair, int window_ms = 200) {
    Bytes bytes;
    pollfd p{pair.client, POLLIN, 0};
    while (poll(&p, 1, bytes.empty() ? window_ms : 20) == 1) {
        uint8_t buffer[256];
        long n = recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

Bytes lights_frame(uint8_t leds) { return frame_bytes(MSG_HOST_LEDS, {leds, 0, 0, 0, 0, 0, 0, 0}); }

class HostLeds : public hftest::FeederState {
protected:
    void TearDown() override {
        for (VhidSocketEntry& entry : vhidSocketTable) {
            if (entry.in_use) proc_vhid_client_disconnected(entry.socket);
        }
    }
};

TEST_F(HostLeds, OnlyAChangeOfTheFiveLightsCounts) {
    struct Case {
        Bytes report;
        int changed;
        int lights_after;
    };
    const Case cases[] = {
        {{}, 0, -1},            // nothing read: still unknown
        {{0x00}, 1, 0x00},      // the host's first report, lights off, is news
        {{0x00}, 0, 0x00},      // the same again
        {{0x02}, 1, 0x02},      // Caps Lock on
        {{0xE2}, 0, 0x02},      // only the padding bits differ
        {{0x1F, 0x00}, 1, 0x1F},  // all five; bytes after the first are not lights
        {{0x05}, 1, 0x05},
    };
    EXPECT_EQ(host_leds(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.report));
        EXPECT_EQ(take_host_leds(c.report.data(), long(c.report.size())), c.changed);
        EXPECT_EQ(host_leds(), c.lights_after);
    }
}

TEST_F(HostLeds, TheFrameCarriesTheLightsInItsFirstPayloadByte) {
    InputFrame frame;
    build_host_leds_frame(&frame, 0xFF);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(Bytes(p, p + sizeof frame), lights_frame(0x1F));
    const Bytes caps_on = {0xFF, 0xF6, 0xFF, 0xFA, 0x20, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(lights_frame(0x02), caps_on);
}

TEST_F(HostLeds, EveryConnectionGetsTheLightsAndANewOneGetsThemAtOnce) {
    TcpPair first, second;
    ASSERT_GE(store(first), 0);
    ASSERT_GE(store(second), 0);

    // Before the host has said anything there is nothing to tell.
    send_host_leds_to_all();
    send_host_leds_to(first.server);
    EXPECT_TRUE(received(first).empty());

    const uint8_t caps[] = {0x02};
    ASSERT_EQ(take_host_leds(caps, 1), 1);
    send_host_leds_to_all();
    EXPECT_EQ(received(first), lights_frame(0x02));
    EXPECT_EQ(received(second), lights_frame(0x02));

    TcpPair late;
    ASSERT_GE(store(late), 0);
    send_host_leds_to(late.server);
    EXPECT_EQ(received(late), lights_frame(0x02));
    EXPECT_TRUE(received(first, 50).empty()) << "only the new connection";

    // A socket that is not (or no longer) a connection gets nothing.
    TcpPair stranger;
    send_host_leds_to(stranger.server);
    EXPECT_TRUE(received(stranger).empty());
    close(stranger.server);
}

}  // namespace
