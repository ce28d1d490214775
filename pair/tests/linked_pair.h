#pragma once
// What the pair's end-to-end tests share: a pair that is linked before the
// test begins, and that is checked for sanitizer findings when it stops;
// the same with the stall relay between the programs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "rig.h"
#include "stall_relay.h"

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

// The pair with the stall relay in box a between the programs (the
// forwarder links to the relay on 127.0.0.1:kRelayPort), linked.
inline constexpr uint16_t kRelayPort = 5001;

struct RelayedPair {
    PairPtr pair;
    std::unique_ptr<pairrig::StallRelay> relay;
};

inline RelayedPair relayed_pair(bool secure = false) {
    pairrig::PairOptions options;
    options.paired = secure;
    options.forwarder_partner = "127.0.0.1";
    options.forwarder_port = kRelayPort;
    options.start_forwarder = false;
    RelayedPair relayed;
    relayed.pair.reset(pairrig::Pair::start(options).release());
    if (!relayed.pair) return relayed;
    relayed.relay = std::make_unique<pairrig::StallRelay>(relayed.pair->fwd(), kRelayPort);
    if (!relayed.relay->listening() || !relayed.pair->start_evtunnel() ||
        !relayed.pair->wait_linked(1, kFirstLink)) {
        ADD_FAILURE() << "no link through the relay\n" << relayed.pair->diagnostics();
        relayed.pair.reset();
    }
    return relayed;
}

}  // namespace pairtest
