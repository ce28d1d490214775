#pragma once
// The 16-byte frame both programs speak, and the receive procedure that
// takes frames off a stream and realigns after damage.
#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t startOfMessage = 0xFAFFF6FF;
constexpr uint32_t MSG_ALIVE = 18;
constexpr uint32_t MSG_MOUSE = 22;
constexpr uint32_t MSG_ABSOLUTE = 23;
constexpr uint32_t MSG_KEYBOARD = 24;
// Feeder to forwarders: the host's lock lights, payload byte 0 the boot
// keyboard LED bits (bit 0 Num Lock, 1 Caps Lock, 2 Scroll Lock, 3 Compose,
// 4 Kana), bytes 1-7 zero. A forwarder that does not know it logs an
// unknown type and counts it as life; a feeder that does not send it is
// never asked for it, so both directions stay compatible.
constexpr uint32_t MSG_HOST_LEDS = 32;
constexpr uint8_t kHostLedMask = 0x1F;   // the five lights; the rest is padding
static_assert(MSG_HOST_LEDS != MSG_ALIVE && MSG_HOST_LEDS != MSG_MOUSE && MSG_HOST_LEDS != MSG_ABSOLUTE &&
                  MSG_HOST_LEDS != MSG_KEYBOARD && (MSG_HOST_LEDS < 19 || MSG_HOST_LEDS > 21),
              "a type of its own, outside the range kept unused");

// Forwarder to feeder: the media and system keys held now, sent whenever
// that changes (as the keyboard frame is). Payload bytes 0-5: up to three
// Consumer page usages (HID Usage Tables, page 0x0C), each a little-endian
// 16-bit word, 0 for none, in the forwarder's table order; byte 6: the
// Generic Desktop System Control keys held, bit 0 Power (0x81), bit 1
// Sleep (0x82), bit 2 Wake Up (0x83); byte 7 zero. The same rules as the
// lock-light frame keep both directions compatible: a feeder that does not
// know it counts it as life and writes nothing, and a forwarder only sends
// it for keys that had no report before.
constexpr uint32_t MSG_CONSUMER = 33;
constexpr int kConsumerSlots = 3;
constexpr int kSystemKeysByte = 2 * kConsumerSlots;
constexpr uint8_t kSystemPower = 1u << 0;
constexpr uint8_t kSystemSleep = 1u << 1;
constexpr uint8_t kSystemWake = 1u << 2;
constexpr uint8_t kSystemKeyMask = kSystemPower | kSystemSleep | kSystemWake;
static_assert(MSG_CONSUMER != MSG_ALIVE && MSG_CONSUMER != MSG_MOUSE && MSG_CONSUMER != MSG_ABSOLUTE &&
                  MSG_CONSUMER != MSG_KEYBOARD && MSG_CONSUMER != MSG_HOST_LEDS && MSG_CONSUMER > 21,
              "a type of its own, outside the range kept unused");
static_assert(kSystemKeysByte < 8, "the system keys fit the payload");

// Forwarder to feeder: "a key that repeats is still held", sent every
// kHeldEvidenceGapUs while a keyboard key other than a modifier, or a
// media or system key, is held, and never otherwise; payload all zero.
// A feeder that has had it from a connection releases that connection's
// repeating keys once it has heard nothing from it for longer than
// kHeldSilenceLimitUs (a stalled link holds back the release, and the
// host would repeat the key meanwhile). A feeder that does not know it
// counts it as life and ignores it; a forwarder that never sends it keeps
// the heartbeat rule alone, so both directions stay compatible.
constexpr uint32_t MSG_KEYS_HELD = 34;
constexpr int64_t kHeldEvidenceGapUs = 35'000;
constexpr int64_t kHeldSilenceLimitUs = 150'000;
static_assert(MSG_KEYS_HELD != MSG_ALIVE && MSG_KEYS_HELD != MSG_MOUSE && MSG_KEYS_HELD != MSG_ABSOLUTE &&
                  MSG_KEYS_HELD != MSG_KEYBOARD && MSG_KEYS_HELD != MSG_HOST_LEDS && MSG_KEYS_HELD != MSG_CONSUMER &&
                  MSG_KEYS_HELD > 21,
              "a type of its own, outside the range kept unused");
static_assert(4 * kHeldEvidenceGapUs < kHeldSilenceLimitUs, "three late frames in a row still keep a key held");

// The mouse payload beyond the plain four bytes: buttons bit 3 side (back),
// bit 4 extra (forward); payload byte 4 (frame byte 12) the horizontal
// wheel, signed like the other axes. A feeder that knows only the plain
// payload writes bytes 0-3 and its constant byte, so it loses them and
// nothing else.
constexpr int kMouseHWheelByte = 4;

constexpr int kFrameBytes = 16;
constexpr int kPayloadBytes = 8;
constexpr int kPeekBytes = 3000;

// magic and type are little-endian words on the wire whatever the host's
// byte order, so they are kept as bytes and read through the helpers below.
struct InputFrame {
    std::array<uint8_t, 4> magic;
    std::array<uint8_t, 4> type;
    std::array<uint8_t, kPayloadBytes> payload;
};
static_assert(sizeof(InputFrame) == kFrameBytes, "a frame is exactly 16 bytes");

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline uint32_t frame_magic(const InputFrame& f) { return load_le32(f.magic.data()); }
inline uint32_t frame_type(const InputFrame& f) { return load_le32(f.type.data()); }

