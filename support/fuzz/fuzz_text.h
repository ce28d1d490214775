#pragma once
// Turns a fuzz input into texts held in heap blocks of exactly their size,
// so AddressSanitizer reports any read past a terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz {

// A NUL-terminated copy of n bytes (the text ends at the first NUL among them).
inline std::unique_ptr<char[]> exact_text(const uint8_t* data, size_t n) {
    std::unique_ptr<char[]> text(new char[n + 1]);
    if (n != 0) std::memcpy(text.get(), data, n);
    text[n] = '\0';
    return text;
}

// Takes the bytes up to the next NUL (or the end) as one text and moves past them.
inline std::unique_ptr<char[]> next_text(const uint8_t*& data, size_t& size) {
    const void* nul = std::memchr(data, 0, size);
    size_t n = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    auto text = exact_text(data, n);
    size_t used = nul == nullptr ? n : n + 1;
    data += used;
    size -= used;
    return text;
}

// A failed property: stop here so libFuzzer keeps the input.
inline void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace fuzz
