// The log (log.h) on real files: switches, stamps and cut messages, the
// file's permissions, rotation into generations with and without gzip, and
// threads writing across rotations.
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "log_reader.h"
#include "startup.h"

namespace {

// Opens with "wb", so an existing file is emptied but keeps its mode. The size comes from the
// string, so any byte can be written. A failed ASSERT here leaves this helper alone; the calling
// test carries on.
void put(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// True for anything at the path, a directory or a FIFO included, not just for regular files.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Decompresses with the real gzip, as an operator would.
std::string gunzip(const std::string& path) {
    // Failures come back as marker text rather than an exception, so a comparison with the
    // expected log content fails and prints the reason.
    if (!exists(path)) return "<missing>";
    std::string command = "gzip -dc '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<gzip failed>";
    std::string content;
    char piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0) content.append(piece, n);
    // pclose gives gzip's exit status. Output read before a failure, as from a truncated file, is
    // dropped rather than returned as if it were complete.
    return pclose(pipe) == 0 ? content : "<gzip failed>";
}

// The sorted set makes comparisons independent of readdir's order. A directory that cannot be
// opened gives an empty set, the same as an empty directory.
std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    closedir(d);
    return names;
}

// A rotation's gzip runs on without the log waiting for it: generation 0
// is compressed once its plain copy is gone.
bool compressed(const std::string& plain_copy) {
    // Also true at once when the plain copy never existed, so a true result does not prove that a
    // rotation took place. Callers go on to check the compressed file or the directory listing.
    return testsupport::wait_until([&] { return !exists(plain_copy); }, std::chrono::milliseconds(5000));
}

// Until every child of the test process (a rotation's gzip, or a start of
// it that failed only in the child, as under qemu-user) has ended, without
// reaping it: the log reaps its own.
bool children_ended() {
    return testsupport::wait_until(
        [] {
            // Zeroed first because WNOHANG makes waitid return 0 even when no child has ended;
            // si_pid staying 0 is what tells that case apart.
            siginfo_t info{};
            // WNOWAIT leaves the ended child waitable, so the log can still collect it. ECHILD
            // means there is no child left to wait for, which counts as ended; another error keeps
            // the wait going.
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
            return info.si_pid != 0;
        },
        std::chrono::milliseconds(5000));
}

// Compares directly because std::isdigit has undefined behaviour for a negative char, which a
// mangled log could contain.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares three characters, so text must have that many readable. The array reference accepts
// tables of exactly seven names, which is why the months below are split in two.
bool is_one_of(const char* text, const char* const (&names)[7]) {
    for (const char* name : names)
        if (std::strncmp(text, name, 3) == 0) return true;
    return false;
}

// Length of the timestamp "[" asctime without its line end "] " at
// text[at] (for example "[Thu Jan  1 00:00:00 1970] "), or 0 if none is there.
size_t stamp_length(const std::string& text, size_t at) {
    static const char* const kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonthsA[7] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul"};
    // The five months left after July are padded with repeats of Dec to fill the seven places.
    static const char* const kMonthsB[7] = {"Aug", "Sep", "Oct", "Nov", "Dec", "Dec", "Dec"};
    // One for "[", 24 for the asctime text without its line end, two for "] ": 27.
    constexpr size_t kLength = 27;
    // Everything below indexes s[0] to s[26] without further checks, so a stamp cut off at the end
    // of the text must be turned away here.
    if (at + kLength > text.size()) return 0;
    const char* s = text.c_str() + at;
    if (s[0] != '[' || !is_one_of(s + 1, kDays) || s[4] != ' ') return 0;
    if (!is_one_of(s + 5, kMonthsA) && !is_one_of(s + 5, kMonthsB)) return 0;
    // asctime pads the day of the month with a space: "Jan  1" has a space at s[9] and the digit
    // at s[10], while "Jan 12" has digits at both.
    if (s[8] != ' ' || !(s[9] == ' ' || is_digit(s[9])) || !is_digit(s[10]) || s[11] != ' ') return 0;
    for (int i : {12, 13, 15, 16, 18, 19, 21, 22, 23, 24})
        if (!is_digit(s[i])) return 0;
    if (s[14] != ':' || s[17] != ':' || s[20] != ' ' || s[25] != ']' || s[26] != ' ') return 0;
    return kLength;
}

