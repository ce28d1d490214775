// Gadget reports: conversion, the skip rule, release, bounded writes.
#include "gadget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit_helpers.h"

using hftest::Bytes;
using hftest::FakeGadget;

namespace {

struct KeyboardCase {
    const char* what;
    Bytes usages;
    Bytes report;
};

class KeyboardReport : public ::testing::TestWithParam<KeyboardCase> {};

TEST_P(KeyboardReport, ConvertsUsageListToBootReport) {
    const KeyboardCase& c = GetParam();
    uint8_t report[kKeyboardReportBytes];
    build_keyboard_report(c.usages.data(), report);
    EXPECT_EQ(Bytes(report, report + kKeyboardReportBytes), c.report) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardReport,
    ::testing::Values(
        KeyboardCase{"key with shift after it", {0x04, 0xE1, 0, 0, 0, 0, 0, 0}, {0x02, 0, 0x04, 0, 0, 0, 0, 0}},
        KeyboardCase{"zero after a modifier keeps its slot", {0xE1, 0, 0x04, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0x04, 0, 0, 0, 0}},
        KeyboardCase{"right GUI alone", {0xE7, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        KeyboardCase{"eight keys keep six", {4, 5, 6, 7, 8, 9, 10, 11}, {0, 0, 4, 5, 6, 7, 8, 9}},
        KeyboardCase{"all modifiers", {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
        KeyboardCase{"just outside the modifiers", {0xDF, 0xE8, 0, 0, 0, 0, 0, 0}, {0, 0, 0xDF, 0xE8, 0, 0, 0, 0}}));

// A sequence of lists handed to a writer and the reports that must reach
// the device, in order.
struct SkipCase {
    const char* what;
    std::vector<Bytes> inputs;
    std::vector<Bytes> written;
};

const Bytes kZero8(8, 0);
const Bytes kKeyA = {0x04, 0, 0, 0, 0, 0, 0, 0};
const Bytes kKeyAReport = {0, 0, 0x04, 0, 0, 0, 0, 0};

class KeyboardSkipRule : public ::testing::TestWithParam<SkipCase> {};

TEST_P(KeyboardSkipRule, WritesOnlyWhatTheHostNeeds) {
    forget_previous_reports();
    FakeGadget gadget;
    for (const Bytes& list : GetParam().inputs) write_keyboard_data(gadget.device, list.data());
    EXPECT_EQ(gadget.take(), GetParam().written) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardSkipRule,
    ::testing::Values(SkipCase{"all zero at start", {kZero8}, {}},
                      SkipCase{"zero once after a key", {kKeyA, kZero8, kZero8}, {kKeyAReport, kZero8}},
                      SkipCase{"same key list twice", {kKeyA, kKeyA}, {kKeyAReport, kKeyAReport}}));

const Bytes kZero4(4, 0);
const Bytes kMove = {0x01, 0x05, 0xFB, 0x00};
const Bytes kMoveReport = {0x01, 0x05, 0xFB, 0x00, 0x00};

class MouseSkipRule : public ::testing::TestWithParam<SkipCase> {};

TEST_P(MouseSkipRule, WritesFiveByteReports) {
    forget_previous_reports();
    FakeGadget gadget;
    for (const Bytes& bytes : GetParam().inputs) write_mouse_data(gadget.device, bytes.data());
    EXPECT_EQ(gadget.take(), GetParam().written) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MouseSkipRule,
    ::testing::Values(SkipCase{"all zero at start", {kZero4}, {}},
                      SkipCase{"button and motion", {kMove}, {kMoveReport}},
                      SkipCase{"zero once after motion", {kMove, kZero4, kZero4}, {kMoveReport, Bytes(5, 0)}},
                      SkipCase{"same motion twice", {kMove, kMove}, {kMoveReport, kMoveReport}}));

TEST(Release, KeysAndButtonsAreReleasedOnce) {
    forget_previous_reports();
    FakeGadget keyboard;
    FakeGadget mouse;
    hidg_keyboard_fd = keyboard.device;
    hidg_mouse_fd = mouse.device;
    write_keyboard_data(hidg_keyboard_fd, kKeyA.data());
    write_mouse_data(hidg_mouse_fd, kMove.data());
    keyboard.take();
    mouse.take();

    release_all_keys();
    release_all_keys();
    release_mouse_buttons();
    release_mouse_buttons();
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{Bytes(5, 0)});
}

TEST(Release, ReleaseAllKeysLeavesTheMouseAlone) {
    forget_previous_reports();
    FakeGadget keyboard;
    FakeGadget mouse;
    hidg_keyboard_fd = keyboard.device;
    hidg_mouse_fd = mouse.device;
    write_mouse_data(hidg_mouse_fd, kMove.data());
    mouse.take();
    release_all_keys();
    EXPECT_TRUE(mouse.take().empty());
    EXPECT_TRUE(keyboard.take().empty());
}

TEST(FrameHandlers, RouteEachPayloadToItsDevice) {
    forget_previous_reports();
    FakeGadget keyboard;
    FakeGadget mouse;
    hidg_keyboard_fd = keyboard.device;
    hidg_mouse_fd = mouse.device;
    InputFrame frame;
    const uint8_t keys[8] = {0x04, 0xE1, 0, 0, 0, 0, 0, 0};
    build_frame(&frame, MSG_KEYBOARD, keys);
    EXPECT_EQ(proc_recv_keyboard_ENC(-1, &frame), 1);
    const uint8_t motion[8] = {0x01, 0x05, 0xFB, 0x00, 0x77, 0x77, 0x77, 0x77};
    build_frame(&frame, MSG_MOUSE, motion);
    EXPECT_EQ(proc_recv_mouse_ENC(-1, &frame), 1);
    const uint8_t position[8] = {0, 0, 2, 0, 0, 0, 1, 0x2C};
    build_frame(&frame, MSG_ABSOLUTE, position);
    EXPECT_EQ(proc_recv_absolute_ENC(-1, &frame), 1);

    EXPECT_EQ(keyboard.take(), (std::vector<Bytes>{{0x02, 0, 0x04, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(mouse.take(), std::vector<Bytes>{kMoveReport});
}

// A host that stops taking reports costs each report a bounded wait, and
// the writer carries on once the host takes reports again.
TEST(StalledHost, ReportIsDroppedAfterABoundedWait) {
    hftest::log_to_test_file();
    forget_previous_reports();
    FakeGadget keyboard;
    keyboard.stall();
    size_t failures_before = hftest::count_of(hftest::log_text(), "fail to write keyboard hid_data");

    auto start = std::chrono::steady_clock::now();
    write_keyboard_data(keyboard.device, kKeyA.data());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kReportWaitMs - 10));
    EXPECT_LT(waited, std::chrono::milliseconds(kReportWaitMs + 400));
    EXPECT_EQ(hftest::count_of(hftest::log_text(), "fail to write keyboard hid_data"), failures_before + 1);

    keyboard.take();   // the host reads again
    write_keyboard_data(keyboard.device, kZero8.data());
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
}

TEST(StalledHost, MouseReportIsDroppedAfterABoundedWait) {
    hftest::log_to_test_file();
    forget_previous_reports();
    FakeGadget mouse;
    mouse.stall();
    auto start = std::chrono::steady_clock::now();
    write_mouse_data(mouse.device, kMove.data());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReportWaitMs + 400));
    EXPECT_EQ(hftest::count_of(hftest::log_text(), "fail to write mouse data"), 1u);
}

TEST(StalledHost, ReportTakenDuringTheWaitIsWritten) {
    forget_previous_reports();
    FakeGadget keyboard;
    int fillers = keyboard.stall();
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        keyboard.take_blocking(fillers);
    });
    write_keyboard_data(keyboard.device, kKeyA.data());
    host.join();
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kKeyAReport});
}

TEST(FailedWrite, IsLoggedAndTheListStillCounts) {
    hftest::log_to_test_file();
    forget_previous_reports();
    size_t failures_before = hftest::count_of(hftest::log_text(), "fail to write keyboard hid_data");
    int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    write_keyboard_data(read_only, kKeyA.data());
    close(read_only);
    EXPECT_EQ(hftest::count_of(hftest::log_text(), "fail to write keyboard hid_data"), failures_before + 1);
    // The failed list is remembered, so the release that follows is sent.
    FakeGadget keyboard;
    write_keyboard_data(keyboard.device, kZero8.data());
    EXPECT_EQ(keyboard.take(), std::vector<Bytes>{kZero8});
}

}  // namespace
