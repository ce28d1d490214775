// System queries and settings. Locks must describe files beyond 2 GiB on
// the 32-bit boards as well, so offsets are 64-bit here.
#define _FILE_OFFSET_BITS 64

#include "sysquery.h"

#include "clock.h"
#include "ctlfile.h"
#include "log.h"
#include "process.h"
#include "textnum.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

static_assert(sizeof(off_t) == 8, "lock descriptions must reach beyond 2 GiB on every build");

namespace {

struct SerialSpeed {
    int baud;
    speed_t constant;
};
constexpr std::array<SerialSpeed, 8> kSerialSpeeds{{{1200, B1200},
                                                    {2400, B2400},
                                                    {4800, B4800},
                                                    {9600, B9600},
                                                    {19200, B19200},
                                                    {38400, B38400},
                                                    {57600, B57600},
                                                    {115200, B115200}}};

constexpr const char* kIgmpTable = "/proc/net/igmp";
constexpr const char* kPciDevices = "/proc/bus/pci/devices";
constexpr const char* kUptime = "/proc/uptime";
constexpr int kIgmpGroupDigits = 8;
constexpr int kPciIdDigits = 8;
constexpr int64_t kNanosPerSecond = 1000000000;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of exactly `digits` hex digits; 0 when text is anything else.
int parse_hex_field(const char* text, int length, int digits, uint32_t* value) {
    if (length != digits) return 0;
    uint32_t v = 0;
    for (int i = 0; i < length; ++i) {
        int d = hex_digit_value(text[i]);
        if (d < 0) return 0;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return 1;
}

int open_for_scan(const char* path) { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }

struct GroupSearch {
    uint32_t group_net;
    int found = 0;
};

// Group lines are indented under their device line and begin with the
// group as the kernel holds it, printed as eight hex digits.
int match_igmp_group(const ScannedWord& word, void* context) {
    auto& search = *static_cast<GroupSearch*>(context);
    uint32_t group = 0;
    if (!word.indented || word.column != 0 || !parse_hex_field(word.text, word.length, kIgmpGroupDigits, &group))
        return 1;
    if (group != search.group_net) return 1;
    search.found = 1;
    return 0;
}

struct PciSearch {
    char pattern[kPciIdDigits + 1];
    int pattern_length;
    uint32_t id = 0;
    int found = 0;
};

// The second field of each line holds vendor and device ID as eight hex
// digits, vendor first; the pattern must begin it.
int match_pci_id(const ScannedWord& word, void* context) {
    auto& search = *static_cast<PciSearch*>(context);
    uint32_t id = 0;
    if (word.column != 1 || !parse_hex_field(word.text, word.length, kPciIdDigits, &id)) return 1;
    for (int i = 0; i < search.pattern_length; ++i) {
        if (hex_digit_value(word.text[i]) != hex_digit_value(search.pattern[i])) return 1;
    }
    search.id = id;
    search.found = 1;
    return 0;
}

int valid_pci_pattern(const char* pattern) {
    size_t length = std::strlen(pattern);
    if (length == 0 || length > static_cast<size_t>(kPciIdDigits)) return 0;
    for (size_t i = 0; i < length; ++i) {
        if (hex_digit_value(pattern[i]) < 0) return 0;
    }
    return 1;
}

int has_line_end(const char* text) { return std::strpbrk(text, "\r\n") != nullptr ? 1 : 0; }

int valid_user_name(const char* user) {
    if (user[0] == '\0' || user[0] == '-') return 0;
    return std::strpbrk(user, ":\r\n") == nullptr ? 1 : 0;
}

// Sends all of the pieces; the peer may have ended, which must cost the
// caller a failed result and never a SIGPIPE.
int send_all(int fd, const char* const* pieces, int count) {
    for (int i = 0; i < count; ++i) {
        const char* at = pieces[i];
        size_t left = std::strlen(at);
        while (left > 0) {
            ssize_t n = send(fd, at, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            at += n;
            left -= static_cast<size_t>(n);
        }
    }
    return 1;
}

int run_passwd(const char* user, const char* password) {
    // A socket rather than a pipe, so the writes can refuse SIGPIPE.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const char* argv[] = {"passwd", user, nullptr};
    ProgramStart start{"passwd", argv, true};
    start.stdin_fd = ends[1];
    start.stdout_fd = null_out;
    start.stderr_fd = null_out;
    // Kept: a reap_children(-1) elsewhere must not turn a changed password
    // into a reported failure.
    KeptProgram kept;
    int started = null_out >= 0 ? start_kept_program(start, &kept) : 0;
    close(ends[1]);
    if (null_out >= 0) close(null_out);
    if (started == 0) {
        close(ends[0]);
        return 0;
    }
    const char* lines[] = {password, "\n", password, "\n"};
    int sent = send_all(ends[0], lines, 4);
    close(ends[0]);
    int code = exit_code_of(wait_kept_program(&kept));
    return (sent == 1 && code == 0) ? 1 : 0;
}

// Probe addresses and interface names become arguments of arping and
// ping; one that begins with '-' would become an option.
int valid_probe_word(const char* word) { return word != nullptr && word[0] != '\0' && word[0] != '-'; }

// Runs the probe and reads the number that follows marker in its output.
// 1 when the marker was found; *replies and *status are then set.
int run_probe(const char* const* argv, const char* marker, int* replies, int* status) {
    char output[kProbeOutputBuffer];
    capture_program_output(argv, status, sizeof output, output);
    const char* at = std::strstr(output, marker);
    if (at == nullptr) return 0;
    *replies = std::atoi(at + std::strlen(marker));
    return 1;
}

int probe_any_reply(const char* const* argv, const char* marker) {
    int replies = 0, status = -1;
    return (run_probe(argv, marker, &replies, &status) && replies != 0) ? 1 : 0;
}

int probe_strict(const char* const* argv, const char* marker) {
    int replies = 0, status = -1;
    if (!run_probe(argv, marker, &replies, &status)) return 0;
    return (status == 0 && (replies == 1 || replies == 2)) ? 1 : 0;
}

}  // namespace

int is_mcastaddr_in_igmp_table(uint32_t group_net) {
    if (is_multicast_addr(group_net) == 0) return 0;
    int fd = open_for_scan(kIgmpTable);
    if (fd < 0) return 0;
    GroupSearch search{group_net};
    scan_words(fd, match_igmp_group, &search);
    close(fd);
    return search.found;
}

void get_elapsed_ticks(uint32_t units_per_second, uint64_t* ticks) {
    // Set once, by whichever thread calls first.
    static const int64_t epoch = monotonic_nsec();
    const uint64_t elapsed = static_cast<uint64_t>(monotonic_nsec() - epoch);
    const uint64_t seconds = elapsed / kNanosPerSecond;
    const uint64_t rest = elapsed % kNanosPerSecond;
    // rest * units stays below 1e9 * 2^32, well inside 64 bits.
    *ticks = seconds * units_per_second + rest * units_per_second / kNanosPerSecond;
}

namespace {

enum class SpeedResult { set, unsupported, terminal_failed };

SpeedResult apply_output_speed(int fd, int baud) {
    struct termios attributes {};
    if (tcgetattr(fd, &attributes) != 0) return SpeedResult::terminal_failed;
    for (const SerialSpeed& speed : kSerialSpeeds) {
        if (speed.baud != baud) continue;
        if (cfsetospeed(&attributes, speed.constant) != 0) return SpeedResult::terminal_failed;
        return tcsetattr(fd, TCSANOW, &attributes) == 0 ? SpeedResult::set : SpeedResult::terminal_failed;
    }
    return SpeedResult::unsupported;
}

}  // namespace

int set_serial_speed(int fd, int baud) { return apply_output_speed(fd, baud) == SpeedResult::set ? 1 : 0; }

// An unsupported number changes nothing and is no failure of the console.
int set_console_speed(int baud) {
    return apply_output_speed(STDIN_FILENO, baud) == SpeedResult::terminal_failed ? 0 : 1;
}

static struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long the file grows
    return lock;
}

int lock_file(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    return fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
}

int unlock_file(int fd) {
    struct flock lock = whole_file(F_UNLCK);
    return fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
}

int is_file_locked(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) != 0) return 0;
    return lock.l_type == F_WRLCK ? 1 : 0;
}

