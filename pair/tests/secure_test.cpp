// The secure link end to end: a paired forwarder and feeder forward
// everything as on the plain link while nothing readable crosses the
// network; every mismatch of keys is refused, logged and types nothing;
// a recorded session cannot be replayed; handshakes that never finish,
// garbage and floods of connections cost a paired forwarder nothing and
// leave the feeder as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_program.h"
#include "frame_peer.h"
#include "linked_pair.h"
#include "log_reader.h"
#include "rig.h"
#include "clock.h"
#include "keys.h"
#include "securelink.h"

using namespace std::chrono_literals;
using pairrig::GadgetReport;
using pairrig::kFeederAddr;
using pairrig::kForwarderAddr;
using pairrig::kKeyboardGadget;
using pairrig::kKeyboardSlot;
using pairrig::kMouseGadget;
using pairrig::Pair;
using pairrig::PairKey;
using pairrig::PairOptions;
using pairtest::kFirstLink;
using pairtest::kReport;
using pairtest::linked_pair;
using pairtest::PairPtr;

namespace {

// 32 distinct bytes from a seed, in hex: a key boxctl takes.
std::string key_text(unsigned seed) {
    std::string text;
    char digits[3];
    for (unsigned i = 0; i < 32; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", (seed + i * 7) & 0xff);
        text += digits;
    }
    return text;
}

// What the feeder logs of a refusal loop of 12 s at most: its burst of
// ten, one line more every ten seconds and a summary.
constexpr int kRefusalLines = 10 + 2 + 1;

const PairKey kKeyA{"pair-a", key_text(0xa0)};
const PairKey kKeyB{"pair-a", key_text(0xb1)};
const PairKey kOtherName{"other", key_text(0xa0)};

PairPtr started(const PairOptions& options) { return PairPtr(Pair::start(options).release()); }

std::string secure_up_line(const char* side) {
    return std::string("secure link ") + side + ": key pair-a, TLS 1.3, TLS_CHACHA20_POLY1305_SHA256";
}

// Typing across the pair: the text the host saw.
std::string type_across(Pair& pair, const std::string& text) {
    std::vector<GadgetReport> reports;
    EXPECT_TRUE(pair.type_text(text, &reports, kReport)) << pair.diagnostics();
    return pairrig::decode_typed_text(reports);
}

bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Open descriptors of a process (as the test sees its pid).
int open_descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        (void)entry;
        ++n;
    }
    return ec ? -1 : n;
}

