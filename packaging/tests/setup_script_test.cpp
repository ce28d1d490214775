// scripts/setup.sh, the first step of the test, package and demo scripts,
// run from a copy of itself in the test's private /tmp (a checkout without
// build/) with stand-ins for dpkg, dpkg-query, apt-get and the real-kernel
// fetch: nothing is installed, and the stand-ins print as much as the
// package manager does on a fresh machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ProgramRun;
using testsupport::read_whole_file;

const fs::path kCheckout = "/tmp/checkout";

int line_count(const std::string& text) {
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

class SetupScript : public testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kCheckout);
        fs::create_directories(kCheckout / "scripts");
        fs::copy_file(SETUP_SCRIPT, kCheckout / "scripts/setup.sh");
        // The fetch is run by its path in the checkout.
        ASSERT_TRUE(stubs_.add("realkernel.sh", "for i in $(seq 30); do echo \"Get:$i kernel\"; done\n"
                                                "[ -z \"$FAIL_FETCH\" ]"));
        fs::rename(fs::path(stubs_.dir()) / "realkernel.sh", kCheckout / "scripts/realkernel.sh");
        // MISSING lists the packages dpkg-query calls absent.
        ASSERT_TRUE(stubs_.add("dpkg-query", "for p in $MISSING; do case \" $* \" in *\" $p \"*) exit 1;; esac; done\n"
                                             "echo 'install ok installed'"));
        ASSERT_TRUE(stubs_.add("dpkg", "case \"$1\" in --print-foreign-architectures) echo armhf;; esac"));
        ASSERT_TRUE(stubs_.add("apt-get",
                               "for i in $(seq 100); do echo \"Selecting previously unselected package p$i.\"; done\n"
                               "case \"$*\" in *install*) [ -z \"$FAIL_INSTALL\" ] || { echo 'E: Unable to locate "
                               "package clang' >&2; exit 100; };; esac"));
    }

    // From another directory, as a user would start it.
    ProgramRun setup(const std::vector<std::string>& env) const {
        std::vector<std::string> full = {"PATH=" + stubs_.dir() + ":" + std::getenv("PATH"), "MISSING=",
                                         "FAIL_INSTALL=", "FAIL_FETCH="};
        full.insert(full.end(), env.begin(), env.end());
        return testsupport::run_program({"sh", "-c", "cd / && exec bash \"$0\"", (kCheckout / "scripts/setup.sh").string()},
                                        full);
    }

    testsupport::StubPrograms stubs_;
};

TEST_F(SetupScript, SaysOneLinePerStepAndLogsThePackageManager) {
    ProgramRun run = setup({"MISSING=clang lintian"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("setup: installing 2 packages"));
    EXPECT_THAT(run.out, HasSubstr("for the fuzzers (clang, libFuzzer): clang\n"));
    EXPECT_THAT(run.out, HasSubstr("for building and checking the Debian packages: lintian\n"));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("Selecting previously")));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("Get:")));
    // Package lists, the install with its two reasons, the kernels.
    EXPECT_LE(line_count(run.out), 6) << run.out;
    const std::string log = read_whole_file(kCheckout / "build/setup.log");
    EXPECT_THAT(log, HasSubstr("Selecting previously unselected package p100."));
    EXPECT_THAT(log, HasSubstr("Get:30 kernel"));
}

TEST_F(SetupScript, NothingMissingSaysNothing) {
    // The kernels look fetched: what the fetch checks stays in the log.
    for (const char* done : {"cache/linux-image-6.1.0-1-amd64_1_amd64.deb", "cache/linux-image-6.1.0-1-armmp_1_armhf.deb",
                             "cache/busybox-static_1_amd64.deb", "cache/busybox-static_1_armhf.deb",
                             "amd64/unpacked/.done-6.1.0-1", "armhf/unpacked/.done-6.1.0-1"}) {
        fs::path path = kCheckout / "build/realkernel" / done;
        fs::create_directories(path.parent_path());
        std::ofstream(path).close();
    }
    ProgramRun run = setup({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(read_whole_file(kCheckout / "build/setup.log"), HasSubstr("Get:30 kernel"));
}

TEST_F(SetupScript, AFailedStepShowsTheLogsEnd) {
    struct Case {
        const char* env;
        const char* step;
        const char* shown;
    };
    for (const Case& c : {Case{"FAIL_INSTALL=1", "setup: FAILED: installing clang", "E: Unable to locate package clang"},
                          Case{"FAIL_FETCH=1", "setup: FAILED: fetching", "Get:30 kernel"}}) {
        SCOPED_TRACE(c.env);
        ProgramRun run = setup({"MISSING=clang", c.env});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.step));
        EXPECT_THAT(run.out, HasSubstr(c.shown));
        // The end of the log, not all of it.
        EXPECT_LE(line_count(run.out), 40) << run.out;
    }
}

}  // namespace
