// Process utilities. Programs are started with fork and exec and never
// through a shell, except by the three operations whose job is to run a
// shell command line.
#include "process.h"

#include "clock.h"
#include "ctlfile.h"
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTaskChecks = 5;
constexpr int64_t kTaskCheckPauseUsec = 1000;
constexpr int kKilledListBuffer = 128;
constexpr int kScanReadPiece = 512;
constexpr int kPidDigitsMax = 10;

// Gives the child's descriptor `target` the open file `fd`. dup2 clears
// close-on-exec on the copy; a descriptor that already has the number
// keeps its flag and must lose it explicitly.
void give_descriptor(int fd, int target) {
    if (fd < 0) return;
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
        return;
    }
    dup2(fd, target);
}

// A source that is itself 0, 1 or 2 could be overwritten by an earlier
// dup2 onto that number, so such sources move above 2 first.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The calling thread may hold signals blocked (the programs' loops hold
// the stop signals) and the process may ignore some; an exec keeps both,
// and a program that a stop cannot end would outlive its caller. Every
// signal goes back to its default action first (a handler of the
// caller's must never run in the copy), then nothing stays blocked.
// System calls alone, as the copy may come from a process with threads.
void default_signals_in_child() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) continue;
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_in_child(const ProgramStart& start) {
    default_signals_in_child();
    int in = above_standard(start.stdin_fd);
    int out = above_standard(start.stdout_fd);
    int err = above_standard(start.stderr_fd);
    give_descriptor(in, 0);
    give_descriptor(out, 1);
    give_descriptor(err, 2);
    char* const* argv = const_cast<char* const*>(start.argv);
    if (start.search_path)
        execvp(start.path, argv);
    else
        execv(start.path, argv);
    _exit(start.failed_start_status);
}

// A copy of this process whose end sends no signal: such a "clone" child
// is invisible to every wait that does not ask for clone children, so a
// waitpid(-1) elsewhere in the process can never take it. Raw clone
// rather than fork: no fork handlers run, as none could with other
// threads holding their locks. Where the exit signal cannot be chosen
// (qemu-user refuses any but SIGCHLD) the keeper is an ordinary child.
// 0 in the copy, its ID or -1 here.
pid_t start_keeper() {
    long pid = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0 && errno == EINVAL) pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
    return pid < 0 ? -1 : static_cast<pid_t>(pid);
}

// Closes every descriptor but keep, with system calls alone (the keeper
// is a copy of a process whose other threads may have held any lock):
// close_range where the kernel has it, else the entries of /proc/self/fd,
// else the first 1024 numbers.
void close_all_but(int keep) {
#ifdef SYS_close_range
    const unsigned last_below = keep > 0 ? static_cast<unsigned>(keep) - 1 : 0;
    bool done = keep == 0 || syscall(SYS_close_range, 0U, last_below, 0U) == 0;
    if (done && syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0U) == 0) return;
#endif
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != keep) close(fd);
        return;
    }
    alignas(dirent64) char entries[1024];
    long n;
    while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            int fd = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
            if (*digit == '\0' && digit != entry->d_name && fd != keep && fd != dir) close(fd);
        }
    }
    close(dir);
}

// The keeper never execs (an exec could give its end the usual signal
// back on some kernels): it starts the program as its own child, which
// nothing of the caller's process can wait for, waits for it and hands
// the raw wait status over through the pipe.
[[noreturn]] void keep_program(const ProgramStart& start, int status_out) {
    // An ignored SIGCHLD would make the kernel reap the program unasked.
    signal(SIGCHLD, SIG_DFL);
    long pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) exec_in_child(start);
    // The keeper outlives the program a moment: a copy of the caller's end
    // of the program's input would keep the program from ever seeing it close.
    close_all_but(status_out);
    int status = -1;
    if (pid > 0) {
        while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    ssize_t written = write(status_out, &status, sizeof status);
    _exit(written == static_cast<ssize_t>(sizeof status) ? 0 : 1);
}

// Splits line in place at every space into at most kSpawnMaxArguments
// words. 0 when there are more words than that.
int split_at_spaces(char* line, char* argv[kSpawnMaxArguments + 1]) {
    int count = 0;
    char* word = line;
    for (;;) {
        if (count == kSpawnMaxArguments) return 0;
        argv[count++] = word;
        char* space = std::strchr(word, ' ');
        if (space == nullptr) break;
        *space = '\0';
        word = space + 1;
        if (*word == '\0') break;  // a trailing space adds no word
    }
    argv[count] = nullptr;
    return 1;
}

