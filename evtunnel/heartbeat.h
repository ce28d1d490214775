#pragma once
// The forwarder's heartbeat: a thread that sends MSG_ALIVE on the link once
// a second and asks the main loop to rebuild a link from which nothing has
// come back for too long. The count it keeps is cleared by every frame
// from the partner (partner.h).

// Heartbeats without reply before a rebuild. Every feeder sends one a
// second, so six without a frame back is a link that is gone: noticed 4 to
// 6 s into a cut (the last frame back came up to a second before it)
// rather than when a user's key has long gone into it, and never within a
// stall of 3 s either way, which the link rides out whole (a rebuild
// would replay the last second, which the feeder may already have typed).
constexpr int kAliveLimit = 5;

// Never returns. Its first sleep ends the process (status 1) when the
// wake-up socket cannot be opened.
void* do_alive_thread_DEC(void* unused);
// One pass of the thread's loop without its closing sleep; never sleeps.
// The thread repeats it forever.
void alive_thread_step();
