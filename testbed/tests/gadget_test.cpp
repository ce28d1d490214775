// The HID gadget stand-ins, driven as a feeder drives /dev/hidg0 and
// /dev/hidg1: open read-write, one write per report, select for the
// host's output reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "clock.h"
#include "isolation.h"
#include "testbed.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testbed::Millis;

// The timeout is split into seconds and microseconds: 2000 ms gives 2 s and 0 us, 50 ms gives 0 s
// and 50000 us, and 0 makes select return at once. An error, such as an interrupting signal,
// counts as not readable.
bool readable(int fd, int timeout_ms) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(fd + 1, &rd, nullptr, nullptr, &tv) == 1;
}

// Looks at the present state without waiting. revents has to be tested as well, because poll also
// returns 1 for POLLERR or POLLHUP, which it reports without being asked.
bool writable(int fd) {
    pollfd p {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// The result of write is passed on unchanged, so tests can see a shortened count, or -1 with
// errno.
ssize_t write_bytes(int fd, const Bytes& b) { return write(fd, b.data(), b.size()); }

// Gives each test a box of its own and keeps track of the nodes it opened. TearDown runs before
// the members are destroyed, so the descriptors are closed while the box and its device server
// still exist.
class GadgetTest : public ::testing::Test {
protected:
    void SetUp() override { make_box({}); }
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }
    // May be called again within a test to swap the box: the new one is created first, then the
    // assignment destroys the old one. Descriptors opened in the old box remain in fds_ and are
    // closed in TearDown. A failed ASSERT here returns from this helper only, not from a test body
    // that called it.
    void make_box(const testbed::BoxOptions& options) {
        box_ = testbed::Box::create(options);
        ASSERT_TRUE(box_);
    }
    testbed::DeviceClient& devices() { return box_->devices(); }
    // Opens a node of the box from the test process itself. O_CLOEXEC keeps programs started later
    // from inheriting the handle, which would otherwise stay open in them. A failed open is not
    // recorded, and its -1 goes back to callers that then look at errno.
    int open_node(const std::string& path, int flags = O_RDWR) {
        int fd = open(box_->host_path(path).c_str(), flags | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    std::unique_ptr<testbed::Box> box_;
    std::vector<int> fds_;
};

TEST_F(GadgetTest, EachWriteIsOneTimedReport) {
    int keyboard = open_node("/dev/hidg0");
    int mouse = open_node("/dev/hidg1");
    ASSERT_GE(keyboard, 0);
    ASSERT_GE(mouse, 0);
    const Bytes press = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
    const Bytes release(8, 0);
    const Bytes motion = {0x01, 0x05, 0xfb, 0x00, 0x00};
    // The two readings bracket the server's time stamps, which works because t_us is on the
    // machine-wide monotonic clock and not on one private to the box. The comparisons below allow
    // equality, since two events can fall in the same microsecond.
    int64_t before = monotonic_usec();
    ASSERT_EQ(write_bytes(keyboard, press), 8);
    // The second write does not block although only one report may be in flight: a host that is
    // not stalled has already taken the first.
    ASSERT_EQ(write_bytes(keyboard, release), 8);
    ASSERT_EQ(write_bytes(mouse, motion), 5);
    int64_t after = monotonic_usec();

    auto keys = devices().take_reports(0, 2, Millis(2000));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].bytes, press);
    EXPECT_EQ(keys[1].bytes, release);
    EXPECT_GE(keys[0].t_us, before);
    EXPECT_LE(keys[0].t_us, keys[1].t_us);
    EXPECT_LE(keys[1].t_us, after);
    auto moves = devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].bytes, motion);
    EXPECT_EQ(devices().pending_reports(0), 0u) << "taken reports are gone";

    // A write longer than the report is cut to it, as by the real driver.
    EXPECT_EQ(write_bytes(mouse, Bytes(9, 7)), 5);
    moves = devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(moves.size(), 1u);
    // The parentheses matter: they make five bytes of value 7, where braces would make the two
    // bytes 5 and 7.
    EXPECT_EQ(moves[0].bytes, Bytes(5, 7));
    // The timeout runs out with nothing received, which yields an empty vector and not an error.
    EXPECT_TRUE(devices().take_reports(0, 1, Millis(20)).empty());
}

