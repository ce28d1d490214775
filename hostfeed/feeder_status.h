#pragma once
// The feeder's status record (/run/evtunnel-hostfeed/hostfeed.status): its
// listener and link mode, each connection (address, key, what it holds on
// the host, its last frame), the host (the USB device controller's state,
// the gadget functions present, reports kept for a host that does not
// poll, refused or given up, the last wake request) and the counts of
// connections turned away and garbage received. Changes of the table and
// of the counts mark the record dirty where they happen; the host side is
// looked at once a second; the main loop writes the record, at most once
// a second and only when it changed.
#include <cstdint>

#include "clients.h"

// Every connection of the table is listed: it is this small.
constexpr int kStatusConnections = kMaxVhidClients;
// A connection is dropped after this long without a frame (the heartbeat
// rule): while the record lists it, its last frame is at most this old.
constexpr int64_t kFeederSilenceLimitMs = (kMaxUnansweredAlive + 1) * 1000;

struct StatusRecord;

// Any thread.
void feeder_status_dirty();
void feeder_status_note_handshake_refused();
void feeder_status_note_connection_refused();
void feeder_status_note_garbage();
// A wake request was made (CLOCK_MONOTONIC microseconds).
void feeder_status_note_wake(int64_t now_us);
// Main thread: what the feeder is doing ("starting": its start pause;
// "waiting for the gadget": /dev/hidg0 or /dev/hidg1 missing; "serving"),
// written at once, with the host as seen now, so that a feeder that never
// reaches its loop is not taken for one that does not run.
void feeder_status_phase(const char* phase);
// Main thread, at the once-a-second poll: the controller's state, the
// gadget nodes present and the reports kept, marked dirty when changed.
void feeder_status_poll_host(const char* udc_class_dir);
// Main thread, once a pass: writes the record when it is dirty and a
// write is allowed (a change waits for the loop's next pass, a second
// at most). Microseconds until a write is allowed, -1 when nothing waits.
int64_t feeder_status_pass(int64_t now_us, int port, bool listening);
// The record as it would be written now (tests). Takes connection_mutex.
void build_feeder_status(StatusRecord* record, int port, bool listening);
