// The real evtunnel in a box, with the test as its partner: the link built
// from the control files, report frames on it, the heartbeat, blocks and
// mailbox notifications, and the link's failures.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "box_program.h"
#include "feeder_box.h"
#include "forwarder_box.h"
#include "frame_peer.h"
#include "log_reader.h"
#include "testbed.h"

namespace {

using testsupport::accept_within;
using testsupport::closed_within;
using testsupport::FrameReader;
using testsupport::hex;
using testsupport::Millis;
using testsupport::count_of;

constexpr int kSlot = 0;

struct Ev {
    uint16_t type, code;
    int32_t value;
};

class EvtunnelLink : public testsupport::ForwarderInBox {
protected:
    void SetUp() override { open_box_with_device("evt-link"); }
    void inject(const std::vector<Ev>& events) {
        std::vector<testbed::InputEvent> list;
        for (const Ev& e : events) list.push_back({e.type, e.code, e.value});
        list.push_back({0, 0, 0});   // EV_SYN, which the program does not wait for
        ASSERT_TRUE(box_->devices().inject(kSlot, list));
    }
    void partner_sends_garbage(const std::string& stuck, const std::string& recovery);
};

// How long the program leaves a link whose bytes hold no frame start out
// of select (its own constant, 100 ms).
constexpr double kNoFrameStartHoldUsInTest = 100'000;

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string report_hex(uint32_t type, const std::vector<uint8_t>& payload) {
    return hex(testsupport::frame_of(type, payload));
}

TEST_F(EvtunnelLink, LinksOnceAddressAndPortAppear) {
    start();
    ASSERT_TRUE(logged("blocked changed [-1] => [0]\n")) << log();
    EXPECT_LT(accept_within(listener_, Millis(1500)), 0) << "no partner configured, no link";
    EXPECT_EQ(log().find("connecting try"), std::string::npos);

    configure();
    take_link(Millis(3000));
    if (HasFatalFailure()) return;
    EXPECT_EQ(opening_, all_up_opening()) << "the first frames say that nothing is held";
    std::string text = log();
    EXPECT_NE(text.find("[DBG] evtunnel:"), std::string::npos);
    EXPECT_NE(text.find("partner_ip changed [] => [127.0.0.1]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("partner_port changed [-1] => [5000]\n"), std::string::npos);
    EXPECT_NE(text.find("connecting try to 127.0.0.1:5000\n"), std::string::npos);
    EXPECT_TRUE(logged("connected to server socket[127.0.0.1:5000]\n")) << log();
}

// Only the box manager's control files steer the forwarder: one another
// user owns, one anyone may write, a symbolic link (here to a secret of
// root's) are each refused, said once without their content, and taken
// as absent; a file of the box manager's group is taken.
struct PlantedFile {
    const char* what;
    const char* plant;    // shell command in the box: leaves /tmp/.partner_ip
    const char* refusal;  // nullptr: taken
};

class EvtunnelControlFiles : public testsupport::ForwarderInBox,
                             public ::testing::WithParamInterface<PlantedFile> {
protected:
    void SetUp() override { open_box_with_device("evt-ctl"); }
};

TEST_P(EvtunnelControlFiles, OnlyTheBoxManagersAreTaken) {
    const PlantedFile& f = GetParam();
    ASSERT_EQ(box_->run("groupadd -f evtunnel-hostfeed && printf 'TOPSECRET 127.0.0.1\\n' > /etc/root-secret && "
                        "chmod 0600 /etc/root-secret && printf '5000\\n' > /tmp/.vhid_port && " +
                        std::string(f.plant)),
              0);
    start();
    if (f.refusal == nullptr) {
        take_link(Millis(3000));
        EXPECT_TRUE(logged("partner_ip changed [] => [127.0.0.1]\n")) << log();
        return;
    }
    ASSERT_TRUE(logged(std::string("control file /tmp/.partner_ip refused: ") + f.refusal)) << log();
    EXPECT_LT(accept_within(listener_, Millis(2500)), 0) << "no link to the planted address";
    std::string text = log();
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("partner_ip changed"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "control file /tmp/.partner_ip refused"), 1u) << "once while it stays as it is";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, EvtunnelControlFiles,
    ::testing::Values(
        PlantedFile{"another_users", "printf '127.0.0.1\\n' > /tmp/.partner_ip && chown nobody:nogroup /tmp/.partner_ip",
                    "owned by neither root nor the box manager's group"},
        PlantedFile{"writable_by_others", "printf '127.0.0.1\\n' > /tmp/.partner_ip && chmod 0666 /tmp/.partner_ip",
                    "writable by others"},
        PlantedFile{"symbolic_link", "ln -s /etc/root-secret /tmp/.partner_ip", "a symbolic link"},
        PlantedFile{"box_managers_group",
                    "printf '127.0.0.1\\n' > /tmp/.partner_ip && chown nobody:evtunnel-hostfeed /tmp/.partner_ip && "
                    "chmod 0664 /tmp/.partner_ip",
                    nullptr}),
    [](const ::testing::TestParamInfo<PlantedFile>& info) { return std::string(info.param.what); });

TEST_F(EvtunnelLink, ChangedReportsReachThePartnerByteExactAndInOrder) {
    start_linked();
    FrameReader reader(link_);
    inject({{1, 30, 1}});
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), "ff f6 ff fa 18 00 00 00 04 00 00 00 00 00 00 00");

