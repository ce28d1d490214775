// The real evtunnel in a box when things go wrong: a partner that stops
// reading, a partner that never answers the connect, a link rebuilt while
// a key is held. Nothing the user does is lost or left held, and the
// devices are read throughout.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forwarder_box.h"
#include "frame_peer.h"
#include "isolation.h"
#include "log_reader.h"
#include "testbed.h"

namespace {

using testsupport::accept_within;
using testsupport::FrameReader;
using testsupport::hex;
using testsupport::Millis;

constexpr int kSlot = testsupport::ForwarderInBox::kDeviceSlot;
constexpr uint16_t kEvSyn = 0, kEvKey = 1, kEvRel = 2;
constexpr uint16_t kLeftShift = 42;
// a..z as key codes, in the order of their usages 4..29.
constexpr uint16_t kLetters[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr int kLetterCount = sizeof kLetters / sizeof kLetters[0];
// Unread records a device may collect while the loop is merely scheduled
// late on a busy machine (a quarter of a second of the 1000 Hz flood
// below); a loop that waits on its link collects thousands.
constexpr int kMostUnreadWhileServed = 500;

std::string keyboard_hex(const std::vector<uint8_t>& usages) { return hex(testsupport::frame_of(24, usages)); }

class EvtunnelFalter : public testsupport::ForwarderInBox {
protected:
    void SetUp() override { open_box_with_device("evt-falter"); }
    // One packet: the events and a SYN_REPORT.
    bool packet(std::vector<testbed::InputEvent> events) {
        events.push_back({kEvSyn, 0, 0});
        return devices().inject(kSlot, events);
    }
};

// The feeder let go of everything when the old link went; the new link
// says at once that Shift is still held (and the rest up): one press, no
// release.
TEST_F(EvtunnelFalter, AKeyHeldAcrossALinkRebuildStaysHeld) {
    start_linked();
    if (HasFatalFailure()) return;
    {
        FrameReader reader(link_);
        ASSERT_TRUE(packet({{kEvKey, kLeftShift, 1}}));
        auto frames = reader.reports(1, Millis(3000));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(hex(frames[0]), keyboard_hex({0xE1}));
    }
    close(link_);
    link_ = -1;
    ASSERT_TRUE(logged("connection closed errno[")) << log();
    take_link();
    if (HasFatalFailure()) return;
    EXPECT_EQ(opening_, (std::vector<std::string>{hex(testsupport::frame_of(33)), hex(testsupport::frame_of(22)),
                                                  keyboard_hex({0xE1})}))
        << "the held key without any new input, the rest up";
    FrameReader reader(link_);
    EXPECT_TRUE(reader.drain(Millis(500)).empty()) << "one press, and no release";

    ASSERT_TRUE(packet({{kEvKey, kLeftShift, 0}}));
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), keyboard_hex({}));
}

// The evidence of a held key: only while a key that repeats is held (a
// letter, a media key), a few tens of milliseconds apart; never while idle
// or while only a modifier or a button is held.
TEST_F(EvtunnelFalter, EvidenceComesOnlyWhileAKeyThatRepeatsIsHeld) {
    constexpr uint16_t kKeyA = 30, kVolumeUp = 115, kBtnLeft = 272;
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    ASSERT_TRUE(packet({{kEvKey, kLeftShift, 1}, {kEvKey, kBtnLeft, 1}}));
    EXPECT_EQ(reader.reports(2, Millis(3000)).size(), 2u);
    reader.drain(Millis(600));
    EXPECT_EQ(reader.held_frames(), 0) << "Shift and a button do not repeat";
    for (uint16_t key : {kKeyA, kVolumeUp}) {
        ASSERT_TRUE(packet({{kEvKey, key, 1}}));
        ASSERT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
        int before = reader.held_frames();
        auto start = std::chrono::steady_clock::now();
        reader.drain(Millis(1000));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        int held = reader.held_frames() - before;
        EXPECT_GE(held, int(ms / (kHeldEvidenceGapUs / 1000)) / 3) << "key " << key;
        EXPECT_LE(held, int(ms / (kHeldEvidenceGapUs / 1000)) + 2) << "key " << key;
        ASSERT_TRUE(packet({{kEvKey, key, 0}}));
        ASSERT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
        reader.drain(Millis(100));
        int after_release = reader.held_frames();
        reader.drain(Millis(600));
        EXPECT_EQ(reader.held_frames(), after_release) << "none once it is let go";
    }
    EXPECT_EQ(reader.kept().size(), 0u) << "nothing but signs of life meanwhile";
}

