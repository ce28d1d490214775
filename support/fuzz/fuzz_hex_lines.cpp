// read_hex_lines on a stream: two bytes of size (signed, so negative and
// oversized requests come up too), then the stream's content. The bytes
// stored must be those of a reference reading: lines in pieces of at most
// 1023 characters, line ends removed, and on each piece the groups at
// 0, 3, 6 ... of exactly two hex digits followed by a separator that is no
// hex digit, up to the first group that is not.
#include "filecontent.h"
#include "fuzz_text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> reference_bytes(const std::string& stream, int32_t wanted) {
    std::vector<uint8_t> bytes;
    if (wanted <= 0 || wanted > kHexLinesMax) return bytes;
    const size_t most = static_cast<size_t>(wanted);
    size_t at = 0;
    while (bytes.size() < most && at < stream.size()) {
        size_t line_feed = stream.find('\n', at);
        size_t end = line_feed == std::string::npos ? stream.size() : line_feed + 1;
        if (end - at > static_cast<size_t>(kHexLine - 1)) end = at + kHexLine - 1;
        std::string piece = stream.substr(at, end - at);
        at = end;
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        for (size_t group = 0; group < piece.size() && bytes.size() < most; group += 3) {
            const int high = hex_digit(piece[group]);
            const int low = group + 1 < piece.size() ? hex_digit(piece[group + 1]) : -1;
            const bool separated = group + 2 >= piece.size() || hex_digit(piece[group + 2]) < 0;
            if (high < 0 || low < 0 || !separated) break;
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t wanted = static_cast<int16_t>(data[0] | data[1] << 8) % 300;
    auto content = fuzz::exact_text(data + 2, size - 2);
    // fmemopen needs at least one byte; the terminator serves for an empty stream.
    const size_t stream_size = size - 2 > 0 ? size - 2 : 1;
    std::FILE* stream = fmemopen(content.get(), stream_size, "r");
    fuzz::require(stream != nullptr);
    const size_t room = wanted > 0 ? static_cast<size_t>(wanted) : 1;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    int count = read_hex_lines(stream, out.get(), wanted);
    std::fclose(stream);
    const std::vector<uint8_t> expected = reference_bytes(std::string(content.get(), stream_size), wanted);
    fuzz::require(count == static_cast<int>(expected.size()));
    fuzz::require(expected.empty() || std::memcmp(out.get(), expected.data(), expected.size()) == 0);
    return 0;
}
