// With the real program: each forwarder owns what it pressed (one that
// goes, or is dropped, lets go of its own holdings only), more than six
// keys roll over, and frames are served as soon as they are whole, also
// next to a forwarder that sends garbage.
#include <gtest/gtest.h>

#include <algorithm>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

constexpr int kKeyboard = 0;
constexpr int kMouse = 1;

const auto kb = keyboard_report;

// Sends a heartbeat on each given forwarder every 400 ms while it lives.
class KeepAlive {
public:
    explicit KeepAlive(std::vector<Forwarder*> forwarders) {
        thread_ = std::thread([this, forwarders] {
            while (!stop_) {
                for (Forwarder* f : forwarders) f->send_frame(MSG_ALIVE);
                for (int i = 0; i < 40 && !stop_; ++i) std::this_thread::sleep_for(Millis(10));
            }
        });
    }
    ~KeepAlive() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The forwarder presses the keys and buttons given and the host has taken
// both reports.
::testing::AssertionResult presses(Feeder& feeder, Forwarder& forwarder, const Bytes& keys, uint8_t buttons) {
    if (!forwarder.connected()) return ::testing::AssertionFailure() << "not connected";
    forwarder.send_frame(MSG_KEYBOARD, keys);
    forwarder.send_frame(MSG_MOUSE, {buttons});
    if (feeder.devices().take_reports(kKeyboard, 1, Millis(2000)).size() != 1u)
        return ::testing::AssertionFailure() << "no keyboard report";
    if (feeder.devices().take_reports(kMouse, 1, Millis(2000)).size() != 1u)
        return ::testing::AssertionFailure() << "no mouse report";
    return ::testing::AssertionSuccess();
}

// One forwarder holds Shift and a button; another, holding a key, falls
// silent and is dropped by the heartbeat: only its key is let go.
TEST(FeederOwners, ADroppedForwarderReleasesOnlyWhatItHeld) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder holder(feeder->box(), "127.0.0.1");
    Forwarder silent(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(silent.connected());
    KeepAlive alive({&holder});
    ASSERT_TRUE(presses(*feeder, holder, {0xE1}, 0x01));
    silent.send_frame(MSG_KEYBOARD, {0x04});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0x02, {0x04})});

    ASSERT_TRUE(silent.wait_closed(Millis(6000)));
    ASSERT_TRUE(feeder->wait_log("disconnect fd=", Millis(2000)));
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0x02, {})})
        << "the dropped one's key goes, Shift stays";
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(feeder->devices().pending_reports(kMouse), 0u) << "the button stays held";
    EXPECT_FALSE(holder.closed_by_feeder());

    holder.send_frame(MSG_KEYBOARD, {});
    holder.send_frame(MSG_MOUSE, {});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))), std::vector<Bytes>{Bytes(8, 0)});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kMouse, 1, Millis(2000))), std::vector<Bytes>{Bytes(5, 0)});
}

// A forwarder rebuilds its link while the old connection lingers, open
// and silent: the new link says what is held now, and the old one's drop
// by the heartbeat later releases nothing the user still holds.
TEST(FeederOwners, AKeyHeldThroughARebuiltLinkStaysHeldWhenTheOldOneIsDropped) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder old_link(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(presses(*feeder, old_link, {0xE1, 0x04}, 0x01));

    Forwarder new_link(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(new_link.connected());
    KeepAlive alive({&new_link});
    new_link.send_frame(MSG_KEYBOARD, {0xE1, 0x04});
    new_link.send_frame(MSG_MOUSE, {0x01});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0x02, {0x04})});

    ASSERT_TRUE(old_link.wait_closed(Millis(6000)));
    ASSERT_TRUE(feeder->wait_log("disconnect fd=", Millis(2000)));
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(feeder->devices().pending_reports(kKeyboard), 0u) << "nothing released";
    const std::vector<Bytes> new_links_buttons = {{0x01, 0, 0, 0, 0}};
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kMouse, 1, Millis(100))), new_links_buttons)
        << "the new link's button report, and no release";

    new_link.send_frame(MSG_KEYBOARD, {0xE1});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))), std::vector<Bytes>{kb(0x02, {})});
    EXPECT_FALSE(new_link.closed_by_feeder());
}