// A key or button change the partner has not acknowledged is followed
// within a few tens of milliseconds by small frames, so that a lost
// change is never the last segment in flight; once acknowledged (a sound
// link, at once) it needs none, and an idle link carries nothing but its
// heartbeat. The partner's acknowledgements are dropped on the box's
// input hook for a while after a change to keep it unacknowledged; the
// follow-ups written meanwhile arrive once the rule is gone.
TEST_F(EvtunnelFalter, OnlyAChangeNotYetAcknowledgedIsFollowedBySmallFrames) {
    constexpr uint16_t kBtnLeft = 272;
    constexpr int kFollowUps = 6;   // 10, 20, 40, 80, 140 and 200 ms after the change
    if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nftables missing: run scripts/setup.sh";
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    reader.drain(Millis(300));
    const std::string drop_acks = "nft add table inet acks && nft add chain inet acks input "
                                  "'{ type filter hook input priority 0; }' && nft add rule inet acks input tcp sport " +
                                  std::to_string(kPort) + " drop";
    const struct {
        uint16_t code;
        int value;
        bool acknowledged;
        int least, most;   // follow-ups (a heartbeat may fall in the window too)
    } cases[] = {{kLeftShift, 1, false, kFollowUps, kFollowUps + 1}, {kLeftShift, 0, true, 0, 1},
                 {kBtnLeft, 1, false, kFollowUps, kFollowUps + 1},   {kBtnLeft, 0, true, 0, 1}};
    for (const auto& c : cases) {
        int before = reader.alive_frames();
        if (!c.acknowledged) {
            ASSERT_EQ(box_->run(drop_acks), 0);
        }
        ASSERT_TRUE(packet({{kEvKey, c.code, c.value}}));
        ASSERT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
        reader.drain(Millis(300));   // past the last follow-up, 200 ms after the change
        if (!c.acknowledged) {
            ASSERT_EQ(box_->run("nft delete table inet acks"), 0);
        }
        reader.drain(Millis(500));   // the retransmissions come through
        EXPECT_GE(reader.alive_frames() - before, c.least) << c.code << "=" << c.value;
        EXPECT_LE(reader.alive_frames() - before, c.most) << c.code << "=" << c.value;
        // The partner answers, as a feeder would, so the link is not found dead.
        (void)testsupport::send_frame_of(link_, MSG_ALIVE);
    }
    int before = reader.alive_frames();
    auto start = std::chrono::steady_clock::now();
    reader.drain(Millis(2500));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(reader.alive_frames() - before, int(seconds) + 1) << "idle: the heartbeat alone";
    EXPECT_EQ(reader.held_frames(), 0);
}

// What the user did during a run of input, to compare with what arrived.
struct Typed {
    int motion = 0;                    // REL_X counts
    std::vector<std::string> states;   // keyboard frames expected, in order
};

