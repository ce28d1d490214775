#pragma once
// The feeder's main loop and its accept path.
#include <cstdint>

// Socket of the last connection accepted while filtering was on; -1 = none.
// Main thread only.
extern int partner_sock;
extern int64_t last_poll_time;

// The log of a program started as argv0: "/var/log/<name>.log", or the
// screen alone when the name contains "_to_screen".
void set_up_log_for(const char* argv0);
// Set up the log from the program's name (argv[0]) and run the main loop.
int hostfeed_main(int argc, char** argv);
// The main loop; returns 0, only when select fails for good.
int hostfeed(int argc, char** argv);
// Accepts one connection: 1 when it was entered in the table.
int proc_vhid_client_connecting(int listen_sock, int filtering, const char* partner_ip);
