// Dotted quads and the address checks built on them: parse_dotted_quad,
// is_valid_ip_addr, is_valid_netmask, is_multicast_addr_str and
// is_same_subnet_str, on up to three NUL-separated texts.
#include "fuzz_text.h"
#include "textnum.h"

#include <arpa/inet.h>

namespace {

using Quad = uint8_t[4];

// What an accepted text must look like: digits and exactly three dots up
// to the end or a line feed.
bool looks_like_dotted_quad(const char* text) {
    int dots = 0;
    for (const char* p = text; *p != '\0' && *p != '\n'; ++p) {
        if (*p == '.') ++dots;
        else if (*p < '0' || *p > '9') return false;
    }
    return dots == 3;
}

int check_one(const char* text, Quad parsed) {
    int ok = parse_dotted_quad(text, parsed);
    fuzz::require(ok == 0 || (looks_like_dotted_quad(text) && parsed[0] != 0));
    Quad out;
    int multicast = ok ? is_multicast_addr(htonl(uint32_t(parsed[0]) << 24 | uint32_t(parsed[1]) << 16 |
                                                 uint32_t(parsed[2]) << 8 | parsed[3]))
                       : 0;
    fuzz::require(is_valid_netmask(text, out) == (ok && parsed[0] == 255));
    fuzz::require(is_multicast_addr_str(text, out) == multicast);
    fuzz::require(is_valid_ip_addr(text, out) == (ok && parsed[0] != 255 && !multicast));
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto a = fuzz::next_text(data, size);
    auto mask = fuzz::next_text(data, size);
    auto b = fuzz::next_text(data, size);
    Quad qa, qm, qb;
    int all = check_one(a.get(), qa) & check_one(mask.get(), qm) & check_one(b.get(), qb);
    fuzz::require(is_same_subnet_str(a.get(), mask.get(), b.get()) == (all ? is_same_subnet(qa, qm, qb) : 0));
    return 0;
}
