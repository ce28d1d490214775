#pragma once
// File content utilities: keyed lines, cutting the front off a file in
// place, copying a file's lines into the log, comparing and searching
// files, and reading hex byte lines from a stream.
#include <cstdint>
#include <cstdio>

constexpr int kKeyValueLine = 3000;   // line bound of read_key_value and log_file_lines
constexpr int kCompareBlock = 3000;   // files_differ reads in blocks of this size
constexpr int kContainsPiece = 80;    // piece in which file_contains compares a candidate
constexpr int kHexLine = 1024;        // line bound of read_hex_lines
constexpr int kHexLinesMax = 256;     // largest output of read_hex_lines
constexpr uint32_t kCutChunk = 4096;  // largest chunk cut_file_head moves at once

// read_key_value, log_file_lines and file_contains read regular files
// only: a FIFO, a device or a directory at the path reads as a missing file.
//
// value: kKeyValueLine bytes is always enough. Only a line's first piece
// can match the key.
int read_key_value(const char* path, const char* key, char separator, char* value);
// Regular files only. 1 once the file is rewritten and truncated; 0 (the
// file's length unchanged) when anything fails.
int cut_file_head(const char* path, uint32_t count);
void log_file_lines(const char* path);
// 1 when the files differ, either cannot be opened or read, or either is missing.
int files_differ(const char* path_a, const char* path_b);
// 1 when text, of any length, occurs inside one line of the file (a line
// feed can only be its last character); an empty text is in every file
// that is not empty.
int file_contains(const char* path, const char* text);
// Replaces the file at path in one step: the bytes go to a temporary file
// beside it (mode, and group unless gid_t(-1)), which is then renamed
// over it, so a reader sees the old content or the new, never an empty or
// half-written file. 1 when done; 0 with errno set (nothing left behind).
// A group the caller may not give is no failure: the file keeps the
// caller's group and its mode loses the group's bits.
int replace_file_atomically(const char* path, const void* bytes, uint32_t length, unsigned mode, unsigned group);
// Stores up to size (at most kHexLinesMax) bytes; the stream stays open.
int read_hex_lines(std::FILE* stream, uint8_t* out, int32_t size);
