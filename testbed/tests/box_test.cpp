// Boxes: private files, processes, IPC and network; running programs in
// them; complete tear-down.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "isolation.h"
#include "testbed.h"

namespace {

using testbed::Box;
using testbed::Millis;

// Box::create gives nullptr on failure, and this helper passes that on, so each caller asserts the
// pointer before using it. The options keep gadgets_present at its default, and the gadget nodes
// therefore exist from the start.
std::unique_ptr<Box> make_box(const std::string& name = "box") {
    testbed::BoxOptions options;
    options.name = name;
    return Box::create(options);
}

TEST(BoxTest, FilesAreTheBoxsOwn) {
    auto a = make_box("a");
    auto b = make_box("b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write_file("/tmp/.vhid_port", "5000\n"));
    ASSERT_TRUE(a->write_file("/var/log/note.log", "first\n"));
    EXPECT_EQ(a->read_file("/tmp/.vhid_port"), "5000\n");
    std::string out;
    EXPECT_EQ(a->run("cat /tmp/.vhid_port /var/log/note.log", &out), 0);
    EXPECT_EQ(out, "5000\nfirst\n") << "programs in the box see what the test wrote";
    EXPECT_EQ(b->read_file("/tmp/.vhid_port"), "") << "another box has its own /tmp";
    EXPECT_NE(b->run("test -e /tmp/.vhid_port || test -e /var/log/note.log"), 0);

    ASSERT_TRUE(a->write_file("/tmp/.vhid_port", "6000\n"));
    EXPECT_EQ(a->read_file("/tmp/.vhid_port"), "6000\n") << "replaced whole";
    EXPECT_EQ(a->run("ls -A /tmp", &out), 0);
    EXPECT_EQ(out, ".vhid_port\n") << "no temporary file left beside it";
    EXPECT_TRUE(a->remove_file("/tmp/.vhid_port"));
    EXPECT_FALSE(a->remove_file("/tmp/.vhid_port"));
    EXPECT_EQ(a->read_file("/tmp/.vhid_port"), "");
    EXPECT_FALSE(a->write_file("/no/such/dir/file", "x"));

    // /etc reads as the machine's, and what is written there stays in the box.
    EXPECT_EQ(a->run("test -s /etc/passwd && echo k > /etc/evtunnel-hostfeed/x.key"), 0);
    EXPECT_EQ(a->read_file("/etc/evtunnel-hostfeed/x.key"), "k\n");
    EXPECT_NE(b->run("test -e /etc/evtunnel-hostfeed/x.key"), 0) << "another box has its own /etc";
    // Each box keeps the plain opt-in as boxctl does, unless made as a fresh install.
    EXPECT_EQ(b->run("test \"$(stat -c '%a %U' /etc/evtunnel-hostfeed /etc/evtunnel-hostfeed/settings)\" = "
                     "\"$(printf '700 root\\n600 root')\""),
              0);
    EXPECT_EQ(b->read_file("/etc/evtunnel-hostfeed/settings"), "link=plain\n");
    auto fresh = testbed::Box::create({.name = "fresh", .plain_opt_in = false});
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->run("test -e /etc/evtunnel-hostfeed/settings"), 0);
    struct stat st {};
    EXPECT_NE(stat("/etc/evtunnel-hostfeed/x.key", &st), 0) << "the machine's /etc is untouched";

    // A program's file, written later, is waited for.
    EXPECT_EQ(a->run("(sleep 0.2; echo 'link up' >> /var/log/note.log) &"), 0);
    EXPECT_TRUE(a->wait_for_text("/var/log/note.log", "link up", Millis(5000)));
    EXPECT_FALSE(a->wait_for_text("/var/log/note.log", "never written", Millis(50)));
}

TEST(BoxTest, RunGivesStatusAndOutputWithoutWaitingForBackgroundChildren) {
    auto box = make_box();
    ASSERT_TRUE(box);
    // run returns a raw wait status, not the exit code: on Linux "exit 3" comes back as 3 * 256 =
    // 768. Tests must therefore decode it with WIFEXITED and WEXITSTATUS; only a clean exit can be
    // compared with 0 directly.
    int status = box->run("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::string out;
    auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the command's standard output and holds it open for 30
    // seconds. A run that read until end of file would take that long, so the 20 second limit
    // below tells the two behaviours apart while leaving room for a slow machine.
    EXPECT_EQ(box->run("echo hello; sleep 30 &", &out), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(out, "hello\n");
    // Commands run in the test's working directory (the build tree is shared).
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(box->run("pwd", &out), 0);
    EXPECT_EQ(out, std::string(cwd) + "\n");
}

TEST(BoxTest, SpawnCapturesOutputAndStopEndsTheProcess) {
    auto box = make_box();
    ASSERT_TRUE(box);
    // With exec the sleep takes over the shell's pid, so the signal sent to proc.pid below ends
    // the sleep itself and not a shell waiting for it.
    testbed::Proc proc = box->spawn({"sh", "-c", "echo to-out; echo to-err >&2; exec sleep 60"});
    ASSERT_GT(proc.pid, 0);
    // spawn returns while the program is still starting, so the captured files are polled until
    // the expected text is there. Seeing both texts also proves that the shell has got past its
    // echo commands before it is signalled.
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_whole_file(proc.stdout_path) == "to-out\n"; }, Millis(5000)));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_whole_file(proc.stderr_path) == "to-err\n"; }, Millis(5000)));
    int status = box->stop(proc, SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // A successful stop clears the pid in the caller's Proc, which is why the second stop reports
    // -1 and cannot signal an unrelated process that has been given the same number.
    EXPECT_EQ(proc.pid, -1);
    EXPECT_EQ(box->stop(proc), -1) << "already ended";

    // The trap is set before "armed" is printed, so waiting for that word guarantees that SIGTERM
    // is already ignored when it is sent. Without the wait the signal could kill the shell during
    // start-up.
    testbed::Proc stubborn = box->spawn({"sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"});
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_whole_file(stubborn.stdout_path) == "armed\n"; }, Millis(5000)));
    pid_t pid = stubborn.pid;
    EXPECT_EQ(box->stop(stubborn, SIGTERM, Millis(200)), -1) << "still running";
    EXPECT_EQ(kill(pid, 0), 0);
    // SIGKILL cannot be ignored. This stop works only because the timed-out one left stubborn.pid
    // in place; had it been cleared, the result would be -1, which WIFSIGNALED rejects.
    status = box->stop(stubborn, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));

    testbed::Proc exits = box->spawn({"sh", "-c", "exit 7"});
    status = box->stop(exits, 0);   // signal 0 only checks; the process ends on its own
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    testbed::Proc missing = box->spawn({"/no/such/program"});
    ASSERT_GT(missing.pid, 0) << "the exec fails in the child";
    status = box->stop(missing, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(BoxTest, ProcessesIpcAndNetworkAreTheBoxs) {
    auto a = make_box("a");
    auto b = make_box("b");
    ASSERT_TRUE(a && b);
    std::string out;
    // The server is process 1 of the box's pid namespace, and pidof can report that number only if
    // /proc inside the box belongs to the same namespace.
    EXPECT_EQ(a->run("pidof tb_devserver", &out), 0);
    EXPECT_EQ(out, "1\n") << "the box has its own pid namespace and /proc";

    // System V IPC: a message queue of one box is not seen by another.
    EXPECT_EQ(a->run("ipcmk -Q >/dev/null"), 0);
    // Queue rows of ipcs start with the key in hexadecimal, so the pattern skips the heading lines
    // and the count is the number of queues.
    EXPECT_EQ(a->run("ipcs -q | grep -c '^0x'", &out), 0);
    EXPECT_EQ(out, "1\n");
    EXPECT_NE(b->run("ipcs -q | grep -q '^0x'"), 0);

    // Network: loopback is up, addresses are the box's own.
    ASSERT_TRUE(a->add_address("192.0.2.77/32"));
    EXPECT_EQ(a->run("ip -o addr show dev lo | grep -q 192.0.2.77"), 0);
    EXPECT_NE(b->run("ip -o addr show | grep -q 192.0.2.77"), 0);
    EXPECT_FALSE(a->add_address("192.0.2.77/32")) << "already there";

    // A socket stays in the network namespace it was created in, whichever thread uses it later.
    // The bind and listen below therefore act on box a's loopback, and port 5000 cannot clash with
    // a listener on the machine.
    int listener = a->open_socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(5000);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    // The /dev/tcp path is a feature of bash, hence the explicit bash. No accept is needed: the
    // kernel completes the connection through the listen backlog.
    EXPECT_EQ(a->run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/5000'"), 0)
        << "a program in box a reaches the test's socket in box a";
    int from_b = b->open_socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(from_b, 0);
    errno = 0;
    // The same address is used from box b. ECONNREFUSED also shows that b's loopback is up, since
    // with the interface down the connect would fail with a different error.
    EXPECT_EQ(connect(from_b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << "box b has its own loopback";
    close(from_b);
    close(listener);
}

// Returns the pids of processes whose pid namespace is ns (an "ns:[...]" link).
std::set<pid_t> processes_in_pid_namespace(const std::string& ns) {
    std::set<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Names such as "self" or "meminfo" leave end before the terminator and are skipped, which
        // leaves the numeric process directories.
        if (*end != '\0' || pid <= 0) continue;
        char link[128] = {};
        std::string path = std::string("/proc/") + e->d_name + "/ns/pid";
        // readlink does not terminate its result; the zeroed array with one byte held back does. A
        // process that ended since readdir makes the call fail and is skipped.
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || ns != link) continue;
        std::string stat = testsupport::read_whole_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name in stat stands in parentheses and may itself contain spaces or a ')',
        // so the last ')' is searched for. The state letter is two places on: in "42 (sh) Z 1" the
        // parenthesis is at index 6 and the Z at 8. Zombies are left out because they have ended
        // and merely await reaping.
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        pids.insert(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

TEST(BoxTest, KilledOwnerLeavesNoProcessBehind) {
    // The owner is a separate test-bed process (the shell tool) that makes
    // a box, starts programs in it (one leaves an orphan behind), tells us
    // the box, and is then killed.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        dup2(pipe_fds[1], 1);
        // The path after the script becomes $0 of the shell, which is how the script calls the
        // tool again to start programs in the box. Standard output is the pipe by now, so the
        // echoed $TB_BOX reaches the test.
        execl(TBCTL_PATH, "tbctl", "box", "--", "sh", "-c",
              "\"$0\" exec $TB_BOX sh -c 'sleep 1000 & exec sleep 1000' & echo $TB_BOX; exec sleep 1000", TBCTL_PATH,
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the forked copy of the test runner without
        // running its exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file if the
    // child died before printing.
    close(pipe_fds[1]);
    char text[32] = {};
    ssize_t n = 0;
    // A pipe may deliver the line in pieces, so reading goes on until a newline has arrived. The
    // break skips the increment, so an error's -1 is never added to n, and the last byte of text
    // stays zero for strchr and atoi.
    for (ssize_t got; n < static_cast<ssize_t>(sizeof text) - 1 && std::strchr(text, '\n') == nullptr; n += got) {
        got = read(pipe_fds[0], text + n, sizeof text - 1 - static_cast<size_t>(n));
        if (got <= 0) break;
    }
    close(pipe_fds[0]);
    pid_t holder = static_cast<pid_t>(std::atoi(text));
    ASSERT_GT(holder, 0) << text;
    char link[128] = {};
    // The namespace link has to be read while the holder lives, because its /proc entry goes away
    // with it.
    ASSERT_GT(readlink(("/proc/" + std::to_string(holder) + "/ns/pid").c_str(), link, sizeof link - 1), 0);
    const std::string ns = link;
    ASSERT_TRUE(testsupport::wait_until([&] { return processes_in_pid_namespace(ns).size() >= 3; }, Millis(5000)))
        << "server, sh, and the sleeps";

    // SIGKILL gives the owner no chance to run a destructor, so the clean-up cannot depend on its
    // code. It may finish a little after the owner's death, hence the polling below.
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return processes_in_pid_namespace(ns).empty(); }, Millis(5000)));
}

TEST(BoxTest, DestroyedBoxLeavesNoProcessBehind) {
    auto box = make_box();
    ASSERT_TRUE(box);
    // The returned Proc is dropped on purpose of the check: nothing stops these two sleeps except
    // the destruction of the box. With the server they make the three processes waited for below.
    box->spawn({"sh", "-c", "sleep 1000 & exec sleep 1000"});
    char link[128] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(box->ns_pid()) + "/ns/pid").c_str(), link, sizeof link - 1), 0);
    const std::string ns = link;
    ASSERT_TRUE(testsupport::wait_until([&] { return processes_in_pid_namespace(ns).size() >= 3; }, Millis(5000)));
    box.reset();
    // There is no polling here, unlike after a killed owner: the destructor must not return before
    // the box's processes have ended.
    EXPECT_TRUE(processes_in_pid_namespace(ns).empty());
}

