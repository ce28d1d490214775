// File content utilities (filecontent.h) against real files: keyed lines,
// cutting a file's head in place under short and failed writes, logging
// lines, comparing and searching files, and hex lines.
#include "filecontent.h"

#include "isolation.h"
#include "log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The seam for short writes: the test links with --wrap for pwrite, so
// every positional write of the library passes here and can be cut short.
std::atomic<size_t> g_write_limit{0};  // 0: writes pass whole

extern "C" {
// With --wrap the linker binds the __real_ names to the C library's functions and sends calls of
// the plain names to the __wrap_ ones.
ssize_t __real_pwrite(int fd, const void* bytes, size_t count, off_t offset);
ssize_t __real_pwrite64(int fd, const void* bytes, size_t count, off64_t offset);
// With a limit of 100, a request for 4000 bytes becomes 100 and one for 60 stays 60. The caller
// sees an ordinary short write, which the kernel may also return.
static size_t limited(size_t count) {
    size_t limit = g_write_limit.load();
    return limit != 0 && count > limit ? limit : count;
}
ssize_t __wrap_pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    return __real_pwrite(fd, bytes, limited(count), offset);
}
// Code built with 64-bit file offsets calls pwrite64 where others call pwrite, so both names are
// wrapped.
ssize_t __wrap_pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    return __real_pwrite64(fd, bytes, limited(count), offset);
}
}

