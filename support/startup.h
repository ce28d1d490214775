#pragma once
// Start-up shared by both programs: the name a program was started under
// chooses its log file and whether it logs to the screen; a program that
// root started gives up root for its own system user; the stop signals
// are taken by the main thread alone.
#include <signal.h>

#include "log.h"

constexpr int kProgramNameBytes = 256;

// The program's name: what follows the last '/' of the command name, cut to
// 255 characters; default_name when the command name is missing (an empty
// argument list) or empty.
void program_name_from(const char* command, const char* default_name, char* name /* kProgramNameBytes */);
// "/var/log/<name>.log", or "/var/log/<name>/<name>.log" when the folder
// /var/log/<name> is there (the package makes it, owned by the program's
// user, so that a program no longer root can still create and rotate its
// log; /var/log/<name>.log then links to the log inside). A name too long
// for the log's path limit (over 242 characters) is cut so that the path
// still fits and keeps its ".log", rather than losing the log altogether.
void log_path_for(const char* name, char* path /* kLogPathBytes */);
// The log of a program started under command (may be null): its file, or
// the screen alone, line-buffered, when the name contains "_to_screen".
// With its file, the lines also go to standard output when that is a
// service manager's journal (JOURNAL_STREAM names it).
void set_up_log_for(const char* command, const char* default_name);
// The same from main's arguments, which may be empty (argc 0).
void set_up_program_log(int argc, char** argv, const char* default_name);
// 1 when the log's lines already reach the service manager's journal
// through standard output and standard error is that journal too: a log
// line written again on standard error would show twice there.
int standard_error_repeats_log();

// A program that root started reads what only root may read (the pairing
// keys, the kept settings), then gives up root before it opens a socket:
// it takes the groups of user in the group database (the device groups,
// the box manager's group), the user's own group and its user id, for
// good. -1 when there is nothing to drop: not root, or no such user (a
// box without the package's users, the test bed), which runs as root as
// before; 1 when dropped; 0 when the drop failed, logged: the program
// must not go on as root then.
int drop_to_program_user(const char* user);
// Called before the first log line by a program that will give up root
// for user: its log's files are written as that user from the start
// (log_files_as), so that the user can go on writing and rotating them
// after the drop. -1 when there is nothing to drop, as above; 1 otherwise.
int log_as_program_user(const char* user);

// SIGTERM, SIGINT and SIGHUP call handler. No SA_RESTART, so a select or a
// sleep that one of them interrupts returns at once.
void catch_stop_signals(void (*handler)(int));
// Blocks the stop signals on the calling thread, so that one can land only
// inside a wait given *wait_mask (pselect, ppoll): a stop that comes
// between the loop's look at its flag and the wait then cuts the wait
// short instead of waiting out its timeout. *wait_mask gets the thread's
// mask with the stop signals open.
void hold_stop_signals(sigset_t* wait_mask);
// Starts body(nullptr) on a detached thread that has the stop signals
// blocked, so that they always land on the main thread and cut its waits
// short. 1 when the thread runs, 0 when it could not be started.
int start_thread_without_stop_signals(void* (*body)(void*));