// A relay in box b between the forwarder and the feeder that keeps every
// byte the forwarder sent: what someone on the network would capture.
class Recorder {
public:
    Recorder(testbed::Box& box, uint16_t listen_port, uint16_t feeder_port) : box_(box), feeder_port_(feeder_port) {
        listener_ = box.open_socket(AF_INET, SOCK_STREAM);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(listen_port);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~Recorder() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    std::vector<uint8_t> captured() {
        std::lock_guard<std::mutex> hold(mu_);
        return captured_;
    }

private:
    void run() {
        struct pollfd accept_wait = {listener_, POLLIN, 0};
        while (!stop_ && poll(&accept_wait, 1, 100) <= 0) {
        }
        if (stop_) return;
        int from = accept(listener_, nullptr, nullptr);
        int to = testsupport::connect_in_box(box_, "127.0.0.1", "127.0.0.1", feeder_port_, true, 3000ms);
        if (from < 0 || to < 0) return;
        struct pollfd fds[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
        uint8_t buffer[4096];
        while (!stop_) {
            if (poll(fds, 2, 100) <= 0) continue;
            if (fds[0].revents != 0) {
                long n = read(from, buffer, sizeof buffer);
                if (n <= 0) break;
                {
                    std::lock_guard<std::mutex> hold(mu_);
                    captured_.insert(captured_.end(), buffer, buffer + n);
                }
                if (write(to, buffer, size_t(n)) != n) break;
            }
            if (fds[1].revents != 0) {
                long n = read(to, buffer, sizeof buffer);
                if (n <= 0 || write(from, buffer, size_t(n)) != n) break;
            }
        }
        close(from);
        close(to);
    }

    testbed::Box& box_;
    uint16_t feeder_port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<uint8_t> captured_;
    std::thread thread_;
};

}  // namespace

TEST(SecurePair, PairedBoxesForwardTypingMotionAndLightsAndSayWhoTheyAre) {
    // Box b also holds a key file others may read: refused by name, the
    // good key still used.
    PairOptions options{.paired = true, .filtering = true, .start_feeder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->feed().write_file("/etc/evtunnel-hostfeed/loose.key", std::string(64, 'c') + "\n"));
    ASSERT_EQ(pair->feed().run("chmod 0644 /etc/evtunnel-hostfeed/loose.key"), 0);
    testbed::Proc watch = pair->start_watch(pair->feed());
    ASSERT_TRUE(pair->start_hostfeed());
    ASSERT_TRUE(pair->wait_linked(1, kFirstLink)) << pair->diagnostics();

    EXPECT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", secure_up_line("to 192.0.2.2:5000"), 1, kReport));
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", secure_up_line("from 192.0.2.1"), 1, kReport));
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed",
                               "key file /etc/evtunnel-hostfeed/loose.key refused: readable or writable by others", 1,
                               kReport));

    const std::string text = "Secret: pa55word! (x+y)\n";
    EXPECT_EQ(type_across(*pair, text), text);
    GadgetReport r;
    ASSERT_TRUE(pair->mouse_events({{EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}}, &r, kReport)) << pair->diagnostics();
    EXPECT_EQ(pairrig::hex(r.bytes), "00 05 fd 00 00");
    ASSERT_TRUE(pair->mouse_events({{EV_KEY, BTN_LEFT, 1}}, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "01 00 00 00 00");
    ASSERT_TRUE(pair->mouse_events({{EV_KEY, BTN_LEFT, 0}}, &r, kReport));
    EXPECT_EQ(pairrig::hex(r.bytes), "00 00 00 00 00");

    // The host's Caps Lock comes back over the link to the keyboard.
    ASSERT_TRUE(pair->host().host_output(kKeyboardGadget, {0x02}));
    EXPECT_EQ(testbed::event_texts(pair->input().take_written(kKeyboardSlot, 6, kReport)),
              testbed::led_record_texts(0x02))
        << pair->diagnostics();

    // The box manager learns which forwarder it is; the notification it
    // always had comes first, unchanged.
    EXPECT_TRUE(testsupport::wait_until([&] {
        std::string out = testsupport::read_whole_file(watch.stdout_path);
        return out.find("command 25 (partner notification) address 192.0.2.1") != std::string::npos &&
               out.find("command 26 (partner key) address 192.0.2.1 key pair-a") != std::string::npos;
    }, 3000ms)) << testsupport::read_whole_file(watch.stdout_path);

    // Heartbeats go both ways over the link: it outlives several of the
    // feeder's heartbeat limits without a keystroke and still types.
    int64_t quiet_from = monotonic_usec();
    EXPECT_FALSE(pair->wait_log(pair->feed(), "hostfeed", "close connection", 1, 6s));
    EXPECT_GE(monotonic_usec() - quiet_from, 5'000'000);
    EXPECT_EQ(type_across(*pair, "still"), "still");
}

struct Mismatch {
    const char* what;
    std::vector<PairKey> forwarder_keys;
    std::vector<PairKey> feeder_keys;
    const char* feeder_log;      // what the feeder says, or "" when it has no keys
    const char* forwarder_log;   // what the forwarder says
};

class SecureMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(SecureMismatch, IsRefusedLoggedAndTypesNothing) {
    const Mismatch& m = GetParam();
    PairOptions options{.forwarder_keys = m.forwarder_keys, .feeder_keys = m.feeder_keys};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    // The feeder has read its keys and listens from here on.
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed",
                               m.feeder_keys.empty() ? "no keys in" : "are served over the secure link", 1, kFirstLink))
        << pair->diagnostics();
    if (m.feeder_log[0] != '\0') {
        EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", m.feeder_log, 2, kFirstLink)) << pair->diagnostics();
    }
    EXPECT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", m.forwarder_log, 1, kFirstLink)) << pair->diagnostics();
    // Refusals are logged at most once a second for the source, though
    // the forwarder tries every second or faster.
    if (m.feeder_log[0] != '\0') {
        size_t refusals = pair->count_in_log(pair->feed(), "hostfeed", "refused connection from 192.0.2.1");
        int64_t since = monotonic_usec();
        std::this_thread::sleep_for(3s);
        size_t later = pair->count_in_log(pair->feed(), "hostfeed", "refused connection from 192.0.2.1");
        EXPECT_LE(later - refusals, size_t((monotonic_usec() - since) / 1000000 + 1));
    }
    // A forwarder that cannot tell which key to use does not even try.
    if (m.forwarder_keys.size() > 1) {
        EXPECT_EQ(pair->count_in_log(pair->fwd(), "evtunnel", "connecting try"), 0u);
    }
    // The forwarder never took a link for up, nor the feeder a link as its.
    EXPECT_EQ(pair->count_in_log(pair->fwd(), "evtunnel", "secure link to 192.0.2.2:5000: key"), 0u);
    if (m.feeder_log[0] != '\0') {
        EXPECT_EQ(pair->links_made(), 0u) << pair->diagnostics();
    }
    ASSERT_TRUE(pair->input().inject(kKeyboardSlot, {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}));
    ASSERT_TRUE(pair->input().inject(kKeyboardSlot, {{EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // Whatever the feeder wrote at its start, nothing after: no 'a' ever.
    auto reports = pair->host().take_reports(kKeyboardGadget, 100, 1500ms);
    for (const auto& rep : reports) EXPECT_EQ(pairrig::hex(rep.bytes), "00 00 00 00 00 00 00 00");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SecureMismatch,
    ::testing::Values(
        Mismatch{"wrong key", {kKeyA}, {kKeyB}, "refused connection from 192.0.2.1: secure handshake failed",
                 "secure link to 192.0.2.2:5000 failed"},
        Mismatch{"unknown name", {kKeyA}, {kOtherName},
                 "refused connection from 192.0.2.1: secure handshake failed (no key of the name the peer gave)",
                 "secure link to 192.0.2.2:5000 failed"},
        Mismatch{"plain forwarder, keyed feeder", {}, {kKeyA},
                 "refused connection from 192.0.2.1: plain frames, the secure link is required",
                 "plain link to 192.0.2.2:5000 (frames in clear)"},
        Mismatch{"keyed forwarder, plain feeder", {kKeyA}, {}, "", "secure link to 192.0.2.2:5000 failed"},
        Mismatch{"two keys at the forwarder", {kKeyA, kOtherName}, {kKeyA}, "",
                 "2 keys in /etc/evtunnel-hostfeed: a forwarder links with exactly one; no link"}),
    [](const ::testing::TestParamInfo<Mismatch>& info) {
        std::string name = info.param.what;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// Only the feeder's start reports (all up) ever reached the host.
void expect_nothing_typed_or_moved(Pair& pair) {
    for (int gadget : {kKeyboardGadget, kMouseGadget})
        for (const auto& rep : pair.host().take_reports(gadget, 100, 500ms))
            EXPECT_EQ(rep.bytes, std::vector<uint8_t>(rep.bytes.size(), 0)) << "gadget " << gadget;
}

// An unknown host on the LAN speaking raw frames, as an attacker would.
void send_raw_keys_from_forwarders_box(Pair& pair) {
    // The listener opens just after the start's key lines: a connect that
    // comes first is refused, so it is tried again for a while.
    int fd = -1;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            fd = testsupport::connect_in_box(pair.fwd(), kForwarderAddr, kFeederAddr, pairrig::kDefaultPort, true,
                                             2000ms);
            return fd >= 0;
        },
        5000ms));
    // Win+R, then a click.
    EXPECT_TRUE(testsupport::send_frame_of(fd, MSG_KEYBOARD, {0x15, 0xE3, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(testsupport::send_frame_of(fd, MSG_MOUSE, {1, 5, 5, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(testsupport::closed_within(fd, 3000ms));
    close(fd);
}

TEST(SecurePair, AFreshInstallServesNoUnpairedBoxAndSaysWhatToDo) {
    PairOptions options{.start_forwarder = false, .start_feeder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    // As installed: no key and no plain opt-in on either box.
    for (testbed::Box* box : {&pair->fwd(), &pair->feed()}) ASSERT_EQ(pair->boxctl(*box, "clear link"), 0);
    const std::string what_to_do =
        "no keys in /etc/evtunnel-hostfeed and no plain opt-in: no link; pair with \"boxctl key\", or opt into the "
        "plain protocol (frames in clear) with \"boxctl set link plain\"";
    ASSERT_TRUE(pair->start_hostfeed());
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", what_to_do, 1, kFirstLink)) << pair->diagnostics();
    send_raw_keys_from_forwarders_box(*pair);
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed",
                               "refused connection from 192.0.2.1: no usable key, and the plain protocol not in force",
                               1, kReport));
    ASSERT_TRUE(pair->start_evtunnel());
    EXPECT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", what_to_do, 1, kFirstLink)) << pair->diagnostics();
    // A forwarder without a key never tries (it polls every second).
    EXPECT_FALSE(pair->wait_log(pair->fwd(), "evtunnel", "connecting try", 1, 2500ms));
    expect_nothing_typed_or_moved(*pair);
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "plain links"), 0u);
}

struct BadKey {
    const char* what;
    bool at_forwarder;     // else at the feeder
    const char* make;      // shell command in that box: leaves a refused key
    const char* refusal;   // what the key file's refusal says
};

class KeysFailClosed : public ::testing::TestWithParam<BadKey> {};

// The plain opt-in is kept on both boxes, and still a refused key never
// gives a plain link: that box was meant to be paired.
TEST_P(KeysFailClosed, ARefusedKeyMeansNoLinkNeverPlain) {
    const BadKey& k = GetParam();
    PairOptions options{.start_forwarder = false, .start_feeder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    testbed::Box& box = k.at_forwarder ? pair->fwd() : pair->feed();
    ASSERT_EQ(box.run(std::string("printf '%s\\n' ") + std::string(64, 'd') + " > /etc/evtunnel-hostfeed/desk.key && " +
                      "chmod 0600 /etc/evtunnel-hostfeed/desk.key && " + k.make),
              0);
    ASSERT_TRUE(pair->start_hostfeed());
    ASSERT_TRUE(pair->start_evtunnel());
    const char* program = k.at_forwarder ? "evtunnel" : "hostfeed";
    EXPECT_TRUE(pair->wait_log(box, program, std::string("key file /etc/evtunnel-hostfeed/desk.key refused: ") + k.refusal,
                               1, kFirstLink))
        << pair->diagnostics();
    EXPECT_TRUE(pair->wait_log(box, program, "no usable key in /etc/evtunnel-hostfeed (refused above): no link", 1,
                               kFirstLink));
    if (k.at_forwarder) {
        EXPECT_FALSE(pair->wait_log(pair->fwd(), "evtunnel", "connecting try", 1, 2500ms));
    } else {
        // The plain forwarder is turned away, and so is an unknown host.
        EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed",
                                   "refused connection from 192.0.2.1: no usable key, and the plain protocol not in "
                                   "force",
                                   1, kFirstLink));
    }
    EXPECT_EQ(pair->count_in_log(box, program, "plain link"), 0u);
    EXPECT_EQ(pair->links_made(), 0u) << pair->diagnostics();
    ASSERT_TRUE(pair->input().inject(kKeyboardSlot, {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}));
    ASSERT_TRUE(pair->input().inject(kKeyboardSlot, {{EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}}));
    expect_nothing_typed_or_moved(*pair);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysFailClosed,
    ::testing::Values(BadKey{"forwarder_key_readable_by_others", true, "chmod 0644 /etc/evtunnel-hostfeed/desk.key",
                             "readable or writable by others"},
                      BadKey{"forwarder_key_of_another_user", true, "chown nobody /etc/evtunnel-hostfeed/desk.key",
                             "owned by another user"},
                      BadKey{"feeder_key_readable_by_others", false, "chmod 0644 /etc/evtunnel-hostfeed/desk.key",
                             "readable or writable by others"}),
    [](const ::testing::TestParamInfo<BadKey>& info) { return std::string(info.param.what); });

// The pair's key as box a stores it.
LinkKey pair_key(Pair& pair) {
    LinkKey key{};
    std::snprintf(key.name, sizeof key.name, "%s", pairrig::kPairKeyName);
    std::string text = pair.fwd().read_file(std::string("/etc/evtunnel-hostfeed/") + pairrig::kPairKeyName + ".key");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(parse_key_text(text.c_str(), key.key.data()), 1);
    return key;
}

// A forwarder's side of the secure link played by the test from box a:
// the handshake made and a heartbeat sent, as a live forwarder does.
struct TestSecureLink {
    SecureLink link;
    int fd = -1;
    ~TestSecureLink() {
        secure_end(&link);
        if (fd >= 0) close(fd);
    }
    bool open(Pair& pair, SSL_CTX* context) {
        fd = testsupport::connect_in_box(pair.fwd(), kForwarderAddr, kFeederAddr, pairrig::kDefaultPort, true, 3000ms);
        if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || secure_start(&link, context, fd) != 1) return false;
        for (int64_t end = monotonic_usec() + 3'000'000; monotonic_usec() < end;) {
            HandshakeStep step = secure_handshake_step(&link);
            if (step == HandshakeStep::failed) return false;
            if (step == HandshakeStep::done) {
                InputFrame alive;
                build_alive_frame(&alive);
                return secure_send(&link, &alive, sizeof alive) == ssize_t(sizeof alive);
            }
            pollfd p{fd, short(step == HandshakeStep::want_write ? POLLOUT : POLLIN), 0};
            poll(&p, 1, 100);
        }
        return false;
    }
};

// One live connection per key: whoever holds a key can no longer fill the
// table, and the newest link with it (a rebuilt one) always gets in.
TEST(SecurePair, FiveLinksWithOneKeyLeaveThePairedForwarderItsPlace) {
    PairOptions options{.paired = true, .start_forwarder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "are served over the secure link", 1, kFirstLink));
    LinkKey key = pair_key(*pair);
    SSL_CTX* context = secure_client_context(&key);
    ASSERT_NE(context, nullptr);
    {
        std::vector<std::unique_ptr<TestSecureLink>> links;
        for (int i = 0; i < 5; ++i) {
            links.push_back(std::make_unique<TestSecureLink>());
            ASSERT_TRUE(links.back()->open(*pair, context)) << i << pair->diagnostics();
            ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "secure link from 192.0.2.1: key pair-a", size_t(i + 1),
                                       kReport));
        }
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(testsupport::closed_within(links[size_t(i)]->fd, 3000ms)) << i;
        EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "a newer link with the key takes its place"), 4u);
        ASSERT_TRUE(pair->start_evtunnel());
        ASSERT_TRUE(pair->wait_linked(6, kFirstLink)) << pair->diagnostics();
        EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "secure link from 192.0.2.1: key pair-a", 6, kReport));
        EXPECT_TRUE(testsupport::closed_within(links[4]->fd, 3000ms));
    }
    secure_context_free(context);
    const std::string text = "in at once";
    EXPECT_EQ(type_across(*pair, text), text);
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "MAX Client number is exeed"), 0u);
}

