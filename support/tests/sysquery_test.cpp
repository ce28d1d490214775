// System queries and settings. Every test that changes something first
// asserts that the change lands in the test's own namespaces or its own
// copy of /etc, never on the machine.
#include "sysquery.h"

#include "log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#ifdef HAVE_CRYPT
#include <crypt.h>
#endif

#include "isolation.h"
#include "log_capture.h"

using namespace std::chrono_literals;
using testsupport::read_whole_file;

namespace {

// Checks queries and settings against what the kernel itself reports: proc files, a
// pseudo-terminal, file locks, the shadow file, the host name and inotify events. A FileFixture
// puts known text in place of a proc file for as long as it lives, so its scope decides what a
// query reads. Work that touches state of the whole process, such as standard input, PATH,
// capabilities or the view of a lock, runs in a child whose exit code is the result. Tests of log
// text call capture_log before the action and read kLog after it.
constexpr const char* kLog = "/tmp/sysquery_test.log";

uint32_t group(const char* dotted) { return inet_addr(dotted); }

// A membership of this process's own network namespace, on loopback.
bool join(int sock, const char* dotted, int option = IP_ADD_MEMBERSHIP) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group(dotted);
    request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    return setsockopt(sock, IPPROTO_IP, option, &request, sizeof request) == 0;
}

TEST(Igmp, ComparesTheWholeGroupOfTheKernelTable) {
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("net"));
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    // 239.1.2.19 is held as 130201EF; the group 239.1.2.3 as 30201EF, a
    // piece of the other's text.
    ASSERT_TRUE(join(sock, "239.1.2.19"));
    ASSERT_NE(read_whole_file("/proc/net/igmp").find("130201EF"), std::string::npos);
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.19")), 1);
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.3")), 0);
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.1")), 0);
    ASSERT_TRUE(join(sock, "239.1.2.3"));
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.3")), 1);
    // Leaving one group while the other stays shows that each answer follows its own entry.
    ASSERT_TRUE(join(sock, "239.1.2.19", IP_DROP_MEMBERSHIP));
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.19")), 0);
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("239.1.2.3")), 1);
    // Listed for every interface, but outside the library's multicast range.
    ASSERT_NE(read_whole_file("/proc/net/igmp").find("010000E0"), std::string::npos);
    EXPECT_EQ(is_mcastaddr_in_igmp_table(group("224.0.0.1")), 0);
    EXPECT_TRUE(testsupport::entries_of("/tmp", "is_mcastaddr").empty());
    close(sock);
}

TEST(ElapsedTicks, CountsInEachCallersUnitFromOneEpoch) {
    uint64_t first = 99;
    get_elapsed_ticks(1000, &first);
    // The clock is read after the first tick value and again after the last one, and all three
    // later values fall before that second reading.
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    uint64_t ms = 0, us = 0, s = 0;
    get_elapsed_ticks(1000, &ms);
    get_elapsed_ticks(1000000, &us);
    get_elapsed_ticks(1, &s);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms, first + 200);
    // The extra 1 covers rounding down: 10.9 and 211.0 read as 10 and 211, which is 201 apart
    // although only 200.1 passed.
    EXPECT_LE(ms, first + static_cast<uint64_t>(waited.count()) + 1);
    // The microseconds are read after the milliseconds, so they can be later but not earlier, and
    // 50 ms are allowed for a delay in between. With ms at 1234, us must lie from 1234000 to
    // 1283999.
    EXPECT_GE(us, ms * 1000);
    EXPECT_LT(us, (ms + 50) * 1000);
    EXPECT_EQ(s, ms / 1000);
}