// Replaces every timestamp with "[T] " so expectations show where they are.
std::string stamps_marked(const std::string& content) {
    // Looks at every position, not just after line ends, so a stamp that lands in the middle of a
    // line shows up in the comparison too.
    std::string marked;
    for (size_t at = 0; at < content.size();) {
        // A length of 0 means no stamp here, and one character is copied instead. Either branch
        // moves on, so the loop ends.
        if (size_t length = stamp_length(content, at)) {
            marked += "[T] ";
            at += length;
        } else {
            marked += content[at++];
        }
    }
    return marked;
}

// Ends the capture as well as reading it, so every call needs its own CaptureStdout before it. The
// flush brings text still in stdio's buffer into the capture.
std::string captured_stdout() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Every test starts from the state a fresh process has: switches off and
// the line-start flag set, with its own directory for the log.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // The line-start flag lives as long as the process, so the previous test may have left it
        // in mid-line. The newline that resets it goes to a scratch file, and file logging must be
        // on for it, since a message with the switches off leaves the flag alone.
        set_log_path("/tmp/line_start_reset.log");
        log_to_screen_off();
        log_to_file_on();
        log_printf("\n");
        log_to_file_off();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::string("/tmp/log_") + info->test_suite_name() + "_" + info->name();
        // Parameterised tests have slashes in their suite and test names, which would turn into
        // nested directories. Replacing them also turns the leading "/tmp/" into "_tmp_", and the
        // next line puts those five characters back.
        std::replace(dir_.begin(), dir_.end(), '/', '_');
        dir_.replace(0, 5, "/tmp/");
        path_ = dir_ + "/app.log";
        // This creates dir_, which the tests rely on when they put files there before anything is
        // logged.
        set_log_path(path_.c_str());
    }
    void TearDown() override {
        log_to_screen_off();
        log_to_file_off();
    }
    // For example gen(0, true) is "app.log.0.gz" and gen(1, false) is "app.log.1", both under
    // dir_.
    std::string gen(int g, bool gz) const { return path_ + "." + std::to_string(g) + (gz ? ".gz" : ""); }

    std::string dir_;
    std::string path_;
};

TEST_F(Log, SetLogPathCreatesMissingDirectories) {
    EXPECT_STREQ(get_log_path(), path_.c_str());
    struct stat status {};
    ASSERT_EQ(stat(dir_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_FALSE(exists(path_)) << "only the directory is made";

    // Neither "deep" nor "er" is expected to exist, so more than one level has to be made.
    set_log_path("/var/log/deep/er/prog.log");
    EXPECT_EQ(stat("/var/log/deep/er", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));

    // A path without a slash names no directory to create, and "/rooted.log" has just the root
    // before it. The working directory is moved so that a stray bare.log would appear where the
    // check below looks.
    ASSERT_EQ(chdir("/tmp"), 0);
    set_log_path("bare.log");
    set_log_path("/rooted.log");
    EXPECT_STREQ(get_log_path(), "/rooted.log");
    EXPECT_FALSE(exists("/tmp/bare.log"));
    EXPECT_FALSE(exists("/rooted.log"));
}

TEST_F(Log, SwitchesOffWriteNothingAndKeepTheLineStart) {
    ::testing::internal::CaptureStdout();
    // The text has no line end on purpose: had it counted as the start of a line, the "x" below
    // would be taken for its continuation and get no stamp.
    log_printf("abc");
    EXPECT_EQ(captured_stdout(), "");
    EXPECT_FALSE(exists(path_));

    log_to_file_on();
    log_printf("x\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] x\n");
}

TEST_F(Log, ScreenGetsTheTextAloneAndLeavesTheFileLineStartAlone) {
    log_to_screen_on();
    EXPECT_EQ(get_log_to_screen(), 1);
    ::testing::internal::CaptureStdout();
    log_printf("a%d b\n", 5);
    // Leaves the screen in mid-line. The file's first line must still be stamped, so the flag may
    // follow what goes to the file and nothing else.
    log_printf("no end");
    EXPECT_EQ(captured_stdout(), "a5 b\nno end");
    EXPECT_FALSE(exists(path_));

    log_to_screen_off();
    EXPECT_EQ(get_log_to_screen(), 0);
    log_to_file_on();
    log_printf("y\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] y\n");
}

TEST_F(Log, TimestampIsTheLocalTimeNow) {
    log_to_file_on();
    time_t before = std::time(nullptr);
    log_printf("now\n");
    time_t after = std::time(nullptr);
    std::string content = testsupport::read_whole_file(path_, "<missing>");
    // Must hold before the substr below: it fixes both the place and the length of the stamp
    // handed to strptime.
    ASSERT_EQ(stamp_length(content, 0), 27u) << content;
    struct tm parsed {};
    ASSERT_NE(strptime(content.substr(0, 27).c_str(), "[%a %b %e %H:%M:%S %Y] ", &parsed), nullptr);
    // Lets mktime work out whether daylight saving applies. The zero left by the initialiser would
    // mean standard time and put the result an hour off in summer.
    parsed.tm_isdst = -1;
    time_t stamped = mktime(&parsed);
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
}

// arg is passed for every format, also one without a conversion; printf-style functions ignore
// surplus arguments.
struct Step {
    const char* format;
    const char* arg;
};
struct LineCase {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// Log's SetUp runs for each parameter, so every case starts with its own directory and at the
// start of a line.
class LineStart : public Log, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineStart, StampsExactlyTheLinesTheFormatsBegin) {
    log_to_file_on();
    for (const Step& step : GetParam().steps) log_printf(step.format, step.arg);
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), GetParam().expected);
}

