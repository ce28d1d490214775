#pragma once
// A faltering network for the pair's tests: a TCP relay in box a between
// the forwarder and the feeder that can stop forwarding for a while, both
// ways or one way (a stall: the bytes wait in the sockets' buffers, as on
// a network that holds them), or cut the network (nothing crosses and
// connects are refused) until it is restored.
#include <atomic>
#include <cstdint>
#include <thread>

#include "testbed.h"

namespace pairrig {

class StallRelay {
public:
    enum class Ways { both, to_feeder, to_forwarder };
    // Listens on 127.0.0.1:port in the box; links to the feeder at
    // kFeederAddr:kDefaultPort from kForwarderAddr.
    StallRelay(testbed::Box& box, uint16_t port);
    ~StallRelay();
    StallRelay(const StallRelay&) = delete;
    StallRelay& operator=(const StallRelay&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Stops (on) or resumes the forwarding the way given.
    void stall(bool on, Ways ways = Ways::both);
    // A cut: nothing crosses, and connects are refused, until restore().
    // The relay's thread makes the change, at its next pass.
    void cut();
    // The network is back, without the connections of before the cut
    // (both ends have given them up by now).
    bool restore();
    // monotonic_usec() when bytes last went on towards the feeder.
    int64_t last_to_feeder_us() const { return last_to_feeder_us_; }
    int64_t stalled_at_us() const { return stalled_at_us_; }
    // Links the relay has taken from the forwarder so far.
    int links() const { return links_; }
    // monotonic_usec() when it took the last one.
    int64_t last_link_us() const { return last_link_us_; }

private:
    void take_link();
    int pass_on(int from, int to, bool to_feeder);
    void wait_changed();
    void apply_cut();
    void run();
    testbed::Box& box_;
    uint16_t port_;
    int listener_ = -1;
    int forwarder_ = -1;
    int feeder_ = -1;
    std::atomic<bool> to_feeder_stalled_{false};
    std::atomic<bool> to_forwarder_stalled_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> changed_{false};
    std::atomic<bool> listener_open_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> last_to_feeder_us_{0};
    std::atomic<int64_t> stalled_at_us_{0};
    std::atomic<int> links_{0};
    std::atomic<int64_t> last_link_us_{0};
    std::thread thread_;
};

}  // namespace pairrig
