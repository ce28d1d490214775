// Client table, descriptor set, disconnect and heartbeat.
#include "clients.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "gadget.h"
#include "log.h"
#include "sockets.h"
#include "feeder_status.h"

std::array<VhidSocketEntry, kMaxVhidClients> vhidSocketTable{};
std::atomic<int> num_vhid_client{0};
std::mutex vhid_table_mutex;
std::mutex connection_mutex;
fd_set master_fdset;
int master_fd_width = 0;
std::atomic<uint32_t> disconnect_generation{0};
std::array<std::atomic<DescriptorOwner>, kSelectWidth> descriptor_owners{};

namespace {

constexpr int kKeySlots = kKeyboardReportBytes - kFirstKeySlot;
// The boot keyboard's answer to more keys than its slots hold.
constexpr uint8_t kErrorRollOver = 0x01;

// Under connection_mutex: the accept order of the last stored connection.
uint32_t last_link_number = 0;
// Under connection_mutex: set by the stop once the host has been given
// the releases; the holdings are no longer written after that. Cleared
// by Clear_SockTable, which runs before the heartbeat thread starts.
bool holdings_released = false;

// The port is left out on purpose of the comparison, since a rebuilt link normally comes from a
// new one.
bool same_peer(const VhidSocketEntry& a, const VhidSocketEntry& b) {
    return a.address.sin_addr.s_addr == b.address.sin_addr.s_addr;
}

// Older links of the same forwarder (same address) that have fallen
// silent: a rebuilt link says what is held now, so what the old one held
// is no longer anybody's. Without this, a key let go through the new link
// would stay held on the host until the old one is dropped. An older link
// that still sends is another forwarder behind the same address (a NAT, a
// relay) and keeps what it holds.
template <typename Clear>
void take_over_older_links(int index, Clear clear) {
    const VhidSocketEntry& newer = vhidSocketTable[static_cast<size_t>(index)];
    int64_t now = 0;
    for (VhidSocketEntry& entry : vhidSocketTable) {
        if (&entry == &newer || !entry.in_use || !same_peer(entry, newer)) continue;
        if (static_cast<int32_t>(entry.link_number - newer.link_number) >= 0) continue;
        // The clock is read only when there is an older link at all.
        if (now == 0) now = monotonic_coarse_usec();
        if (now - entry.last_frame_us > kTakeOverSilenceUs) {
            clear(entry);
            feeder_status_dirty();
        }
    }
}

// The host given what the connections hold after one of them changed:
// the keyboard report when it changed or everything is up (the skip rule
// then decides), the buttons likewise.
void update_host_after(const uint8_t* keys_before, uint8_t buttons_before) {
    if (holdings_released) return;
    uint16_t usages[kConsumerSlots];
    uint8_t system = 0;
    held_consumer_keys(usages, &system);
    // Unchanged media keys cost nothing: the gadget skips a repeated state.
    write_consumer_data(hidg_consumer_fd, usages, system);
    uint8_t keys[kKeyboardReportBytes];
    held_keyboard_report(nullptr, keys);
    bool keys_up = std::all_of(keys, keys + kKeyboardReportBytes, [](uint8_t b) { return b == 0; });
    if (keys_up || std::memcmp(keys, keys_before, kKeyboardReportBytes) != 0) write_keyboard_report(hidg_keyboard_fd, keys);
    uint8_t buttons = held_buttons();
    if (buttons == 0) {
        release_mouse_buttons();
    } else if (buttons != buttons_before) {
        const uint8_t mouse[kMouseBytes] = {buttons, 0, 0, 0, 0};
        write_mouse_data(hidg_mouse_fd, mouse);
    }
}

// Keeps the list packed and without duplicates. A zero is an empty slot and is skipped; once all
// kConsumerSlots are taken, further usages are dropped, so the earliest added win.
void add_usage(uint16_t usage, uint16_t* usages, int* filled) {
    if (usage == 0 || *filled == kConsumerSlots) return;
    for (int i = 0; i < *filled; ++i) {
        if (usages[i] == usage) return;
    }
    usages[(*filled)++] = usage;
}

// What the held-key rule let go on a connection that has since ended, by
// its forwarder's address: that forwarder's next link says at once what
// is held, and a key held since the silence must not be pressed again by
// it. Kept for kSilencedKeptUs; under vhid_table_mutex.
struct SilencedAfterLink {
    in_addr_t address;
    int64_t ended_us;   // monotonic_coarse_usec; 0: a free place
    std::array<uint8_t, kUsageListBytes> keys;
    std::array<uint8_t, kPayloadBytes> media;
};
constexpr int64_t kSilencedKeptUs = 60'000'000;
std::array<SilencedAfterLink, kMaxVhidClients> silenced_after_link{};

bool holds_silenced(const VhidSocketEntry& entry) {
    auto any = [](const auto& bytes) { return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }); };
    return any(entry.silenced_keys) || any(entry.silenced_media);
}

