#pragma once
// Logging: one printf-style call to the screen, a rotated log file, or both.
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

// Room for the log path and its NUL: set_log_path refuses a longer path
// (leaving the file switch with nowhere to write) rather than cut it.
constexpr int kLogPathBytes = 256;

void set_log_path(const char* path);
const char* get_log_path();
// While the process is root, its log's files are opened, created and
// rotated as this user and group (the file system ids of the writing
// thread, for that work only), so that a program which gives up root for
// that user later goes on writing and rotating the same files.
void log_files_as(uid_t uid, gid_t gid);
int get_log_to_screen();
void log_to_file_on();
void log_to_file_off();
void log_to_screen_on();
void log_to_screen_off();

// Holds the log lock while it writes. A message that rotates the log
// starts gzip on the old one and goes on without waiting for it; the next
// rotation comes after that gzip has ended (the log may grow past its
// limit meanwhile), and the ended gzip is reaped by a later message.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rotate_log_files(const char* path);
void log_errno(const char* label);
// The system's text for the error number err: in buffer, or a constant
// text elsewhere; never null, whichever strerror_r the C library has.
const char* error_text(int err, char* buffer, size_t size);
// One log message per dump line ("%08x : " and the bytes), so a dump costs
// a file write a line, not one a byte.
void hex_dump(const void* data, int32_t length);
void char_dump(const void* data, int32_t length);

// The debug prefix names the operation a message belongs to, which is not
// always the C++ function the line sits in, so the name is given explicitly.
#define LOG_DBG(name) log_printf("[DBG] %s:%d ", (name), __LINE__)
#define LOG_DBG_MARK(name) log_printf("[DBG] %s:%d\n", (name), __LINE__)
