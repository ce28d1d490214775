#pragma once
// Process utilities: starting programs and shell commands, reaping
// children, finding and killing processes by name, loaded kernel modules,
// capturing a command's output, and private temporary files under /tmp.
//
// The box manager calls these as root with names that users typed. Only
// run_shell_async, run_shell_wait and run_command_output hand their text
// to a shell, because running a command line is their job; every other
// program is started directly with its arguments, which no shell sees.
#include <sys/types.h>

#include <cstdint>

constexpr int kTempPathBuffer = 128;       // holds "/tmp/<tag>_XXXXXX"
constexpr int kSpawnLineBuffer = 512;      // spawn_command takes at most 511 characters
constexpr int kSpawnMaxArguments = 50;
constexpr int kCommandLineBuffer = 256;    // run_command_output's command line, 255 characters

// Starts the program named by the first word of command_line (no path
// search) with the line's words as its arguments; every space ends a word.
// fds, when given, are the child's standard input and (unless keep_output)
// standard output. Returns the child's process ID (the caller reaps it),
// 1 for a null line, -1 when nothing was started: the fork failed, or the
// line is longer than 511 characters or has more than 50 words (a cut
// argument list would be a different command). A child whose program
// cannot be started exits with status 1.
pid_t spawn_command(const char* command_line, const int* fds /* 2 or null */, int keep_output);
// "/bin/sh -c command" in the background: the child's process ID, -1 when
// the fork failed, 1 for a null command. Status 1 when the shell cannot start.
pid_t run_shell_async(const char* command);
// Waits until the command has ended.
// "/bin/sh -c command" to its end: the raw wait status, -1 when the fork or
// the wait failed, 1 for a null command. Status 127 when the shell cannot start.
// Its child is waited for as a kept program (below): a reap_children(-1)
// or waitpid(-1) on another thread cannot take its status.
int run_shell_wait(const char* command);
// 1 while the child (pid > 0) or some child (-1) still runs, after
// collecting every child that has ended; 0 when none is left or the wait
// fails (logged), so a caller's polling loop ends. With -1 it collects the
// children of spawn_command and run_shell_async, never the ones that
// run_shell_wait, run_command_output, is_task_running, killall, is_lsmod
// and the system queries wait for themselves.
int reap_children(pid_t pid);

// is_task_running and killall wait until pidof has ended, is_lsmod until
// lsmod has.
// The first process ID that pidof lists for the task; 0 when none.
int is_task_running(const char* task);
// Kills (SIGKILL) every process pidof lists for the task and logs
// "<task> task [<IDs>] killed". Returns the last ID killed, 0 when none.
// Only whole IDs above 0, written without leading zeros, are ever signalled.
int killall(const char* task);
// Creates an empty file "/tmp/<tag>_XXXXXX" readable by its owner only and
// stores its path (kTempPathBuffer bytes). 0 (logged) when the tag does
// not fit, holds a '/', or the file cannot be made; the path is then "".
int make_temp_file(const char* tag, char* path /* kTempPathBuffer */);
// 1 when a module of exactly this name is listed by lsmod, with or without
// its header line.
int is_lsmod(const char* module);
// Waits until the command has ended, as a kept program (below).
// Runs the formatted command line through the shell and stores up to
// size - 1 bytes of its standard output and a NUL. *status (when given)
// gets the exit code, or -1 when the command was ended by a signal or was
// not run: a line longer than 255 characters is never run (a cut line is
// a different command), and a failure to start it is logged. A size below
// 1 stores nothing. Returns out.
char* run_command_output(int* status, int size, char* out, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------
// Shared by the process and system operations of the library.

// How start_program starts one program with an argument list.
struct ProgramStart {
    const char* path;              // executed as given, or looked up in PATH
    const char* const* argv;       // null-terminated, argv[0] included
    bool search_path;
    int stdin_fd = -1;             // descriptors for the child's 0, 1, 2; -1 inherits
    int stdout_fd = -1;
    int stderr_fd = -1;
    int failed_start_status = 127; // the child's exit status when the exec fails
};
// fork and exec (no shell): the child's ID, or -1 when the fork failed.
// Between fork and exec the child only puts every signal back to its
// default action and unblocked (whatever the calling thread held) and
// moves descriptors, so a caller with other threads cannot deadlock it.
// The caller reaps the child.
pid_t start_program(const ProgramStart& start);

// The library's own waits. The program runs as the child of a keeper, a
// child of the caller whose end sends no signal (a "clone" child): a
// waitpid(-1) on another thread, or reap_children(-1), never sees it
// (only waits with __WCLONE or __WALL do), so the status cannot be taken
// from the waiting operation. This needs nothing newer than the clone
// exit signal, which every Linux kernel has; the keeper never execs,
// because some kernels give a child that has exec'd the usual SIGCHLD
// end again. The status itself travels through a pipe from the keeper.
// Under qemu-user, which refuses any exit signal but SIGCHLD, the keeper
// is an ordinary child: the status still arrives, but another thread's
// waitpid(-1) may reap the keeper there.
struct KeptProgram {
    pid_t keeper = -1;
    int status_fd = -1;  // delivers the program's raw wait status
};
// 1 once the program is starting; 0 when the keeper could not be made.
int start_kept_program(const ProgramStart& start, KeptProgram* kept);
// Waits until the program has ended and the keeper is reaped: the raw
// wait status, or -1 when the program could not be started or waited for.
int wait_kept_program(KeptProgram* kept);
// Both at once.
int run_kept_program(const ProgramStart& start);
// The exit code of a raw wait status; -1 when a signal ended the child or
// the status is -1.
int exit_code_of(int wait_status);
// Waits until the program has ended, as a kept program.
// Runs argv (looked up in PATH, standard input from /dev/null) and stores
// up to size - 1 bytes of its standard output and a NUL; *status as for
// run_command_output. A failure to set up the pipe is logged with the
// words of argv as "Failed to popen '%s'". Returns out.
char* capture_program_output(const char* const* argv, int* status, int size, char* out);

// Calls visit for each word of what fd holds from its start: words are
// separated by spaces and tabs, lines by line feeds. line and column count
// from 0; indented says the line began with a space or tab; complete is
// false when the word was longer than kScanWordMax characters (text then
// holds only its beginning). visit returns 0 to stop the scan.
constexpr int kScanWordMax = 63;
struct ScannedWord {
    const char* text;
    int length;
    uint32_t line;
    uint32_t column;
    bool indented;
    bool complete;
};
using WordVisitor = int (*)(const ScannedWord& word, void* context);
void scan_words(int fd, WordVisitor visit, void* context);
