#pragma once
// Reference models that the fuzz targets compare the library with. They
// are written from the rules the library's headers state, in a different
// way from the library's own code, so that a fault in one is not repeated
// in the other.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

// Four fields of decimal digits (at least one each, value at most 255 by
// the whole digit run) joined by three dots, up to the end or a line
// feed that is not the first character; the first byte is not 0.
inline bool reference_dotted_quad(const char* text, uint8_t bytes[4]) {
    const char* end = text;
    while (*end != '\0' && *end != '\n') ++end;
    if (end == text) return false;
    const char* at = text;
    for (int field = 0; field < 4; ++field) {
        unsigned value = 0;
        const char* digits = at;
        while (at < end && *at >= '0' && *at <= '9') {
            value = value * 10 + static_cast<unsigned>(*at - '0');
            if (value > 255) return false;
            ++at;
        }
        if (at == digits) return false;
        bytes[field] = static_cast<uint8_t>(value);
        if (field < 3) {
            if (at == end || *at != '.') return false;
            ++at;
        }
    }
    return at == end && bytes[0] != 0;
}

// The library's multicast range, 224.0.1.0 to 239.255.255.255.
inline bool reference_multicast(const uint8_t bytes[4]) {
    if (bytes[0] < 224 || bytes[0] > 239) return false;
    return !(bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0);
}

inline bool reference_host_address(const char* text, uint8_t bytes[4]) {
    return reference_dotted_quad(text, bytes) && bytes[0] != 255 && !reference_multicast(bytes);
}

// A port text as the standard 64-bit conversion reads it (white space, a
// sign, then digits; anything after is ignored), accepted only with a
// whole value from 1 to 65535.
inline bool reference_port(const char* text, uint16_t* port) {
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    unsigned long value = 0;
    const char* digits = at;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (value <= 65535) value = value * 10 + static_cast<unsigned long>(*at - '0');
    }
    if (at == digits || value == 0 || value > 65535 || negative) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace fuzz