void keep_silenced_locked(const VhidSocketEntry& entry) {
    if (!holds_silenced(entry)) return;
    // The same forwarder's place, else a free one, else the oldest.
    SilencedAfterLink* place = &silenced_after_link[0];
    for (SilencedAfterLink& kept : silenced_after_link) {
        if (kept.ended_us != 0 && kept.address == entry.address.sin_addr.s_addr) {
            place = &kept;
            break;
        }
        if (kept.ended_us < place->ended_us) place = &kept;
    }
    *place = {entry.address.sin_addr.s_addr, monotonic_coarse_usec(), entry.silenced_keys, entry.silenced_media};
}

void take_silenced_locked(VhidSocketEntry& entry) {
    int64_t now = 0;
    for (SilencedAfterLink& kept : silenced_after_link) {
        if (kept.ended_us == 0 || kept.address != entry.address.sin_addr.s_addr) continue;
        if (now == 0) now = monotonic_coarse_usec();
        if (now - kept.ended_us < kSilencedKeptUs) {
            entry.silenced_keys = kept.keys;
            entry.silenced_media = kept.media;
        }
        kept = {};
    }
}

void free_entry(VhidSocketEntry& entry) {
    feeder_status_dirty();
    secure_end(&entry.secure);
    entry.in_use = 0;
    entry.socket = 0;
    std::memset(&entry.address, 0, sizeof entry.address);
}

// With connection_mutex held, so that the frame never lands on a socket
// number the heartbeat thread has just closed, nor between its bytes.
void send_host_leds_locked(int sock, int leds) {
    // The socket may have been disconnected before the lock was taken, so it is looked up again
    // here. Negative leds mean there is no state to send.
    int index = live_index(sock);
    if (leds < 0 || index < 0) return;
    InputFrame frame;
    build_host_leds_frame(&frame, static_cast<uint8_t>(leds));
    (void)send_to_client_locked(index, frame);
}

bool holds_repeating_keys(const VhidSocketEntry& entry) {
    for (uint8_t usage : entry.keys) {
        if (usage != 0 && !is_modifier_usage(usage)) return true;
    }
    return std::any_of(entry.media.begin(), entry.media.end(), [](uint8_t b) { return b != 0; });
}

// A list from the forwarder without the keys the held-key rule let go
// while it still lists them; a key it no longer lists is free to be
// pressed again by its next report.
void drop_silenced_keys(VhidSocketEntry& entry, uint8_t* usages /* kUsageListBytes */) {
    for (uint8_t& silenced : entry.silenced_keys) {
        if (silenced == 0) continue;
        uint8_t* listed = std::find(usages, usages + kUsageListBytes, silenced);
        if (listed == usages + kUsageListBytes) silenced = 0;
        else *listed = 0;
    }
}

