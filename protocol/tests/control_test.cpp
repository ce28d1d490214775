// The control-file readers, on files in the test's private /tmp.
#include "control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kFile = "/tmp/control_test_file";

// content == nullptr: the file is absent.
void put_file(const char* content) {
    unlink(kFile);
    if (content == nullptr) return;
    FILE* f = std::fopen(kFile, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content, f);
    std::fclose(f);
}

struct LineCase {
    const char* content;
    int result;
    const char* line;  // what the buffer holds afterwards
};

TEST(ControlFiles, ReadControlLineTrimsTheFirstLine) {
    const LineCase cases[] = {
        {nullptr, 0, "untouched"},
        {"", 0, "untouched"},
        {"192.0.2.2\r\n", 1, "192.0.2.2"},
        {"box-b \n second line\n", 1, "box-b"},
        {"\n", 1, ""},
        {" lead\t\n", 1, " lead\t"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "(absent)" : c.content);
        ASSERT_NO_FATAL_FAILURE(put_file(c.content));
        char buffer[128] = "untouched";
        EXPECT_EQ(read_control_line(kFile, buffer), c.result);
        EXPECT_STREQ(buffer, c.line);
    }
}

struct WordCase {
    const char* content;
    const char* word;
    int says;
};

TEST(ControlFiles, ControlFileSaysIgnoresCaseAndLineEnd) {
    const WordCase cases[] = {
        {"stop", "stop", 1},     {"STOP\n", "stop", 1}, {"Stop  \r\n", "stop", 1}, {"stopp\n", "stop", 0},
        {" stop\n", "stop", 0},  {"stop\t\n", "stop", 0}, {nullptr, "stop", 0},    {"", "stop", 0},
        {"on\n", "On", 1},       {"ON", "On", 1},       {"Off\n", "On", 0},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "(absent)" : c.content);
        ASSERT_NO_FATAL_FAILURE(put_file(c.content));
        EXPECT_EQ(control_file_says(kFile, c.word), c.says);
    }
}

struct NumberCase {
    const char* content;
    int result;
    int32_t value;
};

TEST(ControlFiles, ReadControlNumberTakesTheLeadingDecimal) {
    const NumberCase cases[] = {
        {"5000\r\n", 1, 5000}, {"42abc\n", 1, 42},    {"70000\n", 1, 70000}, {"-1\n", 1, -1},
        {"0x10\n", 1, 0},      {"abc\n", 0, 777},     {"\n", 0, 777},        {nullptr, 0, 777},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "(absent)" : c.content);
        ASSERT_NO_FATAL_FAILURE(put_file(c.content));
        int32_t value = 777;
        EXPECT_EQ(read_control_number(kFile, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

// A port is a decimal number from 1 to 65535; anything else is no port
// (never port 0, which the kernel would pick, nor the low bits of a
// bigger number).
TEST(ControlFiles, ParsePortTakesOnlyRealPorts) {
    struct PortCase {
        const char* text;
        int port;
    };
    const PortCase cases[] = {
        {"5000", 5000}, {"1", 1},   {"65535", 65535}, {" 5000", 5000},    {"-1", -1},   {"0", -1},
        {"0x1F90", -1}, {"99999999999", -1}, {"70000", -1}, {"65536", -1}, {"4294972296", -1},
        {"", -1},       {"abc", -1}, {"5000abc", -1},  {"+5000", -1},
    };
    for (const PortCase& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << "[" << c.text << "]";
}

// Both programs poll once a second of the wall clock; a clock set back
// holds the polls until it has passed the last one again, and the first
// poll (last 0) is always due.
TEST(ControlPoll, DueOnceASecondHasPassedSinceTheLast) {
    constexpr int64_t kLast = 1'700'000'000'000'000;
    struct DueCase {
        int64_t now;
        int64_t last;
        int due;
    };
    const DueCase cases[] = {
        {kLast, 0, 1},
        {kLast + 999'999, kLast, 0},
        {kLast + 1'000'000, kLast, 1},
        {kLast + 60'000'000, kLast, 1},
        {kLast - 5'000'000, kLast, 0},
    };
    for (const DueCase& c : cases) EXPECT_EQ(control_poll_due(c.now, c.last), c.due) << c.now - c.last;
}

}  // namespace
