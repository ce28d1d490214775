// The host always ends in the state the forwarders sent: a host that polls
// slower than reports arrive, a stop, a kill and a restart, a forwarder
// sending garbage, and what a careless box manager leaves in the control
// files and at the log path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

constexpr int kKeyboard = 0;
constexpr int kMouse = 1;
const Bytes kKeyboardZero(8, 0);
const Bytes kMouseZero(5, 0);

bool holds_report(const std::vector<testbed::GadgetReport>& reports, const Bytes& bytes) {
    return std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.bytes == bytes; });
}

// The port file written with the usual port: the feeder listens, and a
// key from a forwarder reaches the host. The forwarder, or nullptr.
std::unique_ptr<Forwarder> served_on_the_usual_port(Feeder& feeder) {
    if (!feeder.box().write_file("/tmp/.vhid_port", "5000\n") || !feeder.wait_listening(Feeder::kPort, Millis(3000))) {
        ADD_FAILURE() << "not listening on the usual port";
        return nullptr;
    }
    auto forwarder = std::make_unique<Forwarder>(feeder.box(), "127.0.0.1");
    if (!forwarder->connected()) {
        ADD_FAILURE() << "no connection";
        return nullptr;
    }
    forwarder->send_frame(MSG_KEYBOARD, {0x04});
    EXPECT_TRUE(holds_report(feeder.devices().take_reports(kKeyboard, 2, Millis(2000)), Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
    return forwarder;
}

// 1000 Hz mouse for ten seconds and a key tapped every 100 ms, against a
// host that polls each function every 8 ms (or every 1 ms): all motion and every
// key transition arrive, the flood's last report within two polls, and
// keys are never held behind the mouse.
class FeederSlowHost : public ::testing::TestWithParam<int> {};

TEST_P(FeederSlowHost, FloodAgainstAPollingHostLosesNothing) {
    const int interval_us = GetParam();
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    ASSERT_TRUE(feeder->devices().set_host_poll_interval(kKeyboard, std::chrono::microseconds(interval_us)));
    ASSERT_TRUE(feeder->devices().set_host_poll_interval(kMouse, std::chrono::microseconds(interval_us)));
    Forwarder mouse(feeder->box(), "127.0.0.1");
    Forwarder keys(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(mouse.connected());
    ASSERT_TRUE(keys.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));

    std::atomic<bool> flooding{true};
    std::vector<int64_t> key_sent;
    std::thread typist([&] {
        int n = 0;
        while (flooding) {
            keys.send_frame(MSG_KEYBOARD, {uint8_t(n % 2 == 0 ? 0x04 + (n / 2) % 20 : 0)});
            key_sent.push_back(monotonic_usec());
            ++n;
            std::this_thread::sleep_for(Millis(100));
        }
    });
    int sent = 0;
    int64_t last_sent_us = 0;
    struct timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (; sent < 10000; ++sent) {
        mouse.send_frame(MSG_MOUSE, {0x00, 0x02, 0xFF});
        last_sent_us = monotonic_usec();
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    flooding = false;
    typist.join();

    // All motion: 2 right and 1 up per frame.
    int64_t x = 0, y = 0;
    int64_t last_received_us = 0;
    std::vector<testbed::GadgetReport> reports;
    testsupport::wait_until(
        [&] {
            for (auto& r : feeder->devices().take_reports(kMouse, 0, Millis(0))) {
                x += int8_t(r.bytes[1]);
                y += int8_t(r.bytes[2]);
                last_received_us = r.t_us;
                reports.push_back(std::move(r));
            }
            return x >= 2 * sent;
        },
        Millis(3000));
    EXPECT_EQ(x, 2 * sent);
    EXPECT_EQ(y, -sent);
    EXPECT_LE(reports.size(), size_t(sent)) << "merged while the host did not poll";
    EXPECT_GE(reports.size(), size_t(sent) / 10) << "about one report per poll";
    // Two polls, and room for the scheduling of a loaded, sanitized test
    // run; a feeder that served one report per poll would be seconds behind
    // by now. The benchmark measures the real figure.
    EXPECT_LE(last_received_us - last_sent_us, 2 * interval_us + 250000) << "last event within two polls";

    // Every key transition, in order, each one soon.
    auto key_reports = feeder->devices().take_reports(kKeyboard, key_sent.size(), Millis(2000));
    ASSERT_EQ(key_reports.size(), key_sent.size());
    int64_t worst = 0;
    for (size_t i = 0; i < key_sent.size(); ++i) {
        EXPECT_EQ(key_reports[i].bytes[2], i % 2 == 0 ? 0x04 + (i / 2) % 20 : 0) << i;
        worst = std::max(worst, key_reports[i].t_us - key_sent[i]);
    }
    EXPECT_LT(worst, 250000) << "keys are not held behind the mouse";
    EXPECT_EQ(feeder->log().find("fail to write"), std::string::npos);
}

// A full-speed port (8 ms) and a high-speed one (1 ms).
INSTANTIATE_TEST_SUITE_P(Intervals, FeederSlowHost, ::testing::Values(8000, 1000),
                         [](const auto& info) { return std::to_string(info.param) + "us"; });

// A service stop with a key and a button held leaves neither held on the
// host, and the feeder ends with status 0.
TEST(FeederStop, SigtermReleasesKeyAndButtonAndExitsWithZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto feeder = Feeder::start_listening();
        ASSERT_TRUE(feeder);
        Forwarder forwarder(feeder->box(), "127.0.0.1");
        ASSERT_TRUE(forwarder.connected());
        forwarder.send_frame(MSG_KEYBOARD, {0x04});
        forwarder.send_frame(MSG_MOUSE, {0x01});
        ASSERT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(2000)).size(), 1u);
        ASSERT_EQ(feeder->devices().take_reports(kMouse, 1, Millis(2000)).size(), 1u);

        int64_t asked = monotonic_usec();
        int status = feeder->stop(sig);
        EXPECT_LT(monotonic_usec() - asked, 1000000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(holds_report(feeder->devices().take_reports(kKeyboard, 1, Millis(1000)), kKeyboardZero));
        EXPECT_TRUE(holds_report(feeder->devices().take_reports(kMouse, 1, Millis(1000)), kMouseZero));
        EXPECT_TRUE(forwarder.wait_closed(Millis(2000)));
    }
}

// A host asleep on the mouse (it never polls) costs the stop a bounded
// wait; the keyboard is still released.
TEST(FeederStop, ASleepingMouseHostBoundsTheWait) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    ASSERT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(2000)).size(), 1u);
    ASSERT_TRUE(feeder->devices().stall_host(kMouse, true));
    forwarder.send_frame(MSG_MOUSE, {0x01});
    forwarder.send_frame(MSG_MOUSE, {0x00, 0x05});
    // A keyboard frame behind them on the same link: once the host has its
    // report, the feeder has taken the mouse frames too, and the stop
    // finds them waiting for the sleeping host.
    forwarder.send_frame(MSG_KEYBOARD, {0x04, 0x05});
    ASSERT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(2000)).size(), 1u);

    int64_t asked = monotonic_usec();
    int status = feeder->stop(SIGTERM);
    int64_t took = monotonic_usec() - asked;
    EXPECT_LT(took, 1000000);
    EXPECT_GE(took, 250000) << "it waited for the host to take the release";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(holds_report(feeder->devices().take_reports(kKeyboard, 1, Millis(1000)), kKeyboardZero));
    EXPECT_NE(feeder->log().find("host did not take the releases within"), std::string::npos);
}