// What decides the next stamp is the last character of the format, not of the finished text: "%s"
// with "one\n" ends a line on file, yet "two" goes unstamped. A final "\r" counts as a line end
// like "\n". An empty format changes nothing, whether at a line start or in mid-line. A stamp
// comes at the start of a message, so the "\r" after the "\n" in "a\n\r" gets none.
INSTANTIATE_TEST_SUITE_P(
    Formats, LineStart,
    ::testing::Values(
        LineCase{"abc_def_ghi", {{"abc", ""}, {"def\n", ""}, {"ghi\n", ""}}, "[T] abcdef\n[T] ghi\n"},
        LineCase{"line_end_from_argument", {{"%s", "one\n"}, {"two\n", ""}}, "[T] one\ntwo\n"},
        LineCase{"lf_then_cr", {{"a\n\r", ""}, {"b\n", ""}}, "[T] a\n\r[T] b\n"},
        LineCase{"cr_alone", {{"a\r", ""}, {"b\n", ""}}, "[T] a\r[T] b\n"},
        LineCase{"empty_format_after_line", {{"a\n", ""}, {"", ""}, {"b\n", ""}}, "[T] a\n[T] b\n"},
        LineCase{"empty_format_mid_line", {{"a", ""}, {"", ""}, {"b\n", ""}}, "[T] ab\n"},
        LineCase{"empty_message_from_format", {{"%s", ""}, {"b\n", ""}}, "[T] b\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(Log, DebugPrefixStartsTheLineItsMessageContinues) {
    log_to_file_on();
    // Must stay directly above the LOG_DBG line: the macro prints its own line number, and this
    // constant predicts it as the next one. A line put between the two breaks the test.
    const int line = __LINE__ + 1;
    LOG_DBG("connect_to_tcpserver");
    // LOG_DBG leaves its line open, so this text follows on the same line without a second stamp.
    log_printf("fail to socket error:%s\n", "x");
    // The same coupling as above, here with LOG_DBG_MARK, which ends its line itself.
    const int mark = __LINE__ + 1;
    LOG_DBG_MARK("evtunnel");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] [DBG] connect_to_tcpserver:" + std::to_string(line) +
                                               " fail to socket error:x\n[T] [DBG] evtunnel:" +
                                               std::to_string(mark) + "\n");
}

TEST_F(Log, MessagesAreCutAt4094Characters) {
    log_to_file_on();
    log_to_screen_on();
    // The format is two characters long, so the limit is shown to apply to the expanded text. In
    // the file the stamp comes on top of the 4094 characters.
    const std::string long_text(5000, 'x');
    ::testing::internal::CaptureStdout();
    log_printf("%s", long_text.c_str());
    EXPECT_EQ(captured_stdout(), std::string(4094, 'x'));
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] " + std::string(4094, 'x'));
}

TEST_F(Log, LogErrnoWritesLabelAndTextAndKeepsErrno) {
    log_to_screen_on();
    ::testing::internal::CaptureStdout();
    errno = EINTR;
    log_errno("select");
    // errno is checked before the capture is read, since the calls that read it may change errno
    // themselves.
    EXPECT_EQ(errno, EINTR);
    // A number without a message of its own; the log must still print whatever strerror makes of
    // it.
    errno = 9999;
    log_errno("odd");
    EXPECT_EQ(errno, 9999);
    EXPECT_EQ(captured_stdout(), std::string("select ::: ") + std::strerror(EINTR) + "\nodd ::: " +
                                     std::strerror(9999) + "\n");
}

