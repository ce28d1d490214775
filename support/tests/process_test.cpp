// Process utilities. Programs started here run in the test's own
// namespaces; pidof and kill only ever see a PID namespace the test made.
#include "process.h"

#include "log.h"
#include "startup.h"
#include "sysquery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "isolation.h"
#include "log_capture.h"

using namespace std::chrono_literals;
using testsupport::read_whole_file;

namespace {

// Runs real programs, shells and small fixture processes and checks the exit statuses, files and
// log lines they leave. Checks that change process state hand a lambda to run_in_child or
// run_in_pid_namespace, and its return value comes back as an exit code, so the distinct numbers
// tell which step failed. The task tests confirm that their PID namespace is private before they
// start a fixture, because killall sends a real SIGKILL. Stub programs come first in PATH inside
// the child alone. Files in /tmp have fixed names, so spawn_and_wait and with_stub_pidof truncate
// or remove theirs before use.
constexpr const char* kLog = "/tmp/process_test.log";
// Serves as the file name under /tmp and as argument 0 of the fixture. Its 14 characters fit the
// 15 that the kernel keeps of a process name.
constexpr const char* kFixtureTask = "hidext_fixture";

struct SpawnRun {
    std::string output;
    int exit_status;  // -1 when refused (nothing started)
};

// spawn_command with standard output into a file, waited for.
SpawnRun spawn_and_wait(const char* line) {
    std::string path = "/tmp/spawn_out";
    // O_TRUNC matters because the cases share this path: without it a short output would be
    // followed by the tail of a longer earlier one. O_CLOEXEC closes these descriptor numbers in
    // the started program, so its output reaches the file through the standard output it was
    // given.
    int out = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fds[2] = {in, out};
    pid_t pid = spawn_command(line, fds, 0);
    close(in);
    close(out);
    // A refusal comes back as 1, which no started child can have as its ID. Waiting on it would be
    // wrong, and 0 or -1 would make waitpid take some other child.
    if (pid <= 1) return {"", -1};
    int status = 0;
    waitpid(pid, &status, 0);
    // The file is read after the wait, when the program has written all of it. 1000 lies outside
    // the exit codes 0 to 255, so a program ended by a signal cannot match an expected code.
    return {read_whole_file(path), WIFEXITED(status) ? WEXITSTATUS(status) : 1000};
}

// Builds a command line of count words, for count of at least 2. The program and its format are
// the first two, so words(50) adds 48 times "w". printf uses its format again for each further
// argument and prints 48 lines. The doubled backslash leaves the two characters \n in the line,
// which printf itself turns into a line end.
std::string words(int count) {
    std::string line = "/usr/bin/printf [%s]\\n";
    for (int i = 2; i < count; ++i) line += " w";
    return line;
}

std::string repeat(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += piece;
    return all;
}

struct SpawnCase {
    const char* what;
    std::string line;
    SpawnRun expected;
};

TEST(SpawnCommand, SplitsAtEverySpaceAndRefusesWhatItWouldCut) {
    // The text before the filler has 23 characters: 15 for the path, a space, 6 for the format and
    // a space. 488 times 'x' bring the line to exactly 511, and the assertion keeps the limit case
    // honest if the prefix is edited.
    const std::string padded = "/usr/bin/printf [%s]\\n " + std::string(511 - 23, 'x');
    ASSERT_EQ(padded.size(), 511u);
    // Built by appending: GCC 12 reports a false -Wrestrict on "..." + string.
    std::string padded_output("[");
    padded_output.append(511 - 23, 'x').append("]\n");
    // Two failures are told apart here. Status 1 with no output means that a child was started but
    // could not run the program, while -1 means that no child was started. The limits come in
    // pairs, 50 and 51 words, 511 and 512 characters, so a shift by one in either direction shows.
    const SpawnCase cases[] = {
        {"plain words", "/usr/bin/printf [%s]\\n a b", {"[a]\n[b]\n", 0}},
        {"two spaces make an empty word", "/usr/bin/printf [%s]\\n a  b", {"[a]\n[]\n[b]\n", 0}},
        {"a trailing space adds nothing", "/usr/bin/printf [%s]\\n a ", {"[a]\n", 0}},
        {"a leading space makes the program name empty", " /usr/bin/printf x", {"", 1}},
        {"no path search", "printf x", {"", 1}},
        {"50 words run", words(50), {repeat("[w]\n", 48), 0}},
        {"51 words are refused", words(51), {"", -1}},
        {"511 characters run", padded, {padded_output, 0}},
        {"512 characters are refused", padded + "x", {"", -1}},
    };
    for (const SpawnCase& c : cases) {
        SpawnRun run = spawn_and_wait(c.line.c_str());
        EXPECT_EQ(run.exit_status, c.expected.exit_status) << c.what;
        EXPECT_EQ(run.output, c.expected.output) << c.what;
    }
}

TEST(SpawnCommand, KeepOutputRedirectsOnlyStandardInput) {
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child opens it.
        std::ofstream("/tmp/keep_in") << "from the file\n";
    }
    // In a child whose own standard output is a file, which cat inherits.
    int code = testsupport::run_in_child(
        [] {
            int own = open("/tmp/keep_own", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The copy on descriptor 1 stays open across exec, so cat writes there unless
            // spawn_command replaces it.
            dup2(own, 1);
            int fds[2] = {open("/tmp/keep_in", O_RDONLY | O_CLOEXEC),
                          open("/tmp/keep_other", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
            // With 1 as the last argument fds[1] must be ignored. It is still a writable file, so
            // output sent to it by mistake would show up in /tmp/keep_other.
            pid_t pid = spawn_command("/bin/cat", fds, 1);
            int status = 0;
            // 99 stands for a failed start or wait and cannot be confused with the 0 of a cat that
            // reached the end of its input.
            return (pid > 1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : 99;
        },
        10s);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_whole_file("/tmp/keep_own"), "from the file\n");
    EXPECT_EQ(read_whole_file("/tmp/keep_other"), "");
}

// A program started from a thread that holds the stop signals (as the
// programs' loops do), in a process that ignores SIGPIPE, through both
// ways of starting one: plain fork and exec, and the kept program of the
// library's own waits. Each reads its own signal state.
struct SignalStateCase {
    const char* how;
    std::function<std::string()> status_lines;   // the started grep's output
};

class StartedSignals : public ::testing::TestWithParam<SignalStateCase> {};

TEST_P(StartedSignals, AStartedProgramHasNoSignalBlockedOrIgnored) {
    const std::string record = "/tmp/started_signals";
    int code = testsupport::run_in_child(
        [&] {
            sigset_t wait_mask;
            hold_stop_signals(&wait_mask);
            signal(SIGPIPE, SIG_IGN);
            std::ofstream(record) << GetParam().status_lines();
            return 0;
        },
        30s);
    ASSERT_EQ(code, 0);
    std::string status = read_whole_file(record);
    EXPECT_EQ(testsupport::ordinary_signals(status, "SigBlk"), 0) << GetParam().how << ": " << status;
    EXPECT_EQ(testsupport::ordinary_signals(status, "SigIgn"), 0) << GetParam().how << ": " << status;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StartedSignals,
    ::testing::Values(SignalStateCase{"spawn_command",
                                      [] { return spawn_and_wait("/usr/bin/grep ^Sig /proc/self/status").output; }},
                      SignalStateCase{"run_command_output", [] {
                                          char out[256] = {};
                                          run_command_output(nullptr, sizeof out, out, "exec grep ^Sig /proc/self/status");
                                          return std::string(out);
                                      }}),
    [](const auto& info) { return std::string(info.param.how); });

TEST(ShellCommands, NullCommandsReturnOne) {
    // Process 1 exists before any child of the test, so 1 can mean "nothing started", and callers
    // test for an ID above 1. For run_shell_wait it differs from a shell's exit code 1, which is
    // 256 as a raw status.
    EXPECT_EQ(spawn_command(nullptr, nullptr, 0), 1);
    EXPECT_EQ(run_shell_async(nullptr), 1);
    EXPECT_EQ(run_shell_wait(nullptr), 1);
}

TEST(ShellCommands, WaitGivesTheRawStatusAsync) {
    // The status is as waitpid gives it: exit code 3 arrives as 3 * 256 = 768, so it has to go
    // through the W macros before it is compared. A command that the shell cannot find gives 127.
    int status = run_shell_wait("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    status = run_shell_wait("no_such_command_hidext");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    pid_t pid = run_shell_async("echo async > /tmp/async_out; exit 4");
    ASSERT_GT(pid, 1);
    // The shell is a direct child of the test, which must wait for it itself. The echo comes
    // before the exit, so the file is complete once the wait returns.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(read_whole_file("/tmp/async_out"), "async\n");
}

// An ended child not yet reaped is a zombie ("Z" after its name in stat).
bool has_ended(pid_t pid) {
    std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may itself contain ")", so the last one is searched. In
    // "17 (sh) Z 1" it is at index 6, and the three characters from there are ") Z". Reading stat
    // leaves the child unreaped, and a text without ")" counts as not ended.
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
}

TEST(ReapChildren, CollectsEndedChildrenAndReportsRunningOnes) {
    pid_t ended = run_shell_async("exit 0");
    ASSERT_GT(ended, 1);
    // The child is reaped once it has ended: then the ID is no child any more.
    ASSERT_TRUE(testsupport::wait_until([&] { return reap_children(ended) == 0; }, 5s));
    // errno keeps old values after successful calls. Clearing it makes sure that ECHILD comes from
    // this waitpid, which shows that reap_children took the child and left no zombie.
    errno = 0;
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // exec puts sleep in the place of the shell, so the later SIGKILL hits sleep itself and not
    // just a shell that waits for it.
    pid_t running = run_shell_async("exec sleep 30");
    ASSERT_GT(running, 1);
    pid_t quick = run_shell_async("exit 0");
    // Asked for one ID, reap_children must leave the quick child alone. If it collected that one
    // too, its stat file would be gone and the wait for the zombie below would time out.
    EXPECT_EQ(reap_children(running), 1);
    // -1 collects the quick one and still sees the running one.
    ASSERT_TRUE(testsupport::wait_until([&] { return has_ended(quick); }, 5s));
    EXPECT_EQ(reap_children(-1), 1);
    errno = 0;
    EXPECT_EQ(waitpid(quick, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    kill(running, SIGKILL);
    // Once the killed child is collected no child is left, and -1 gives 0.
    EXPECT_TRUE(testsupport::wait_until([] { return reap_children(-1) == 0; }, 5s));
}

TEST(MakeTempFile, MakesAPrivateFileOrRefusesTheTag) {
    // The escaping tag aims at /var/log, which is the test's own tmpfs.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt")) << "the guard: /tmp and /var/log are the test's own";
    testsupport::capture_log(kLog);
    char path[kTempPathBuffer];
    ASSERT_EQ(make_temp_file("is_lsmod", path), 1);
    // rfind with position 0 looks at the start of the path only, so this is a prefix test.
    EXPECT_EQ(std::string(path).rfind("/tmp/is_lsmod_", 0), 0u) << path;
    // The unique part is as long as the six X it replaces, so equal lengths show that nothing was
    // cut or added.
    EXPECT_EQ(std::strlen(path), std::strlen("/tmp/is_lsmod_XXXXXX"));
    struct stat status {};
    ASSERT_EQ(stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    unlink(path);

    // "/tmp/" has 5 characters and "_XXXXXX" has 7. A tag of the buffer size less 12 therefore
    // fills the whole buffer and leaves no room for the terminating zero, one character more than
    // fits.
    const std::string too_long(kTempPathBuffer - 12, 't');  // "/tmp/" + tag + "_XXXXXX" > 127
    for (const std::string& tag : {too_long, std::string("../var/log/x")}) {
        // The old text shows that a refusal really clears the path, so a caller that ignores the
        // result does not go on with a stale name.
        std::strcpy(path, "untouched");
        EXPECT_EQ(make_temp_file(tag.c_str(), path), 0) << tag;
        EXPECT_STREQ(path, "") << tag;
    }
    EXPECT_EQ(testsupport::entries_of("/tmp", "t").size(), 0u);
    // The second tag would give "/tmp/../var/log/x_XXXXXX", a file in /var/log whose name starts
    // with "x_".
    EXPECT_EQ(testsupport::entries_of("/var/log", "x_").size(), 0u);
    EXPECT_NE(read_whole_file(kLog).find("fail to mkstemp"), std::string::npos);
}

TEST(RunCommandOutput, StoresWhatFitsAndTheExitCode) {
    char out[16];
    int status = 99;
    // Of the 100 characters 15 are kept, and the 16th byte holds the terminating zero. Cutting the
    // output is no failure: the status is still the command's own.
    run_command_output(&status, sizeof out, out, "printf '%s'", std::string(100, 'a').c_str());
    EXPECT_STREQ(out, std::string(15, 'a').c_str());
    EXPECT_EQ(status, 0);
    run_command_output(&status, sizeof out, out, "echo %d; exit %d", 7, 2);
    EXPECT_STREQ(out, "7\n");
    EXPECT_EQ(status, 2);
    // $$ is the shell's own ID, so the shell dies by a signal and has no exit code. The status is
    // then -1.
    run_command_output(&status, sizeof out, out, "kill -9 $$");
    EXPECT_EQ(status, -1);
    // The status pointer may be null when the caller wants the output alone.
    run_command_output(nullptr, sizeof out, out, "echo no status");
    EXPECT_STREQ(out, "no status\n");
}

TEST(RunCommandOutput, NeverRunsACutLineAndStoresNothingWithoutRoom) {
    testsupport::capture_log(kLog);
    char out[16] = "untouched";
    int status = 0;
    // Cut at 255 characters this would be "touch /tmp/cut_run" and more spaces.
    std::string line = "touch /tmp/cut_run" + std::string(240, ' ') + "_never";
    run_command_output(&status, sizeof out, out, "%s", line.c_str());
    // Both results were set to other values before the call, so -1 and the empty text were stored
    // by the refusal.
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(out, "");
    EXPECT_NE(access("/tmp/cut_run", F_OK), 0);
    EXPECT_NE(access("/tmp/cut_run_never", F_OK), 0);
    EXPECT_NE(read_whole_file(kLog).find("not run"), std::string::npos);

    std::strcpy(out, "untouched");
    // With size 0 not even a terminating zero may be written. The command runs all the same and
    // its exit code is reported.
    run_command_output(&status, 0, out, "echo ran > /tmp/zero_size; exit 5");
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(status, 5);
}

// A copy of sleep named after the fixture task, started by the calling
// process (process 1 of the test's PID namespace).
pid_t start_fixture(const char* name) {
    std::string path = std::string("/tmp/") + name;
    if (access(path.c_str(), X_OK) != 0) {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        // The copy must be closed before it is run: Linux refuses to execute a file that is open
        // for writing, and buffered bytes would still be missing.
        out.close();
        chmod(path.c_str(), 0755);
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), name, "60", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and buffered output that the child took over from the test
        // process.
        _exit(127);
    }
    return pid;
}

// A fixture process with the given ID: the namespace's counter is set so
// that the next process gets it. A thread that a sanitizer runtime starts
// in between can take the ID first; then the fixture is started again.
pid_t start_fixture_as(pid_t wanted) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::ofstream out("/proc/sys/kernel/ns_last_pid");
        // The kernel hands out the number after the last one used, so 25 is written to get 26.
        out << wanted - 1;
        out.close();
        // The number sits in the stream's buffer until close, so a refused write is known only
        // after it.
        if (!out) return -1;
        pid_t pid = start_fixture(kFixtureTask);
        if (pid == wanted) return pid;
        // A fixture with the wrong ID has the same task name. It is ended and reaped so that it
        // leaves no process behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// Blocks until the process ends and takes its status, so it can be asked once for each child. A
// fixture that ends by itself gives false.
bool killed_by_sigkill(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// WNOHANG gives 0 for a child that has not ended. An ended child gives its ID and is reaped, and
// an ID that is no child gives -1, so both count as not running.
bool still_runs(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(Tasks, KillallKillsEveryProcessOfTheTaskWithRealPidof) {
    int code = testsupport::run_in_pid_namespace(
        [] {
            if (!testsupport::pid_namespace_is_private()) return 10;
            testsupport::capture_log(kLog);
            pid_t a = start_fixture(kFixtureTask);
            pid_t b = start_fixture(kFixtureTask);
            pid_t other = start_fixture("hidext_other");
            // The fixtures get their name at exec, some time after fork has returned, so the task
            // is polled for.
            if (!testsupport::wait_until([] { return is_task_running(kFixtureTask) != 0; }, 5s)) return 11;
            int first = is_task_running(kFixtureTask);
            // Either ID is accepted, because the order in which pidof lists the two is not fixed
            // here.
            if (first != a && first != b) return 12;
            int last = killall(kFixtureTask);
            if (last != a && last != b) return 13;
            // Waiting for both also reaps them, so no zombie of that name is left for the later
            // check that the task is gone.
            if (!killed_by_sigkill(a) || !killed_by_sigkill(b)) return 14;
            if (!still_runs(other)) return 15;
            std::string log = read_whole_file(kLog);
            // One line holds all killed IDs in the order of the list, for example "hidext_fixture
            // task [3 2] killed", so both orders are allowed.
            std::string one = std::string(kFixtureTask) + " task [" + std::to_string(b) + " " + std::to_string(a) + "] killed\n";
            std::string two = std::string(kFixtureTask) + " task [" + std::to_string(a) + " " + std::to_string(b) + "] killed\n";
            if (log.find(one) == std::string::npos && log.find(two) == std::string::npos) return 16;
            if (is_task_running(kFixtureTask) != 0 || killall(kFixtureTask) != 0) return 17;
            // Neither call leaves a file behind.
            if (!testsupport::entries_of("/tmp", "is_task_running").empty()) return 18;
            if (!testsupport::entries_of("/tmp", "killall").empty()) return 19;
            return 0;
        },
        30s);
    EXPECT_EQ(code, 0);
}

// Runs body in a PID namespace with a stub pidof that prints `output`
// and counts its calls in /tmp/pidof_calls.
int with_stub_pidof(const std::string& output, const std::function<int()>& body) {
    testsupport::StubPrograms stubs;
    // The text goes between single quotes in the stub's script and must not contain one. printf
    // '%s' passes it on without adding a line end. 80 and 81 mark a failed set-up and lie above
    // the codes that the bodies return.
    if (!stubs.add("pidof", "echo \"$@\" >> /tmp/pidof_calls\nprintf '%s' '" + output + "'")) return 80;
    return testsupport::run_in_pid_namespace(
        [&] {
            if (!testsupport::pid_namespace_is_private()) return 81;
            // The stub appends one line a call, so lines from an earlier test would be counted
            // too.
            unlink("/tmp/pidof_calls");
            stubs.put_first_in_path();
            return body();
        },
        30s);
}

int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Tasks, FirstListedIdIsTheRunningOne) {
    // The body starts neither process, so the answer can only come from the text. 41 wins by its
    // place, not by its size.
    EXPECT_EQ(with_stub_pidof("41 17\n", [] { return is_task_running("x") == 41 ? 0 : 1; }), 0);
}

TEST(Tasks, AbsentTaskIsCheckedFiveTimesAndNothingIsKilled) {
    int code = with_stub_pidof("", [] {
        // This process bears the name that is searched for while the stub lists nothing. It
        // survives only if killall relies on what pidof says.
        pid_t sentinel = start_fixture(kFixtureTask);
        if (killall(kFixtureTask) != 0) return 1;
        if (count_lines(read_whole_file("/tmp/pidof_calls")) != 5) return 2;
        return still_runs(sentinel) ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(Tasks, MinusOneAndZeroNeverReachKill) {
    // kill takes -1 as every process it may signal and 0 as the caller's own group, and the
    // sentinel would be hit by both. "+5" and "7x" are no plain numbers, so no word of the list
    // may count as an ID.
    int code = with_stub_pidof("-1 0 +5 7x\n", [] {
        pid_t sentinel = start_fixture(kFixtureTask);
        if (is_task_running(kFixtureTask) != 0) return 1;
        if (killall(kFixtureTask) != 0) return 2;
        return still_runs(sentinel) ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(Tasks, IdsWithLeadingZerosAreNotPidofsAndNeverReachKill) {
    int code = with_stub_pidof("026\n", [] {
        // A parser that drops the leading zero would read 26, so a process is placed on exactly
        // that ID to make the mistake visible.
        pid_t bystander = start_fixture_as(26);
        if (bystander != 26) return 3;
        if (is_task_running(kFixtureTask) != 0) return 1;
        if (killall(kFixtureTask) != 0) return 2;
        return still_runs(bystander) ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
}

TEST(Tasks, OutputLongerThanALineBufferIsReadWhole) {
    // 25 IDs of no process fill 125 characters; a reader that stops at 127
    // would take the "34" of 3456 for an ID and kill process 34.
    const std::string output = repeat("9999 ", 25) + "3456\n";
    int code = with_stub_pidof(output, [] {
        pid_t bystander = start_fixture_as(34);
        pid_t listed = start_fixture_as(3456);
        if (bystander != 34 || listed != 3456) return 3;
        // The 9999 entries look like valid IDs but name no process. They must not end the walk
        // through the list before 3456 is reached.
        if (killall(kFixtureTask) != 3456) return 4;
        if (!killed_by_sigkill(listed)) return 5;
        return still_runs(bystander) ? 0 : 6;
    });
    EXPECT_EQ(code, 0);
}

TEST(Modules, OnlyTheExactFirstColumnOfAModuleLineMatches) {
    // "snd_hda_intel" also stands in the last line as a user of nf_conntrack, so a search through
    // the whole text would find names outside the first column.
    const std::string modules =
        "snd_hda_intel 57344 0 - Live 0x0000000000000000\n"
        "nf_conntrack 176128 1 snd_hda_intel, Live 0x0000000000000000\n";
    int code = testsupport::run_in_pid_namespace(
        [&] {
            if (!testsupport::pid_namespace_is_private()) return 10;
            // The text replaces /proc/modules while the fixture lives, and the real lsmod reads it
            // from there.
            testsupport::FileFixture fixture("/proc/modules", modules);
            if (!fixture.ok()) return 11;
            if (is_lsmod("snd_hda_intel") != 1) return 1;
            if (is_lsmod("nf_conntrack") != 1) return 2;
            if (is_lsmod("snd_hda") != 0) return 3;      // inside a longer name
            if (is_lsmod("conntrack") != 0) return 4;    // tail of a name
            if (is_lsmod("Module") != 0) return 5;       // the header
            if (is_lsmod("Live") != 0) return 6;         // another column
            // An empty name is the start of every line, so a prefix comparison would accept it.
            if (is_lsmod("") != 0) return 7;
            return testsupport::entries_of("/tmp", "is_lsmod").empty() ? 0 : 8;
        },
        30s);
    EXPECT_EQ(code, 0);
}

TEST(Modules, AListingWithOrWithoutTheHeaderLineIsReadWhole) {
    const std::string modules =
        "snd_hda_intel 57344 0 - Live 0x0000000000000000\n"
        "nf_conntrack 176128 1 snd_hda_intel, Live 0x0000000000000000\n";
    // As /proc/modules stands (an lsmod without its own layout), and with
    // the header line that lsmod normally prints first.
    for (const std::string& listing : {modules, "Module                  Size  Used by\n" + modules}) {
        testsupport::StubPrograms stubs;
        ASSERT_TRUE(stubs.add("lsmod", "printf '%s' '" + listing + "'"));
        int code = testsupport::run_in_child(
            [&] {
                stubs.put_first_in_path();
                if (is_lsmod("snd_hda_intel") != 1) return 1;
                if (is_lsmod("nf_conntrack") != 1) return 2;
                // "Module" is the whole first column of the header, so comparing that column
                // exactly is not enough: the header has to be recognised and passed over.
                if (is_lsmod("Module") != 0) return 3;
                return is_lsmod("Size") == 0 ? 0 : 4;
            },
            30s);
        EXPECT_EQ(code, 0) << listing;
    }
}

// While another thread reaps any child all the time, the operations that
// wait for their own child still get its status every time.
// Whether the kernel (or emulator) starts a child whose end sends no signal.
bool clone_children_exist() {
    // Flags of 0 name no signal for the child's end. With a null stack the child goes on with a
    // copy of the caller's, as after fork.
    long pid = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) _exit(0);
    if (pid < 0) return false;
    // A plain waitpid passes over children that send no SIGCHLD. __WALL includes them, and without
    // it this child would stay a zombie.
    waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
    return true;
}

TEST(OwnWaits, AnotherThreadsReapOfAnyChildNeverTakesTheirStatus) {
    if (!clone_children_exist()) GTEST_SKIP() << "no child without an exit signal here (qemu-user)";
    // passwd is a stub; /etc is a copy all the same, should the stub be missed.
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt"));
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok());
    ASSERT_TRUE(testsupport::etc_differs_from_machine()) << "the guard: /etc is the test's own copy";
    testsupport::StubPrograms stubs;
    // The stub reads all its input before it ends, so the writer never meets a closed pipe and a
    // failure can only come from a lost status.
    ASSERT_TRUE(stubs.add("passwd", "cat >/dev/null\nexit 0"));
    ASSERT_TRUE(stubs.add("report", "echo seven\nexit 7"));
    constexpr int kRuns = 200;
    int code = testsupport::run_in_child(
        [&] {
            // PATH is changed before the second thread starts, so the environment is not altered
            // while both run.
            stubs.put_first_in_path();
            std::atomic<bool> stop{false};
            std::thread reaper([&stop] {
                while (!stop.load()) reap_children(-1);
            });
            int wrong = 0;
            for (int run = 0; run < kRuns; ++run) {
                int status = run_shell_wait("exit 3");
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) ++wrong;
                char out[16] = "";
                // -2 is not an exit code, so a call that stores nothing is counted as wrong.
                int exit_code = -2;
                const char* argv[] = {"report", nullptr};
                capture_program_output(argv, &exit_code, sizeof out, out);
                if (exit_code != 7 || std::strcmp(out, "seven\n") != 0) ++wrong;
                run_command_output(&exit_code, sizeof out, out, "echo six; exit 6");
                if (exit_code != 6 || std::strcmp(out, "six\n") != 0) ++wrong;
                if (change_password("hxuser", "Quiet-Harbour-42") != 1) ++wrong;
            }
            stop = true;
            // The thread must be joined before its object goes out of scope, or the program would
            // be terminated. The flag is set first because the loop ends on nothing else.
            reaper.join();
            // An exit code has 8 bits. Up to 800 failures are possible, and 256 of them would come
            // back as 0 and look like success, so the count is capped.
            return std::min(wrong, 250);
        },
        600s);
    EXPECT_EQ(code, 0) << "waits of " << 4 * kRuns << " that lost their status";
}

}  // namespace
