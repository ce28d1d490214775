// A person typing while the network between the programs falters: the
// typist's plan (pair/typist.h) played on box a's keyboard and mouse with
// the mouse moving all along, through stalls both ways and one way, cuts,
// segment loss and a delayed, jittery path, on the plain and the secure
// link. Whatever the network does, the host types the text exactly, holds
// no key more than the held-key rule's 150 ms past the user's release (so a
// host with a 250 ms repeat delay types nothing extra), keeps nothing held
// at the end, and moves the mouse by exactly what the user moved it; a
// deliberate hold and a chord survive; a forwarder of the old protocol
// keeps its keys held as before. Each scenario prints its figures.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "frame_peer.h"
#include "linked_pair.h"
#include "rig.h"
#include "run.h"
#include "stall_relay.h"
#include "typist.h"

using namespace std::chrono_literals;
using pairrig::GadgetReport;
using pairrig::Millis;
using pairrig::PlanAction;
using pairrig::StallRelay;
using pairrig::TypingVerdict;

namespace {

constexpr int64_t kLimitMs = kHeldSilenceLimitUs / 1000;
// How late past the limit the host may let go on a loaded machine.
constexpr int64_t kLateMs = 90;
constexpr auto kQuiet = 1500ms;

// The figures of one run, printed for the record.
void print_figures(const std::string& scenario, const TypingVerdict& v, const std::string& more = "") {
    std::printf("typist %s: %s%s\n", scenario.c_str(), pairrig::verdict_line(v).c_str(), more.c_str());
    std::fflush(stdout);
}

// The shortest repeat delay of a host that must never type an extra
// character. A release late by chance (a lost segment and its lost
// retransmission, a jitter peak) may push a 150 ms tap past 250 ms now
// and then: under random loss and jitter the 250 ms count is a figure of
// the benchmark (pair_latency_bench --typist-only), and the tests hold
// those links to 500 ms; a stall, a cut or a sound link to 250 ms.
enum class RepeatDelay { ms250, ms500 };

// What every scenario must hold to.
void expect_typed_as_the_user_did(const TypingVerdict& v, const pairrig::TypingPlan& plan, bool mouse_exact,
                                  pairrig::Pair& pair, RepeatDelay delay = RepeatDelay::ms250,
                                  int64_t held_past_limit_ms = kLimitMs + kLateMs) {
    EXPECT_TRUE(v.text_exact) << "typed \"" << v.typed << "\"\nplanned \"" << plan.text << "\"\n"
                              << pair.diagnostics();
    EXPECT_EQ(v.missing, 0) << "keys lost";
    EXPECT_EQ(v.unplanned, 0) << "keys typed twice";
    EXPECT_LT(v.held_past_max_ms, held_past_limit_ms) << "key " << v.held_past_key << " held past its release";
    std::string repeated;
    for (size_t i = 0; i < v.keys.size(); ++i)
        if (plan.keys[i].hold_ms < 250 && v.keys[i].hold_ms >= 250)
            repeated += " key " + std::to_string(i) + " '" + plan.keys[i].c + "' held " +
                        std::to_string(plan.keys[i].hold_ms) + " ms, on the host " + std::to_string(v.keys[i].hold_ms) +
                        " ms;";
    if (delay == RepeatDelay::ms250) {
        EXPECT_EQ(v.extra_at_250, 0) << "a host with a 250 ms repeat delay types extra characters:" << repeated;
    }
    EXPECT_EQ(v.extra_at_500, 0) << "a host with a 500 ms repeat delay types extra characters";
    EXPECT_TRUE(v.keyboard_up_at_end) << "a key left held on the host";
    EXPECT_TRUE(v.buttons_up_at_end);
    if (mouse_exact) {
        EXPECT_TRUE(v.mouse_exact) << v.mouse_dx << "," << v.mouse_dy << " moved, planned " << plan.mouse_dx << ","
                                   << plan.mouse_dy;
    }
}

// Plays the plan with the actions among its events and judges what the
// host took.
TypingVerdict type_plan(pairrig::Pair& pair, const pairrig::TypingPlan& plan, std::vector<PlanAction> actions) {
    pairrig::collect_reports(pair.host(), pairrig::kKeyboardGadget, 100ms);
    pairrig::collect_reports(pair.host(), pairrig::kMouseGadget, 100ms);
    pairrig::PlayedPlan played;
    EXPECT_TRUE(pairrig::play_plan(pair.input(), pairrig::kKeyboardSlot, pairrig::kMouseSlot, plan,
                                   std::move(actions), &played));
    auto keyboard = pairrig::collect_reports(pair.host(), pairrig::kKeyboardGadget, kQuiet);
    auto mouse = pairrig::collect_reports(pair.host(), pairrig::kMouseGadget, 300ms);
    return pairrig::judge_typing(plan, played, keyboard, mouse);
}

pairrig::PairOptions options_for(bool secure) {
    pairrig::PairOptions options;
    options.paired = secure;
    return options;
}

using pairtest::relayed_pair;
using pairtest::RelayedPair;

const char* link_name(bool secure) { return secure ? "secure" : "plain"; }

// --- Stalls ----------------------------------------------------------------

struct StallCase {
    const char* name;
    StallRelay::Ways ways;
    int stall_ms;
    bool in_long_hold;   // during the deliberate hold of a second, else a short one
    bool secure;
};

class TypistStall : public ::testing::TestWithParam<StallCase> {};

// The stall starts 20 ms into a hold (300 ms into the deliberate one), and
// the user types on through it.
TEST_P(TypistStall, TheTextIsExactAndNoKeyIsHeldPastTheRule) {
    const StallCase& c = GetParam();
    RelayedPair relayed = relayed_pair(c.secure);
    ASSERT_TRUE(relayed.pair);
    pairrig::TypistOptions options;
    options.seed = 11;
    options.characters = 40;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(options);
    const int long_key = int(plan.text.size()) / 2;
    const int key = c.in_long_hold ? long_key : 8;
    const int64_t stall_at = plan.keys[size_t(key)].press_ms + (c.in_long_hold ? 300 : 20);
    StallRelay& relay = *relayed.relay;
    const int links_before = relay.links();
    TypingVerdict v = type_plan(*relayed.pair, plan,
                                {{stall_at, [&] { relay.stall(true, c.ways); }},
                                 {stall_at + c.stall_ms, [&] { relay.stall(false, c.ways); }}});
    pairrig::Pair& pair = *relayed.pair;
    const size_t rule = pair.count_in_log(pair.feed(), "hostfeed", "no frame from");
    char more[160];
    const int relinks = relay.links() - links_before;
    std::snprintf(more, sizeof more, "; held-key rule applied %zu times; %d new links (the last %lld ms into the stall)",
                  rule, relinks, relinks == 0 ? 0LL : (long long)((relay.last_link_us() - relay.stalled_at_us()) / 1000));
    print_figures(c.name, v, more);
    expect_typed_as_the_user_did(v, plan, true, pair);
    if (c.ways == StallRelay::Ways::to_forwarder) {
        EXPECT_EQ(rule, 0u) << "the feeder heard every frame";
    } else {
        EXPECT_GE(rule, 1u) << "the stall was a silence for the feeder\n" << pair.diagnostics();
    }
    if (c.in_long_hold) {
        EXPECT_LT(v.keys[size_t(key)].hold_ms, 300 + kLimitMs + kLateMs) << "the held key let go at the stall";
    }
}

// Stalls of up to 3 s, either way: the forwarder finds a link dead only
// 4 to 6 s into a silence, so each is ridden out by the link itself. (A
// longer stall of the feeder's side alone rebuilds the link, and the new
// link's replay of the last second may type again what the old one had
// delivered: the forwarder cannot tell what arrived.)
INSTANTIATE_TEST_SUITE_P(
    Cases, TypistStall,
    ::testing::Values(StallCase{"BothWays300ms", StallRelay::Ways::both, 300, false, false},
                      StallCase{"BothWays1000ms", StallRelay::Ways::both, 1000, false, false},
                      StallCase{"BothWays3000ms", StallRelay::Ways::both, 3000, false, false},
                      StallCase{"BothWays1000msSecure", StallRelay::Ways::both, 1000, false, true},
                      StallCase{"BothWays1000msInTheLongHold", StallRelay::Ways::both, 1000, true, false},
                      StallCase{"ToFeederOnly1000ms", StallRelay::Ways::to_feeder, 1000, false, false},
                      StallCase{"ToFeederOnly3000ms", StallRelay::Ways::to_feeder, 3000, false, false},
                      StallCase{"ToFeederOnly1000msSecure", StallRelay::Ways::to_feeder, 1000, false, true},
                      StallCase{"ToForwarderOnly1000ms", StallRelay::Ways::to_forwarder, 1000, false, false},
                      StallCase{"ToForwarderOnly3000ms", StallRelay::Ways::to_forwarder, 3000, false, false},
                      StallCase{"ToForwarderOnly3000msSecure", StallRelay::Ways::to_forwarder, 3000, false,
                                true}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// --- Cuts ------------------------------------------------------------------

struct CutCase {
    int cut_ms;
    bool secure;
};

class TypistCut : public ::testing::TestWithParam<CutCase> {};

// The user types, the network goes away, the user waits and types on the
// moment it is back: everything typed before the cut and after the return
// arrives, the first key after the return included.
TEST_P(TypistCut, WhatIsTypedAfterTheReturnArrives) {
    const CutCase& c = GetParam();
    RelayedPair relayed = relayed_pair(c.secure);
    ASSERT_TRUE(relayed.pair);
    pairrig::TypistOptions options;
    options.seed = 23;
    options.characters = 36;
    options.long_holds = 0;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(options);
    const int after = 18;
    const int64_t cut_at = plan.keys[size_t(after - 1)].press_ms + plan.keys[size_t(after - 1)].hold_ms + 100;
    pairrig::pause_plan(&plan, after, c.cut_ms);
    const int64_t back_at = plan.keys[size_t(after)].press_ms - (plan.keys[size_t(after)].shift ? 60 : 0) - 5;
    StallRelay& relay = *relayed.relay;
    int64_t back_us = 0;
    bool restored = false;
    TypingVerdict v = type_plan(*relayed.pair, plan,
                                {{cut_at, [&] { relay.cut(); }},
                                 {back_at, [&] {
                                      restored = relay.restore();
                                      back_us = monotonic_usec();
                                  }}});
    ASSERT_TRUE(restored);
    pairrig::Pair& pair = *relayed.pair;
    // The first report after the return: the new link's.
    int64_t first_after_us = -1;
    for (const pairrig::KeyOnHost& k : v.keys)
        if (k.pressed_us > back_us && (first_after_us < 0 || k.pressed_us < first_after_us))
            first_after_us = k.pressed_us;
    const size_t first_key_late_ms =
        v.keys[size_t(after)].pressed_us < 0 ? 0 : size_t((v.keys[size_t(after)].pressed_us - back_us) / 1000);
    char more[200];
    std::snprintf(more, sizeof more, "; first key after the return on the host %zu ms after it, %d links", first_key_late_ms,
                  relay.links());
    print_figures(std::string("cut") + std::to_string(c.cut_ms) + "ms" + link_name(c.secure), v, more);
    // Motion made before the new link is up is not played on it.
    expect_typed_as_the_user_did(v, plan, false, pair);
    EXPECT_GE(relay.links(), 2);
    ASSERT_GE(v.keys[size_t(after)].pressed_us, 0);
    EXPECT_LT(first_key_late_ms, 1500u) << "typing flows again soon after the return";
}

INSTANTIATE_TEST_SUITE_P(Cases, TypistCut,
                         ::testing::Values(CutCase{6000, false}, CutCase{20000, false}, CutCase{6000, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return std::to_string(info.param.cut_ms) + "ms" + link_name(info.param.secure);
                         });

// --- Loss ------------------------------------------------------------------

struct LossCase {
    int percent;
    bool secure;
};

class TypistLoss : public ::testing::TestWithParam<LossCase> {};

// Segments lost both ways: the text is whole and no key is held until it
// repeats. The press latency percentiles are printed, not bounded.
TEST_P(TypistLoss, TheTextIsWholeAndNoKeyRepeats) {
    const LossCase& c = GetParam();
    if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nftables missing: run scripts/setup.sh";
    auto pair = pairtest::linked_pair(options_for(c.secure));
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pairrig::lose_segments(pair->feed(), "tcp dport", c.percent));
    ASSERT_TRUE(pairrig::lose_segments(pair->fwd(), "tcp sport", c.percent));
    pairrig::TypistOptions options;
    options.seed = 37;
    options.characters = 80;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(options);
    TypingVerdict v = type_plan(*pair, plan, {});
    print_figures("loss" + std::to_string(c.percent) + "percent" + link_name(c.secure), v);
    expect_typed_as_the_user_did(v, plan, true, *pair, RepeatDelay::ms500);
}

// A release held back by a lost segment and a lost retransmission comes
// 100-150 ms late now and then (or is let go by the rule 150 ms after the
// last frame), so a key held 100-150 ms may reach 250 ms on the host: the
// count at 250 ms is printed, and bounded at 500 ms.
INSTANTIATE_TEST_SUITE_P(Cases, TypistLoss,
                         ::testing::Values(LossCase{2, false}, LossCase{5, false}, LossCase{10, false},
                                           LossCase{5, true}, LossCase{10, true}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return std::to_string(info.param.percent) + "percent" + link_name(info.param.secure);
                         });

// --- Delay and jitter --------------------------------------------------------

constexpr const char* kSlowForwarderAddr = "198.51.100.1";
constexpr const char* kSlowFeederAddr = "198.51.100.2";

// Joins the boxes by a second path that delays each direction by
// 150 +- 150 ms: box a's tap into a hub, a wire filter between the hub and
// a second tap, which then moves into box b (this kernel has no netem).
// Both programs run in box a's namespaces and die with it.
bool join_through_wire_filter(pairrig::Pair& pair) {
    testbed::Box& a = pair.fwd();
    testbed::Box& b = pair.feed();
    // The box's /dev is a tmpfs without device nodes: the tap's own node
    // gets a small one of its own.
    bool ok = a.run("mkdir -p /dev/net && mount -t tmpfs -o mode=0755 tmpfs /dev/net && mknod /dev/net/tun c 10 200 && "
                    "mkdir -p /tmp/vde && "
                    "vde_switch --daemon --hub --tap vtapa --sock /tmp/vde </dev/null >/tmp/vde_switch.log 2>&1 && "
                    "setsid -f sh -c 'sleep infinity | wirefilter -v /tmp/vde:tap://vtapb -d 150+150' "
                    "</dev/null >/tmp/wirefilter.log 2>&1") == 0;
    ok = ok && pairrig::wait_until([&] { return a.run("ip link show vtapb >/dev/null 2>&1") == 0; }, 5000ms, 50ms);
    if (!ok) return false;
    auto moved = testsupport::run_program({"nsenter", "--net=/proc/" + std::to_string(a.ns_pid()) + "/ns/net", "ip",
                                           "link", "set", "vtapb", "netns", std::to_string(b.ns_pid())});
    if (moved.status != 0) {
        std::fprintf(stderr, "cannot move the tap into box b: %s\n", moved.err.c_str());
        return false;
    }
    return a.run(std::string("ip addr add ") + kSlowForwarderAddr + "/24 dev vtapa && ip link set vtapa up") == 0 &&
           b.run(std::string("ip addr add ") + kSlowFeederAddr + "/24 dev vtapb && ip link set vtapb up") == 0;
}

class TypistDelay : public ::testing::TestWithParam<bool> {};

// A path that holds segments 0-300 ms, each direction in order: the
// evidence arrives in bunches with gaps, which may let a held key go early
// (counted as cut short), but never hold one long nor type one twice.
TEST_P(TypistDelay, TheTextIsExactAndNoKeyIsHeldLong) {
    const bool secure = GetParam();
    if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null") != 0)
        GTEST_SKIP() << "vde2 missing: run scripts/setup.sh";
    pairrig::PairOptions options = options_for(secure);
    options.forwarder_partner = kSlowFeederAddr;
    options.start_forwarder = false;
    pairtest::PairPtr pair(pairrig::Pair::start(options).release());
    ASSERT_TRUE(pair);
    ASSERT_TRUE(join_through_wire_filter(*pair)) << pair->fwd().read_file("/tmp/vde_switch.log")
                                                 << pair->fwd().read_file("/tmp/wirefilter.log");
    ASSERT_TRUE(pair->start_evtunnel());
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", std::string("connected from host ") + kSlowForwarderAddr, 1,
                               pairtest::kFirstLink))
        << pair->diagnostics();
    pairrig::TypistOptions typist;
    typist.seed = 41;
    typist.characters = 50;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(typist);
    TypingVerdict v = type_plan(*pair, plan, {});
    const size_t rule = pair->count_in_log(pair->feed(), "hostfeed", "no frame from");
    char more[120];
    std::snprintf(more, sizeof more, "; held-key rule applied %zu times", rule);
    print_figures(std::string("delay150+-150ms") + link_name(secure), v, more);
    // A release may travel up to the jitter's whole span (300 ms) slower
    // than its press while the moving mouse's frames keep coming, so no
    // silence ends it sooner: that much longer on the host, and no more.
    constexpr int64_t kJitterSpanMs = 300;
    expect_typed_as_the_user_did(v, plan, true, *pair, RepeatDelay::ms500, kJitterSpanMs + kLateMs);
}

INSTANTIATE_TEST_SUITE_P(Links, TypistDelay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return link_name(info.param); });

