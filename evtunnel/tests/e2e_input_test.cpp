// The real evtunnel in a box: input devices coming and going, failing
// devices, and where the program logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "box_program.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"
#include "testbed.h"

namespace {

using testsupport::Millis;
using testsupport::count_of;

constexpr const char* kLog = "/var/log/evtunnel.log";

// Fits only a device that reports 1.0.1; the one plugged with 0x020304 has its line spelled out in
// the test.
std::string version_line(int slot) {
    return "/dev/input/event" + std::to_string(slot) + ": Input driver version is 1.0.1\n";
}

// The closing quote and newline are part of the text, so a search for "Removable" does not match
// the line of "Removable again".
std::string name_line(int slot, const std::string& name) {
    return "/dev/input/event" + std::to_string(slot) + ": Device name: \"" + name + "\"\n";
}

class EvtunnelInput : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = testbed::Box::create({.name = "evt-input"});
        ASSERT_TRUE(box_);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so box_ is used only if a program was spawned.
        if (proc_.pid > 0) {
            EXPECT_TRUE(testsupport::clean_run(*box_, proc_, kLog));
        }
    }
    void start(const std::string& command = EVTUNNEL_BIN) {
        proc_ = box_->spawn({command});
        ASSERT_GT(proc_.pid, 0);
    }
    std::string log() { return box_->read_file(kLog); }
    // The log is read afresh for each check, and `times` counts from the start of the file, not
    // from this call: a reopen is awaited with 2, not 1.
    bool logged_times(const std::string& text, size_t times, Millis timeout = Millis(3000)) {
        return testsupport::wait_for_count([&] { return log(); }, text, times, timeout);
    }
    testbed::DeviceClient& dev() { return box_->devices(); }
    std::unique_ptr<testbed::Box> box_;
    testbed::Proc proc_;
};

TEST_F(EvtunnelInput, OpensDevicesPresentAtStartAndPluggedLater) {
    ASSERT_TRUE(dev().plug(0, "Test Keyboard"));
    start();
    ASSERT_TRUE(logged_times(name_line(0, "Test Keyboard"), 1)) << log();
    // One snapshot, so that the positions compared below belong to the same text.
    std::string text = log();
    EXPECT_NE(text.find("evtunnel(Decoder)\n"), std::string::npos);
    EXPECT_LT(text.find("evtunnel(Decoder)"), text.find(version_line(0)));
    // This also catches a missing version line: find would give npos, which passes the comparison
    // above but is never less than the name's position.
    EXPECT_LT(text.find(version_line(0)), text.find(name_line(0, "Test Keyboard")));

    // The version holds one byte per part: 0x020304 is logged as 2.3.4.
    ASSERT_TRUE(dev().plug(7, "Late Mouse", 0x020304));
    EXPECT_TRUE(logged_times("/dev/input/event7: Input driver version is 2.3.4\n", 1, Millis(2500))) << log();
    EXPECT_TRUE(logged_times(name_line(7, "Late Mouse"), 1));
    EXPECT_EQ(count_of(log(), name_line(0, "Test Keyboard")), 1u) << "an open device is not reopened";
}

TEST_F(EvtunnelInput, FailingIoctlsAreLoggedAndRetried) {
    ASSERT_TRUE(dev().plug(2, "Broken"));
    // Set before the start, so that the first open already meets the failure.
    ASSERT_TRUE(dev().fail_ioctls(2, true));
    start();
    ASSERT_TRUE(logged_times("perror(Ioctl failed)\n", 3, Millis(6000))) << log();
    EXPECT_EQ(count_of(log(), name_line(2, "Broken")), 0u);
    std::string errors = testsupport::read_whole_file(proc_.stderr_path);
    EXPECT_GE(count_of(errors, "perror(Ioctl failed)\n"), 3u) << errors;
    EXPECT_GE(count_of(errors, "Ioctl failed: "), 3u) << "the system's error line follows";
    // The device stays plugged in, so only a further retry by the program can bring the name line.
    ASSERT_TRUE(dev().fail_ioctls(2, false));
    EXPECT_TRUE(logged_times(name_line(2, "Broken"), 1)) << log();
}

