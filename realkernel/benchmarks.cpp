// Benchmarks of the tier: press-to-host latency, the feeder's throughput
// and floods of mouse packets with their lag, backlog, CPU and system
// calls, for the pair and for the floor relay on the same road. Printed,
// not judged.
#include <dirent.h>
#include <linux/input.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "realkernel.h"
#include "sockets.h"

namespace rk {

namespace {

// The p-th percentile of sorted samples.
long long percentile(const std::vector<int64_t>& sorted, size_t p) {
    return (long long)sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

}  // namespace

// Press-to-host latency: the key written to uinput until the host's event
// of it, stamped by the same clock. The floor relay puts the event's code
// and value in the report's first two key slots, where a press's value 1
// reads as ErrorRollOver and the host ignores the report; so on the floor
// the release is timed, which the host sees as a key going down.
void bench_latency(Rig& rig, const char* road, bool floor, int presses) {
    std::vector<int64_t> samples;
    int misses = 0;
    drain(rig.host_keyboard);
    for (int i = 0; i < presses && misses < 10; ++i) {
        uint16_t code = i % 2 ? KEY_J : KEY_K;
        if (floor) {
            press(rig.keyboard.fd, code, 1);
            sleep_usec_full(20000);
            drain(rig.host_keyboard);
        }
        auto is_mark = [&](const input_event& ev) {
            return ev.type == EV_KEY && ev.value == 1 && (floor || ev.code == code);
        };
        int64_t sent = monotonic_usec();
        press(rig.keyboard.fd, code, floor ? 0 : 1);
        int64_t at = 0;
        if (read_host(rig.host_keyboard, 1000000, [&](const input_event& ev) {
                if (is_mark(ev)) { at = stamp_us(ev); return true; }
                return false;
            }))
            samples.push_back(at - sent);
        else
            ++misses;
        if (!floor) {
            press(rig.keyboard.fd, code, 0);
            read_host(rig.host_keyboard, 1000000,
                      [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 0; });
        }
        sleep_usec_full(10000);
        drain(rig.host_keyboard);
    }
    if (samples.empty()) { std::printf("realkernel: bench key latency %s: no samples\n", road); return; }
    std::sort(samples.begin(), samples.end());
    std::printf("realkernel: bench key latency %s n=%zu p50=%lld p90=%lld p99=%lld us\n", road, samples.size(),
                percentile(samples, 50), percentile(samples, 90), percentile(samples, 99));
}

// The same road with no program logic: the bench's relay in place of the
// pair, in the same boot.
void bench_floor(Rig& rig, const std::string& dir, int presses) {
    for (pid_t pid : {rig.evtunnel, rig.hostfeed}) kill_now(pid);
    if (rig.keyboard.fd < 0 && !make_uinput(&rig.keyboard, "realkernel keyboard", false)) return;
    pid_t feeder = start_relay(dir, {"feed", "5001", "/dev/hidg0"});
    pid_t forwarder = start_relay(dir, {"forward", rig.keyboard.path, "127.0.0.1", "5001"});
    sleep_usec_full(2000000);   // the relays print when they are ready; the first presses would only wait
    bench_latency(rig, "floor", true, presses);
    kill_now(forwarder);
    kill_now(feeder);
}

namespace {

// The wire's mouse frame: magic FF F6 FF FA, type 22 little-endian, then
// buttons, X, Y, wheel and padding. Each frame moves one right and one up.
constexpr int kWireFrameBytes = 16;

constexpr int kBatchFrames = 64;

void fill_mouse_frames(uint8_t* out, int frames) {
    for (int i = 0; i < frames; ++i) {
        uint8_t* f = out + i * kWireFrameBytes;
        std::memset(f, 0, kWireFrameBytes);
        const uint8_t head[] = {0xFF, 0xF6, 0xFF, 0xFA, 22, 0, 0, 0, 0, 1, 0xFF};
        std::memcpy(f, head, sizeof head);
    }
}

// Bytes the feeder has read off the stream so far: what was sent less
// what still waits in our send queue and in the feeder's receive queue
// (/proc/net/tcp's rx_queue of its end of the connection). Counted at the
// feeder's end, so neither buffer's filling nor loopback's window steps
// show up as the feeder's rate.
int64_t bytes_read_by_feeder(int link, int64_t sent) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    int outq = tcp_unacknowledged_bytes(link);
    if (getsockname(link, reinterpret_cast<sockaddr*>(&mine), &length) != 0 || outq < 0) return -1;
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int64_t queued = -1;
    while (queued < 0 && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, remote_port = 0, tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %*x %x:%x", &local_port, &remote_port, &tx, &rx) == 4 &&
            remote_port == ntohs(mine.sin_port) && local_port != ntohs(mine.sin_port))
            queued = rx;
    }
    std::fclose(f);
    return queued < 0 ? -1 : sent - outq - queued;
}

// The same frame over and over, so the stream resumes anywhere inside
// the batch after a partial send.
bool send_some(int link, const uint8_t* batch, int64_t* bytes) {
    const size_t at = size_t(*bytes % kWireFrameBytes);
    ssize_t n = send(link, batch + at, kBatchFrames * kWireFrameBytes - at, MSG_NOSIGNAL);
    if (n > 0) *bytes += n;
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

// Mouse frames as fast as the feeder's socket takes them, for a warm-up
// and then a measured stretch, while the host's mouse is read: the
// frames per second the feeder reads and the reports per second the host
// gets, over the measured stretch; then the motion sent against the
// motion the host has once the backlog drains (bounded). Printed, not judged.
void bench_feeder_throughput(Rig& rig, const char* road, int port) {
    int link = connect_feeder(port);
    if (link < 0) { std::printf("realkernel: bench feeder throughput %s: no connection\n", road); return; }
    uint8_t batch[kBatchFrames * kWireFrameBytes];
    fill_mouse_frames(batch, kBatchFrames);
    drain(rig.host_mouse);
    std::atomic<long> reports{0}, got_dx{0}, got_dy{0};
    std::atomic<int64_t> last_event{monotonic_usec()};
    std::atomic<bool> reading{true}, dropped{false};
    std::thread reader([&] {
        while (reading) {
            read_host(rig.host_mouse, 100000, [&](const input_event& ev) {
                if (ev.type == EV_SYN && ev.code == SYN_REPORT) ++reports;
                if (ev.type == EV_SYN && ev.code == SYN_DROPPED) dropped = true;
                if (ev.type == EV_REL && ev.code == REL_X) got_dx += ev.value;
                if (ev.type == EV_REL && ev.code == REL_Y) got_dy += ev.value;
                last_event = monotonic_usec();
                return !reading;
            });
        }
    });
    const int64_t start = monotonic_usec(), warm = start + 500000, end = warm + 2000000;
    int64_t bytes = 0, read_warm = -1, at_warm = 0;
    long reports_warm = 0;
    bool ok = true;
    while (ok && monotonic_usec() < end) {
        ok = send_some(link, batch, &bytes);
        if (read_warm < 0 && monotonic_usec() >= warm) {
            at_warm = monotonic_usec();
            read_warm = bytes_read_by_feeder(link, bytes);
            reports_warm = reports;
        }
    }
    const int64_t at_end = monotonic_usec();
    const int64_t read_end = bytes_read_by_feeder(link, bytes);
    const long reports_end = reports;
    // The last frame whole, so the motion sent is whole frames.
    for (int tries = 0; ok && tries < 10 && bytes % kWireFrameBytes; ++tries) {
        const size_t at = size_t(bytes % kWireFrameBytes);
        ssize_t n = send(link, batch + at, kWireFrameBytes - at, MSG_NOSIGNAL);
        if (n > 0) bytes += n;
    }
    const long sent = long(bytes / kWireFrameBytes);
    // The backlog drains into the host; a quiet second or four seconds end the wait.
    const int64_t drain_end = monotonic_usec() + 4000000;
    while (got_dx < sent && monotonic_usec() < drain_end && monotonic_usec() - last_event < 1000000) sleep_usec_full(20000);
    const int64_t drained_us = monotonic_usec() - at_end;
    // What the feeder sent us (heartbeats) read first: closing on unread
    // bytes would reset the connection instead of ending it.
    shutdown(link, SHUT_WR);
    uint8_t sink[512];
    while (recv(link, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    close(link);
    reading = false;
    reader.join();
    const double seconds = double(at_end - at_warm) / 1e6;
    const bool measured = read_warm >= 0 && read_end >= 0;
    const long frames_per_s = measured ? long(double(read_end - read_warm) / kWireFrameBytes / seconds) : -1;
    const long reports_per_s = measured ? long(double(reports_end - reports_warm) / seconds) : -1;
    std::printf("realkernel: bench feeder throughput %s: %ld frames/s read by the feeder, host %ld reports/s, motion %ld,%ld of "
                "%ld,%ld %s %lld ms after%s%s\n",
                road, frames_per_s, reports_per_s, got_dx.load(), got_dy.load(), sent, -sent,
                got_dx == sent ? "drained" : "still short", (long long)(drained_us / 1000),
                dropped ? " (host buffer overran)" : "", ok ? "" : " (send failed)");
}

// The floor relay as the feeder, writing each frame's mouse bytes to the
// mouse gadget; the pair is already gone (bench_floor ended it).
void bench_floor_throughput(Rig& rig, const std::string& dir) {
    pid_t feeder = start_relay(dir, {"feed-mouse", "5002", "/dev/hidg1"});
    bench_feeder_throughput(rig, "floor", 5002);
    kill_now(feeder);
}

namespace {

// A process's clock ticks (all its threads) in user mode and in the
// kernel: sampled at each tick, so only the share over seconds means much.
struct CpuTicks {
    unsigned long long user = 0, system = 0;
};

CpuTicks cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    CpuTicks ticks;
    if (paren == std::string::npos ||
        std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ticks.user,
                    &ticks.system) != 2) {
        return {};
    }
    return ticks;
}

// CPU time of a process, all its threads, in microseconds: the scheduler's
// nanosecond account of each thread where the kernel keeps one, else the
// process's clock ticks.
int64_t cpu_us(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    int64_t ns = 0;
    bool counted = false;
    if (DIR* tasks = opendir((proc + "/task").c_str())) {
        while (dirent* task = readdir(tasks)) {
            long long run = 0;
            if (task->d_name[0] == '.') continue;
            if (std::sscanf(read_text(proc + "/task/" + task->d_name + "/schedstat").c_str(), "%lld", &run) != 1) continue;
            ns += run;
            counted = true;
        }
        closedir(tasks);
    }
    if (counted) return ns / 1000;
    CpuTicks ticks = cpu_ticks(pid);
    return int64_t(ticks.user + ticks.system) * 1000000 / sysconf(_SC_CLK_TCK);
}

// System calls of a process while it runs, all its threads: a counting
// perf event on the kernel's syscall-entry tracepoint per thread, which
// costs the program nothing measurable (nothing is sampled or stopped).
// -1 where the kernel offers no such count.
struct SyscallCounter {
    std::vector<int> fds;
    explicit SyscallCounter(pid_t pid) {
        static int id = tracepoint_id();
        if (id < 0) return;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* tasks = opendir(dir.c_str());
        if (!tasks) return;
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = uint64_t(id);
            long fd = syscall(SYS_perf_event_open, &attr, std::atoi(task->d_name), -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd >= 0) fds.push_back(int(fd));
        }
        closedir(tasks);
    }
    ~SyscallCounter() {
        for (int fd : fds) close(fd);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    long long count() const {
        if (fds.empty()) return -1;
        long long total = 0;
        for (int fd : fds) {
            uint64_t value = 0;
            if (read(fd, &value, sizeof value) == ssize_t(sizeof value)) total += (long long)value;
        }
        return total;
    }
    static int tracepoint_id() {
        const char* file = "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id";
        if (access(file, R_OK) != 0) mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
        std::string text = read_text(file);
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
};

struct Program {
    const char* name;
    pid_t pid;
};

// A flood's packet i moves X by 1 or 2, alternately, from 1 (and Y by -1).
long flood_packet_dx(size_t i) { return i % 2 ? 2 : 1; }

// The delay of every packet of a flood: from its write to the first host
// report whose X total covers it. The last packet's is the flood's lag; the spread over
// all of them shows the road's delay under the flood, which one sample
// at the end cannot.
std::string road_delay(const std::vector<int64_t>& written_at, const std::vector<std::pair<int64_t, long>>& reports) {
    std::vector<int64_t> delays;
    delays.reserve(written_at.size());
    long total = 0;
    size_t r = 0;
    for (size_t i = 0; i < written_at.size(); ++i) {
        total += flood_packet_dx(i);
        while (r < reports.size() && reports[r].second < total) ++r;
        if (r == reports.size()) break;   // not delivered: the motion line says so
        delays.push_back(reports[r].first - written_at[i]);
    }
    if (delays.empty()) return "none";
    std::sort(delays.begin(), delays.end());
    char text[96];
    std::snprintf(text, sizeof text, "p50 %lld / p90 %lld / p99 %lld / max %lld us", percentile(delays, 50),
                  percentile(delays, 90), percentile(delays, 99), (long long)delays.back());
    return text;
}

// A 1000 Hz mouse for `seconds` (with text typed meanwhile when `typing`):
// motion delivered, the backlog (packets written to the mouse but not yet
// at the host) each second and at the end, the lag of the host's last
// event behind the last packet's write, and each program's CPU time and
// system calls per packet. Motion lost for good stays in the backlog.
// The floor's keyboard relay does not carry keys a host could decode
// (see bench_latency), so there the typing is load only and not judged.
void bench_flood(Rig& rig, const char* road, const std::vector<Program>& programs, bool typing, int seconds,
                 bool keys_judged = true) {
    const int packets = seconds * 1000;
    const long want_dx = packets / 2 * 3, want_dy = -packets;
    std::atomic<long> host_dx{0}, host_dy{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> dropped{false};
    std::atomic<long> sent_dx{0};
    std::vector<long> backlog;   // packets, at each second
    int64_t flood_end = 0;   // the last packet's write
    drain(rig.host_mouse);
    const char* kForwarderLog = "/var/log/evtunnel.log";
    int overruns_before = log_count(kForwarderLog, "buffer overrun");
    std::vector<int64_t> cpu_before;
    std::vector<CpuTicks> ticks_before;
    std::vector<std::unique_ptr<SyscallCounter>> counters;
    std::vector<long long> calls_before;
    for (const Program& p : programs) {
        cpu_before.push_back(cpu_us(p.pid));
        ticks_before.push_back(cpu_ticks(p.pid));
        counters.push_back(std::make_unique<SyscallCounter>(p.pid));
        calls_before.push_back(counters.back()->count());
    }
    // Each packet's write, and the host's X total at each of its reports,
    // for the road's delay of every packet, not only of the last one.
    std::vector<int64_t> written_at(size_t(packets), 0);
    std::vector<std::pair<int64_t, long>> host_reports;
    host_reports.reserve(size_t(packets) + 64);
    std::thread host([&] {
        HostMouse mouse;
        read_host(rig.host_mouse, int64_t(seconds + 15) * 1000000, [&](const input_event& ev) {
            mouse.take(ev);
            host_dx = mouse.dx;
            host_dy = mouse.dy;
            last = stamp_us(ev);
            if (ev.type == EV_REL && ev.code == REL_X) host_reports.emplace_back(last.load(), mouse.dx);
            if (mouse.dropped) dropped = true;
            return mouse.dx == want_dx && mouse.dy == want_dy;
        });
    });
    bool keys_ok = true;
    std::thread typist;
    if (typing) {
        typist = std::thread([&] {
            const std::string text = "Mouse and keys at once: 42!\n";
            while (sent_dx < want_dx * 8 / 10) {
                std::string got;
                if (keys_judged) keys_ok = typed_exactly(rig, text, &got) && keys_ok;
                else type_text(rig.keyboard.fd, text);
            }
        });
    }
    int64_t next = monotonic_usec();
    long dx = 0;
    for (int i = 0; i < packets; ++i) {
        move(rig.mouse.fd, int(flood_packet_dx(size_t(i))), -1, 0);
        flood_end = monotonic_usec();
        written_at[size_t(i)] = flood_end;
        dx += flood_packet_dx(size_t(i));
        sent_dx = dx;
        if ((i + 1) % 1000 == 0) backlog.push_back((dx - host_dx) * 2 / 3);
        next += 1000;
        int64_t wait = next - monotonic_usec();
        if (wait > 0) sleep_usec_full(wait);
    }
    long at_end = (sent_dx - host_dx) * 2 / 3;
    if (typing) typist.join();
    host.join();
    std::string cpu;
    for (size_t i = 0; i < programs.size(); ++i) {
        char one[160];
        long long calls = counters[i]->count();
        CpuTicks ticks = cpu_ticks(programs[i].pid);
        unsigned long long user = ticks.user - ticks_before[i].user, all = user + ticks.system - ticks_before[i].system;
        std::snprintf(one, sizeof one, "%s%s %.1f us (%d%% in user mode), %.2f system calls", i ? "; " : "",
                      programs[i].name, double(cpu_us(programs[i].pid) - cpu_before[i]) / packets,
                      all ? int(user * 100 / all) : -1, calls < 0 ? -1.0 : double(calls - calls_before[i]) / packets);
        cpu += one;
    }
    std::string samples;
    for (size_t s = 0; s < backlog.size(); ++s) {
        if (s > 0) samples += ' ';
        samples += std::to_string(backlog[s]);
    }
    int overruns = log_count(kForwarderLog, "buffer overrun") - overruns_before;
    std::string delay = road_delay(written_at, host_reports);
    std::printf("realkernel: bench flood %s 1000 Hz %d s%s: motion %ld,%ld of %ld,%ld%s%s; backlog each second %s, at the "
                "end %ld packets; lag %lld us; road delay of each packet %s; per packet %s; forwarder overruns logged "
                "%d\n",
                road, seconds, typing ? " with typing" : "", host_dx.load(), host_dy.load(), want_dx, want_dy,
                dropped ? " (host buffer overran)" : "",
                !typing ? "" : !keys_judged ? ", keys not judged" : keys_ok ? ", keys all" : ", keys MISSING",
                samples.c_str(), at_end, (long long)(last - flood_end), delay.c_str(), cpu.c_str(),
                std::max(overruns, 0));
}

}  // namespace

// The pair's floods: the mouse alone, then with typing.
void bench_pair_floods(Rig& rig, int seconds) {
    const std::vector<Program> pair = {{"evtunnel", rig.evtunnel}, {"hostfeed", rig.hostfeed}};
    bench_flood(rig, "pair", pair, false, seconds);
    bench_flood(rig, "pair", pair, true, seconds);
}

// The floor's mouse road: the relay forwarding a read's motion in one
// frame and the relay writing each frame as one report, in place of the
// pair, in the same boot; then the same with the keyboard's relays beside
// it for the flood with typing.
void bench_floor_flood(Rig& rig, const std::string& dir, int seconds) {
    pid_t feeder = start_relay(dir, {"feed-mouse", "5003", "/dev/hidg1"});
    pid_t forwarder = start_relay(dir, {"forward-mouse", rig.mouse.path, "127.0.0.1", "5003"});
    sleep_usec_full(2000000);   // as in bench_floor
    bench_flood(rig, "floor", {{"forward", forwarder}, {"feed", feeder}}, false, seconds);
    if (rig.keyboard.fd >= 0) {
        pid_t key_feeder = start_relay(dir, {"feed", "5001", "/dev/hidg0"});
        pid_t key_forwarder = start_relay(dir, {"forward", rig.keyboard.path, "127.0.0.1", "5001"});
        sleep_usec_full(2000000);
        bench_flood(rig, "floor", {{"forward", forwarder}, {"feed", feeder}}, true, seconds, false);
        kill_now(key_forwarder);
        kill_now(key_feeder);
    }
    kill_now(forwarder);
    kill_now(feeder);
}

}  // namespace rk