// Opening, checking and writing the file can all set errno, and a caller that logs a failure may
// still need the old value afterwards.
TEST_F(Log, LogPrintfKeepsErrnoForItsCaller) {
    log_to_file_on();
    errno = ECONNRESET;
    log_printf("x\n");
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Log, DumpLayouts) {
    log_to_screen_on();
    unsigned char counting[20];
    for (int i = 0; i < 20; ++i) counting[i] = static_cast<unsigned char>(i);
    // A byte with its top bit set shows that values are printed unsigned, as "ff" and not as a
    // sign-extended "ffffffff".
    const unsigned char top = 255;
    // Rows hold 16 bytes: 20 bytes make a full row and one of four at offset 0x10, while exactly
    // 16 make one row with no empty one after it. Lengths of zero and below print just a line end
    // and must not touch the data.
    struct {
        const char* name;
        void (*dump)(const void*, int32_t);
        const void* data;
        int32_t length;
        const char* expected;
    } cases[] = {
        {"twenty", hex_dump, counting, 20,
         "00000000 : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n00000010 : 10 11 12 13 \n"},
        {"sixteen", hex_dump, counting, 16, "00000000 : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"},
        {"empty", hex_dump, counting, 0, "\n"},
        {"negative", hex_dump, counting, -3, "\n"},
        {"byte_255", hex_dump, &top, 1, "00000000 : ff \n"},
        {"chars", char_dump, "AB", 2, "00000000 : A B \n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        c.dump(c.data, c.length);
        EXPECT_EQ(captured_stdout(), c.expected) << c.name;
    }
}

TEST_F(Log, HexDumpLinesEachGetTheirStampInTheFile) {
    log_to_file_on();
    unsigned char counting[20];
    for (int i = 0; i < 20; ++i) counting[i] = static_cast<unsigned char>(i);
    // Opens a line, so the first dump row continues it without a stamp. The second row starts a
    // fresh line and gets one.
    log_printf("before:");
    hex_dump(counting, 20);
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")),
              "[T] before:00000000 : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
              "[T] 00000010 : 10 11 12 13 \n");
}

TEST_F(Log, RotatesOnlyAbove8192Bytes) {
    log_to_file_on();
    const std::string exactly(8192, 'a');
    // Written behind the log's back: the next message has to find the size on disk. 8192 bytes are
    // still within the limit, so the message is appended.
    put(path_, exactly);
    log_printf("kept\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), exactly + "[T] kept\n");
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"app.log"}));

    const std::string over(8193, 'b');
    // One byte more makes the message rotate first. It therefore opens the new log, and the old
    // content moves away whole without it.
    put(path_, over);
    log_printf("first\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] first\n");
    ASSERT_TRUE(compressed(gen(0, false)));
    EXPECT_EQ(gunzip(gen(0, true)), over);
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"app.log", "app.log.0.gz"}));
}

// Logs are 0640 and of the adm group, as Debian's are: a new one, one an
// older version left readable by all, and the compressed generation.
TEST_F(Log, LogsAreReadableByTheirOwnerAndTheAdmGroupOnly) {
    // Null where the system has no such group; the mode is checked all the same and the group
    // comparison is left out.
    struct group* adm = getgrnam("adm");
    log_to_file_on();
    log_printf("new\n");
    // ASSERT needs a function returning void, hence the out parameters. If stat fails, they keep
    // their former values.
    auto mode_and_group = [](const std::string& path, unsigned* mode, gid_t* gid) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        *mode = st.st_mode & 07777;
        *gid = st.st_gid;
    };
    unsigned mode = 0;
    gid_t gid = 0;
    mode_and_group(path_, &mode, &gid);
    EXPECT_EQ(mode, 0640u);
    if (adm != nullptr) {
        EXPECT_EQ(gid, adm->gr_gid);
    }
    // Widened by hand; a single further message, with no rotation, must narrow it again.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    log_printf("older\n");
    mode_and_group(path_, &mode, &gid);
    EXPECT_EQ(mode, 0640u) << "an older version's log set right";
    put(path_, std::string(8193, 'c'));
    // Widened once more so that the rotation starts from a file others could read and the
    // generation has to come out at 0640 regardless.
    chmod(path_.c_str(), 0644);
    log_printf("rotated\n");
    ASSERT_TRUE(compressed(gen(0, false)));
    mode_and_group(gen(0, true), &mode, &gid);
    EXPECT_EQ(mode, 0640u) << "the generation too";
}