// A 1000 Hz mouse (REL_X +1 per event, ten events every 10 ms) with a
// letter tapped every 100 ms, for `length`. Keeps the device's unread
// records in view: `most_unread` gets the largest backlog seen.
Typed type_and_move(testbed::DeviceClient& devices, Millis length, std::atomic<int>* most_unread) {
    Typed typed;
    auto start = std::chrono::steady_clock::now();
    for (int tick = 0; std::chrono::steady_clock::now() - start < length; ++tick) {
        std::vector<testbed::InputEvent> events;
        for (int i = 0; i < 10; ++i) {
            events.push_back({kEvRel, 0, 1});
            events.push_back({kEvSyn, 0, 0});
        }
        typed.motion += 10;
        if (tick % 10 == 0 || tick % 10 == 5) {
            int letter = (tick / 10) % kLetterCount;
            bool press = tick % 10 == 0;
            events.push_back({kEvKey, kLetters[letter], press ? 1 : 0});
            events.push_back({kEvSyn, 0, 0});
            typed.states.push_back(
                keyboard_hex(press ? std::vector<uint8_t>{uint8_t(4 + letter)} : std::vector<uint8_t>{}));
        }
        if (!devices.inject(kSlot, events)) break;
        int unread = devices.input_pending(kSlot);
        if (unread > most_unread->load()) most_unread->store(unread);
        std::this_thread::sleep_until(start + Millis(10 * (tick + 1)));
    }
    return typed;
}

// The partner stops reading for 3 s while the mouse floods and the user
// types, then reads again: the link is never dropped, the devices are
// read throughout, every key transition arrives in order and all the
// motion with it.
TEST_F(EvtunnelFalter, APartnerThatStopsReadingLosesNothing) {
    // Small socket buffers on both sides, so the forwarder's socket fills
    // within the stall as on a slow network.
    use_small_socket_buffers(4096);
    if (HasFatalFailure()) return;
    start_linked();
    if (HasFatalFailure()) return;

    std::atomic<int> most_unread{0};
    Typed typed;
    std::thread user([&] { typed = type_and_move(devices(), Millis(5500), &most_unread); });
    // A feeder that does not read still sends its heartbeat every second.
    std::atomic<bool> done{false};
    std::thread heartbeat([&] {
        while (!done) {
            (void)testsupport::send_frame_of(link_, MSG_ALIVE);
            for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(Millis(10));
        }
    });
    FrameReader reader(link_);
    std::vector<InputFrame> frames = reader.drain(Millis(1000));
    std::this_thread::sleep_for(Millis(3000));   // the partner reads nothing
    user.join();
    for (auto more = reader.drain(Millis(1500)); !more.empty(); more = reader.drain(Millis(500))) {
        frames.insert(frames.end(), more.begin(), more.end());
    }
    done = true;
    heartbeat.join();

    int motion = 0;
    std::vector<std::string> states;
    for (const InputFrame& f : frames) {
        if (frame_type(f) == 22) {
            EXPECT_EQ(f.payload[0], 0) << "no button was pressed";
            motion += int8_t(f.payload[1]);
        } else if (frame_type(f) == 24) {
            states.push_back(hex(f));
        }
    }
    EXPECT_EQ(motion, typed.motion) << "all the motion, merged while the partner did not read";
    EXPECT_EQ(states, typed.states) << "every key transition, in order";
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), keyboard_hex({})) << "nothing held at the end";
    EXPECT_LT(frames.size(), static_cast<size_t>(typed.motion)) << "motion merged while it waited";
    EXPECT_EQ(log().find("connection closed"), std::string::npos) << log();
    EXPECT_LT(accept_within(listener_, Millis(0)), 0) << "the link was never rebuilt";
    EXPECT_LT(most_unread.load(), kMostUnreadWhileServed) << "the devices were read throughout";
}