// Two forwarders behind one address (one NAT, a box manager's relay),
// both live: the newer one's mouse motion and typing leave the older one's
// drag and Shift as they are.
TEST(FeederOwners, TwoLiveForwardersBehindOneAddressKeepTheirOwn) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder first(feeder->box(), "127.0.0.1");
    KeepAlive first_alive({&first});
    ASSERT_TRUE(presses(*feeder, first, {0xE1}, 0x01));

    Forwarder second(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(second.connected());
    KeepAlive second_alive({&second});
    second.send_frame(MSG_MOUSE, {0x00, 5});
    second.send_frame(MSG_KEYBOARD, {0x04});
    const std::vector<Bytes> dragging = {{0x01, 5, 0, 0, 0}};
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kMouse, 1, Millis(2000))), dragging) << "the drag goes on";
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0x02, {0x04})})
        << "Shift stays held";

    first.send_frame(MSG_KEYBOARD, {});
    first.send_frame(MSG_MOUSE, {});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0, {0x04})});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kMouse, 1, Millis(2000))), std::vector<Bytes>{Bytes(5, 0)});
    EXPECT_FALSE(first.closed_by_feeder());
    EXPECT_FALSE(second.closed_by_feeder());
}

// A rebuilt link whose old one has fallen silent (a bit longer than the
// takeover bound, well before the heartbeat drops it) takes over with its
// first frames: a key and a button let go during the rebuild are let go
// on the host at once, not when the old connection is dropped.
TEST(FeederOwners, ARebuiltLinkTakesOverFromASilentOldOneAtOnce) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder old_link(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(presses(*feeder, old_link, {0xE1, 0x04}, 0x01));
    // The host has the reports: the old link's last frame has been served.
    int64_t old_last_frame = monotonic_usec();

    Forwarder new_link(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(new_link.connected());
    KeepAlive alive({&new_link});
    // The old link's silence is what this test sets up: 1.7 s, against the
    // 1.5 s bound and the drop's three unanswered heartbeats.
    ASSERT_TRUE(wait_until([&] { return monotonic_usec() - old_last_frame > 1'700'000; }, Millis(3000)));
    new_link.send_frame(MSG_KEYBOARD, {0xE1});
    new_link.send_frame(MSG_MOUSE, {});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))),
              std::vector<Bytes>{kb(0x02, {})});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kMouse, 1, Millis(2000))), std::vector<Bytes>{Bytes(5, 0)});
    EXPECT_EQ(feeder->log().find("disconnect fd="), std::string::npos) << "taken over, not dropped";

    ASSERT_TRUE(old_link.wait_closed(Millis(6000)));
    ASSERT_TRUE(feeder->wait_log("disconnect fd=", Millis(2000)));
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(feeder->devices().pending_reports(kKeyboard), 0u) << "the old one's drop lets nothing go";
    EXPECT_FALSE(new_link.closed_by_feeder());
}

// One address holds at most two places while both are live, so no one
// host fills the table; a newcomer takes the place of one that has gone
// silent past the heartbeat (a rebuilt link), keeping what it held.
TEST(FeederOwners, AnAddressHoldsTwoLivePlacesAndASilentOneGivesWay) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder first(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(first.send_frame(MSG_KEYBOARD, {0xE1}));
    ASSERT_EQ(feeder->devices().take_reports(kKeyboard, 1, Millis(2000)).size(), 1u);
    int64_t first_last_frame = monotonic_usec();
    Forwarder second(feeder->box(), "127.0.0.1");
    KeepAlive second_alive({&second});
    {
        KeepAlive first_alive({&first});
        ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
        Forwarder third(feeder->box(), "127.0.0.1");
        EXPECT_TRUE(third.wait_closed(Millis(2000))) << "a third live place refused";
        EXPECT_TRUE(feeder->wait_log("refused connection from 127.0.0.1: two live connections from it already",
                                     Millis(2000)));
        first_last_frame = monotonic_usec();
    }
    // The first one falls silent past the bound; a newcomer takes its place.
    ASSERT_TRUE(wait_until([&] { return monotonic_usec() - first_last_frame > 1'700'000; }, Millis(3000)));
    Forwarder rebuilt(feeder->box(), "127.0.0.1");
    KeepAlive rebuilt_alive({&rebuilt});
    EXPECT_TRUE(first.wait_closed(Millis(2000)));
    EXPECT_TRUE(feeder->wait_log("close connection to 127.0.0.1: silent, a newer link from it takes its place",
                                 Millis(2000)));
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(feeder->devices().pending_reports(kKeyboard), 0u) << "Shift stays held through the rebuild";
    rebuilt.send_frame(MSG_KEYBOARD, {});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, 1, Millis(2000))), std::vector<Bytes>{kb(0, {})});
    EXPECT_FALSE(rebuilt.closed_by_feeder());
    EXPECT_FALSE(second.closed_by_feeder());
}