// A stop while a full-speed host (8 ms) is still taking a burst of kept
// states: the releases do not wait behind them, so the host ends with
// nothing held well within the stop's wait.
TEST(FeederStop, ReleasesGoBeforeTheReportsStillKept) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    for (int gadget : {kKeyboard, kMouse}) {
        ASSERT_TRUE(feeder->devices().set_host_poll_interval(gadget, std::chrono::microseconds(8000)));
    }
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    // 120 keyboard states and 60 button states, each different from the
    // one before, in one read: about a second and half a second of the
    // host's polls. A and both buttons are held at the end.
    Bytes burst;
    for (int i = 0; i < 120; ++i) {
        Bytes keys = i % 2 == 0 ? Bytes{0x04, 0x05} : Bytes{0x04};
        Bytes frame = frame_bytes(MSG_KEYBOARD, keys);
        burst.insert(burst.end(), frame.begin(), frame.end());
        if (i % 2 == 0) {
            frame = frame_bytes(MSG_MOUSE, {uint8_t(i % 4 == 0 ? 0x01 : 0x03)});
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
    }
    ASSERT_TRUE(forwarder.send(burst));
    ASSERT_GE(feeder->devices().take_reports(kKeyboard, 3, Millis(2000)).size(), 3u);

    int status = feeder->stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The last report written may still wait for the host's next poll.
    for (int gadget : {kKeyboard, kMouse}) {
        SCOPED_TRACE(gadget);
        const Bytes& zero = gadget == kKeyboard ? kKeyboardZero : kMouseZero;
        std::vector<testbed::GadgetReport> got;
        wait_until(
            [&] {
                for (auto& r : feeder->devices().take_reports(gadget, 0, Millis(0))) got.push_back(std::move(r));
                return !got.empty() && got.back().bytes == zero;
            },
            Millis(1000));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().bytes, zero) << hex(got.back().bytes) << " left held";
    }
    EXPECT_EQ(feeder->log().find("host did not take the releases"), std::string::npos);
}

