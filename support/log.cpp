// The log (log.h): each call formats one line under a lock, stamps it,
// and writes it to the screen and the log file, which is rotated into
// numbered generations (gzip in the background) above a size.
#include "log.h"

#include "ctlfile.h"
#include "sysquery.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

extern char** environ;

namespace {

constexpr size_t kLogPathBuffer = kLogPathBytes;
// A derived name adds at most ".9.gz" to the log path, so every path the
// log path buffer can hold also has room for all its generation names.
constexpr size_t kDerivedNameBuffer = kLogPathBuffer + 8;
constexpr int kMessageBuffer = 4096;
constexpr int kMessageBound = 4095;  // 4094 characters and the NUL
constexpr int32_t kRotateAbove = 8192;
constexpr int kOldestGeneration = 9;
constexpr size_t kCopyPiece = 1024;

std::mutex g_log_lock;
char g_log_path[kLogPathBuffer];  // written under g_log_lock
int g_line_start = 1;             // guarded by g_log_lock
std::atomic<int> g_to_file{0};
std::atomic<int> g_to_screen{0};
// The user and group root writes the log's files as; -1 for root's own.
std::atomic<uid_t> g_files_uid{uid_t(-1)};
std::atomic<gid_t> g_files_gid{gid_t(-1)};

// Builds "<path>.<generation>" or "<path>.<generation>.gz"; 0 when it does not fit.
int generation_name(char* out, const char* path, int generation, bool compressed) {
    int n = std::snprintf(out, kDerivedNameBuffer, compressed ? "%s.%d.gz" : "%s.%d", path, generation);
    return (n >= 0 && static_cast<size_t>(n) < kDerivedNameBuffer) ? 1 : 0;
}

int path_exists(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }

void make_parent_directories(const char* path) {
    const char* last_slash = std::strrchr(path, '/');
    if (last_slash == nullptr || last_slash == path) return;
    char directory[kLogPathBuffer];
    size_t length = static_cast<size_t>(last_slash - path);
    if (length >= sizeof directory) return;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    // Create each level in turn; existing levels and failures are ignored.
    for (size_t i = 1; i <= length; ++i) {
        if (directory[i] != '/' && directory[i] != '\0') continue;
        char saved = directory[i];
        directory[i] = '\0';
        mkdir(directory, 0755);
        directory[i] = saved;
    }
}

int write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 1;
}

// Logs hold partner addresses, key names and dumps of what peers sent:
// readable by their owner and the adm group, as Debian's logs are, and by
// no one else. A log made by an older version (0644) is set right at its
// next message.
constexpr mode_t kLogMode = 0640;

gid_t adm_gid() {
    static const gid_t gid = group_id_of("adm");
    return gid;
}

int open_log_file(const char* path, int flags) {
    int fd = open_regular_file(path, flags, kLogMode);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return fd;
    if ((st.st_mode & 07777) != kLogMode) (void)fchmod(fd, kLogMode);
    if (adm_gid() != gid_t(-1) && st.st_gid != adm_gid() && geteuid() == 0) (void)fchown(fd, uid_t(-1), adm_gid());
    return fd;
}

