#pragma once
// The forwarder connections: a table of five, the descriptor set the main
// loop waits on, the one way a connection ends, and the heartbeat thread.
//
// Locking. Two threads end connections: the main thread (end of stream,
// read error, partner change) and the heartbeat thread (silent peers).
// connection_mutex makes every disconnect one step against the main
// thread's use of a connection: it is held over the whole disconnect
// (close, master_fdset, table), over the main loop's copy of master_fdset,
// over each receive on a connection (which first checks that the socket is
// still in the table), over each heartbeat send and count decision, and
// over the accept path's store. It is never held across select, a gadget
// write or a sleep. Invariant: a connection is closed, removed from the
// table and counted out of num_vhid_client exactly once, and no thread
// reads, sends on or closes a socket number after that.
//
// Lock order: connection_mutex, then vhid_table_mutex (field writes only),
// then the log lock. The gadget locks are never taken with
// connection_mutex held.
#include <netinet/in.h>
#include <sys/select.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "frame.h"

constexpr int kMaxVhidClients = 5;
// A connection is dropped when more heartbeats than this have gone out
// with no frame received in between.
constexpr int kMaxUnansweredAlive = 3;

struct VhidSocketEntry {
    std::atomic<int> socket;              // 0 when free
    struct sockaddr_in address;           // as accept gave it; written under connection_mutex
    std::atomic<int> send_alive_count;
    std::atomic<int> in_use;
    GarbageReportState garbage;           // main thread only; cleared when stored
};

extern std::array<VhidSocketEntry, kMaxVhidClients> vhidSocketTable;
extern std::atomic<int> num_vhid_client;
extern std::mutex vhid_table_mutex;
extern std::mutex connection_mutex;
extern fd_set master_fdset;               // under connection_mutex once the heartbeat runs
// Counts disconnects; a copy of master_fdset taken at another count may
// name a socket that has since been closed.
extern std::atomic<uint32_t> disconnect_generation;

void Clear_SockTable();
int Find_SockTableBySockNo(int sock);
int Store_SockTable(int sock, const struct sockaddr_in* address);
int Remove_SockTable(int index);
int reset_send_alive_count(int sock);
void proc_vhid_client_disconnected(int sock);
int proc_recv_send_alive_ENC(int sock, const InputFrame* frame);
// Never returns. Its first sleep ends the process (status 1) when the
// wake-up socket cannot be opened.
void* do_alive_thread_ENC(void* arg);

// 1 when sock is a connection in the table (not a free entry's 0).
int is_live_connection(int sock);
// The disconnect with connection_mutex already held: 1 when the
// connection was found and ended (the caller then releases what the host
// holds, after dropping the lock), 0 when it was not in the table.
int disconnect_client_locked(int sock);
// Keys and mouse buttons up, after a connection ended.
void release_host_input();
// The host's lock lights (a MSG_HOST_LEDS frame), never waiting: to one
// connection right after it is accepted, to every connection when the
// host changes them. Nothing is sent before the host has sent its first
// lights. A failed send is ignored like a failed heartbeat: a dead
// connection is dropped by the heartbeat rule.
void send_host_leds_to(int sock);
void send_host_leds_to_all();
// One heartbeat pass over the table (the thread runs one a second).
void send_alive_pass();