// The pair's own key played back in the feeder's role, as a reflected
// handshake would use it: the real feeder turns it down as a wrong key,
// and the paired forwarder still links.
TEST(SecurePair, ThePairsKeyInTheWrongRoleIsRefused) {
    PairOptions options{.paired = true, .start_forwarder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "are served over the secure link", 1, kFirstLink));
    LinkKey key = pair_key(*pair);
    SSL_CTX* context = secure_client_context(&key, LinkDirection::feeder_to_forwarder);
    ASSERT_NE(context, nullptr);
    {
        TestSecureLink reflected;
        EXPECT_FALSE(reflected.open(*pair, context)) << pair->diagnostics();
    }
    secure_context_free(context);
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "secure handshake failed", 1, kReport)) << pair->diagnostics();
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "secure link from"), 0u);
    ASSERT_TRUE(pair->start_evtunnel());
    ASSERT_TRUE(pair->wait_linked(1, kFirstLink)) << pair->diagnostics();
    const std::string text = "paired";
    EXPECT_EQ(type_across(*pair, text), text);
}

struct Flood {
    const char* what;
    int connections;   // held open at once, each reopened when the feeder closes it
    int sources;       // addresses of box a they come from
    bool partial;      // each sends the first bytes of a TLS record and no more
};

class HandshakeFlood : public ::testing::TestWithParam<Flood> {};

