#pragma once
// Frames from the forwarders: one pass per readiness (one bounded read into
// the connection's own buffer, then every whole frame in it served in
// order), the partner filter, and the box manager's partner notification.
#include <atomic>
#include <cstdint>

#include "frame.h"

// Time (monotonic_coarse_usec) of the last partner notification; 0 = never.
extern std::atomic<int64_t> last_partner_report;

// What one pass did.
enum class ServeResult {
    frame,            // at least one whole frame was taken (dispatched or filtered out)
    partial,          // no frame yet; part of one is kept until the rest arrives
    no_frame_start,   // bytes without a frame start (reported, dropped)
    other,            // nothing received, or the connection ended
};

// One pass on a readable connection; 1 when a whole frame was taken.
int proc_hostfeed(int sock, int filtering, const char* partner_ip);
// The same, telling what the pass did.
ServeResult serve_connection(int sock, int filtering, const char* partner_ip);

// The partner notification on mailbox 6, at most once a second; for a
// secure link (key_name not empty) followed by the one naming its key.
void report_partner_alive(const char* partner_ip, const char* key_name = "");
