// The process and system tests change nothing of the machine: its host
// name, users, mounts, network devices, IGMP memberships and /tmp are as
// they were, and a process of the machine named like the tests' fixture
// task survives their killall. This test runs in the machine's own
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

std::set<std::string> mount_points() {
    std::set<std::string> points;
    std::istringstream lines(read_whole_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        points.insert(point);
    }
    return points;
}

struct Machine {
    std::string host_name, passwd, shadow, igmp;
    std::set<std::string> tmp_files, mounts, network_devices;
    bool operator==(const Machine&) const = default;
};

Machine look() {
    Machine m;
    utsname names{};
    uname(&names);
    m.host_name = names.nodename;
    m.passwd = read_whole_file("/etc/passwd");
    m.shadow = read_whole_file("/etc/shadow");
    m.igmp = read_whole_file("/proc/net/igmp");
    m.tmp_files = ours_in("/tmp");
    m.mounts = mount_points();
    for (const std::string& name : entries_of("/sys/class/net", "hx")) m.network_devices.insert(name);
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
    for (const char* program : {PROCESS_TEST_PATH, SYSQUERY_TEST_PATH, PROBE_TEST_PATH, HOSTILE_NAMES_TEST_PATH}) {
        EXPECT_EQ(run_test_program(program), 0) << program;
    }
    EXPECT_EQ(waitpid(sentinel, nullptr, WNOHANG), 0) << "the machine's hidext_fixture process still runs";
    kill(sentinel, SIGKILL);
    waitpid(sentinel, nullptr, 0);
    unlink(sentinel_path.c_str());
    const Machine after = look();
    EXPECT_EQ(after.host_name, before.host_name);
    EXPECT_EQ(after.passwd, before.passwd);
    EXPECT_EQ(after.shadow, before.shadow);
    EXPECT_EQ(after.igmp, before.igmp);
    EXPECT_EQ(after.tmp_files, before.tmp_files);
    EXPECT_EQ(after.mounts, before.mounts);
    EXPECT_EQ(after.network_devices, before.network_devices);
}

}  // namespace