// Idle or trickling connections from one or many addresses, reopened as
// fast as the feeder closes them, while the paired forwarder connects: it
// links within 2 s of its first try all the same.
TEST_P(HandshakeFlood, ThePairedForwarderLinksWithinTwoSeconds) {
    const Flood& f = GetParam();
    PairOptions options{.paired = true, .start_forwarder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "are served over the secure link", 1, kFirstLink));
    std::vector<std::string> sources;
    for (int i = 0; i < f.sources; ++i) {
        sources.push_back("192.0.2." + std::to_string(10 + i));
        ASSERT_TRUE(pair->fwd().add_address(sources.back() + "/24", "veth0"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread attacker([&] {
        std::vector<int> open(size_t(f.connections), -1);
        const uint8_t record_start[] = {0x16, 0x03, 0x01, 0x02, 0x00};
        while (!stop) {
            for (size_t i = 0; i < open.size() && !stop; ++i) {
                if (open[i] >= 0) {
                    pollfd p{open[i], POLLIN, 0};
                    if (poll(&p, 1, 0) == 0) continue;
                    close(open[i]);
                }
                open[i] = testsupport::connect_in_box(pair->fwd(), sources[i % sources.size()], kFeederAddr,
                                                      pairrig::kDefaultPort, true, 500ms);
                if (open[i] >= 0 && f.partial) (void)send(open[i], record_start, sizeof record_start, MSG_NOSIGNAL);
                if (open[i] >= 0) ++made;
            }
            std::this_thread::sleep_for(5ms);
        }
        for (int fd : open)
            if (fd >= 0) close(fd);
    });
    const pid_t feeder = pair->hostfeed().pid;
    ASSERT_TRUE(testsupport::wait_until([&] { return made >= f.connections; }, 20000ms)) << made;
    const int64_t cpu_before = testbed::cpu_time_us(feeder);
    const int64_t started_us = monotonic_usec();
    ASSERT_TRUE(pair->start_evtunnel());
    // From the forwarder's first try, as its user would count (its start
    // under a sanitizer is not the feeder's doing).
    ASSERT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", "connecting try", 1, kFirstLink)) << pair->diagnostics();
    const int64_t first_try_us = monotonic_usec();
    bool linked = pair->wait_linked(1, 2000ms);
    const int64_t took_us = monotonic_usec() - first_try_us;
    const std::string text = "typed in the flood";
    if (linked) {
        EXPECT_EQ(type_across(*pair, text), text);
    }
    const int64_t cpu_us = testbed::cpu_time_us(feeder) - cpu_before;
    const int64_t wall_us = monotonic_usec() - started_us;
    stop = true;
    attacker.join();
    EXPECT_TRUE(linked) << "not linked within 2 s" << pair->diagnostics();
    std::printf("[ FLOOD    ] %s: %d connections opened, linked %lld ms after the first try, "
                "feeder CPU %lld ms over %lld ms\n",
                f.what,
                made.load(), static_cast<long long>(took_us / 1000), static_cast<long long>(cpu_us / 1000),
                static_cast<long long>(wall_us / 1000));
}

INSTANTIATE_TEST_SUITE_P(Attacks, HandshakeFlood,
                         ::testing::Values(Flood{"idle_9_from_one", 9, 1, false},
                                           Flood{"partial_9_from_one", 9, 1, true},
                                           Flood{"partial_50_from_five", 50, 5, true},
                                           Flood{"idle_500_from_ten", 500, 10, false}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.what); });

// A host on the LAN that reconnects as fast as it can to a filtering
// feeder: the refusals cost little and leave the start of the log (the
// banner, the key) in place, however long it goes on.
TEST(SecurePair, ARefusalLoopLeavesTheLogsStartInPlace) {
    auto pair = linked_pair({.paired = true, .filtering = true});
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->fwd().add_address("192.0.2.10/24", "veth0"));
    const pid_t feeder = pair->hostfeed().pid;
    const int64_t cpu_before = testbed::cpu_time_us(feeder);
    const int64_t started_us = monotonic_usec();
    int refused = 0;
    while (monotonic_usec() - started_us < 12'000'000) {
        int fd = testsupport::connect_in_box(pair->fwd(), "192.0.2.10", kFeederAddr, pairrig::kDefaultPort, true, 500ms);
        if (fd < 0) continue;
        if (testsupport::closed_within(fd, 500ms)) ++refused;
        close(fd);
    }
    const int64_t cpu_us = testbed::cpu_time_us(feeder) - cpu_before;
    const std::string log = pair->log_of(pair->feed(), "hostfeed");
    EXPECT_NE(log.find("hostfeed(Encoder)"), std::string::npos);
    EXPECT_NE(log.find("key pair-a ("), std::string::npos);
    // A burst, then one line every ten seconds, the summary among them.
    size_t lines = testsupport::count_of(log, "partner_ip does not match") +
                   testsupport::count_of(log, "more connections refused in the last");
    EXPECT_LE(lines, size_t(kRefusalLines)) << log;
    EXPECT_GT(refused, 1000);
    EXPECT_EQ(type_across(*pair, "still here"), "still here");
    std::printf("[ REFUSALS ] %d refused in 12 s: %zu log lines, feeder CPU %lld ms\n", refused, lines,
                static_cast<long long>(cpu_us / 1000));
}

