#pragma once
// The programs' status records: what each program is doing now, as
// "key=value" lines (at most kStatusRecordBytes in all, a value at most
// kStatusValueBytes - 1 characters, printable ASCII only), kept in
// /run/evtunnel-hostfeed (a tmpfs, so the once-a-second rewrites never
// reach flash) for `boxctl status`. A record is built in a caller's fixed
// buffer, replaced in one step (a temporary file beside it, then renamed:
// a reader sees the old record or the new, never a half-written one) and
// read back by key.
//
// Times in a record are CLOCK_MONOTONIC milliseconds: one clock for every
// process of the machine, which a wall clock corrected at boot does not
// move, so a reader takes its own reading of it and computes how long ago
// without the record being rewritten every second.
#include <sys/types.h>

#include <array>
#include <cstdint>

inline constexpr const char* kStatusDirectory = "/run/evtunnel-hostfeed";
inline constexpr const char* kStatusGroup = "evtunnel-hostfeed";
constexpr int kStatusRecordBytes = 4096;
constexpr int kStatusValueBytes = 256;
constexpr int kStatusKeyBytes = 48;

struct StatusRecord {
    std::array<char, kStatusRecordBytes> text{};
    int length = 0;
    bool overflow = false;   // a line did not fit and was left out
};

// Starts the record of program: its name, its process ID and the start
// time the kernel gives the process (to tell a live program from a
// stale record whose process ID was given to another).
void status_begin(StatusRecord* record, const char* program);
// One "key=value" line; characters outside printable ASCII become '?'
// and a value is cut at kStatusValueBytes - 1 characters. A line that
// does not fit is left out (overflow set).
void status_add(StatusRecord* record, const char* key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the record to path, replacing it in one step. The directory is
// made first when missing (0750). The record is 0640 and given to the
// evtunnel-hostfeed group when that group exists and may own it, 0600
// otherwise. 1 when written; 0 with errno set otherwise.
int status_write(const char* path, const StatusRecord& record);

// The value of key in a record's text (length bytes): 1 with it stored
// (kStatusValueBytes), 0 when the record has no such line.
int status_value(const char* text, int length, const char* key, char* value);
// The same for a decimal number; 0 also when the value is not one.
int status_number(const char* text, int length, const char* key, int64_t* number);
// Reads a record file whole (regular files only): its length, or -1.
int status_read(const char* path, char* text /* kStatusRecordBytes */);
// 1 when the process the record names runs: its process ID is alive and
// was started when the record says. 0 for a stale record.
int status_process_alive(const char* text, int length);
// The kernel's start time of a process (clock ticks since boot, the 22nd
// field of /proc/PID/stat): 1 with it stored, 0 when there is no such process.
int process_start_ticks(pid_t pid, uint64_t* ticks);
// CLOCK_MONOTONIC now, in milliseconds.
int64_t status_now_ms();

inline constexpr const char* kForwarderStatusPath = "/run/evtunnel-hostfeed/evtunnel.status";
inline constexpr const char* kFeederStatusPath = "/run/evtunnel-hostfeed/hostfeed.status";
// A record is rewritten at most this often.
constexpr int64_t kStatusWriteGapUs = 1'000'000;

// The write side's bookkeeping, one per program: the record last written
// (a record built the same again is not written), when, and whether a
// failure has been logged.
struct StatusWriter {
    const char* path;
    StatusRecord written{};
    int64_t written_us = 0;
    bool failure_logged = false;
};
// Once the gap since the last write has passed: writes record unless it
// is what was written last. A failure is logged once (and again after a
// write that worked) and stops nothing. Returns the microseconds until a
// write may be made, 0 when it was made (or not needed).
int64_t status_write_due(StatusWriter* writer, const StatusRecord& record, int64_t now_us);
// Microseconds until the next write may be made (0: now).
int64_t status_gap_left(const StatusWriter& writer, int64_t now_us);
