// address:port texts: is_valid_ip_port and split_ip_port must agree below
// 64 characters and hand back only an address that passes the check and a
// port from 1 to 65535.
#include "fuzz_text.h"
#include "textnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::exact_text(data, size);
    const size_t length = std::strlen(text.get());
    int valid = is_valid_ip_port(text.get());
    std::unique_ptr<char[]> address(new char[length + 1]);
    uint16_t port = 0;
    int split = split_ip_port(text.get(), address.get(), &port);
    if (length <= static_cast<size_t>(kIpPortTextMax)) fuzz::require(valid == split);
    else fuzz::require(valid == 0);
    if (split) {
        uint8_t bytes[4];
        fuzz::require(port >= 1);
        fuzz::require(is_valid_ip_addr(address.get(), bytes) == 1);
        size_t address_length = std::strlen(address.get());
        fuzz::require(text[address_length] == ':' && std::memcmp(text.get(), address.get(), address_length) == 0);
    } else {
        fuzz::require(port == 0);
    }
    return 0;
}