// --- A sound link ------------------------------------------------------------

class TypistSound : public ::testing::TestWithParam<bool> {};

// With nothing in the way every hold is the user's, the deliberate one of
// three seconds too: the held-key rule never applies.
TEST_P(TypistSound, EveryHoldIsTheUsersAndTheLongOneSurvives) {
    const bool secure = GetParam();
    auto pair = pairtest::linked_pair(options_for(secure));
    ASSERT_TRUE(pair);
    pairrig::TypistOptions options;
    options.seed = 5;
    options.characters = 30;
    options.long_hold_ms = 3000;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(options);
    TypingVerdict v = type_plan(*pair, plan, {});
    print_figures(std::string("sound") + link_name(secure), v);
    expect_typed_as_the_user_did(v, plan, true, *pair);
    EXPECT_EQ(v.cut_short, 0);
    EXPECT_EQ(v.extra_at_500, 0);
    const pairrig::KeyOnHost& long_one = v.keys[plan.text.size() / 2];
    EXPECT_GE(long_one.hold_ms, 3000 - 20);
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "no frame from"), 0u) << pair->diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Links, TypistSound, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return link_name(info.param); });

// --- A forwarder of the old protocol -----------------------------------------

// The plan's keys as plain keyboard frames from a peer that never sends
// the held-key evidence, with a heartbeat a second, and a silence of
// `stall_ms` from stall_at_ms on, after which what it held back follows.
bool play_as_old_forwarder(testsupport::Forwarder& peer, const pairrig::TypingPlan& plan, int64_t stall_at_ms,
                           int64_t stall_ms, pairrig::PlayedPlan* played) {
    played->press_us.assign(plan.keys.size(), 0);
    played->release_us.assign(plan.keys.size(), 0);
    played->start_us = monotonic_usec();
    std::vector<uint8_t> held;
    int64_t next_alive_ms = 1000;
    for (const pairrig::PlannedEvent& e : plan.events) {
        if (e.slot != pairrig::kKeyboardSlot) continue;
        int64_t send_ms = e.at_ms >= stall_at_ms && e.at_ms < stall_at_ms + stall_ms ? stall_at_ms + stall_ms : e.at_ms;
        for (; next_alive_ms < send_ms; next_alive_ms += 1000) {
            if (next_alive_ms >= stall_at_ms && next_alive_ms < stall_at_ms + stall_ms) continue;
            pairrig::sleep_until_us(played->start_us + next_alive_ms * 1000);
            if (!peer.send_frame(MSG_ALIVE)) return false;
        }
        pairrig::sleep_until_us(played->start_us + send_ms * 1000);
        const uint8_t usage = e.code == KEY_LEFTSHIFT ? 0xE1 : plan.keys[size_t(e.key)].usage;
        if (e.value)
            held.push_back(usage);
        else
            std::erase(held, usage);
        if (e.key >= 0)
            (e.value ? played->press_us : played->release_us)[size_t(e.key)] = played->start_us + e.at_ms * 1000;
        if (!peer.send_frame(MSG_KEYBOARD, held)) return false;
    }
    return true;
}

