#pragma once
// IPv4 sockets: TCP server/accept/connect with the link's keep-alive
// settings, host resolution, datagram receivers, and multicast senders,
// transceivers and group membership.
#include <netinet/in.h>

#include <cstdint>

// TCP
// Waits: a port that cannot be bound is retried once a second, eleven
// times (about 11 s) before -1.
int make_tcp_server(int port);
// The same with one bind attempt: never waits.
int open_tcp_server(int port);
// Waits for a connection when listen_fd is blocking.
int ConnectToClient(int listen_fd, struct sockaddr_in* peer);
// The dotted text of an address, as the logs and records show a peer;
// empty when it cannot be written.
void ipv4_text(struct in_addr address, char* text /* INET_ADDRSTRLEN */);
// Waits: resolving a host name takes what the resolver takes, then the
// connect up to kConnectTimeoutMs. The socket it returns is non-blocking.
constexpr int kConnectTimeoutMs = 5000;
int connect_to_tcpserver(const char* host, uint16_t port);
// The same connect in steps, for a loop that must never wait on it. start
// logs "connecting try to" (when log_try: a loop that tries several times
// a second says so less often) and returns the non-blocking socket, connecting
// (or already connected), or -1. Once the socket shows writable (or the
// caller's time limit has passed), finish returns 1 for a connected socket,
// with the link's keep-alive, no-delay and retransmission settings and "connected to server
// socket" logged, or 0 with the socket closed.
int start_tcp_connect(const char* host, struct in_addr addr, uint16_t port, bool log_try);
int finish_tcp_connect(int fd, const char* host, uint16_t port);
// Bytes written to a TCP socket that its peer has not acknowledged yet
// (sent or not), or -1.
int tcp_unacknowledged_bytes(int fd);
// A host name looked up on a thread of its own, one lookup at a time, so
// the caller never waits on the resolver. 0 while the lookup runs (the
// first call for a name starts it); then, once, 1 with *out set or -1
// (the failure logged as connect_to_tcpserver logs it). A lookup still
// running for another name answers 0 too, and its result is dropped.
constexpr int kHostNameBytes = 128;
int lookup_host_nowait(const char* host, struct in_addr* out);
// Waits for the resolver on a host name.
int StrAddr2IntAddr(const char* host, struct in_addr* out);

// Datagram receivers
constexpr int kDatagramMax = 1024;
int sockRxOpen(const char* address, uint16_t port, int* out_fd);
// Waits up to the receiver's 1 s receive timeout for a datagram.
int recv_data(int fd, void* dest, int size, struct sockaddr_in* sender);
// Waits 1 ms in all, whatever arrives meanwhile.
int recv_data_timeout(int fd, void* dest, int size, uint32_t sender_addr);
int sock_close(int fd);

// Datagram senders and transceivers, multicast group membership. A
// destination counts as multicast from 224.0.1.0 to 239.255.255.255.
int sockTxOpen(const char* local_address, uint16_t local_port, const char* interface_address,
               const char* dest_address, uint16_t dest_port, int* out_fd, struct sockaddr_in* out_dest, int ttl,
               int tos);
int sockTRxOpen(const char* local_address, uint16_t local_port, const char* interface_address,
                const char* dest_address, uint16_t dest_port, int* out_fd, struct sockaddr_in* out_dest, int ttl);
// 1 when the datagram was sent, 0 when the socket could not be set up or
// the send failed.
int send_data_to(const void* data, int length, const char* dest_address, uint16_t dest_port,
                 const char* interface_address, int ttl, int tos);
// One process-wide membership, guarded by a lock: add_igmp joins (an
// interface name of at most 15 characters), drop_igmp leaves the group of
// the last successful join.
void add_igmp(const char* interface_name, const char* group_address);
void drop_igmp();
int fill_sockaddr(const char* address, int port, struct sockaddr_in* out);
int connect_to_addr(int fd, const char* address, int port);
