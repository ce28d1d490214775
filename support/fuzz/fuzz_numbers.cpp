// Number conversions (parse_integer, parse_byte, parse_double) with any
// base, and the byte utilities (case, copy, zero test, checksum) on the
// same input.
#include "ctlfile.h"
#include "fuzz_text.h"
#include "textnum.h"

// The first input byte selects the base and the rest is the text to parse and change case on,
// while the copy, checksum and zero tests take the whole input, base byte included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int base = data[0] % 40;  // also the invalid bases 1 and 37 to 39
    auto text = fuzz::exact_text(data + 1, size - 1);

    int32_t value = 12345;
    uint8_t byte = 7;
    int integer_ok = parse_integer(text.get(), &value, base);
    fuzz::require(parse_byte(text.get(), &byte, base) == integer_ok);
    // The byte is the value's low 8 bits, not a range check: 300 is accepted and gives 44.
    if (integer_ok) fuzz::require(byte == static_cast<uint8_t>(value));
    else fuzz::require(value == 12345 && byte == 7);
    double number = 0.5;
    if (parse_double(text.get(), &number) == 0) fuzz::require(number == 0.5);

    const size_t length = std::strlen(text.get());
    auto upper = fuzz::exact_text(data + 1, size - 1);
    auto lower = fuzz::exact_text(data + 1, size - 1);
    str_to_upper(upper.get());
    str_to_lower(lower.get());
    // Lowering first must not change the upper-case result.
    str_to_upper(lower.get());
    fuzz::require(std::memcmp(upper.get(), lower.get(), length) == 0);

    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    copy_memory(copy.get(), data, static_cast<uint32_t>(size));
    fuzz::require(std::memcmp(copy.get(), data, size) == 0);
    // The checksum overwrites the last byte, so calc_checksum must not count that byte: 1, 2, x
    // has to store 253.
    copy[size - 1] = static_cast<uint8_t>(calc_checksum(copy.get(), static_cast<uint32_t>(size)));
    unsigned sum = 0;
    bool zero = true;
    for (size_t i = 0; i < size; ++i) {
        sum += copy[i];
        // Tested on data, since the copy's last byte has changed.
        zero = zero && data[i] == 0;
    }
    fuzz::require(sum % 256 == 0);
    fuzz::require(is_all_zero(data, static_cast<uint32_t>(size)) == (zero ? 1 : 0));
    return 0;
}
