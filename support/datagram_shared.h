#pragma once
// Library-internal steps that the datagram sockets share (receivers,
// senders, transceivers). Each failing step logs its label with the error
// text, closes the socket and returns -1, as the opening operations expect.
#include <netinet/in.h>

#include <cstdint>

// An IPv4 datagram socket with close-on-exec; "socket" is logged on failure.
int open_datagram_socket();
int fail_and_close(int fd, const char* label);
int set_int_option(int fd, int level, int option, int value);
// SO_RCVBUF and SO_RCVTIMEO of a receiver with a port; 0 or -1 (closed).
int apply_receive_settings(int fd);
// SO_REUSEADDR, then a bind when the port is not 0; 0 or -1 (closed).
int reuse_and_bind(int fd, const char* address, uint16_t port);
