#pragma once
// The forwarder's status record (/run/evtunnel-hostfeed/evtunnel.status):
// its link, its partner, the last frame from it, and the counts of what
// went wrong. The places where these change mark the record dirty; the
// main loop writes it, at most once a second and only when it changed.
#include <cstdint>

#include "heartbeat.h"

// How long a link may stay silent before it is rebuilt (the heartbeat
// rule): while the record shows a link, its last frame is at most this old.
constexpr int64_t kForwarderSilenceLimitMs = (kAliveLimit + 1) * 1000;

void forwarder_status_dirty();
// A frame from the partner has come (CLOCK_MONOTONIC microseconds). Not a
// change of the record by itself: the link's heartbeat rule bounds its age.
void forwarder_status_note_frame(int64_t now_us);
// A link has come up.
void forwarder_status_note_link();
void forwarder_status_note_overrun();
void forwarder_status_note_garbage();
void forwarder_status_note_handshake_refused();
// Once a pass: writes the record when it is dirty and a write is allowed
// (a change waits for the loop's next pass, a second at most).
// Microseconds until a write is allowed, -1 when nothing waits.
int64_t forwarder_status_pass(int64_t now_us);
// The record as it would be written now (tests).
struct StatusRecord;
void build_forwarder_status(StatusRecord* record);
