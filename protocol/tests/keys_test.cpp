// Pairing key files, in a directory of the test's private /tmp.
#include "keys.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "isolation.h"

namespace {

// Checks how pairing keys are read from files, loaded by name, turned to and from text, and
// fingerprinted. The file tests share one directory, which fresh_dir deletes and makes again, and
// one list of refusals, which it clears and the callback given to load_keys fills. So fresh_dir
// has to run before a test writes its files, and two of these tests cannot run at once on the same
// /tmp. The name and text tests use neither.
const std::string kDir = "/tmp/keys_test";
// 64 digits for 32 bytes: 00 11 to FF twice, the second time in capitals, so both cases of digit
// are parsed. Byte i is (i % 16) * 0x11, hence the 0x11 expected at 1 and the 0xFF at 31.
const std::string kGoodText = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

std::vector<std::string> refusals;
void note_refusal(const char* path, const char* why) { refusals.push_back(std::string(path) + ": " + why); }

// The removal comes first because mkdir fails on a directory left by an earlier test or run.
void fresh_dir() {
    std::filesystem::remove_all(kDir);
    ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
    refusals.clear();
}

void put(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = kDir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    std::fclose(f);
    // fopen's mode depends on the umask: under 022 the file would be 0644, which the reader
    // refuses. Setting the mode outright makes it the case's own.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct FileCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture and get the path as an
    // argument.
    void (*make)(const std::string& path);
    const char* refusal;   // nullptr: accepted
};

void write_text(const std::string& path, const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(KeyFiles, EachMalformedFileIsRefusedWithItsReason) {
    // One line end is not counted: 64 digits pass with or without it, while 65 digits, or 64 and
    // two line ends, are too long. 0604 and 0640 each add a single read bit for someone other than
    // the owner.
    const FileCase cases[] = {
        {"good, with a line end", [](const std::string& p) { write_text(p, kGoodText + "\n", 0600); }, nullptr},
        {"good, without", [](const std::string& p) { write_text(p, kGoodText, 0400); }, nullptr},
        {"missing", [](const std::string&) {}, "missing"},
        {"empty", [](const std::string& p) { write_text(p, "", 0600); }, "empty"},
        {"a lone line end", [](const std::string& p) { write_text(p, "\n", 0600); }, "empty"},
        {"too short", [](const std::string& p) { write_text(p, kGoodText.substr(0, 63) + "\n", 0600); }, "too short"},
        {"too long", [](const std::string& p) { write_text(p, kGoodText + "0\n", 0600); }, "too long"},
        {"two lines", [](const std::string& p) { write_text(p, kGoodText + "\n\n", 0600); }, "too long"},
        {"not hex", [](const std::string& p) {
             // The length stays 64, so only the check of the digits can refuse this file.
             std::string text = kGoodText;
             text[0] = 'g';
             write_text(p, text, 0600);
         }, "not 64 hexadecimal"},
        {"world-readable", [](const std::string& p) { write_text(p, kGoodText, 0604); }, "readable or writable by others"},
        {"group-readable", [](const std::string& p) { write_text(p, kGoodText, 0640); }, "readable or writable by others"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
        {"a symbolic link", [](const std::string& p) {
             // The target is a good key file in itself, which leaves the link as the only reason
             // to refuse.
             write_text(p + ".target", kGoodText, 0600);
             ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
         }, "a symbolic link"},
    };
    for (const FileCase& c : cases) {
        // Every case uses the same path, and mkfifo, mkdir and symlink fail when something is
        // already there.
        fresh_dir();
        std::string path = kDir + "/k.key";
        c.make(path);
        uint8_t key[kKeyBytes] = {};
        const char* problem = read_key_file(path.c_str(), key);
        if (c.refusal == nullptr) {
            // The message is streamed only if the check fails, and problem is then not null.
            EXPECT_EQ(problem, nullptr) << c.what << ": " << problem;
            // The array starts as zeros, so this byte alone would not show that the key was
            // stored; the next two do.
            EXPECT_EQ(key[0], 0x00) << c.what;
            EXPECT_EQ(key[1], 0x11) << c.what;
            EXPECT_EQ(key[31], 0xFF) << c.what;
        } else {
            ASSERT_NE(problem, nullptr) << c.what;
            EXPECT_NE(std::string(problem).find(c.refusal), std::string::npos) << c.what << ": " << problem;
        }
    }
}

TEST(KeyFiles, LoadingKeepsTheValidKeysByNameAndNamesEachRefusedFile) {
    fresh_dir();
    // Written before alpha.key, so finding alpha first in the ring shows order by name, not by
    // creation.
    put("zeta.key", kGoodText + "\n");
    put("alpha.key", std::string(64, 'a') + "\n");
    put("loose.key", kGoodText + "\n", 0644);
    put("short.key", "abc\n");
    put("bad name!.key", kGoodText + "\n");
    put("settings", "not a key\n", 0644);
    KeyRing ring{};
    // Of six files two load and three are refused; settings lacks the .key ending and is passed
    // over without a refusal, in spite of its mode 0644.
    ASSERT_EQ(load_keys(kDir.c_str(), &ring, note_refusal), 2);
    EXPECT_STREQ(ring.keys[0].name, "alpha");
    EXPECT_EQ(ring.keys[0].key[5], 0xAA);
    EXPECT_STREQ(ring.keys[1].name, "zeta");
    std::sort(refusals.begin(), refusals.end());
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_EQ(refusals[0], kDir + "/bad name!.key: not a valid key name (1 to 16 of A-Z a-z 0-9 - _)");
    EXPECT_EQ(refusals[1], kDir + "/loose.key: readable or writable by others (must be 0600)");
    EXPECT_EQ(refusals[2], kDir + "/short.key: too short (a key is 64 hexadecimal digits)");
}

TEST(KeyFiles, AProcessHoldingKeysDumpsNoCore) {
    // 0: dumpable with a core limit before the keys and neither after;
    // 1: no key read leaves the process as it was.
    auto load_into_child = [](bool with_key) {
        return testsupport::run_in_child(
            [with_key] {
                const rlimit some{RLIM_INFINITY, RLIM_INFINITY};
                if (setrlimit(RLIMIT_CORE, &some) != 0 || prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) return 10;
                fresh_dir();
                if (with_key) put("desk.key", kGoodText + "\n");
                KeyRing ring{};
                int count = load_keys(kDir.c_str(), &ring, note_refusal);
                rlimit after{};
                getrlimit(RLIMIT_CORE, &after);
                bool guarded = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && after.rlim_cur == 0 && after.rlim_max == 0;
                if (count != (with_key ? 1 : 0)) return 11;
                return guarded == with_key ? 0 : 12;
            },
            std::chrono::seconds(10));
    };
    EXPECT_EQ(load_into_child(true), 0);
    EXPECT_EQ(load_into_child(false), 0);
}

struct PolicyCase {
    const char* what;
    const char* settings;   // the kept settings file, nullptr: none
    mode_t settings_mode;
    void (*make_dir)();     // the key directory as it is found
    LinkPolicy policy;
};

void no_dir() { std::filesystem::remove_all(kDir); }
void empty_dir() { fresh_dir(); }
void file_for_dir() {
    no_dir();
    write_text(kDir, "x\n", 0600);
}
void refused_key() {
    fresh_dir();
    put("desk.key", kGoodText + "\n", 0644);
}
void good_key() {
    fresh_dir();
    put("desk.key", kGoodText + "\n");
}

// Keys fail closed: only no key entry at all and root's kept opt-in give
// the plain protocol.
TEST(KeyFiles, TheLinkPolicyFailsClosed) {
    const PolicyCase cases[] = {
        {"no directory, opted in", "link=plain\n", 0600, no_dir, LinkPolicy::plain},
        {"empty directory, opted in", "# kept\nport=5000\nlink = plain\n", 0600, empty_dir, LinkPolicy::plain},
        {"no directory, no settings", nullptr, 0600, no_dir, LinkPolicy::none},
        {"opted out", "link=secure\n", 0600, no_dir, LinkPolicy::none},
        {"unknown link word", "link=maybe\n", 0600, no_dir, LinkPolicy::none},
        {"settings others may write", "link=plain\n", 0622, no_dir, LinkPolicy::none},
        {"a file in the directory's place", "link=plain\n", 0600, file_for_dir, LinkPolicy::none},
        {"a refused key", "link=plain\n", 0600, refused_key, LinkPolicy::none},
        {"a good key", nullptr, 0600, good_key, LinkPolicy::secure},
        {"a good key, opted in", "link=plain\n", 0600, good_key, LinkPolicy::secure},
    };
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok() && testsupport::etc_differs_from_machine());
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("/etc/evtunnel-hostfeed");
        ASSERT_EQ(mkdir("/etc/evtunnel-hostfeed", 0700), 0);
        if (c.settings != nullptr) write_text("/etc/evtunnel-hostfeed/settings", c.settings, c.settings_mode);
        c.make_dir();
        KeyRing ring{};
        // In a child: a key read makes the process undumpable.
        int policy = testsupport::run_in_child(
            [&] {
                load_keys(kDir.c_str(), &ring, note_refusal);
                return int(link_policy(ring));
            },
            std::chrono::seconds(10));
        EXPECT_EQ(policy, int(c.policy));
    }
}

TEST(KeyFiles, AtMostFiveKeysTheRestRefused) {
    fresh_dir();
    for (const char* name : {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}) put(std::string(name) + ".key", kGoodText);
    KeyRing ring{};
    EXPECT_EQ(load_keys(kDir.c_str(), &ring, note_refusal), kMaxKeys);
    EXPECT_STREQ(ring.keys[4].name, "k5");
    ASSERT_EQ(refusals.size(), 2u);
    // The list is not sorted here, so k6 has to be reported before k7.
    EXPECT_EQ(refusals[0], kDir + "/k6.key: more than 5 keys");
    KeyRing none{};
    EXPECT_EQ(load_keys("/tmp/keys_test_absent", &none, note_refusal), 0);
}

TEST(KeyNames, OnlyShortPlainNames) {
    // Sixteen characters pass and seventeen do not. Dots and slashes are refused, so a name cannot
    // lead out of the key directory.
    const struct {
        const char* name;
        int valid;
    } cases[] = {
        {"a", 1}, {"box-2_B", 1}, {"0123456789abcdef", 1}, {"0123456789abcdefg", 0}, {"", 0},
        {"a b", 0}, {"a/b", 0}, {"..", 0}, {"a.b", 0}, {"é", 0}, {"a\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_key_name(c.name), c.valid) << c.name;
}

TEST(KeyText, RoundTripsAndFingerprintsTellKeysApartWithoutShowingThem) {
    uint8_t key[kKeyBytes];
    ASSERT_EQ(parse_key_text(kGoodText.c_str(), key), 1);
    char text[kKeyTextChars + 1];
    format_key_text(key, text);
    // Formatting writes small letters only, so the second half differs from kGoodText, which has
    // capitals there.
    EXPECT_EQ(std::string(text), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    char a[kFingerprintChars + 1];
    char b[kFingerprintChars + 1];
    key_fingerprint(key, a);
    // Turns the last byte from 0xFF to 0xFE: a single bit at the very end must change the
    // fingerprint.
    key[31] ^= 1;
    key_fingerprint(key, b);
    EXPECT_EQ(std::strlen(a), size_t(kFingerprintChars));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::string(text).find(a), std::string::npos);
    EXPECT_EQ(parse_key_text(kGoodText.substr(1).c_str(), key), 0);
    uint8_t r1[kKeyBytes];
    uint8_t r2[kKeyBytes];
    ASSERT_EQ(make_random_key(r1), 1);
    ASSERT_EQ(make_random_key(r2), 1);
    EXPECT_NE(std::memcmp(r1, r2, kKeyBytes), 0);
}

}  // namespace
