// split_words: 1 to 9 non-empty words without spaces inside the caller's
// text, or a refusal with the count untouched (no word) or 10.
#include "fuzz_text.h"
#include "textnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::exact_text(data, size);
    const size_t length = std::strlen(text.get());
    int32_t count = -1;
    char* words[kMaxWords] = {};
    int ok = split_words(text.get(), &count, words);
    if (!ok) {
        fuzz::require(count == -1 || count == kMaxWords);
        return 0;
    }
    fuzz::require(count >= 1 && count < kMaxWords);
    for (int i = 0; i < count; ++i) {
        fuzz::require(words[i] >= text.get() && words[i] < text.get() + length);
        fuzz::require(words[i][0] != '\0' && std::strchr(words[i], ' ') == nullptr);
    }
    return 0;
}
