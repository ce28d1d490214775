// Start-up shared by both programs: log set-up from the command name, the
// drop from root to the program's user, and the stop signals kept for the
// main thread.
#include "startup.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctlfile.h"

namespace {

constexpr const char* kLogDir = "/var/log/";
constexpr const char* kLogSuffix = ".log";
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stop_signal_set() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal_number : kStopSignals) sigaddset(&stops, signal_number);
    return stops;
}

}  // namespace

void program_name_from(const char* command, const char* default_name, char* name) {
    const char* base = command != nullptr ? command : "";
    const char* slash = std::strrchr(base, '/');
    if (slash != nullptr) base = slash + 1;
    if (base[0] == '\0') base = default_name;
    copy_bounded(name, base, kProgramNameBytes);
}

namespace {

bool is_directory(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void log_path_for(const char* name, char* path) {
    // Inside the program's folder when it is there and the path fits whole.
    char folder[kLogPathBytes];
    int n = std::snprintf(folder, sizeof folder, "%s%s", kLogDir, name);
    if (n > 0 && n < kLogPathBytes && is_directory(folder)) {
        n = std::snprintf(path, kLogPathBytes, "%s/%s%s", folder, name, kLogSuffix);
        if (n > 0 && n < kLogPathBytes) return;
    }
    // The log refuses a path it cannot hold whole, which would silently
    // leave the program without a log.
    int room = kLogPathBytes - 1 - static_cast<int>(std::strlen(kLogDir) + std::strlen(kLogSuffix));
    std::snprintf(path, kLogPathBytes, "%s%.*s%s", kLogDir, room, name, kLogSuffix);
}

namespace {

// A service manager that gives the program's standard output to its
// journal says so in JOURNAL_STREAM ("device:inode" of that stream); a
// stream that was redirected since is not the journal.
bool descriptor_is_journal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// Screen lines are read live (a console, a supervisor's pipe, the
// journal): not held back in a full buffer when stdout is not a terminal.
void log_to_live_standard_output() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    log_to_screen_on();
}

}  // namespace

void set_up_log_for(const char* command, const char* default_name) {
    char name[kProgramNameBytes];
    char log_path[kLogPathBytes];
    program_name_from(command, default_name, name);
    log_path_for(name, log_path);
    set_log_path(log_path);
    if (std::strstr(name, "_to_screen") != nullptr) {
        log_to_live_standard_output();
        log_to_file_off();
        return;
    }
    log_to_file_on();
    // Under a service manager the lines also reach its journal, once each
    // (the journal takes standard output alone), so `journalctl -u` shows
    // them; the log file and its rotation stay as they are.
    if (descriptor_is_journal(STDOUT_FILENO)) {
        log_to_live_standard_output();
    } else {
        log_to_screen_off();
    }
}

int standard_error_repeats_log() {
    return get_log_to_screen() && descriptor_is_journal(STDOUT_FILENO) && descriptor_is_journal(STDERR_FILENO);
}

void set_up_program_log(int argc, char** argv, const char* default_name) {
    set_up_log_for(argc > 0 && argv != nullptr ? argv[0] : nullptr, default_name);
}

namespace {

// The system user a root process gives up root for: 1 with its ids; -1
// when the process is not root or there is no such user (or it is root).
int program_user_ids(const char* user, uid_t* uid, gid_t* gid) {
    if (geteuid() != 0) return -1;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr || found->pw_uid == 0) return -1;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return 1;
}

}  // namespace

int log_as_program_user(const char* user) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (program_user_ids(user, &uid, &gid) != 1) return -1;
    log_files_as(uid, gid);
    return 1;
}

int drop_to_program_user(const char* user) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (program_user_ids(user, &uid, &gid) != 1) return -1;
    // Groups first: once the user id is given up, they cannot be changed.
    if (initgroups(user, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        log_errno("giving up root");
        return 0;
    }
    if (setuid(0) == 0 || geteuid() == 0) {
        log_printf("giving up root: root could be taken back; stopping\n");
        return 0;
    }
    log_printf("running as user %s (uid %u, gid %u)\n", user, unsigned(uid), unsigned(gid));
    return 1;
}

void catch_stop_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
}

void hold_stop_signals(sigset_t* wait_mask) {
    sigset_t stops = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stops, wait_mask);
    for (int signal_number : kStopSignals) sigdelset(wait_mask, signal_number);
}

int start_thread_without_stop_signals(void* (*body)(void*)) {
    sigset_t stops = stop_signal_set();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    pthread_t thread;
    int started = pthread_create(&thread, nullptr, body, nullptr) == 0 ? 1 : 0;
    if (started) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}