    // Key, motion and position in one packet: keyboard, mouse, absolute,
    // and the motion is kept.
    inject({{1, 48, 1}, {2, 0, 5}, {3, 53, 512}, {3, 54, 300}});
    frames = reader.reports(3, Millis(3000));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(hex(frames[0]), report_hex(24, {4, 5}));
    EXPECT_EQ(hex(frames[1]), report_hex(22, {0, 5, 0, 0}));
    EXPECT_EQ(hex(frames[2]), "ff f6 ff fa 17 00 00 00 00 00 02 00 00 00 01 2c");

    // Keys held while the mouse moves: mouse frames only; the motion made
    // before the button went down leaves without it.
    inject({{2, 0, -3}, {2, 1, 2}, {1, 272, 1}});
    frames = reader.reports(2, Millis(3000));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(hex(frames[0]), report_hex(22, {0, 0xFD, 2, 0}));
    EXPECT_EQ(hex(frames[1]), report_hex(22, {1, 0, 0, 0}));
    inject({{2, 8, -1}});
    frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), report_hex(22, {1, 0, 0, 0xFF}));

    // Auto-repeat changes no report; the release does.
    inject({{1, 30, 2}});
    inject({{1, 30, 0}, {1, 48, 0}});
    frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), report_hex(24, {}));
    EXPECT_TRUE(reader.drain(Millis(300)).empty());
}

TEST_F(EvtunnelLink, ADeviceOpenedAsDescriptorZeroIsServed) {
    // Started with standard input closed, as some service managers do: the
    // first device opened gets descriptor 0, which must count as open.
    // Which of the device and the heartbeat's wake-up socket comes first is
    // up to the two threads; the case to test is the device's, so the
    // program is started again until it arises.
    std::string holder;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (proc_.pid > 0) {
            box_->stop(proc_, 9);
            box_->remove_file(kLog);
        }
        proc_ = box_->spawn({"/bin/sh", "-c", std::string("exec ") + EVTUNNEL_BIN + " <&-"});
        ASSERT_GT(proc_.pid, 0);
        ASSERT_TRUE(logged("Device name: \"Keyboard and Mouse\"")) << log();
        char target[256] = {};
        std::string fd0 = "/proc/" + std::to_string(proc_.pid) + "/fd/0";
        ASSERT_GT(readlink(fd0.c_str(), target, sizeof target - 1), 0);
        holder = target;
        if (holder.find("input/event0") != std::string::npos) break;
    }
    if (holder.find("input/event0") == std::string::npos) {
        GTEST_SKIP() << "descriptor 0 always went to another descriptor first, last " << holder;
    }
    configure();
    take_link();
    if (HasFatalFailure()) return;

    FrameReader reader(link_);
    inject({{1, 30, 1}});
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), report_hex(24, {4}));
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(count_of(log(), "Device name:"), 1u) << "opened once, not again at every sweep\n" << log();
}