// One rotation over a given chain: which file ends up where.
struct ChainCase {
    // Suffixes include their dot, as in ".2.gz". Files missing from "after" must be gone, because
    // the test compares the whole directory listing.
    const char* name;
    std::vector<std::string> before;                 // suffixes present; each holds its own name
    std::map<std::string, std::string> after;        // suffix -> former suffix, or "new"
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class Chain : public Log, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chain, ShiftsEveryGenerationAndDropsTheOldest) {
    log_to_file_on();
    // Each file holds its own former suffix, so its content tells where it came from after the
    // shift. The ".gz" ones are therefore not real gzip data and are read as they are; the one
    // marked "new" is really compressed.
    for (const std::string& suffix : GetParam().before) put(path_ + suffix, "content of " + suffix);
    // Any size above 8192 will do to make the next message rotate.
    const std::string old_log(9000, 'L');
    put(path_, old_log);
    log_printf("fresh\n");
    ASSERT_TRUE(compressed(gen(0, false)));

    std::set<std::string> expected_names{"app.log"};
    for (const auto& [suffix, origin] : GetParam().after) {
        expected_names.insert("app.log" + suffix);
        if (origin == "new")
            EXPECT_EQ(gunzip(path_ + suffix), old_log) << suffix;
        else
            EXPECT_EQ(testsupport::read_whole_file(path_ + suffix, "<missing>"), "content of " + origin) << suffix;
    }
    EXPECT_EQ(list_dir(dir_), expected_names);
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] fresh\n");
}

// Built by appending: GCC 12 warns (-Wrestrict, a false positive) on
// "." + std::to_string(g) when optimising.
std::string generation_suffix(int g) {
    std::string suffix = ".";
    suffix += std::to_string(g);
    suffix += ".gz";
    return suffix;
}
// Ten generations, ".0.gz" to ".9.gz", which is as many as the log keeps.
std::vector<std::string> full_chain() {
    std::vector<std::string> suffixes;
    for (int g = 0; g <= 9; ++g) suffixes.push_back(generation_suffix(g));
    return suffixes;
}
std::map<std::string, std::string> full_chain_shifted() {
    std::map<std::string, std::string> after{{".0.gz", "new"}};
    // Generation g now holds what g - 1 held, so the former ".9.gz" appears nowhere in the map: it
    // is the one dropped.
    for (int g = 1; g <= 9; ++g) after[generation_suffix(g)] = generation_suffix(g - 1);
    return after;
}

// With slot 0 free there is nothing to make room for, and ".3.gz" stays. With slot 0 taken, later
// generations shift even across a gap: ".2" and ".2.gz" both become 3 although 1 was empty. A
// plain copy stays plain when it moves, and both forms of generation 9 go.
INSTANTIATE_TEST_SUITE_P(
    Generations, Chain,
    ::testing::Values(ChainCase{"empty", {}, {{".0.gz", "new"}}},
                      ChainCase{"full_chain", full_chain(), full_chain_shifted()},
                      ChainCase{"gap_without_generation_0", {".3.gz"}, {{".0.gz", "new"}, {".3.gz", ".3.gz"}}},
                      ChainCase{"plain_and_compressed_together",
                                {".0.gz", ".2", ".2.gz"},
                                {{".0.gz", "new"}, {".1.gz", ".0.gz"}, {".3", ".2"}, {".3.gz", ".2.gz"}}},
                      ChainCase{"plain_generation_0_and_both_oldest",
                                {".0", ".9", ".9.gz"},
                                {{".0.gz", "new"}, {".1", ".0"}}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST_F(Log, WithoutGzipThePlainCopyShiftsLikeTheOthers) {
    // A PATH of one empty directory leaves gzip nowhere to be found. The result is ignored, as the
    // directory may already exist.
    mkdir("/tmp/empty_bin", 0755);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/tmp/empty_bin", 1);
    log_to_file_on();

    const std::string first(8193, '1');
    // This content ends up in generation 1: the first rotation leaves it as plain ".0", and the
    // second, finding slot 0 taken, moves it on before copying the next log there.
    put(path_, first);
    log_printf("one\n");
    // The next rotation comes once the failed compression has ended.
    ASSERT_TRUE(children_ended());
    const std::string second(8193, '2');
    put(path_, second);
    log_printf("two\n");
    // The environment belongs to the whole process, and later tests need to find gzip again.
    setenv("PATH", saved_path.c_str(), 1);

    EXPECT_EQ(testsupport::read_whole_file(gen(1, false), "<missing>"), first);
    EXPECT_EQ(testsupport::read_whole_file(gen(0, false), "<missing>"), second);
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] two\n");
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"app.log", "app.log.0", "app.log.1"}));
}

