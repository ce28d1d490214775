// The input event stand-ins, driven the way a program drives a real event
// device: open, EVIOCGVERSION, EVIOCGNAME, EVIOCGKEY, EVIOCGRAB, select
// with read and exception sets, read of up to 64 records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "testbed.h"

namespace {

using testbed::InputEvent;
using testbed::Millis;

// One select answer for one descriptor. Both fields false also stands for a timeout or a failed
// select, so a false says "not ready", not why.
struct Readiness {
    bool readable;
    bool exceptional;
};

// With the default timeout this is a plain look that returns at once; otherwise it waits up to the
// given time. select wants seconds and microseconds: 2000 ms becomes {2, 0} and 100 ms becomes {0,
// 100000}.
Readiness select_now(int fd, int timeout_ms = 0) {
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(fd, &rd);
    FD_SET(fd, &ex);
    timeval tv {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(fd + 1, &rd, nullptr, &ex, &tv);
    // On an error select leaves the sets unspecified, so they are looked at only when it counted
    // something ready.
    if (n <= 0) return {false, false};
    return {FD_ISSET(fd, &rd) != 0, FD_ISSET(fd, &ex) != 0};
}

class InputDeviceTest : public ::testing::Test {
protected:
    // A new box for each test, so no device, fault or grab carries over from the one before. A
    // fatal failure here makes gtest skip the test body.
    void SetUp() override {
        box_ = testbed::Box::create();
        ASSERT_TRUE(box_);
    }
    void TearDown() override {
        // gtest calls TearDown before it destroys the fixture, so the handles are closed while
        // box_ still exists. A test that closes a handle itself must keep it out of fds_.
        for (int fd : fds_) close(fd);
    }
    testbed::DeviceClient& devices() { return box_->devices(); }
    // Opens a node as the programs do (read-only, blocking), closed at the end.
    int open_node(const std::string& path, int flags = O_RDONLY) {
        // The path is mapped into the box first, so the host's own input nodes are not the ones
        // opened. On failure the result is -1 and errno tells the caller why; such a result is not
        // recorded for closing.
        int fd = open(box_->host_path(path).c_str(), flags | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // Two non-blocking readers of the slot's node (closed at the end).
    bool open_two_readers(int slot, int* first, int* second) {
        std::string node = "/dev/input/event" + std::to_string(slot);
        *first = open_node(node, O_RDONLY | O_NONBLOCK);
        *second = open_node(node, O_RDONLY | O_NONBLOCK);
        // Both opens are tried before the check. If just one worked it is in fds_ already, so the
        // caller may stop without closing it.
        return *first >= 0 && *second >= 0;
    }
    std::unique_ptr<testbed::Box> box_;
    std::vector<int> fds_;
};

// Slots run from 0 to 31. The names tried beside the plugged event3 are a near miss each: a
// leading zero, an empty neighbour slot, a number past the last slot and a suffix that is no
// number. All must look absent (ENOENT) instead of falling through to slot 3.
TEST_F(InputDeviceTest, NodeExistsOnlyWhilePluggedAndNamesAreExact) {
    errno = 0;
    EXPECT_EQ(open_node("/dev/input/event3"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(devices().plug(3, "Keyboard"));
    EXPECT_GE(open_node("/dev/input/event3"), 0) << std::strerror(errno);
    for (const char* other : {"/dev/input/event03", "/dev/input/event2", "/dev/input/event32", "/dev/input/eventx"}) {
        errno = 0;
        EXPECT_EQ(open_node(other), -1) << other;
        EXPECT_EQ(errno, ENOENT) << other;
    }
    EXPECT_FALSE(devices().plug(3, "again")) << "a slot holds one device";
    EXPECT_FALSE(devices().plug(32, "no such slot"));
    EXPECT_TRUE(devices().plug(31, "last slot"));
    EXPECT_GE(open_node("/dev/input/event31"), 0);
}

TEST_F(InputDeviceTest, VersionAndNameAnswerLikeTheDriver) {
    // 70 characters is longer than the 64-byte buffer below, which forces the case where the name
    // is cut and has no terminator.
    const std::string long_name(70, 'n');
    ASSERT_TRUE(devices().plug(0, "USB Keyboard", 0x010001));
    ASSERT_TRUE(devices().plug(1, long_name, 0x020304));
    int kbd = open_node("/dev/input/event0");
    int other = open_node("/dev/input/event1");
    ASSERT_GE(kbd, 0);
    ASSERT_GE(other, 0);

    // Two devices with different versions show that the answer belongs to the opened slot and is
    // passed through unchanged.
    int version = 0;
    ASSERT_EQ(ioctl(kbd, EVIOCGVERSION, &version), 0);
    EXPECT_EQ(version, 0x010001);
    ASSERT_EQ(ioctl(other, EVIOCGVERSION, &version), 0);
    EXPECT_EQ(version, 0x020304);

    // The driver copies the name with its terminator, cut to the buffer
    // (then without one), and returns the bytes copied.
    struct Case {
        int fd;
        size_t buffer;
        int expected_result;
        std::string expected_bytes;
    };
    // "USB Keyboard" has 12 characters, so the full answer is 13 bytes with the terminator. Cut to
    // 8 it is "USB Keyb", and the 70-character name fills all 64 bytes. The '\0' is added as a
    // character because a string built from a literal would stop before it.
    const Case cases[] = {
        {kbd, 64, 13, std::string("USB Keyboard") + '\0'},
        {kbd, 8, 8, "USB Keyb"},
        {other, 64, 64, long_name.substr(0, 64)},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The filler makes a byte the ioctl did not write recognisable in the checks below.
        std::memset(buf, 'x', sizeof buf);
        int rc = ioctl(c.fd, EVIOCGNAME(c.buffer), buf);
        EXPECT_EQ(rc, c.expected_result) << "buffer " << c.buffer;
        // Built with an explicit length, so a terminator that belongs to the answer is compared
        // too and an unterminated answer is not read past its end.
        EXPECT_EQ(std::string(buf, c.expected_bytes.size()), c.expected_bytes);
        // With a buffer of 64 there is no byte behind it in buf to look at, so just the 8-byte
        // case gets this check.
        if (c.buffer < sizeof buf) {
            EXPECT_EQ(buf[c.buffer], 'x') << "nothing written past the buffer";
        }
    }
}

TEST_F(InputDeviceTest, ReadableOnlyWithDataAndABatchIsOneRead) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int fd = open_node("/dev/input/event0");
    ASSERT_GE(fd, 0);
    Readiness idle = select_now(fd);
    EXPECT_FALSE(idle.readable);
    EXPECT_FALSE(idle.exceptional);

    // Two packets, five records in all. The read below has room for 64 and must return all five
    // together; a SYN_REPORT does not end a read.
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_A, 1}, {EV_MSC, MSC_SCAN, 4}, {EV_SYN, SYN_REPORT, 0},
                                     {EV_REL, REL_X, -5}, {EV_SYN, SYN_REPORT, 0}}));
    // The wait allows for the time a record may need to arrive; it ends as soon as the handle is
    // readable.
    Readiness ready = select_now(fd, 2000);
    EXPECT_TRUE(ready.readable);
    EXPECT_FALSE(ready.exceptional) << "an event device never signals an exceptional condition";

    struct input_event ev[64];
    ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(5 * sizeof(struct input_event)));
    EXPECT_EQ(ev[0].type, EV_KEY);
    EXPECT_EQ(ev[0].code, KEY_A);
    EXPECT_EQ(ev[0].value, 1);
    EXPECT_EQ(ev[3].type, EV_REL);
    EXPECT_EQ(ev[3].value, -5);
    EXPECT_GT(ev[0].input_event_sec, 0) << "records carry a time stamp";
    EXPECT_FALSE(select_now(fd).readable) << "drained";