TEST(SecurePair, CapturedStreamIsUnreadableAndItsReplayIsRefused) {
    constexpr uint16_t kRelayPort = 5001;
    PairOptions options{.paired = true, .start_forwarder = false};
    auto pair = started(options);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->feed().wait_for_text("/var/log/hostfeed.log", "key pair-a", kFirstLink));
    ASSERT_EQ(pair->boxctl(pair->fwd(), "set port " + std::to_string(kRelayPort)), 0);
    std::vector<uint8_t> captured;
    {
        Recorder recorder(pair->feed(), kRelayPort, pairrig::kDefaultPort);
        ASSERT_TRUE(pair->start_evtunnel());
        // Through the relay, the feeder sees its own box's address.
        ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "secure link from 127.0.0.1: key pair-a", 1, kFirstLink))
            << pair->diagnostics();
        pair->host().take_reports(kKeyboardGadget, 0, 0ms);
        const std::string text = "hunter2 aaaa";
        EXPECT_EQ(type_across(*pair, text), text);
        captured = recorder.captured();
        ASSERT_EQ(pair->fwd().stop(const_cast<testbed::Proc&>(pair->evtunnel()), SIGTERM), 0);
    }
    ASSERT_GT(captured.size(), 200u);
    // No frame start, and no keyboard frame's type and payload ('a' is usage 4).
    EXPECT_FALSE(contains(captured, {0xFF, 0xF6, 0xFF, 0xFA}));
    EXPECT_FALSE(contains(captured, {0x18, 0x00, 0x00, 0x00, 0x04}));
    EXPECT_FALSE(contains(captured, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // The whole recording played back to the feeder: refused, nothing typed.
    ASSERT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "close connection to 127.0.0.1 (key pair-a)", 1, kReport));
    pair->host().take_reports(kKeyboardGadget, 0, 0ms);
    int replay = testsupport::connect_in_box(pair->feed(), "127.0.0.1", "127.0.0.1", pairrig::kDefaultPort, true, 3000ms);
    ASSERT_GE(replay, 0);
    ASSERT_EQ(write(replay, captured.data(), captured.size()), long(captured.size()));
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "refused connection from 127.0.0.1: secure handshake failed", 1,
                               kReport))
        << pair->diagnostics();
    EXPECT_TRUE(testsupport::closed_within(replay, 3000ms));
    close(replay);
    EXPECT_TRUE(pair->host().take_reports(kKeyboardGadget, 1, 1000ms).empty());
}