TEST(SerialSpeed, SetsSupportedSpeedsOnATerminalOnly) {
    // A pseudo-terminal takes speed settings without a serial port. O_NOCTTY keeps it from
    // becoming the test's controlling terminal, and grantpt and unlockpt have to come before the
    // other end is opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    int tty = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    // Reads the speed back from the terminal, so a call that reports success without setting
    // anything is noticed.
    auto output_speed = [&] {
        termios t{};
        tcgetattr(tty, &t);
        return cfgetospeed(&t);
    };
    EXPECT_EQ(set_serial_speed(tty, 115200), 1);
    EXPECT_EQ(output_speed(), static_cast<speed_t>(B115200));
    EXPECT_EQ(set_serial_speed(tty, 9600), 1);
    EXPECT_EQ(output_speed(), static_cast<speed_t>(B9600));
    // Each refusal must leave the 9600 set before. 230400 is refused although it is a real line
    // speed, so the function's own list decides.
    for (int refused : {230400, 300, 0, -1}) {
        EXPECT_EQ(set_serial_speed(tty, refused), 0) << refused;
        EXPECT_EQ(output_speed(), static_cast<speed_t>(B9600)) << refused;
    }
    int not_a_tty = open("/dev/null", O_RDWR | O_CLOEXEC);
    // An open descriptor that is no terminal fails in the same way as an invalid one.
    EXPECT_EQ(set_serial_speed(not_a_tty, 9600), 0);
    EXPECT_EQ(set_serial_speed(-1, 9600), 0);

    // The console is standard input: a child's, made the terminal or not.
    auto console = [&](int fd, int baud) {
        // The child replaces its own standard input and leaves the test's alone. The speed belongs
        // to the terminal, not to the process, so the parent sees the change through tty. 9 marks
        // a failed dup2.
        return testsupport::run_in_child([&] { return dup2(fd, 0) == 0 ? set_console_speed(baud) : 9; }, 10s);
    };
    EXPECT_EQ(console(tty, 57600), 1);
    EXPECT_EQ(output_speed(), static_cast<speed_t>(B57600));
    // An unsupported number is no failure of the console: 1, nothing changed.
    for (int unsupported : {300, 230400}) {
        EXPECT_EQ(console(tty, unsupported), 1) << unsupported;
        EXPECT_EQ(output_speed(), static_cast<speed_t>(B57600)) << unsupported;
    }
    EXPECT_EQ(console(not_a_tty, 57600), 0);
    // An unsupported speed still gives 0 here, so the 1 above depends on the console being a
    // terminal.
    EXPECT_EQ(console(not_a_tty, 300), 0);
    close(not_a_tty);
    close(tty);
    close(master);
}

TEST(FileLocks, AnotherProcessSeesAndRespectsTheLock) {
    const char* path = "/tmp/locked";
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The other process's view: 1 when it could lock, +2 when it sees a lock.
    auto other = [path] {
        return testsupport::run_in_child(
            [path] {
                int own = open(path, O_RDWR | O_CLOEXEC);
                // The two calls may run in either order, since a process does not see its own
                // lock: a free file gives 1 + 0, one held by the test 0 + 2. The child's lock ends
                // with the child, so the test can lock the file afterwards.
                return lock_file(own) + 2 * is_file_locked(own);
            },
            10s);
    };
    EXPECT_EQ(other(), 1) << "no lock yet";
    ASSERT_EQ(lock_file(fd), 1);
    EXPECT_EQ(is_file_locked(fd), 0) << "a process never sees its own lock";
    EXPECT_EQ(other(), 2);
    // The lock must be gone while the descriptor is still open, so the next view of the file tests
    // unlock_file and not the effect of close.
    ASSERT_EQ(unlock_file(fd), 1);
    EXPECT_EQ(other(), 1);
    EXPECT_EQ(lock_file(-1), 0);
    EXPECT_EQ(unlock_file(-1), 0);
    EXPECT_EQ(is_file_locked(-1), 0);
    close(fd);
}

// Lines as the kernel writes them: bus and function, the vendor and device
// ID field, the interrupt, then base addresses.
std::string pci_line(const std::string& id, const std::string& bars) {
    return "0000\t" + id + "\t0\t" + bars + "\n";
}