    // A read takes whole records only, up to the room given.
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_B, 1}, {EV_KEY, KEY_B, 0}, {EV_SYN, SYN_REPORT, 0}}));
    ASSERT_TRUE(select_now(fd, 2000).readable);
    // The room is two records and 5 bytes. The spare bytes stay unused and the third record
    // remains queued for the next read.
    ASSERT_EQ(read(fd, ev, 2 * sizeof(struct input_event) + 5), static_cast<ssize_t>(2 * sizeof(struct input_event)));
    EXPECT_EQ(ev[1].value, 0);
    ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(sizeof(struct input_event)));
    EXPECT_EQ(ev[0].type, EV_SYN);
    errno = 0;
    // The queue is empty and the handle blocks, so the size has to be checked before waiting for
    // data; otherwise this read would not return.
    EXPECT_EQ(read(fd, ev, sizeof(struct input_event) - 1), -1);
    EXPECT_EQ(errno, EINVAL) << "room for less than one record";
}

// Each open has a queue of its own. Reading the record through the first handle must not take it
// away from the second.
TEST_F(InputDeviceTest, EveryOpenHandleGetsEveryEvent) {
    ASSERT_TRUE(devices().plug(2, "mouse"));
    int first = open_node("/dev/input/event2");
    int second = open_node("/dev/input/event2");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(devices().inject(2, {{EV_KEY, BTN_LEFT, 1}}));
    struct input_event ev[4];
    for (int fd : {first, second}) {
        ASSERT_TRUE(select_now(fd, 2000).readable);
        ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(sizeof(struct input_event)));
        EXPECT_EQ(ev[0].code, BTN_LEFT);
    }
}

