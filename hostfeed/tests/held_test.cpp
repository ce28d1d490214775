// What the host sees of several forwarders: each connection owns what it
// pressed, the host gets the union, and a connection that ends lets go of
// its own holdings only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "clients.h"
#include "gadget.h"
#include "unit_helpers.h"

using hftest::Bytes;
using hftest::TcpPair;

namespace {

// One step of a scenario: a connection sends a keyboard list or mouse
// bytes, or ends, or has been silent for longer than the takeover rule's
// bound; then the reports the host must get from that step.
struct Step {
    enum Kind { keys, mouse, close, media, silent } kind;
    int who;                       // index into the scenario's connections
    Bytes bytes;                   // payload (keys, mouse, media)
    std::vector<Bytes> keyboard;   // keyboard reports written by this step
    std::vector<Bytes> pointer;    // mouse reports written by this step
    std::vector<Bytes> consumer = {};   // media and system reports written by this step
};

struct Scenario {
    const char* what;
    std::vector<const char*> sources;   // connection i's source address
    std::vector<Step> steps;
};
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.what; }

const Bytes kUp8(8, 0);
const Bytes kUp5(5, 0);
const auto kb = testsupport::keyboard_report;
const Bytes kRollOver = {0, 0, 1, 1, 1, 1, 1, 1};
// Media and system reports as the host reads them: report ID first.
const Bytes kNoMedia = {1, 0, 0, 0, 0, 0, 0};
const Bytes kNoSystem = {2, 0};

class Held : public hftest::FeederState, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Held, HostSeesTheUnionAndEachReleasesItsOwn) {
    const Scenario& s = GetParam();
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<int> indexes;
    for (const char* source : s.sources) {
        pairs.push_back(std::make_unique<TcpPair>(source));
        indexes.push_back(store(*pairs.back()));
        ASSERT_GE(indexes.back(), 0);
    }
    int n = 0;
    for (const Step& step : s.steps) {
        InputFrame frame;
        int sock = pairs[size_t(step.who)]->server;
        Bytes payload = step.bytes;
        payload.resize(8, 0);
        if (step.kind == Step::keys) {
            build_frame(&frame, MSG_KEYBOARD, payload.data());
            proc_recv_keyboard_ENC(sock, &frame);
        } else if (step.kind == Step::mouse) {
            build_frame(&frame, MSG_MOUSE, payload.data());
            proc_recv_mouse_ENC(sock, &frame);
        } else if (step.kind == Step::media) {
            build_frame(&frame, MSG_CONSUMER, payload.data());
            proc_recv_consumer_ENC(sock, &frame);
        } else if (step.kind == Step::silent) {
            std::lock_guard<std::mutex> lock(connection_mutex);
            vhidSocketTable[size_t(indexes[size_t(step.who)])].last_frame_us -= kTakeOverSilenceUs + 1;
        } else {
            proc_vhid_client_disconnected(sock);
        }
        EXPECT_EQ(keyboard.take(), step.keyboard) << s.what << ", step " << n;
        EXPECT_EQ(mouse.take(), step.pointer) << s.what << ", step " << n;
        EXPECT_EQ(consumer.take(), step.consumer) << s.what << ", step " << n;
        ++n;
    }
}

