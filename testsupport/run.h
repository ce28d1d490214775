#pragma once
// Test-only: running other programs (tools, scripts, installed packages)
// from a test, in the test process's own namespaces.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
    int status = -1;   // exit status; 128 + signal when killed; -1 when it could not start
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up in PATH) with standard input from /dev/null
// and waits. env entries ("NAME=value") are added to, or replace, the
// test's own environment.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Starts argv in the background with standard input, output and error on
// /dev/null; -1 when it could not start. The caller waits for it.
pid_t spawn_program(const std::vector<std::string>& argv);

}  // namespace testsupport
