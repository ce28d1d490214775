#pragma once
// The feeder's side of the secure link: its keys, and the handshakes of
// connections not yet admitted to the client table.
//
// With keys, a connection is admitted only once it has completed the
// handshake with one of them; until then it is a handshake slot, served
// by the main loop when its socket is readable and given up after
// kHelloLimitUs without a whole ClientHello, kHandshakeLimitUs in all.
// At most kMaxHandshakes run at once and kHandshakesPerSource from one
// address: a newcomer takes the place of that address's oldest, or, all
// slots taken, of one still without a whole ClientHello (from the address
// holding the most slots, the oldest; read once first, so one whose hello
// has just come is kept; else the oldest of all), so that no flood of
// idle or trickling connections keeps a paired forwarder out. A handshake that fails, runs out of time or gives
// way keeps nothing (its TLS state freed, its socket closed) and is
// logged at most once a second per source address. Main thread only.
#include <netinet/in.h>

#include <cstdint>

constexpr int kMaxHandshakes = 8;
constexpr int kHandshakesPerSource = 2;
constexpr int64_t kHelloLimitUs = 1'000'000;

// Loads the keys (logging those refused) and, with any, sets up TLS.
// 1 when the feeder speaks only the secure link from now on (or, without
// a usable key and the plain opt-in, serves nobody).
int start_feeder_keys();
int feeder_has_keys();
// 1 when the feeder speaks the plain protocol: no key entry, and opted in.
int feeder_serves_plain();
// Plain links are in force: the log says so now and then (each poll).
void note_feeder_plain_link();
// A connection accepted by a feeder that serves nobody: closed, logged.
void refuse_unkeyed(int sock, const struct sockaddr_in& peer);
// A connection just accepted, when the feeder has keys: its handshake
// begins (or it is refused when none is free).
void begin_handshake(int sock, const struct sockaddr_in& peer);
// One step of the handshake on a readable socket. One that completes
// frees its slot and hands back its link (its TLS, for the caller to move
// into the connection's record, then end) and *peer; nullptr otherwise
// (under way, ended, or no handshake's socket).
struct SecureLink;
SecureLink* serve_handshake(int sock, struct sockaddr_in* peer);
// Ends the handshakes whose time has run out (CLOCK_MONOTONIC now).
void expire_handshakes(int64_t now);