TEST(PciDevices, MatchesTheIdFieldOfWholeLinesOnly) {
    // The first line is longer than 128 bytes and carries "10ec" and
    // "dead" in a base address field, across the 128th byte.
    std::string long_bars = std::string(110, 'f') + "\t0000000010ec8139\tdead1234";
    std::string devices = pci_line("80861237", long_bars) + pci_line("12ab34cd", "fe000000") +
                          pci_line("12ab0001", "fe100000") + pci_line("10ec8139", "0000c001");
    ASSERT_GT(pci_line("80861237", long_bars).size(), 128u);
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt")) << "the guard: the fixture's mount is the test's own";
    testsupport::FileFixture fixture("/proc/bus/pci/devices", devices);
    ASSERT_TRUE(fixture.ok());
    struct Case {
        const char* pattern;
        int found;
        uint16_t vendor, device;
    };
    const Case cases[] = {
        {"12AB34CD", 1, 0x12ab, 0x34cd},  // case is ignored
        {"12ab", 1, 0x12ab, 0x34cd},      // a vendor: its first device
        {"10EC", 1, 0x10ec, 0x8139},      // not the base address of the first line
        {"8086", 1, 0x8086, 0x1237},
        {"dead", 0, 0, 0},                // only in a base address field
        {"34cd", 0, 0, 0},                // the middle of an ID field
        {"0000", 0, 0, 0},                // the first field
        {"12ab34cd0", 0, 0, 0},
        {"", 0, 0, 0},
        {"12 a", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 0x5555 occurs in none of the IDs, so it shows that a failed search leaves both results
        // as they were.
        uint16_t vendor = 0x5555, device = 0x5555;
        EXPECT_EQ(find_pci_device(c.pattern, &vendor, &device), c.found) << c.pattern;
        EXPECT_EQ(vendor, c.found ? c.vendor : 0x5555) << c.pattern;
        EXPECT_EQ(device, c.found ? c.device : 0x5555) << c.pattern;
    }
}

// The shadow entry of a user in the private /etc, or "".
std::string shadow_entry(const std::string& user) {
    std::ifstream in("/etc/shadow");
    for (std::string line; std::getline(in, line);) {
        // The colon belongs to the comparison. Without it a user "hx" would match the line of
        // "hxuser".
        if (line.rfind(user + ":", 0) == 0) return line;
    }
    return "";
}

// Takes the text between the first and the second colon: "hxuser:!:19000" gives "!".
std::string hash_of(const std::string& entry) {
    size_t start = entry.find(':') + 1;
    return entry.substr(start, entry.find(':', start) - start);
}

bool append(const char* path, const std::string& line) {
    // Append mode keeps the entries already in the copy, root's among them.
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
    return static_cast<bool>(out);
}

class Password : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp also skips the test body, so nothing is written before both
        // guards have passed.
        ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt")) << "the guard: the overlay is the test's own";
        etc = std::make_unique<testsupport::PrivateEtc>();
        ASSERT_TRUE(etc->ok());
        ASSERT_TRUE(testsupport::etc_differs_from_machine()) << "the guard: /etc is the test's own copy";
        ASSERT_TRUE(append("/etc/passwd", "hxuser:x:4242:4242::/nonexistent:/usr/sbin/nologin"));
        // "!" is no hash of any password, so the account starts locked and a change is easy to
        // recognise.
        ASSERT_TRUE(append("/etc/shadow", "hxuser:!:19000:0:99999:7:::"));
        // Kept for comparison, because a call that acts on the wrong account would most likely hit
        // the one of the caller, root.
        root_before = shadow_entry("root");
        ASSERT_FALSE(root_before.empty());
    }
    // Held by pointer so that the copy is made after the mount namespace was checked, not when the
    // fixture object is built.
    std::unique_ptr<testsupport::PrivateEtc> etc;
    std::string root_before;
};

TEST_F(Password, ChangesTheUsersHash) {
    ASSERT_EQ(change_password("hxuser", "Quiet-Harbour-42"), 1);
    std::string hash = hash_of(shadow_entry("hxuser"));
    ASSERT_NE(hash, "!");
#ifdef HAVE_CRYPT
    // A stored hash carries its method and salt. Passed as the setting, it makes crypt repeat the
    // same calculation, and the right password gives the same text again.
    const char* checked = crypt("Quiet-Harbour-42", hash.c_str());
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(hash, checked);
    // crypt returns a static buffer that this second call overwrites, so the first result has to
    // be compared before it.
    const char* wrong = crypt("Quiet-Harbour-43", hash.c_str());
    EXPECT_TRUE(wrong == nullptr || hash != wrong);
#endif
    EXPECT_EQ(shadow_entry("root"), root_before);
}

