#pragma once
// Capturing what the code under test logs in the test process: either in a
// file of the process's private /var/log, read back by the test, or as the
// screen output of one piece of code.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "isolation.h"
#include "log.h"

namespace testsupport {

inline constexpr const char* kCapturedLog = "/var/log/captured_test.log";

// From now on the log goes to a fresh file at path (and not to the screen).
inline void capture_log(const char* path = kCapturedLog) {
    unlink(path);
    set_log_path(path);
    log_to_screen_off();
    log_to_file_on();
}

inline std::string logged(const char* path = kCapturedLog) { return read_whole_file(path); }

// What the screen shows of the messages logged while f runs (file logging
// off meanwhile).
template <typename F>
std::string logged_by(F f) {
    log_to_file_off();
    log_to_screen_on();
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    log_to_screen_off();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace testsupport