// Absent and failing slots are tried a few times a second, not once per
// event: a busy mouse does not multiply the failed opens and their lines.
TEST_F(EvtunnelInput, BusyInputDoesNotMultiplyTheSweep) {
    ASSERT_TRUE(dev().plug(0, "Busy Mouse"));
    ASSERT_TRUE(dev().plug(2, "Broken"));
    ASSERT_TRUE(dev().fail_ioctls(2, true));
    start();
    ASSERT_TRUE(logged_times(name_line(0, "Busy Mouse"), 1)) << log();
    // The mouse must have its reader before the events are injected, or they would put no load on
    // the loop.
    ASSERT_TRUE(testsupport::wait_until([&] { return dev().input_openers(0) == 1; }, Millis(3000)));
    // Failures logged during startup are left out of the count.
    size_t before = count_of(log(), "perror(Ioctl failed)\n");
    auto start_at = std::chrono::steady_clock::now();
    int events = 0;
    while (std::chrono::steady_clock::now() - start_at < Millis(2000)) {
        // One step of relative X motion, closed by a SYN_REPORT.
        ASSERT_TRUE(dev().inject(0, {{2, 0, 1}, {0, 0, 0}}));
        ++events;
        std::this_thread::sleep_for(Millis(2));
    }
    // The time really spent sets the limit, as a loaded machine may overrun the two seconds: 2.0 s
    // allows 8 + 2 = 10 tries, 2.5 s allows 12.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
    int tries = int(count_of(log(), "perror(Ioctl failed)\n") - before);
    EXPECT_GE(tries, 2) << "still retried";
    // Four sweeps a second at most, and a little slack for the edges.
    EXPECT_LE(tries, int(seconds * 4) + 2) << events << " events";
    // Without a real stream of events the upper limit above would prove nothing.
    EXPECT_GT(events, 200);
}

TEST_F(EvtunnelInput, ShortReadClosesAndReopensTheDevice) {
    ASSERT_TRUE(dev().plug(3, "Flaky"));
    start();
    ASSERT_TRUE(logged_times(name_line(3, "Flaky"), 1)) << log();
    ASSERT_TRUE(dev().short_read(3, 8));
    // The key press gives the program something to read, and so brings on the short read.
    ASSERT_TRUE(dev().inject(3, {{1, 30, 1}, {0, 0, 0}}));
    EXPECT_TRUE(logged_times("/dev/input/event3: Read failed, closed\n", 1)) << log();
    // Two in total: the first open and the reopen, with no replug between them.
    EXPECT_TRUE(logged_times(name_line(3, "Flaky"), 2)) << log();
}

TEST_F(EvtunnelInput, UnplugFreesTheSlotAndReplugOpensItAgain) {
    ASSERT_TRUE(dev().plug(4, "Removable"));
    start();
    ASSERT_TRUE(logged_times(name_line(4, "Removable"), 1)) << log();
    ASSERT_TRUE(dev().unplug(4));
    // Either closing line will do. The wait keeps the replug from reaching the slot while the old
    // device is still open.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::string text = log();
            return text.find("/dev/input/event4: Read failed, closed\n") != std::string::npos ||
                   text.find("/dev/input/event4: closed\n") != std::string::npos;
        },
        Millis(3000)))
        << log();
    ASSERT_TRUE(dev().plug(4, "Removable again"));
    EXPECT_TRUE(logged_times(name_line(4, "Removable again"), 1)) << log();
}

// The open flags of each of the process's descriptors on an event node
// (from /proc/PID/fdinfo), by the node's slot.
std::vector<std::pair<int, long>> event_node_flags(pid_t pid) {
    std::vector<std::pair<int, long>> found;
    std::string proc = "/proc/" + std::to_string(pid);
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        std::string link = proc + "/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const char* name = std::strrchr(target, '/');
        if (name == nullptr || std::strncmp(name, "/event", 6) != 0) continue;
        std::string info = testsupport::read_whole_file(proc + "/fdinfo/" + std::to_string(fd));
        size_t at = info.find("flags:");
        if (at == std::string::npos) continue;
        found.push_back({std::atoi(name + 6), std::strtol(info.c_str() + at + 6, nullptr, 8)});
    }
    return found;
}

