#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "log.h"

void build_frame(InputFrame* frame, uint32_t type, const uint8_t* payload) {
    std::memset(frame, 0, sizeof *frame);
    store_le32(frame->magic.data(), startOfMessage);
    store_le32(frame->type.data(), type);
    if (payload != nullptr) std::memcpy(frame->payload.data(), payload, kPayloadBytes);
}

void build_alive_frame(InputFrame* frame) { build_frame(frame, MSG_ALIVE, nullptr); }

void build_host_leds_frame(InputFrame* frame, uint8_t leds) {
    const uint8_t payload[kPayloadBytes] = {static_cast<uint8_t>(leds & kHostLedMask)};
    build_frame(frame, MSG_HOST_LEDS, payload);
}

void build_consumer_frame(InputFrame* frame, const uint16_t* usages, uint8_t system) {
    uint8_t payload[kPayloadBytes] = {};
    for (int i = 0; i < kConsumerSlots; ++i) {
        payload[2 * i] = static_cast<uint8_t>(usages[i]);
        payload[2 * i + 1] = static_cast<uint8_t>(usages[i] >> 8);
    }
    payload[kSystemKeysByte] = static_cast<uint8_t>(system & kSystemKeyMask);
    build_frame(frame, MSG_CONSUMER, payload);
}

void read_consumer_payload(const uint8_t* payload, uint16_t* usages, uint8_t* system) {
    for (int i = 0; i < kConsumerSlots; ++i) usages[i] = static_cast<uint16_t>(payload[2 * i] | payload[2 * i + 1] << 8);
    *system = static_cast<uint8_t>(payload[kSystemKeysByte] & kSystemKeyMask);
}

long send_frame(int sock, const InputFrame& frame, int flags) {
    // A peer that has gone away must cost the sender an error, never the
    // process: MSG_NOSIGNAL keeps SIGPIPE from being raised.
    return static_cast<long>(send(sock, &frame, sizeof frame, flags | MSG_NOSIGNAL));
}

int send_alive(int sock) {
    if (sock == -1) return 0;
    InputFrame frame;
    build_alive_frame(&frame);
    return send_frame(sock, frame, MSG_DONTWAIT) >= 0 ? 1 : 0;
}

namespace {

constexpr uint8_t kMagicBytes[4] = {0xFF, 0xF6, 0xFF, 0xFA};

}  // namespace

bool starts_with_magic(const uint8_t* bytes) { return std::memcmp(bytes, kMagicBytes, 4) == 0; }

int find_frame_start(const uint8_t* bytes, int n) {
    for (int i = 0; i + 4 <= n; ++i) {
        if (starts_with_magic(bytes + i)) return i;
    }
    return -1;
}

void report_no_frame_start(const char* who, const uint8_t* bytes, int n) {
    LOG_DBG(who);
    log_printf("read %d bytes, but first 4 bytes are not startOfMessage(%08x)\n", n, load_le32(bytes));
    LOG_DBG(who);
    log_printf("cannot find startOfMessage\n");
    hex_dump(bytes, n);
}

void report_frame_start_found(const char* who, const uint8_t* bytes, int n, int at) {
    LOG_DBG(who);
    log_printf("read %d bytes, but first 4 bytes are not startOfMessage(%08x)\n", n, load_le32(bytes));
    LOG_DBG(who);
    log_printf("find startOfMessage at %d, remove first %d bytes on socket\n", at, at);
}

