#pragma once
// The forwarder connections: a table of five, the descriptor set the main
// loop waits on (each descriptor tagged with its owner, by which the loop
// serves it), the one way a connection ends, and the heartbeat thread.
//
// Locking. Two threads end connections: the main thread (end of stream,
// read error, partner change) and the heartbeat thread (silent peers).
// connection_mutex makes every disconnect one step against the main
// thread's use of a connection: it is held over the whole disconnect
// (close, master_fdset, table), over the main loop's copy of master_fdset,
// over each pass on a connection (which first checks that the socket is
// still in the table, then reads and serves what it received), over each
// heartbeat send and count decision, and over the accept path's store.
// It also guards what each connection holds, so that the host's reports
// (the union of the holdings) are built and handed to the gadget in one
// step. It is never held across select or a sleep; gadget writes never
// wait. Invariant: a connection is closed, removed from the table and
// counted out of num_vhid_client exactly once, and no thread reads, sends
// on or closes a socket number after that.
//
// Lock order: connection_mutex, then vhid_table_mutex (field writes only)
// or a gadget's lock, then the log lock.
#include <netinet/in.h>
#include <sys/select.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "frame.h"
#include "gadget.h"
#include "securelink.h"

constexpr int kMaxVhidClients = 5;
// A connection is dropped when more heartbeats than this have gone out
// with no frame received in between.
constexpr int kMaxUnansweredAlive = 3;
// An older connection from the same address is taken over only once it
// has sent nothing for longer than this. A live forwarder sends a frame
// (at worst its heartbeat) at least once a second; half a second more
// keeps a late heartbeat from ever making a live one look gone, so two
// live forwarders behind one address (a NAT, a relay) keep their own.
constexpr int64_t kTakeOverSilenceUs = 1'500'000;

// One connection's record. Everything below the first four fields is
// under connection_mutex and cleared when the connection is stored.
struct VhidSocketEntry {
    std::atomic<int> socket;              // 0 when free
    struct sockaddr_in address;           // as accept gave it; written under connection_mutex
    std::atomic<int> send_alive_count;
    std::atomic<int> in_use;
    // Bytes received and not yet served: at most a partial frame, or the
    // last three bytes of garbage (a frame start may straddle a read),
    // between passes; and its garbage reports (at most one a second, and
    // one for a run of garbage however long).
    FrameReader reader;
    // What this connection holds on the host: its last keyboard list, its
    // last mouse buttons and its last media and system keys (a
    // MSG_CONSUMER payload).
    std::array<uint8_t, kUsageListBytes> keys;
    uint8_t buttons;
    std::array<uint8_t, kPayloadBytes> media;
    // Accept order, so that a forwarder's new link takes over from its
    // old one (same address) that lingers silent.
    uint32_t link_number;
    // When the last whole frame came (monotonic_coarse_usec; monotonic_usec
    // once it sends MSG_KEYS_HELD), the accept when none has yet: how long
    // the connection has been silent.
    int64_t last_frame_us;
    // The held-key rule: set once the forwarder has sent MSG_KEYS_HELD on
    // this link. The keys and media usages (and system bits) let go by
    // that rule, while the forwarder's reports still list them: they are
    // not taken from its reports again until a report without them.
    bool sends_key_evidence;
    std::array<uint8_t, kUsageListBytes> silenced_keys;
    std::array<uint8_t, kPayloadBytes> silenced_media;
    // The connection's TLS when the feeder has keys (its key's name in
    // it); no ssl on a plain connection.
    SecureLink secure;
};

extern std::array<VhidSocketEntry, kMaxVhidClients> vhidSocketTable;
extern std::atomic<int> num_vhid_client;
extern std::mutex vhid_table_mutex;
extern std::mutex connection_mutex;
extern fd_set master_fdset;               // under connection_mutex once the heartbeat runs
// One past the highest descriptor ever watched, so the loop's select and
// its scan of the result cover the feeder's dozen descriptors rather than
// FD_SETSIZE; never lowered (closed descriptors are reused lowest first).
extern int master_fd_width;               // under connection_mutex
constexpr int kSelectWidth = FD_SETSIZE;
// What a watched descriptor is, for the loop's dispatch: the listener, a
// handshake not yet admitted, an admitted connection, a gadget read for
// the host's reports, the loop's wake-up pipe.
enum class DescriptorOwner : uint8_t { none, listener, handshake, connection, gadget, wakeup };
constexpr int kDescriptorOwners = 6;
// The set's only writers: adds fd (beyond kSelectWidth: ignored) with
// its owner, or takes it out; the _locked ones with connection_mutex held.
void watch_descriptor_locked(int fd, DescriptorOwner owner);
void unwatch_descriptor_locked(int fd);
void watch_descriptor(int fd, DescriptorOwner owner);
void unwatch_descriptor(int fd);
// Each descriptor's owner, written with the set; read by the main loop
// after its wait, while the heartbeat thread may end a connection.
extern std::array<std::atomic<DescriptorOwner>, kSelectWidth> descriptor_owners;
// The owner fd was watched with; none once it is no longer watched (also
// when the heartbeat thread has just ended its connection).
inline DescriptorOwner descriptor_owner(int fd) {
    return fd < 0 || fd >= kSelectWidth ? DescriptorOwner::none : descriptor_owners[static_cast<size_t>(fd)].load();
}
// Nothing watched (the loop's start).
void clear_descriptors();
// Counts disconnects; a copy of master_fdset taken at another count may
// name a socket that has since been closed.
extern std::atomic<uint32_t> disconnect_generation;

