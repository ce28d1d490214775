#pragma once
// Reading what a program or the code under test has logged: counting a
// text in it and waiting until it has appeared often enough.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "isolation.h"

namespace testsupport {

// How many times `what` occurs in text, occurrences not overlapping.
inline size_t count_of(const std::string& text, const std::string& what) {
    if (what.empty()) return 0;
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Waits until the text `read` returns holds `what` at least `count` times,
// reading it every `every`.
inline bool wait_for_count(const std::function<std::string()>& read, const std::string& what, size_t count,
                           std::chrono::milliseconds timeout,
                           std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    return wait_until([&] { return count_of(read(), what) >= count; }, timeout, every);
}

// The same for a file (a log the test process can see).
inline bool wait_for_line_in(const std::string& path, const std::string& what, size_t count,
                             std::chrono::milliseconds timeout) {
    return wait_for_count([&] { return read_whole_file(path); }, what, count, timeout);
}

}  // namespace testsupport
