#pragma once
// boxctl's status command: the programs' status records
// (/run/evtunnel-hostfeed, status_record.h) for a person, or as JSON for a
// box manager.
#include <cstdint>

// "boxctl status [--json]" with the words after "status"; the exit
// status: 0 when both programs run, 1 when either does not.
int command_status(int argc, char** argv);
// The usage lines of the status command.
extern const char kStatusUsage[];

// One record as boxctl prints it (for the tests of the formatting):
// text of length bytes, whether its process runs, CLOCK_MONOTONIC now in
// milliseconds; JSON when json. Written to out (size bytes, always
// terminated); returns the length it needed.
int format_record(const char* program, const char* text, int length, bool running, int64_t now_ms, bool json,
                  char* out, int size);
