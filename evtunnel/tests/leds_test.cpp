// The host's lock lights on the forwarder's side: the records that set a
// keyboard's lights, and the dispatcher taking the lights frame.
#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include "devices.h"
#include "log_capture.h"
#include "log_reader.h"
#include "partner.h"

namespace {

using testsupport::count_of;
using testsupport::logged;

// Checks the record layout as a whole: one EV_LED record per light, where the array index is also
// the LED code, then a single sync record at index kHostLeds.
TEST(LedEvents, EachLightBitBecomesItsLedCodeThenASyncReport) {
    struct Case {
        uint8_t leds;
        int expected[kHostLeds];   // Num, Caps, Scroll, Compose, Kana
    };
    // Each row is read bit by bit. 0x15 is binary 10101, so Num, Scroll and Kana are on. 0xE0 sets
    // only bits above the five lights and must switch none on.
    const Case cases[] = {
        {0x00, {0, 0, 0, 0, 0}}, {0x01, {1, 0, 0, 0, 0}}, {0x02, {0, 1, 0, 0, 0}},
        {0x04, {0, 0, 1, 0, 0}}, {0x08, {0, 0, 0, 1, 0}}, {0x10, {0, 0, 0, 0, 1}},
        {0x15, {1, 0, 1, 0, 1}}, {0x1F, {1, 1, 1, 1, 1}}, {0xE0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.leds));
        struct input_event events[kLedRecords];
        std::memset(events, 0xA5, sizeof events);   // every field must be written
        ASSERT_EQ(build_led_events(c.leds, events), kLedRecords);
        // A light that is off still gets its own record with value 0, because a record left out
        // would not turn off a light that was on before.
        for (int led = 0; led < kHostLeds; ++led) {
            EXPECT_EQ(events[led].type, EV_LED);
            EXPECT_EQ(events[led].code, led);
            EXPECT_EQ(events[led].value, c.expected[led]);
            EXPECT_EQ(events[led].input_event_sec, 0);
        }
        EXPECT_EQ(events[kHostLeds].type, EV_SYN);
        EXPECT_EQ(events[kHostLeds].code, SYN_REPORT);
        EXPECT_EQ(events[kHostLeds].value, 0);
    }
}

TEST(LedEvents, TheDispatcherKeepsTheLightsAndCountsTheFrameAsLife) {
    testsupport::capture_log();
    reset_input_state();
    send_alive_count.store(7);
    InputFrame frame;
    build_host_leds_frame(&frame, 0x02);
    EXPECT_EQ(proc_dec_msg(-1, frame), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    EXPECT_EQ(kept_host_leds(), 0x02);

    // Other unknown types are logged as before.
    send_alive_count.store(7);
    build_frame(&frame, 19, nullptr);
    EXPECT_EQ(proc_dec_msg(-1, frame), 1);
    EXPECT_EQ(send_alive_count.load(), 0);
    std::string text = logged();
    EXPECT_EQ(count_of(text, "RECV Unknown packet(19)\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "RECV Unknown packet"), 1u) << text;
    EXPECT_EQ(kept_host_leds(), 0x02);
}

}  // namespace
