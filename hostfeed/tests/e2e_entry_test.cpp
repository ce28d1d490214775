// The real feeder started under awkward names: an empty one, and one too
// long for a log path. Either way it keeps running and writes its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "testbed.h"

namespace {

using std::chrono::milliseconds;

struct NameCase {
    const char* label;
    std::string argv0;      // what the program is started under
    std::string log_path;   // where its log must be
};

// "/var/log/" and ".log" leave 242 characters of a name in the 255 that a
// log path may have.
const NameCase kCases[] = {
    {"empty", "", "/var/log/hostfeed.log"},
    {"long", "/opt/" + std::string(300, 'n'), "/var/log/" + std::string(242, 'n') + ".log"},
};

class FeederEntry : public ::testing::TestWithParam<NameCase> {};

TEST_P(FeederEntry, StartsAndLogsUnderItsNameOrTheDefault) {
    auto box = testbed::Box::create({.name = "hf-entry"});
    ASSERT_TRUE(box);
    const NameCase& c = GetParam();
    // The shell's exec sets argv[0] to any text, the empty one included
    // (which is also what the kernel gives a program started with no
    // arguments at all).
    testbed::Proc proc = box->spawn({"bash", "-c", "exec -a '" + c.argv0 + "' " HOSTFEED_BIN});
    ASSERT_GT(proc.pid, 0);
    EXPECT_TRUE(box->wait_for_text(c.log_path, "] hostfeed(Encoder)\n", milliseconds(5000)))
        << c.label << ": " << box->read_file(c.log_path);
    // Still running when stopped: ended by the stop, not by a crash (during
    // the first pause the stop's default action ends it; later its handler).
    int status = box->stop(proc, SIGTERM);
    bool stopped = (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(stopped) << c.label << ": wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Names, FeederEntry, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

}  // namespace