// The rotation's gzip starts with no signal blocked and none ignored,
// also when the thread that logs holds the stop signals (as the programs'
// loops and the feeder's heartbeat thread do) and the process ignores
// one: otherwise a stop or a service manager's SIGTERM could not end it.
TEST_F(Log, RotationGzipStartsWithDefaultSignals) {
    const std::string record = "/tmp/gzip_signals";
    testsupport::StubPrograms stubs;
    // exec turns the stub's shell into grep, so /proc/self/status describes the very process that
    // was started in gzip's place. It writes two lines, SigBlk and SigIgn.
    ASSERT_TRUE(stubs.add("gzip", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + record));
    // Run in a child because blocking and ignoring signals would otherwise stay in force for the
    // tests that follow.
    int code = testsupport::run_in_child(
        [&] {
            stubs.put_first_in_path();
            sigset_t wait_mask;
            // Both settings come before the rotation: a blocked mask and an ignored signal survive
            // fork and exec, so the stub would show them if the log did not reset them.
            hold_stop_signals(&wait_mask);
            signal(SIGPIPE, SIG_IGN);
            log_to_file_on();
            put(path_, std::string(8193, 'x'));
            log_printf("rotated\n");
            // Two line ends mean both records are written. Until then the child keeps running, so
            // the stub has time to finish.
            return testsupport::wait_until(
                       [&] { return testsupport::count_of(testsupport::read_whole_file(record), "\n") == 2; },
                       std::chrono::milliseconds(5000))
                       ? 0
                       : 1;
        },
        std::chrono::milliseconds(10000));
    ASSERT_EQ(code, 0) << "the stub gzip left no record";
    std::string status = testsupport::read_whole_file(record);
    EXPECT_EQ(testsupport::ordinary_signals(status, "SigBlk"), 0) << status;
    EXPECT_EQ(testsupport::ordinary_signals(status, "SigIgn"), 0) << status;
}

// A rotation never waits for its gzip (here one held until told to go):
// the message that rotated is written at once; a rotation due while that
// gzip runs waits for the first message after it has ended, the log
// growing meanwhile, so the chain ends up as if each gzip had been waited for.
TEST_F(Log, RotationLeavesGzipRunningAndTheNextComesAfterIt) {
    // The stub comes first in PATH, so it has to start the real program by its full path; the bare
    // name would start the stub again.
    const std::string real_gzip = exists("/bin/gzip") ? "/bin/gzip" : "/usr/bin/gzip";
    const std::string go = "/tmp/gzip_may_go";
    testsupport::StubPrograms stubs;
    ASSERT_TRUE(stubs.add("gzip", "while [ ! -e " + go + " ]; do sleep 0.01; done\nexec " + real_gzip + " \"$@\""));
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    stubs.put_first_in_path();
    log_to_file_on();

    const std::string first(8193, '1');
    put(path_, first);
    // Should the rotation wait for gzip after all, it is let go in time
    // for the test to fail rather than hang.
    std::thread safety([&] {
        // Three seconds lies beyond the two allowed below, so a rotation that did wait for gzip is
        // measured as too slow. In the normal run this ends as soon as the test itself creates the
        // file.
        testsupport::wait_until([&] { return exists(go); }, std::chrono::milliseconds(3000));
        put(go, "");
    });
    auto started = std::chrono::steady_clock::now();
    log_printf("one\n");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << "the rotation waited for gzip";
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] one\n");

    const std::string second(8193, '2');
    put(path_, second);
    // The log is over the limit again, but the first gzip is still held, so the message is
    // appended and the log grows past 8193 bytes.
    log_printf("two\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), second + "[T] two\n")
        << "no rotation under a running gzip";
    EXPECT_FALSE(exists(gen(1, true)));

    put(go, "");
    // The thread uses this function's local variables by reference and must have ended before they
    // go. The file just created lets its wait finish.
    safety.join();
    ASSERT_TRUE(compressed(gen(0, false)));
    // gzip removes its input before it exits: the rotation due waits for
    // the exit, not for the file.
    ASSERT_TRUE(children_ended());
    // The rotation held back earlier happens now: ".0.gz" moves to ".1.gz", and the log, with
    // "two" in it, becomes the new generation 0. The go file still exists, so this gzip is not
    // held.
    log_printf("three\n");
    ASSERT_TRUE(compressed(gen(0, false)));
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(gunzip(gen(1, true)), first);
    EXPECT_EQ(stamps_marked(gunzip(gen(0, true))), second + "[T] two\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] three\n");
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"app.log", "app.log.0.gz", "app.log.1.gz"}));
}