TEST_F(Password, RefusesNamesThatPasswdWouldReadAsOptionsOrThatBreakLines) {
    // A leading "-" would be read as an option, a colon separates the fields of the account files,
    // and a line break would end the entry early.
    for (const char* user : {"-d", "-", "--delete", "", "root:", "hx:user", "hxuser\n", "a\rb"}) {
        EXPECT_EQ(change_password(user, "Quiet-Harbour-42"), 0) << user;
    }
    // passwd reads the password from its input line by line, so a line break inside would split it
    // into two answers.
    EXPECT_EQ(change_password("hxuser", "two\nlines"), 0);
    EXPECT_EQ(change_password("hxuser", "two\rlines"), 0);
    // This name is well formed, so the 0 reports that the change itself failed for an unknown
    // user.
    EXPECT_EQ(change_password("nosuchuser", "Quiet-Harbour-42"), 0);
    EXPECT_EQ(shadow_entry("root"), root_before) << "root's password is still there";
    EXPECT_EQ(hash_of(shadow_entry("hxuser")), "!");
}

TEST(PasswordPipe, APasswdThatEndedCannotKillTheCaller) {
    testsupport::StubPrograms stubs;
    // The stub closes its standard input before it ends, so there is no reader for the rest of the
    // password.
    ASSERT_TRUE(stubs.add("passwd", "exec 0<&-\nexit 0"));
    // More than any socket buffer holds: the writer must meet the closed end.
    const std::string huge(4 << 20, 'p');
    int code = testsupport::run_in_child(
        [&] {
            stubs.put_first_in_path();
            return change_password("hxuser", huge.c_str());
        },
        30s);
    EXPECT_EQ(code, 0) << "failed, but alive (1000 + signal when killed)";
}

TEST(HostName, SetsNamesOf1To25CharactersInItsOwnNamespace) {
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("uts")) << "the guard: the host name is the test's own";
    testsupport::capture_log(kLog);
    const std::string longest(kHostNameMax, 'h');
    ASSERT_EQ(set_host_name(longest.c_str()), 1);
    char name[64] = "";
    gethostname(name, sizeof name);
    EXPECT_EQ(std::string(name), longest);
    // One character above the limit is refused. The name is read again below to show that it was
    // neither cut to fit nor emptied.
    EXPECT_EQ(set_host_name(std::string(kHostNameMax + 1, 'x').c_str()), 0);
    EXPECT_EQ(set_host_name(""), 0);
    gethostname(name, sizeof name);
    EXPECT_EQ(std::string(name), longest);
    EXPECT_EQ(read_whole_file(kLog), "") << "refusals are silent";
}

// Drops CAP_SYS_ADMIN from the calling process's effective set.
bool drop_sys_admin() {
    // Version 3 describes 64 capabilities in two blocks of 32 bits, hence the array of two.
    // Process ID 0 means the caller.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_SYS_ADMIN is number 21, so this clears bit 21 of block 0. The sets are read first so
    // that the other capabilities keep their values.
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(HostName, LogsTheKernelsRefusal) {
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("uts"));
    testsupport::capture_log(kLog);
    // The name is valid, so the refusal must come from the kernel, which asks for CAP_SYS_ADMIN.
    // The child gives up the capability, so later tests still have it, and 9 shows that dropping
    // it failed.
    int code = testsupport::run_in_child([] { return drop_sys_admin() ? set_host_name("refused") : 9; }, 10s);
    EXPECT_EQ(code, 0);
    std::string log = read_whole_file(kLog);
    EXPECT_NE(log.find("sethostname : "), std::string::npos) << log;
    EXPECT_NE(log.find(std::strerror(EPERM)), std::string::npos) << log;
}