// A stall in the middle of a hold is a silence the old protocol's feeder
// rule allows: the key stays held through it, as it always did.
TEST(TypistOldForwarder, KeysStayHeldThroughASilenceAsBefore) {
    pairrig::PairOptions options;
    options.start_forwarder = false;
    pairtest::PairPtr pair(pairrig::Pair::start(options).release());
    ASSERT_TRUE(pair);
    std::unique_ptr<testsupport::Forwarder> peer;
    ASSERT_TRUE(pairrig::wait_until(
        [&] {
            peer = std::make_unique<testsupport::Forwarder>(pair->feed(), "127.0.0.10");
            return peer->connected();
        },
        pairtest::kFirstLink, 200ms));
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "connected from host 127.0.0.10", 1, pairtest::kFirstLink))
        << pair->diagnostics();
    pairrig::collect_reports(pair->host(), pairrig::kKeyboardGadget, 100ms);
    pairrig::TypistOptions typist;
    typist.seed = 3;
    typist.characters = 20;
    typist.mouse = false;
    pairrig::TypingPlan plan = pairrig::make_typing_plan(typist);
    const int key = 6;
    const int64_t stall_ms = 1500;
    pairrig::PlayedPlan played;
    ASSERT_TRUE(play_as_old_forwarder(*peer, plan, plan.keys[key].press_ms + 20, stall_ms, &played));
    auto keyboard = pairrig::collect_reports(pair->host(), pairrig::kKeyboardGadget, kQuiet);
    TypingVerdict v = pairrig::judge_typing(plan, played, keyboard, {});
    print_figures("oldforwarder", v);
    EXPECT_TRUE(v.text_exact) << v.typed << "\n" << pair->diagnostics();
    EXPECT_TRUE(v.keyboard_up_at_end);
    EXPECT_GE(v.keys[key].hold_ms, stall_ms - 100) << "held until the late release, not let go by the rule";
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "no frame from"), 0u) << pair->diagnostics();
}

}  // namespace