// A dump is written in whole lines: another thread's messages fall
// between its lines, never inside one.
TEST_F(Log, DumpLinesStayWholeBesideAnotherThread) {
    log_to_file_on();
    // 200 bytes make 13 rows: twelve of 16 bytes and one of 8.
    unsigned char bytes[200];
    for (int i = 0; i < 200; ++i) bytes[i] = static_cast<unsigned char>(i);
    // The other thread's lines are bounded so that, whatever the two
    // threads' speeds, every line stays within the generations kept.
    constexpr int kOtherLinesAtMost = 1500;
    // Holds the other thread back until the dumps are about to begin, so that the two really
    // overlap.
    std::atomic<bool> started{false};
    std::atomic<bool> dumping{true};
    std::thread other([&] {
        while (!started) std::this_thread::yield();
        // An "X" line takes 29 bytes with its stamp, so 1500 take 43500. Ten dumps add 10 * (12 *
        // 87 + 63) = 11070. The total of 54570 bytes is under seven logs of 8192, well within the
        // ten generations.
        for (int n = 0; dumping && n < kOtherLinesAtMost; ++n) log_printf("X\n");
    });
    started = true;
    for (int i = 0; i < 10; ++i) hex_dump(bytes, 200);
    dumping = false;
    other.join();
    ASSERT_TRUE(compressed(gen(0, false)));

    std::string all;
    // From the oldest generation to the newest, so that the pieces join in the order they were
    // written; missing generations add nothing.
    for (int g = 9; g >= 0; --g) all += exists(gen(g, true)) ? gunzip(gen(g, true)) : "";
    all += testsupport::read_whole_file(path_, "<missing>");
    std::string marked = stamps_marked(all);
    size_t dump_lines = 0;
    for (size_t start = 0, end; start < marked.size(); start = end + 1) {
        end = marked.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // A marked row has 15 characters before its bytes: "[T] ", eight digits and " : ". Three
        // follow per byte, so a full row has 63 and the last row of a dump, with 8 bytes, has 39.
        std::string line = marked.substr(start, end - start);
        if (line == "[T] X") continue;
        // "[T] %08x : " and one to sixteen "%02x ".
        bool whole = line.size() >= 18 && line.compare(0, 4, "[T] ") == 0 && line.compare(12, 3, " : ") == 0 &&
                     (line.size() - 15) % 3 == 0 && (line.size() - 15) / 3 <= 16;
        EXPECT_TRUE(whole) << "broken line: " << line;
        ++dump_lines;
    }
    // Ten dumps of 13 rows: the form check alone would not notice rows that were lost.
    EXPECT_EQ(dump_lines, 10u * 13u);
}