// One forwarder sends the same key list over and over, faster than a
// full-speed host polls: a state the host will be given anyway is not
// kept again, so another forwarder's keys do not wait behind seconds of
// repeats, and the merged states stay exact.
TEST(FeederRepeatedState, AFloodOfOneListDoesNotHoldBackAnotherForwardersKeys) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    ASSERT_TRUE(feeder->devices().set_host_poll_interval(kKeyboard, std::chrono::microseconds(8000)));
    Forwarder flood(feeder->box(), "127.0.0.1");
    Forwarder typist(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(flood.connected());
    ASSERT_TRUE(typist.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
    Bytes burst;
    for (int i = 0; i < 600; ++i) {
        Bytes frame = frame_bytes(MSG_KEYBOARD, {0x04});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(flood.send(burst));
    // The feeder has read the flood's first part (a pass reads 187 frames).
    ASSERT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(2000)).size(), 1u);

    int64_t sent = monotonic_usec();
    ASSERT_TRUE(typist.send_frame(MSG_KEYBOARD, {0x05}));
    ASSERT_TRUE(typist.send_frame(MSG_KEYBOARD, {}));
    std::vector<testbed::GadgetReport> got;
    const Bytes both = {0, 0, 0x04, 0x05, 0, 0, 0, 0};
    const Bytes a_only = {0, 0, 0x04, 0, 0, 0, 0, 0};
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& r : feeder->devices().take_reports(kKeyboard, 0, Millis(0))) got.push_back(std::move(r));
            return holds_report(got, both) && got.back().bytes == a_only;
        },
        Millis(4000)))
        << got.size() << " reports";
    auto press = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r.bytes == both; });
    EXPECT_LT(press->t_us - sent, 300000) << "the key waited behind the repeats";
    // A is held throughout: no report lets it go.
    for (const auto& r : got) EXPECT_EQ(r.bytes[2], 0x04) << hex(r.bytes);
}