// The same for media usages and system keys.
void drop_silenced_media(VhidSocketEntry& entry, uint8_t* payload /* kPayloadBytes */) {
    uint16_t silenced[kConsumerSlots];
    uint8_t silenced_system = 0;
    read_consumer_payload(entry.silenced_media.data(), silenced, &silenced_system);
    if (silenced_system == 0 && std::all_of(silenced, silenced + kConsumerSlots, [](uint16_t u) { return u == 0; }))
        return;
    uint16_t usages[kConsumerSlots];
    uint8_t system = 0;
    read_consumer_payload(payload, usages, &system);
    for (uint16_t& usage : silenced) {
        if (usage == 0) continue;
        uint16_t* listed = std::find(usages, usages + kConsumerSlots, usage);
        if (listed == usages + kConsumerSlots) usage = 0;
        else *listed = 0;
    }
    silenced_system = static_cast<uint8_t>(silenced_system & system);
    system = static_cast<uint8_t>(system & ~silenced_system);
    InputFrame frame;
    build_consumer_frame(&frame, silenced, silenced_system);
    entry.silenced_media = frame.payload;
    build_consumer_frame(&frame, usages, system);
    std::memcpy(payload, frame.payload.data(), kPayloadBytes);
}

// The rule on one connection: its repeating keys let go on the host and
// remembered as silenced, its modifiers kept.
void release_repeating_keys(VhidSocketEntry& entry, int64_t silence_us) {
    char peer[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, peer);
    log_printf("no frame from %s for %lld ms while it holds a key: keys released on the host, modifiers and "
               "buttons kept\n",
               peer, static_cast<long long>(silence_us / 1000));
    uint8_t keys_before[kKeyboardReportBytes];
    held_keyboard_report(nullptr, keys_before);
    uint8_t buttons_before = held_buttons();
    int kept = 0;
    for (uint8_t usage : entry.keys) {
        if (usage == 0) continue;
        if (is_modifier_usage(usage)) {
            entry.keys[static_cast<size_t>(kept++)] = usage;
            continue;
        }
        uint8_t* free_place = std::find(entry.silenced_keys.begin(), entry.silenced_keys.end(), uint8_t{0});
        if (free_place != entry.silenced_keys.end()) *free_place = usage;
    }
    std::fill(entry.keys.begin() + kept, entry.keys.end(), uint8_t{0});
    feeder_status_dirty();
    // Media usages and system bits OR-ed into what was already silenced.
    uint16_t held[kConsumerSlots], silenced[kConsumerSlots];
    uint8_t held_system = 0, silenced_system = 0;
    read_consumer_payload(entry.media.data(), held, &held_system);
    read_consumer_payload(entry.silenced_media.data(), silenced, &silenced_system);
    int filled = static_cast<int>(std::find(silenced, silenced + kConsumerSlots, uint16_t{0}) - silenced);
    for (uint16_t usage : held) add_usage(usage, silenced, &filled);
    InputFrame frame;
    build_consumer_frame(&frame, silenced, static_cast<uint8_t>(silenced_system | held_system));
    entry.silenced_media = frame.payload;
    entry.media.fill(0);
    update_host_after(keys_before, buttons_before);
}

}  // namespace

void watch_descriptor_locked(int fd, DescriptorOwner owner) {
    if (fd < 0 || fd >= kSelectWidth) return;
    FD_SET(fd, &master_fdset);
    descriptor_owners[static_cast<size_t>(fd)] = owner;
    if (fd + 1 > master_fd_width) master_fd_width = fd + 1;
}

void unwatch_descriptor_locked(int fd) {
    if (fd < 0 || fd >= kSelectWidth) return;
    FD_CLR(fd, &master_fdset);
    descriptor_owners[static_cast<size_t>(fd)] = DescriptorOwner::none;
}

void watch_descriptor(int fd, DescriptorOwner owner) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    watch_descriptor_locked(fd, owner);
}

void unwatch_descriptor(int fd) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    unwatch_descriptor_locked(fd);
}

void clear_descriptors() {
    std::lock_guard<std::mutex> lock(connection_mutex);
    FD_ZERO(&master_fdset);
    for (auto& owner : descriptor_owners) owner = DescriptorOwner::none;
}

void Clear_SockTable() {
    std::lock_guard<std::mutex> lock(vhid_table_mutex);
    for (VhidSocketEntry& entry : vhidSocketTable) {
        free_entry(entry);
        entry.send_alive_count = 0;
    }
    silenced_after_link.fill({});
    num_vhid_client = 0;
    holdings_released = false;
}

