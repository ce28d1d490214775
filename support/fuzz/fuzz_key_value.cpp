// Keyed lines and the other line readers of file content: the input is a
// separator byte, a key up to the first line feed, then the file's content.
// file_contains must find the key exactly where it occurs in the content.
#include "filecontent.h"
#include "fuzz_text.h"

#include <cstdio>

namespace {

constexpr const char* kPath = "/tmp/fuzz_key_value";  // the target's private /tmp

bool write_file(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(kPath, "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// Whether some line of the content starts with the key.
bool some_line_starts_with(const uint8_t* content, size_t size, const char* key) {
    const size_t key_length = std::strlen(key);
    for (size_t at = 0; at < size;) {
        if (size - at >= key_length && std::memcmp(content + at, key, key_length) == 0) return true;
        const void* line_feed = std::memchr(content + at, '\n', size - at);
        if (line_feed == nullptr) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(line_feed) - content) + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char separator = static_cast<char>(data[0]);
    ++data;
    --size;
    const void* line_feed = std::memchr(data, '\n', size);
    size_t key_length = line_feed == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(line_feed) - data);
    auto key = fuzz::exact_text(data, key_length);
    size_t used = line_feed == nullptr ? size : key_length + 1;
    const uint8_t* content = data + used;
    const size_t content_size = size - used;
    fuzz::require(write_file(content, content_size));

    std::unique_ptr<char[]> value(new char[kKeyValueLine]);
    if (read_key_value(kPath, key.get(), separator, value.get()) == 1) {
        fuzz::require(std::strlen(value.get()) < static_cast<size_t>(kKeyValueLine));
        fuzz::require(some_line_starts_with(content, content_size, key.get()));
    }
    // The key holds no line feed, so every occurrence lies inside one line
    // and must be found, also where it straddles any boundary of a read.
    const bool occurs = memmem(content, content_size, key.get(), std::strlen(key.get())) != nullptr;
    fuzz::require(file_contains(kPath, key.get()) == ((occurs && content_size > 0) ? 1 : 0));
    fuzz::require(files_differ(kPath, kPath) == 0);
    log_file_lines(kPath);
    return 0;
}
