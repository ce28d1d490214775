// Names and addresses with shell metacharacters, given to every operation
// that starts a program: nothing extra runs, no file appears, and the text
// reaches the program as one whole argument or not at all.
#include "process.h"
#include "sysquery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "isolation.h"

using namespace std::chrono_literals;
using testsupport::read_whole_file;

namespace {

constexpr const char* kPwned = "/tmp/pwned";

const char* const kHostile[] = {
    "x;touch /tmp/pwned",
    "x && touch /tmp/pwned",
    "x|touch /tmp/pwned",
    "$(touch /tmp/pwned)",
    "`touch /tmp/pwned`",
    "x\ntouch /tmp/pwned",
    "x > /tmp/pwned",
    "'\"; touch /tmp/pwned #",
    "x&touch /tmp/pwned&",
};

struct Operation {
    const char* name;
    const char* program;  // the stub it starts
    std::function<int(const char*)> call;
};

const Operation kOperations[] = {
    {"is_task_running", "pidof", [](const char* t) { return is_task_running(t); }},
    {"killall", "pidof", [](const char* t) { return killall(t); }},
    {"is_lsmod", "lsmod", [](const char* t) { return is_lsmod(t); }},
    {"change_password user", "passwd", [](const char* t) { return change_password(t, "Quiet-Harbour-42"); }},
    {"change_password password", "passwd", [](const char* t) { return change_password("hxuser", t); }},
    {"arping_on_interface interface", "arping", [](const char* t) { return arping_on_interface(t, "192.0.2.2"); }},
    {"arping_on_interface address", "arping", [](const char* t) { return arping_on_interface("eth9", t); }},
    {"arping_host_strict", "arping", [](const char* t) { return arping_host_strict(t); }},
    {"ping_host", "ping", [](const char* t) { return ping_host(t); }},
    {"ping_host_strict", "ping", [](const char* t) { return ping_host_strict(t); }},
};

TEST(HostileNames, NoShellEverSeesThem) {
    // Every program here is a stub; should one be missed, the real passwd
    // writes only the test's copy of /etc, the real probes only its own
    // network, and pidof and kill see only the test's PID namespace.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net")) << "the guard: the test's own network";
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt")) << "the guard: the overlay is the test's own";
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok());
    ASSERT_TRUE(testsupport::etc_differs_from_machine()) << "the guard: /etc is the test's own copy";
    testsupport::StubPrograms stubs;
    // Each stub records its arguments, one per line after a marker, and
    // what it was given on standard input.
    const std::string record = "printf '%s\\n' \"[$0]\" \"$@\" >> " + stubs.dir() + "/calls\n";
    ASSERT_TRUE(stubs.add("pidof", record));
    ASSERT_TRUE(stubs.add("lsmod", record + "printf 'Module Size Used by\\n'"));
    ASSERT_TRUE(stubs.add("passwd", record + "cat >> " + stubs.dir() + "/stdin"));
    ASSERT_TRUE(stubs.add("arping", record));
    ASSERT_TRUE(stubs.add("ping", record));
    const std::string calls = stubs.dir() + "/calls";
    for (const Operation& op : kOperations) {
        for (const char* text : kHostile) {
            unlink(calls.c_str());
            unlink((stubs.dir() + "/stdin").c_str());
            int code = testsupport::run_in_pid_namespace(
                [&] {
                    if (!testsupport::pid_namespace_is_private()) return 77;
                    stubs.put_first_in_path();
                    return op.call(text);
                },
                20s);
            std::string where = std::string(op.name) + " with " + text;
            EXPECT_TRUE(code == 0 || code == 1) << where << ": ended with " << code;
            EXPECT_NE(access(kPwned, F_OK), 0) << where;
            unlink(kPwned);
            // Where the text was passed on, it arrived whole, as one argument.
            std::string recorded = read_whole_file(calls);
            if (recorded.empty()) continue;
            EXPECT_EQ(recorded.find("touch") == std::string::npos ||
                          recorded.find(std::string("\n") + text + "\n") != std::string::npos,
                      true)
                << where << ": " << recorded;
        }
    }
    // The password travels on standard input, never on a command line.
    unlink(calls.c_str());
    testsupport::run_in_child(
        [&] {
            stubs.put_first_in_path();
            return change_password("hxuser", "Quiet-Harbour-42");
        },
        20s);
    EXPECT_EQ(read_whole_file(calls).find("Quiet"), std::string::npos);
    EXPECT_EQ(read_whole_file(stubs.dir() + "/stdin"), "Quiet-Harbour-42\nQuiet-Harbour-42\n");
}

}  // namespace