TEST_F(EvtunnelLink, DamagedStreamFromThePartnerIsRealigned) {
    start_linked();
    InputFrame frame = testsupport::frame_of(22, {});
    uint8_t damaged[19] = {1, 2, 3};
    std::memcpy(damaged + 3, &frame, sizeof frame);
    ASSERT_TRUE(testsupport::send_bytes(link_, damaged, sizeof damaged));
    EXPECT_TRUE(logged("read 19 bytes, but first 4 bytes are not startOfMessage(ff030201)\n")) << log();
    EXPECT_TRUE(logged("find startOfMessage at 3, remove first 3 bytes on socket\n"));
    EXPECT_TRUE(logged("RECV Unknown packet(22)\n")) << log();

    // The link is still good both ways.
    FrameReader reader(link_);
    inject({{1, 30, 1}});
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), report_hex(24, {4}));
}

// A partner that sends bytes which cannot make a frame: the link stays
// readable, but the program neither spins on it nor floods its log, keys
// typed meanwhile still go out, and once the partner sends a frame again
// it is read. Returns after checking; `stuck` is what the partner sends,
// `recovery` what it sends next.
void EvtunnelLink::partner_sends_garbage(const std::string& stuck, const std::string& recovery) {
    ASSERT_EQ(box_->run(std::string("ln -s ") + EVTUNNEL_BIN + " /tmp/evtunnel_to_screen"), 0);
    configure();
    proc_ = box_->spawn({"/tmp/evtunnel_to_screen"});
    ASSERT_GT(proc_.pid, 0);
    screen_log_ = proc_.stdout_path;
    take_link();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(logged("Device name: \"Keyboard and Mouse\"")) << log();
    FrameReader reader(link_);
    ASSERT_TRUE(testsupport::send_bytes(link_, stuck.data(), stuck.size()));
    std::this_thread::sleep_for(Millis(300));
    const std::string not_a_frame_start = "first 4 bytes are not startOfMessage";
    int64_t cpu_before = testbed::cpu_time_us(proc_.pid);
    size_t log_before = log().size();
    size_t complaints_before = count_of(log(), not_a_frame_start);
    auto window_start = std::chrono::steady_clock::now();

    // A key pressed and released while the bytes sit there.
    inject({{1, 30, 1}});
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u) << log();
    EXPECT_EQ(hex(frames[0]), report_hex(24, {4}));
    std::this_thread::sleep_until(window_start + Millis(2000));
    inject({{1, 30, 0}});
    frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u) << log();
    EXPECT_EQ(hex(frames[0]), report_hex(24, {}));

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
    double cpu_share = double(testbed::cpu_time_us(proc_.pid) - cpu_before) / 1e6 / seconds;
    std::string text = log();
    // A spinning loop takes a whole core and logs megabytes; served a few
    // times a second it costs well under a tenth of one, even sanitized.
    EXPECT_LT(cpu_share, 0.1) << "evtunnel spins on the stuck link";
    EXPECT_LT(text.size() - log_before, 40'000u) << "log growth";
    EXPECT_LE(int(count_of(text, not_a_frame_start) - complaints_before), int(seconds * 1e6 / kNoFrameStartHoldUsInTest) + 3);
    std::printf("stuck link: %.2f %% of a core, %zu log bytes in %.1f s\n", 100 * cpu_share,
                text.size() - log_before, seconds);

    // The partner recovers: its next frame is read, the link is kept.
    ASSERT_TRUE(testsupport::send_bytes(link_, recovery.data(), recovery.size()));
    EXPECT_TRUE(logged("RECV Unknown packet(19)\n")) << log();
    inject({{1, 48, 1}});
    frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u) << log();
    EXPECT_EQ(hex(frames[0]), report_hex(24, {5}));
    EXPECT_LT(accept_within(listener_, Millis(0)), 0) << "never relinked";
}

TEST_F(EvtunnelLink, APartnerSendingBytesWithoutAFrameStartCostsLittle) {
    InputFrame frame = testsupport::frame_of(19, {});
    partner_sends_garbage(std::string(40, '\x5a'), std::string(reinterpret_cast<const char*>(&frame), sizeof frame));
    EXPECT_TRUE(logged("cannot find startOfMessage\n"));
}

TEST_F(EvtunnelLink, APartnerStuckHalfwayThroughAFrameCostsLittle) {
    InputFrame frame = testsupport::frame_of(19, {});
    std::string bytes(reinterpret_cast<const char*>(&frame), sizeof frame);
    partner_sends_garbage(bytes.substr(0, 10), bytes.substr(10));
}

