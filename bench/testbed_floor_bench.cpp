// The floor under every end-to-end latency measured in the test bed: what
// the device stand-ins themselves cost.
//   - injection -> a reader blocked in select wakes (from the server
//     queueing the events, and from the test's inject call);
//   - a gadget write() -> its report recorded by the server;
//   - Box::create until ready.
// Prints median, p99 and max. Needs root. Usage: testbed_floor_bench [EVENTS]
#include <fcntl.h>
#include <linux/input.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "clock.h"
#include "testbed.h"

namespace {

// Takes the samples by value, so sorting leaves the caller's vector in its order. The index is q
// times n rounded down and held to n - 1: 5000 samples give index 2500 for the median and 4950 for
// p99, while 20 samples give 19 for p99, the same element as the maximum.
void print_stats(const char* what, std::vector<int64_t> samples) {
    if (samples.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    std::printf("%-44s n=%-6zu median %6lld us   p99 %6lld us   max %6lld us\n", what, samples.size(),
                static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
                static_cast<long long>(samples.back()));
}

// Waits (spinning briefly, then yielding) until flag becomes expected.
void await(const std::atomic<int>& flag, int expected) {
    while (flag.load() != expected) std::this_thread::yield();
}

// Measures one injection at a time through a handshake on phase: the reader stores woke_us and
// sets 1, this thread takes its samples and sets 2, and the reader drops back to 0 before the next
// round. Storing woke_us before phase is what pairs each wake time with its own injection.
void bench_input(testbed::Box& box, int events) {
    testbed::DeviceClient& dev = box.devices();
    if (!dev.plug(0, "bench keyboard")) return;
    int fd = open(box.host_path("/dev/input/event0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open event0");
        return;
    }
    std::atomic<int> phase {0};   // 0 reader selecting, 1 woke, 2 drained
    std::atomic<int64_t> woke_us {0};
    std::atomic<bool> stop {false};
    std::thread reader([&] {
        struct input_event ev[64];
        while (!stop) {
            fd_set rd, ex;
            // select overwrites the sets and, on Linux, the timeout, so all three are built anew
            // on each pass.
            FD_ZERO(&rd);
            FD_ZERO(&ex);
            FD_SET(fd, &rd);
            FD_SET(fd, &ex);
            // The 200 ms timeout bounds how long the reader can sleep after stop is set, so that
            // join returns.
            timeval tv {0, 200000};
            int n = select(fd + 1, &rd, nullptr, &ex, &tv);
            if (n <= 0) continue;
            // Taken before read, so that the cost of draining the device stays out of the sample.
            woke_us = monotonic_usec();
            phase = 1;
            if (read(fd, ev, sizeof ev) <= 0) break;
            await(phase, 2);
            phase = 0;
        }
    });
    std::vector<int64_t> from_queue, from_call;
    for (int i = 0; i < events; ++i) {
        // Let the reader get back into select before the next injection.
        usleep(300);
        int64_t call_us = monotonic_usec();
        if (!dev.inject(0, {{EV_KEY, KEY_A, i & 1}, {EV_SYN, SYN_REPORT, 0}})) break;
        await(phase, 1);
        int64_t queued_us = dev.last_inject_us();
        from_queue.push_back(woke_us - queued_us);
        from_call.push_back(woke_us - call_us);
        phase = 2;
        await(phase, 0);
    }
    stop = true;
    // The reader must be gone before the descriptor it selects on is closed.
    reader.join();
    close(fd);
    print_stats("inject queued -> select wakes", from_queue);
    print_stats("inject call -> select wakes (with control)", from_call);
}

void bench_gadget(testbed::Box& box, int reports) {
    int fd = open(box.host_path("/dev/hidg0").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open hidg0");
        return;
    }
    std::vector<int64_t> written;
    uint8_t report[8] = {0, 0, 4, 0, 0, 0, 0, 0};
    for (int i = 0; i < reports; ++i) {
        // Byte 2 alternates between 4 and 5, so that neighbouring reports differ.
        report[2] = static_cast<uint8_t>(4 + (i & 1));
        // Stamped before the write, so the latency includes the call itself; it is stored after a
        // full write, so written[i] belongs to the i-th report sent.
        int64_t t = monotonic_usec();
        if (write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
        written.push_back(t);
    }
    close(fd);
    auto recorded = box.devices().take_reports(0, written.size(), testbed::Millis(10000));
    std::vector<int64_t> latency;
    // Pairs by position, which relies on reports being recorded in write order; the double bound
    // covers fewer reports coming back than were written.
    for (size_t i = 0; i < recorded.size() && i < written.size(); ++i) latency.push_back(recorded[i].t_us - written[i]);
    print_stats("gadget write -> report recorded", latency);
}

void bench_box_start(int boxes) {
    std::vector<int64_t> start;
    for (int i = 0; i < boxes; ++i) {
        int64_t t = monotonic_usec();
        auto box = testbed::Box::create();
        if (!box) break;
        // The clock is read while the box still exists, so its teardown at the end of the pass is
        // not counted.
        start.push_back(monotonic_usec() - t);
    }
    print_stats("Box::create until ready", start);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0, and the two measuring loops then collect nothing.
    int events = argc > 1 ? std::atoi(argv[1]) : 5000;
    auto box = testbed::Box::create();
    if (!box) return 1;
    std::printf("record size %zu bytes; %d events per measurement\n", sizeof(struct input_event), events);
    bench_input(*box, events);
    bench_gadget(*box, events);
    bench_box_start(20);
    return 0;
}
