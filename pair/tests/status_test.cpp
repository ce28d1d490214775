// boxctl status on the pair: each program's record tells the integrator
// where the road breaks (the link, its key, the connection and what it
// holds, a host that does not poll or sleeps, a program stopped), for a
// person and as JSON; the records are root's, and are not rewritten while
// nothing changes.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "linked_pair.h"
#include "rig.h"
#include "status_record.h"

using namespace std::chrono_literals;
using pairrig::Box;
using pairrig::kKeyboardGadget;
using pairrig::kKeyboardSlot;
using pairrig::Pair;
using pairrig::PairOptions;
using pairtest::linked_pair;
using pairtest::PairPtr;

namespace {

// The records are rewritten at most once a second, a second or so after
// a change; sanitized builds are slower.
constexpr auto kShown = 10s;

struct Status {
    int wait_status = -1;
    std::string out;
};

Status status_of(Pair& pair, Box& box, bool json) {
    Status s;
    s.wait_status = pair.boxctl(box, json ? "status --json" : "status", &s.out);
    return s;
}

// Waits until `boxctl status` (or --json) in the box shows every text.
::testing::AssertionResult shows(Pair& pair, Box& box, const std::vector<std::string>& texts, bool json = false) {
    Status s;
    bool all = pairrig::wait_until(
        [&] {
            s = status_of(pair, box, json);
            for (const std::string& t : texts)
                if (s.out.find(t) == std::string::npos) return false;
            return true;
        },
        kShown);
    if (all) return ::testing::AssertionSuccess();
    std::string wanted;
    for (const std::string& t : texts) wanted += "[" + t + "] ";
    return ::testing::AssertionFailure() << "wanted " << wanted << "\nboxctl status said:\n"
                                         << s.out << "\n" << pair.diagnostics();
}

void press(Pair& pair, uint16_t code, int value) {
    ASSERT_TRUE(pair.input().inject(kKeyboardSlot, {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}}));
}

struct FileIdentity {
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    mode_t mode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity(Box& box, const char* path) {
    struct stat st {};
    FileIdentity id;
    if (stat(box.host_path(path).c_str(), &st) != 0) return id;
    id.ino = st.st_ino;
    id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.mode = st.st_mode & 07777;
    return id;
}

}  // namespace