// A partner address that swallows the connect (its listener's queue is
// full, so nothing answers the SYNs): the forwarder goes on reading its
// devices while it tries, and once the partner answers, the new link
// starts with what is held.
TEST_F(EvtunnelFalter, AConnectNobodyAnswersLeavesInputFlowing) {
    constexpr uint16_t kSilentPort = 5001;
    int silent = testsupport::listen_in_box(*box_, "127.0.0.1", kSilentPort, 0, 0);
    ASSERT_GE(silent, 0);
    int filler = testsupport::connect_in_box(*box_, "", "127.0.0.1", kSilentPort, true, Millis(2000));
    ASSERT_GE(filler, 0);

    configure("127.0.0.1\n", std::to_string(kSilentPort) + "\n");
    start();
    if (HasFatalFailure()) return;
    std::atomic<int> most_unread{0};
    type_and_move(devices(), Millis(6500), &most_unread);
    EXPECT_LT(most_unread.load(), kMostUnreadWhileServed) << "the devices were read while the connect waited";
    EXPECT_GE(testsupport::count_of(log(), "connecting try to 127.0.0.1:5001"), 2u)
        << "given up at its time limit and tried again\n" << log();

    // The typing ages out of what a new link carries (a second); the
    // Shift pressed just before the link is carried by it.
    std::this_thread::sleep_for(Millis(1100));
    ASSERT_TRUE(packet({{kEvKey, kLeftShift, 1}}));
    int queued = accept_within(silent, Millis(1000));   // room in the queue again
    ASSERT_GE(queued, 0);
    take_link(Millis(9000), silent);
    if (HasFatalFailure()) return;
    EXPECT_EQ(opening_, (std::vector<std::string>{keyboard_hex({0xE1}), hex(testsupport::frame_of(33)),
                                                  hex(testsupport::frame_of(22))}))
        << "the new link starts with what was typed just before, then what is held";
    for (int fd : {queued, filler, silent}) close(fd);
}

// The kernel's buffer overran while Shift or a button was let go: the
// release is among the lost events, and the rest of the broken packet
// says nothing of it. The host must end with nothing held, and the next
// key must be typed in lower case.
TEST_F(EvtunnelFalter, AnOverrunLeavesNothingHeld) {
    constexpr uint16_t kBtnLeft = 272, kKeyA = 30, kKeyC = 46;
    const struct {
        const char* what;
        std::vector<uint16_t> held;
        std::vector<std::string> released;   // the frames that let go
    } cases[] = {
        {"Shift", {kLeftShift}, {keyboard_hex({})}},
        {"a button", {kBtnLeft}, {hex(testsupport::frame_of(22, {}))}},
        {"Shift and a button", {kLeftShift, kBtnLeft}, {keyboard_hex({}), hex(testsupport::frame_of(22, {}))}},
    };
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    size_t overruns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<testbed::InputEvent> press, release;
        for (uint16_t code : c.held) {
            press.push_back({kEvKey, code, 1});
            release.push_back({kEvKey, code, 0});
        }
        ASSERT_TRUE(packet(press));
        ASSERT_EQ(reader.reports(c.held.size(), Millis(3000)).size(), c.held.size());
        release.push_back({kEvSyn, 0, 0});
        ASSERT_TRUE(devices().overrun(kSlot, release));
        ASSERT_TRUE(packet({{kEvKey, kKeyA, 0}}));   // the tail of a broken packet
        std::vector<std::string> got;
        for (const InputFrame& f : reader.reports(c.released.size(), Millis(3000))) got.push_back(hex(f));
        EXPECT_EQ(got, c.released);
        // The next key is typed in lower case.
        ASSERT_TRUE(packet({{kEvKey, kKeyC, 1}}));
        auto next = reader.reports(1, Millis(3000));
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(hex(next[0]), keyboard_hex({6}));
        ASSERT_TRUE(packet({{kEvKey, kKeyC, 0}}));
        ASSERT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
        ++overruns;
        // Told once per overrun (a second apart here), with its device.
        EXPECT_TRUE(logged("/dev/input/event0: 1 buffer overrun(s), input lost, held keys read again\n", overruns))
            << log();
        std::this_thread::sleep_for(Millis(1000));
    }
}

// Whether the process is stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
    std::string stat = testsupport::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// A click right after an overrun, while the forwarder is stopped: its