// Byte-exact copy, so a log holding any bytes at all survives rotation intact.
int copy_log(const char* from, const char* to) {
    int source = open_regular_file(from, O_RDONLY);
    if (source < 0) return 0;
    int target = open_log_file(to, O_WRONLY | O_CREAT | O_TRUNC);
    if (target < 0) {
        close(source);
        return 0;
    }
    char piece[kCopyPiece];
    int ok = 1;
    for (;;) {
        ssize_t n = read(source, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = 0;
        if (n <= 0) break;
        if (!write_all(target, piece, static_cast<size_t>(n))) {
            ok = 0;
            break;
        }
    }
    close(source);
    if (close(target) != 0) ok = 0;
    return ok;
}

// The gzip started by the last rotation, until it has been reaped; -1 when
// none runs. Guarded by g_log_lock.
pid_t g_compressing = -1;

// Reaps the last rotation's gzip once it has ended, never waiting for it.
// 1 while it still runs. A child reaped by someone else (ECHILD) has ended.
int compression_running() {
    if (g_compressing < 0) return 0;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(g_compressing, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return 1;
    g_compressing = -1;
    return 0;
}

// The logging thread may hold the stop signals (the programs' loops and
// the feeder's heartbeat thread do) and the process may ignore a signal;
// a child inherits both, and a gzip that a stop or a service manager's
// SIGTERM cannot end would outlive its program. So it starts with no
// signal blocked and every signal at its default action. 0 when the
// attributes cannot be made (nothing is started then).
int default_signals_for_child(posix_spawnattr_t* attributes) {
    if (posix_spawnattr_init(attributes) != 0) return 0;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (posix_spawnattr_setsigmask(attributes, &none) != 0 || posix_spawnattr_setsigdefault(attributes, &all) != 0 ||
        posix_spawnattr_setflags(attributes, flags) != 0) {
        posix_spawnattr_destroy(attributes);
        return 0;
    }
    return 1;
}

// Starts "gzip <path>" without a shell and leaves it running: the log lock
// (and with it every thread that logs, the feeder's loop among them) never
// waits for a compression. When gzip cannot be started or fails, the
// uncompressed copy simply stays in the chain.
void compress_generation(const char* path) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawnattr_t attributes;
    if (!default_signals_for_child(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    // gzip asks before overwriting when its input is a terminal; with
    // nobody to answer it would never end.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char program[] = "gzip";
    char argument[kDerivedNameBuffer];
    copy_bounded(argument, path, sizeof argument);
    char* argv[] = {program, argument, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) g_compressing = pid;
}

// Moves the current log into generation 0. Returns 1 when the copy is
// complete and the log may be emptied; otherwise the log is kept as it is.
int rotate_current_log(const char* path) {
    rotate_log_files(path);
    char copy_path[kDerivedNameBuffer];
    if (!generation_name(copy_path, path, 0, false)) return 0;
    if (!copy_log(path, copy_path)) {
        unlink(copy_path);
        return 0;
    }
    compress_generation(copy_path);
    return 1;
}

// A rotation shifts generation 0 by name, under the gzip still compressing
// it; so while one runs the log is left to grow and the rotation waits for
// the first message after it has ended.
bool rotation_due(const char* path) {
    if (compression_running()) return false;
    return get_file_size(path) > kRotateAbove;
}

size_t format_timestamp(char* out, size_t size) {
    char text[64] = "";
    time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) text[0] = '\0';
    trim_line_end(text);
    int n = std::snprintf(out, size, "[%s] ", text);
    return (n < 0) ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

// The file system ids of the calling thread while it does the log's file
// work: the log's user's while the process is root and one was named.
struct FileIds {
    bool changed = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileIds take_log_file_ids() {
    FileIds previous;
    uid_t uid = g_files_uid.load(std::memory_order_relaxed);
    if (uid == uid_t(-1) || geteuid() != 0) return previous;
    previous.changed = true;
    previous.gid = static_cast<gid_t>(setfsgid(g_files_gid.load(std::memory_order_relaxed)));
    previous.uid = static_cast<uid_t>(setfsuid(uid));
    return previous;
}

void give_back_file_ids(const FileIds& previous) {
    if (!previous.changed) return;
    setfsuid(previous.uid);
    setfsgid(previous.gid);
}

void write_file_as_log_user(const char* message, size_t length, bool format_ends_line) {
    const char* path = g_log_path;
    if (path[0] == '\0') return;
    int fd = -1;
    // Only a regular file is written: a FIFO would hold every logging
    // thread (and the log lock) until some reader turned up.
    if (rotation_due(path) && rotate_current_log(path))
        fd = open_log_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    else
        fd = open_log_file(path, O_WRONLY | O_CREAT | O_APPEND);
    // An unopenable log skips this message only; the line-start state is
    // kept for the next message that gets through.
    if (fd < 0) return;
    char stamp[96];
    struct iovec pieces[2];
    int count = 0;
    if (g_line_start) {
        pieces[count++] = {stamp, format_timestamp(stamp, sizeof stamp)};
        g_line_start = 0;
    }
    if (format_ends_line) g_line_start = 1;
    pieces[count++] = {const_cast<char*>(message), length};
    // One call keeps the stamp and its message together for other writers.
    ssize_t written = writev(fd, pieces, count);
    (void)written;
    close(fd);
}

void write_to_log_file(const char* message, size_t length, bool format_ends_line) {
    FileIds previous = take_log_file_ids();
    write_file_as_log_user(message, length, format_ends_line);
    give_back_file_ids(previous);
}

}  // namespace

void set_log_path(const char* path) {
    if (path == nullptr) path = "";
    std::lock_guard<std::mutex> hold(g_log_lock);
    // A path the buffer cannot hold whole is refused rather than cut: a cut
    // path would name some other file, perhaps in some other directory.
    if (std::strlen(path) >= kLogPathBuffer) {
        g_log_path[0] = '\0';
        return;
    }
    make_parent_directories(path);
    copy_bounded(g_log_path, path, kLogPathBuffer);
}

const char* get_log_path() { return g_log_path; }

void log_files_as(uid_t uid, gid_t gid) {
    g_files_gid.store(gid, std::memory_order_relaxed);
    g_files_uid.store(uid, std::memory_order_relaxed);
}

int get_log_to_screen() { return g_to_screen.load(std::memory_order_relaxed); }
void log_to_file_on() { g_to_file.store(1, std::memory_order_relaxed); }
void log_to_file_off() { g_to_file.store(0, std::memory_order_relaxed); }
void log_to_screen_on() { g_to_screen.store(1, std::memory_order_relaxed); }
void log_to_screen_off() { g_to_screen.store(0, std::memory_order_relaxed); }

namespace {

// One message, already formatted, to the screen and the file, as one step
// under the log lock.
void log_message(const char* message, size_t length, bool ends_line) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_to_screen.load(std::memory_order_relaxed) != 0) std::fwrite(message, 1, length, stdout);
    if (g_to_file.load(std::memory_order_relaxed) != 0) write_to_log_file(message, length, ends_line);
}

}  // namespace

void log_printf(const char* format, ...) {
    // An empty format has nothing to say: no text, no timestamp, and no
    // change to the line-start state.
    if (format == nullptr || format[0] == '\0') return;
    if (g_to_screen.load(std::memory_order_relaxed) == 0 && g_to_file.load(std::memory_order_relaxed) == 0) return;
    int saved_errno = errno;
    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, kMessageBound, format, args);
    va_end(args);
    size_t length = (n < 0) ? 0 : (n < kMessageBound ? static_cast<size_t>(n) : kMessageBound - 1);
    char last = format[std::strlen(format) - 1];
    log_message(message, length, last == '\n' || last == '\r');
    errno = saved_errno;
}