int open_dev_null(int mode) { return open("/dev/null", mode | O_CLOEXEC); }

// mkstemp's file for the tag, kept open. The name is removed at once:
// only the descriptor is needed, and nothing is left behind in /tmp
// whatever happens to the caller.
int open_unnamed_temp(const char* tag) {
    char path[kTempPathBuffer];
    if (make_temp_file(tag, path) == 0) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    unlink(path);
    return fd;
}

// Runs argv (looked up in PATH) with its standard output in a fresh
// unnamed temporary file and returns that file, rewound, or -1 when the
// file could not be made (then nothing was run).
int run_into_temp(const char* tag, const char* const* argv) {
    int output = open_unnamed_temp(tag);
    if (output < 0) return -1;
    int null_in = open_dev_null(O_RDONLY);
    ProgramStart start{argv[0], argv, true};
    start.stdin_fd = null_in;
    start.stdout_fd = output;
    run_kept_program(start);
    if (null_in >= 0) close(null_in);
    lseek(output, 0, SEEK_SET);
    return output;
}

// A process ID is a whole word of decimal digits with a value above 0,
// written as pidof writes it: "-1", "0", "026" or the cut "678" of a
// longer word never qualify.
pid_t pid_of_word(const ScannedWord& word) {
    if (!word.complete || word.length == 0 || word.length > kPidDigitsMax || word.text[0] == '0') return 0;
    long long value = 0;
    for (int i = 0; i < word.length; ++i) {
        char c = word.text[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return (value > 0 && value <= INT_MAX) ? static_cast<pid_t>(value) : 0;
}

int run_pidof(const char* tag, const char* task) {
    // A name that begins with '-' would be read as an option of pidof.
    if (task == nullptr || task[0] == '\0' || task[0] == '-') return -1;
    const char* argv[] = {"pidof", task, nullptr};
    return run_into_temp(tag, argv);
}

int keep_first_pid(const ScannedWord& word, void* context) {
    pid_t pid = pid_of_word(word);
    if (pid == 0) return 1;
    *static_cast<pid_t*>(context) = pid;
    return 0;
}

struct Killing {
    const char* task;
    pid_t last_killed = 0;
    char list[kKilledListBuffer] = "";
};

void log_killed(Killing& killing) {
    if (killing.list[0] == '\0') return;
    log_printf("%s task [%s] killed\n", killing.task, killing.list);
    killing.list[0] = '\0';
}

int kill_listed_pid(const ScannedWord& word, void* context) {
    auto& killing = *static_cast<Killing*>(context);
    pid_t pid = pid_of_word(word);
    if (pid == 0) return 1;
    kill(pid, SIGKILL);
    killing.last_killed = pid;
    // The message lists the IDs killed; a list too long for one message
    // goes out in several.
    size_t used = std::strlen(killing.list);
    char id[16];
    int n = std::snprintf(id, sizeof id, "%s%d", used > 0 ? " " : "", static_cast<int>(pid));
    if (used + static_cast<size_t>(n) >= sizeof killing.list) {
        log_killed(killing);
        used = 0;
        n = std::snprintf(id, sizeof id, "%d", static_cast<int>(pid));
    }
    std::memcpy(killing.list + used, id, static_cast<size_t>(n) + 1);
    return 1;
}

struct ModuleSearch {
    const char* name;
    size_t name_length;
    int found = 0;
};

// One module per line, its name first. lsmod's own layout begins with a
// header line ("Module  Size  Used by"); one that prints /proc/modules as
// it stands has none, and its first line is a module like any other.
int match_module_name(const ScannedWord& word, void* context) {
    auto& search = *static_cast<ModuleSearch*>(context);
    if (word.column != 0 || word.indented || !word.complete) return 1;
    if (word.line == 0 && std::strcmp(word.text, "Module") == 0) return 1;
    if (static_cast<size_t>(word.length) == search.name_length &&
        std::memcmp(word.text, search.name, search.name_length) == 0) {
        search.found = 1;
        return 0;
    }
    return 1;
}

// Reads up to size - 1 bytes from stream into out and terminates them.
void read_output(std::FILE* stream, int size, char* out) {
    if (size < 1) return;
    size_t stored = 0;
    const size_t room = static_cast<size_t>(size) - 1;
    while (stored < room) {
        size_t n = std::fread(out + stored, 1, room - stored, stream);
        if (n == 0) break;
        stored += n;
    }
    out[stored] = '\0';
}

void store_status(int* status, int value) {
    if (status != nullptr) *status = value;
}

// The words of argv joined by spaces, for a message.
void join_words(const char* const* argv, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; argv[i] != nullptr && used + 1 < size; ++i) {
        int n = std::snprintf(out + used, size - used, "%s%s", i > 0 ? " " : "", argv[i]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

// Runs start with its standard output into a pipe and stores up to
// size - 1 bytes of it and a NUL in out, and the exit code in *status.
// command names the program in the message when the pipe or the start fails.
void capture_output(ProgramStart& start, const char* command, int* status, int size, char* out) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        log_printf("Failed to popen '%s'\n", command);
        return;
    }
    start.stdout_fd = ends[1];
    KeptProgram kept;
    int started = start_kept_program(start, &kept);
    close(ends[1]);
    std::FILE* stream = started ? fdopen(ends[0], "r") : nullptr;
    if (stream == nullptr) {
        close(ends[0]);
        if (started) wait_kept_program(&kept);
        log_printf("Failed to popen '%s'\n", command);
        return;
    }
    read_output(stream, size, out);
    std::fclose(stream);
    store_status(status, exit_code_of(wait_kept_program(&kept)));
}

}  // namespace

pid_t start_program(const ProgramStart& start) {
    pid_t pid = fork();
    if (pid == 0) exec_in_child(start);
    return pid < 0 ? -1 : pid;
}

int start_kept_program(const ProgramStart& start, KeptProgram* kept) {
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) return 0;
    pid_t keeper = start_keeper();
    if (keeper == 0) {
        close(status_pipe[0]);
        keep_program(start, status_pipe[1]);
    }
    close(status_pipe[1]);
    if (keeper < 0) {
        close(status_pipe[0]);
        return 0;
    }
    kept->keeper = keeper;
    kept->status_fd = status_pipe[0];
    return 1;
}

