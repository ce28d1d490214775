#pragma once
// Frames as a test writes them on a socket or compares them with what a
// program sent: built by the protocol's own builder, never by hand, so a
// test and the programs cannot disagree on the layout.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A frame of this type; payload bytes beyond the eighth are ignored and
// missing ones are zero.
inline InputFrame frame_of(uint32_t type, const Bytes& payload = {}) {
    uint8_t bytes[kPayloadBytes] = {};
    for (size_t i = 0; i < payload.size() && i < sizeof bytes; ++i) bytes[i] = payload[i];
    InputFrame frame;
    build_frame(&frame, type, bytes);
    return frame;
}

inline Bytes bytes_of(const InputFrame& frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    return Bytes(p, p + sizeof frame);
}

// The 16 bytes of a frame of this type and payload.
inline Bytes frame_bytes(uint32_t type, const Bytes& payload = {}) { return bytes_of(frame_of(type, payload)); }

// A boot keyboard report: the modifier bits, then up to six keys.
inline Bytes keyboard_report(uint8_t modifiers, const Bytes& keys) {
    Bytes report(8, 0);
    report[0] = modifiers;
    for (size_t i = 0; i < keys.size() && i < 6; ++i) report[2 + i] = keys[i];
    return report;
}

// Bytes as lower-case hex pairs separated by single spaces.
inline std::string hex(const Bytes& bytes) {
    std::string text;
    char piece[4];
    for (uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, "%s%02x", text.empty() ? "" : " ", b);
        text += piece;
    }
    return text;
}
inline std::string hex(const InputFrame& frame) { return hex(bytes_of(frame)); }

}  // namespace testsupport