TEST_F(EvtunnelLink, APartnerThatAnswersKeepsTheLink) {
    start_linked();
    FrameReader reader(link_);
    // Heartbeats and frames of other types alike count as life.
    const uint32_t answers[] = {18, 19, 18, 24};
    auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < 20; ++second) {
        ASSERT_TRUE(testsupport::send_frame_of(link_, answers[second % 4])) << "second " << second;
        reader.drain(Millis(1000));
        ASSERT_FALSE(reader.peer_closed()) << "second " << second << "\n" << log();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(reader.alive_frames(), static_cast<int>(seconds) - 3) << "about one heartbeat a second";
    EXPECT_LE(reader.alive_frames(), static_cast<int>(seconds) + 2);
    std::string text = log();
    EXPECT_EQ(text.find("send_alive_count="), std::string::npos) << text;
    EXPECT_NE(text.find("RECV Unknown packet(19)\n"), std::string::npos);
    EXPECT_NE(text.find("RECV Unknown packet(24)\n"), std::string::npos);
    EXPECT_LT(accept_within(listener_, Millis(0)), 0) << "never relinked";
}

TEST_F(EvtunnelLink, ASilentPartnerIsDroppedAndTheLinkRebuilt) {
    start_linked();
    FrameReader reader(link_);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            reader.drain(Millis(100));
            return count_of(log(), "send_alive_count=6\n") >= 1;
        },
        Millis(12000)))
        << log();
    EXPECT_GE(reader.alive_frames(), 3);
    EXPECT_NE(log().find("[DBG] do_alive_thread_DEC:"), std::string::npos);
    int second = accept_within(listener_, Millis(3000));
    EXPECT_GE(second, 0) << "rebuilt at once\n" << log();
    EXPECT_TRUE(closed_within(link_, Millis(1000)));
    if (second >= 0) close(second);
}

TEST_F(EvtunnelLink, ThePartnerClosingIsNoticedAndTheLinkRebuilt) {
    start_linked();
    close(link_);
    link_ = -1;
    EXPECT_TRUE(logged("connection closed errno[")) << log();
    take_link(Millis(3000));
    if (HasFatalFailure()) return;
    // Still running after sends on the closed link, and forwarding.
    FrameReader reader(link_);
    inject({{1, 31, 1}});
    auto frames = reader.reports(1, Millis(3000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), report_hex(24, {22}));
}

TEST_F(EvtunnelLink, BlockDropsTheLinkAndInputIsReportedToTheBoxManager) {
    start_linked();
    ASSERT_TRUE(box_->write_file("/tmp/.vhid_block", "Stop \n"));
    ASSERT_TRUE(logged("blocked changed [0] => [1]\n")) << log();
    EXPECT_TRUE(logged("partner_ip changed [127.0.0.1] => []\n"));
    EXPECT_TRUE(logged("partner_port changed [5000] => [-1]\n"));
    EXPECT_TRUE(closed_within(link_, Millis(2000)));
    std::this_thread::sleep_for(Millis(1200));
    EXPECT_TRUE(testsupport::take_mailbox6(*box_).empty()) << "no input, no notification";

    inject({{1, 30, 1}});
    ASSERT_TRUE(logged("udp data but no tcp, report this\n")) << log();
    auto noticed = std::chrono::steady_clock::now();
    auto messages = testsupport::take_mailbox6(*box_);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].text.size(), 20u);
    uint32_t command;
    std::memcpy(&command, messages[0].text.data(), 4);
    EXPECT_EQ(command, 25u);
    EXPECT_EQ(messages[0].text.substr(4), std::string(16, '\0'));

    inject({{1, 30, 0}});
    inject({{1, 30, 1}});
    std::this_thread::sleep_for(Millis(500));
    EXPECT_TRUE(testsupport::take_mailbox6(*box_).empty()) << "at most one per three seconds";
    std::this_thread::sleep_until(noticed + Millis(3300));
    inject({{1, 30, 0}});
    EXPECT_TRUE(logged("udp data but no tcp, report this\n", 2)) << log();
    EXPECT_EQ(testsupport::take_mailbox6(*box_).size(), 1u);

    // The block ends: relinked, and the first frames sent say so once.
    ASSERT_TRUE(box_->remove_file("/tmp/.vhid_block"));
    close(link_);
    take_link(Millis(3000));
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    // One at a time, each waited for.
    inject({{1, 30, 1}});
    EXPECT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
    inject({{1, 30, 0}});
    EXPECT_EQ(reader.reports(1, Millis(3000)).size(), 1u);
    EXPECT_EQ(count_of(log(), "start to send udp data over tcp(127.0.0.1)\n"), 1u) << log();
}