TEST_F(GadgetTest, WaitingTakeDoesNotHoldUpOtherRequests) {
    // The take may wait 20 seconds but is expected to finish within 10 below, so a timeout cannot
    // pass for success. The limit also bounds a failing test, because the future's destructor
    // waits for the task to end.
    auto taker = std::async(std::launch::async, [&] { return devices().take_reports(1, 1, Millis(20000)); });
    // Still unfinished after 50 ms, the take is taken to be waiting in the server when the next
    // requests are made.
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Requests from another thread go through while the take waits.
    ASSERT_TRUE(devices().host_output(1, {0x01}));
    ASSERT_TRUE(devices().plug(0, "kbd"));
    int mouse = open_node("/dev/hidg1");
    ASSERT_GE(mouse, 0);
    // This write supplies the one report the take is waiting for, and so ends it early.
    ASSERT_EQ(write_bytes(mouse, Bytes(5, 0)), 5);
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(taker.get().size(), 1u);
}

TEST_F(GadgetTest, ShellRedirectionWritesOneReport) {
    // The shell opens the node for writing only and printf sends its three bytes in one write. The
    // report keeps that length: longer writes are cut, but shorter ones are not padded.
    ASSERT_EQ(box_->run("printf '\\001\\002\\003' > /dev/hidg1"), 0);
    auto reports = devices().take_reports(1, 1, Millis(2000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bytes, (Bytes {1, 2, 3}));
}

TEST_F(GadgetTest, HostOutputReportIsReadableOnce) {
    int keyboard = open_node("/dev/hidg0");
    ASSERT_GE(keyboard, 0);
    EXPECT_FALSE(readable(keyboard, 0)) << "nothing from the host yet";
    EXPECT_TRUE(writable(keyboard));
    ASSERT_TRUE(devices().host_output(0, {0x02}));   // Caps Lock light on
    ASSERT_TRUE(readable(keyboard, 2000));
    uint8_t buf[512];
    // One read returns one report, here a single byte, however large the buffer is. The handle
    // stops being readable afterwards because the report has been consumed.
    ASSERT_EQ(read(keyboard, buf, sizeof buf - 1), 1);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_FALSE(readable(keyboard, 0));

    // A waiting read is answered by the next report.
    auto reader = std::async(std::launch::async, [&] { return read(keyboard, buf, sizeof buf); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(devices().host_output(0, {0x00}));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The reader thread fills the shared buf, so buf is examined only after get() has returned. It
    // still held 0x02 from the first read, so finding 0x00 proves that the second report was
    // stored.
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(buf[0], 0x00);

    // Non-blocking mode belongs to the open handle, so a second one is opened. The other handle
    // has already consumed both reports, and with nothing left the read fails instead of waiting.
    int nonblocking = open_node("/dev/hidg0", O_RDWR | O_NONBLOCK);
    errno = 0;
    EXPECT_EQ(read(nonblocking, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(GadgetTest, StalledHostHoldsTheSecondWrite) {
    int keyboard = open_node("/dev/hidg0");
    // The place for a report in flight belongs to the gadget, not to a handle. Filling it through
    // one handle therefore makes a write on this one fail with EAGAIN.
    int nonblocking = open_node("/dev/hidg0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(keyboard, 0);
    ASSERT_GE(nonblocking, 0);
    ASSERT_TRUE(devices().stall_host(0, true));
    const Bytes first = {0, 0, 0x04, 0, 0, 0, 0, 0};
    const Bytes second(8, 0);
    ASSERT_EQ(write_bytes(keyboard, first), 8) << "one report may be in flight";
    EXPECT_FALSE(writable(keyboard));
    errno = 0;
    EXPECT_EQ(write_bytes(nonblocking, second), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The blocking handle tries the same report on its own thread, since the write cannot return
    // until the host is resumed.
    auto writer = std::async(std::launch::async, [&] { return write_bytes(keyboard, second); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the write waits";
    EXPECT_EQ(devices().pending_reports(0), 0u) << "the host has taken nothing";

    // Resuming delivers the first report, which frees its place for the waiting write.
    ASSERT_TRUE(devices().stall_host(0, false));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 8);
    auto reports = devices().take_reports(0, 2, Millis(2000));
    // take_reports hands over all it has, so exactly two also shows that the write refused with
    // EAGAIN left nothing behind.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes, first);
    EXPECT_EQ(reports[1].bytes, second);
    EXPECT_TRUE(writable(keyboard));
}

// The empty body is enough: a caught signal interrupts a blocking call, while an ignored one would
// not and the default action of SIGUSR2 would end the process.
void ignore_signal(int) {}

TEST_F(GadgetTest, WaitingWriteEndsWithEintrOnASignalAndEshutdownOnDisconnect) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;   // no SA_RESTART
    sigaction(SIGUSR2, &sa, nullptr);
    int keyboard = open_node("/dev/hidg0");
    ASSERT_GE(keyboard, 0);
    ASSERT_TRUE(devices().stall_host(0, true));
    // With the host stalled, this report occupies the one place in flight, so the writes that
    // follow in this test have to wait.
    ASSERT_EQ(write_bytes(keyboard, Bytes(8, 1)), 8);

    std::promise<pthread_t> id;
    // The thread publishes its id before it writes, so that the test can aim the signal at it.
    // errno is separate for each thread, and so the error is returned as a negative number instead
    // of being read by the test's thread.
    auto writer = std::async(std::launch::async, [&] {
        id.set_value(pthread_self());
        ssize_t n = write_bytes(keyboard, Bytes(8, 2));
        return n < 0 ? -errno : static_cast<int>(n);
    });
    pthread_t thread = id.get_future().get();
    // One signal might arrive before the thread has entered write and would then interrupt
    // nothing. It is therefore sent again about every 20 ms until the write has returned.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pthread_kill(thread, SIGUSR2);
            return writer.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        },
        Millis(5000)));
    EXPECT_EQ(writer.get(), -EINTR);

    // The host goes away while a write waits: it fails as on the real driver.
    writer = std::async(std::launch::async, [&] {
        ssize_t n = write_bytes(keyboard, Bytes(8, 3));
        return n < 0 ? -errno : static_cast<int>(n);
    });
    // The report filled with 1 is still in flight, so this write waits too. The pause makes it
    // likely that the disconnect meets a waiting write and not one that has yet to start.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(devices().set_gadget_configured(0, false));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writer.get(), -ESHUTDOWN);
    EXPECT_EQ(devices().pending_reports(0), 0u) << "neither report reached the host";
    // The handler applies to the whole process, so the default is put back for the tests that run
    // after this one.
    signal(SIGUSR2, SIG_DFL);
}

TEST_F(GadgetTest, UnconfiguredGadgetRefusesWritesUntilConfigured) {
    int keyboard = open_node("/dev/hidg0");
    int mouse = open_node("/dev/hidg1");
    ASSERT_GE(keyboard, 0);
    // Both nodes were opened beforehand. Losing the configuration makes writes fail but leaves the
    // handles open, and the keyboard's works again below without being reopened.
    ASSERT_TRUE(devices().set_gadget_configured(0, false));
    ASSERT_TRUE(devices().set_gadget_configured(1, false));
    errno = 0;
    EXPECT_EQ(write_bytes(keyboard, Bytes(8, 0)), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    errno = 0;
    EXPECT_EQ(write_bytes(mouse, Bytes(5, 0)), -1);
    EXPECT_EQ(errno, ESHUTDOWN);

    ASSERT_TRUE(devices().set_gadget_configured(0, true));
    EXPECT_EQ(write_bytes(keyboard, Bytes(8, 0)), 8);
    EXPECT_EQ(devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    // Configuring the keyboard makes the host send its lock lights.
    ASSERT_TRUE(readable(keyboard, 2000));
    uint8_t buf[16];
    // Only the keyboard was configured again; its light report was queued at that moment and is
    // waiting here although the test never called host_output.
    ASSERT_EQ(read(keyboard, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0x00);
}

TEST_F(GadgetTest, LateGadgetAppearsAndCanBeRemovedAgain) {
    // Replaces the box from SetUp by one named "late" whose gadgets_present is false, so none of
    // its gadget nodes exists yet.
    make_box({"late", false});
    errno = 0;
    EXPECT_EQ(open_node("/dev/hidg0"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(devices().set_gadget_present(0, true));
    int keyboard = open_node("/dev/hidg0");
    ASSERT_GE(keyboard, 0) << std::strerror(errno);
    EXPECT_EQ(open_node("/dev/hidg1"), -1) << "the mouse function is still absent";
    // The write succeeds without a call to set_gadget_configured: a gadget counts as configured
    // from the start, even while its node is absent.
    EXPECT_EQ(write_bytes(keyboard, Bytes(8, 1)), 8);
    EXPECT_EQ(devices().take_reports(0, 1, Millis(2000)).size(), 1u);

    ASSERT_TRUE(devices().set_gadget_present(0, false));
    errno = 0;
    EXPECT_EQ(open_node("/dev/hidg0"), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // Removing the node does not close the old descriptor, so the error comes from the write
    // itself and differs from the ENOENT of a fresh open.
    EXPECT_EQ(write_bytes(keyboard, Bytes(8, 1)), -1) << "a handle of the unbound function";
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_EQ(devices().pending_reports(0), 0u);

    ASSERT_TRUE(devices().set_gadget_present(0, true));
    // After the function returns the node is opened anew, and the write goes through this new
    // handle, not the one left from before the removal.
    int again = open_node("/dev/hidg0");
    ASSERT_GE(again, 0);
    EXPECT_EQ(write_bytes(again, Bytes(8, 2)), 8);
    EXPECT_EQ(devices().take_reports(0, 1, Millis(2000)).size(), 1u);
}

}  // namespace
