// Control files (ctlfile.h): first-line reading and trimming, bounded
// copies, integer parsing, file sizes of files, devices and flash, and the
// one-line writers.
#include "ctlfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "isolation.h"

namespace {

// Binary mode and an explicit size put the bytes down unchanged, so "\r\n" reaches the reader as
// written.
void put(const char* path, const std::string& content) {
    FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// The reading sequence every control-file caller uses.
struct LineCase {
    const char* name;
    // "<fifo>" and "<device>" select special nodes in the same way; other text becomes the content
    // of a regular file.
    std::string content;  // "<missing>" and "<directory>" make no regular file
    // 1 when a line was read, 0 on failure. With 0 the two strings below are not looked at,
    // because the buffer must keep its old content.
    int read_result;
    const char* raw;      // buffer after read_first_line
    const char* trimmed;  // buffer after trim_line_end
};

// These live at namespace scope because LineCase keeps k127.c_str() as a bare pointer, which must
// stay valid while the cases run.
const std::string k200(200, 'x');
const std::string k127(127, 'x');

// Keeps the generated test names free of the case's raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ReadFirstLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadFirstLine, ReadsTrimsAndLeavesBufferAloneOnFailure) {
    const LineCase& c = GetParam();
    const char* path = "/tmp/.ctl_case";
    // The special nodes must be refused, not read: opening a FIFO without a writer would normally
    // block, and the zero device never delivers a line end.
    if (c.content == "<directory>")
        ASSERT_EQ(mkdir(path, 0755), 0);
    else if (c.content == "<fifo>")
        ASSERT_EQ(mkfifo(path, 0644), 0);
    else if (c.content == "<device>")
        ASSERT_EQ(mknod(path, S_IFCHR | 0644, makedev(1, 5)), 0);   // a zero device: endless NULs
    else if (c.content != "<missing>")
        put(path, c.content);

    char buffer[kLineBuffer];
    // The fill makes a write by a failing read visible, and the final '\0' keeps the buffer a
    // valid string for the copy below.
    std::memset(buffer, '#', sizeof buffer);
    buffer[kLineBuffer - 1] = '\0';
    const std::string untouched(buffer);

    EXPECT_EQ(read_first_line(path, buffer), c.read_result);
    if (c.read_result == 1) {
        EXPECT_STREQ(buffer, c.raw);
        trim_line_end(buffer);
        EXPECT_STREQ(buffer, c.trimmed);
    } else {
        EXPECT_EQ(std::string(buffer), untouched);
    }
    // The cases share one path, so it must be gone before the next one creates its node. unlink
    // does not remove directories, hence the split; for the missing case it simply fails.
    if (c.content == "<directory>")
        rmdir(path);
    else
        unlink(path);
}

// raw keeps the line end that trimmed loses. In long_line the 200 characters are cut to the first
// 127, with no line end left to trim. The empty file counts as a failure, like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadFirstLine,
    ::testing::Values(LineCase{"crlf", "5000\r\n", 1, "5000\r\n", "5000"},
                      LineCase{"no_newline", "stop", 1, "stop", "stop"},
                      LineCase{"two_lines", "first \nsecond\n", 1, "first \n", "first"},
                      LineCase{"long_line", k200 + "\n", 1, k127.c_str(), k127.c_str()},
                      LineCase{"empty", "", 0, "", ""},
                      LineCase{"missing", "<missing>", 0, "", ""},
                      LineCase{"directory", "<directory>", 0, "", ""},
                      LineCase{"fifo", "<fifo>", 0, "", ""},
                      LineCase{"device", "<device>", 0, "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ReadFirstLine, ParsesTheUsualPortFile) {
    put("/tmp/.port", "5000\r\n");
    char buffer[kLineBuffer] = "";
    int32_t port = -1;
    ASSERT_EQ(read_first_line("/tmp/.port", buffer), 1);
    trim_line_end(buffer);
    ASSERT_EQ(parse_integer(buffer, &port, 10), 1);
    EXPECT_EQ(port, 5000);
}

TEST(TrimLineEnd, RemovesOnlyTrailingLineFeedsReturnsAndSpaces) {
    // Line feeds, returns and spaces go in any mixture, so "a\n \r" becomes "a". A tab stops the
    // trimming, and a text of spaces alone shrinks to nothing, so the scan has to stop at the
    // start of the buffer.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"abc \r\n", "abc"}, {"   ", ""}, {"abc\t", "abc\t"}, {" abc", " abc"},
                 {"", ""},             {"a\n \r", "a"}, {"\n", ""}};
    for (const auto& c : cases) {
        char text[32];
        // Trimming writes into its argument, and a string literal must not be modified, so each
        // case works on a copy.
        std::strcpy(text, c.in);
        trim_line_end(text);
        EXPECT_STREQ(text, c.out) << "input [" << c.in << "]";
    }
}

TEST(CopyBounded, CutsToSizeAndAlwaysTerminates) {
    char dest[20];
    std::memset(dest, '#', sizeof dest);
    // The size includes the terminator: 16 leaves room for the 15 characters a to o, and dest[16]
    // must keep its fill.
    copy_bounded(dest, "abcdefghijklmnopqrst", 16);
    EXPECT_STREQ(dest, "abcdefghijklmno");
    EXPECT_EQ(dest[16], '#') << "wrote past the given size";

    copy_bounded(dest, "abc", 16);
    EXPECT_STREQ(dest, "abc");

    // Size 1 has room for the terminator only.
    copy_bounded(dest, "abc", 1);
    EXPECT_STREQ(dest, "");
}

TEST(ParseInteger, ConvertsLikeStrtollAndKeepsTheLow32Bits) {
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1; a 32-bit strtol would stop at 2147483647
    // instead. Base 0 takes the base from the prefix, so "0x10" is 16. Text after the digits is
    // ignored.
    struct {
        const char* text;
        int base;
        int result;
        int32_t value;
    } cases[] = {
        {" 42", 10, 1, 42},
        {"42abc", 10, 1, 42},
        {"-1", 10, 1, static_cast<int32_t>(0xFFFFFFFFu)},
        {"+17", 10, 1, 17},
        {"4294967297", 10, 1, 1},
        {"ff", 16, 1, 255},
        {"0x10", 0, 1, 16},
        {"abc", 10, 0, 12345},
        {"", 10, 0, 12345},
        {"-", 10, 0, 12345},
    };
    for (const auto& c : cases) {
        // The start value must survive when no digit is found, as the last three cases expect.
        int32_t out = 12345;
        EXPECT_EQ(parse_integer(c.text, &out, c.base), c.result) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(GetFileSize, ReportsRegularFilesDevicesAndFailures) {
    put("/tmp/.sized", std::string(9000, 'z'));
    EXPECT_EQ(get_file_size("/tmp/.sized"), 9000);
    EXPECT_EQ(get_file_size("/tmp/.no_such_file"), -1);
    EXPECT_EQ(get_file_size("/dev/null"), 0);
}

TEST(GetFileSize, CharacterDevicesNamedMtdAreAskedForTheirFlashSize) {
    // Both nodes are the null device; only the name tells them apart. The
    // null device does not answer the flash size request.
    const dev_t null_device = makedev(1, 3);
    ASSERT_EQ(mknod("/tmp/mtd3", S_IFCHR | 0600, null_device), 0);
    ASSERT_EQ(mknod("/tmp/plain_null", S_IFCHR | 0600, null_device), 0);
    EXPECT_EQ(get_file_size("/tmp/mtd3"), -1);
    EXPECT_EQ(get_file_size("/tmp/plain_null"), 0);
    // A regular file is never an MTD device, whatever its name.
    put("/tmp/mtd_notes", "abc");
    EXPECT_EQ(get_file_size("/tmp/mtd_notes"), 3);
}

TEST(Writers, WriteOneLineWithTruncationAndReportSuccess) {
    put("/tmp/.out", "old content that is longer\n");
    // The old content is longer than the new line, so writing without truncation would leave its
    // tail behind "stop\n".
    EXPECT_EQ(write_string_file("/tmp/.out", "stop"), 1);
    EXPECT_EQ(testsupport::read_whole_file("/tmp/.out", "<missing>"), "stop\n");
    EXPECT_EQ(write_decimal_file("/tmp/.out", -7), 1);
    EXPECT_EQ(testsupport::read_whole_file("/tmp/.out", "<missing>"), "-7\n");
    EXPECT_EQ(write_hex_file("/tmp/.out", 255), 1);
    EXPECT_EQ(testsupport::read_whole_file("/tmp/.out", "<missing>"), "ff\n");
    // The top bit is set, so the number has to be printed as unsigned, without sign or prefix.
    EXPECT_EQ(write_hex_file("/tmp/.out", 0xDEADBEEFu), 1);
    EXPECT_EQ(testsupport::read_whole_file("/tmp/.out", "<missing>"), "deadbeef\n");

    // Unopenable: a missing directory. Nothing is created, failure is reported.
    EXPECT_EQ(write_string_file("/tmp/no_dir/out", "x"), 0);
    EXPECT_EQ(write_decimal_file("/tmp/no_dir/out", 1), 0);
    EXPECT_EQ(write_hex_file("/tmp/no_dir/out", 1), 0);
    EXPECT_EQ(access("/tmp/no_dir/out", F_OK), -1);

    // Only regular files are written: a FIFO without a reader, a directory
    // or a device is refused at once (never waited on, never truncated).
    ASSERT_EQ(mkfifo("/tmp/.out_fifo", 0644), 0);
    EXPECT_EQ(write_string_file("/tmp/.out_fifo", "x"), 0);
    ASSERT_EQ(mkdir("/tmp/.out_dir", 0755), 0);
    EXPECT_EQ(write_decimal_file("/tmp/.out_dir", 1), 0);

        // A write that cannot be completed is a failure too.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(write_string_file("/dev/full", "x"), 0);
    }
}

}  // namespace