namespace {

// FNV-1a: enough to tell whether the pending bytes are the ones shown last.
uint32_t checksum_of(const uint8_t* bytes, int n) {
    uint32_t hash = 2166136261u;
    for (int i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

}  // namespace

// A garbage report is up to 3000 bytes of dump (some 16 KB of log): made
// on every readiness it would rotate the whole log history away within
// seconds and keep gzip busy.
bool garbage_report_due(GarbageReportState* garbage, const uint8_t* bytes, int n) {
    if (garbage == nullptr) return true;
    if (garbage->run_reported) return false;
    int64_t now = monotonic_usec();
    if (garbage->last_report_us != 0) {
        if (now - garbage->last_report_us < kGarbageReportGapUs) return false;
        // Still pending in front (more may have arrived behind): shown already.
        if (garbage->length <= n && garbage->checksum == checksum_of(bytes, garbage->length)) return false;
    }
    garbage->last_report_us = now;
    garbage->length = n;
    garbage->checksum = checksum_of(bytes, n);
    return true;
}

namespace {

RecvOutcome realign(int sock, const char* who, uint8_t* peek, int n, GarbageReportState* garbage) {
    int at = find_frame_start(peek, n);
    if (at < 0) {
        if (garbage_report_due(garbage, peek, n)) report_no_frame_start(who, peek, n);
        return RecvOutcome::not_found;
    }
    report_frame_start_found(who, peek, n, at);
    // The peek showed these bytes pending, so this receive does not wait.
    (void)recv(sock, peek, static_cast<size_t>(at), 0);
    return RecvOutcome::realigned;
}

bool is_transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Whether the peer has ended its side of the stream (or the connection has
// failed), so that nothing more will ever arrive. *err gets the pending
// socket error, 0 for an orderly end.
bool peer_has_ended(int sock, int* err) {
    struct pollfd pfd = {sock, POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) != 1) return false;
    if ((pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = 0;
    *err = pending;
    return true;
}

// Pending bytes that can never become a frame because the peer has gone:
// without this the socket stays readable and its caller would spin on the
// same outcome until the heartbeat rule dropped the connection.
RecvOutcome unless_peer_ended(int sock, RecvOutcome outcome, int* closed_errno) {
    int err = 0;
    if (!peer_has_ended(sock, &err)) return outcome;
    if (closed_errno != nullptr) *closed_errno = err;
    return RecvOutcome::closed;
}

}  // namespace

RecvOutcome receive_frame(int sock, const char* who, uint8_t* peek, InputFrame* frame, int* closed_errno,
                          GarbageReportState* garbage) {
    int n = static_cast<int>(recv(sock, peek, kPeekBytes, MSG_PEEK | MSG_DONTWAIT));
    int peek_errno = n < 0 ? errno : 0;
    if (n > 0 && n < kFrameBytes) return unless_peer_ended(sock, RecvOutcome::wait, closed_errno);
    if (n >= kFrameBytes && !starts_with_magic(peek)) {
        RecvOutcome outcome = realign(sock, who, peek, n, garbage);
        if (outcome != RecvOutcome::not_found) return outcome;
        return unless_peer_ended(sock, outcome, closed_errno);
    }

    // A readiness without data: a receive now would block a blocking
    // socket, so report retry and let select say when there is more.
    if (n < 0 && is_transient(peek_errno)) return RecvOutcome::retry;

    // Either a whole frame start is pending (at least 16 bytes, so this
    // receive cannot come up short), or the peek saw the peer's close or an
    // error, in which case the receive must not wait either.
    int flags = n >= kFrameBytes ? 0 : MSG_DONTWAIT;
    long r = recv(sock, frame, kFrameBytes, flags);
    if (r < 0) {
        int err = errno;
        if (is_transient(err)) return RecvOutcome::retry;
        if (closed_errno != nullptr) *closed_errno = err;
        return RecvOutcome::closed;
    }
    if (r == 0) {
        // A reset is reported once, by whichever call sees it first; when
        // that was the peek, pass its error on rather than an orderly end.
        if (closed_errno != nullptr) *closed_errno = peek_errno;
        return RecvOutcome::closed;
    }
    // Only a receive racing with another reader of the same socket could
    // take fewer than 16 bytes; never pass such a piece on as a frame. The
    // stream is then off its boundary and the next call realigns it.
    if (r < kFrameBytes) return RecvOutcome::realigned;
    return RecvOutcome::frame;
}

void reset_frame_reader(FrameReader* reader) {
    reader->length = 0;
    reader->garbage = {};
}

namespace {

// Bytes a reader has dropped are never pending again: no later bytes are
// taken for the ones its last report showed.
constexpr int32_t kShownBytesTaken = INT32_MAX;

// The bytes in view at `at` hold no frame start: reported once for the
// run, all but the last kMagicTailBytes dropped. Returns where the kept
// bytes begin.
int drop_garbage_run(FrameReader* reader, const char* who, int at) {
    int in_view = reader->length - at;
    if (garbage_report_due(&reader->garbage, reader->bytes.data() + at, in_view)) {
        report_no_frame_start(who, reader->bytes.data() + at, in_view);
        reader->garbage.run_reported = true;
        reader->garbage.length = kShownBytesTaken;
    }
    return reader->length - kMagicTailBytes;
}

}  // namespace

void take_frames(FrameReader* reader, const char* who, FrameHandler handler, void* context, FramePass* pass) {
    const uint8_t* bytes = reader->bytes.data();
    int at = 0;
    while (reader->length - at >= kFrameBytes) {
        int in_view = reader->length - at;
        if (!starts_with_magic(bytes + at)) {
            int found = find_frame_start(bytes + at, in_view);
            ++pass->realignments;
            if (found < 0) {
                pass->no_frame_start = true;
                at = drop_garbage_run(reader, who, at);
                break;
            }
            // A frame start ends the run; its report is under the gap rule.
            reader->garbage.run_reported = false;
            if (garbage_report_due(&reader->garbage, bytes + at, in_view)) {
                report_frame_start_found(who, bytes + at, in_view, found);
                reader->garbage.length = kShownBytesTaken;
            }
            at += found;
            continue;
        }
        InputFrame frame;
        std::memcpy(&frame, bytes + at, kFrameBytes);
        at += kFrameBytes;
        reader->garbage.run_reported = false;
        ++pass->frames;
        handler(context, frame);
    }
    reader->length -= at;
    std::memmove(reader->bytes.data(), bytes + at, static_cast<size_t>(reader->length));
}