TEST_F(InputDeviceTest, BlockingReadWaitsAndNonBlockingReadDoesNot) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int blocking = open_node("/dev/input/event0");
    // The same node opened with the other mode: whether a read waits is a property of the handle,
    // not of the device.
    int nonblocking = open_node("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(blocking, 0);
    ASSERT_GE(nonblocking, 0);
    struct input_event ev[64];
    errno = 0;
    EXPECT_EQ(read(nonblocking, ev, sizeof ev), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The thread writes into the shared ev, so nothing else may touch it until get() returns. A
    // future from std::async also waits for its thread when destroyed, so an event has to end the
    // read before the test can finish.
    auto reader = std::async(std::launch::async, [&] { return read(blocking, ev, sizeof ev); });
    // A timeout here is the wanted result: after 100 ms the read is still waiting. The injected
    // packet must then wake it.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "read waits for data";
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_ENTER, 1}, {EV_SYN, SYN_REPORT, 0}}));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), static_cast<ssize_t>(2 * sizeof(struct input_event)));
}

std::atomic<int> signals_seen {0};
// The default action of SIGUSR1 ends the process, so a handler has to be installed for the read to
// come back with EINTR. It runs on the reader's thread, hence the atomic counter.
void count_signal(int) { signals_seen++; }

TEST_F(InputDeviceTest, SignalInterruptsWaitingRead) {
    struct sigaction sa {};
    sa.sa_handler = count_signal;   // no SA_RESTART: the read must come back
    sigaction(SIGUSR1, &sa, nullptr);
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int fd = open_node("/dev/input/event0");
    ASSERT_GE(fd, 0);
    // Carries the reader's thread id to the test, since std::async does not give it out and the
    // signal must hit that thread and no other.
    std::promise<pthread_t> id;
    auto reader = std::async(std::launch::async, [&] {
        id.set_value(pthread_self());
        struct input_event ev[64];
        ssize_t n = read(fd, ev, sizeof ev);
        // errno belongs to the thread that made the call, so it travels back as a negative result:
        // -EINTR for an interrupted read, a byte count otherwise.
        return n < 0 ? -errno : static_cast<int>(n);
    });
    // Waits until the thread has published its id; before that there is nothing to signal.
    pthread_t thread = id.get_future().get();
    // Repeat the signal until the read is parked and gets interrupted.
    bool done = testsupport::wait_until(
        [&] {
            // A signal that lands before the thread has entered read is handled without
            // interrupting anything, so one shot is not enough. It is sent again every 20 ms, for
            // up to 5 seconds, until the reader has finished.
            pthread_kill(thread, SIGUSR1);
            return reader.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        },
        Millis(5000));
    ASSERT_TRUE(done);
    EXPECT_EQ(reader.get(), -EINTR);
    // The device is still fine afterwards.
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_A, 1}}));
    ASSERT_TRUE(select_now(fd, 2000).readable);
    // Signal handlers are shared by the whole process, so the default is put back for the tests
    // that follow.
    signal(SIGUSR1, SIG_DFL);
}

