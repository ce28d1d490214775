// Lock lights follow the host, end to end: the host writes its lights to
// the keyboard gadget in box b, and every forwarder linked to the feeder
// sets them on the keyboards of box a, also on one plugged in later; a
// forwarder that links after a change learns the lights at once.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>
#include <vector>

#include "linked_pair.h"
#include "rig.h"

using namespace std::chrono_literals;
using pairtest::kFirstLink;
using pairtest::kReport;
using pairtest::linked_pair;
using pairrig::kKeyboardGadget;
using pairrig::kKeyboardSlot;
using pairrig::PairOptions;

namespace {

constexpr size_t kRecordsPerChange = 6;   // five lights and a SYN_REPORT
constexpr uint8_t kCapsLock = 0x02;
constexpr uint8_t kNumLock = 0x01;

using testbed::event_texts;

std::vector<std::string> lights(uint8_t leds, int times = 1) { return testbed::led_record_texts(leds, times); }

TEST(PairLeds, HostLightsReachTheKeyboardsOfEveryForwarder) {
    auto pair = linked_pair({.forwarders = 2});
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->wait_linked(2, kFirstLink)) << pair->diagnostics();
    auto written = [&](int slot, size_t records) {
        return event_texts(pair->input().take_written(slot, records, kReport));
    };

    // Caps Lock on at the host: both forwarders light the keyboard.
    ASSERT_TRUE(pair->host().host_output(kKeyboardGadget, {kCapsLock}));
    EXPECT_EQ(written(kKeyboardSlot, 2 * kRecordsPerChange), lights(kCapsLock, 2)) << pair->diagnostics();
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "recv report from KEYBOARD : 02\n", 1, kReport));

    // A keyboard plugged in later gets the lights from each forwarder.
    ASSERT_TRUE(pair->input().plug(5, "Late Keyboard"));
    EXPECT_EQ(written(5, 2 * kRecordsPerChange), lights(kCapsLock, 2)) << pair->diagnostics();

    // A second change reaches both keyboards.
    ASSERT_TRUE(pair->host().host_output(kKeyboardGadget, {kNumLock}));
    EXPECT_EQ(written(kKeyboardSlot, 2 * kRecordsPerChange), lights(kNumLock, 2)) << pair->diagnostics();
    EXPECT_EQ(written(5, 2 * kRecordsPerChange), lights(kNumLock, 2)) << pair->diagnostics();

    // Typing still works with the lights on.
    testbed::GadgetReport report;
    ASSERT_TRUE(pair->key(KEY_A, 1, &report, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(report.bytes), "00 00 04 00 00 00 00 00");
    ASSERT_TRUE(pair->key(KEY_A, 0, &report, kReport)) << pair->diagnostics();
}

TEST(PairLeds, AForwarderLinkingAfterAChangeLearnsTheLightsAtOnce) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->host().host_output(kKeyboardGadget, {kCapsLock}));
    EXPECT_EQ(event_texts(pair->input().take_written(kKeyboardSlot, kRecordsPerChange, kReport)), lights(kCapsLock))
        << pair->diagnostics();

    ASSERT_TRUE(pair->start_evtunnel());
    ASSERT_TRUE(pair->wait_linked(2, kFirstLink)) << pair->diagnostics();
    EXPECT_EQ(event_texts(pair->input().take_written(kKeyboardSlot, kRecordsPerChange, kReport)), lights(kCapsLock))
        << pair->diagnostics();
}

}  // namespace
