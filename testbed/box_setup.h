#pragma once
// Inside the device server of a box, before anything else: private /tmp,
// /var/log, /dev (with the device links), /etc (copy-on-write, perhaps
// with the plain opt-in kept), /proc and loopback. Returns 0 or
// -1 after a message on stderr.

namespace testbed {

// Paths inside every box.
inline constexpr const char* kBoxFuseMount = "/dev/.testbed/fs";
inline constexpr const char* kBoxControlSocket = "/dev/.testbed/ctl";
inline constexpr const char* kBoxOutputDir = "/dev/.testbed/out";

// plain_opt_in: the box's /etc/evtunnel-hostfeed/settings says link=plain.
int setup_box_world(bool plain_opt_in);

}  // namespace testbed
