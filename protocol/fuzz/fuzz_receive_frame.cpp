// The frame receive procedure on a stream that arrives in arbitrary pieces.
// The input is a list of steps; each writes a piece (raw bytes, a whole
// frame, a bare frame start or a run of zeros) or lets the receiver run a
// few more times.
// Properties: every frame handed out is the last 16 bytes the call took off
// the stream and starts with the magic (so it was sent whole, in order);
// once the sender has closed, every call takes bytes off the stream or
// reports the end (it never spins); AddressSanitizer watches the exactly
// sized peek buffer.
#include "frame.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The one place that knows the procedure's signature.
RecvOutcome receive_one(int sock, uint8_t* peek, InputFrame* frame, int* closed_errno) {
    return receive_frame(sock, "fuzz", peek, frame, closed_errno);
}

void require(bool holds) {
    if (!holds) std::abort();
}

struct Link {
    int sender = -1;
    int receiver = -1;
    std::string sent;    // every byte written so far
    size_t taken = 0;    // bytes the receiver has taken off the stream
    std::unique_ptr<uint8_t[]> peek{new uint8_t[kPeekBytes]};

    ~Link() {
        if (sender >= 0) close(sender);
        if (receiver >= 0) close(receiver);
    }
    size_t pending() const {
        int n = 0;
        require(ioctl(receiver, FIONREAD, &n) == 0);
        return static_cast<size_t>(n);
    }
    // The sender never blocks (the receiver may not be draining): what the
    // socket does not take now is not sent, and the stream is what was.
    void write_piece(const uint8_t* bytes, size_t n) {
        if (n == 0 || sender < 0) return;
        ssize_t written = write(sender, bytes, n);
        if (written < 0 && errno == EAGAIN) written = 0;
        require(written >= 0);
        sent.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(written));
    }
    // One call of the procedure, checked; returns its outcome.
    RecvOutcome receive() {
        InputFrame frame{};
        int closed_errno = -1;
        RecvOutcome outcome = receive_one(receiver, peek.get(), &frame, &closed_errno);
        size_t now_taken = sent.size() - pending();
        require(now_taken >= taken);
        if (outcome == RecvOutcome::frame) {
            require(now_taken - taken == kFrameBytes);
            require(std::memcmp(&frame, sent.data() + now_taken - kFrameBytes, kFrameBytes) == 0);
            require(frame_magic(frame) == startOfMessage);
        }
        progressed_ = now_taken > taken;
        taken = now_taken;
        return outcome;
    }
    bool progressed() const { return progressed_; }

private:
    bool progressed_ = false;
};

constexpr uint8_t kMagic[4] = {0xFF, 0xF6, 0xFF, 0xFA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Link link;
    int pair[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    require(fcntl(pair[0], F_SETFL, O_NONBLOCK) == 0);
    link.sender = pair[0];
    link.receiver = pair[1];

    size_t at = 0;
    while (at < size) {
        const uint8_t step = data[at++];
        const size_t count = (step >> 2) + 1;
        switch (step & 3) {
            case 0: {  // raw bytes, 1 to 64 of them
                size_t n = count < size - at ? count : size - at;
                link.write_piece(data + at, n);
                at += n;
                break;
            }
            case 1: {  // a whole frame: the magic and 12 bytes of type and payload
                uint8_t frame[kFrameBytes] = {};
                std::memcpy(frame, kMagic, 4);
                size_t n = size - at < 12 ? size - at : 12;
                if (n != 0) std::memcpy(frame + 4, data + at, n);
                at += n;
                link.write_piece(frame, kFrameBytes);
                break;
            }
            case 2:
                if (step & 4) {  // a frame start cut after 1 to 4 bytes
                    link.write_piece(kMagic, (step >> 3) % 4 + 1);
                } else {  // 0 to 3968 zero bytes, to reach past the peek window
                    static const uint8_t zeros[31 * 128] = {};
                    link.write_piece(zeros, (step >> 3) * 128u);
                }
                break;
            default:  // let the receiver run up to 16 times
                for (size_t i = 0; i < count % 16 + 1; ++i) {
                    RecvOutcome outcome = link.receive();
                    if (outcome == RecvOutcome::wait || outcome == RecvOutcome::retry) break;
                }
                break;
        }
    }

    // The sender is done: the receiver must drain what is left and see the end.
    shutdown(link.sender, SHUT_WR);
    for (size_t calls = 0;; ++calls) {
        require(calls <= link.sent.size() + 2);
        RecvOutcome outcome = link.receive();
        if (outcome == RecvOutcome::closed) break;
        require(link.progressed());
    }
    return 0;
}
