#pragma once
// The frames the partner sends the forwarder, taken off the link one by
// one (link.cpp): every frame is a sign of life, which starts the
// heartbeat's count of unanswered heartbeats again (heartbeat.h), and a
// lock-light frame sets the host's lights on the devices (devices.h).
#include <atomic>

#include "frame.h"

// Heartbeats sent since the last frame from the partner: raised by the
// heartbeat thread, cleared by every frame that comes back.
extern std::atomic<int> send_alive_count;

int proc_dec_msg(int sock, const InputFrame& frame);
int reset_send_alive_count(int sock, const InputFrame& frame);
int proc_recv_send_alive_DEC(int sock, const InputFrame& frame);
// The host's lock lights from the partner: kept, and set on every open
// input device.
int proc_recv_host_leds_DEC(int sock, const InputFrame& frame);