// Clears the frame, then sets magic, type and (when given) the 8-byte payload.
void build_frame(InputFrame* frame, uint32_t type, const uint8_t* payload /* 8 bytes or nullptr */);
void build_alive_frame(InputFrame* frame);
// The lock-light frame; bits beyond kHostLedMask are cleared.
void build_host_leds_frame(InputFrame* frame, uint8_t leds);

// The media and system keys frame: `usages` up to kConsumerSlots Consumer
// usages (0 = none), `system` the System Control bits (others cleared).
void build_consumer_frame(InputFrame* frame, const uint16_t* usages /* kConsumerSlots */, uint8_t system);
// The other way round, from a frame's payload.
void read_consumer_payload(const uint8_t* payload, uint16_t* usages /* kConsumerSlots */, uint8_t* system);

enum class RecvOutcome { frame, wait, realigned, not_found, retry, closed };

// What a connection's last report of garbage showed, so that a peer that
// keeps sending bytes without a frame start costs one report of them a
// second at most, none while the same bytes are still pending, and one
// for a run of them that a receiver drops as it goes, however long (a run
// ends with a frame or a frame start). Owned by the caller, one per
// connection, zeroed when the connection opens.
struct GarbageReportState {
    int64_t last_report_us;   // CLOCK_MONOTONIC; 0 = never reported
    int32_t length;           // bytes shown by the last report
    uint32_t checksum;        // of those bytes
    bool run_reported;        // the run going on has been reported
};
constexpr int64_t kGarbageReportGapUs = 1000000;
// Kept of bytes without a frame start: a frame start may straddle the end
// of what has arrived.
constexpr int kMagicTailBytes = 3;
// Whether a report of the n garbage bytes in view is due by those rules;
// when it is, it counts as made.
bool garbage_report_due(GarbageReportState* garbage, const uint8_t* bytes, int n);

// One step of the receive procedure on a connected stream socket. `who` is
// the name the debug lines carry ("evtunnel" or "proc_hostfeed"). On
// RecvOutcome::closed, *closed_errno is the receive's errno when it failed,
// or 0 when the peer ended the stream in order. Never waits, even on a
// blocking socket: a readiness without data gives retry. Bytes that can
// never become a frame because the peer has ended the stream (a partial
// frame, or a window without a frame start) give closed rather than wait
// or not_found, so a caller does not spin on a socket that stays readable.
// With `garbage` given, the not-found report (its two lines and the dump)
// is made only when a second has passed since the connection's last one
// and the bytes it showed are no longer the first pending ones (new bytes
// behind them do not count); without, every time.
RecvOutcome receive_frame(int sock, const char* who, uint8_t* peek /* kPeekBytes */,
                          InputFrame* frame, int* closed_errno, GarbageReportState* garbage = nullptr);

// The pieces of the receive procedure, for a receiver that keeps its own
// buffer of received bytes (at least 4 bytes given where the magic is read).
bool starts_with_magic(const uint8_t* bytes);
// First offset at which a frame start stands within the n bytes, or -1.
int find_frame_start(const uint8_t* bytes, int n);
// The log lines of a realignment: n bytes in view without a frame start
// (with their dump), or with one at offset `at`.
void report_no_frame_start(const char* who, const uint8_t* bytes, int n);
void report_frame_start_found(const char* who, const uint8_t* bytes, int n, int at);

// A receiver that keeps its own buffer of received bytes (a TLS link, or
// the feeder's connections): what arrived and is not a frame yet, and its
// garbage reports' state. Fixed size, nothing allocated.
struct FrameReader {
    std::array<uint8_t, kPeekBytes> bytes;
    int length;
    GarbageReportState garbage;
};
// What one take_frames call did.
struct FramePass {
    int frames;            // whole frames handed on
    int realignments;      // stretches of bytes without a frame start skipped
    bool no_frame_start;   // bytes in view held no frame start (dropped)
};
using FrameHandler = void (*)(void* context, const InputFrame& frame);
// Nothing kept, nothing reported (a connection's start).
void reset_frame_reader(FrameReader* reader);
// Where the next read goes, and how much room it has.
inline uint8_t* frame_reader_room(FrameReader* reader) { return reader->bytes.data() + reader->length; }
inline size_t frame_reader_room_bytes(const FrameReader& reader) {
    return reader.bytes.size() - static_cast<size_t>(reader.length);
}
// Hands every whole frame received so far to handler, in order, realigning
// over bytes without a frame start (reported under the garbage rules, the
// debug lines naming `who`); keeps at most a partial frame, or the last
// kMagicTailBytes of garbage, for the next call. *pass is added to.
void take_frames(FrameReader* reader, const char* who, FrameHandler handler, void* context, FramePass* pass);

// Sends the 16 bytes in one send call; the result of send (never raises
// SIGPIPE). On a blocking socket without MSG_DONTWAIT it waits for room.
long send_frame(int sock, const InputFrame& frame, int flags);
// Both programs' heartbeat: one MSG_ALIVE frame with MSG_DONTWAIT, so a full
// send buffer never holds up a heartbeat thread. 1 when it was handed to
// the socket, 0 when the send failed or sock is -1 (nothing sent).
int send_alive(int sock);
