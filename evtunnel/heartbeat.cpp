#include "heartbeat.h"

#include "clock.h"
#include "devices.h"
#include "link.h"
#include "log.h"
#include "outbox.h"

std::atomic<int> send_alive_count{0};

void* do_alive_thread_DEC(void*) {
    for (;;) {
        alive_thread_step();
        sleep_sec(1);
    }
    return nullptr;
}

void alive_thread_step() {
    if (link_sock.load() == -1) {
        send_alive_count.store(0);
        return;
    }
    {
        // The one outbound path: a heartbeat never lands inside a frame the
        // main loop has only partly sent.
        std::lock_guard<std::mutex> hold(link_close_lock);
        outbox_send_alive(link_sock.load());
    }
    int count = send_alive_count.fetch_add(1) + 1;
    if (count > kAliveLimit) {
        LOG_DBG("do_alive_thread_DEC");
        log_printf("send_alive_count=%d\n", count);
        reconnect_request.store(1);
        send_alive_count.store(0);
    }
}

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
