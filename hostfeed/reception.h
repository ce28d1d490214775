#pragma once
// Frames from the forwarders: one receive step per readiness, the partner
// filter, and the box manager's partner notification.
#include <atomic>
#include <cstdint>

#include "frame.h"

// Time (get_time_usec) of the last partner notification; 0 = never.
extern std::atomic<int64_t> last_partner_report;

// What one receive step left behind, for the main loop's pacing.
enum class ServeResult {
    frame,            // a whole frame was taken (dispatched or filtered out)
    partial,          // fewer than 16 bytes pending: waiting for the rest
    no_frame_start,   // pending bytes hold no frame start yet
    other,            // nothing to do, realigned, or the connection ended
};

// One step on a readable connection; 1 when a whole frame was taken.
int proc_hostfeed(int sock, int filtering, const char* partner_ip);
// The same, telling the main loop whether the connection is stuck.
ServeResult serve_connection(int sock, int filtering, const char* partner_ip);

void report_partner_alive(const char* partner_ip);
