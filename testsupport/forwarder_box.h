#pragma once
// The fixture of the forwarder's end-to-end tests: a box with the test
// listening as the partner on 127.0.0.1:kPort inside it, the program
// started there, and its link taken by the test (frame_peer.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testbed.h"

namespace testsupport {

class ForwarderInBox : public ::testing::Test {
public:
    static constexpr int kDeviceSlot = 0;
    static constexpr const char* kDeviceName = "Keyboard and Mouse";

protected:
    using Millis = std::chrono::milliseconds;
    static constexpr uint16_t kPort = 5000;
    static constexpr const char* kLog = "/var/log/evtunnel.log";

    // Creates the box and the partner's listener; call from SetUp.
    void open_box(const std::string& name);
    // The same with one device, kDeviceName, plugged in kDeviceSlot.
    void open_box_with_device(const std::string& name);
    // Starts the program and waits until it has opened that device.
    void start();
    // Configures the partner, starts the program and takes its link, whose
    // present state must be all up.
    void start_linked();
    // Fails the test on a sanitizer report or a program that has ended;
    // closes the link and the listener.
    void TearDown() override;
    // Small socket buffers: the box's send buffers (for the program's link)
    // and the partner's receive buffer, so a partner that stops reading
    // fills the link within a few hundred frames. Call before the link.
    void use_small_socket_buffers(int receive_buffer);
    // The partner's address and port files.
    void configure(const std::string& ip = "127.0.0.1\n", const std::string& port = "5000\n");
    void spawn(const std::string& command);
    // Takes the program's link off the listener (listener_ unless given)
    // within the timeout, and the link's opening frames: the present state,
    // one keyboard, media and mouse report each, kept in opening_ (as hex)
    // in the order they came.
    void take_link(Millis timeout = Millis(4000), int listener = -1);
    // The log file, or the screen output once screen_log_ names it (the
    // screen never rotates, so all the program wrote can be measured).
    std::string log();
    bool logged(const std::string& text, size_t times = 1, Millis timeout = Millis(4000));
    testbed::DeviceClient& devices() { return box_->devices(); }

    std::string screen_log_;
    std::unique_ptr<testbed::Box> box_;
    testbed::Proc proc_;
    int listener_ = -1;
    int link_ = -1;
    std::vector<std::string> opening_;
    // The opening of a link while nothing is held.
    static std::vector<std::string> all_up_opening();
};

}  // namespace testsupport
