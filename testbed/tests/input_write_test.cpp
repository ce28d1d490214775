// What a program writes to an input event stand-in (a keyboard's lock
// lights) is kept for the test, whole records only, as the kernel takes
// them; the faults of a node that allows only reading and of a device that
// refuses writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbed.h"

namespace {

using testbed::InputEvent;
using testbed::Millis;

// The time stamp is left at zero; these tests compare type, code and value.
input_event record(uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

class InputWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = testbed::Box::create();
        ASSERT_TRUE(box_);
        ASSERT_TRUE(box_->devices().plug(3, "Keyboard"));
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    // Keeps one handle at a time: the old one is closed before the next open. A failed open leaves
    // -1 in fd_, so neither TearDown nor a later call closes it again.
    int open_node(int flags) {
        if (fd_ >= 0) close(fd_);
        fd_ = open(box_->host_path("/dev/input/event3").c_str(), flags | O_CLOEXEC);
        return fd_;
    }
    std::unique_ptr<testbed::Box> box_;
    int fd_ = -1;
};

using testbed::event_texts;

// Writes three records, then one with 5 stray bytes behind it, then 5 bytes alone. The second
// write reports one record's size, so the caller can see that the tail was not taken.
TEST_F(InputWriteTest, WholeRecordsAreKeptInOrderAndTakenOnce) {
    ASSERT_GE(open_node(O_RDWR), 0);
    input_event lights[] = {record(EV_LED, LED_CAPSL, 1), record(EV_LED, LED_NUML, 0), record(EV_SYN, SYN_REPORT, 0)};
    EXPECT_EQ(write(fd_, lights, sizeof lights), ssize_t(sizeof lights));
    // A trailing piece of a record is not taken; less than one is refused.
    char more[sizeof(input_event) + 5] = {};
    input_event scroll = record(EV_LED, LED_SCROLLL, 1);
    std::memcpy(more, &scroll, sizeof scroll);
    EXPECT_EQ(write(fd_, more, sizeof more), ssize_t(sizeof(input_event)));
    EXPECT_EQ(write(fd_, more, 5), -1);
    EXPECT_EQ(errno, EINVAL);

    // Three records from the first write and one from the second, in the order written. Neither
    // loose piece may appear or shift what follows.
    EXPECT_EQ(event_texts(box_->devices().take_written(3, 4, Millis(2000))),
              (std::vector<std::string>{"17:1:1", "17:0:0", "0:0:0", "17:2:1"}));
    // Each set bit is a light that is on: 0x12 has bits 1 and 4 set, so lights 1 and 4 read 1 and
    // the other three 0. A report closes the round, and the second argument repeats it twice.
    EXPECT_EQ(testbed::led_record_texts(0x12, 2),
              (std::vector<std::string>{"17:0:0", "17:1:1", "17:2:0", "17:3:0", "17:4:1", "0:0:0",
                                        "17:0:0", "17:1:1", "17:2:0", "17:3:0", "17:4:1", "0:0:0"}));
    EXPECT_TRUE(box_->devices().take_written(3, 1, Millis(100)).empty()) << "taken once";
    EXPECT_TRUE(box_->devices().take_written(4, 0, Millis(0)).empty()) << "another slot has none";
}

// The refusal covers both modes that can write, while O_RDONLY still gives a handle that receives
// events.
TEST_F(InputWriteTest, ARefusedWriteOpenStillOpensForReading) {
    ASSERT_TRUE(box_->devices().refuse_write_open(3, true));
    EXPECT_LT(open_node(O_RDWR), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(open_node(O_WRONLY), 0);
    ASSERT_GE(open_node(O_RDONLY), 0);
    ASSERT_TRUE(box_->devices().inject(3, {{EV_KEY, KEY_A, 1}}));
    input_event ev{};
    EXPECT_EQ(read(fd_, &ev, sizeof ev), ssize_t(sizeof ev));
    EXPECT_EQ(ev.code, KEY_A);

    ASSERT_TRUE(box_->devices().refuse_write_open(3, false));
    EXPECT_GE(open_node(O_RDWR), 0);
}

TEST_F(InputWriteTest, RefusedWritesFailAndAreNotKept) {
    ASSERT_GE(open_node(O_RDWR), 0);
    // Switched on after the open, so the fault must also reach a handle that exists already.
    ASSERT_TRUE(box_->devices().fail_writes(3, true));
    input_event caps = record(EV_LED, LED_CAPSL, 1);
    EXPECT_EQ(write(fd_, &caps, sizeof caps), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(box_->devices().take_written(3, 1, Millis(100)).empty());

    // A re-plugged device starts without faults or records.
    ASSERT_TRUE(box_->devices().unplug(3));
    ASSERT_TRUE(box_->devices().plug(3, "Keyboard"));
    // The old handle belongs to the unplugged device; open_node closes it and opens the new one.
    ASSERT_GE(open_node(O_RDWR), 0);
    EXPECT_EQ(write(fd_, &caps, sizeof caps), ssize_t(sizeof caps));
    // Just the accepted write is there, though the same record was refused before.
    EXPECT_EQ(event_texts(box_->devices().take_written(3, 1, Millis(2000))), std::vector<std::string>{"17:1:1"});
}

}  // namespace