TEST(StatusPair, ASecurePairShowsEachStateOfTheRoad) {
    auto pair = linked_pair(PairOptions{.paired = true});
    ASSERT_TRUE(pair);

    // The forwarder: a secure link, its key and cipher, its partner.
    EXPECT_TRUE(shows(*pair, pair->fwd(),
                      {"evtunnel: running (pid ", "  link: secure\n", "  key: pair-a\n",
                       "  cipher: TLS_CHACHA20_POLY1305_SHA256\n", "  partner: 192.0.2.2\n", "  port: 5000\n",
                       "  reconnects: 0\n", "  input overruns: 0\n", "last frame from the partner: "}));
    EXPECT_TRUE(shows(*pair, pair->fwd(),
                      {"\"evtunnel\": {\"running\": true", "\"link\": \"secure\"", "\"key\": \"pair-a\"",
                       "\"partner\": \"192.0.2.2\"", "\"port\": 5000"},
                      true));
    // The feeder: the connection with its key, the host configured.
    EXPECT_TRUE(shows(*pair, pair->feed(),
                      {"hostfeed: running (pid ", "  link: secure\n", "  listening: yes\n", "  connections: 1\n",
                       "    address: 192.0.2.1\n", "    key: pair-a\n", "    keys held: none\n",
                       "  controller: testbed_udc.0\n", "  controller state: configured\n",
                       "  functions present: hidg0 hidg1 hidg2\n", "  presses waiting for the host: none\n"}));

    // Root's records in a directory of the programs' own.
    for (const char* path : {kForwarderStatusPath, kFeederStatusPath}) {
        Box& box = std::string(path) == kForwarderStatusPath ? pair->fwd() : pair->feed();
        EXPECT_EQ(identity(box, path).mode, 0600u) << path;
        struct stat dir {};
        ASSERT_EQ(stat(box.host_path(kStatusDirectory).c_str(), &dir), 0);
        EXPECT_EQ(dir.st_mode & 07777, 0750u);
    }
    // The key's name, never the key.
    std::string key = pair->feed().read_file("/etc/evtunnel-hostfeed/pair-a.key").substr(0, 64);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(pair->fwd().read_file(kForwarderStatusPath).find(key), std::string::npos);
    EXPECT_EQ(pair->feed().read_file(kFeederStatusPath).find(key), std::string::npos);

    // A key held on the host shows on its connection, and goes with its release.
    press(*pair, KEY_A, 1);
    EXPECT_TRUE(shows(*pair, pair->feed(), {"    keys held: 04\n"}));
    EXPECT_TRUE(shows(*pair, pair->feed(), {"\"keys\": \"04\""}, true));
    press(*pair, KEY_A, 0);
    EXPECT_TRUE(shows(*pair, pair->feed(), {"    keys held: none\n"}));

    // Nothing changes for five seconds (heartbeats flow both ways): neither
    // record is written again.
    FileIdentity forwarder = identity(pair->fwd(), kForwarderStatusPath);
    FileIdentity feeder = identity(pair->feed(), kFeederStatusPath);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(identity(pair->fwd(), kForwarderStatusPath), forwarder);
    EXPECT_EQ(identity(pair->feed(), kFeederStatusPath), feeder);

    // A host that does not poll: the press waits, reports are kept, the
    // host is asked to wake.
    ASSERT_TRUE(pair->host().stall_host(kKeyboardGadget, true));
    press(*pair, KEY_B, 1);
    press(*pair, KEY_B, 0);
    press(*pair, KEY_C, 1);
    EXPECT_TRUE(shows(*pair, pair->feed(), {"  presses waiting for the host: hidg0\n", "last wake request: "}));
    Status stalled = status_of(*pair, pair->feed(), false);
    EXPECT_EQ(stalled.out.find("  reports kept (keyboard mouse media): 0 0 0\n"), std::string::npos) << stalled.out;
    EXPECT_EQ(stalled.out.find("  wake requests: 0\n"), std::string::npos) << stalled.out;
    EXPECT_TRUE(shows(*pair, pair->feed(), {"\"press_waiting\": \"hidg0\"", "\"last_wake_age_ms\": "}, true));
    press(*pair, KEY_C, 0);
    ASSERT_TRUE(pair->host().stall_host(kKeyboardGadget, false));
    EXPECT_TRUE(shows(*pair, pair->feed(),
                      {"  presses waiting for the host: none\n", "  reports kept (keyboard mouse media): 0 0 0\n"}));

    // The controller's state as the kernel gives it.
    using State = testbed::DeviceClient::ControllerState;
    ASSERT_TRUE(pair->host().set_controller_state(State::suspended));
    EXPECT_TRUE(shows(*pair, pair->feed(), {"  controller state: suspended\n"}));
    ASSERT_TRUE(pair->host().set_controller_state(State::not_attached));
    EXPECT_TRUE(shows(*pair, pair->feed(), {"\"controller_state\": \"not attached\""}, true));
    ASSERT_TRUE(pair->host().set_controller_state(State::configured));

    // The feeder stopped: its record is stale, boxctl says so and fails;
    // the forwarder shows its link lost.
    ASSERT_EQ(pair->feed().stop(const_cast<testbed::Proc&>(pair->hostfeed())), 0);
    Status stopped = status_of(*pair, pair->feed(), false);
    EXPECT_NE(stopped.out.find("hostfeed: not running (its record is of pid "), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.wait_status, 0);
    EXPECT_NE(status_of(*pair, pair->feed(), true).out.find("\"hostfeed\": {\"running\": false, \"record\": \"stale\"}"),
              std::string::npos);
    EXPECT_TRUE(shows(*pair, pair->fwd(), {"  link: connecting\n", "last frame from the partner: "}));
    // Written as the link went, with its last frame's time: how long ago
    // counts on from there.
    Status lost = status_of(*pair, pair->fwd(), false);
    EXPECT_EQ(lost.out.find("last frame from the partner: within"), std::string::npos) << lost.out;
    EXPECT_EQ(lost.out.find("last frame from the partner: never"), std::string::npos) << lost.out;
}

TEST(StatusPair, APlainPairShowsItsLinkInClear) {
    auto pair = linked_pair();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(shows(*pair, pair->fwd(), {"  link: plain\n", "  partner: 192.0.2.2\n"}));
    Status forwarder = status_of(*pair, pair->fwd(), false);
    EXPECT_EQ(forwarder.out.find("  key: "), std::string::npos) << forwarder.out;
    EXPECT_TRUE(shows(*pair, pair->feed(), {"  link: plain\n", "  connections: 1\n", "    address: 192.0.2.1\n"}));
    EXPECT_TRUE(shows(*pair, pair->feed(), {"\"key\": \"\""}, true));
    // Both run in each box's view only of its own program.
    EXPECT_TRUE(shows(*pair, pair->fwd(), {"hostfeed: not running (no record)\n"}));
}

// A feeder that never reaches its loop (no gadget set up) still shows what
// it waits for, rather than passing for a program that does not run.
TEST(StatusPair, AFeederWaitingForItsGadgetSaysSo) {
    auto pair = PairPtr(Pair::start(PairOptions{.start_feeder = false}).release());
    ASSERT_TRUE(pair);
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(pair->host().set_gadget_present(gadget, false));
    ASSERT_TRUE(pair->start_hostfeed());
    EXPECT_TRUE(shows(*pair, pair->feed(), {"hostfeed: running (pid ", "  state: starting\n"}));
    EXPECT_TRUE(shows(*pair, pair->feed(),
                      {"  state: waiting for the gadget\n", "  functions present: none\n", "  listening: no\n"}));
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(pair->host().set_gadget_present(gadget, true));
    ASSERT_TRUE(pair->wait_linked(1, pairtest::kFirstLink)) << pair->diagnostics();
    EXPECT_TRUE(shows(*pair, pair->feed(),
                      {"  state: serving\n", "  functions present: hidg0 hidg1 hidg2\n", "  listening: yes\n"}));
}
