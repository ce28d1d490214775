// MAC address texts: an accepted text gives back exactly the six pairs of
// its first 17 characters; a refused one leaves the output alone.
#include "fuzz_text.h"
#include "textnum.h"

#include <cctype>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::exact_text(data, size);
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    if (parse_mac_addr(text.get(), mac) == 0) {
        fuzz::require(std::memcmp(mac, untouched, 6) == 0);
        return 0;
    }
    char printed[kMacTextLength + 1];
    std::snprintf(printed, sizeof printed, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    for (int i = 0; i < kMacTextLength; ++i)
        fuzz::require(std::tolower(static_cast<unsigned char>(text[i])) == printed[i]);
    return 0;
}
