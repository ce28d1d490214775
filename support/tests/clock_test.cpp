// The clock and the sleeps (clock.h): wall and monotonic clocks, sleeps
// on the wake-up socket (its port held, datagrams and signals on it), and
// the rounding helpers.
#include "clock.h"

#include "isolation.h"
#include "log_reader.h"
#include "log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <limits>
#include <string>
#include <thread>

#if defined(__arm__)
// The boards are 32-bit; the sleeps must not depend on a wider long or time_t.
static_assert(sizeof(long) == 4 && sizeof(time_t) == 4 && sizeof(void*) == 4, "32-bit ARM build");
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::count_of;
// Must equal the port the sleep functions bind, since the helpers below find the socket by this
// number alone.
constexpr uint16_t kWakeupPort = 65535;

// Descriptors of this process bound to the wake-up port.
int wakeup_sockets_held() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* entry = readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Skips "." and "..", for which atoi gives 0 and would count descriptor 0 again, and the
        // descriptor that opendir itself holds for this listing.
        if (entry->d_name[0] == '.' || fd == dirfd(fds)) continue;
        // getsockname fails on files and pipes, which keeps them out of the count.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == kWakeupPort)
            ++count;
    }
    closedir(fds);
    return count;
}

// Bytes waiting in the receive queue of the UDP socket bound to port 65535.
long wakeup_queue_bytes() {
    FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) return -1;
    char line[512];
    // Stays -1 when no row has the port, so a caller can tell a missing socket from an empty
    // queue, which gives 0.
    long queued = -1;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port = 0;
        unsigned long tx = 0, rx = 0;
        // The heading row fails at the first number and is skipped. In a row such as "7:
        // 00000000:FFFF 00000000:0000 07 00000000:00000300" the port is 0xFFFF = 65535 and rx is
        // 0x300 = 768. Starred fields are not counted, so 3 means that all wanted values were
        // read.
        if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %*x %lx:%lx", &local_port, &tx, &rx) == 3 &&
            local_port == kWakeupPort)
            queued = static_cast<long>(rx);
    }
    std::fclose(table);
    return queued;
}

// Returns void because the ASSERT macros leave the function with a plain return; after such a
// failure the calling test still goes on.
void send_to_wakeup_port(const char* text) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakeupPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(std::strlen(text)));
    close(fd);
}

// A first sleep must happen in a process that has not slept yet; under
// ctest every test is its own process, so this holds there.
#define REQUIRE_FRESH_PROCESS()                                                                 \
    do {                                                                                        \
        if (wakeup_sockets_held() != 0) GTEST_SKIP() << "this process has slept already";       \
    } while (0)

// Called only in child processes here, so the parent's log settings stay as they are; the parent
// reads the file after the child has ended.
void use_log_file(const char* path) {
    set_log_path(path);
    log_to_screen_off();
    log_to_file_on();
}

TEST(Clock, GetTimeUsecIsTheWallClockInMicroseconds) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    // Both readings lie between two gettimeofday calls, so they must fall inside that bracket as
    // long as nobody sets the clock back meanwhile.
    int64_t first = get_time_usec();
    int64_t second = get_time_usec();
    gettimeofday(&after, nullptr);
    EXPECT_GE(first, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec);
    EXPECT_LE(second, static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_usec);
    EXPECT_LE(first, second);
    // 1700000000 * 1000000 is 1.7e15, far beyond 32 bits, so a product formed in a 32-bit long
    // could not pass.
    EXPECT_GT(first, int64_t{1700000000} * 1000000) << "seconds must be widened before the multiplication";
}

// The loops compare the coarse reading with times of the fine clock: it
// must be the same clock in the same unit, never ahead of it, and behind
// only by what a late tick leaves (a tick, more on a busy machine).
TEST(Clock, CoarseMonotonicIsTheFineClockNeverAhead) {
    for (int i = 0; i < 1000; ++i) {
        int64_t before = monotonic_usec();
        int64_t coarse = monotonic_coarse_usec();
        int64_t after = monotonic_usec();
        ASSERT_LE(coarse, after);
        ASSERT_GE(coarse, before - 500000) << "another clock or another unit";
    }
}

TEST(Sleep, FirstSleepOpensTheWakeupSocketOnceUnderConcurrentFirstCalls) {
    REQUIRE_FRESH_PROCESS();
    const char* path = "/tmp/first_sleep/app.log";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        use_log_file(path);
        constexpr int kThreads = 4;
        std::latch start(kThreads);
        std::thread threads[kThreads];
        for (auto& thread : threads)
            thread = std::thread([&start] {
                start.arrive_and_wait();
                sleep_usec(1000);
            });
        for (auto& thread : threads) thread.join();
        sleep_usec(0);
        _exit(wakeup_sockets_held());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "wake-up sockets open after the first sleeps";
    std::string log = testsupport::read_whole_file(path);
    EXPECT_EQ(count_of(log, "[DBG] sockRxOpen:"), 1u) << log;
    EXPECT_EQ(count_of(log, "RX-127.0.0.1:65535\n"), 1u) << log;
}