using K = Step;
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Held,
    ::testing::Values(
        Scenario{"a lone connection as ever",
                 {"127.0.0.1"},
                 {{K::keys, 0, {0x04, 0xE1}, {kb(0x02, {0x04})}, {}},
                  {K::mouse, 0, {0x01, 5, 0xFB}, {}, {{0x01, 5, 0xFB, 0, 0}}},
                  {K::keys, 0, {0x04, 0xE1}, {kb(0x02, {0x04})}, {}},
                  {K::close, 0, {}, {kUp8}, {kUp5}}}},
        Scenario{"modifiers and buttons OR-ed, keys once each",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::keys, 0, {0xE1, 0x04, 0x05}, {kb(0x02, {0x04, 0x05})}, {}},
                  {K::keys, 1, {0xE0, 0x05, 0x06}, {kb(0x03, {0x04, 0x05, 0x06})}, {}},
                  {K::mouse, 0, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::mouse, 1, {0x02, 3}, {}, {{0x03, 3, 0, 0, 0}}},
                  {K::keys, 0, {}, {kb(0x01, {0x05, 0x06})}, {}},
                  {K::mouse, 1, {0x00, 0xFF}, {}, {{0x01, 0xFF, 0, 0, 0}}}}},
        Scenario{"a connection that ends releases only its own",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::keys, 0, {0xE1}, {kb(0x02, {})}, {}},
                  {K::mouse, 0, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::keys, 1, {0x04}, {kb(0x02, {0x04})}, {}},
                  {K::mouse, 1, {0x04}, {}, {{0x05, 0, 0, 0, 0}}},
                  {K::close, 1, {}, {kb(0x02, {})}, {{0x01, 0, 0, 0, 0}}},
                  {K::keys, 0, {}, {kUp8}, {}},
                  {K::mouse, 0, {}, {}, {kUp5}}}},
        Scenario{"one that held nothing ends: nothing written",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::keys, 0, {0x04}, {kb(0, {0x04})}, {}},
                  {K::mouse, 0, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::close, 1, {}, {}, {}}}},
        Scenario{"seven keys over two connections roll over, then come back",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::keys, 0, {0xE1, 4, 5, 6, 7}, {kb(0x02, {4, 5, 6, 7})}, {}},
                  {K::keys, 1, {8, 9, 10}, {{0x02, 0, 1, 1, 1, 1, 1, 1}}, {}},
                  {K::keys, 1, {8, 9}, {kb(0x02, {4, 5, 6, 7, 8, 9})}, {}},
                  {K::close, 0, {}, {kb(0, {8, 9})}, {}}}},
        Scenario{"a rebuilt link takes over from its lingering old one",
                 {"127.0.0.1", "127.0.0.1"},
                 {{K::keys, 0, {0xE1, 0x04}, {kb(0x02, {0x04})}, {}},
                  {K::mouse, 0, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::silent, 0, {}, {}, {}},
                  // The new link says what is held now, the old one is silent.
                  {K::keys, 1, {0xE1, 0x04}, {kb(0x02, {0x04})}, {}},
                  {K::mouse, 1, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::keys, 1, {0xE1}, {kb(0x02, {})}, {}},
                  // The old one dropped at last: the Shift and the drag stay.
                  {K::close, 0, {}, {}, {}},
                  {K::mouse, 1, {}, {}, {kUp5}}}},
        Scenario{"a new link's mouse frame leaves the old link's keys",
                 {"127.0.0.1", "127.0.0.1"},
                 {{K::keys, 0, {0x04}, {kb(0, {0x04})}, {}},
                  {K::mouse, 1, {0, 1}, {}, {{0, 1, 0, 0, 0}}},
                  {K::close, 1, {}, {}, {kUp5}}}},
        Scenario{"side, extra and the horizontal wheel pass through",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::mouse, 0, {0x08, 0, 0, 0, 0xFE}, {}, {{0x08, 0, 0, 0, 0xFE}}},
                  {K::mouse, 1, {0x10, 0, 0, 0, 0x7F}, {}, {{0x18, 0, 0, 0, 0x7F}}},
                  {K::close, 0, {}, {}, {{0x10, 0, 0, 0, 0}}}}},
        Scenario{"media and system keys: the union, each releases its own",
                 {"127.0.0.1", "127.0.0.2"},
                 {{K::media, 0, {0xE9, 0x00}, {}, {}, {{1, 0xE9, 0, 0, 0, 0, 0}}},
                  // The same usage from both counts once; Sleep joins.
                  {K::media, 1, {0xCD, 0x00, 0xE9, 0x00, 0, 0, 0x02}, {}, {},
                   {{1, 0xE9, 0, 0xCD, 0, 0, 0}, {2, 0x02}}},
                  // Nothing changes for the host: nothing written.
                  {K::media, 0, {0xE9, 0x00}, {}, {}, {}},
                  {K::close, 1, {}, {}, {}, {{1, 0xE9, 0, 0, 0, 0, 0}, kNoSystem}},
                  {K::media, 0, {0x24, 0x02, 0x92, 0x01}, {}, {}, {{1, 0x24, 0x02, 0x92, 0x01, 0, 0}}},
                  {K::close, 0, {}, {}, {}, {kNoMedia}}}},
        Scenario{"a rebuilt link takes over the old one's media keys",
                 {"127.0.0.1", "127.0.0.1"},
                 {{K::media, 0, {0xE2, 0x00}, {}, {}, {{1, 0xE2, 0, 0, 0, 0, 0}}},
                  {K::silent, 0, {}, {}, {}},
                  {K::media, 1, {}, {}, {}, {kNoMedia}},
                  {K::close, 0, {}, {}, {}, {}}}},
        // Two boxes behind one NAT, or a box manager's relay: the newer
        // connection's frames leave the older, still sending one its own.
        Scenario{"two live forwarders behind one address keep their own",
                 {"127.0.0.1", "127.0.0.1"},
                 {{K::keys, 0, {0xE1}, {kb(0x02, {})}, {}},
                  {K::mouse, 0, {0x01}, {}, {{0x01, 0, 0, 0, 0}}},
                  {K::media, 0, {0xE9, 0x00}, {}, {}, {{1, 0xE9, 0, 0, 0, 0, 0}}},
                  {K::mouse, 1, {0x00, 5}, {}, {{0x01, 5, 0, 0, 0}}},
                  {K::keys, 1, {0x04}, {kb(0x02, {0x04})}, {}},
                  {K::media, 1, {}, {}, {}, {}},
                  {K::keys, 1, {}, {kb(0x02, {})}, {}},
                  {K::close, 1, {}, {}, {}, {}},
                  {K::keys, 0, {}, {kUp8}, {}}}},
        Scenario{"an older link silent too briefly is kept, silent longer it is taken over",
                 {"127.0.0.1", "127.0.0.1"},
                 {{K::keys, 0, {0xE1, 0x04}, {kb(0x02, {0x04})}, {}},
                  {K::keys, 1, {0xE1}, {kb(0x02, {0x04})}, {}},
                  {K::silent, 0, {}, {}, {}},
                  {K::keys, 1, {0xE1}, {kb(0x02, {})}, {}},
                  {K::close, 0, {}, {}, {}, {}}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// One connection's list as the host sees it.
struct KeyboardCase {
    const char* what;
    Bytes usages;
    Bytes report;
};

class KeyboardReport : public ::testing::TestWithParam<KeyboardCase> {};

TEST_P(KeyboardReport, ConvertsUsageListToBootReport) {
    const KeyboardCase& c = GetParam();
    uint8_t report[kKeyboardReportBytes];
    const uint8_t* list = c.usages.data();
    merged_keyboard_report(&list, 1, report);
    EXPECT_EQ(Bytes(report, report + kKeyboardReportBytes), c.report) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardReport,
    ::testing::Values(
        KeyboardCase{"key with shift after it", {0x04, 0xE1, 0, 0, 0, 0, 0, 0}, {0x02, 0, 0x04, 0, 0, 0, 0, 0}},
        KeyboardCase{"a zero takes no slot", {0xE1, 0, 0x04, 0, 0, 0, 0, 0}, {0x02, 0, 0x04, 0, 0, 0, 0, 0}},
        KeyboardCase{"six keys fill the slots", {0xE0, 4, 5, 6, 7, 8, 9, 0}, {0x01, 0, 4, 5, 6, 7, 8, 9}},
        KeyboardCase{"a key named twice counts once", {4, 5, 4, 6, 7, 8, 9, 9}, {0, 0, 4, 5, 6, 7, 8, 9}},
        KeyboardCase{"seven keys roll over", {0xE1, 4, 5, 6, 7, 8, 9, 10}, {0x02, 0, 1, 1, 1, 1, 1, 1}},
        KeyboardCase{"right GUI alone", {0xE7, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        KeyboardCase{"eight keys roll over", {4, 5, 6, 7, 8, 9, 10, 11}, {0, 0, 1, 1, 1, 1, 1, 1}},
        KeyboardCase{"all modifiers", {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
        KeyboardCase{"just outside the modifiers", {0xDF, 0xE8, 0, 0, 0, 0, 0, 0}, {0, 0, 0xDF, 0xE8, 0, 0, 0, 0}}));


// Eight keys over two connections (four each, as a forwarder's list holds
// them), pressed and let go in every order: while more than six are held
// the report is ErrorRollOver, otherwise exactly the held keys; so no key
// held is ever shown released.
TEST(RollOver, EveryPressAndReleaseOrderOfEightKeys) {
    std::array<uint8_t, 8> order = {4, 5, 6, 7, 8, 9, 10, 11};
    long checked = 0;
    do {
        std::set<uint8_t> held;
        auto check = [&](uint8_t key) {
            // Each connection lists what it holds, ascending.
            uint8_t lists[2][8] = {};
            int used[2] = {};
            for (uint8_t k : held) {
                int who = k < 8 ? 0 : 1;
                lists[who][used[who]++] = k;
            }
            const uint8_t* both[2] = {lists[0], lists[1]};
            uint8_t report[8];
            merged_keyboard_report(both, 2, report);
            if (held.size() > 6) {
                ASSERT_EQ(Bytes(report, report + 8), kRollOver) << int(key);
            } else {
                std::set<uint8_t> shown;
                for (int i = 2; i < 8; ++i)
                    if (report[i] != 0) shown.insert(report[i]);
                ASSERT_EQ(shown, held) << int(key);
                ASSERT_EQ(size_t(std::count(report + 2, report + 8, 0)), 6 - held.size());
            }
            ++checked;
        };
        for (uint8_t key : order) {
            held.insert(key);
            check(key);
        }
        for (uint8_t key : order) {
            held.erase(key);
            check(key);
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(checked, 40320L * 16);
}

}  // namespace
