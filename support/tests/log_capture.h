#pragma once
// What the screen shows of the messages logged while a piece of test code
// runs (file logging off meanwhile).
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
