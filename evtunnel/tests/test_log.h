#pragma once
// Captures what the code under test logs: the log goes to a file in the
// test process's private /var/log, which the test reads back.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "log.h"

namespace evtunnel_test {

inline constexpr const char* kTestLogPath = "/var/log/evtunnel_test.log";

inline void capture_log() {
    unlink(kTestLogPath);
    set_log_path(kTestLogPath);
    log_to_screen_off();
    log_to_file_on();
}

inline std::string logged() {
    std::ifstream in(kTestLogPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace evtunnel_test