TEST_F(EvtunnelLink, OnlyTheWordStopBlocks) {
    start_linked();
    for (const char* near_miss : {"stopped\n", " stop\n", "stop\tnow\n"}) {
        ASSERT_TRUE(box_->write_file("/tmp/.vhid_block", near_miss));
        std::this_thread::sleep_for(Millis(2200));   // two polls
        EXPECT_EQ(log().find("blocked changed [0] => [1]"), std::string::npos) << near_miss;
    }
    EXPECT_FALSE(closed_within(link_, Millis(0)));
    ASSERT_TRUE(box_->write_file("/tmp/.vhid_block", "sToP\r\n"));
    EXPECT_TRUE(logged("blocked changed [0] => [1]\n")) << log();
    EXPECT_TRUE(closed_within(link_, Millis(2000)));
}

TEST_F(EvtunnelLink, PortBeyondSixteenBitsUsesItsLowBits) {
    int low = testsupport::listen_in_box(*box_, "127.0.0.1", 4464);
    ASSERT_GE(low, 0);
    configure("127.0.0.1\n", "70000\n");
    start();
    int fd = accept_within(low, Millis(4000));
    EXPECT_GE(fd, 0) << log();
    EXPECT_TRUE(logged("partner_port changed [-1] => [70000]\n"));
    EXPECT_TRUE(logged("connecting try to 127.0.0.1:4464\n")) << log();
    if (fd >= 0) close(fd);
    close(low);
}

TEST_F(EvtunnelLink, AnAddressChangeRelinksWithinAboutASecond) {
    int other = testsupport::listen_in_box(*box_, "127.0.0.2", kPort);
    ASSERT_GE(other, 0);
    start_linked();
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(box_->write_file("/tmp/.partner_ip", "127.0.0.2\n"));
    std::string reached;
    int fd = accept_within(other, Millis(3000), &reached);
    auto took = std::chrono::steady_clock::now() - changed;
    ASSERT_GE(fd, 0) << log();
    EXPECT_EQ(reached, "127.0.0.2");
    EXPECT_LT(took, Millis(2000));
    EXPECT_TRUE(closed_within(link_, Millis(500)));
    EXPECT_TRUE(logged("partner_ip changed [127.0.0.1] => [127.0.0.2]\n")) << log();
    close(fd);
    close(other);
}

