// Text and number utilities. Every scan is bounded by the text's own
// terminator or by a stated length; classification takes bytes as unsigned
// char, since a negative char is undefined in the C library's tables.
#include "textnum.h"

#include "ctlfile.h"
#include "log.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMulticastFirst = 0xE0000100;  // 224.0.1.0: 224.0.0.x is link-local control
constexpr uint32_t kMulticastLast = 0xEFFFFFFF;   // 239.255.255.255
constexpr int kIpPortScratch = kIpPortTextMax + 1;
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

int hex_value(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

uint32_t load_be32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// Ports are 1..65535 by their whole value: 65537 is not port 1 and -1 is
// not a port. What follows the digits is not looked at.
int parse_port(const char* text, uint16_t* port) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < 1 || value > 65535) return 0;
    *port = static_cast<uint16_t>(value);
    return 1;
}

// Cuts text (writable) at its first colon and checks both sides.
int split_address_and_port(char* text, uint16_t* port) {
    char* colon = std::strchr(text, ':');
    if (colon == nullptr) return 0;
    *colon = '\0';
    uint8_t address[4];
    if (is_valid_ip_addr(text, address) == 0) return 0;
    if (colon[1] == '\0') return 0;
    return parse_port(colon + 1, port);
}

}  // namespace

int hex_pair_value(const char* text) {
    int high = hex_value(text[0]);
    if (high < 0) return -1;
    int low = hex_value(text[1]);
    if (low < 0) return -1;
    return high << 4 | low;
}

int parse_byte(const char* text, uint8_t* out, int base) {
    int32_t value = 0;
    if (parse_integer(text, &value, base) == 0) return 0;
    *out = static_cast<uint8_t>(static_cast<uint32_t>(value));
    return 1;
}

int parse_double(const char* text, double* out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text) return 0;
    *out = value;
    return 1;
}

void string_to_hex(const char* src, char* dest) {
    size_t at = 0;
    for (; src[at] != '\0'; ++at) {
        unsigned char byte = static_cast<unsigned char>(src[at]);
        dest[2 * at] = kUpperHexDigits[byte >> 4];
        dest[2 * at + 1] = kUpperHexDigits[byte & 0x0F];
    }
    dest[2 * at] = '\0';
}

int hex_to_bytes(const char* src, uint8_t* dest) {
    size_t length = std::strlen(src);
    if (length % 2 != 0) return 0;
    // Checked whole first, so a refused text leaves dest as it was.
    for (size_t at = 0; at < length; at += 2)
        if (hex_pair_value(src + at) < 0) return 0;
    for (size_t at = 0; at < length; at += 2) dest[at / 2] = static_cast<uint8_t>(hex_pair_value(src + at));
    dest[length / 2] = 0;
    return 1;
}

int parse_dotted_quad(const char* text, uint8_t* out) {
    uint8_t bytes[4] = {};
    int dots = 0;
    int field_value = 0;
    bool field_empty = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            if (p == text) return 0;
            break;
        }
        if (*p == '.') {
            // An empty field (also a leading dot) would leave its byte undefined.
            if (field_empty) return 0;
            if (++dots == 4) return 0;
            field_empty = true;
            field_value = 0;
            continue;
        }
        if (!is_decimal_digit(*p)) return 0;
        // Judged by the field's whole value, so long digit runs cannot wrap.
        field_value = field_value * 10 + (*p - '0');
        if (field_value > 255) return 0;
        bytes[dots] = static_cast<uint8_t>(field_value);
        field_empty = false;
    }
    if (dots != 3 || field_empty || bytes[0] == 0) return 0;
    std::memcpy(out, bytes, sizeof bytes);
    return 1;
}

int is_multicast_addr(uint32_t address_net) {
    uint32_t host = ntohl(address_net);
    return (host >= kMulticastFirst && host <= kMulticastLast) ? 1 : 0;
}

// The multicast test reads the bytes the text was parsed into, so that a
// field with a leading zero (which inet_addr reads as octal) cannot hide a
// multicast address behind a different verdict.
static int parsed_is_multicast(const uint8_t* bytes) { return is_multicast_addr(htonl(load_be32(bytes))); }

