// The status records: built in fixed buffers, replaced in one step, read
// back by key, and told live or stale by the process they name.
#include "status_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctlfile.h"
#include "filecontent.h"
#include "log.h"
#include "sysquery.h"

namespace {

constexpr int kProcStatBytes = 1024;
constexpr int kStartTimeField = 22;

// The record's own start-time line of this process, read once: it never changes.
uint64_t own_start_ticks() {
    static uint64_t ticks = 0;
    static bool read = false;
    if (!read) {
        read = true;
        if (!process_start_ticks(getpid(), &ticks)) ticks = 0;
    }
    return ticks;
}

// The group's id, looked up once: the group database is read (and its
// buffers allocated) at the first write, not at every one.
gid_t status_group() {
    static gid_t group = static_cast<gid_t>(-1);
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        group = group_id_of(kStatusGroup);
    }
    return group;
}

void make_printable(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e) *p = '?';
    }
}

// The directory for the records, made when missing (the package makes it
// at boot); a program that may not make it (its own user) finds out from
// the write that follows. With the box manager's group it is the group's
// to write in too: both programs are of it once they have given up root.
void make_status_directory(const char* path) {
    char directory[kStatusValueBytes];
    copy_bounded(directory, path, sizeof directory);
    char* slash = std::strrchr(directory, '/');
    if (slash == nullptr || slash == directory) return;
    *slash = '\0';
    if (mkdir(directory, 0750) != 0) return;
    gid_t group = status_group();
    if (group == static_cast<gid_t>(-1) || chown(directory, static_cast<uid_t>(-1), group) != 0) {
        // Whatever the process's umask took away.
        (void)chmod(directory, 0750);
        return;
    }
    (void)chmod(directory, 0770);
}

}  // namespace

void status_begin(StatusRecord* record, const char* program) {
    record->length = 0;
    record->overflow = false;
    record->text[0] = '\0';
    status_add(record, "program", "%s", program);
    status_add(record, "pid", "%d", static_cast<int>(getpid()));
    status_add(record, "started", "%llu", static_cast<unsigned long long>(own_start_ticks()));
}

void status_add(StatusRecord* record, const char* key, const char* format, ...) {
    char value[kStatusValueBytes];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    make_printable(value);
    auto room = static_cast<size_t>(kStatusRecordBytes - record->length);
    int n = std::snprintf(record->text.data() + record->length, room, "%s=%s\n", key, value);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        record->text[static_cast<size_t>(record->length)] = '\0';
        record->overflow = true;
        return;
    }
    record->length += n;
}

int status_write(const char* path, const StatusRecord& record) {
    make_status_directory(path);
    gid_t group = status_group();
    unsigned mode = group != static_cast<gid_t>(-1) ? 0640u : 0600u;
    return replace_file_atomically(path, record.text.data(), static_cast<uint32_t>(record.length), mode,
                                   static_cast<unsigned>(group));
}

int status_value(const char* text, int length, const char* key, char* value) {
    size_t key_length = std::strlen(key);
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (line_end == nullptr) line_end = end;
        auto line_length = static_cast<size_t>(line_end - line);
        if (line_length > key_length && std::memcmp(line, key, key_length) == 0 && line[key_length] == '=') {
            size_t value_length = line_length - key_length - 1;
            if (value_length >= static_cast<size_t>(kStatusValueBytes)) value_length = kStatusValueBytes - 1;
            std::memcpy(value, line + key_length + 1, value_length);
            value[value_length] = '\0';
            return 1;
        }
        line = line_end + 1;
    }
    return 0;
}

int status_number(const char* text, int length, const char* key, int64_t* number) {
    char value[kStatusValueBytes];
    if (!status_value(text, length, key, value) || value[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(value, &end, 10);
    if (*end != '\0' || errno != 0) return 0;
    *number = parsed;
    return 1;
}

int status_read(const char* path, char* text) {
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return -1;
    int length = 0;
    for (;;) {
        ssize_t n = read(fd, text + length, static_cast<size_t>(kStatusRecordBytes - 1 - length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<int>(n);
        if (length == kStatusRecordBytes - 1) break;
    }
    close(fd);
    text[length] = '\0';
    return length;
}

int process_start_ticks(pid_t pid, uint64_t* ticks) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[kProcStatBytes];
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return 0;
    stat[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: the
    // fields are counted from its closing parenthesis, the last in the line.
    char* at = std::strrchr(stat, ')');
    if (at == nullptr) return 0;
    int field = 2;
    while (*at != '\0' && field < kStartTimeField) {
        if (*at++ == ' ') ++field;
    }
    if (field != kStartTimeField) return 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(at, &end, 10);
    if (end == at) return 0;
    *ticks = parsed;
    return 1;
}

int status_process_alive(const char* text, int length) {
    int64_t pid = 0;
    int64_t started = 0;
    if (!status_number(text, length, "pid", &pid) || pid <= 0) return 0;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    uint64_t ticks = 0;
    if (!process_start_ticks(static_cast<pid_t>(pid), &ticks)) return 0;
    // A record without a start time is taken at its process ID's word.
    if (!status_number(text, length, "started", &started) || started == 0) return 1;
    return static_cast<uint64_t>(started) == ticks ? 1 : 0;
}

int64_t status_now_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int64_t status_gap_left(const StatusWriter& writer, int64_t now_us) {
    if (writer.written_us == 0) return 0;
    int64_t left = writer.written_us + kStatusWriteGapUs - now_us;
    return left > 0 ? left : 0;
}

int64_t status_write_due(StatusWriter* writer, const StatusRecord& record, int64_t now_us) {
    int64_t left = status_gap_left(*writer, now_us);
    if (left > 0) return left;
    if (record.length == writer->written.length &&
        std::memcmp(record.text.data(), writer->written.text.data(), static_cast<size_t>(record.length)) == 0)
        return 0;
    writer->written_us = now_us;
    if (!status_write(writer->path, record)) {
        if (!writer->failure_logged) log_errno(writer->path);
        writer->failure_logged = true;
        return 0;
    }
    writer->failure_logged = false;
    writer->written = record;
    return 0;
}