// Uses two old handles: one parked in read when the device goes, the other not reading at all.
// Both must be dead afterwards and stay so, even when a new device takes the same slot.
TEST_F(InputDeviceTest, UnplugKillsHandlesAndReplugMakesANewDevice) {
    ASSERT_TRUE(devices().plug(5, "kbd"));
    int waiting = open_node("/dev/input/event5");
    int idle = open_node("/dev/input/event5");
    ASSERT_GE(waiting, 0);
    ASSERT_GE(idle, 0);
    auto reader = std::async(std::launch::async, [&] {
        struct input_event ev[64];
        ssize_t n = read(waiting, ev, sizeof ev);
        return n < 0 ? -errno : static_cast<int>(n);
    });
    // This first round shows that the handle waits and wakes normally, so the failure in the
    // second round can be put down to the unplug.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(devices().inject(5, {{EV_KEY, KEY_A, 1}}));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GT(reader.get(), 0);

    // The earlier future was emptied by get(), so it can be replaced without waiting for anything.
    reader = std::async(std::launch::async, [&] {
        struct input_event ev[64];
        ssize_t n = read(waiting, ev, sizeof ev);
        return n < 0 ? -errno : static_cast<int>(n);
    });
    // Gives the thread time to park in read, so the unplug meets a waiting reader and not one that
    // has yet to start.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(devices().unplug(5));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -ENODEV) << "a waiting read fails as on a real unplug";

    // As the kernel's event device: select says readable (hang-up), the read
    // fails, and poll shows POLLHUP|POLLERR.
    Readiness gone = select_now(idle);
    EXPECT_TRUE(gone.readable);
    EXPECT_FALSE(gone.exceptional);
    pollfd p {idle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    // Masked, because poll may report POLLIN beside these two and that is not the point here.
    EXPECT_EQ(p.revents & (POLLHUP | POLLERR), POLLHUP | POLLERR);
    struct input_event ev[64];
    errno = 0;
    // The KEY_A injected above was never read through this handle. The unplug wins over it: the
    // read reports ENODEV instead of handing out the old record.
    EXPECT_EQ(read(idle, ev, sizeof ev), -1);
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    // The node is gone for new opens although the old handles are still open, and injecting into
    // the empty slot is refused.
    EXPECT_EQ(open_node("/dev/input/event5"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(devices().inject(5, {{EV_KEY, KEY_A, 1}}));

    ASSERT_TRUE(devices().plug(5, "kbd 2"));
    int fresh = open_node("/dev/input/event5");
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    // The event goes to the new device. Only the handle opened after the re-plug sees it; the old
    // one is tried once more below.
    ASSERT_TRUE(devices().inject(5, {{EV_KEY, KEY_B, 1}}));
    ASSERT_TRUE(select_now(fresh, 2000).readable);
    ASSERT_EQ(read(fresh, ev, sizeof ev), static_cast<ssize_t>(sizeof(struct input_event)));
    EXPECT_EQ(ev[0].code, KEY_B);
    errno = 0;
    EXPECT_EQ(read(idle, ev, sizeof ev), -1) << "an old handle stays dead after a re-plug";
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(InputDeviceTest, IoctlFailureIsSwitchedOnAndOff) {
    ASSERT_TRUE(devices().plug(0, "flaky"));
    int fd = open_node("/dev/input/event0");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(devices().fail_ioctls(0, true));
    int version = 0;
    char name[64];
    errno = 0;
    EXPECT_EQ(ioctl(fd, EVIOCGVERSION, &version), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(sizeof name), name), -1);
    ASSERT_TRUE(devices().fail_ioctls(0, false));
    EXPECT_EQ(ioctl(fd, EVIOCGVERSION, &version), 0);
    // Five characters of "flaky" and the terminator. The handle opened before the fault works
    // again without being reopened.
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(sizeof name), name), 6);
}

TEST_F(InputDeviceTest, ShortReadReturnsPartOfARecordOnce) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int fd = open_node("/dev/input/event0");
    ASSERT_GE(fd, 0);
    // 8 bytes is less than one record, so a reader gets a count that it cannot divide into
    // records.
    ASSERT_TRUE(devices().short_read(0, 8));
    EXPECT_TRUE(select_now(fd, 2000).readable) << "the armed short read makes the device readable";
    struct input_event ev[64];
    EXPECT_EQ(read(fd, ev, sizeof ev), 8);
    EXPECT_FALSE(select_now(fd).readable);
    // After the short read the queue must be in step again: the next injected record arrives
    // whole.
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_A, 1}}));
    EXPECT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(sizeof(struct input_event))) << "only once";
    // The length must be smaller than a record. A full record's size would not be a short read and
    // is refused.
    EXPECT_FALSE(devices().short_read(0, static_cast<int>(sizeof(struct input_event))));
}


