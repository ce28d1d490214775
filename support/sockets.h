#pragma once
// IPv4 sockets: TCP server/accept/connect with the link's keep-alive
// settings, host resolution, and datagram receivers.
#include <netinet/in.h>

#include <cstdint>

// TCP
int make_tcp_server(int port);
int ConnectToClient(int listen_fd, struct sockaddr_in* peer);
int connect_to_tcpserver(const char* host, uint16_t port);
int StrAddr2IntAddr(const char* host, struct in_addr* out);

// Datagram receivers
constexpr int kDatagramMax = 1024;
int sockRxOpen(const char* address, uint16_t port, int* out_fd);
int recv_data(int fd, void* dest, int size, struct sockaddr_in* sender);
int recv_data_timeout(int fd, void* dest, int size, uint32_t sender_addr);
int sock_close(int fd);