int wait_kept_program(KeptProgram* kept) {
    int status = -1;
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&status);
    while (got < sizeof status) {
        ssize_t n = read(kept->status_fd, bytes + got, sizeof status - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(kept->status_fd);
    // The keeper ends right after it has written; only a wait that asks
    // for clone children (or all children) sees it.
    while (waitpid(kept->keeper, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    kept->keeper = -1;
    kept->status_fd = -1;
    return got == sizeof status ? status : -1;
}

int run_kept_program(const ProgramStart& start) {
    KeptProgram kept;
    if (start_kept_program(start, &kept) == 0) return -1;
    return wait_kept_program(&kept);
}

int exit_code_of(int wait_status) {
    if (wait_status == -1 || !WIFEXITED(wait_status)) return -1;
    return WEXITSTATUS(wait_status);
}

pid_t spawn_command(const char* command_line, const int* fds, int keep_output) {
    if (command_line == nullptr) return 1;
    if (std::strlen(command_line) >= static_cast<size_t>(kSpawnLineBuffer)) {
        log_printf("spawn_command: command line longer than %d characters, not run\n", kSpawnLineBuffer - 1);
        return -1;
    }
    // Split before the fork: the child then only moves descriptors and execs.
    char line[kSpawnLineBuffer];
    copy_bounded(line, command_line, sizeof line);
    char* argv[kSpawnMaxArguments + 1];
    if (split_at_spaces(line, argv) == 0) {
        log_printf("spawn_command: more than %d arguments, not run\n", kSpawnMaxArguments);
        return -1;
    }
    ProgramStart start{argv[0], argv, false};
    start.failed_start_status = 1;
    if (fds != nullptr) {
        start.stdin_fd = fds[0];
        if (keep_output == 0) start.stdout_fd = fds[1];
    }
    return start_program(start);
}

pid_t run_shell_async(const char* command) {
    if (command == nullptr) return 1;
    const char* argv[] = {"sh", "-c", command, nullptr};
    ProgramStart start{"/bin/sh", argv, false};
    start.failed_start_status = 1;
    return start_program(start);
}

int run_shell_wait(const char* command) {
    if (command == nullptr) return 1;
    const char* argv[] = {"sh", "-c", command, nullptr};
    ProgramStart start{"/bin/sh", argv, false};
    start.failed_start_status = 127;
    return run_kept_program(start);
}

int reap_children(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == 0) return 1;
        if (got > 0) continue;
        if (errno == EINTR) continue;
        // ECHILD: nothing left. Anything else (an invalid ID) would fail
        // again on every repetition, so it ends the wait as well.
        if (errno != ECHILD) log_errno("waitpid : ");
        return 0;
    }
}

int is_task_running(const char* task) {
    int output = run_pidof("is_task_running", task);
    if (output < 0) return 0;
    pid_t first = 0;
    scan_words(output, keep_first_pid, &first);
    close(output);
    return first;
}

int killall(const char* task) {
    int found = 0;
    for (int check = 0; check < kTaskChecks && found == 0; ++check) {
        found = is_task_running(task);
        if (found == 0) sleep_usec(kTaskCheckPauseUsec);
    }
    if (found == 0) return 0;
    int output = run_pidof("killall", task);
    if (output < 0) return 0;
    Killing killing;
    killing.task = task;
    scan_words(output, kill_listed_pid, &killing);
    close(output);
    log_killed(killing);
    return killing.last_killed;
}

int make_temp_file(const char* tag, char* path) {
    path[0] = '\0';
    char name[kTempPathBuffer];
    int n = std::snprintf(name, sizeof name, "/tmp/%s_XXXXXX", tag);
    // A cut name would lose the X that make it unique; a '/' would put the
    // file somewhere other than /tmp.
    if (n < 0 || n >= static_cast<int>(sizeof name) || std::strchr(tag, '/') != nullptr) {
        log_printf("fail to mkstemp: bad tag\n");
        return 0;
    }
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        log_printf("fail to mkstemp");
        return 0;
    }
    close(fd);
    copy_bounded(path, name, kTempPathBuffer);
    return 1;
}

