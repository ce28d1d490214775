#pragma once
// Text and number utilities: byte and floating-point parsing, hex text,
// IPv4 and MAC address texts, ports, subnets, word splitting, case
// conversion, raw memory and the 8-bit checksum.
//
// Callers hand these whatever a user typed, so every text is taken as
// hostile: nothing reads past a terminator or writes past the sizes given
// here, and a refused text leaves the outputs as they were unless a
// function says otherwise (is_valid_ip_addr, is_valid_netmask,
// is_multicast_addr_str and split_ip_port do).
#include <cstdint>

// Numbers and hex
int parse_byte(const char* text, uint8_t* out, int base);
int parse_double(const char* text, double* out);
// dest holds at least 2 * strlen(src) + 1 bytes; two uppercase digits per byte.
void string_to_hex(const char* src, char* dest);
// Every pair must be two hex digits; dest holds at least strlen(src) / 2 + 1
// bytes and is written only when the whole text is accepted.
int hex_to_bytes(const char* src, uint8_t* dest);
// The value of the two hex digits text[0] and text[1], or -1 unless both are
// hex digits (reads text[1] only when text[0] is one).
int hex_pair_value(const char* text);

// IPv4 and MAC address texts. Four-byte outputs are in network order (the
// first number of the text first).
constexpr int kIpPortTextMax = 63;  // longest address:port text is_valid_ip_port takes
constexpr int kMacTextLength = 17;
constexpr int kMaxWords = 10;  // entries of the split_words list; 9 words at most succeed

// Four decimal fields of 0..255 (leading zeros allowed and read as
// decimal: "010" is ten), no empty field, the first not 0; out is written
// only when the text is accepted.
int parse_dotted_quad(const char* text, uint8_t* out /* 4 */);
int is_multicast_addr(uint32_t address_net);
// These three judge the decimal bytes parse_dotted_quad gives, never the
// inet_addr value of the text, which reads a field with a leading zero as
// octal: "0230.1.1.1" is 230.1.1.1, a multicast address, although inet_addr
// makes it 152.1.1.1, and "239.1.1.08" is multicast although inet_addr
// refuses it. A text that parses but is refused for its value (255.x.x.x
// or a group for is_valid_ip_addr, a first byte other than 255 for
// is_valid_netmask, a non-group for is_multicast_addr_str) still leaves
// its four bytes in out; a text that does not parse leaves out alone.
int is_valid_ip_addr(const char* text, uint8_t* out /* 4 */);
int is_valid_netmask(const char* text, uint8_t* out /* 4 */);
int is_multicast_addr_str(const char* text, uint8_t* out /* 4 */);
int is_valid_ip_port(const char* text);
// address: a buffer of at least strlen(text) + 1 bytes. It is written
// whatever the verdict: it receives the text, cut at its first colon when
// it has one. port is written only when the whole text is accepted.
int split_ip_port(const char* text, char* address, uint16_t* port);
int parse_mac_addr(const char* text, uint8_t* out /* 6 */);
void multicast_mac_from_ip(const uint8_t* ip /* 4 */, uint8_t* mac /* 6 */);
int is_same_subnet(const uint8_t* a /* 4 */, const uint8_t* mask /* 4 */, const uint8_t* b /* 4 */);
int is_same_subnet_str(const char* a, const char* mask, const char* b);

// Words and case
int split_words(char* text, int32_t* count, char* words[kMaxWords]);
void str_to_upper(char* text);
void str_to_lower(char* text);
void char_to_upper(char* c);

// Memory and checksum
void copy_memory(void* dest, const void* src, uint32_t count);
int is_all_zero(const void* buffer, uint32_t count);
// The byte that makes all length bytes sum to 0 mod 256 when stored last.
int calc_checksum(const void* buffer, uint32_t length);
