#pragma once
// How often the feeder's log speaks of connections it turns away (the
// partner filter, a full table, handshakes refused or given up, no key):
// at most once a second per source address, and overall a burst of
// kRefusalBurst lines and then one every kRefusalRefillUs, so that no
// flood of connections, from one address or many, fills the log's
// generations and rotates its start (the banner, the keys) away. What is
// not logged is counted and summed up in one line once the budget allows.
// Main thread only.
#include <netinet/in.h>

#include <cstdint>

constexpr int64_t kRefusalLogGapUs = 1'000'000;
constexpr int kRefusalBurst = 10;
constexpr int64_t kRefusalRefillUs = 10'000'000;

// 1 when a refusal of a connection from peer may be logged now (the
// caller logs it); 0 when it is only counted.
int refusal_log_due(const struct sockaddr_in& peer);
// "refused connection from ADDRESS: why", when due.
void log_refusal(const struct sockaddr_in& peer, const char* why);
// Once a pass (CLOCK_MONOTONIC now): the count of refusals not logged,
// as "N more connections refused in the last S s (the last from
// ADDRESS)", when the budget allows.
void report_unlogged_refusals(int64_t now);
// Forgets every note and count (a test's fresh start).
void reset_refusal_notes();