// A feeder killed while a key is held (a crash, an OOM kill): the next
// instance lets the key go as soon as it has opened the gadgets.
TEST(FeederRestart, KeyHeldByAKilledFeederIsReleasedAtTheNextStart) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    {
        Forwarder forwarder(feeder->box(), "127.0.0.1");
        ASSERT_TRUE(forwarder.connected());
        forwarder.send_frame(MSG_KEYBOARD, {0x04});
        auto pressed = feeder->devices().take_reports(kKeyboard, 1, Millis(2000));
        ASSERT_EQ(pressed.size(), 1u);
        EXPECT_EQ(pressed[0].bytes, (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
        int status = feeder->stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(500)).size(), 0u) << "nothing let the key go";

    ASSERT_TRUE(feeder->restart());
    int64_t restarted = monotonic_usec();
    // At once, not after the start pause: the host repeats a held key.
    auto released = feeder->devices().take_reports(kKeyboard, 1, Millis(3000));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].bytes, kKeyboardZero);
    EXPECT_LT(released[0].t_us - restarted, 1500000);
    EXPECT_TRUE(holds_report(feeder->devices().take_reports(kMouse, 1, Millis(1000)), kMouseZero));
    // From then on the skip rule holds: an idle forwarder's zeros are not sent.
    ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Feeder::kStartPause + Millis(3000)));
    Forwarder idle(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(idle.connected());
    idle.send_frame(MSG_KEYBOARD);
    EXPECT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(500)).size(), 0u);
}

// Anything but a number from 1 to 65535 in the port file is no port:
// logged once, never bound, read again at the next poll.
TEST(FeederPort, TextsThatAreNoPortAreNeverBound) {
    Feeder::Options options;
    options.port_file = "-1";
    auto feeder = Feeder::start(options);
    ASSERT_TRUE(feeder);
    struct Refused {
        const char* text;
        uint16_t wrongly;   // what a careless parse would listen on
    };
    const Refused texts[] = {{"-1", 65535}, {"0", 0}, {"0x1F90", 0}, {"99999999999", 59391}, {"70000", 4464}};
    bool first = true;
    for (const Refused& r : texts) {
        SCOPED_TRACE(r.text);
        if (!first) {
            ASSERT_TRUE(feeder->box().write_file("/tmp/.vhid_port", std::string(r.text) + "\n"));
        }
        std::string line = std::string("no port in /tmp/.vhid_port: [") + r.text + "]\n";
        ASSERT_TRUE(feeder->wait_log(line, first ? Feeder::kStartPause + Millis(4000) : Millis(3000)));
        first = false;
        std::this_thread::sleep_for(Millis(2200));   // two more polls
        std::string log = feeder->log();
        EXPECT_EQ(count_of(log, line), 1u);
        if (r.wrongly != 0) {
            EXPECT_FALSE(feeder->listening(r.wrongly));
        }
        EXPECT_FALSE(feeder->listening(Feeder::kPort));
        EXPECT_EQ(log.find("bind"), std::string::npos);
        EXPECT_EQ(log.find("no listener on port"), std::string::npos);
    }
    auto forwarder = served_on_the_usual_port(*feeder);
    ASSERT_TRUE(forwarder);
}

