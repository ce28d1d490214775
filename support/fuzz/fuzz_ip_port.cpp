// address:port texts: is_valid_ip_port and split_ip_port against the
// reference model: the verdict, the port's whole value (65537 is no port
// 1), the address part left in the buffer whatever the verdict, and the
// 63-character limit of is_valid_ip_port.
#include "fuzz_text.h"
#include "reference.h"
#include "textnum.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::exact_text(data, size);
    const std::string whole = text.get();
    const size_t colon = whole.find(':');
    const std::string address_part = whole.substr(0, colon);
    uint8_t bytes[4];
    uint16_t expected_port = 0;
    const bool expected = colon != std::string::npos && fuzz::reference_host_address(address_part.c_str(), bytes) &&
                          fuzz::reference_port(whole.c_str() + colon + 1, &expected_port);

    std::unique_ptr<char[]> address(new char[whole.size() + 1]);
    uint16_t port = 0;
    fuzz::require(split_ip_port(text.get(), address.get(), &port) == (expected ? 1 : 0));
    fuzz::require(port == (expected ? expected_port : 0));
    fuzz::require(address_part == address.get());
    const bool fits = whole.size() <= static_cast<size_t>(kIpPortTextMax);
    fuzz::require(is_valid_ip_port(text.get()) == (expected && fits ? 1 : 0));
    return 0;
}
