// Reachability probes: their verdicts on the outputs and exit statuses of
// stub programs, then one real ping and arping over a veth link into a
// network namespace that the test makes.
#include "sysquery.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "isolation.h"

using namespace std::chrono_literals;
using testsupport::read_whole_file;

namespace {

using Probe = int (*)();

// These wrappers give four functions with different parameters one signature, so a table row can
// name a probe by a plain pointer.
int arping_iface() { return arping_on_interface("eth9", "192.0.2.2"); }
int arping_strict() { return arping_host_strict("192.0.2.2"); }
int ping_any() { return ping_host("192.0.2.2"); }
int ping_strict() { return ping_host_strict("192.0.2.2"); }

// Runs the probe in a child whose PATH starts with a stub of `program`
// that records its arguments, prints `output` and exits with `status`.
int probe_with_stub(Probe probe, const char* program, const std::string& output, int status) {
    testsupport::StubPrograms stubs;
    // The script writes its arguments one per line to `args`, then uses `output` as a printf
    // format. That is why the constants below spell a newline as \\n and a percent sign as %%:
    // "0%% packet loss" prints as "0% packet loss".
    std::string body = "printf '%s\\n' \"$@\" > " + stubs.dir() + "/args\nprintf '" + output + "'\nexit " +
                       std::to_string(status);
    // 90 is no verdict of a probe, so a stub that could not be written fails the comparison
    // instead of passing for a 0.
    if (!stubs.add(program, body)) return 90;
    return testsupport::run_in_child(
        [&] {
            stubs.put_first_in_path();
            return probe();
        },
        10s);
}

const std::string kArpingReplied = "ARPING 192.0.2.2\\nSent 1 probes (1 broadcast(s))\\nReceived 1 response(s)\\n";
const std::string kArpingNone = "ARPING 192.0.2.2\\nSent 1 probes (1 broadcast(s))\\nReceived 0 response(s)\\n";
// One request can draw several answers. Strict arping gives 0 for these three replies, while
// strict ping accepts the two of kPingTwo.
const std::string kArpingThree = "Sent 1 probes\\nReceived 3 response(s)\\n";
const std::string kPingReplied = "1 packets transmitted, 1 received, 0%% packet loss, time 0ms\\n";
const std::string kPingTwo = "1 packets transmitted, 2 received, +1 duplicates\\n";
const std::string kPingNone = "1 packets transmitted, 0 received, 100%% packet loss, time 0ms\\n";

struct ProbeCase {
    const char* what;
    Probe probe;
    const char* program;
    std::string output;
    int status;
    int expected;
};

TEST(Probes, VerdictsOnStubOutputs) {
    // A stub that is missed would let the real program probe: only ever here.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
    // Some rows differ in the exit status alone. The same reply with status 1 gives 1 from the
    // plain probes, which go by the output, and 0 from the strict ones, which need a status of 0
    // as well.
    const ProbeCase cases[] = {
        {"arping -I: a reply", arping_iface, "arping", kArpingReplied, 0, 1},
        {"arping -I: a reply, status ignored", arping_iface, "arping", kArpingReplied, 1, 1},
        {"arping -I: no reply", arping_iface, "arping", kArpingNone, 1, 0},
        {"arping -I: no output", arping_iface, "arping", "", 0, 0},
        {"arping strict: a reply", arping_strict, "arping", kArpingReplied, 0, 1},
        {"arping strict: a reply but a failed status", arping_strict, "arping", kArpingReplied, 1, 0},
        {"arping strict: three replies", arping_strict, "arping", kArpingThree, 0, 0},
        {"arping strict: no reply", arping_strict, "arping", kArpingNone, 0, 0},
        {"ping: a reply", ping_any, "ping", kPingReplied, 0, 1},
        {"ping: a reply, status ignored", ping_any, "ping", kPingReplied, 1, 1},
        {"ping: no reply", ping_any, "ping", kPingNone, 1, 0},
        {"ping: no output", ping_any, "ping", "", 2, 0},
        {"ping strict: a reply", ping_strict, "ping", kPingReplied, 0, 1},
        {"ping strict: two", ping_strict, "ping", kPingTwo, 0, 1},
        {"ping strict: a reply but a failed status", ping_strict, "ping", kPingReplied, 1, 0},
        {"ping strict: no reply", ping_strict, "ping", kPingNone, 1, 0},
    };
    for (const ProbeCase& c : cases) {
        EXPECT_EQ(probe_with_stub(c.probe, c.program, c.output, c.status), c.expected) << c.what;
    }
}

TEST(Probes, ArgumentListsAsThePrograms) {
    // A stub that is missed would let the real program probe: only ever here.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
    struct Case {
        Probe probe;
        const char* program;
        const char* args;
    };
    const Case cases[] = {
        {arping_iface, "arping", "-c\n1\n-I\neth9\n192.0.2.2\n"},
        {arping_strict, "arping", "-c\n1\n192.0.2.2\n"},
        {ping_any, "ping", "-c\n1\n-w\n1\n192.0.2.2\n"},
        {ping_strict, "ping", "-c\n1\n-w\n1\n192.0.2.2\n"},
    };
    for (const Case& c : cases) {
        testsupport::StubPrograms stubs;
        ASSERT_TRUE(stubs.add(c.program, "printf '%s\\n' \"$@\" > " + stubs.dir() + "/args"));
        testsupport::run_in_child(
            [&] {
                stubs.put_first_in_path();
                return c.probe();
            },
            10s);
        EXPECT_EQ(read_whole_file(stubs.dir() + "/args"), c.args) << c.program;
    }
}

TEST(Probes, OptionLikeWordsAreRefused) {
    // A stub that is missed would let the real program probe: only ever here.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
    testsupport::StubPrograms stubs;
    // Both stubs print a reply, so a word that got through would turn into a verdict of 1 as well
    // as leaving the file `ran`.
    ASSERT_TRUE(stubs.add("arping", "touch " + stubs.dir() + "/ran\nprintf 'Received 1 response(s)\\n'"));
    ASSERT_TRUE(stubs.add("ping", "touch " + stubs.dir() + "/ran\nprintf '1 packets transmitted, 1 received\\n'"));
    int code = testsupport::run_in_child(
        [&] {
            stubs.put_first_in_path();
            // Adds up eight verdicts, so one accepted word is enough to make the exit code
            // nonzero. Words with a leading dash and empty ones are tried for the interface and
            // for the host, and a null for the host.
            return arping_on_interface("-f", "192.0.2.2") + arping_on_interface("eth9", "-b") +
                   arping_on_interface("", "192.0.2.2") + arping_host_strict("-s") + ping_host("-f") +
                   ping_host_strict("--help") + ping_host("") + ping_host(nullptr);
        },
        10s);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(testsupport::entries_of(stubs.dir(), "ran").empty()) << "no probe program ran";
}

// A network namespace of the test's own, joined to the test's by a veth
// link: 192.0.2.1 here on hxa, 192.0.2.2 there on hxb.
class PeerNamespace {
public:
    // A handshake over two pipes: the peer reports that its namespace exists, this side creates
    // the link with hxb inside it, "g" tells the peer to configure hxb, and its 'y' or 'n' decides
    // ready_. An early return leaves ready_ false.
    PeerNamespace() {
        if (pipe(to_peer_) != 0 || pipe(from_peer_) != 0) return;
        peer_ = fork();
        if (peer_ == 0) run_peer();
        // Gives up this side's copies of the peer's ends, so that reading from_peer_ ends rather
        // than blocks if the peer dies.
        close(to_peer_[0]);
        close(from_peer_[1]);
        char c;
        if (read(from_peer_[0], &c, 1) != 1) return;  // its namespace exists
        std::string link = "ip link add hxa type veth peer name hxb netns " + std::to_string(peer_) +
                           " && ip addr add 192.0.2.1/24 dev hxa && ip link set hxa up";
        if (std::system(link.c_str()) != 0) return;
        if (write(to_peer_[1], "g", 1) != 1 || read(from_peer_[0], &c, 1) != 1) return;
        ready_ = c == 'y';
    }
    ~PeerNamespace() {
        if (peer_ > 0) {
            close(to_peer_[1]);  // the peer ends, and its namespace and hxb with it
            waitpid(peer_, nullptr, 0);
        }
        // The error output is dropped because hxa may already be gone along with hxb.
        std::system("ip link del hxa 2>/dev/null");
    }
    bool ready() const { return ready_; }

private:
    [[noreturn]] void run_peer() {
        // As long as the peer held its own copy of this write end, its last read could never see
        // end of file, and the destructor would wait forever.
        close(to_peer_[1]);
        close(from_peer_[0]);
        char c = 'n';
        // The peer has to wait for the "g" before it touches hxb, since the parent creates the
        // link between the two messages.
        if (unshare(CLONE_NEWNET) == 0 && write(from_peer_[1], "r", 1) == 1 && read(to_peer_[0], &c, 1) == 1) {
            c = std::system("ip link set lo up && ip addr add 192.0.2.2/24 dev hxb && ip link set hxb up") == 0
                    ? 'y'
                    : 'n';
        }
        if (write(from_peer_[1], &c, 1) != 1) _exit(1);
        // A namespace lasts while a process is in it, so the peer sits here until the parent
        // closes its end.
        while (read(to_peer_[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    int to_peer_[2] = {-1, -1};
    int from_peer_[2] = {-1, -1};
    pid_t peer_ = -1;
    bool ready_ = false;
};

TEST(Probes, RealPingAndArpingOverAVethLink) {
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
    PeerNamespace peer;
    ASSERT_TRUE(peer.ready());
    // The link carries traffic once both ends are up.
    ASSERT_TRUE(testsupport::wait_until([] { return ping_host("192.0.2.2") == 1; }, 10s));
    EXPECT_EQ(ping_host_strict("192.0.2.2"), 1);
    EXPECT_EQ(arping_on_interface("hxa", "192.0.2.2"), 1);
    // Names no interface, so arping has to find the way to the address itself.
    EXPECT_EQ(arping_host_strict("192.0.2.2"), 1);
    // Inside the link's /24 but held by neither end, so the request goes out over hxa and no
    // answer comes.
    EXPECT_EQ(ping_host("192.0.2.99"), 0);
    EXPECT_EQ(arping_on_interface("hxa", "192.0.2.99"), 0);
}

}  // namespace