int is_valid_ip_addr(const char* text, uint8_t* out) {
    if (text[0] == '\0' || parse_dotted_quad(text, out) == 0) return 0;
    return (out[0] != 255 && parsed_is_multicast(out) == 0) ? 1 : 0;
}

int is_valid_netmask(const char* text, uint8_t* out) {
    if (text[0] == '\0' || parse_dotted_quad(text, out) == 0) return 0;
    return out[0] == 255 ? 1 : 0;
}

int is_multicast_addr_str(const char* text, uint8_t* out) {
    if (text[0] == '\0' || parse_dotted_quad(text, out) == 0) return 0;
    return parsed_is_multicast(out);
}

int is_valid_ip_port(const char* text) {
    // The scratch holds 63 characters; a longer text is refused, never cut.
    if (strnlen(text, kIpPortScratch) >= kIpPortScratch) return 0;
    char scratch[kIpPortScratch];
    copy_bounded(scratch, text, sizeof scratch);
    uint16_t port = 0;
    return split_address_and_port(scratch, &port);
}

int split_ip_port(const char* text, char* address, uint16_t* port) {
    std::memmove(address, text, std::strlen(text) + 1);
    uint16_t parsed = 0;
    if (split_address_and_port(address, &parsed) == 0) return 0;
    *port = parsed;
    return 1;
}

int parse_mac_addr(const char* text, uint8_t* out) {
    if (strnlen(text, kMacTextLength) < static_cast<size_t>(kMacTextLength)) return 0;
    for (int at = 0; at < kMacTextLength; ++at) {
        bool ok = (at % 3 == 2) ? text[at] == ':' : hex_value(text[at]) >= 0;
        if (!ok) return 0;
    }
    // Exactly two digits per group: digits after the 17th character must
    // not run into the last byte.
    for (int k = 0; k < 6; ++k) out[k] = static_cast<uint8_t>(hex_pair_value(text + 3 * k));
    return 1;
}

void multicast_mac_from_ip(const uint8_t* ip, uint8_t* mac) {
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = ip[1] & 0x7F;
    mac[4] = ip[2];
    mac[5] = ip[3];
}

int is_same_subnet(const uint8_t* a, const uint8_t* mask, const uint8_t* b) {
    return ((load_be32(a) ^ load_be32(b)) & load_be32(mask)) == 0 ? 1 : 0;
}

int is_same_subnet_str(const char* a, const char* mask, const char* b) {
    // Only the parsed bytes count (a mask fails the address check by its
    // first byte), but a text that does not parse gives no bytes at all.
    uint8_t a_bytes[4], mask_bytes[4], b_bytes[4];
    if (parse_dotted_quad(b, b_bytes) == 0 || parse_dotted_quad(mask, mask_bytes) == 0 ||
        parse_dotted_quad(a, a_bytes) == 0)
        return 0;
    return is_same_subnet(a_bytes, mask_bytes, b_bytes);
}

int split_words(char* text, int32_t* count, char* words[kMaxWords]) {
    char* rest = nullptr;
    char* word = strtok_r(text, " ", &rest);
    if (word == nullptr) return 0;
    *count = 1;
    words[0] = word;
    for (;;) {
        if (*count == kMaxWords) {
            log_printf("Too many argument\n");
            return 0;
        }
        word = strtok_r(nullptr, " ", &rest);
        if (word == nullptr) return 1;
        words[(*count)++] = word;
    }
}

void str_to_upper(char* text) {
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) char_to_upper(&text[i]);
}

void str_to_lower(char* text) {
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
}

void char_to_upper(char* c) { *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c))); }

void copy_memory(void* dest, const void* src, uint32_t count) {
    // Byte-wise semantics: word loads from unaligned addresses trap on some ARM cores.
    if (count != 0) std::memcpy(dest, src, count);
}

int is_all_zero(const void* buffer, uint32_t count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return 0;
    return 1;
}

int calc_checksum(const void* buffer, uint32_t length) {
    // The last byte is where the checksum goes, so it is not summed; an
    // empty buffer has no such byte and nothing to read.
    if (length == 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint8_t sum = 0;
    for (uint32_t i = 0; i + 1 < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}