TEST(Inotify, WatchesAPathOnceItExists) {
    int fd = -1;
    ASSERT_EQ(inotify_open(&fd), 1);
    ASSERT_GE(fd, 0);
    const char* path = "/tmp/watched";
    // The path does not exist when the watch is requested. The thread creates it 300 ms later, so
    // the call has to keep trying until then.
    std::thread creator([path] {
        std::this_thread::sleep_for(300ms);
        std::ofstream(path) << "made";
    });
    int watch = -1;
    EXPECT_EQ(watch_file_writes(fd, path, &watch), 1);
    // Joined before the next write, so the two threads do not write the file at the same time.
    creator.join();
    EXPECT_GE(watch, 0);
    std::ofstream(path) << "written";
    // The bytes are read as inotify_event below, so the buffer needs the alignment of that type.
    alignas(inotify_event) char events[4096];
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pollfd p{fd, POLLIN, 0};
            // A timeout of 0 makes poll a mere look. The read after it cannot block, as an event
            // is known to be waiting.
            return poll(&p, 1, 0) == 1;
        },
        5s));
    ASSERT_GT(read(fd, events, sizeof events), 0);
    const auto* event = reinterpret_cast<const inotify_event*>(events);
    EXPECT_EQ(event->wd, watch);
    EXPECT_TRUE(event->mask & IN_CLOSE_WRITE);
    close(fd);
}

TEST(Inotify, GivesUpOnFailuresOtherThanAMissingPath) {
    std::ofstream("/tmp/plain") << "x";
    int fd = -1;
    ASSERT_EQ(inotify_open(&fd), 1);
    // A faulty wait would never end; the child is killed after the timeout.
    auto watch = [](int inotify, const char* path) {
        return testsupport::run_in_child(
            [=] {
                int w = -1;
                return watch_file_writes(inotify, path, &w);
            },
            10s);
    };
    EXPECT_EQ(watch(-1, "/tmp/plain"), 0) << "no inotify instance";
    // The path runs through a plain file, which gives ENOTDIR and not ENOENT. Waiting could not
    // help here, so the call has to return.
    EXPECT_EQ(watch(fd, "/tmp/plain/below"), 0) << "a file is no directory";
    // The same instance accepts an existing path, so the refusal above was due to the path and not
    // to fd.
    EXPECT_EQ(watch(fd, "/tmp/plain"), 1);
    close(fd);
}

TEST(Uptime, WholeSecondsOfTheFirstNumber) {
    ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt")) << "the guard: the fixtures' mounts are the test's own";
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    int32_t real = get_uptime_sec();
    // sysinfo was asked first, so the value should be no smaller. The margins allow for different
    // rounding and a short delay between the two calls.
    EXPECT_GE(real, info.uptime - 1);
    EXPECT_LE(real, info.uptime + 2);
    {
        // The braces end this replacement before the next one covers the same file.
        testsupport::FileFixture fixture("/proc/uptime", "12345.67 890.12\n");
        ASSERT_TRUE(fixture.ok());
        // The fraction is cut off, not rounded: 12345.67 gives 12345.
        EXPECT_EQ(get_uptime_sec(), 12345);
    }
    testsupport::capture_log(kLog);
    {
        testsupport::FileFixture fixture("/proc/uptime", "");
        ASSERT_TRUE(fixture.ok());
        // An empty file gives 0 and a log line, so a caller cannot tell this failure from a fresh
        // start by the number alone.
        EXPECT_EQ(get_uptime_sec(), 0);
    }
    EXPECT_NE(read_whole_file(kLog).find("fail to read /proc/uptime\n"), std::string::npos);
}

TEST(Uptime, LeavesTheCallersTokenizerAlone) {
    // An array and not a literal, because strtok writes zeros into the text.
    char text[] = "a b c";
    ASSERT_STREQ(std::strtok(text, " "), "a");
    EXPECT_GT(get_uptime_sec(), 0);
    // strtok keeps its position in hidden state shared by all its callers. If get_uptime_sec used
    // it, this call would go on in the text of /proc/uptime or find nothing instead of giving "b".
    const char* next = std::strtok(nullptr, " ");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "b");
}

}  // namespace
