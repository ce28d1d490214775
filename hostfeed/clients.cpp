// Client table, descriptor set, disconnect and heartbeat.
#include "clients.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "clock.h"
#include "gadget.h"
#include "log.h"

std::array<VhidSocketEntry, kMaxVhidClients> vhidSocketTable{};
std::atomic<int> num_vhid_client{0};
std::mutex vhid_table_mutex;
std::mutex connection_mutex;
fd_set master_fdset;
std::atomic<uint32_t> disconnect_generation{0};

namespace {

void free_entry(VhidSocketEntry& entry) {
    entry.in_use = 0;
    entry.socket = 0;
    std::memset(&entry.address, 0, sizeof entry.address);
}

// With connection_mutex held, so that the frame never lands on a socket
// number the heartbeat thread has just closed, nor between its bytes.
void send_host_leds_locked(int sock, int leds) {
    if (leds < 0 || !is_live_connection(sock)) return;
    InputFrame frame;
    build_host_leds_frame(&frame, static_cast<uint8_t>(leds));
    (void)send_frame(sock, frame, MSG_DONTWAIT);
}

void dotted_address(const struct sockaddr_in& address, char* text /* INET_ADDRSTRLEN */) {
    if (inet_ntop(AF_INET, &address.sin_addr, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
}

}  // namespace

void Clear_SockTable() {
    std::lock_guard<std::mutex> lock(vhid_table_mutex);
    for (VhidSocketEntry& entry : vhidSocketTable) {
        free_entry(entry);
        entry.send_alive_count = 0;
    }
    num_vhid_client = 0;
}

int Find_SockTableBySockNo(int sock) {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        if (vhidSocketTable[i].socket == sock) return i;
    }
    return -1;
}

int Store_SockTable(int sock, const struct sockaddr_in* address) {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        VhidSocketEntry& entry = vhidSocketTable[i];
        if (entry.in_use) continue;
        int count;
        {
            std::lock_guard<std::mutex> lock(vhid_table_mutex);
            std::memcpy(&entry.address, address, sizeof entry.address);
            entry.socket = sock;
            entry.send_alive_count = 0;
            entry.garbage = {};
            entry.in_use = 1;
            count = ++num_vhid_client;
        }
        LOG_DBG("Store_SockTable");
        log_printf("num_vhid_client %d %d\n", count, sock);
        return i;
    }
    return -1;
}

int Remove_SockTable(int index) {
    int count;
    {
        std::lock_guard<std::mutex> lock(vhid_table_mutex);
        free_entry(vhidSocketTable[index]);
        count = --num_vhid_client;
    }
    LOG_DBG("Remove_SockTable");
    log_printf("num_vhid_client %d\n", count);
    return 0;
}

int reset_send_alive_count(int sock) {
    int index = Find_SockTableBySockNo(sock);
    if (index < 0) return 0;
    std::lock_guard<std::mutex> lock(vhid_table_mutex);
    vhidSocketTable[index].send_alive_count = 0;
    return 1;
}

int is_live_connection(int sock) {
    int index = Find_SockTableBySockNo(sock);
    return index >= 0 && vhidSocketTable[index].in_use ? 1 : 0;
}

int disconnect_client_locked(int sock) {
    int index = Find_SockTableBySockNo(sock);
    // A free entry also holds socket 0; it is no connection to end.
    if (index < 0 || !vhidSocketTable[index].in_use) {
        LOG_DBG("proc_vhid_client_disconnected");
        log_printf("fail to Find_SockTableBySockNo(%d)\n", sock);
        return 0;
    }
    char peer[INET_ADDRSTRLEN];
    dotted_address(vhidSocketTable[index].address, peer);
    log_printf("close connection to %s\n", peer);
    close(sock);
    FD_CLR(sock, &master_fdset);
    ++disconnect_generation;
    Remove_SockTable(index);
    return 1;
}

void release_host_input() {
    release_all_keys();
    // A button held when the link went down would stay held on the host.
    release_mouse_buttons();
}

void proc_vhid_client_disconnected(int sock) {
    int ended;
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        ended = disconnect_client_locked(sock);
    }
    if (ended) release_host_input();
}

int proc_recv_send_alive_ENC(int sock, const InputFrame*) {
    if (Find_SockTableBySockNo(sock) >= 0) return 1;
    LOG_DBG("proc_recv_send_alive_ENC");
    log_printf("fail to Find_SockTableBySockNo(%d)\n", sock);
    return 0;
}

void send_alive_pass() {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        VhidSocketEntry& entry = vhidSocketTable[i];
        int dropped_sock = -1;
        int ended = 0;
        {
            std::lock_guard<std::mutex> lock(connection_mutex);
            if (!entry.in_use) {
                std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
                entry.send_alive_count = 0;
                continue;
            }
            int sock = entry.socket;
            (void)send_alive(sock);
            int count;
            {
                std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
                count = ++entry.send_alive_count;
            }
            if (count > kMaxUnansweredAlive) {
                log_printf("vhidSocketTable[%d].send_alive_count = %d\n", i, count);
                ended = disconnect_client_locked(sock);
                dropped_sock = sock;
            }
        }
        if (dropped_sock < 0) continue;
        if (ended) release_host_input();
        log_printf("disconnect fd=%d\n", dropped_sock);
    }
}

void send_host_leds_to(int sock) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    send_host_leds_locked(sock, host_leds());
}

void send_host_leds_to_all() {
    int leds = host_leds();
    std::lock_guard<std::mutex> lock(connection_mutex);
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (entry.in_use) send_host_leds_locked(entry.socket, leds);
    }
}

void* do_alive_thread_ENC(void*) {
    for (;;) {
        send_alive_pass();
        sleep_sec(1);
    }
    return nullptr;
}
