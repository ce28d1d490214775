#pragma once
// Test-only helpers shared by the unit tests.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Moves the calling process into fresh mount, IPC and network namespaces,
// mounts tmpfs on /tmp and /var/log and brings loopback up. Returns 0 or
// -1 with a message on stderr. isolated_main calls it before any test.
int isolate_process();

// Polls cond every few milliseconds until it holds or timeout passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// The whole content of a file, or "" when it cannot be read.
inline std::string read_whole_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string content;
    char piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) content.append(piece, n);
    std::fclose(file);
    return content;
}

// How many descriptors the process holds now (the directory listing's own
// included, which is the same at every call).
inline int open_descriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr) ++count;
    if (fds != nullptr) closedir(fds);
    return count;
}

}  // namespace testsupport
