#include "outbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "securelink.h"

namespace {

constexpr int32_t kFrameMotionLimit = 127;
constexpr int kWireBytes = kWireFrames * kFrameBytes;
static_assert(kWireBytes <= kSecureSendMax, "a pass's frames leave in one record");

// A report not yet turned into frame bytes. A mouse report keeps its
// motion wide, so that merged motion can exceed one frame's -127..127
// and leave in as many frames as it needs.
struct KeptReport {
    uint32_t type;
    std::array<uint8_t, kPayloadBytes> payload;
    int32_t x, y, wheel, hwheel;
};

struct Outbox {
    std::array<KeptReport, kOutboxReports> kept;
    int first = 0;   // ring of `count` reports from `first`
    int count = 0;
    // Frame bytes in sending order; the first frame may be partly sent.
    std::array<uint8_t, kWireBytes> wire;
    int wire_bytes = 0;
};

Outbox box;
OutboxSendFn send_fn = nullptr;
SecureLink* secure_link = nullptr;

KeptReport& kept_at(int i) { return box.kept[static_cast<size_t>((box.first + i) % kOutboxReports)]; }

int32_t clamp_kept(int64_t motion) {
    return static_cast<int32_t>(std::clamp<int64_t>(motion, -kOutboxMotionKept, kOutboxMotionKept));
}

void add_motion(KeptReport& into, const KeptReport& from) {
    into.x = clamp_kept(int64_t{into.x} + from.x);
    into.y = clamp_kept(int64_t{into.y} + from.y);
    into.wheel = clamp_kept(int64_t{into.wheel} + from.wheel);
    into.hwheel = clamp_kept(int64_t{into.hwheel} + from.hwheel);
}

void remove_kept(int i) {
    for (int j = i; j + 1 < box.count; ++j) kept_at(j) = kept_at(j + 1);
    --box.count;
}

bool same_buttons(const KeptReport& a, const KeptReport& b) { return a.payload[0] == b.payload[0]; }

// The last kept mouse report, or -1.
int last_mouse() {
    for (int i = box.count - 1; i >= 0; --i) {
        if (kept_at(i).type == MSG_MOUSE) return i;
    }
    return -1;
}

// Full: motion gives way first. Of two mouse reports with the same buttons
// and no mouse report between them, the later hands its motion to the
// earlier and goes, across the key changes between them (a click never
// moves past one), no count of motion lost. An earlier one that only
// moved is taken first: motion merged into a button change would have the
// press or release made where the motion ends.
bool merge_motion(bool into_button_change) {
    int previous = -1;
    bool previous_only_moved = false;   // the first kept one may be a change
    for (int i = 0; i < box.count; ++i) {
        if (kept_at(i).type != MSG_MOUSE) continue;
        bool same = previous >= 0 && same_buttons(kept_at(previous), kept_at(i));
        if (same && (previous_only_moved || into_button_change)) {
            add_motion(kept_at(previous), kept_at(i));
            remove_kept(i);
            return true;
        }
        previous = i;
        previous_only_moved = same;
    }
    return false;
}

// An absolute position that a later one (kept, or the one to keep)
// supersedes: a position passed over is no change the host must see.
bool drop_passed_position(uint32_t incoming_type) {
    int oldest = 0;
    while (oldest < box.count && kept_at(oldest).type != MSG_ABSOLUTE) ++oldest;
    if (oldest == box.count) return false;
    bool superseded = incoming_type == MSG_ABSOLUTE;
    for (int i = oldest + 1; i < box.count && !superseded; ++i) superseded = kept_at(i).type == MSG_ABSOLUTE;
    if (!superseded) return false;
    remove_kept(oldest);
    return true;
}

// Last, a mouse report to keep with the buttons of the last kept one adds
// its motion to it.
bool absorb_motion(const KeptReport& report) {
    if (report.type != MSG_MOUSE) return false;
    int last = last_mouse();
    if (last < 0 || !same_buttons(kept_at(last), report)) return false;
    add_motion(kept_at(last), report);
    return true;
}

int32_t take_frame_motion(int32_t* axis) {
    int32_t part = std::clamp(*axis, -kFrameMotionLimit, kFrameMotionLimit);
    *axis -= part;
    return part;
}

// Turns the first kept report into the next frame's bytes; a mouse report
// with more motion than one frame carries stays first for the next frame.
void serialize_first() {
    KeptReport& head = kept_at(0);
    uint8_t payload[kPayloadBytes];
    std::memcpy(payload, head.payload.data(), kPayloadBytes);
    bool done = true;
    if (head.type == MSG_MOUSE) {
        payload[1] = static_cast<uint8_t>(take_frame_motion(&head.x));
        payload[2] = static_cast<uint8_t>(take_frame_motion(&head.y));
        payload[3] = static_cast<uint8_t>(take_frame_motion(&head.wheel));
        payload[kMouseHWheelByte] = static_cast<uint8_t>(take_frame_motion(&head.hwheel));
        done = head.x == 0 && head.y == 0 && head.wheel == 0 && head.hwheel == 0;
    }
    InputFrame frame;
    build_frame(&frame, head.type, payload);
    std::memcpy(box.wire.data() + box.wire_bytes, &frame, kFrameBytes);
    box.wire_bytes += kFrameBytes;
    if (done) {
        box.first = (box.first + 1) % kOutboxReports;
        --box.count;
    }
}

void serialize_kept() {
    while (box.count > 0 && box.wire_bytes + kFrameBytes <= kWireBytes) serialize_first();
}

ssize_t send_bytes(int sock, const void* bytes, size_t length) {
    // A partner that has gone away costs an error, never the process.
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (send_fn != nullptr) return send_fn(sock, bytes, length, flags);
    if (secure_link != nullptr) return secure_send(secure_link, bytes, length);
    return send(sock, bytes, length, flags);
}

bool is_transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS; }

}  // namespace