void Clear_SockTable();
int Find_SockTableBySockNo(int sock);
int Store_SockTable(int sock, const struct sockaddr_in* address);
int Remove_SockTable(int index);
// With connection_mutex held: the entry of the live secure connection
// with this key, or -1.
int find_key_connection_locked(const char* key_name);
// With connection_mutex held: how many places connections from this
// address hold, and in *silent the one of them silent longest past
// kTakeOverSilenceUs (-1: none).
int address_places_locked(const struct sockaddr_in& address, int* silent);
// A plain address holds at most this many places, so that no one host
// fills the table.
constexpr int kPlacesPerAddress = 2;
// With connection_mutex held: a newer link takes the place of the
// connection at index (the same key's, or a silent one from the same
// address on a plain link), which is closed (logged) and keeps what it
// held on the host for the newcomer: a forwarder's rebuilt link ends its
// lingering old one at once, and no one with a key can fill the table.
// Returns index.
int replace_connection_locked(int index, int sock, const struct sockaddr_in* address);
int reset_send_alive_count(int sock);
void proc_vhid_client_disconnected(int sock);
int proc_recv_send_alive_ENC(int sock, const InputFrame* frame);
// Never returns. Its first sleep ends the process (status 1) when the
// wake-up socket cannot be opened.
void* do_alive_thread_ENC(void* arg);

// 1 when sock is a connection in the table (not a free entry's 0).
int is_live_connection(int sock);
// Its index in the table, or -1.
int live_index(int sock);
// The disconnect with connection_mutex already held: 1 when the
// connection was found and ended (what it held released on the host), 0
// when it was not in the table.
int disconnect_client_locked(int sock);

// What the connections hold together, as the host is to see it (under
// connection_mutex): modifiers and buttons OR-ed, each key once.
// `extra` (may be null) is a list held by no connection in the table.
void held_keyboard_report(const uint8_t* extra, uint8_t* report /* kKeyboardReportBytes */);
// The boot keyboard report of what `count` 8-byte usage lists hold
// together: their modifiers (0xE0-0xE7) as bits of byte 0, and their other
// keys (0 is none) in slots 2-7, each key once, in the order the lists
// name them. More than six keys: ErrorRollOver (0x01) in all six slots,
// the modifiers still exact, so that no held key is ever shown released.
void merged_keyboard_report(const uint8_t* const* lists, int count, uint8_t* report /* kKeyboardReportBytes */);
uint8_t held_buttons();
// The media and system keys the connections hold together: each usage
// once, in connection order, the first kConsumerSlots of them; the system
// bits OR-ed.
void held_consumer_keys(uint16_t* usages /* kConsumerSlots */, uint8_t* system);
// A keyboard list or mouse bytes received on the connection at `index`
// (-1 for a socket not in the table: passed on, not remembered), with
// connection_mutex held: its holdings updated and the host given the
// union. One from a forwarder's new link also takes over what its older
// links from the same address held, in the same step, once they have been
// silent for over kTakeOverSilenceUs, so that nothing held through the
// rebuild is ever shown released; a live older link keeps its own.
void take_keyboard_list_locked(int index, const uint8_t* usages /* kUsageListBytes */);
void take_mouse_bytes_locked(int index, const uint8_t* mouse /* kMouseBytes */);
void take_consumer_payload_locked(int index, const uint8_t* payload /* kPayloadBytes */);
// A MSG_KEYS_HELD from the connection at index (with connection_mutex
// held): from now on its repeating keys fall under the held-key rule.
void take_key_evidence_locked(int index);
// One whole frame from the connection at index, with connection_mutex
// held: by its type, to the holdings and the host; heartbeats, absolute
// positions and unused types are a sign of life only.
void take_frame_locked(int index, const InputFrame& frame);
// The connection at index has sent whole frames in this pass (with
// connection_mutex held): not silent, its heartbeats answered.
void mark_alive_locked(int index);
// The held-key rule, one pass (takes connection_mutex): every connection
// that has sent MSG_KEYS_HELD and has sent nothing for longer than
// kHeldSilenceLimitUs lets go on the host of its keyboard keys other than
// modifiers and of its media and system keys (logged), keeping its
// modifiers and buttons. Returns the microseconds until the next such
// connection falls due, or -1 when none can: the main loop's wait.
int64_t release_silent_keys();
// Frame handlers (they find the socket's record); each returns 1.
int proc_recv_keyboard_ENC(int sock, const InputFrame* frame);
int proc_recv_mouse_ENC(int sock, const InputFrame* frame);
int proc_recv_consumer_ENC(int sock, const InputFrame* frame);
// Absolute positions are not passed to the host.
int proc_recv_absolute_ENC(int sock, const InputFrame* frame);
// The host's lock lights (a MSG_HOST_LEDS frame), never waiting: to one
// connection right after it is accepted, to every connection when the
// host changes them. Nothing is sent before the host has sent its first
// lights. A failed send is ignored like a failed heartbeat: a dead
// connection is dropped by the heartbeat rule.
void send_host_leds_to(int sock);
void send_host_leds_to_all();
// One frame to the connection at index, never waiting, through its TLS
// when it has one (with connection_mutex held): the result of the send.
long send_to_client_locked(int index, const InputFrame& frame);
// One heartbeat pass over the table (the thread runs one a second).
void send_alive_pass();
// The stop's releases (all-zero reports on every gadget), in one step
// under connection_mutex with the end of every write of the holdings: a
// connection dropped by the heartbeat thread during or after the stop
// then writes nothing, so the host is never given keys held again after
// the releases. Clear_SockTable starts the holdings' writes again.
void release_holdings_for_stop();
