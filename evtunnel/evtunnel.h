#pragma once
// The forwarder's start and its select-driven main loop.

// Program entry: log set-up from the command name, then the loop.
// Returns 0 once the loop has ended.
int evtunnel_main(int argc, char** argv);
// The main loop; returns 0 only after select has failed or on a stop
// signal. The heartbeat thread it starts ends the process (status 1) when
// its first sleep cannot open the wake-up socket.
int evtunnel(int argc, char** argv);
// The loop's start (banner, key table, link state, root given up for the
// user evtunnel, report sink, stop signals held for the wait, heartbeat
// thread): 0 when root could not be given up. One pass of the loop: 1 to
// go on, 0 once the loop has ended (a stop signal or a failed select).
int evtunnel_start();
int evtunnel_pass();
