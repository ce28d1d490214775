// Running other programs from a test (run.h): argv and environment
// lists turned into exec's arrays, output sent to a file, the child
// waited for.
#include "run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "isolation.h"

extern char** environ;

namespace testsupport {
namespace {

// The result points into words, which must outlive it and stay unchanged. The closing null is the
// end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& w : words) list.push_back(w.data());
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so an extra "PATH=/x" replaces PATH but leaves an
        // inherited PATHS alone.
        for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* out_path,
            const char* err_path) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> arg_list = pointers(args);
    std::vector<char*> env_list = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. argv[0] is searched for in the calling
    // process's PATH, not in one passed through env.
    int rc = posix_spawnp(&pid, arg_list[0], &actions, nullptr, arg_list.data(), env_list.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Output goes through files, so a long output cannot block the child.
    char out_path[] = "/tmp/run_program_out_XXXXXX";
    char err_path[] = "/tmp/run_program_err_XXXXXX";
    ProgramRun run;
    // mkstemp creates each file under a unique name; the child opens it again by path, so these
    // descriptors serve only to show success and are closed at the end.
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    if (out_fd >= 0 && err_fd >= 0) {
        pid_t pid = spawn(argv, env, out_path, err_path);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            // A child that exits with 3 gives 3, and one killed by signal 9 gives 137. If the
            // spawn or the wait fails, status keeps its initial -1.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        run.out = read_whole_file(out_path);
        run.err = read_whole_file(err_path);
    }
    if (out_fd >= 0) close(out_fd), unlink(out_path);
    if (err_fd >= 0) close(err_fd), unlink(err_path);
    return run;
}

pid_t spawn_program(const std::vector<std::string>& argv) {
    return spawn(argv, {}, "/dev/null", "/dev/null");
}

}  // namespace testsupport