// A program the forwarder starts (the log rotation's compressor) must not
// keep the user's devices open: each is opened close-on-exec, read-write
// and read-only alike.
TEST_F(EvtunnelInput, DevicesAreClosedOnExec) {
    ASSERT_TRUE(dev().plug(0, "Writable Keyboard"));
    ASSERT_TRUE(dev().plug(5, "Read-only Mouse"));
    ASSERT_TRUE(dev().refuse_write_open(5, true));
    start();
    ASSERT_TRUE(logged_times("/dev/input/event5: opened read-only, lock lights not set\n", 1)) << log();
    ASSERT_TRUE(logged_times(name_line(0, "Writable Keyboard"), 1)) << log();
    std::vector<std::pair<int, long>> nodes = event_node_flags(proc_.pid);
    ASSERT_EQ(nodes.size(), 2u);
    for (auto [slot, flags] : nodes) {
        EXPECT_NE(flags & O_CLOEXEC, 0) << "event" << slot;
        EXPECT_EQ(flags & O_ACCMODE, slot == 5 ? O_RDONLY : O_RDWR) << "event" << slot;
    }
}

TEST_F(EvtunnelInput, ScreenNameLogsToStandardOutputOnly) {
    // The same binary under another name, so the name alone makes the difference in where it logs.
    ASSERT_EQ(box_->run(std::string("ln -s ") + EVTUNNEL_BIN + " /tmp/evtunnel_to_screen"), 0);
    ASSERT_TRUE(dev().plug(0, "Screen Keyboard"));
    ASSERT_TRUE(dev().plug(1, "Bad"));
    ASSERT_TRUE(dev().fail_ioctls(1, true));
    start("/tmp/evtunnel_to_screen");
    // Standard output is polled here because logged_times reads only kLog, which must stay empty
    // in this test.
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_whole_file(proc_.stdout_path).find(name_line(0, "Screen Keyboard")) !=
                                        std::string::npos; },
                           Millis(3000)))
        << testsupport::read_whole_file(proc_.stdout_path);
    std::string out = testsupport::read_whole_file(proc_.stdout_path);
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(out.rfind("evtunnel(Decoder)\n", 0), 0u) << "the banner names the loop, and has no timestamp";
    EXPECT_NE(out.find("[DBG] evtunnel:"), std::string::npos);
    // Waited for separately, as slot 1 may fail only after slot 0 has logged its name.
    EXPECT_TRUE(testsupport::wait_until([&] { return count_of(testsupport::read_whole_file(proc_.stderr_path), "perror(Ioctl failed)\n") >= 1; },
                           Millis(3000)));
    EXPECT_NE(testsupport::read_whole_file(proc_.stderr_path).find("Ioctl failed: "), std::string::npos);
    EXPECT_EQ(box_->read_file("/var/log/evtunnel_to_screen.log"), "");
    EXPECT_EQ(box_->read_file(kLog), "");
}

TEST_F(EvtunnelInput, PlainNameLogsToItsFileOnly) {
    start();
    // No device is plugged in, so this line serves as the sign that the program is up and logging.
    ASSERT_TRUE(logged_times("blocked changed [-1] => [0]\n", 1)) << log();
    std::string text = log();
    EXPECT_EQ(text.rfind("[", 0), 0u) << "file lines start with a timestamp";
    EXPECT_NE(text.find("] evtunnel(Decoder)\n"), std::string::npos);
    // Checked only after the file has received lines, so the empty output is not just a program
    // that has yet to start.
    EXPECT_EQ(testsupport::read_whole_file(proc_.stdout_path), "") << "nothing on standard output";
}

}  // namespace