namespace {

using testsupport::logged_by;

using testsupport::read_whole_file;

// Replaces whatever the path held. The ASSERT leaves only this helper, so after a failed open the
// calling test still runs on.
void put(const std::string& path, const std::string& content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// Bytes whose position can be told from their value.
std::string numbered(size_t length) {
    std::string bytes(length, '\0');
    // The i / 251 term breaks the cycle of 256 that i * 31 alone would have: byte 0 is 0, while
    // byte 256 is (7936 + 1) & 0xFF = 1. A block moved to the wrong place therefore shows.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return bytes;
}

// Letters whose position can be told from their run, no line feed.
std::string numbered_letters(size_t length) {
    std::string text(length, 'a');
    // Each run of 26 letters is shifted by one against the run before: position 0 gives 'a',
    // position 26 gives (182 + 1) % 26 = 1, so 'b'. The pattern repeats after 676 letters.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// Runs f in a child that is killed after the time limit; the child's exit
// status, or -1 when it had to be killed (it would have run for ever).
template <typename F>
int in_child_with_limit(F f, unsigned seconds) {
    pid_t child = fork();
    if (child == 0) {
        // The default action of SIGALRM ends the child, so WIFEXITED is false below and the parent
        // returns -1.
        alarm(seconds);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written twice. Just the low eight bits of the result reach the
        // parent.
        _exit(f());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReadKeyValue, FindsTheFirstLineThatStartsWithKeyAndSeparator) {
    // The content sets traps: "portal" comes before "port" and shares its beginning, "xport" holds
    // the key further in, a second "port" line must lose to the first, and the value 5000 has
    // blanks around it and a carriage return behind it.
    put("/tmp/kv", "portal = 7\nport = 5000 \r\nempty=\nname   value\nxport=3\nport=6000\n");
    const struct {
        const char* key;
        char separator;
        int result;
        const char* value;
    } cases[] = {
        {"port", '=', 1, "5000"}, {"portal", '=', 1, "7"}, {"por", '=', 0, ""},     {"empty", '=', 1, ""},
        {"name", ' ', 1, "value"}, {"name", '=', 0, ""},  {"xport", '=', 1, "3"},  {"missing", '=', 0, ""},
        {"port", '\0', 0, ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a lookup that finds nothing must leave the empty string
        // standing.
        char value[kKeyValueLine] = "";
        EXPECT_EQ(read_key_value("/tmp/kv", c.key, c.separator, value), c.result) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
    char value[kKeyValueLine] = "unchanged";
    EXPECT_EQ(read_key_value("/tmp/no_such_file", "port", '=', value), 0);
    EXPECT_STREQ(value, "unchanged");
}

TEST(ReadKeyValue, TheContinuationOfALongLineIsNoLine) {
    // The first line is cut into pieces of 2999 characters; its second piece
    // starts with text that looks like the key.
    std::string first = std::string(2999, 'a') + "port=9 " + std::string(200, 'b') + "\n";
    put("/tmp/kv_long", first + "port=1\n");
    char value[kKeyValueLine] = "";
    EXPECT_EQ(read_key_value("/tmp/kv_long", "port", '=', value), 1);
    EXPECT_STREQ(value, "1");

    // A line of exactly 2999 characters plus its line feed ends in the
    // first piece; the next line starts afresh.
    put("/tmp/kv_exact", std::string(2999, 'a') + "\nport=2\n");
    EXPECT_EQ(read_key_value("/tmp/kv_exact", "port", '=', value), 1);
    EXPECT_STREQ(value, "2");
}

TEST(CutFileHead, MovesTheRestToTheFrontAndTruncates) {
    const std::string content = numbered(10000);
    // The logged buffer size is the smaller of the count and 4096: 4000 gives 4000, 5000 gives
    // 4096. Cutting the whole length or more succeeds and leaves an empty file.
    const struct {
        uint32_t count;
        const char* log;
    } cases[] = {
        {4000, "debug: buffer_size=4000\ntruncate 10000 -> 6000 bytes\n"},
        {1, "debug: buffer_size=1\ntruncate 10000 -> 9999 bytes\n"},
        {4096, "debug: buffer_size=4096\ntruncate 10000 -> 5904 bytes\n"},
        {5000, "debug: buffer_size=4096\ntruncate 10000 -> 5000 bytes\n"},
        {9999, "debug: buffer_size=4096\ntruncate 10000 -> 1 bytes\n"},
        {10000, "debug: buffer_size=4096\ntruncate 10000 -> 0 bytes\n"},
        {20000, "debug: buffer_size=4096\ntruncate 10000 -> 0 bytes\n"},
    };
    for (const auto& c : cases) {
        put("/tmp/cut", content);
        int result = 0;
        EXPECT_EQ(logged_by([&] { result = cut_file_head("/tmp/cut", c.count); }), c.log);
        EXPECT_EQ(result, 1) << c.count;
        // substr throws when its start lies beyond the end, as 20000 would in 10000 bytes, so that
        // case is answered without it.
        std::string expected = c.count < content.size() ? content.substr(c.count) : "";
        // Compared inside EXPECT_TRUE, so a failure does not print thousands of binary bytes.
        EXPECT_TRUE(read_whole_file("/tmp/cut") == expected) << c.count;
    }
}

TEST(CutFileHead, RefusesWithoutChangingAnything) {
    put("/tmp/cut", "keep me");
    // Starts at 1 so that the 0 expected below has to come from the call.
    int result = 1;
    // A count of 0 is refused before the buffer size is logged; the missing file below is noticed
    // after it.
    EXPECT_EQ(logged_by([&] { result = cut_file_head("/tmp/cut", 0); }), "invalid reduce size !\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_whole_file("/tmp/cut"), "keep me");

    EXPECT_EQ(logged_by([&] { result = cut_file_head("/tmp/absent", 5); }),
              "debug: buffer_size=5\ncan not open file ! (filename=\"/tmp/absent\")\n");
    EXPECT_EQ(result, 0);
    EXPECT_NE(access("/tmp/absent", F_OK), 0) << "must not create the file";
}

TEST(CutFileHead, RefusesDevicesAndPipesInsteadOfLoopingOrRewritingThem) {
    ASSERT_EQ(mkfifo("/tmp/cut_fifo", 0600), 0);
    for (const char* path : {"/dev/zero", "/dev/full", "/dev/null", "/tmp/cut_fifo"}) {
        std::string log;
        // The first call collects the log text and the second the return value; the child exits
        // with 0 when both are as expected.
        int status = in_child_with_limit(
            [&] {
                log = logged_by([&] { cut_file_head(path, 10); });
                return (cut_file_head(path, 10) == 0 &&
                        log == "debug: buffer_size=10\nnot a regular file (filename=\"" + std::string(path) + "\")\n")
                           ? 0
                           : 1;
            },
            10);
        EXPECT_EQ(status, 0) << path << (status < 0 ? ": still running after 10 s" : ": not refused as expected");
    }
}

TEST(CutFileHead, CompletesShortWrites) {
    const std::string content = numbered(10000);
    put("/tmp/cut", content);
    // At most 100 bytes pass per call, so moving the remaining 6000 takes at least 60 writes. Code
    // that took a short write for a whole one would leave old bytes in between.
    g_write_limit = 100;
    int result = cut_file_head("/tmp/cut", 4000);
    // Lifted before the checks, because the limit applies to the whole process and would reach
    // later tests.
    g_write_limit = 0;
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(read_whole_file("/tmp/cut") == content.substr(4000));
}

// A file whose writes or whose shrinking the kernel refuses: a memfd with
// seals, reached through its /proc path.
struct SealedFile {
    // Owns the descriptor. The memory file has no name of its own, so path works only in this
    // process and while this object lives.
    int fd = -1;
    std::string path;
    bool seal(const std::string& content, int seals) {
        fd = memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        // The content goes in before the seals, since F_SEAL_WRITE would refuse this write too.
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return false;
        path = "/proc/self/fd/" + std::to_string(fd);
        return fcntl(fd, F_ADD_SEALS, seals) == 0;
    }
    std::string content() const {
        // Seeking to the end yields the length, and pread then reads from offset 0 whatever the
        // file position is.
        std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
        return pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) ? bytes : "(unreadable)";
    }
    ~SealedFile() {
        if (fd >= 0) close(fd);
    }
};

TEST(CutFileHead, AFailedWriteOrTruncateIsAFailureAndKeepsTheLength) {
    const std::string content = numbered(10000);
    // The write seal stops the very first write, so no truncate line is logged. The shrink seal
    // lets all 6000 bytes move and the line appear, and then ftruncate fails.
    const struct {
        int seals;
        const char* logged;
        bool truncated_logged;  // the moved length was reached and logged
    } cases[] = {
        {F_SEAL_WRITE, "write ::: ", false},
        {F_SEAL_SHRINK, "ftruncate ::: ", true},
    };
    for (const auto& c : cases) {
        SealedFile file;
        ASSERT_TRUE(file.seal(content, c.seals)) << std::strerror(errno);
        int result = 1;
        std::string log = logged_by([&] { result = cut_file_head(file.path.c_str(), 4000); });
        EXPECT_EQ(result, 0) << c.logged;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("truncate 10000 -> 6000 bytes") != std::string::npos, c.truncated_logged) << log;
        const std::string after = file.content();
        EXPECT_EQ(after.size(), content.size()) << c.logged;
        // Under the shrink seal the front has already been overwritten by the moved bytes, so
        // there only the length can be compared.
        if (c.seals == F_SEAL_WRITE) {
            EXPECT_TRUE(after == content) << "nothing was written";
        }
    }
}

TEST(CutFileHead, UsesSixtyFourBitOffsets) {
    // A sparse file just over 4 GiB: its last bytes lie beyond every 32-bit
    // offset, and cutting 4 GiB - 1 bytes must bring exactly them to the front.
    const off64_t length = (off64_t{1} << 32) + 16;
    int fd = open("/tmp/big", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_LARGEFILE, 0600);
    ASSERT_GE(fd, 0);
    // The array also holds a terminating NUL as an 18th byte, hence the explicit 17 wherever it is
    // used.
    const char tail[] = "0123456789abcdefX";  // the last 17 bytes
    // Extending an empty file this way leaves a hole, so the 4 GiB take up almost no disk space.
    ASSERT_EQ(ftruncate64(fd, length), 0);
    ASSERT_EQ(pwrite64(fd, tail, 17, length - 17), 17);
    close(fd);

    std::string log = logged_by([] { EXPECT_EQ(cut_file_head("/tmp/big", 0xFFFFFFFFu), 1); });
    // 4294967312 - 4294967295 = 17. With offsets cut to 32 bits, the length would look like 16 and
    // the tail would be missed.
    EXPECT_EQ(log, "debug: buffer_size=4096\ntruncate 4294967312 -> 17 bytes\n");
    EXPECT_EQ(read_whole_file("/tmp/big"), std::string(tail, 17));
    unlink("/tmp/big");
}

TEST(LogFileLines, LogsEachLineWithoutItsLineEnd) {
    // Trailing blanks go together with the line end, an empty line is still logged as one, and the
    // last line needs no line feed of its own.
    put("/tmp/lines", "one\r\ntwo  \n\nthree");
    EXPECT_EQ(logged_by([] { log_file_lines("/tmp/lines"); }), "one\ntwo\n\nthree\n");
    EXPECT_EQ(logged_by([] { log_file_lines("/tmp/no_such_file"); }), "");
}

// A path that exists and has a size but cannot be opened.
void make_socket_file(const char* path) {
    // bind creates the directory entry, and it outlives the closed descriptor. Opening such a path
    // as a file fails.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is left out of the copy, so the path stays terminated.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(FilesDiffer, CountsEverythingButEqualReadableContentAsDifferent) {
    const std::string big = numbered(7000);
    std::string changed = big;
    // The length stays equal and the change lies beyond the first 4096 bytes, so neither a size
    // check nor a look at the first block finds it.
    changed[6500] ^= 1;
    put("/tmp/a_small", "same content");
    put("/tmp/b_small", "same content");
    put("/tmp/a_big", big);
    put("/tmp/b_big", big);
    put("/tmp/c_big", changed);
    put("/tmp/short", "same");
    put("/tmp/empty", "");
    mkdir("/tmp/dir_a", 0755);
    mkdir("/tmp/dir_b", 0755);
    make_socket_file("/tmp/sock_a");
    make_socket_file("/tmp/sock_b");
    // /dev/null and /dev/zero both report size 0 like the empty file, so what reading them
    // delivers has to decide.
    const struct {
        const char *a, *b;
        int result;
    } cases[] = {
        {"/tmp/a_small", "/tmp/b_small", 0},
        {"/tmp/a_big", "/tmp/b_big", 0},
        {"/tmp/a_big", "/tmp/a_big", 0},
        {"/tmp/empty", "/dev/null", 0},
        {"/tmp/a_big", "/tmp/c_big", 1},
        {"/tmp/a_small", "/tmp/short", 1},
        {"/tmp/a_small", "/tmp/missing", 1},
        {"/tmp/missing", "/tmp/a_small", 1},
        {"/tmp/dir_a", "/tmp/dir_b", 1},    // directories are no equal files
        {"/tmp/sock_a", "/tmp/sock_b", 1},  // neither can be opened
        {"/tmp/empty", "/dev/zero", 1},     // a device that delivers more than its size
    };
    for (const auto& c : cases) EXPECT_EQ(files_differ(c.a, c.b), c.result) << c.a << " " << c.b;

    // Two endless devices of the same reported size must not be read for ever.
    EXPECT_EQ(in_child_with_limit([] { return files_differ("/dev/zero", "/dev/zero"); }, 10), 1);
}

TEST(FileContains, FindsTextWithinAndAcrossThePiecesOfALine) {
    const std::string text500 = numbered_letters(500);
    const std::string text5000 = numbered_letters(5000);
    std::string line200(200, '.');
    const std::string straddling = line200.substr(0, 78) + "XY" + line200.substr(80) + "\n";  // X is the 79th
    const std::string long_text(79, 'L');
    // A line feed counts as part of its line, so a text may end with one but not reach past it.
    // The content with a NUL is given its length of 11, since the constructor would otherwise stop
    // at the NUL. An empty text is found in a file with content.
    const struct {
        std::string content;
        std::string text;
        int result;
    } cases[] = {
        {line200.substr(0, 10) + "needle" + line200 + "\n", "needle", 1},
        {straddling, "XY", 1},
        {line200 + long_text + line200 + "\n", long_text, 1},  // spans three pieces' worth of window
        {line200 + std::string(80, 'L') + "\n", std::string(80, 'L'), 1},  // longer than one piece
        {line200 + text500 + line200 + "\n", text500, 1},
        {line200 + text5000 + "\n", text5000, 1},                       // longer than a read block
        {line200 + text500.substr(0, 499) + "\n", text500, 0},         // one character short
        {text500.substr(0, 250) + "\n" + text500.substr(250) + "\n", text500, 0},
        {text500 + "\n", text500 + "\n", 1},
        {"ab\ncd\n", "bc", 0},                     // never across a line end
        {"ab\ncd\n", "b\n", 1},
        {std::string("x\0y needle\n", 11), "needle", 1},  // a NUL does not hide the rest of the piece
        {"first\nsecond\n", "second", 1},
        {"", "x", 0},
        {"abc\n", "", 1},
    };
    for (const auto& c : cases) {
        put("/tmp/haystack", c.content);
        EXPECT_EQ(file_contains("/tmp/haystack", c.text.c_str()), c.result) << "[" << c.text << "]";
    }
    EXPECT_EQ(file_contains("/tmp/no_such_file", "x"), 0);
}

TEST(FileContentReaders, ANonRegularPathReadsAsMissing) {
    // Opening a FIFO for plain reading waits until a writer comes, and none does here.
    ASSERT_EQ(mkfifo("/tmp/fifo_without_writer", 0600), 0);
    ASSERT_EQ(mkdir("/tmp/a_directory", 0700), 0);
    for (const char* path : {"/tmp/fifo_without_writer", "/dev/zero", "/tmp/a_directory"}) {
        // A reader that waits or reads for ever is killed after the limit.
        int code = testsupport::run_in_child(
            [path] {
                char value[kKeyValueLine] = "unchanged";
                // The return codes 1 to 4 tell which reader failed. The value buffer must also
                // come back untouched.
                if (read_key_value(path, "", '=', value) != 0 || std::strcmp(value, "unchanged") != 0) return 1;
                if (read_key_value(path, "x", '=', value) != 0) return 2;
                // An empty text is found in a regular file, as the table above shows, so 0 here
                // means the path itself was turned down.
                if (file_contains(path, "") != 0) return 3;
                if (!logged_by([path] { log_file_lines(path); }).empty()) return 4;
                return 0;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(code, 0) << path << " (-1: killed after waiting or reading for ever)";
    }
}

struct HexCase {
    std::string stream;
    int size;
    std::vector<uint8_t> bytes;
    std::string left;  // what the stream still holds afterwards
    std::string log;
};

TEST(ReadHexLines, ReadsTwoDigitGroupsUntilSizeBytesOrTheEnd) {
    // Groups are two digits with one character between them. In the first case size 4 is reached
    // inside the second line: 05 is dropped with the rest of that line and "06\n" stays in the
    // stream. A malformed group likewise ends its line, but what was read before it counts: "01
    // 0203" gives 1. Refused and non-positive sizes consume nothing.
    const HexCase cases[] = {
        {"01 02\n03 04 05\n06\n", 4, {1, 2, 3, 4}, "06\n", ""},
        {"01 a2 FF\r\n", 3, {0x01, 0xA2, 0xFF}, "", ""},
        {"01:02-03\n", 8, {1, 2, 3}, "", ""},
        {"01 02\n03", 8, {1, 2, 3}, "", ""},
        {"01 02 03\n", 300, {}, "01 02 03\n", "invalid size(300)\n"},
        {"01 02 03\n", 0, {}, "01 02 03\n", ""},
        {"01 02 03\n", -1, {}, "01 02 03\n", ""},
        {"zz 01\n02\n", 8, {2}, "", ""},      // a bad group ends its line
        {"0102\n05\n", 8, {5}, "", ""},       // not 02
        {"01 0203\n", 8, {1}, "", ""},
        {" 1 02\n", 8, {}, "", ""},
        {"01 2\n", 8, {1}, "", ""},
        {"01  02\n", 8, {1}, "", ""},
        {"\n\n07\n", 8, {7}, "", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.stream;
        // The stream reads directly from text, which therefore has to stay alive and unchanged
        // until fclose.
        std::FILE* stream = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(stream, nullptr);
        // The 0xEE fill acts as a marker: the byte just behind the expected ones must still hold
        // it, or the reader wrote too far.
        std::vector<uint8_t> out(kHexLinesMax, 0xEE);
        int count = -1;
        EXPECT_EQ(logged_by([&] { count = read_hex_lines(stream, out.data(), c.size); }), c.log);
        ASSERT_EQ(count, static_cast<int>(c.bytes.size())) << c.stream;
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), out.begin())) << c.stream;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.stream;
        char rest[64] = "";
        size_t n = std::fread(rest, 1, sizeof rest - 1, stream);
        EXPECT_EQ(std::string(rest, n), c.left) << c.stream;
        std::fclose(stream);
    }
}

TEST(ReadHexLines, FillsTheLargestBufferFromManyLines) {
    std::string text;
    // Sixteen groups per line, and more groups than kHexLinesMax, since the table above shows 300
    // being refused as a size. The read must stop at the limit, not at the end of the text.
    for (int i = 0; i < 300; ++i) {
        char group[4];
        std::snprintf(group, sizeof group, "%02x%c", i & 0xFF, i % 16 == 15 ? '\n' : ' ');
        text += group;
    }
    std::FILE* stream = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> out(kHexLinesMax);
    ASSERT_EQ(read_hex_lines(stream, out.data(), kHexLinesMax), kHexLinesMax);
    // The groups wrap to 00 after ff, so comparing with plain i relies on kHexLinesMax being at
    // most 256.
    for (int i = 0; i < kHexLinesMax; ++i) EXPECT_EQ(out[i], i) << i;
    std::fclose(stream);
}

}  // namespace