// Seven and eight keys over two forwarders (four each, as their lists hold
// them), let go in several orders: ErrorRollOver while over six, the exact
// keys otherwise, never a key shown released while held.
struct RollOverCase {
    const char* what;
    std::vector<std::pair<int, Bytes>> lists;   // who, the list it sends now
    std::vector<Bytes> reports;                 // the host's keyboard reports
};

class FeederRollOver : public ::testing::TestWithParam<RollOverCase> {};

const Bytes kOver = {0, 0, 1, 1, 1, 1, 1, 1};

TEST_P(FeederRollOver, HostSeesErrorRollOverWhileMoreThanSixAreHeld) {
    const RollOverCase& c = GetParam();
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder first(feeder->box(), "127.0.0.1");
    Forwarder second(feeder->box(), "127.0.0.2");
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
    size_t sent = 0;
    for (const auto& [who, list] : c.lists) {
        (who == 0 ? first : second).send_frame(MSG_KEYBOARD, list);
        ++sent;
        // Each report before the next list, so that the order is the test's.
        ASSERT_TRUE(wait_until([&] { return feeder->devices().pending_reports(kKeyboard) >= sent; }, Millis(2000)));
    }
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(kKeyboard, c.reports.size(), Millis(2000))), c.reports)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FeederRollOver,
    ::testing::Values(
        RollOverCase{"eight pressed in turn, let go last first",
                     {{0, {4}}, {1, {8}}, {0, {4, 5}}, {1, {8, 9}}, {0, {4, 5, 6}}, {1, {8, 9, 10}},
                      {0, {4, 5, 6, 7}}, {1, {8, 9, 10, 11}}, {1, {8, 9, 10}}, {0, {4, 5, 6}}, {1, {8, 9}},
                      {0, {4, 5}}, {1, {8}}, {0, {4}}, {1, {}}, {0, {}}},
                     {kb(0, {4}), kb(0, {4, 8}), kb(0, {4, 5, 8}), kb(0, {4, 5, 8, 9}), kb(0, {4, 5, 6, 8, 9}),
                      kb(0, {4, 5, 6, 8, 9, 10}), kOver, kOver, kOver, kb(0, {4, 5, 6, 8, 9, 10}),
                      kb(0, {4, 5, 6, 8, 9}), kb(0, {4, 5, 8, 9}), kb(0, {4, 5, 8}), kb(0, {4, 8}), kb(0, {4}),
                      Bytes(8, 0)}},
        RollOverCase{"seven with Shift, the first pressed let go first",
                     {{0, {0xE1, 4, 5, 6}}, {1, {7, 8, 9, 10}}, {0, {0xE1, 5, 6}}, {1, {8, 9, 10}},
                      {0, {5, 6}}, {1, {}}, {0, {}}},
                     {kb(0x02, {4, 5, 6}), {0x02, 0, 1, 1, 1, 1, 1, 1}, kb(0x02, {5, 6, 7, 8, 9, 10}),
                      kb(0x02, {5, 6, 8, 9, 10}), kb(0, {5, 6, 8, 9, 10}), kb(0, {5, 6}), Bytes(8, 0)}},
        RollOverCase{"the same key on both counts once",
                     {{0, {4, 5, 6, 7}}, {1, {4, 5, 8, 9}}, {1, {4, 5, 8, 9}}, {0, {}}, {1, {}}},
                     {kb(0, {4, 5, 6, 7}), kb(0, {4, 5, 6, 7, 8, 9}), kb(0, {4, 5, 6, 7, 8, 9}), kb(0, {4, 5, 8, 9}),
                      Bytes(8, 0)}}),
    [](const auto& info) { return "order" + std::to_string(info.index); });

