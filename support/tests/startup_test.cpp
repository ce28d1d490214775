// Start-up shared by both programs: name, log path and log switches from
// the command name; the stop signals kept for the main thread.
#include "startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"

namespace {

using std::chrono::milliseconds;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case runs in a child: the log switches, the log path and the
// buffering of standard output are the process's own.
struct LogCase {
    const char* label;
    int argc;
    const char* argv0;   // nullptr with argc 0: an empty argument list
    const char* log_path;
};

class StartupLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(StartupLog, ProgramLogIsWrittenUnderItsNameOrTheDefault) {
    const LogCase& c = GetParam();
    std::string marker = std::string("started as ") + c.label + "\n";
    int status = testsupport::run_in_child(
        [&] {
            char* argv[] = {const_cast<char*>(c.argv0), nullptr};
            set_up_program_log(c.argc, c.argc > 0 ? argv : argv + 1, "hostfeed");
            if (std::strcmp(get_log_path(), c.log_path) != 0 || get_log_to_screen() != 0) return 1;
            log_printf("%s", marker.c_str());
            return 0;
        },
        milliseconds(5000));
    ASSERT_EQ(status, 0) << "log path or switches wrong in the child";
    std::string text = file_text(c.log_path);
    EXPECT_NE(text.find("] " + marker), std::string::npos) << c.log_path << ": " << text;
}

const std::string kLongName(300, 'n');
// "/var/log/" and ".log" leave 242 characters of the name in the 255 a
// log path may have.
const std::string kLongLogPath = "/var/log/" + std::string(242, 'n') + ".log";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupLog,
    ::testing::Values(LogCase{"empty argument list", 0, nullptr, "/var/log/hostfeed.log"},
                      LogCase{"empty name", 1, "", "/var/log/hostfeed.log"},
                      LogCase{"path", 1, "/usr/sbin/hostfeed", "/var/log/hostfeed.log"},
                      LogCase{"long name", 1, kLongName.c_str(), kLongLogPath.c_str()}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return "case" + std::to_string(info.index); });

TEST(StartupScreen, ScreenNameLogsToLineBufferedStandardOutputOnly) {
    int status = testsupport::run_in_child(
        [] {
            // Fully buffered, as standard output is when it is not a terminal.
            std::setvbuf(stdout, nullptr, _IOFBF, 4096);
            set_up_log_for("/usr/sbin/hostfeed_to_screen", "hostfeed");
            if (get_log_to_screen() != 1) return 1;
            if (__flbf(stdout) == 0) return 2;
            log_printf("screen only\n");
            return 0;
        },
        milliseconds(5000));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(file_text("/var/log/hostfeed_to_screen.log"), "");
}

