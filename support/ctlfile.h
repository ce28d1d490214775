#pragma once
// Control files and string basics: first-line reading, trimming, bounded
// copy, integer parsing, file size, one-line writers.
#include <cstdint>
#include <sys/types.h>

#include <cstdio>

constexpr int kLineBuffer = 128;

// Only regular files are read or written: a FIFO, a device or a directory
// at the path counts as unreadable (and is never waited on).
int read_first_line(const char* path, char* buffer /* kLineBuffer bytes */);
void trim_line_end(char* text);
void copy_bounded(char* dest, const char* src, uint32_t size);
int parse_integer(const char* text, int32_t* out, int base);
int32_t get_file_size(const char* path);
// The writers report 1 when the line was written, 0 when the file could not
// be opened or written.
int write_string_file(const char* path, const char* text);
int write_decimal_file(const char* path, int32_t value);
int write_hex_file(const char* path, uint32_t value);
// Opens path with flags (plus O_NONBLOCK and O_CLOEXEC, mode 0666, or
// the mode given, when created) only when it is a regular file; -1
// otherwise.
int open_regular_file(const char* path, int flags, mode_t mode = 0666);
// open_regular_file for reading, as a stream; nullptr when the path is
// missing, unreadable or no regular file.
std::FILE* open_regular_stream(const char* path);