// A frame cut at every byte, the rest sent after a gap (and one cut in
// three pieces): nothing reaches the host before the last piece, and the
// report follows it at once, with no timed hold.
TEST(FeederSplitFrames, EachIsServedAsSoonAsItIsWhole) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder forwarder(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(forwarder.connected());
    std::vector<std::vector<int>> cuts;
    for (int cut = 1; cut < 16; ++cut) cuts.push_back({cut});
    cuts.push_back({1, 8});
    cuts.push_back({4, 12});
    uint8_t key = 0x04;
    std::vector<int64_t> delays;
    for (const auto& at : cuts) {
        Bytes frame = frame_bytes(MSG_KEYBOARD, {key});
        int from = 0;
        for (int cut : at) {
            forwarder.send(Bytes(frame.begin() + from, frame.begin() + cut));
            from = cut;
            std::this_thread::sleep_for(Millis(30));
            EXPECT_EQ(feeder->devices().pending_reports(kKeyboard), 0u) << "cut at " << cut;
        }
        int64_t rest_sent = monotonic_usec();
        forwarder.send(Bytes(frame.begin() + from, frame.end()));
        auto reports = feeder->devices().take_reports(kKeyboard, 1, Millis(2000));
        ASSERT_EQ(reports.size(), 1u) << "cut at " << at[0];
        EXPECT_EQ(reports[0].bytes, kb(0, {key}));
        delays.push_back(reports[0].t_us - rest_sent);
        key = key == 0x04 ? 0x05 : 0x04;
    }
    std::sort(delays.begin(), delays.end());
    // The 20 ms hold of a partial frame is gone: the median is far below it.
    EXPECT_LT(delays[delays.size() / 2], 15000) << "median delay after the last piece, us";
    EXPECT_FALSE(forwarder.closed_by_feeder());
    EXPECT_EQ(feeder->log().find("startOfMessage"), std::string::npos) << "no realignment";
}

// A megabyte of garbage on one connection while another types: every key
// arrives promptly and the log stays small.
TEST(FeederGarbageBeside, AMegabyteOfGarbageDoesNotHoldTheTyping) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    Forwarder typist(feeder->box(), "127.0.0.2");
    Forwarder noisy(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(typist.connected());
    ASSERT_TRUE(noisy.connected());
    ASSERT_TRUE(feeder->wait_log("index[1]", Millis(2000)));
    size_t log_before = feeder->log().size();

    std::thread garbage([&] {
        Bytes chunk(4096);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i % 0xF0);   // no frame start
        for (int i = 0; i < 256; ++i) noisy.send(chunk);
    });
    std::vector<int64_t> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(monotonic_usec());
        typist.send_frame(MSG_KEYBOARD, {uint8_t(i % 2 == 0 ? 0x04 : 0)});
        std::this_thread::sleep_for(Millis(10));
    }
    garbage.join();
    auto reports = feeder->devices().take_reports(kKeyboard, sent.size(), Millis(3000));
    ASSERT_EQ(reports.size(), sent.size());
    int64_t worst = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(reports[i].bytes, i % 2 == 0 ? kb(0, {0x04}) : Bytes(8, 0));
        worst = std::max(worst, reports[i].t_us - sent[i]);
    }
    EXPECT_LT(worst, 100000) << "no key waits behind the garbage, us";
    std::string log = feeder->log();
    EXPECT_GE(count_of(log, "cannot find startOfMessage\n"), 1u);
    EXPECT_LT(log.size() - log_before, size_t(64 * 1024));
    RecordProperty("worst_key_delay_us", std::to_string(worst));
}

}  // namespace
