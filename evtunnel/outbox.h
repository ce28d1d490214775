#pragma once
// The link's one outbound path, shared by the main loop and the heartbeat
// thread. Nothing here waits for the socket: what it cannot take now is
// kept and sent once it is writable again, so a partner or a network that
// falters for a few seconds costs the user neither input nor a rebuilt
// link.
//
// Frames leave in the order their reports were made, and a frame the
// socket took only part of is always finished before the next begins.
// While reports wait, mouse motion with unchanged buttons is merged (none
// of it lost), button changes and keyboard and absolute states keep their
// order; the waiting room is bounded. When it is full, motion gives way
// first: mouse reports with the same buttons and no other mouse report
// between them merge across the key changes in between (into one that
// only moved rather than into a button change, while there is one), and a
// passed-over absolute position goes. A key, button or media change never
// gives way: text with holes is worse than a link rebuilt from what is
// held now.
//
// Every call must be made under link_close_lock (link.h), which also
// covers closing the link: a send never lands on a descriptor number that
// has just been closed and handed to something else.
#include <sys/types.h>

#include <cstdint>

#include "frame.h"

constexpr int kOutboxReports = 256;   // reports kept while the link is slow
constexpr int kWireFrames = 64;       // frames handed to one send call at most
// Motion kept per axis while the partner does not read: as much as the
// feeder keeps for a host that does not poll.
constexpr int32_t kOutboxMotionKept = 127 * 1024;

// Keeps one report frame (MSG_KEYBOARD, MSG_MOUSE, MSG_ABSOLUTE or
// MSG_CONSUMER; or the MSG_KEYS_HELD that opens a link) for the next flush. 1: kept; 0: the room is full of
// changes none of which may give way, the report is not kept and the link
// is hopeless (what is kept is left as it was, for the caller to drop
// with the link).
int outbox_keep(uint32_t type, const uint8_t* payload /* kPayloadBytes */);
// Sends what is kept, as much as the socket takes now, in one send call
// when it all fits. 1: all sent; 0: some is kept until the socket is
// writable; -1: the socket failed (errno says how), and the link is dead.
int outbox_flush(int sock);
// Whether anything waits for the socket.
bool outbox_pending();
// The heartbeat: one MSG_ALIVE when nothing else waits (whatever waits
// will show the partner we live, and a heartbeat never queues behind it).
// 1 when it was handed to the socket (if only in part, the rest is kept),
// 0 otherwise.
int outbox_send_alive(int sock);
// The same for any frame without payload (MSG_ALIVE, MSG_KEYS_HELD): sent
// only when nothing waits, since whatever waits says the same and more.
int outbox_send_signal(int sock, uint32_t type);
// Forgets everything kept: the link it was meant for is gone, and a new
// one starts from what is held now, never from old input.
void outbox_clear();

// With a secure link, frames go through its TLS (securelink.h), whose
// sends take all of a pass's frames or none; nullptr: the plain socket.
struct SecureLink;
void outbox_use_secure(SecureLink* link);

// The send call, replaceable by tests (a socket that takes part of a
// frame); nullptr restores send(2).
using OutboxSendFn = ssize_t (*)(int sock, const void* bytes, size_t length, int flags);
void set_outbox_send(OutboxSendFn fn);