void rotate_log_files(const char* path) {
    char from_gz[kDerivedNameBuffer], to_gz[kDerivedNameBuffer];
    char from_plain[kDerivedNameBuffer], to_plain[kDerivedNameBuffer];
    // Every name of the chain must fit, or nothing is touched.
    if (!generation_name(to_gz, path, kOldestGeneration, true)) return;
    if (!generation_name(from_gz, path, 0, true) || !generation_name(from_plain, path, 0, false)) return;
    if (!path_exists(from_gz) && !path_exists(from_plain)) return;

    generation_name(to_plain, path, kOldestGeneration, false);
    if (path_exists(to_gz)) unlink(to_gz);
    if (path_exists(to_plain)) unlink(to_plain);
    for (int g = kOldestGeneration - 1; g >= 0; --g) {
        generation_name(from_gz, path, g, true);
        generation_name(to_gz, path, g + 1, true);
        if (path_exists(from_gz)) rename(from_gz, to_gz);
        generation_name(from_plain, path, g, false);
        generation_name(to_plain, path, g + 1, false);
        if (path_exists(from_plain)) rename(from_plain, to_plain);
    }
}

namespace {
// strerror_r comes in two flavours: the XSI one fills the buffer and returns
// an int (non-zero when it could not), the GNU one returns the text, which
// may live elsewhere.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
}  // namespace

const char* error_text(int err, char* buffer, size_t size) {
    if (size > 0) buffer[0] = '\0';
    return strerror_result(strerror_r(err, buffer, size), buffer);
}

void log_errno(const char* label) {
    int code = errno;
    char buffer[256];
    log_printf("%s ::: %s\n", label, error_text(code, buffer, sizeof buffer));
    errno = code;
}

namespace {

constexpr int kDumpBytesPerLine = 16;
// "%08x : " and three characters a byte; the line end is its own message
// (as the format "\n" would be) only after the last line.
constexpr size_t kDumpLineBuffer = 16 + 3 * kDumpBytesPerLine;

// One log message per line of the dump, with the text a message per piece
// would give ("%08x : ", then "%02x " or "%c " a byte, "\n" before each
// next line and at the end): a dump of 3000 bytes costs some 190 file
// writes rather than 3000.
void dump(const void* data, int32_t length, bool as_characters) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int saved_errno = errno;
    for (int32_t start = 0; start < length; start += kDumpBytesPerLine) {
        char line[kDumpLineBuffer + 1];
        int used = std::snprintf(line, sizeof line, "%08x : ", static_cast<unsigned>(start));
        for (int32_t i = start; i < length && i < start + kDumpBytesPerLine; ++i) {
            // Built by hand, as a byte of 0 is dumped as itself.
            if (as_characters) {
                line[used++] = static_cast<char>(bytes[i]);
                line[used++] = ' ';
            } else {
                used += std::snprintf(line + used, sizeof line - size_t(used), "%02x ", bytes[i]);
            }
        }
        line[used++] = '\n';
        log_message(line, size_t(used), true);
    }
    if (length <= 0) log_message("\n", 1, true);
    errno = saved_errno;
}

}  // namespace

void hex_dump(const void* data, int32_t length) { dump(data, length, false); }

void char_dump(const void* data, int32_t length) { dump(data, length, true); }