int is_lsmod(const char* module) {
    if (module == nullptr || module[0] == '\0') return 0;
    const char* argv[] = {"lsmod", nullptr};
    int output = run_into_temp("is_lsmod", argv);
    if (output < 0) return 0;
    ModuleSearch search;
    search.name = module;
    search.name_length = std::strlen(module);
    scan_words(output, match_module_name, &search);
    close(output);
    return search.found;
}

char* run_command_output(int* status, int size, char* out, const char* format, ...) {
    store_status(status, -1);
    if (size >= 1) out[0] = '\0';
    char command[kCommandLineBuffer];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(command, sizeof command, format, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof command)) {
        log_printf("Command line longer than %d characters, not run\n", kCommandLineBuffer - 1);
        return out;
    }
    // As popen runs it (standard input inherited), but waited for in a way
    // that no other wait of the process can take from it.
    const char* argv[] = {"sh", "-c", command, nullptr};
    ProgramStart start{"/bin/sh", argv, false};
    capture_output(start, command, status, size, out);
    return out;
}

char* capture_program_output(const char* const* argv, int* status, int size, char* out) {
    store_status(status, -1);
    if (size >= 1) out[0] = '\0';
    char words[kCommandLineBuffer];
    join_words(argv, words, sizeof words);
    int null_in = open_dev_null(O_RDONLY);
    if (null_in < 0) {
        log_printf("Failed to popen '%s'\n", words);
        return out;
    }
    ProgramStart start{argv[0], argv, true};
    start.stdin_fd = null_in;
    capture_output(start, words, status, size, out);
    close(null_in);
    return out;
}

void scan_words(int fd, WordVisitor visit, void* context) {
    if (fd < 0) return;
    lseek(fd, 0, SEEK_SET);  // a pipe cannot seek and needs not
    char piece[kScanReadPiece];
    char word[kScanWordMax + 1];
    ScannedWord current{word, 0, 0, 0, false, true};
    bool at_line_start = true;
    bool in_word = false;
    int total = 0;  // characters of the word, also beyond what is kept
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        // The end counts as one more separator, so the last word is seen.
        const bool at_end = n <= 0;
        const ssize_t count = at_end ? 1 : n;
        for (ssize_t i = 0; i < count; ++i) {
            const char c = at_end ? '\n' : piece[i];
            const bool separator = c == ' ' || c == '\t' || c == '\n';
            if (!separator) {
                if (total < kScanWordMax) word[total] = c;
                ++total;
                in_word = true;
                at_line_start = false;
                continue;
            }
            if (in_word) {
                current.length = total < kScanWordMax ? total : kScanWordMax;
                current.complete = total <= kScanWordMax;
                word[current.length] = '\0';
                if (visit(current, context) == 0) return;
                ++current.column;
                in_word = false;
                total = 0;
            }
            if (c == '\n') {
                ++current.line;
                current.column = 0;
                current.indented = false;
                at_line_start = true;
            } else if (at_line_start) {
                current.indented = true;
                at_line_start = false;
            }
        }
        if (at_end) return;
    }
}
