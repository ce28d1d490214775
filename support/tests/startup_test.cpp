// Start-up shared by both programs: name, log path and log switches from
// the command name; the stop signals kept for the main thread.
#include "startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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