// A forwarder sending random bytes for ten seconds (reconnecting whenever
// it is dropped) costs a bounded amount of log and CPU, and the partner's
// keys are delivered all the while.
TEST(FeederGarbage, TenSecondsOfRandomBytesCostLittleLogAndCpu) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    // History an operator needs: it must survive the garbage.
    Forwarder early(feeder->box(), "127.0.0.3");
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(feeder->wait_log("connected from host 127.0.0.3", Millis(2000)));
    early.close_now();
    Forwarder partner(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(partner.connected());
    ASSERT_TRUE(feeder->wait_log("connected from host 127.0.0.2", Millis(2000)));
    size_t log_before = feeder->log().size();
    long cpu_before = feeder->cpu_ticks();
    int64_t started = monotonic_usec();

    std::atomic<bool> running{true};
    std::atomic<int> connections{0};
    std::thread garbage([&] {
        std::mt19937 random(14);
        while (running) {
            Forwarder sender(feeder->box(), "127.0.0.1");
            if (!sender.connected()) {
                std::this_thread::sleep_for(Millis(100));
                continue;
            }
            ++connections;
            while (running && !sender.closed_by_feeder()) {
                Bytes bytes(512);
                for (uint8_t& b : bytes) b = uint8_t(random() % 0xF0);   // never the frame start's FF or FA
                sender.send(bytes);
                std::this_thread::sleep_for(Millis(10));
            }
        }
    });
    int taps = 0;
    while (monotonic_usec() - started < 10000000) {
        partner.send_frame(MSG_KEYBOARD, {uint8_t(taps % 2 == 0 ? 0x04 : 0)});
        ++taps;
        std::this_thread::sleep_for(Millis(250));
    }
    running = false;
    garbage.join();
    long cpu_used = feeder->cpu_ticks() - cpu_before;
    double seconds = double(monotonic_usec() - started) / 1e6;

    auto reports = feeder->devices().take_reports(kKeyboard, size_t(taps), Millis(2000));
    EXPECT_EQ(reports.size(), size_t(taps)) << "the partner's keys are delivered";
    EXPECT_GE(connections.load(), 2);
    std::string log = feeder->log();
    EXPECT_NE(log.find("connected from host 127.0.0.3"), std::string::npos) << "history rotated away";
    EXPECT_LT(log.size() - log_before, size_t(64 * 1024));
    EXPECT_LE(count_of(log, "cannot find startOfMessage\n"), size_t(2 * connections.load()));
    double share = double(cpu_used) / double(sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(share, 0.10) << "CPU share of one core, gzip included";
    RecordProperty("cpu_share_percent", std::to_string(int(share * 100)));
}

// What a careless box manager leaves where a control file or the log
// belongs: nothing hangs, and everything is served again once fixed.
struct OddFile {
    const char* what;
    const char* make;   // shell command making the odd file at $F
};

const OddFile kOddFiles[] = {
    {"fifo", "mkfifo $F"},
    {"directory", "mkdir $F"},
    {"device", "mknod $F c 1 5"},
};

class FeederOddFiles : public ::testing::TestWithParam<OddFile> {};

TEST_P(FeederOddFiles, ControlFilesAndLogPathDoNotHangTheFeeder) {
    Feeder::Options options;
    options.port_file = "";
    auto feeder = Feeder::start(options);
    ASSERT_TRUE(feeder);
    const std::string make = GetParam().make;
    auto odd = [&](const std::string& path) {
        return feeder->box().run("rm -rf " + path + "; F=" + path + "; " + make) == 0;
    };
    ASSERT_TRUE(odd("/tmp/.vhid_port"));
    ASSERT_TRUE(odd("/tmp/.vhid_filtering_rx"));
    ASSERT_TRUE(feeder->wait_log("hostfeed(Encoder)", Millis(2000)));
    // The log path turns odd before the first poll.
    ASSERT_TRUE(odd("/var/log/hostfeed.log"));
    std::this_thread::sleep_for(Feeder::kStartPause + Millis(2500));
    EXPECT_TRUE(feeder->running());
    EXPECT_FALSE(feeder->listening(Feeder::kPort));

    // The port file fixed: the feeder listens and serves, logging nowhere.
    ASSERT_TRUE(feeder->box().run("rm -rf /tmp/.vhid_port") == 0);
    auto forwarder = served_on_the_usual_port(*feeder);
    ASSERT_TRUE(forwarder);

    // The log fixed: the next lines land in it.
    ASSERT_TRUE(feeder->box().run("rm -rf /var/log/hostfeed.log") == 0);
    forwarder->close_now();
    EXPECT_TRUE(feeder->wait_log("close connection to 127.0.0.1", Millis(3000)));
    // Filtering read from a fixed file: on.
    ASSERT_TRUE(feeder->box().run("rm -rf /tmp/.vhid_filtering_rx") == 0);
    ASSERT_TRUE(feeder->box().write_file("/tmp/.partner_ip", "127.0.0.2\n"));
    ASSERT_TRUE(feeder->box().write_file("/tmp/.vhid_filtering_rx", "On\n"));
    EXPECT_TRUE(feeder->wait_log("partner_ip changed [] => [127.0.0.2]", Millis(3000)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FeederOddFiles, ::testing::ValuesIn(kOddFiles),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