// Any local user may bind the port first (on every address, as here):
// the program says so once and its sleeps go on, full length, without
// the socket.
TEST(Sleep, AHeldPortIsToldOnceAndTheSleepsGoOn) {
    REQUIRE_FRESH_PROCESS();
    const char* path = "/tmp/held_port/app.log";
    EXPECT_EXIT(
        {
            use_log_file(path);
            // Without address reuse on the holder, nobody else may bind.
            int holder = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(kWakeupPort);
            if (holder < 0 || bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) _exit(99);
            for (int i = 0; i < 3; ++i) {
                int64_t start = monotonic_usec();
                if (sleep_usec(20000) != 0 || monotonic_usec() - start < 20000) _exit(98);
            }
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    std::string log = testsupport::read_whole_file(path);
    EXPECT_EQ(count_of(log, "RX-127.0.0.1:65535\n"), 1u) << log;
    EXPECT_NE(log.find(std::string("bind ::: ") + std::strerror(EADDRINUSE) + "\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "fail to sockRxOpen: the wake-up port UDP 127.0.0.1:65535 is taken; sleeping without it\n"), 1u)
        << log;
}

// Bound to loopback: a datagram from the network cannot reach it.
TEST(Sleep, TheWakeUpSocketListensOnLoopbackOnly) {
    sleep_usec(0);
    // The kernel's own table: local address and port in hex.
    std::string table = testsupport::read_whole_file("/proc/net/udp");
    EXPECT_NE(table.find(" 0100007F:FFFF "), std::string::npos) << table;
    EXPECT_EQ(table.find(" 00000000:FFFF "), std::string::npos) << table;
}

TEST(Sleep, ShortSleepsLastTheirTime) {
    struct {
        int64_t usec;
        int64_t at_most_usec;
    } cases[] = {{0, 900000}, {1000, 900000}, {20000, 1900000}};  // bounds catch unit slips, not jitter
    // The lower bound is exact, since a sleep may run over but not end early. If 1000 were taken
    // as milliseconds, the sleep would last 1 s and break the 0.9 s bound.
    for (const auto& c : cases) {
        int64_t start = monotonic_usec();
        EXPECT_EQ(sleep_usec(c.usec), 0);
        int64_t took = monotonic_usec() - start;
        EXPECT_GE(took, c.usec);
        EXPECT_LT(took, c.at_most_usec) << c.usec;
    }
}

TEST(Sleep, SleepSecOneLastsOneSecond) {
    int64_t start = monotonic_usec();
    EXPECT_EQ(sleep_sec(1), 0);
    int64_t took = monotonic_usec() - start;
    EXPECT_GE(took, 1000000);
    EXPECT_LT(took, 2500000);
}

TEST(Sleep, DatagramsOnTheWakeupPortNeitherShortenSleepsNorSpin) {
    sleep_usec(0);  // the wake-up socket is open from here on
    send_to_wakeup_port("early");
    // Waits until the datagram is queued, so that the next sleep begins with a readable socket,
    // the case in which a plain wait on it would return at once.
    ASSERT_TRUE(testsupport::wait_until([] { return wakeup_queue_bytes() > 0; }, 2s));

    timespec cpu_before{};
    // This clock adds up all threads, the sender included. The two sleeps last 0.5 s together, so
    // a busy loop would use about twice the 0.25 s allowed below.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    int64_t start = monotonic_usec();
    std::thread sender([] {
        // Five sends 30 ms apart end after about 150 ms, well inside the 400 ms sleep.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(30ms);
            send_to_wakeup_port("during");
        }
    });
    EXPECT_EQ(sleep_usec(400000), 0);
    EXPECT_GE(monotonic_usec() - start, 400000);
    sender.join();
    int64_t second_start = monotonic_usec();
    EXPECT_EQ(sleep_usec(100000), 0);
    EXPECT_GE(monotonic_usec() - second_start, 100000);
    timespec cpu_after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    double cpu_seconds = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                         static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
    EXPECT_LT(cpu_seconds, 0.25) << "sleeping must not burn the processor";
    EXPECT_EQ(wakeup_queue_bytes(), 0) << "the datagrams are read and dropped";
}

// Atomic because the handler adds to it in the sleeping thread while the test reads it in another.
// It is not reset, so tests compare differences.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Runs sleeper in a thread and pokes it with SIGUSR1 every 20 ms from
// poke_after on, until it returns; gives how long it took and its result.
template <typename Sleeper>
std::pair<int64_t, int> sleep_while_poked(Sleeper sleeper, std::chrono::milliseconds poke_after) {
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: the wait must see EINTR
    sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> done{false};
    // Needs no atomic: it is written before done is set and read only after the join.
    int result = 0;
    int64_t start = monotonic_usec();
    std::thread thread([&] {
        result = sleeper();
        done = true;
    });
    // Gives the thread time to enter its wait; a signal before that would be counted without
    // interrupting anything.
    std::this_thread::sleep_for(poke_after);
    // Pokes repeatedly because one signal could land outside the wait. The thread is joined only
    // after the loop, so its handle stays valid for pthread_kill even when the sleeper has just
    // returned.
    while (!done) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    thread.join();
    // The time can include one last 20 ms pause after the sleeper returned, so the upper bounds in
    // the tests need some slack.
    return {monotonic_usec() - start, result};
}

TEST(Sleep, SignalCutsSleepUsecShort) {
    sleep_usec(0);
    // With 5 s requested and the first signal after 100 ms, an end before 2 s can come only from
    // the interruption, which -1 reports.
    auto [took, result] = sleep_while_poked([] { return sleep_usec(5000000); }, 100ms);
    EXPECT_EQ(result, -1);
    EXPECT_LT(took, 2000000);
}

TEST(Sleep, SleepUsecFullSleepsThroughSignals) {
    sleep_usec(0);
    int before = g_signals.load();
    auto [took, result] = sleep_while_poked(
        [] {
            sleep_usec_full(600000);
            return 0;
        },
        10ms);
    EXPECT_GE(took, 600000);
    EXPECT_LT(took, 2000000);
    // Pokes every 20 ms over 600 ms make about 30 signals; more than 5 shows that the sleep went
    // on after repeated interruptions.
    EXPECT_GT(g_signals.load() - before, 5) << "the sleeper was not poked";
    (void)result;
}

TEST(Sleep, LongSleepsDoNotOverflow) {
    sleep_usec(0);
    std::atomic<bool> returned{false};
    auto [took, result] = sleep_while_poked(
        [&returned] {
            // 3000 s are 3000000000 microseconds, above the 32-bit maximum of 2147483647. A
            // wrapped value could end the sleep before the first poke, and then the result would
            // not be the -1 of an interrupted one.
            int rc = sleep_sec(3000);
            returned = true;
            return rc;
        },
        300ms);
    EXPECT_EQ(result, -1) << "3000 s must still be running after 300 ms";
    EXPECT_GE(took, 300000);
}

TEST(Rounding, RoundToIntRoundsHalvesAwayFromZeroAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2.5 must give 3 and -2.5 must give -3, which rules out rounding halves to even (2 and -2).
    // Values outside the range stop at the nearer limit, and NaN gives 0.
    struct {
        double value;
        int32_t expected;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {2.4999, 2},
        {-0.5, -1},
        {0.49, 0},
        {0.0, 0},
        {2147483647.4, 2147483647},
        {-2147483648.4, std::numeric_limits<int32_t>::min()},
        {1e10, std::numeric_limits<int32_t>::max()},
        {-1e10, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {nan, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_int(c.value), c.expected) << c.value;
}

TEST(Rounding, RoundToDecimals) {
    // For 3.14159 and 2 decimals the scaled value 314.159 rounds to 314 and gives 3.14. A negative
    // number of decimals, or a scale too large for a double such as 10^400, returns the value as
    // it came.
    struct {
        double value;
        int32_t decimals;
        double expected;
    } cases[] = {
        {3.14159, 2, 3.14},
        {1.005, 2, 1.0},  // 1.005 * 100 is just below 100.5
        {1.005, -1, 1.005},
        {2.5, 0, 3.0},
        {-2.5, 0, -3.0},
        {-3.14159, 3, -3.142},
        {5e9, 0, 5e9},                       // beyond 32 bits: not saturated
        {1e12 + 0.125, 2, 1e12 + 0.13},      // scaled value beyond 32 bits
        {1.23456789012, 10, 1.2345678901},   // scale beyond 32 bits
        {0.5, 400, 0.5},                     // scale beyond any double
    };
    // The comparison allows a few units in the last place, since scaling back need not hit the
    // literal exactly.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(round_to_decimals(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
    // Kept out of the table because NaN does not compare equal even to itself.
    EXPECT_TRUE(std::isnan(round_to_decimals(std::numeric_limits<double>::quiet_NaN(), 2)));
}

}  // namespace