// press is in the same read (64 records) as the overrun's end, where the
// held buttons are read from the device, and its release is still queued
// then, so that query flushes it. The host must not be left holding the
// button, and all the motion made after the overrun arrives.
TEST_F(EvtunnelFalter, AClickReadWithAnOverrunsEndIsNotLeftHeld) {
    constexpr uint16_t kBtnLeft = 272;
    constexpr int kBetween = 35, kAfter = 10;   // motion packets; the release is record 77
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    ASSERT_EQ(kill(proc_.pid, SIGSTOP), 0);
    bool queued = testsupport::wait_until([&] { return stopped(proc_.pid); }, Millis(3000));
    queued = queued && devices().overrun(kSlot, {}) && packet({{kEvRel, 0, 1}});   // the tail of the broken packet
    queued = queued && packet({{kEvKey, kBtnLeft, 1}});
    for (int i = 0; i < kBetween; ++i) queued = queued && packet({{kEvRel, 0, 1}});
    queued = queued && packet({{kEvKey, kBtnLeft, 0}});
    for (int i = 0; i < kAfter; ++i) queued = queued && packet({{kEvRel, 0, 1}});
    ASSERT_EQ(kill(proc_.pid, SIGCONT), 0);
    ASSERT_TRUE(queued);
    int motion = 0, held_frames = 0;
    testsupport::wait_until(
        [&] {
            for (const InputFrame& f : reader.drain(Millis(50))) {
                if (frame_type(f) != MSG_MOUSE) continue;
                held_frames += f.payload[0] != 0;
                motion += int8_t(f.payload[1]);
            }
            return motion >= kBetween + kAfter;
        },
        Millis(5000));
    EXPECT_EQ(motion, kBetween + kAfter);
    EXPECT_EQ(held_frames, 0) << "the press read before the held buttons were is not applied after them";
    EXPECT_TRUE(logged("/dev/input/event0: 1 buffer overrun(s), input lost, held keys read again\n")) << log();
}

// A device that overruns again and again must not flood the log.
TEST_F(EvtunnelFalter, AFloodOfOverrunsIsToldAboutOnceASecond) {
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(devices().overrun(kSlot, {{kEvKey, kLeftShift, 1}, {kEvSyn, 0, 0}}));
        ASSERT_TRUE(packet({}));
        ASSERT_TRUE(testsupport::wait_until([&] { return devices().input_pending(kSlot) == 0; }, Millis(2000)));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(logged("buffer overrun(s)")) << log();
    size_t lines = testsupport::count_of(log(), "buffer overrun(s)");
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << log();
    // Shift was pressed unseen during the first overrun: the held state
    // read afterwards says so.
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(hex(frames[0]), keyboard_hex({0xE1}));
}

// Only the forwarder reads the user's devices; one that another program
// holds is still read, and that is told once.
TEST_F(EvtunnelFalter, DevicesAreGrabbedAndOneThatRefusesIsStillRead) {
    constexpr int kHeld = 1;
    ASSERT_TRUE(devices().plug(kHeld, "Held Elsewhere"));
    ASSERT_TRUE(devices().refuse_grab(kHeld, true));
    start_linked();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(testsupport::wait_until([&] { return devices().input_grabbed(kSlot) == 1; }, Millis(3000)));
    ASSERT_TRUE(logged("/dev/input/event1: not grabbed, its input also reaches this box ::: ")) << log();
    EXPECT_EQ(devices().input_grabbed(kHeld), 0);

    FrameReader reader(link_);
    ASSERT_TRUE(devices().inject(kHeld, {{kEvKey, 30, 1}, {kEvSyn, 0, 0}}));
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), keyboard_hex({4}));
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(testsupport::count_of(log(), "not grabbed"), 1u) << "once per open\n" << log();
}

// Motion beyond one frame's -127..127 leaves in as many frames as it
// needs, all in the one send of its pass.
TEST_F(EvtunnelFalter, MotionBeyondOneFrameLeavesInFurtherFrames) {
    start_linked();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    ASSERT_TRUE(packet({{kEvRel, 0, 100}, {kEvRel, 0, 100}, {kEvRel, 1, -300}}));
    auto frames = reader.reports(3, Millis(3000));
    std::vector<std::string> got;
    for (const InputFrame& f : frames) got.push_back(hex(f));
    EXPECT_EQ(got, (std::vector<std::string>{hex(testsupport::frame_of(22, {0, 0x7F, 0x81})),
                                             hex(testsupport::frame_of(22, {0, 0x49, 0x81})),
                                             hex(testsupport::frame_of(22, {0, 0, 0xD2}))}));
}

}  // namespace
