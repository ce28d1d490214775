// How a test drives a program in a box, in a few lines: start it, plug a
// keyboard, press a key, and look at what the program did. The "program"
// here is a shell line that reads one input record and writes one report.
#include <gtest/gtest.h>
#include <linux/input.h>

#include "isolation.h"
#include "testbed.h"

TEST(Example, ProgramInABoxReadsAKeyAndWritesAReport) {
    auto box = testbed::Box::create();
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->devices().plug(0, "USB Keyboard"));
    const size_t record = sizeof(struct input_event);   // the build's own record
    testbed::Proc program = box->spawn(
        {"sh", "-c",
         "head -c " + std::to_string(record) + " /dev/input/event0 | od -An -tu2 -j " + std::to_string(record - 8) +
             " -N 4 > /tmp/seen && printf '\\000\\000\\004\\000\\000\\000\\000\\000' > /dev/hidg0"});
    // Events reach only open handles: wait for the program to open the keyboard.
    ASSERT_TRUE(testsupport::wait_until([&] { return box->devices().input_openers(0) == 1; }, testbed::Millis(5000)));

    ASSERT_TRUE(box->devices().inject(0, {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}));

    auto reports = box->devices().take_reports(0, 1, testbed::Millis(5000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bytes, (std::vector<uint8_t> {0, 0, 0x04, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(box->wait_for_text("/tmp/seen", "1    30", testbed::Millis(5000))) << box->read_file("/tmp/seen");
    EXPECT_EQ(box->stop(program, 0), 0) << "the program ends by itself (signal 0 only waits)";
}
