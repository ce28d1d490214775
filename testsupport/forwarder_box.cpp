// The forwarder's test fixture (forwarder_box.h): a box, the test's
// listener as the partner inside it, the stand-in devices, and the
// program started against them.
#include "forwarder_box.h"

#include <unistd.h>

#include "feeder_box.h"
#include "frame_peer.h"
#include "isolation.h"
#include "log_reader.h"

namespace testsupport {

void ForwarderInBox::open_box(const std::string& name) {
    box_ = testbed::Box::create({.name = name});
    ASSERT_TRUE(box_);
    listener_ = listen_in_box(*box_, "127.0.0.1", kPort);
    ASSERT_GE(listener_, 0);
}

void ForwarderInBox::open_box_with_device(const std::string& name) {
    open_box(name);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(devices().plug(kDeviceSlot, kDeviceName));
}

void ForwarderInBox::start() {
    spawn(EVTUNNEL_BIN);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(logged(std::string("Device name: \"") + kDeviceName + "\"")) << log();
}

void ForwarderInBox::start_linked() {
    configure();
    start();
    if (::testing::Test::HasFatalFailure()) return;
    take_link();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(opening_, all_up_opening());
}

void ForwarderInBox::TearDown() {
    // Checked before the descriptors close, so the program is judged while a link it has is still
    // open, not after losing its partner.
    if (proc_.pid > 0) {
        EXPECT_TRUE(clean_run(*box_, proc_, kLog));
    }
    for (int fd : {link_, listener_}) {
        if (fd >= 0) close(fd);
    }
}

void ForwarderInBox::use_small_socket_buffers(int receive_buffer) {
    ASSERT_EQ(box_->run("echo '4096 4096 4096' > /proc/sys/net/ipv4/tcp_wmem"), 0);
    // The old listener must go first, because the new one binds the same address and port. The
    // receive buffer is set at creation so that the accepted link inherits it.
    close(listener_);
    listener_ = listen_in_box(*box_, "127.0.0.1", kPort, receive_buffer);
    ASSERT_GE(listener_, 0);
}

void ForwarderInBox::configure(const std::string& ip, const std::string& port) {
    ASSERT_TRUE(box_->write_file("/tmp/.partner_ip", ip));
    ASSERT_TRUE(box_->write_file("/tmp/.vhid_port", port));
}

void ForwarderInBox::spawn(const std::string& command) {
    proc_ = box_->spawn({command});
    ASSERT_GT(proc_.pid, 0);
}

void ForwarderInBox::take_link(Millis timeout, int listener) {
    link_ = accept_within(listener < 0 ? listener_ : listener, timeout);
    ASSERT_GE(link_, 0) << log();
    opening_.clear();
    for (const InputFrame& frame : read_report_frames(link_, 3, Millis(4000))) opening_.push_back(hex(frame));
    ASSERT_EQ(opening_.size(), 3u) << log();
}

std::vector<std::string> ForwarderInBox::all_up_opening() {
    return {hex(frame_of(MSG_KEYBOARD)), hex(frame_of(MSG_CONSUMER)), hex(frame_of(MSG_MOUSE))};
}

std::string ForwarderInBox::log() {
    return screen_log_.empty() ? box_->read_file(kLog) : read_whole_file(screen_log_);
}

bool ForwarderInBox::logged(const std::string& text, size_t times, Millis timeout) {
    return wait_for_count([&] { return log(); }, text, times, timeout);
}

}  // namespace testsupport