int find_pci_device(const char* pattern, uint16_t* vendor, uint16_t* device) {
    if (pattern == nullptr || valid_pci_pattern(pattern) == 0) return 0;
    int fd = open_for_scan(kPciDevices);
    if (fd < 0) return 0;
    PciSearch search{};
    copy_bounded(search.pattern, pattern, sizeof search.pattern);
    search.pattern_length = static_cast<int>(std::strlen(search.pattern));
    scan_words(fd, match_pci_id, &search);
    close(fd);
    if (search.found == 0) return 0;
    *vendor = static_cast<uint16_t>(search.id >> 16);
    *device = static_cast<uint16_t>(search.id & 0xFFFF);
    return 1;
}

int change_password(const char* user, const char* password) {
    if (user == nullptr || password == nullptr) return 0;
    // "-d" would be passwd's option to delete the password; ':' and line
    // ends would break the account files' lines; a line end in the
    // password would answer the confirmation prompt with something else.
    if (valid_user_name(user) == 0 || has_line_end(password)) return 0;
    return run_passwd(user, password);
}

int set_host_name(const char* name) {
    if (name == nullptr) return 0;
    size_t length = strnlen(name, kHostNameMax + 1);
    if (length == 0 || length > static_cast<size_t>(kHostNameMax)) return 0;
    if (sethostname(name, length) != 0) {
        log_errno("sethostname : ");
        return 0;
    }
    return 1;
}

