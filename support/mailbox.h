#pragma once
// Mailboxes: System V message queues keyed by mailbox number.
#include <cstdint>

constexpr int kMailboxTextMax = 2048;
constexpr int kPartnerMailbox = 6;
constexpr int kCmdNotifyPartner = 25;
// Follows a partner notification when the partner's link is secure: the
// same 16-byte address, then the name of the link's key in 16 bytes,
// NUL-padded. A box manager that knows only command 25 can skip it.
constexpr int kCmdNotifyPartnerKey = 26;
constexpr int kNotifyKeyNameBytes = 16;

// Every call below opens its queue with open_msgq, and so can wait as it does.
// Waits for ever, retrying every 3 s, while the queue cannot be opened.
int open_msgq(int mailbox);
// Pauses 1 ms when the queue is nearly full; never waits for room.
int mbx_send(int mailbox, const void* text, unsigned length);
void mbx_flush(int mailbox);
int mbx_try_recv(int mailbox, void* buffer);
int mbx_recv_nowait(int mailbox, void* buffer);
// Waits for a message, however long.
int mbx_recv(int mailbox, void* buffer);
// Waits about budget / 10 * 6 ms at most for a message.
int mbx_recv_timeout(int mailbox, void* buffer, int budget);
void remove_msgq(int queue_id);
void mbx_delete(int mailbox);

int mbx_notify_partner(const void* address16);
int mbx_notify_partner_key(const void* address16, const char* key_name);
int mbx_send_addr17(const void* address16, int first, int second);
int mbx_send_addr18(const void* address16, int first, int second);
int mbx_send_addr19(const void* address16, int first, int second);
int mbx_send_addr20(const void* address16, int first, int second);
int mbx_send_cmd23();
int mbx_send_cmd24();
int mbx_send_cmd32();
