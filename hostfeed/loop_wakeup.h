#pragma once
// The main loop's wake-up pipe: another thread that has kept a report the
// loop must wait to write, or the stop signal's handler, writes a byte to
// it, and the loop, which watches its read end, wakes from its wait.

// Opens the pipe (non-blocking, close-on-exec) once; a failure is logged
// and the loop then wakes only at its timeouts.
void open_loop_wakeup();
// The read end, or -1 before open_loop_wakeup.
int loop_wakeup_fd();
// Empties the pipe.
void clear_loop_wakeup();
// Async-signal-safe: a byte to the pipe (a full pipe already holds one).
void nudge_main_loop();