// Every record a handle can read now (it must be non-blocking).
std::vector<InputEvent> read_all(int fd) {
    std::vector<InputEvent> got;
    struct input_event ev[64];
    ssize_t n;
    // The loop ends on the first read that gives nothing, normally EAGAIN on an empty queue. Any
    // other error ends it the same way, so a caller that cares about the reason must read for
    // itself.
    while ((n = read(fd, ev, sizeof ev)) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof ev[0]; ++i) got.push_back({ev[i].type, ev[i].code, ev[i].value});
    }
    return got;
}

// Bit code % 8 of byte code / 8, lowest bit first: KEY_A is 30, so bit 6 of byte 3. The codes come
// out in ascending order, and expected lists must be written that way too.
std::vector<uint16_t> codes_in_bitmap(const uint8_t* bits, size_t bytes) {
    std::vector<uint16_t> codes;
    for (size_t code = 0; code < bytes * 8; ++code) {
        if (bits[code / 8] & (1u << (code % 8))) codes.push_back(static_cast<uint16_t>(code));
    }
    return codes;
}

// One bit for each code from 0 to KEY_MAX. KEY_MAX is 767, so 767 / 8 + 1 gives 96 bytes; without
// the + 1 the byte with the last codes would be missing.
constexpr size_t kKeyStateBytes = KEY_MAX / 8 + 1;

TEST_F(InputDeviceTest, KeyStateAnswersLikeTheDriver) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        size_t buffer;
        std::vector<uint16_t> held;   // within the bytes copied
    };
    // The 2-byte case covers codes 0 to 15: KEY_ESC (1) fits and KEY_Q (16) is the first code
    // outside. The 128-byte case asks for more than there is and gets 96. KEY_MAX + 1 would need a
    // 97th byte, so it must not be stored.
    const std::vector<Case> cases = {
        {"press sets, release clears, repeat keeps",
         {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_B, 2}, {EV_KEY, KEY_A, 0}},
         kKeyStateBytes,
         {KEY_B}},
        {"first and last code", {{EV_KEY, KEY_RESERVED, 1}, {EV_KEY, KEY_MAX, 1}}, kKeyStateBytes, {KEY_RESERVED, KEY_MAX}},
        {"buttons are keys too", {{EV_KEY, BTN_LEFT, 1}, {EV_KEY, KEY_LEFTSHIFT, 1}}, 128, {KEY_LEFTSHIFT, BTN_LEFT}},
        {"cut to the buffer", {{EV_KEY, KEY_ESC, 1}, {EV_KEY, KEY_Q, 1}}, 2, {KEY_ESC}},
        {"other records and codes beyond the last leave it alone",
         {{EV_REL, REL_X, 1}, {EV_MSC, MSC_SCAN, 30}, {EV_LED, LED_CAPSL, 1}, {EV_KEY, KEY_MAX + 1, 1}},
         kKeyStateBytes,
         {}},
    };
    int slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A slot for each case, so keys held in one do not show up in the next.
        ASSERT_TRUE(devices().plug(slot, "kbd"));
        int fd = open_node("/dev/input/event" + std::to_string(slot));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(devices().inject(slot, c.events));
        // Larger than the largest buffer in the table, so the byte right after the copied part
        // exists in each case. The pattern shows whether it was written.
        uint8_t bits[160];
        std::memset(bits, 0xa5, sizeof bits);
        size_t copied = std::min(c.buffer, kKeyStateBytes);
        EXPECT_EQ(ioctl(fd, EVIOCGKEY(c.buffer), bits), static_cast<int>(copied));
        EXPECT_EQ(codes_in_bitmap(bits, copied), c.held);
        EXPECT_EQ(bits[copied], 0xa5) << "nothing written past the state or the buffer";
        std::vector<uint16_t> held;
        ASSERT_TRUE(devices().held_keys(slot, &held));
        // held_keys gives the whole state, not one cut to the buffer. In the 2-byte case it would
        // list KEY_Q as well, so it is compared only when the full bitmap was copied.
        if (copied == kKeyStateBytes) {
            EXPECT_EQ(held, c.held);
        }
        ++slot;
    }
    // Slot 0 still has KEY_B held from the first case, which makes it the one to re-plug.
    ASSERT_TRUE(devices().unplug(0));
    ASSERT_TRUE(devices().plug(0, "kbd again"));
    std::vector<uint16_t> held;
    ASSERT_TRUE(devices().held_keys(0, &held));
    EXPECT_TRUE(held.empty()) << "a re-plugged device starts with nothing held";
}