// Does not look at in_use. Free entries hold socket 0, so a search for 0 can find one of them;
// live_index adds the missing check.
int Find_SockTableBySockNo(int sock) {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        if (vhidSocketTable[i].socket == sock) return i;
    }
    return -1;
}

namespace {

// A record's link fields for a connection just admitted (what it holds
// is the caller's); under vhid_table_mutex.
void begin_link(VhidSocketEntry& entry, int sock, const struct sockaddr_in* address) {
    std::memcpy(&entry.address, address, sizeof entry.address);
    entry.socket = sock;
    entry.send_alive_count = 0;
    reset_frame_reader(&entry.reader);
    // A new link must say again that it sends the held-key evidence.
    entry.sends_key_evidence = false;
    entry.link_number = ++last_link_number;
    entry.last_frame_us = monotonic_coarse_usec();
    feeder_status_dirty();
}

}  // namespace

int Store_SockTable(int sock, const struct sockaddr_in* address) {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        VhidSocketEntry& entry = vhidSocketTable[i];
        if (entry.in_use) continue;
        int count;
        {
            std::lock_guard<std::mutex> lock(vhid_table_mutex);
            begin_link(entry, sock, address);
            entry.keys.fill(0);
            entry.buttons = 0;
            entry.media.fill(0);
            entry.silenced_keys.fill(0);
            entry.silenced_media.fill(0);
            take_silenced_locked(entry);
            entry.in_use = 1;
            count = ++num_vhid_client;
        }
        LOG_DBG("Store_SockTable");
        log_printf("num_vhid_client %d %d\n", count, sock);
        return i;
    }
    return -1;
}

int find_key_connection_locked(const char* key_name) {
    for (int i = 0; i < kMaxVhidClients; ++i) {
        const VhidSocketEntry& entry = vhidSocketTable[size_t(i)];
        if (entry.in_use && entry.secure.ssl != nullptr && std::strcmp(entry.secure.key_name, key_name) == 0) return i;
    }
    return -1;
}

int address_places_locked(const struct sockaddr_in& address, int* silent) {
    *silent = -1;
    int places = 0;
    int64_t now = monotonic_coarse_usec();
    for (int i = 0; i < kMaxVhidClients; ++i) {
        const VhidSocketEntry& entry = vhidSocketTable[size_t(i)];
        if (!entry.in_use || entry.address.sin_addr.s_addr != address.sin_addr.s_addr) continue;
        ++places;
        bool gone_quiet = now - entry.last_frame_us > kTakeOverSilenceUs;
        if (gone_quiet && (*silent < 0 || entry.last_frame_us < vhidSocketTable[size_t(*silent)].last_frame_us))
            *silent = i;
    }
    return places;
}

int replace_connection_locked(int index, int sock, const struct sockaddr_in* address) {
    VhidSocketEntry& entry = vhidSocketTable[size_t(index)];
    char peer[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, peer);
    if (entry.secure.ssl != nullptr) {
        log_printf("close connection to %s (key %s): a newer link with the key takes its place\n", peer,
                   entry.secure.key_name);
    } else {
        log_printf("close connection to %s: silent, a newer link from it takes its place\n", peer);
    }
    close(entry.socket);
    unwatch_descriptor_locked(entry.socket);
    ++disconnect_generation;
    // What it held stays held (the new link's first frames say the
    // present): a key held through the rebuild is never shown released.
    std::lock_guard<std::mutex> lock(vhid_table_mutex);
    secure_end(&entry.secure);
    // What the silence rule let go stays let go until the user lets go.
    begin_link(entry, sock, address);
    return index;
}

int Remove_SockTable(int index) {
    int count;
    {
        std::lock_guard<std::mutex> lock(vhid_table_mutex);
        keep_silenced_locked(vhidSocketTable[index]);
        free_entry(vhidSocketTable[index]);
        count = --num_vhid_client;
    }
    LOG_DBG("Remove_SockTable");
    log_printf("num_vhid_client %d\n", count);
    return 0;
}