TEST(BoxTest, BoxesMadeOnAnotherThreadOutliveIt) {
    // On Linux a parent-death signal follows the thread that created the child, not the whole
    // process. A box tied to its making thread in that way would die as soon as this lambda's
    // thread ended.
    auto made = std::async(std::launch::async, [] { return make_box("from-thread"); });
    auto box = made.get();   // the making thread has ended
    ASSERT_TRUE(box);
    std::string out;
    EXPECT_EQ(box->run("echo alive", &out), 0);
    EXPECT_EQ(out, "alive\n");
    EXPECT_TRUE(box->devices().plug(0, "kbd"));
}

TEST(BoxTest, AttachedHandleReachesTheBoxAndLeavesItRunning) {
    auto box = make_box();
    ASSERT_TRUE(box);
    {
        auto other = Box::attach(box->ns_pid(), "other");
        ASSERT_TRUE(other);
        // The plugged device is state of the box's server, not of this client, so it is still
        // there after the handle has been destroyed at the end of the block.
        ASSERT_TRUE(other->devices().plug(4, "via attach"));
        EXPECT_TRUE(other->write_file("/tmp/shared", "x"));
    }
    EXPECT_EQ(box->read_file("/tmp/shared"), "x");
    EXPECT_EQ(box->run("test -e /dev/input/event4"), 0) << "the box outlives the attached handle";
    EXPECT_FALSE(Box::attach(-5)) << "no such box";
}

}  // namespace
