#pragma once
// The feeder's main loop and its accept path.
#include <netinet/in.h>

#include <cstdint>

struct SecureLink;

// Socket of the last connection accepted while filtering was on; -1 = none.
// Main thread only.
extern int partner_sock;
extern int64_t last_poll_time;

// Set up the log from the program's name (argv[0]) and run the main loop.
int hostfeed_main(int argc, char** argv);
// The main loop; returns 0, only when select fails for good or on a stop
// signal, and 1 when root, which read the keys, could not be given up for
// the user hostfeed. It pauses five seconds first (its first sleep ends the process,
// status 1, when it cannot open the wake-up socket), then waits for ever
// for the gadgets (open_hidg). A port that cannot be bound is tried again
// at each poll, without waiting.
int hostfeed(int argc, char** argv);
// Accepts one connection: 1 when it was entered in the table. The main
// loop's listener is non-blocking, so this never waits on it.
int proc_vhid_client_connecting(int listen_sock, int filtering, const char* partner_ip);
// Enters an accepted connection in the table and starts serving it (its
// TLS, when secure, moved into its record): 1 when it was entered; the
// socket is closed otherwise.
int admit_connection(int sock, const struct sockaddr_in& peer, int filtering, const char* partner_ip,
                     SecureLink* secure);