int outbox_keep(uint32_t type, const uint8_t* payload) {
    KeptReport report{type, {}, 0, 0, 0, 0};
    std::memcpy(report.payload.data(), payload, kPayloadBytes);
    if (type == MSG_MOUSE) {
        report.x = static_cast<int8_t>(payload[1]);
        report.y = static_cast<int8_t>(payload[2]);
        report.wheel = static_cast<int8_t>(payload[3]);
        report.hwheel = static_cast<int8_t>(payload[kMouseHWheelByte]);
        if (box.count > 0) {
            KeptReport& last = kept_at(box.count - 1);
            if (last.type == MSG_MOUSE && same_buttons(last, report)) {
                add_motion(last, report);
                return 1;
            }
        }
    }
    if (box.count == kOutboxReports && !merge_motion(false) && !drop_passed_position(type) &&
        !merge_motion(true)) {
        // Nothing left to give way but changes: keys, buttons, media keys.
        return absorb_motion(report) ? 1 : 0;
    }
    kept_at(box.count++) = report;
    return 1;
}

int outbox_flush(int sock) {
    for (;;) {
        serialize_kept();
        if (box.wire_bytes == 0) return 1;
        ssize_t sent = send_bytes(sock, box.wire.data(), static_cast<size_t>(box.wire_bytes));
        if (sent < 0) return is_transient(errno) ? 0 : -1;
        int taken = static_cast<int>(sent);
        std::memmove(box.wire.data(), box.wire.data() + taken, static_cast<size_t>(box.wire_bytes - taken));
        box.wire_bytes -= taken;
        if (box.wire_bytes > 0) return 0;
    }
}

bool outbox_pending() { return box.count > 0 || box.wire_bytes > 0; }

int outbox_send_alive(int sock) { return outbox_send_signal(sock, MSG_ALIVE); }

int outbox_send_signal(int sock, uint32_t type) {
    if (sock == -1 || outbox_pending()) return 0;
    InputFrame frame;
    build_frame(&frame, type, nullptr);
    std::memcpy(box.wire.data(), &frame, kFrameBytes);
    box.wire_bytes = kFrameBytes;
    ssize_t sent = send_bytes(sock, box.wire.data(), kFrameBytes);
    if (sent <= 0) {
        // Not a byte of it left: nothing is owed, the next heartbeat tries.
        box.wire_bytes = 0;
        return 0;
    }
    int taken = static_cast<int>(sent);
    std::memmove(box.wire.data(), box.wire.data() + taken, static_cast<size_t>(kFrameBytes - taken));
    box.wire_bytes = kFrameBytes - taken;
    return 1;
}

void outbox_clear() {
    box.first = 0;
    box.count = 0;
    box.wire_bytes = 0;
}

void set_outbox_send(OutboxSendFn fn) { send_fn = fn; }

void outbox_use_secure(SecureLink* link) { secure_link = link; }
