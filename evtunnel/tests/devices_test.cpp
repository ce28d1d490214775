// The event devices' side of the forwarder that needs no device: which
// entries of the input directory name a slot, the directory's listing,
// and the perror lines of a failed open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices.h"
#include "isolation.h"
#include "log_reader.h"
#include "startup.h"

namespace {

using testsupport::count_of;

bool create_empty(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    return file != nullptr && std::fclose(file) == 0;
}

TEST(EventNodes, OnlyTheSlotsOwnSpellingNamesASlot) {
    const struct {
        const char* name;
        int slot;
    } cases[] = {{"event0", 0},   {"event7", 7},    {"event31", 31},  {"event32", -1}, {"event01", -1},
                 {"event", -1},   {"event1a", -1},  {"event-1", -1},  {"mouse0", -1},  {"mice", -1},
                 {"by-id", -1},   {"Event1", -1},   {"event99999999999", -1}};
    for (const auto& c : cases) EXPECT_EQ(event_node_slot(c.name), c.slot) << c.name;
}

// A sweep tries only the nodes the directory holds; a directory that is
// not there has none, and one that cannot be listed has them all tried.
TEST(EventNodes, ListingNamesThePresentNodes) {
    const std::string dir = "/tmp/input";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char* name : {"event0", "event5", "event31", "event32", "event05", "mouse0", "mice"})
        ASSERT_TRUE(create_empty(dir + "/" + name)) << name;
    ASSERT_EQ(mkdir((dir + "/by-id").c_str(), 0755), 0);
    EXPECT_EQ(present_event_nodes(dir.c_str()), (1u << 0) | (1u << 5) | (1u << 31));
    EXPECT_EQ(present_event_nodes("/tmp/no-such-input"), 0u);
    const std::string file = dir + "/event0";
    EXPECT_EQ(present_event_nodes(file.c_str()), kAllSlots) << "not a directory";
}

// Enough entries to take more than one read of the directory.
TEST(EventNodes, ALongDirectoryIsReadWhole) {
    const std::string dir = "/tmp/long-input";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(create_empty(dir + "/link-with-a-long-name-" + std::to_string(i) + std::string(40, 'x')));
    ASSERT_TRUE(create_empty(dir + "/event30"));
    EXPECT_EQ(present_event_nodes(dir.c_str()), 1u << 30);
}

// A service manager gives both standard streams to its journal, where the
// log line already arrives through standard output: the perror line is
// there once, with the system's error line after it. Standard error
// elsewhere still gets its own copy.
TEST(LogPerror, EachLineReachesTheJournalOnce) {
    for (bool stderr_is_journal : {true, false}) {
        SCOPED_TRACE(stderr_is_journal);
        const std::string journal = "/tmp/journal", other = "/tmp/stderr";
        unlink(journal.c_str());
        unlink(other.c_str());
        int status = testsupport::run_in_child(
            [&] {
                if (std::freopen(journal.c_str(), "w", stdout) == nullptr) return 1;
                if (std::freopen(stderr_is_journal ? journal.c_str() : other.c_str(), stderr_is_journal ? "a" : "w",
                                 stderr) == nullptr) {
                    return 2;
                }
                if (stderr_is_journal && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return 3;
                struct stat st {};
                if (fstat(STDOUT_FILENO, &st) != 0) return 4;
                setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
                set_up_log_for("/usr/sbin/evtunnel", "evtunnel");
                errno = ENOTTY;
                log_perror("Ioctl failed");
                std::fflush(nullptr);
                return 0;
            },
            std::chrono::milliseconds(5000));
        ASSERT_EQ(status, 0);
        std::string seen = testsupport::read_whole_file(journal);
        if (!stderr_is_journal) seen += testsupport::read_whole_file(other);
        EXPECT_EQ(count_of(seen, "perror(Ioctl failed)\n"), stderr_is_journal ? 1u : 2u) << seen;
        EXPECT_EQ(count_of(seen, "Ioctl failed: "), 1u) << seen;
    }
}

}  // namespace
