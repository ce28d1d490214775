#pragma once
// Test-only helpers shared by the unit tests.
#include <chrono>
#include <functional>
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

}  // namespace testsupport