// Sets back what send_alive_pass counts up. A connection for which this is not called is dropped
// once its count passes kMaxUnansweredAlive.
int reset_send_alive_count(int sock) {
    int index = Find_SockTableBySockNo(sock);
    if (index < 0) return 0;
    std::lock_guard<std::mutex> lock(vhid_table_mutex);
    vhidSocketTable[index].send_alive_count = 0;
    return 1;
}

int live_index(int sock) {
    int index = Find_SockTableBySockNo(sock);
    return index >= 0 && vhidSocketTable[static_cast<size_t>(index)].in_use ? index : -1;
}

int is_live_connection(int sock) { return live_index(sock) >= 0 ? 1 : 0; }

int disconnect_client_locked(int sock) {
    int index = Find_SockTableBySockNo(sock);
    // A free entry also holds socket 0; it is no connection to end.
    if (index < 0 || !vhidSocketTable[index].in_use) {
        LOG_DBG("proc_vhid_client_disconnected");
        log_printf("fail to Find_SockTableBySockNo(%d)\n", sock);
        return 0;
    }
    VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
    char peer[INET_ADDRSTRLEN];
    ipv4_text(entry.address.sin_addr, peer);
    if (entry.secure.ssl != nullptr) {
        log_printf("close connection to %s (key %s)\n", peer, entry.secure.key_name);
    } else {
        log_printf("close connection to %s\n", peer);
    }
    close(sock);
    unwatch_descriptor_locked(sock);
    ++disconnect_generation;
    // Only what this connection held is let go; the others' holdings stay.
    uint8_t keys_before[kKeyboardReportBytes];
    held_keyboard_report(nullptr, keys_before);
    uint8_t buttons_before = held_buttons();
    Remove_SockTable(index);
    update_host_after(keys_before, buttons_before);
    return 1;
}

void proc_vhid_client_disconnected(int sock) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    (void)disconnect_client_locked(sock);
}

void merged_keyboard_report(const uint8_t* const* lists, int count, uint8_t* report) {
    std::memset(report, 0, kKeyboardReportBytes);
    uint8_t* keys = report + kFirstKeySlot;
    int held = 0;
    bool over = false;
    for (int l = 0; l < count; ++l) {
        for (int i = 0; i < kUsageListBytes; ++i) {
            uint8_t usage = lists[l][i];
            if (is_modifier_usage(usage)) {
                report[0] = uint8_t(report[0] | (1u << (usage - kFirstModifier)));
            } else if (usage != 0 && std::find(keys, keys + held, usage) == keys + held) {
                // Any key beyond the six slots makes it more than six.
                if (held < kKeySlots) keys[held++] = usage;
                else over = true;
            }
        }
    }
    if (over) std::fill(keys, keys + kKeySlots, kErrorRollOver);
}

// Reads the table without taking a lock, so the caller holds connection_mutex. The extra list, if
// given, is merged for this report only; the array has one place more than the table for it.
void held_keyboard_report(const uint8_t* extra, uint8_t* report) {
    const uint8_t* lists[kMaxVhidClients + 1];
    int count = 0;
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (entry.in_use) lists[count++] = entry.keys.data();
    }
    if (extra != nullptr) lists[count++] = extra;
    merged_keyboard_report(lists, count, report);
}

uint8_t held_buttons() {
    uint8_t buttons = 0;
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (entry.in_use) buttons = uint8_t(buttons | entry.buttons);
    }
    return buttons;
}

// Usages are gathered in table order and packed from the front, with zeros behind them;
// take_consumer_payload_locked depends on that to find the end. System bits of all connections are
// combined with OR.
void held_consumer_keys(uint16_t* usages, uint8_t* system) {
    std::fill(usages, usages + kConsumerSlots, uint16_t{0});
    *system = 0;
    int filled = 0;
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (!entry.in_use) continue;
        uint16_t held[kConsumerSlots];
        uint8_t held_system = 0;
        read_consumer_payload(entry.media.data(), held, &held_system);
        for (uint16_t usage : held) add_usage(usage, usages, &filled);
        *system = static_cast<uint8_t>(*system | held_system);
    }
}