TEST_F(Log, RotationThatCannotCopyKeepsTheLog) {
    // A small file system of its own, filled up so the copy cannot be made.
    ASSERT_EQ(mkdir(dir_.c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The log is written before the disk is filled. With 4096-byte pages, 8193 bytes occupy three,
    // which leaves room in the third: the message below can still be appended when a copy can no
    // longer be made.
    const std::string old_log(8193, 'k');
    put(path_, old_log);
    FILE* filler = std::fopen((dir_ + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    // The flush hands each block to the kernel, so a full file system shows up here and ends the
    // loop, rather than staying hidden in stdio's buffer.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);

    log_to_file_on();
    log_printf("still here\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), old_log + "[T] still here\n");
    // A copy that was begun and failed must not remain as a generation either.
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"app.log", "filler"}));
    umount(dir_.c_str());
}

TEST_F(Log, UnopenableLogSkipsTheFileOnly) {
    log_to_screen_on();
    log_to_file_on();
    // Directories cannot be created under /proc, so both making the parent and opening the log
    // fail, even for root.
    set_log_path("/proc/no_such_dir/app.log");
    ::testing::internal::CaptureStdout();
    log_printf("screen still gets it\n");
    EXPECT_EQ(captured_stdout(), "screen still gets it\n");

    set_log_path(path_.c_str());
    ::testing::internal::CaptureStdout();
    log_printf("back\n");
    // Called to end the capture; the text itself is not of interest here.
    captured_stdout();
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] back\n");
}

// Whatever a box manager leaves at the log path, logging never waits on
// it, writes only into a regular file, and resumes once the file is fixed.
TEST_F(Log, NonRegularLogPathsAreSkippedWithoutWaiting) {
    const char* kinds[] = {"fifo", "fifo with a reader", "directory", "device"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        // unlink does not remove a directory and rmdir removes nothing else, so the pair clears
        // whatever the previous round left. The one that does not apply fails harmlessly.
        unlink(path_.c_str());
        rmdir(path_.c_str());
        int reader = -1;
        if (std::string(kind) == "directory") {
            ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
        } else if (std::string(kind) == "device") {
            ASSERT_EQ(mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);   // a null device
        } else {
            ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0);
            // With O_NONBLOCK the reading end opens without waiting for a writer. Once it is open,
            // a writer's open succeeds too, so the log has to notice the file's type rather than
            // rely on a failed open.
            if (std::string(kind) == "fifo with a reader") reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        }
        log_to_screen_on();
        log_to_file_on();
        ::testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        log_printf("not into the %s\n", kind);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(captured_stdout(), std::string("not into the ") + kind + "\n");
        if (reader >= 0) {
            char byte;
            // An empty FIFO gives 0 when nobody has it open for writing and -1 when somebody does;
            // both are below 1.
            EXPECT_LT(read(reader, &byte, 1), 1) << "nothing was written into the FIFO";
            close(reader);
        }
        log_to_screen_off();
    }
    rmdir(path_.c_str());
    unlink(path_.c_str());
    // File logging is still on from the loop, so removing the obstacle is all it takes for the log
    // to resume.
    log_printf("fixed\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path_, "<missing>")), "[T] fixed\n");
}

TEST_F(Log, LongPathsUpToTheBufferRotateAndLongerOnesAreRefused) {
    log_to_file_on();
    // 255 characters: the longest path the log path buffer holds.
    std::string dir = "/tmp/" + std::string(200, 'd');
    // The directory has 5 + 200 = 205 characters; a slash and 49 more make 255. The generation
    // names are longer still, ".0.gz" bringing the path to 260, and rotation must cope with them.
    std::string path = dir + "/" + std::string(255 - dir.size() - 1, 'f');
    ASSERT_EQ(path.size(), 255u);
    set_log_path(path.c_str());
    EXPECT_EQ(std::string(get_log_path()), path);
    put(path, std::string(8193, 'z'));
    log_printf("after rotation\n");
    ASSERT_TRUE(compressed(path + ".0"));
    EXPECT_EQ(gunzip(path + ".0.gz"), std::string(8193, 'z'));
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path, "<missing>")), "[T] after rotation\n");

    // 256 characters and more would be cut into another file's name.
    std::string too_long = path + "x";
    set_log_path(too_long.c_str());
    // Refusing leaves the path empty instead of keeping the former one, so the next message goes
    // to no file at all, as the unchanged old log confirms.
    EXPECT_STREQ(get_log_path(), "");
    log_printf("nowhere\n");
    EXPECT_EQ(stamps_marked(testsupport::read_whole_file(path, "<missing>")), "[T] after rotation\n");
    EXPECT_FALSE(exists(too_long));
}

TEST_F(Log, ConcurrentThreadsLoseAndInterleaveNothingAcrossRotations) {
    log_to_file_on();
    constexpr int kThreads = 4;
    constexpr int kMessages = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each line takes 35 bytes with its stamp, so 1600 lines make 56000 bytes: enough for
            // several rotations, yet within the ten generations, so that no line is dropped for
            // age.
            for (int i = 0; i < kMessages; ++i) log_printf("T%d-%04d\n", t, i);
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(compressed(gen(0, false)));

    // Oldest generation first, the current log last.
    std::string all;
    for (int g = 9; g >= 0; --g) {
        if (exists(gen(g, false))) ADD_FAILURE() << "uncompressed generation " << g;
        if (exists(gen(g, true))) all += gunzip(gen(g, true));
    }
    ASSERT_TRUE(exists(gen(1, true))) << "expected several rotations";
    all += testsupport::read_whole_file(path_, "<missing>");

    // Every line is "[T] T<thread>-<four-digit number>", in order per thread.
    int next[kThreads] = {};
    int lines = 0;
    std::string marked = stamps_marked(all);
    size_t start = 0;
    while (start < marked.size()) {
        size_t end = marked.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string line = marked.substr(start, end - start);
        bool well_formed = line.size() == 11 && line.compare(0, 5, "[T] T") == 0 && is_digit(line[5]) &&
                           line[6] == '-' && std::all_of(line.begin() + 7, line.end(), is_digit);
        ASSERT_TRUE(well_formed) << "mangled line: " << line;
        int t = line[5] - '0';
        // Must come before next[t] is used: the digit check above lets 4 to 9 through, which would
        // index past the array.
        ASSERT_LT(t, kThreads);
        int number = std::stoi(line.substr(7));
        EXPECT_EQ(number, next[t]) << "thread " << t << " out of order or lost";
        // Continues from the number found, so one gap is reported once and not again for every
        // later line.
        next[t] = number + 1;
        ++lines;
        start = end + 1;
    }
    // Catches messages lost at the end of a thread's run, which leave no gap for the order check
    // to see.
    EXPECT_EQ(lines, kThreads * kMessages);
}

}  // namespace
