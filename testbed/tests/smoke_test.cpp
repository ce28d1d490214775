/*
 * Takes one box from creation to destruction: a key event goes in through the plugged device and
 * is read back from its node, a shell command runs in the box, and bytes written to the gadget
 * node come back as one report. The create and destroy times are printed, not checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "testbed.h"

TEST(Smoke, BoxAndDevices) {
    auto t0 = std::chrono::steady_clock::now();
    auto box = testbed::Box::create();
    ASSERT_TRUE(box);
    auto t1 = std::chrono::steady_clock::now();
    printf("create %ld us\n", (long)std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    ASSERT_TRUE(box->devices().plug(0, "kbd"));
    int fd = open(box->host_path("/dev/input/event0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    char name[64] = {};
    // EVIOCGNAME returns the number of bytes copied with the terminating NUL, so "kbd" gives 3 + 1
    // = 4.
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(sizeof name), name), 4);
    EXPECT_STREQ(name, "kbd");
    ASSERT_TRUE(box->devices().inject(0, {{1, 30, 1}, {0, 0, 0}}));
    input_event ev[64];
    // The key press and the sync event that closes it arrive in a single read, as whole structs.
    EXPECT_EQ(read(fd, ev, sizeof ev), (ssize_t)(2 * sizeof(input_event)));
    close(fd);
    std::string out;
    EXPECT_EQ(box->run("ls /dev/input /dev; echo hi > /tmp/x; cat /tmp/x; ps ax", &out), 0);
    printf("%s\n", out.c_str());
    EXPECT_EQ(box->run("printf 'abc' > /dev/hidg0"), 0);
    auto r = box->devices().take_reports(0, 1, testbed::Millis(1000));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes.size(), 3u);
    auto t2 = std::chrono::steady_clock::now();
    box.reset();
    auto t3 = std::chrono::steady_clock::now();
    printf("destroy %ld us\n", (long)std::chrono::duration_cast<std::chrono::microseconds>(t3 - t2).count());
}