int inotify_open(int* fd) {
    int instance = inotify_init1(IN_CLOEXEC);
    if (instance < 0) return 0;
    *fd = instance;
    return 1;
}

int watch_file_writes(int inotify_fd, const char* path, int* watch) {
    if (path == nullptr) return 0;
    for (;;) {
        int wd = inotify_add_watch(inotify_fd, path, IN_CLOSE_WRITE);
        if (wd >= 0) {
            *watch = wd;
            return 1;
        }
        // Only a path that does not exist yet is worth waiting for; any
        // other failure would repeat for ever.
        if (errno != ENOENT) return 0;
        sleep_sec(1);
    }
}

int32_t get_uptime_sec() {
    char line[kLineBuffer];
    if (read_first_line(kUptime, line) == 0) {
        log_printf("fail to read %s\n", kUptime);
        return 0;
    }
    // strtoll keeps no state between calls, unlike the tokenizer.
    long long seconds = std::strtoll(line, nullptr, 10);
    if (seconds < 0) return 0;
    return seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
}

int arping_on_interface(const char* interface_name, const char* address) {
    if (!valid_probe_word(interface_name) || !valid_probe_word(address)) return 0;
    const char* argv[] = {"arping", "-c", "1", "-I", interface_name, address, nullptr};
    return probe_any_reply(argv, "Received ");
}

int arping_host_strict(const char* address) {
    if (!valid_probe_word(address)) return 0;
    const char* argv[] = {"arping", "-c", "1", address, nullptr};
    return probe_strict(argv, "Received ");
}

int ping_host(const char* address) {
    if (!valid_probe_word(address)) return 0;
    const char* argv[] = {"ping", "-c", "1", "-w", "1", address, nullptr};
    return probe_any_reply(argv, "transmitted, ");
}

int ping_host_strict(const char* address) {
    if (!valid_probe_word(address)) return 0;
    const char* argv[] = {"ping", "-c", "1", "-w", "1", address, nullptr};
    return probe_strict(argv, "transmitted, ");
}

gid_t group_id_of(const char* name) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[1024];
    if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return gid_t(-1);
    return found->gr_gid;
}
