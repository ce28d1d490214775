#pragma once
// Mailboxes: System V message queues keyed by mailbox number.
#include <cstdint>

constexpr int kMailboxTextMax = 2048;
constexpr int kPartnerMailbox = 6;
constexpr int kCmdNotifyPartner = 25;

int open_msgq(int mailbox);
int mbx_send(int mailbox, const void* text, unsigned length);
void mbx_flush(int mailbox);
int mbx_try_recv(int mailbox, void* buffer);
int mbx_recv_nowait(int mailbox, void* buffer);
int mbx_recv(int mailbox, void* buffer);
int mbx_recv_timeout(int mailbox, void* buffer, int budget);
void remove_msgq(int queue_id);
void mbx_delete(int mailbox);

int mbx_notify_partner(const void* address16);
int mbx_send_addr17(const void* address16, int first, int second);
int mbx_send_addr18(const void* address16, int first, int second);
int mbx_send_addr19(const void* address16, int first, int second);
int mbx_send_addr20(const void* address16, int first, int second);
int mbx_send_cmd23();
int mbx_send_cmd24();
int mbx_send_cmd32();
