#pragma once
// What the pair's end-to-end tests share: a pair that is linked before the
// test begins, and that is checked for sanitizer findings when it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "rig.h"

namespace pairtest {

using namespace std::chrono_literals;

// hostfeed pauses five seconds at start; sanitizer builds are slower still.
inline constexpr auto kFirstLink = 30s;
inline constexpr auto kReport = 3s;

// Whatever a test did, the programs must not have reported a sanitizer
// finding (the sanitized builds run them too).
struct CheckedStop {
    void operator()(pairrig::Pair* pair) const {
        const std::string err = pair->program_stderr();
        for (const char* finding : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
            EXPECT_EQ(err.find(finding), std::string::npos) << err;
        delete pair;
    }
};
using PairPtr = std::unique_ptr<pairrig::Pair, CheckedStop>;

inline PairPtr linked_pair(const pairrig::PairOptions& options = {}) {
    PairPtr pair(pairrig::Pair::start(options).release());
    if (!pair) return nullptr;
    if (!pair->wait_linked(1, kFirstLink)) {
        ADD_FAILURE() << "no link\n" << pair->diagnostics();
        return nullptr;
    }
    return pair;
}

}  // namespace pairtest