TEST(SecurePair, FloodOfHalfOpenStalledAndGarbageConnectionsCostsThePairedForwarderNothing) {
    auto pair = linked_pair({.paired = true});
    ASSERT_TRUE(pair);
    const pid_t feeder = pair->hostfeed().pid;
    const int descriptors_before = open_descriptors(feeder);
    ASSERT_GT(descriptors_before, 0);

    // 100 connections from box a that never say a word, one that stalls
    // half way into a handshake, and one that sends garbage.
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        int fd = testsupport::connect_in_box(pair->fwd(), kForwarderAddr, kFeederAddr, pairrig::kDefaultPort, true, 3000ms);
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 100u);
    int stalled = testsupport::connect_in_box(pair->fwd(), kForwarderAddr, kFeederAddr, pairrig::kDefaultPort, true, 3000ms);
    ASSERT_GE(stalled, 0);
    const uint8_t hello_start[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00};   // a record that never ends
    ASSERT_EQ(write(stalled, hello_start, sizeof hello_start), long(sizeof hello_start));
    int garbage = testsupport::connect_in_box(pair->fwd(), kForwarderAddr, kFeederAddr, pairrig::kDefaultPort, true, 3000ms);
    ASSERT_GE(garbage, 0);
    std::vector<uint8_t> junk(3000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
    ASSERT_EQ(write(garbage, junk.data(), junk.size()), long(junk.size()));

    // Meanwhile the paired forwarder types as ever.
    const std::string text = "typing through the flood 123\n";
    EXPECT_EQ(type_across(*pair, text), text);
    // A newcomer from the same address takes an older one's place.
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "secure handshake given up for a newer connection", 1, kReport));
    // One that never sends a whole ClientHello is given up after a second.
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "no ClientHello in time", 1, 8s)) << pair->diagnostics();
    EXPECT_TRUE(testsupport::closed_within(stalled, 8000ms));
    for (int fd : flood) close(fd);
    close(stalled);
    close(garbage);
    EXPECT_TRUE(testsupport::wait_until([&] { return open_descriptors(feeder) == descriptors_before; }, 10000ms))
        << open_descriptors(feeder) << " descriptors, " << descriptors_before << " before";
    EXPECT_EQ(type_across(*pair, "ok"), "ok");
    EXPECT_EQ(pair->count_in_log(pair->feed(), "hostfeed", "close connection to 192.0.2.1 (key pair-a)"), 0u);
}