// The package makes /var/log/<name>, owned by the program's user: the log
// and its generations are kept inside, where that user may rotate them.
TEST(StartupLogFolder, ALogFolderOfTheProgramsNameHoldsItsLog) {
    int status = testsupport::run_in_child(
        [] {
            if (mkdir("/var/log/hostfeed", 0750) != 0) return 1;
            set_up_log_for("/usr/sbin/hostfeed", "hostfeed");
            if (std::strcmp(get_log_path(), "/var/log/hostfeed/hostfeed.log") != 0) return 2;
            log_printf("in the folder\n");
            return 0;
        },
        milliseconds(5000));
    ASSERT_EQ(status, 0);
    EXPECT_NE(file_text("/var/log/hostfeed/hostfeed.log").find("] in the folder\n"), std::string::npos);
    EXPECT_EQ(file_text("/var/log/hostfeed.log"), "");
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A user database of the child's own, bound over /etc/passwd and
// /etc/group: the program's user, its own group, and two groups that
// list it (the device group and the box manager's), as adduser and the
// package make them.
int use_fixture_users() {
    write_text("/tmp/passwd", "root:x:0:0::/root:/bin/sh\nevtunnel:x:4242:4243::/nonexistent:/usr/sbin/nologin\n");
    write_text("/tmp/group", "root:x:0:\nevtunnel:x:4243:\ninput:x:4244:evtunnel\n"
                             "evtunnel-hostfeed:x:4245:somebody,evtunnel\nadm:x:4246:somebody\n");
    if (mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 0;
    if (mount("/tmp/group", "/etc/group", nullptr, MS_BIND, nullptr) != 0) return 0;
    return 1;
}

std::vector<gid_t> current_groups() {
    std::vector<gid_t> groups(64);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n < 0 ? 0 : static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// Root gives up its user id, its group and its other groups for the
// user's, for good: the device and box manager groups the user is listed
// in, and not root's (a kept group 0 would still read root's files).
TEST(DropToProgramUser, RootTakesTheUsersIdsAndGroupsForGood) {
    int status = testsupport::run_in_child(
        [] {
            if (!use_fixture_users()) return 1;
            gid_t root_groups[] = {0, 4246};
            if (setgroups(2, root_groups) != 0) return 2;
            if (drop_to_program_user("evtunnel") != 1) return 3;
            if (getuid() != 4242 || geteuid() != 4242 || getgid() != 4243 || getegid() != 4243) return 4;
            if (current_groups() != std::vector<gid_t>{4243, 4244, 4245}) return 5;
            if (setuid(0) == 0 || setgid(0) == 0) return 6;
            // Nothing left to give up.
            if (drop_to_program_user("evtunnel") != -1) return 7;
            return 0;
        },
        milliseconds(5000));
    EXPECT_EQ(status, 0);
}

// Root's first lines (before the keys are read and root given up) go to
// a log that the user can still write and rotate after the drop: made by
// the user, in the folder the package gave the user.
TEST(DropToProgramUser, TheLogRootBeganIsTheUsersToGoOnWith) {
    int status = testsupport::run_in_child(
        [] {
            if (!use_fixture_users()) return 1;
            if (mkdir("/var/log/evtunnel", 0750) != 0 || chown("/var/log/evtunnel", 4242, 4243) != 0) return 2;
            set_up_log_for("/usr/sbin/evtunnel", "evtunnel");
            if (log_as_program_user("evtunnel") != 1) return 3;
            log_printf("as root\n");
            if (drop_to_program_user("evtunnel") != 1) return 4;
            log_printf("as the user\n");
            return 0;
        },
        milliseconds(5000));
    ASSERT_EQ(status, 0);
    const std::string path = "/var/log/evtunnel/evtunnel.log";
    std::string text = file_text(path);
    EXPECT_NE(text.find("] as root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] running as user evtunnel (uid 4242, gid 4243)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] as the user\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
}

// Without the package's user (the test bed, a box set up by hand) the
// program stays root, as before.
TEST(DropToProgramUser, NoSuchUserLeavesRootAsItIs) {
    int status = testsupport::run_in_child(
        [] {
            if (!use_fixture_users()) return 1;
            if (drop_to_program_user("hostfeed") != -1) return 2;
            if (getuid() != 0 || geteuid() != 0) return 3;
            return 0;
        },
        milliseconds(5000));
    EXPECT_EQ(status, 0);
}

// Under a service manager whose journal takes standard output, the lines
// go to the file and, once each, to standard output; a JOURNAL_STREAM that
// names another stream (output redirected since) changes nothing.
TEST(StartupJournal, LinesAlsoReachAJournalThatTakesStandardOutput) {
    for (bool names_stdout : {true, false}) {
        SCOPED_TRACE(names_stdout);
        const std::string out_path = "/tmp/journal_stream";
        unlink(out_path.c_str());
        unlink("/var/log/hostfeed.log");
        int status = testsupport::run_in_child(
            [&] {
                if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) return 1;
                struct stat st {};
                if (fstat(STDOUT_FILENO, &st) != 0) return 2;
                std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (names_stdout ? 0 : 1));
                setenv("JOURNAL_STREAM", stream.c_str(), 1);
                set_up_log_for("/usr/sbin/hostfeed", "hostfeed");
                log_printf("to the journal\n");
                return 0;
            },
            milliseconds(5000));
        ASSERT_EQ(status, 0);
        EXPECT_NE(file_text("/var/log/hostfeed.log").find("] to the journal\n"), std::string::npos);
        EXPECT_EQ(file_text(out_path), names_stdout ? "to the journal\n" : "");
    }
}

std::atomic<int> caught_signal{0};
void note_signal(int signal_number) { caught_signal = signal_number; }

TEST(StopSignals, EachStopSignalReachesTheHandlerWithoutRestart) {
    int status = testsupport::run_in_child(
        [] {
            catch_stop_signals(note_signal);
            int code = 10;
            for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
                ++code;
                struct sigaction current {};
                sigaction(signal_number, nullptr, &current);
                if (current.sa_handler != note_signal || (current.sa_flags & SA_RESTART) != 0) return code;
                caught_signal = 0;
                raise(signal_number);
                if (caught_signal != signal_number) return code + 10;
            }
            return 0;
        },
        milliseconds(5000));
    EXPECT_EQ(status, 0);
}

std::atomic<int> thread_mask_state{0};   // 0: not run yet, 1: all blocked, 2: one was not

void* record_mask(void*) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    bool all = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1;
    thread_mask_state = all ? 1 : 2;
    return nullptr;
}

TEST(StopSignals, StartedThreadNeverTakesThemAndTheCallerStillDoes) {
    int status = testsupport::run_in_child(
        [] {
            if (start_thread_without_stop_signals(record_mask) != 1) return 1;
            if (!testsupport::wait_until([] { return thread_mask_state != 0; }, milliseconds(3000))) return 2;
            if (thread_mask_state != 1) return 3;
            sigset_t mine;
            pthread_sigmask(SIG_BLOCK, nullptr, &mine);
            return sigismember(&mine, SIGTERM) == 0 && sigismember(&mine, SIGINT) == 0 && sigismember(&mine, SIGHUP) == 0
                       ? 0
                       : 4;
        },
        milliseconds(5000));
    EXPECT_EQ(status, 0);
}

}  // namespace