// The kernel's event device drops the asking reader's queued key records
// (the state it copied already holds them) and the SYN_REPORTs left
// closing nothing; other readers keep theirs.
TEST_F(InputDeviceTest, KeyStateQueryDropsTheAskersQueuedKeyRecords) {
    struct Case {
        const char* what;
        std::vector<InputEvent> queued;
        std::vector<InputEvent> left;
    };
    // In the mixed case the first report stays because MSC_SCAN is still before it, the second
    // goes with KEY_B since its packet is now empty, and the third still closes REL_X. With keys
    // only, the first report in the queue is kept although its packet is empty, and the second
    // goes. SYN_DROPPED is no key record and keeps its report.
    const std::vector<Case> cases = {
        {"mixed packets",
         {{EV_MSC, MSC_SCAN, 4}, {EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0},
          {EV_REL, REL_X, 3}, {EV_KEY, KEY_C, 1}, {EV_SYN, SYN_REPORT, 0}},
         {{EV_MSC, MSC_SCAN, 4}, {EV_SYN, SYN_REPORT, 0}, {EV_REL, REL_X, 3}, {EV_SYN, SYN_REPORT, 0}}},
        {"keys only: the leading report stays",
         {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}},
         {{EV_SYN, SYN_REPORT, 0}}},
        {"an overrun's marker stays", {{EV_SYN, SYN_DROPPED, 0}, {EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}},
         {{EV_SYN, SYN_DROPPED, 0}, {EV_SYN, SYN_REPORT, 0}}},
    };
    int slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(devices().plug(slot, "kbd"));
        int asker = -1, other = -1;
        // Both readers are open before the inject, so each has the same records queued when one of
        // them asks.
        ASSERT_TRUE(open_two_readers(slot, &asker, &other));
        ASSERT_TRUE(devices().inject(slot, c.queued));
        uint8_t bits[kKeyStateBytes];
        ASSERT_EQ(ioctl(asker, EVIOCGKEY(sizeof bits), bits), static_cast<int>(sizeof bits));
        // Records are compared as "type:code:value" texts, which leaves the time stamps out and
        // makes a mismatch readable.
        EXPECT_EQ(testbed::event_texts(read_all(asker)), testbed::event_texts(c.left));
        EXPECT_EQ(testbed::event_texts(read_all(other)), testbed::event_texts(c.queued));
        ++slot;
    }
}

