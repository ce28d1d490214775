// Running a box changes nothing of the machine: its /dev, /tmp, /var/log,
// message queues and mounts are as they were, while the box is up and
// after. This test runs in the machine's own namespaces on purpose (it only
// reads them); everything it changes, it changes inside the box.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "isolation.h"
#include "log_reader.h"
#include "testbed.h"

namespace {

std::set<std::string> names_in(const std::string& dir, const std::string& only_prefix = "") {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(only_prefix, 0) == 0) names.insert(name);
        }
        closedir(d);
    }
    return names;
}

struct Machine {
    std::set<std::string> dev, dev_input, vhid_files, token_files, var_log;
    std::string message_queues;
    size_t testbed_mounts;
    bool operator==(const Machine&) const = default;
};

const std::string token = "testbed-probe-" + std::to_string(getpid());

Machine look() {
    Machine m;
    m.dev = names_in("/dev");
    m.dev_input = names_in("/dev/input");
    m.vhid_files = names_in("/tmp", ".vhid");
    m.token_files = names_in("/tmp", token);
    m.var_log = names_in("/var/log");
    m.message_queues = testsupport::read_whole_file("/proc/sysvipc/msg");
    m.testbed_mounts = testsupport::count_of(testsupport::read_whole_file("/proc/self/mountinfo"), "testbed");
    return m;
}

// Mailbox 6 of the box: made from a thread that joins the box's IPC
// namespace (the rest of this process stays in the machine's).
bool make_mailbox_in(const testbed::Box& box) {
    int ns = open(("/proc/" + std::to_string(box.ns_pid()) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return false;
    bool made = false;
    std::thread t([&] { made = setns(ns, CLONE_NEWIPC) == 0 && msgget(6, IPC_CREAT | 0600) >= 0; });
    t.join();
    close(ns);
    return made;
}

TEST(Machine, BoxChangesNothingOfTheMachine) {
    const Machine before = look();
    ASSERT_EQ(before.testbed_mounts, 0u) << "the machine shows no mount of ours";
    {
        auto box = testbed::Box::create();
        ASSERT_TRUE(box);
        ASSERT_TRUE(box->devices().plug(0, "kbd"));
        ASSERT_TRUE(box->write_file("/tmp/.vhid_port", "5000\n"));
        ASSERT_TRUE(make_mailbox_in(*box));
        std::string script = "echo on > /tmp/.vhid_block && echo x > /tmp/" + token + " && echo x > /var/log/" + token +
                             ".log && mkdir /dev/" + token + " && printf '\\001' > /dev/hidg0 && ipcmk -Q >/dev/null" +
                             " && test -e /dev/input/event0";
        ASSERT_EQ(box->run(script), 0);
        std::string out;
        ASSERT_EQ(box->run("ipcs -q | grep -c '^0x'", &out), 0);
        EXPECT_EQ(out, "2\n") << "the box has its mailbox 6 and one more queue";
        EXPECT_EQ(look(), before) << "while the box is up";
    }
    EXPECT_EQ(look(), before) << "after the box is gone";
}

}  // namespace
