// The dispatcher of the partner's frames, below the link that reads them:
// it reaches down to the devices for the lights and shares one counter
// with the heartbeat thread, so nothing here calls back up into the link.
#include "partner.h"

#include "devices.h"
#include "log.h"

std::atomic<int> send_alive_count{0};

int proc_dec_msg(int sock, const InputFrame& frame) {
    reset_send_alive_count(sock, frame);
    uint32_t type = frame_type(frame);
    if (type == MSG_ALIVE) return proc_recv_send_alive_DEC(sock, frame);
    if (type == MSG_HOST_LEDS) return proc_recv_host_leds_DEC(sock, frame);
    LOG_DBG("proc_dec_msg");
    log_printf("RECV Unknown packet(%d)\n", static_cast<int>(type));
    return 1;
}

int reset_send_alive_count(int, const InputFrame&) {
    send_alive_count.store(0);
    return 1;
}

int proc_recv_send_alive_DEC(int, const InputFrame&) { return 1; }

int proc_recv_host_leds_DEC(int, const InputFrame& frame) {
    set_host_leds(frame.payload[0]);
    return 1;
}
