#pragma once
// The feeder's main loop: its start and one pass, as the forwarder's.
#include <cstdint>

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
// The loop's start (gadgets, keys, root given up, heartbeat thread, the
// watched set): 0 when root could not be given up. One pass: 1 to go on,
// 0 once the loop has ended (a stop signal or a failed select).
int hostfeed_start();
int hostfeed_pass();