void take_keyboard_list_locked(int index, const uint8_t* usages) {
    uint8_t report[kKeyboardReportBytes];
    if (index < 0) {
        held_keyboard_report(usages, report);
    } else {
        take_over_older_links(index, [](VhidSocketEntry& old) { old.keys.fill(0); });
        VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
        if (std::memcmp(entry.keys.data(), usages, kUsageListBytes) != 0) feeder_status_dirty();
        std::memcpy(entry.keys.data(), usages, kUsageListBytes);
        drop_silenced_keys(entry, entry.keys.data());
        held_keyboard_report(nullptr, report);
    }
    // Every list is passed on, also one that changes nothing, as one
    // connection's lists always were.
    write_keyboard_report(hidg_keyboard_fd, report);
}

void take_mouse_bytes_locked(int index, const uint8_t* mouse) {
    uint8_t buttons = mouse[0];
    if (index >= 0) {
        take_over_older_links(index, [](VhidSocketEntry& old) { old.buttons = 0; });
        if (vhidSocketTable[static_cast<size_t>(index)].buttons != buttons) feeder_status_dirty();
        vhidSocketTable[static_cast<size_t>(index)].buttons = buttons;
        buttons = held_buttons();
    } else {
        buttons = uint8_t(buttons | held_buttons());
    }
    // Motion passes through; the buttons are what all hold.
    const uint8_t report[kMouseBytes] = {buttons, mouse[1], mouse[2], mouse[3], mouse[4]};
    write_mouse_data(hidg_mouse_fd, report);
}

void take_consumer_payload_locked(int index, const uint8_t* payload) {
    uint16_t usages[kConsumerSlots];
    uint8_t system = 0;
    if (index >= 0) {
        take_over_older_links(index, [](VhidSocketEntry& old) { old.media.fill(0); });
        VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
        if (std::memcmp(entry.media.data(), payload, kPayloadBytes) != 0) feeder_status_dirty();
        std::memcpy(entry.media.data(), payload, kPayloadBytes);
        drop_silenced_media(entry, entry.media.data());
        held_consumer_keys(usages, &system);
    } else {
        // Not remembered: what the table holds, and this on top.
        held_consumer_keys(usages, &system);
        uint16_t extra[kConsumerSlots];
        uint8_t extra_system = 0;
        read_consumer_payload(payload, extra, &extra_system);
        int filled = static_cast<int>(std::find(usages, usages + kConsumerSlots, uint16_t{0}) - usages);
        for (uint16_t usage : extra) add_usage(usage, usages, &filled);
        system = static_cast<uint8_t>(system | extra_system);
    }
    write_consumer_data(hidg_consumer_fd, usages, system);
}

void take_key_evidence_locked(int index) {
    if (index >= 0) vhidSocketTable[static_cast<size_t>(index)].sends_key_evidence = true;
}

void take_frame_locked(int index, const InputFrame& frame) {
    switch (frame_type(frame)) {
    case MSG_MOUSE: take_mouse_bytes_locked(index, frame.payload.data()); break;
    case MSG_KEYBOARD: take_keyboard_list_locked(index, frame.payload.data()); break;
    case MSG_CONSUMER: take_consumer_payload_locked(index, frame.payload.data()); break;
    case MSG_KEYS_HELD: take_key_evidence_locked(index); break;
    default: break;
    }
}

void mark_alive_locked(int index) {
    VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
    // The held-key rule counts tens of milliseconds, finer than the coarse
    // clock's tick, so its connections pay for the fine one.
    entry.last_frame_us = entry.sends_key_evidence ? monotonic_usec() : monotonic_coarse_usec();
    std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
    entry.send_alive_count = 0;
}

int64_t release_silent_keys() {
    std::lock_guard<std::mutex> lock(connection_mutex);
    int64_t now = 0;
    int64_t next_us = -1;
    for (VhidSocketEntry& entry : vhidSocketTable) {
        if (!entry.in_use || !entry.sends_key_evidence || !holds_repeating_keys(entry)) continue;
        // The fine clock, as the connection's last frame was timed, and
        // only while a key is held under the rule.
        if (now == 0) now = monotonic_usec();
        int64_t silence_us = now - entry.last_frame_us;
        if (silence_us > kHeldSilenceLimitUs) {
            release_repeating_keys(entry, silence_us);
            continue;
        }
        int64_t left_us = kHeldSilenceLimitUs + 1 - silence_us;
        if (next_us < 0 || left_us < next_us) next_us = left_us;
    }
    return next_us;
}

