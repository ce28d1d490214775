#pragma once
// Wall-clock microseconds and the select-based sleeps on the wake-up socket.
#include <cstdint>

int64_t get_time_usec();
// Tests stand in for the wall clock (one set back, as on a board whose
// clock is corrected at boot); nullptr restores the real one.
using WallClockSource = int64_t (*)();
void set_wall_clock_source(WallClockSource source);
// CLOCK_MONOTONIC microseconds: for intervals that a clock set back must
// not stretch.
int64_t monotonic_usec();
// The same clock in nanoseconds, for finer intervals.
int64_t monotonic_nsec();
// The same clock as of the last timer tick (never ahead of it; behind by
// a tick, some milliseconds, or more when a tick comes late), which the C
// library reads without a system call even where the clock hardware
// leaves the fine one to the kernel: for checks a loop makes every pass on
// intervals of a second or more.
int64_t monotonic_coarse_usec();
// The sleeps. The first of a process opens the wake-up socket (UDP port
// 65535 on the loopback address); when another process holds the port
// it says so once and the sleeps wait without it.
int sleep_usec(int64_t usec);
void sleep_usec_full(int64_t usec);
int sleep_sec(int32_t seconds);
int32_t round_to_int(double value);
double round_to_decimals(double value, int32_t decimals);
