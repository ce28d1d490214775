// The process, system and multicast tests change nothing of the machine:
// its host name, accounts and the entries of /etc, mounts (also ones
// stacked on an existing mount point), network devices and their
// settings, routes, IGMP memberships and /tmp are as they were, and a
// process of the machine named like the tests' fixture task survives
// their killall. This test runs in the machine's own
// namespaces on purpose (it only reads them and starts the sentinel); the
// test programs it runs isolate themselves as always.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"

namespace {

using testsupport::entries_of;
using testsupport::read_whole_file;

// Names the tests give their files, fixtures, stubs and devices.
const char* const kOurPrefixes[] = {"is_task_running", "killall", "is_lsmod", "is_mcastaddr", "pwned", "fixture_",
                                    "etc_", "stubs_", "spawn_out", "keep_", "async_out", "cut_run", "zero_size",
                                    "locked", "watched", "plain", "hidext", "process_test", "sysquery_test"};

std::set<std::string> ours_in(const std::string& dir) {
    std::set<std::string> names;
    for (const char* prefix : kOurPrefixes) {
        for (const std::string& name : entries_of(dir, prefix)) names.insert(name);
    }
    return names;
}

// Each mount as its point, root, type and source: a mount stacked on a
// point that has one already shows as one more entry.
std::multiset<std::string> mounts() {
    std::multiset<std::string> all;
    std::istringstream lines(read_whole_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        all.insert(point + " " + root + " " + type + " " + source);
    }
    return all;
}

// The groups of each device of the IGMP table, without the timers and
// counters that live groups of the machine change on their own.
std::string igmp_groups() {
    std::string groups;
    std::istringstream lines(read_whole_file("/proc/net/igmp"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (line.empty() || first == "Idx") continue;
        groups += line[0] == '\t' || line[0] == ' ' ? " " + first : "\n" + second;
    }
    return groups;
}

// Every network device with its flags, MTU and hardware address.
std::set<std::string> links() {
    std::set<std::string> all;
    for (const std::string& name : entries_of("/sys/class/net")) {
        const std::string dir = "/sys/class/net/" + name + "/";
        all.insert(name + " " + read_whole_file(dir + "flags") + read_whole_file(dir + "mtu") +
                   read_whole_file(dir + "address"));
    }
    return all;
}

struct Machine {
    std::string host_name, accounts, igmp, routes;
    std::set<std::string> tmp_files, etc_entries, network_devices;
    std::multiset<std::string> mounts;
    bool operator==(const Machine&) const = default;
};

Machine look() {
    Machine m;
    utsname names{};
    uname(&names);
    m.host_name = names.nodename;
    // passwd writes the account files and their backups and lock.
    for (const char* file : {"passwd", "shadow", "group", "gshadow", "passwd-", "shadow-", "group-", "gshadow-"}) {
        m.accounts += std::string(file) + ":" + read_whole_file(std::string("/etc/") + file, "(none)") + "\n";
    }
    for (const std::string& name : entries_of("/etc")) m.etc_entries.insert(name);
    m.igmp = igmp_groups();
    m.routes = read_whole_file("/proc/net/route") + read_whole_file("/proc/net/ipv6_route");
    m.tmp_files = ours_in("/tmp");
    m.mounts = mounts();
    m.network_devices = links();
    return m;
}

// A process of the machine under the fixture task's name: a copy of sleep
// in the build tree (not in the machine's /tmp).
pid_t start_sentinel(const std::string& path) {
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
    }
    chmod(path.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), "hidext_fixture", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int run_test_program(const char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_out = open("/dev/null", O_WRONLY);
        dup2(null_out, 1);
        execl(path, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(Machine, ProcessAndSystemTestsChangeNothingOfTheMachine) {
    const std::string sentinel_path = std::string(SENTINEL_DIR) + "/hidext_fixture";
    const Machine before = look();
    pid_t sentinel = start_sentinel(sentinel_path);
    ASSERT_GT(sentinel, 0);
    for (const char* program :
         {PROCESS_TEST_PATH, SYSQUERY_TEST_PATH, PROBE_TEST_PATH, HOSTILE_NAMES_TEST_PATH, MULTICAST_TEST_PATH}) {
        EXPECT_EQ(run_test_program(program), 0) << program;
    }
    EXPECT_EQ(waitpid(sentinel, nullptr, WNOHANG), 0) << "the machine's hidext_fixture process still runs";
    kill(sentinel, SIGKILL);
    waitpid(sentinel, nullptr, 0);
    unlink(sentinel_path.c_str());
    const Machine after = look();
    EXPECT_EQ(after.host_name, before.host_name);
    EXPECT_EQ(after.accounts, before.accounts);
    EXPECT_EQ(after.etc_entries, before.etc_entries);
    EXPECT_EQ(after.igmp, before.igmp);
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.tmp_files, before.tmp_files);
    EXPECT_EQ(after.mounts, before.mounts);
    EXPECT_EQ(after.network_devices, before.network_devices);
}

}  // namespace
