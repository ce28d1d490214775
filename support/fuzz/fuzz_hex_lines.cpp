// read_hex_lines on a stream: two bytes of size (signed, so negative and
// oversized requests come up too), then the stream's content.
#include "filecontent.h"
#include "fuzz_text.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t wanted = static_cast<int16_t>(data[0] | data[1] << 8) % 300;
    auto content = fuzz::exact_text(data + 2, size - 2);
    // fmemopen needs at least one byte; the terminator serves for an empty stream.
    std::FILE* stream = fmemopen(content.get(), size - 2 > 0 ? size - 2 : 1, "r");
    fuzz::require(stream != nullptr);
    const size_t room = wanted > 0 ? static_cast<size_t>(wanted) : 1;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    int count = read_hex_lines(stream, out.get(), wanted);
    std::fclose(stream);
    if (wanted <= 0 || wanted > kHexLinesMax) fuzz::require(count == 0);
    else fuzz::require(count >= 0 && count <= wanted);
    return 0;
}
