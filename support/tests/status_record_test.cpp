// The status records: what a value may hold, finding a key, the write's
// mode, directory and one-step replacement, and telling a live process
// from a stale record.
#include "status_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string text_of(const StatusRecord& r) { return std::string(r.text.data(), static_cast<size_t>(r.length)); }

struct ValueCase {
    const char* name;
    std::string value;
    std::string line;   // what the record holds for it
};

class StatusValue : public ::testing::TestWithParam<ValueCase> {};

// A value from the network or a control file can hold anything: a line
// break would make a line of its own (a forged "pid=" among them).
TEST_P(StatusValue, IsOneLineOfPrintableText) {
    StatusRecord r;
    status_add(&r, "partner", "%s", GetParam().value.c_str());
    EXPECT_EQ(text_of(r), GetParam().line);
    char back[kStatusValueBytes];
    ASSERT_EQ(status_value(r.text.data(), r.length, "partner", back), 1);
    EXPECT_EQ(std::string("partner=") + back + "\n", GetParam().line);
    EXPECT_EQ(status_value(r.text.data(), r.length, "pid", back), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusValue,
    ::testing::Values(ValueCase{"plain", "192.0.2.2", "partner=192.0.2.2\n"},
                      ValueCase{"empty", "", "partner=\n"},
                      ValueCase{"line_break", "a\npid=1", "partner=a?pid=1\n"},
                      ValueCase{"control_and_high", std::string("x\x01\x7f\xc3\xa9y"), "partner=x????y\n"},
                      ValueCase{"too_long", std::string(400, 'z'),
                                "partner=" + std::string(kStatusValueBytes - 1, 'z') + "\n"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

struct LookupCase {
    const char* name;
    std::string text;
    const char* key;
    int found;
    const char* value;
};

class StatusLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(StatusLookup, FindsOnlyTheWholeKey) {
    const LookupCase& c = GetParam();
    char value[kStatusValueBytes] = "untouched";
    EXPECT_EQ(status_value(c.text.data(), static_cast<int>(c.text.size()), c.key, value), c.found);
    EXPECT_STREQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLookup,
    ::testing::Values(LookupCase{"first", "port=5000\nlink=plain\n", "port", 1, "5000"},
                      LookupCase{"last_without_line_end", "port=5000\nlink=plain", "link", 1, "plain"},
                      LookupCase{"longer_key_is_another", "portx=1\nport=2\n", "port", 1, "2"},
                      LookupCase{"prefix_is_another", "conn0.port=1\n", "port", 0, "untouched"},
                      LookupCase{"value_holding_key", "partner=port=9\n", "port", 0, "untouched"},
                      LookupCase{"empty_value", "key=\n", "key", 1, ""},
                      LookupCase{"no_separator", "port\n", "port", 0, "untouched"},
                      LookupCase{"empty_record", "", "port", 0, "untouched"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(StatusNumber, TakesOnlyDecimals) {
    const std::string text = "a=12\nb=-3\nc=12x\nd=\n";
    int64_t n = 77;
    EXPECT_EQ(status_number(text.data(), int(text.size()), "a", &n), 1);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(status_number(text.data(), int(text.size()), "b", &n), 1);
    EXPECT_EQ(n, -3);
    EXPECT_EQ(status_number(text.data(), int(text.size()), "c", &n), 0);
    EXPECT_EQ(status_number(text.data(), int(text.size()), "d", &n), 0);
    EXPECT_EQ(n, -3);
}

// However many lines a program adds, the record stays within its bound
// and whole lines only.
TEST(StatusRecordBound, LinesThatDoNotFitAreLeftOut) {
    StatusRecord r;
    status_begin(&r, "evtunnel");
    for (int i = 0; i < 100; ++i) status_add(&r, "filler", "%s", std::string(100, 'f').c_str());
    EXPECT_TRUE(r.overflow);
    EXPECT_LT(r.length, kStatusRecordBytes);
    EXPECT_EQ(r.text[static_cast<size_t>(r.length - 1)], '\n');
    EXPECT_EQ(std::strlen(r.text.data()), static_cast<size_t>(r.length));
}

TEST(StatusWrite, MakesTheDirectoryAndKeepsTheRecordRoots) {
    const char* path = "/run/evtunnel-hostfeed/test.status";
    StatusRecord r;
    status_begin(&r, "evtunnel");
    status_add(&r, "link", "plain");
    // A daemon's strict umask does not narrow what the group may read.
    mode_t umask_before = umask(077);
    int written = status_write(path, r);
    umask(umask_before);
    ASSERT_EQ(written, 1);
    struct stat dir {};
    ASSERT_EQ(stat("/run/evtunnel-hostfeed", &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    struct stat first {};
    ASSERT_EQ(stat(path, &first), 0);
    // No evtunnel-hostfeed group on the test machine: root's alone.
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    char text[kStatusRecordBytes];
    ASSERT_EQ(status_read(path, text), r.length);
    EXPECT_EQ(std::string(text), text_of(r));
    // Replaced in one step: a new file renamed over the old one.
    status_add(&r, "reconnects", "1");
    ASSERT_EQ(status_write(path, r), 1);
    struct stat second {};
    ASSERT_EQ(stat(path, &second), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(status_read(path, text), r.length);
    unlink(path);
    rmdir("/run/evtunnel-hostfeed");
}

TEST(StatusWrite, AMissingPlaceFails) {
    StatusRecord r;
    status_begin(&r, "hostfeed");
    EXPECT_EQ(status_write("/run/no-such-dir/deeper/hostfeed.status", r), 0);
}

TEST(StatusWriter, WritesOnlyAChangedRecordAndAtMostOnceAGap) {
    const char* path = "/run/evtunnel-hostfeed/writer.status";
    StatusWriter writer{path};
    StatusRecord r;
    status_begin(&r, "evtunnel");
    status_add(&r, "link", "none");
    const int64_t t0 = 10'000'000;
    EXPECT_EQ(status_write_due(&writer, r, t0), 0);
    struct stat first {};
    ASSERT_EQ(stat(path, &first), 0);
    // The same record again, after the gap: nothing written.
    EXPECT_EQ(status_write_due(&writer, r, t0 + 2 * kStatusWriteGapUs), 0);
    struct stat same {};
    ASSERT_EQ(stat(path, &same), 0);
    EXPECT_EQ(same.st_ino, first.st_ino);
    // A change within the gap waits for its end.
    const int64_t t1 = t0 + 2 * kStatusWriteGapUs;
    status_add(&r, "reconnects", "1");
    EXPECT_EQ(status_write_due(&writer, r, t1 + 400'000), 0);   // the last attempt was at t0: due
    struct stat changed {};
    ASSERT_EQ(stat(path, &changed), 0);
    EXPECT_NE(changed.st_ino, first.st_ino);
    status_add(&r, "overruns", "1");
    EXPECT_EQ(status_write_due(&writer, r, t1 + 600'000), kStatusWriteGapUs - 200'000);
    struct stat held {};
    ASSERT_EQ(stat(path, &held), 0);
    EXPECT_EQ(held.st_ino, changed.st_ino);
    unlink(path);
}

TEST(StatusAlive, TellsALiveProcessFromAStaleRecord) {
    StatusRecord r;
    status_begin(&r, "evtunnel");
    EXPECT_EQ(status_process_alive(r.text.data(), r.length), 1);

    // The same process ID with another start time: the ID was given again.
    uint64_t ticks = 0;
    ASSERT_EQ(process_start_ticks(getpid(), &ticks), 1);
    std::string reused = "pid=" + std::to_string(getpid()) + "\nstarted=" + std::to_string(ticks + 1) + "\n";
    EXPECT_EQ(status_process_alive(reused.data(), int(reused.size())), 0);

    // A process that has ended.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string ended = "pid=" + std::to_string(child) + "\nstarted=1\n";
    EXPECT_EQ(status_process_alive(ended.data(), int(ended.size())), 0);

    std::string none = "program=evtunnel\n";
    EXPECT_EQ(status_process_alive(none.data(), int(none.size())), 0);
}

}  // namespace
