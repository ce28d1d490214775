// The pair's faltering relay (see stall_relay.h): one thread polls the
// listener and the two sides of the one link it carries, and leaves a
// stalled side unread.
#include "stall_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "clock.h"
#include "frame_peer.h"
#include "rig.h"

namespace pairrig {

using namespace std::chrono_literals;

StallRelay::StallRelay(testbed::Box& box, uint16_t port) : box_(box), port_(port) {
    listener_ = testsupport::listen_in_box(box, "127.0.0.1", port_);
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

StallRelay::~StallRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, forwarder_, feeder_})
        if (fd >= 0) close(fd);
}

void StallRelay::stall(bool on, Ways ways) {
    if (on) stalled_at_us_ = monotonic_usec();
    if (ways != Ways::to_forwarder) to_feeder_stalled_ = on;
    if (ways != Ways::to_feeder) to_forwarder_stalled_ = on;
}

void StallRelay::cut() {
    stall(true);
    cut_ = true;
    wait_changed();
}

bool StallRelay::restore() {
    cut_ = false;
    wait_changed();
    stall(false);
    return listener_open_;
}

void StallRelay::take_link() {
    int fd = testsupport::accept_within(listener_, Millis(0));
    if (fd < 0) return;
    int feeder = testsupport::connect_in_box(box_, kForwarderAddr, kFeederAddr, kDefaultPort, true, Millis(3000));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int old : {forwarder_, feeder_})
        if (old >= 0) close(old);
    forwarder_ = fd;
    feeder_ = feeder;
    last_link_us_ = monotonic_usec();
    ++links_;
}

// 0 when the side has ended.
int StallRelay::pass_on(int from, int to, bool to_feeder) {
    char bytes[4096];
    ssize_t n = recv(from, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && errno == EAGAIN ? 1 : 0;
    if (!testsupport::send_bytes(to, bytes, size_t(n))) return 0;
    if (to_feeder) last_to_feeder_us_ = monotonic_usec();
    return 1;
}

void StallRelay::wait_changed() {
    changed_ = false;
    while (!changed_) std::this_thread::sleep_for(1ms);
}

void StallRelay::apply_cut() {
    if (cut_ && listener_ >= 0) {
        close(std::exchange(listener_, -1));
        listener_open_ = false;
    } else if (!cut_ && listener_ < 0) {
        for (int* fd : {&forwarder_, &feeder_})
            if (*fd >= 0) close(std::exchange(*fd, -1));
        listener_ = testsupport::listen_in_box(box_, "127.0.0.1", port_);
        listener_open_ = listener_ >= 0;
    }
    changed_ = true;
}

void StallRelay::run() {
    while (!stop_) {
        apply_cut();
        const bool linked = forwarder_ >= 0 && feeder_ >= 0;
        const bool to_feeder = linked && !to_feeder_stalled_;
        const bool to_forwarder = linked && !to_forwarder_stalled_;
        pollfd fds[3] = {{listener_, POLLIN, 0}, {to_feeder ? forwarder_ : -1, POLLIN, 0},
                         {to_forwarder ? feeder_ : -1, POLLIN, 0}};
        if (poll(fds, 3, 5) <= 0) continue;
        if (fds[0].revents != 0) take_link();
        bool ended = (to_feeder && fds[1].revents != 0 && pass_on(forwarder_, feeder_, true) == 0) ||
                     (to_forwarder && fds[2].revents != 0 && pass_on(feeder_, forwarder_, false) == 0);
        if (!ended) continue;
        close(forwarder_);
        close(feeder_);
        forwarder_ = feeder_ = -1;
    }
}

}  // namespace pairrig
