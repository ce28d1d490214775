// Hex text both ways: hex_to_bytes on any text, and string_to_hex followed
// by hex_to_bytes giving back the original bytes.
#include "fuzz_text.h"
#include "textnum.h"

// Any broken property aborts the run; both directions see the text only up to its first NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::exact_text(data, size);
    const size_t length = std::strlen(text.get());
    // One byte per digit pair plus the closing zero: "0aff" needs 3 bytes, 10, 255 and 0.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length / 2 + 1]);
    if (hex_to_bytes(text.get(), bytes.get()) == 1) {
        fuzz::require(length % 2 == 0 && bytes[length / 2] == 0);
        for (size_t i = 0; i < length / 2; ++i) fuzz::require(hex_pair_value(text.get() + 2 * i) == bytes[i]);
    }

    std::unique_ptr<char[]> hex(new char[2 * length + 1]);
    string_to_hex(text.get(), hex.get());
    fuzz::require(std::strlen(hex.get()) == 2 * length);
    // The hex text has 2 * length digits, so decoding gives length bytes and a zero.
    std::unique_ptr<uint8_t[]> back(new uint8_t[length + 1]);
    fuzz::require(hex_to_bytes(hex.get(), back.get()) == 1);
    fuzz::require(std::memcmp(back.get(), text.get(), length) == 0 && back[length] == 0);
    return 0;
}
