#pragma once
// The kept plain opt-in (link=plain in /etc/evtunnel-hostfeed/settings,
// root's directory and file, as `boxctl set link plain` leaves them),
// written into a private /etc: by the boxes at their start and by test
// processes that run the programs' code without a box. Depends on nothing
// but the C library.

namespace testbed {

// 0, or -1 with errno set.
int keep_plain_opt_in();

}  // namespace testbed