// A partner that stops reading for good (while still answering the
// heartbeat) costs neither the link nor the loop: a full send buffer only
// waits, the devices are read throughout, and what waits is bounded, the
// motion merged and positions passed over giving way, so when the partner
// reads again it gets every key change and learns where the position and
// the motion stand now.
TEST_F(EvtunnelLink, APartnerThatNeverReadsCostsNeitherTheLinkNorTheLoop) {
    // Small send buffers in the box, so that the program's side of the link
    // fills after a few hundred frames.
    use_small_socket_buffers(1024);
    if (HasFatalFailure()) return;
    start_linked();
    if (HasFatalFailure()) return;
    // Every injection makes two frames, every eighth a third, a key change:
    // far more of them than the room that waits for the socket, the key
    // changes fewer.
    auto last_answer = std::chrono::steady_clock::now();
    int most_unread = 0;
    int injections = 0;
    // Enough injections to fill the socket buffers and the kept room many
    // times over, however slowly a loaded machine (or a sanitizer) runs.
    constexpr int kInjections = 1500;
    auto key_down = [](int injection) { return (injection / 8) % 2 == 0 ? 1 : 0; };
    int key_changes = 0;
    for (auto end = last_answer + std::chrono::seconds(30);
         injections < kInjections && std::chrono::steady_clock::now() < end; ++injections) {
        if (injections % 8 == 0) {
            inject({{1, 30, key_down(injections)}, {2, 0, 1}, {3, 0, injections}});
        } else {
            inject({{2, 0, 1}, {3, 0, injections}});
        }
        most_unread = std::max(most_unread, box_->devices().input_pending(kSlot));
        if (std::chrono::steady_clock::now() - last_answer > Millis(500)) {
            testsupport::send_frame_of(link_, MSG_ALIVE);
            last_answer = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(Millis(2));
    }
    EXPECT_EQ(injections, kInjections);
    // A loop that waited on the full link would leave thousands unread; a
    // few hundred is a loop scheduled late on a busy machine.
    EXPECT_LT(most_unread, 500) << "the devices were read throughout";
    EXPECT_LT(accept_within(listener_, Millis(0)), 0) << "the link was never rebuilt\n" << log();
    EXPECT_EQ(log().find("connection closed"), std::string::npos) << log();

    // The partner reads again: the newest states arrive last, and all the
    // motion (far within what is kept). Read until the newest position has
    // come, not until the first quiet half second: on a loaded machine a
    // link full for seconds may take longer to flow again, but what was
    // kept must come.
    FrameReader reader(link_);
    int motion = 0;
    std::optional<InputFrame> last_keys;
    std::optional<InputFrame> last_position;
    auto newest_in = [&] {
        return last_position && load_be32(last_position->payload.data()) == uint32_t(injections - 1);
    };
    const auto reading_since = std::chrono::steady_clock::now();
    while (!newest_in() && std::chrono::steady_clock::now() - reading_since < std::chrono::seconds(10)) {
        for (const InputFrame& f : reader.drain(Millis(200))) {
            if (frame_type(f) == MSG_MOUSE) motion += int8_t(f.payload[1]);
            if (frame_type(f) == MSG_KEYBOARD) {
                EXPECT_EQ(hex(f), report_hex(24, key_changes % 2 == 0 ? std::vector<uint8_t>{4} : std::vector<uint8_t>{}))
                    << "key changes alternate, none lost: change " << key_changes;
                ++key_changes;
                last_keys = f;
            }
            if (frame_type(f) == MSG_ABSOLUTE) last_position = f;
        }
    }
    auto read_for = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - reading_since);
    EXPECT_EQ(motion, injections) << "after " << read_for.count() << " ms of reading";
    EXPECT_EQ(key_changes, (injections + 7) / 8);
    ASSERT_TRUE(last_keys);
    EXPECT_EQ(hex(*last_keys), report_hex(24, key_down(injections - 1) ? std::vector<uint8_t>{4} : std::vector<uint8_t>{}));
    ASSERT_TRUE(last_position);
    EXPECT_EQ(load_be32(last_position->payload.data()), static_cast<uint32_t>(injections - 1));
}

}  // namespace

namespace {

// A service stop closes the link at once (the feeder then releases what
// this side held) and the forwarder ends with status 0.
TEST_F(EvtunnelLink, StopSignalsCloseTheLinkAndExitWithZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        start_linked();
        int status = box_->stop(proc_, sig, Millis(5000));
        ASSERT_TRUE(WIFEXITED(status)) << status << log();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(closed_within(link_, Millis(1000)));
        EXPECT_GE(count_of(log(), "stop on signal " + std::to_string(sig) + ", closing the link\n"), 1u);
        close(link_);
        link_ = -1;
    }
}

// FIFOs left where the block file and the log belong hang nothing: the
// link is built and input forwarded; once the files are fixed they are
// read and written again.
TEST_F(EvtunnelLink, FifoControlFileAndLogPathHangNothing) {
    configure();
    ASSERT_EQ(box_->run("mkfifo /tmp/.vhid_block && rm -f /var/log/evtunnel.log && mkfifo /var/log/evtunnel.log"), 0);
    proc_ = box_->spawn({EVTUNNEL_BIN});
    ASSERT_GT(proc_.pid, 0);
    take_link();
    if (HasFatalFailure()) return;
    FrameReader reader(link_);
    ASSERT_TRUE(testsupport::wait_until([&] { return box_->devices().input_openers(kSlot) > 0; }, Millis(3000)));
    inject({{1, 30, 1}});   // KEY_A down
    auto frames = reader.reports(1, Millis(2000));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload[0], 0x04);

    ASSERT_EQ(box_->run("rm -f /tmp/.vhid_block /var/log/evtunnel.log"), 0);
    ASSERT_TRUE(box_->write_file("/tmp/.vhid_block", "stop\n"));
    EXPECT_TRUE(logged("blocked changed [0] => [1]\n")) << log();
    EXPECT_TRUE(closed_within(link_, Millis(2000)));
}

}  // namespace