TEST_F(InputDeviceTest, OverrunLeavesSynDroppedAndTheStateOfWhatWasLost) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int behind = open_node("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    int waiting = open_node("/dev/input/event0");
    ASSERT_GE(behind, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_LEFTSHIFT, 1}, {EV_SYN, SYN_REPORT, 0}}));
    struct input_event ev[64];
    // Empties the queue of this handle so that its next read has to wait. The other handle keeps
    // the shift press unread.
    ASSERT_EQ(read(waiting, ev, sizeof ev), static_cast<ssize_t>(2 * sizeof ev[0]));
    auto reader = std::async(std::launch::async, [&] {
        ssize_t n = read(waiting, ev, sizeof ev);
        std::vector<InputEvent> got;
        // The size is cast to a signed type because n may be -1. Against an unsigned size it would
        // turn into a huge count; signed, -1 divided by the record size is 0 and the loop is
        // skipped.
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof ev[0]); ++i) got.push_back({ev[i].type, ev[i].code, ev[i].value});
        return got;
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    ASSERT_TRUE(devices().overrun(0, {{EV_KEY, KEY_LEFTSHIFT, 0}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 1},
                                      {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}, {EV_KEY, KEY_B, 1},
                                      {EV_SYN, SYN_REPORT, 0}}));
    // EV_SYN is 0 and SYN_DROPPED is 3, so this is the marker alone, without a record of what was
    // lost.
    const std::vector<std::string> dropped = {"0:3:0"};
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a waiting reader is woken";
    EXPECT_EQ(testbed::event_texts(reader.get()), dropped);
    EXPECT_EQ(testbed::event_texts(read_all(behind)), dropped) << "unread records give way to the marker";
    std::vector<uint16_t> held;
    ASSERT_TRUE(devices().held_keys(0, &held));
    // Shift was held before and is released among the lost records, A is pressed and released, and
    // B is pressed and stays down. A reader that sees the marker can thus recover by asking for
    // the key state.
    EXPECT_EQ(held, std::vector<uint16_t> {KEY_B}) << "the lost records count in the state";
    uint8_t bits[kKeyStateBytes];
    ASSERT_EQ(ioctl(behind, EVIOCGKEY(sizeof bits), bits), static_cast<int>(sizeof bits));
    EXPECT_EQ(codes_in_bitmap(bits, sizeof bits), std::vector<uint16_t> {KEY_B});

    ASSERT_TRUE(devices().inject(0, {{EV_KEY, KEY_B, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(testbed::event_texts(read_all(behind)), (std::vector<std::string> {"1:48:0", "0:0:0"})) << "the tail";
    ASSERT_TRUE(devices().held_keys(0, &held));
    EXPECT_TRUE(held.empty());
}

TEST_F(InputDeviceTest, GrabGivesOneReaderEverythingUntilItCloses) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    // Not opened through open_node, because the test closes this handle itself to end the grab and
    // fds_ would close the number a second time. O_RDWR is for the write further down.
    int grabber = open(box_->host_path("/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int other = open_node("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(grabber, 0);
    ASSERT_GE(other, 0);
    errno = 0;
    EXPECT_EQ(ioctl(grabber, EVIOCGRAB, 1), -1) << "an integer argument never reaches a FUSE server";
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(devices().input_grabbed(0), 0);

    int one = 1;
    ASSERT_EQ(ioctl(grabber, EVIOCGRAB, &one), 0) << std::strerror(errno);
    EXPECT_EQ(devices().input_grabbed(0), 1);
    for (int fd : {grabber, other}) {
        errno = 0;
        EXPECT_EQ(ioctl(fd, EVIOCGRAB, &one), -1) << "held already, by itself too";
        EXPECT_EQ(errno, EBUSY);
    }
    const std::vector<InputEvent> press = {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}};
    ASSERT_TRUE(devices().inject(0, press));
    EXPECT_EQ(testbed::event_texts(read_all(grabber)), testbed::event_texts(press));
    EXPECT_FALSE(select_now(other, 100).readable) << "the other reader gets nothing";
    // The grabber has read its two records and the other reader was never given any, so no backlog
    // is left anywhere.
    EXPECT_EQ(devices().input_pending(0), 0);
    std::vector<uint16_t> held;
    ASSERT_TRUE(devices().held_keys(0, &held));
    EXPECT_EQ(held, std::vector<uint16_t> {KEY_A}) << "the state follows every event";

    // Zeroed first, so the second record needs just its type to be a SYN_REPORT with value 0.
    struct input_event light[2] {};
    light[0].type = EV_LED;
    light[0].code = LED_CAPSL;
    light[0].value = 1;
    light[1].type = EV_SYN;
    ASSERT_EQ(write(grabber, light, sizeof light), static_cast<ssize_t>(sizeof light)) << "writes are not grabbed";
    EXPECT_EQ(testbed::event_texts(devices().take_written(0, 2, Millis(2000))),
              (std::vector<std::string> {"17:1:1", "0:0:0"}));

    close(grabber);
    // close does not wait for a FUSE server to handle the release, so the grab may outlive the
    // call for a moment and has to be polled for.
    ASSERT_TRUE(testsupport::wait_until([&] { return devices().input_grabbed(0) == 0; }, Millis(5000)))
        << "closing ends the grab";
    int zero = 0;
    ASSERT_EQ(ioctl(other, EVIOCGRAB, &zero), 0) << "any non-null argument grabs, as on the kernel";
    ASSERT_TRUE(devices().inject(0, press));
    EXPECT_EQ(testbed::event_texts(read_all(other)), testbed::event_texts(press));

    // The other reader still holds the grab and its handle stays open, so it is the unplug and not
    // a close that frees the device here.
    ASSERT_TRUE(devices().unplug(0));
    ASSERT_TRUE(devices().plug(0, "kbd again"));
    EXPECT_EQ(devices().input_grabbed(0), 0) << "an unplug ends the grab";
    int fresh = open_node("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(ioctl(fresh, EVIOCGRAB, &one), 0);
}

TEST_F(InputDeviceTest, OverrunOfAGrabbedDeviceReachesOnlyTheGrabber) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int grabber = -1, other = -1;
    ASSERT_TRUE(open_two_readers(0, &grabber, &other));
    int one = 1;
    ASSERT_EQ(ioctl(grabber, EVIOCGRAB, &one), 0);
    ASSERT_TRUE(devices().overrun(0, {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(testbed::event_texts(read_all(grabber)), std::vector<std::string> {"0:3:0"});
    // The reader without the grab does not even get the marker: it has lost nothing, as the
    // records were not meant for it.
    EXPECT_TRUE(read_all(other).empty());
}

TEST_F(InputDeviceTest, RefusedGrabLeavesTheDeviceToEveryReader) {
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int first = -1, second = -1;
    ASSERT_TRUE(open_two_readers(0, &first, &second));
    ASSERT_TRUE(devices().refuse_grab(0, true));
    int one = 1;
    errno = 0;
    EXPECT_EQ(ioctl(first, EVIOCGRAB, &one), -1);
    EXPECT_EQ(errno, EBUSY);
    // The refused attempt must not leave a grab behind, or the second reader would miss the events
    // below.
    EXPECT_EQ(devices().input_grabbed(0), 0);
    const std::vector<InputEvent> press = {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}};
    ASSERT_TRUE(devices().inject(0, press));
    EXPECT_EQ(testbed::event_texts(read_all(first)), testbed::event_texts(press));
    EXPECT_EQ(testbed::event_texts(read_all(second)), testbed::event_texts(press));
    ASSERT_TRUE(devices().refuse_grab(0, false));
    EXPECT_EQ(ioctl(first, EVIOCGRAB, &one), 0);
}

TEST_F(InputDeviceTest, PendingIsTheSlowestReadersBacklog) {
    // -1 tells an empty slot from a device whose records have all been read, which answers 0.
    EXPECT_EQ(devices().input_pending(0), -1) << "no device";
    ASSERT_TRUE(devices().plug(0, "mouse"));
    EXPECT_EQ(devices().input_pending(0), 0);
    int quick = -1, slow = -1;
    ASSERT_TRUE(open_two_readers(0, &quick, &slow));
    ASSERT_TRUE(devices().inject(0, {{EV_REL, REL_X, 1}, {EV_REL, REL_Y, 1}, {EV_SYN, SYN_REPORT, 0}}));
    // The largest backlog of the readers, not the sum: both have three records queued and the
    // answer is 3, not 6. It stays 3 while the slow reader has read nothing, and falls to 1 after
    // it takes two.
    EXPECT_EQ(devices().input_pending(0), 3);
    read_all(quick);
    EXPECT_EQ(devices().input_pending(0), 3);
    struct input_event ev[2];
    ASSERT_EQ(read(slow, ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    EXPECT_EQ(devices().input_pending(0), 1);
    read_all(slow);
    EXPECT_EQ(devices().input_pending(0), 0);
}

}  // namespace
