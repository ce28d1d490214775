// The heartbeat thread: one a second through the outbox while linked, and a
// rebuild asked of the main loop when too many have gone unanswered.
#include "heartbeat.h"

#include "clock.h"
#include "link.h"
#include "log.h"
#include "outbox.h"
#include "partner.h"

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
    // The count includes this beat, so with a limit of 15 the sixteenth unanswered one asks for
    // the rebuild.
    if (count > kAliveLimit) {
        LOG_DBG("do_alive_thread_DEC");
        log_printf("send_alive_count=%d\n", count);
        reconnect_request.store(1);
        send_alive_count.store(0);
    }
}
