// Control files and string basics (ctlfile.h): regular files only, so a
// device or FIFO at a control file's path is never opened and waited on;
// a flash (mtd) device's size is asked of the driver.
#include "ctlfile.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(MEMGETINFO == 0x80204d01u, "flash size request of a 32-byte mtd_info_user");
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user layout");

int open_regular_file(const char* path, int flags, mode_t mode) {
    if (path == nullptr) return -1;
    struct stat status {};
    // Checked before the open, so that no device is ever opened, and again
    // on what was opened, in case the name was replaced in between.
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) return -1;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::FILE* open_regular_stream(const char* path) {
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

int read_first_line(const char* path, char* buffer) {
    if (path == nullptr || access(path, F_OK) != 0) return 0;
    // A FIFO, device or directory left where a control file belongs reads
    // as unreadable: opening a FIFO would wait for a writer for ever.
    FILE* file = open_regular_stream(path);
    if (file == nullptr) return 0;
    char line[kLineBuffer] = {};
    if (std::fgets(line, sizeof line, file) == nullptr) {
        std::fclose(file);
        return 0;
    }
    std::fclose(file);
    copy_bounded(buffer, line, kLineBuffer);
    return 1;
}

void trim_line_end(char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        char c = text[length - 1];
        if (c != '\n' && c != '\r' && c != ' ') break;
        text[--length] = '\0';
    }
}

void copy_bounded(char* dest, const char* src, uint32_t size) {
    if (size == 0) return;
    size_t length = std::strlen(src);
    if (length > size - 1) length = size - 1;
    std::memcpy(dest, src, length);
    dest[length] = '\0';
}

int parse_integer(const char* text, int32_t* out, int base) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, base);
    if (end == text) return 0;
    // Only the low 32 bits are kept; overflow is not an error here.
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
    return 1;
}

static int32_t flash_partition_size(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    mtd_info_user info{};
    int rc = ioctl(fd, MEMGETINFO, &info);
    close(fd);
    if (rc < 0) return -1;
    return static_cast<int32_t>(info.size);
}

int32_t get_file_size(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) return -1;
    if (S_ISCHR(status.st_mode) && std::strstr(path, "mtd") != nullptr) return flash_partition_size(path);
    return static_cast<int32_t>(status.st_size);
}

// Writes one line and reports whether all of it reached the file.
static int write_line(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
static int write_line(const char* path, const char* format, ...) {
    int fd = open_regular_file(path, O_WRONLY | O_CREAT);
    if (fd < 0) return 0;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr || ftruncate(fd, 0) != 0) {
        if (file != nullptr) std::fclose(file);
        else close(fd);
        return 0;
    }
    va_list args;
    va_start(args, format);
    int written = std::vfprintf(file, format, args);
    va_end(args);
    int closed = std::fclose(file);
    return (written >= 0 && closed == 0) ? 1 : 0;
}

int write_string_file(const char* path, const char* text) { return write_line(path, "%s\n", text); }

int write_decimal_file(const char* path, int32_t value) { return write_line(path, "%d\n", static_cast<int>(value)); }

int write_hex_file(const char* path, uint32_t value) { return write_line(path, "%x\n", static_cast<unsigned>(value)); }
