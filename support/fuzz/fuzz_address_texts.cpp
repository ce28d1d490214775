// Dotted quads and the address checks built on them: parse_dotted_quad,
// is_valid_ip_addr, is_valid_netmask, is_multicast_addr_str and
// is_same_subnet_str, on up to three NUL-separated texts, against the
// reference model: verdicts, the bytes handed back, and outputs left
// alone where a text does not parse.
#include "fuzz_text.h"
#include "reference.h"
#include "textnum.h"

namespace {

using AddressCheck = int (*)(const char*, uint8_t*);

constexpr uint8_t kUntouched = 0xA5;

// Runs check on text; its verdict must be `expected`, and out must hold
// the parsed bytes whenever the text parses, and be untouched otherwise.
void require_check(AddressCheck check, const char* text, bool parses, const uint8_t* bytes, bool expected) {
    uint8_t out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    fuzz::require(check(text, out) == (expected ? 1 : 0));
    const uint8_t untouched[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    fuzz::require(std::memcmp(out, parses ? bytes : untouched, 4) == 0);
}

bool check_one(const char* text, uint8_t bytes[4]) {
    const bool parses = fuzz::reference_dotted_quad(text, bytes);
    require_check(parse_dotted_quad, text, parses, bytes, parses);
    require_check(is_valid_netmask, text, parses, bytes, parses && bytes[0] == 255);
    require_check(is_multicast_addr_str, text, parses, bytes, parses && fuzz::reference_multicast(bytes));
    require_check(is_valid_ip_addr, text, parses, bytes, parses && fuzz::reference_host_address(text, bytes));
    return parses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto a = fuzz::next_text(data, size);
    auto mask = fuzz::next_text(data, size);
    auto b = fuzz::next_text(data, size);
    uint8_t qa[4], qm[4], qb[4];
    // Every text is checked, whatever the verdicts of the others.
    const bool a_parses = check_one(a.get(), qa);
    const bool mask_parses = check_one(mask.get(), qm);
    const bool b_parses = check_one(b.get(), qb);
    const bool all = a_parses && mask_parses && b_parses;
    bool same = all;
    for (int i = 0; i < 4 && same; ++i) same = ((qa[i] ^ qb[i]) & qm[i]) == 0;
    fuzz::require(is_same_subnet_str(a.get(), mask.get(), b.get()) == (same ? 1 : 0));
    return 0;
}