// A link cut in the middle comes back secure, as the plain one comes back:
// the feeder drops the silent connection, the forwarder's next connect
// makes a new handshake with the same key, and typing goes on; the
// forwarder never falls back to the plain protocol.
TEST(SecurePair, ACutLinkIsRebuiltSecure) {
    auto pair = linked_pair({.paired = true});
    ASSERT_TRUE(pair);
    EXPECT_EQ(type_across(*pair, "before"), "before");
    ASSERT_TRUE(pair->boxes().cut_link());
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", "close connection to 192.0.2.1 (key pair-a)", 1, 8s))
        << pair->diagnostics();
    ASSERT_TRUE(pair->boxes().restore_link());
    ASSERT_TRUE(pair->wait_linked(2, 30s)) << pair->diagnostics();
    EXPECT_TRUE(pair->wait_log(pair->feed(), "hostfeed", secure_up_line("from 192.0.2.1"), 2, kReport))
        << pair->diagnostics();
    EXPECT_TRUE(pair->wait_log(pair->fwd(), "evtunnel", secure_up_line("to 192.0.2.2:5000"), 2, kReport));
    EXPECT_EQ(pair->count_in_log(pair->fwd(), "evtunnel", "plain link"), 0u);
    EXPECT_EQ(type_across(*pair, "after the cut\n"), "after the cut\n");
}
