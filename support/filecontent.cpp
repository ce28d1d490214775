// File content utilities. Files larger than 2 GiB must be cut and compared
// correctly on the 32-bit boards too, so offsets here are 64-bit everywhere.
#define _FILE_OFFSET_BITS 64

#include "filecontent.h"

#include "ctlfile.h"
#include "log.h"
#include "textnum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit on every build");

namespace {

// The standard bounded line read (up to and including a line feed, at most
// size - 1 characters), but it also tells how many characters it took, so a
// NUL inside a line cannot hide the line feed or the rest of the piece.
// Returns 0 at the end of the stream or on a read error.
int read_line_piece(std::FILE* stream, char* line, int size) {
    int n = 0;
    while (n < size - 1) {
        int c = std::getc(stream);
        if (c == EOF) break;
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

bool ends_line(const char* piece, int n) { return n > 0 && piece[n - 1] == '\n'; }

// Opens without side effects on whatever the path names: no controlling
// terminal, and a FIFO without a writer does not block the open.
int open_quietly(const char* path, int mode) { return open(path, mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }

const char* skip_spaces(const char* p) {
    while (*p == ' ') ++p;
    return p;
}

// The value of a line that begins with the key, or nullptr when the key is
// not followed by the separator. A space separator is the run of spaces.
const char* value_after_key(const char* line, size_t key_length, char separator) {
    if (std::strlen(line) < key_length) return nullptr;
    const char* p = line + key_length;
    if (separator == ' ') return *p == ' ' ? skip_spaces(p) : nullptr;
    p = skip_spaces(p);
    if (separator == '\0' || *p != separator) return nullptr;
    return skip_spaces(p + 1);
}

// Reads until want bytes, the end of the file or an error (-1).
ssize_t read_block(int fd, char* buffer, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buffer + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// 1 when the file holds the length bytes of text at offset.
int bytes_equal_at(int fd, off_t offset, const char* text, size_t length) {
    char piece[kContainsPiece];
    size_t done = 0;
    while (done < length) {
        size_t want = length - done < sizeof piece ? length - done : sizeof piece;
        ssize_t n = pread(fd, piece, want, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::memcmp(piece, text + done, static_cast<size_t>(n)) != 0) return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

// Writes all of the bytes at offset, retrying short writes.
int write_all_at(int fd, const uint8_t* bytes, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_errno("write");
            return 0;
        }
        if (n == 0) {
            log_printf("write: no progress at offset %llu\n", static_cast<unsigned long long>(offset));
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

// Moves everything from offset count onwards to the front of the file;
// *moved is the number of bytes now at the front. Every step must succeed:
// a failure reports 0 so that the caller does not truncate, which would
// lose the bytes not yet moved.
int move_tail_to_front(int fd, uint8_t* buffer, size_t chunk, uint32_t count, off_t* moved) {
    off_t read_at = count;
    off_t write_at = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer, chunk, read_at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_errno("read");
            return 0;
        }
        if (n == 0) break;
        read_at += n;
        if (write_all_at(fd, buffer, static_cast<size_t>(n), write_at) == 0) return 0;
        write_at += n;
    }
    *moved = write_at;
    return 1;
}

int cut_open_file(int fd, const char* path, uint32_t count, size_t chunk) {
    struct stat status {};
    // A device would be read for ever or rewritten; only files are cut.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        log_printf("not a regular file (filename=\"%s\")\n", path);
        return 0;
    }
    off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0) {
        log_printf("seek not supported\n");
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(chunk));
    if (buffer == nullptr) {
        log_printf("not enough memory\n");
        return 0;
    }
    off_t moved = 0;
    int ok = move_tail_to_front(fd, buffer, chunk, count, &moved);
    std::free(buffer);
    if (ok == 0) return 0;
    log_printf("truncate %llu -> %llu bytes\n", static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(moved));
    if (ftruncate(fd, moved) != 0) {
        log_errno("ftruncate");
        return 0;
    }
    return 1;
}

}  // namespace

int read_key_value(const char* path, const char* key, char separator, char* value) {
    // A FIFO would wait for a writer for ever and /dev/zero never ends:
    // only a regular file is read, anything else counts as missing.
    std::FILE* file = open_regular_stream(path);
    if (file == nullptr) return 0;
    const size_t key_length = std::strlen(key);
    char line[kKeyValueLine];
    bool at_line_start = true;
    int n;
    while ((n = read_line_piece(file, line, sizeof line)) > 0) {
        // The continuation of a long line is no line of its own.
        bool starts_line = at_line_start;
        at_line_start = ends_line(line, n);
        if (!starts_line || static_cast<size_t>(n) < key_length || std::memcmp(line, key, key_length) != 0) continue;
        trim_line_end(line);
        const char* found = value_after_key(line, key_length, separator);
        if (found == nullptr) continue;
        copy_bounded(value, found, kKeyValueLine);
        std::fclose(file);
        return 1;
    }
    std::fclose(file);
    return 0;
}

int cut_file_head(const char* path, uint32_t count) {
    if (count == 0) {
        log_printf("invalid reduce size !\n");
        return 0;
    }
    const uint32_t chunk = count < kCutChunk ? count : kCutChunk;
    log_printf("debug: buffer_size=%lu\n", static_cast<unsigned long>(chunk));
    int fd = open_quietly(path, O_RDWR);
    if (fd < 0) {
        log_printf("can not open file ! (filename=\"%s\")\n", path);
        return 0;
    }
    int result = cut_open_file(fd, path, count, chunk);
    close(fd);
    return result;
}

void log_file_lines(const char* path) {
    std::FILE* file = open_regular_stream(path);
    if (file == nullptr) return;
    char line[kKeyValueLine];
    while (read_line_piece(file, line, sizeof line) > 0) {
        trim_line_end(line);
        log_printf("%s\n", line);
    }
    std::fclose(file);
}

int files_differ(const char* path_a, const char* path_b) {
    if (access(path_a, F_OK) != 0 || access(path_b, F_OK) != 0) return 1;
    int32_t size = get_file_size(path_a);
    if (size != get_file_size(path_b)) return 1;
    int a = open_quietly(path_a, O_RDONLY);
    int b = open_quietly(path_b, O_RDONLY);
    int differ = 1;
    struct stat status_a {}, status_b {};
    if (a >= 0 && b >= 0 && fstat(a, &status_a) == 0 && fstat(b, &status_b) == 0) {
        // Files end; a device (/dev/zero) may not, so it is held to the size
        // reported for it and one that delivers more counts as different.
        const bool bounded = !(S_ISREG(status_a.st_mode) && S_ISREG(status_b.st_mode));
        const int64_t limit = size < 0 ? 0 : size;
        int64_t compared = 0;
        char block_a[kCompareBlock], block_b[kCompareBlock];
        for (;;) {
            ssize_t na = read_block(a, block_a, sizeof block_a);
            ssize_t nb = read_block(b, block_b, sizeof block_b);
            // A failed read (a directory) or unequal lengths: not equal files.
            if (na < 0 || nb < 0 || na != nb) break;
            if (na == 0) {
                differ = 0;
                break;
            }
            if (std::memcmp(block_a, block_b, static_cast<size_t>(na)) != 0) break;
            compared += na;
            if (bounded && compared > limit) break;
        }
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return differ;
}

int file_contains(const char* path, const char* text) {
    const size_t length = std::strlen(text);
    // An occurrence lies inside one line, whose line feed may end it.
    const void* line_end = std::memchr(text, '\n', length);
    if (line_end != nullptr && line_end != text + length - 1) return 0;
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return 0;
    // Every place where the first character occurs is compared with the
    // file's own bytes there, so a text of any length is found wherever it
    // lies in its line, without a copy of the line.
    char block[kCompareBlock];
    off_t block_start = 0;
    int found = 0;
    ssize_t n;
    while (found == 0 && (n = read_block(fd, block, sizeof block)) > 0) {
        if (length == 0) found = 1;
        for (const char* at = block; found == 0 && at < block + n;) {
            at = static_cast<const char*>(std::memchr(at, text[0], static_cast<size_t>(block + n - at)));
            if (at == nullptr) break;
            found = bytes_equal_at(fd, block_start + (at - block), text, length);
            ++at;
        }
        block_start += n;
    }
    close(fd);
    return found;
}

int read_hex_lines(std::FILE* stream, uint8_t* out, int32_t size) {
    if (size > kHexLinesMax) {
        log_printf("invalid size(%d)\n", static_cast<int>(size));
        return 0;
    }
    int count = 0;
    char line[kHexLine];
    while (count < size) {
        int n = read_line_piece(stream, line, sizeof line);
        if (n == 0) return count;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        // Each group is exactly two hex digits and then a separator that is
        // no hex digit (or the line's end); the first bad group ends the line.
        for (int at = 0; at < n && count < size; at += 3) {
            int value = hex_pair_value(line + at);
            if (value < 0) break;
            // line[at + 1] is a digit, so this pair is valid exactly when the
            // separator is a digit too ("0102").
            if (hex_pair_value(line + at + 1) >= 0) break;
            out[count++] = static_cast<uint8_t>(value);
        }
    }
    return count;
}

int replace_file_atomically(const char* path, const void* bytes, uint32_t length, unsigned mode, unsigned group) {
    char temp[4096];
    if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int fd = mkstemp(temp);
    if (fd < 0) return 0;
    if (group != static_cast<unsigned>(-1) && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
        mode &= ~070u;
    bool written = fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
                   write(fd, bytes, length) == static_cast<ssize_t>(length);
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written && rename(temp, path) == 0) return 1;
    if (written) err = errno;
    unlink(temp);
    errno = err;
    return 0;
}