int proc_recv_keyboard_ENC(int sock, const InputFrame* frame) {
    // Held from the lookup to the write to the host, so that the heartbeat thread cannot free the
    // entry in between and reports go out in the order in which the table changed.
    std::lock_guard<std::mutex> lock(connection_mutex);
    take_keyboard_list_locked(live_index(sock), frame->payload.data());
    return 1;
}

int proc_recv_mouse_ENC(int sock, const InputFrame* frame) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    take_mouse_bytes_locked(live_index(sock), frame->payload.data());
    return 1;
}

int proc_recv_consumer_ENC(int sock, const InputFrame* frame) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    take_consumer_payload_locked(live_index(sock), frame->payload.data());
    return 1;
}

int proc_recv_absolute_ENC(int, const InputFrame*) { return 1; }

// Only tells whether the socket is known; the unanswered count is set back by
// reset_send_alive_count, not here.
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
        {
            // Taken anew for each entry rather than for the whole pass, so received frames can be
            // handled between two clients.
            std::lock_guard<std::mutex> lock(connection_mutex);
            if (!entry.in_use) {
                std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
                entry.send_alive_count = 0;
                continue;
            }
            // Copied because disconnect_client_locked sets entry.socket to 0, and the number is
            // still needed for the log line after it.
            int sock = entry.socket;
            InputFrame alive;
            build_alive_frame(&alive);
            (void)send_to_client_locked(i, alive);
            int count;
            {
                std::lock_guard<std::mutex> table_lock(vhid_table_mutex);
                // Goes up whether or not the send worked, so a peer that can no longer be reached
                // is dropped in the same way as a silent one.
                count = ++entry.send_alive_count;
            }
            // The count may reach the limit itself; the pass that brings it to kMaxUnansweredAlive
            // + 1 without a reset in between ends the connection.
            if (count > kMaxUnansweredAlive) {
                log_printf("vhidSocketTable[%d].send_alive_count = %d\n", i, count);
                (void)disconnect_client_locked(sock);
                dropped_sock = sock;
            }
        }
        if (dropped_sock < 0) continue;
        log_printf("disconnect fd=%d\n", dropped_sock);
    }
}

void release_holdings_for_stop() {
    std::lock_guard<std::mutex> lock(connection_mutex);
    holdings_released = true;
    force_release_reports();
}

long send_to_client_locked(int index, const InputFrame& frame) {
    VhidSocketEntry& entry = vhidSocketTable[static_cast<size_t>(index)];
    // MSG_DONTWAIT because connection_mutex is held: a client that stops reading would otherwise
    // block every other connection here. Entries with an ssl object go through secure_send, so
    // that no plain frame lands in their encrypted stream.
    if (entry.secure.ssl == nullptr) return send_frame(entry.socket, frame, MSG_DONTWAIT);
    return secure_send(&entry.secure, &frame, sizeof frame);
}

void send_host_leds_to(int sock) {
    std::lock_guard<std::mutex> lock(connection_mutex);
    send_host_leds_locked(sock, host_leds());
}

void send_host_leds_to_all() {
    // Read once, so that all connections are sent the same state even if it changes during the
    // loop.
    int leds = host_leds();
    std::lock_guard<std::mutex> lock(connection_mutex);
    for (const VhidSocketEntry& entry : vhidSocketTable) {
        if (entry.in_use) send_host_leds_locked(entry.socket, leds);
    }
}

// Never ends by itself. The second is slept after the pass, so the heartbeat interval is one
// second plus the time the pass took.
void* do_alive_thread_ENC(void*) {
    for (;;) {
        send_alive_pass();
        sleep_sec(1);
    }
    return nullptr;
}
