// boxctl: the box manager's side of the control files and of mailbox 6,
// for integrators, tests and the demo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boxctl_keys.h"
#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "mailbox.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxLine = kLineBuffer - 1;  // the programs read at most this much
constexpr int kHostLabelMax = 63;
constexpr int kAddressBytes = 16;
constexpr int kPollBudget = 100;  // about 60 ms per empty receive round

const char kUsage[] =
    "usage: boxctl COMMAND\n"
    "  set partner ADDRESS   partner box: IPv4 dotted quad or host name (/tmp/.partner_ip)\n"
    "  set port PORT         TCP port of the link, 0..65535 (/tmp/.vhid_port)\n"
    "  set block on|off      block forwarding (/tmp/.vhid_block)\n"
    "  set filtering on|off  accept only the partner (/tmp/.vhid_filtering_rx);\n"
    "                        the feeder keeps filtering on until it restarts\n"
    "  clear partner|port|block|filtering\n"
    "                        remove the control file\n"
    "  show                  what the programs read from the control files now\n"
    "  watch [-n COUNT] [-t SECONDS]\n"
    "                        print each notification on mailbox 6; stop after COUNT\n"
    "                        notifications or SECONDS (status 1 if COUNT not reached)\n";

int usage_error(const char* what, const char* value) {
    if (value != nullptr) {
        std::fprintf(stderr, "boxctl: %s: '%s'\n", what, value);
    } else {
        std::fprintf(stderr, "boxctl: %s\n", what);
    }
    std::fputs(kUsage, stderr);
    std::fputs(kKeyUsage, stderr);
    return kExitUsage;
}

struct Setting {
    const char* name;
    const char* path;
};

constexpr Setting kSettings[] = {
    {"partner", kPartnerIpFile},
    {"port", kPortFile},
    {"block", kBlockFile},
    {"filtering", kFilteringFile},
};

const Setting* find_setting(const char* name) {
    for (const Setting& s : kSettings) {
        if (std::strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}

bool all_digits_and_dots(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
    }
    return true;
}

// A host name as resolvers accept it: dot-separated labels of letters,
// digits and hyphens, none empty, longer than 63 or starting or ending
// with a hyphen.
bool is_host_name(const char* text) {
    int label = 0;
    char previous = '.';
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > kHostLabelMax) return false;
        } else {
            return false;
        }
        previous = c;
    }
    return label > 0 && previous != '-';
}

// An address must survive the programs' 127-character read and be either
// a dotted quad or a plausible host name; all-numeric texts must be quads.
const char* address_problem(const char* text) {
    if (text[0] == '\0') return "empty address";
    if (std::strlen(text) > static_cast<size_t>(kMaxLine)) return "address longer than 127 characters";
    struct in_addr parsed {};
    if (all_digits_and_dots(text)) {
        return inet_pton(AF_INET, text, &parsed) == 1 ? nullptr : "not an IPv4 dotted quad";
    }
    return is_host_name(text) ? nullptr : "not an IPv4 address or host name";
}

// A port is plain decimal digits, 0..65535.
bool parse_port(const char* text, long* port) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 5) return false;
    for (size_t i = 0; i < length; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    *port = std::strtol(text, nullptr, 10);
    return *port <= 65535;
}

// 1 for on, 0 for off, -1 for anything else.
int parse_switch(const char* text) {
    if (strcasecmp(text, "on") == 0) return 1;
    if (strcasecmp(text, "off") == 0) return 0;
    return -1;
}

// Replaces the file in one step: the line goes to a temporary file beside
// it, which is then renamed over the old one, so a reader sees the old
// content or the new, never an empty or half-written file.
int replace_file(const char* path, const char* line) {
    char temp[256];
    std::snprintf(temp, sizeof temp, "%s.XXXXXX", path);
    int fd = mkstemp(temp);
    if (fd < 0) {
        std::fprintf(stderr, "boxctl: cannot create a file beside %s: %s\n", path, std::strerror(errno));
        return kExitFailed;
    }
    char text[kLineBuffer + 2];
    int length = std::snprintf(text, sizeof text, "%s\n", line);
    bool written = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(length)) == length;
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written || rename(temp, path) != 0) {
        if (written) err = errno;
        unlink(temp);
        std::fprintf(stderr, "boxctl: cannot write %s: %s\n", path, std::strerror(err));
        return kExitFailed;
    }
    return kExitOk;
}

int remove_file(const char* path) {
    if (unlink(path) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "boxctl: cannot remove %s: %s\n", path, std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

int set_switch(const Setting& setting, const char* value, const char* on_word) {
    int on = parse_switch(value);
    if (on < 0) return usage_error("expected on or off", value);
    return on ? replace_file(setting.path, on_word) : remove_file(setting.path);
}

int command_set(const char* name, const char* value) {
    const Setting* setting = find_setting(name);
    if (setting == nullptr) return usage_error("unknown setting", name);
    if (std::strcmp(name, "partner") == 0) {
        const char* problem = address_problem(value);
        if (problem != nullptr) return usage_error(problem, value);
        return replace_file(setting->path, value);
    }
    if (std::strcmp(name, "port") == 0) {
        long port = 0;
        if (!parse_port(value, &port)) return usage_error("port must be a number from 0 to 65535", value);
        char text[24];  // room for any long, though parse_port keeps it to 0..65535
        std::snprintf(text, sizeof text, "%ld", port);
        return replace_file(setting->path, text);
    }
    if (std::strcmp(name, "block") == 0) return set_switch(*setting, value, "stop");
    return set_switch(*setting, value, "On");
}

int command_clear(const char* name) {
    const Setting* setting = find_setting(name);
    if (setting == nullptr) return usage_error("unknown setting", name);
    return remove_file(setting->path);
}

// The control files as the programs read them at their next poll.
int command_show() {
    std::printf("blocked: %s\n", control_file_says(kBlockFile, "stop") ? "yes" : "no");
    char partner[kLineBuffer] = {};
    if (read_control_line(kPartnerIpFile, partner) && partner[0] != '\0') {
        std::printf("partner: %s\n", partner);
    } else {
        std::printf("partner: (none)\n");
    }
    int32_t port = 0;
    if (!read_control_number(kPortFile, &port)) {
        std::printf("port: (none)\n");
    } else if (port < 0 || port > 65535) {
        std::printf("port: %d (used as %u)\n", port, static_cast<unsigned>(port) & 0xFFFFu);
    } else {
        std::printf("port: %d\n", port);
    }
    std::printf("filtering: %s\n", control_file_says(kFilteringFile, "On") ? "on" : "off");
    return kExitOk;
}

// The address field is text padded with NULs; anything else is shown
// escaped so that a damaged field is visible as such.
void print_address(const uint8_t* field) {
    int length = 0;
    while (length < kAddressBytes && field[length] != 0) ++length;
    if (length == 0) {
        std::printf("(empty)");
        return;
    }
    for (int i = 0; i < length; ++i) {
        if (std::isprint(field[i])) {
            std::putchar(field[i]);
        } else {
            std::printf("\\x%02x", field[i]);
        }
    }
}

void print_notification(const uint8_t* text, int length) {
    char stamp[32];
    int64_t now = get_time_usec();
    time_t seconds = static_cast<time_t>(now / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s.%03d ", stamp, static_cast<int>(now % 1000000 / 1000));

    uint32_t command = 0;
    if (length >= 4) std::memcpy(&command, text, sizeof command);
    if (length == 4 + kAddressBytes && command == static_cast<uint32_t>(kCmdNotifyPartner)) {
        std::printf("command %u (partner notification) address ", command);
        print_address(text + 4);
    } else if (length == 4 + kAddressBytes + kNotifyKeyNameBytes && command == uint32_t(kCmdNotifyPartnerKey)) {
        std::printf("command %u (partner key) address ", command);
        print_address(text + 4);
        std::printf(" key ");
        print_address(text + 4 + kAddressBytes);
    } else {
        std::printf("command %u, %d bytes:", command, length);
        for (int i = 4; i < length; ++i) std::printf(" %02x", text[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
}

bool parse_count(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1) return false;
    *out = value;
    return true;
}

int command_watch(int argc, char** argv) {
    long count = 0;    // 0: no limit
    long seconds = 0;  // 0: no limit
    for (int i = 0; i < argc; ++i) {
        bool is_count = std::strcmp(argv[i], "-n") == 0;
        bool is_time = std::strcmp(argv[i], "-t") == 0;
        if (!is_count && !is_time) return usage_error("unknown watch option", argv[i]);
        if (i + 1 >= argc) return usage_error("option needs a value", argv[i]);
        long* target = is_count ? &count : &seconds;
        if (!parse_count(argv[++i], target)) return usage_error("expected a positive number", argv[i]);
    }

    int64_t deadline = seconds > 0 ? get_time_usec() + seconds * 1000000LL : 0;
    long seen = 0;
    uint8_t text[kMailboxTextMax];
    while (count == 0 || seen < count) {
        if (deadline != 0 && get_time_usec() >= deadline) break;
        int n = deadline != 0 ? mbx_recv_timeout(kPartnerMailbox, text, kPollBudget)
                              : mbx_recv(kPartnerMailbox, text);
        if (n > 0) {
            print_notification(text, n);
            ++seen;
        } else if (n < 0 && errno != ENOMSG && errno != EINTR) {
            std::fprintf(stderr, "boxctl: cannot read mailbox %d: %s\n", kPartnerMailbox, std::strerror(errno));
            return kExitFailed;
        }
    }
    if (count != 0 && seen < count) {
        std::fprintf(stderr, "boxctl: timed out after %ld of %ld notifications\n", seen, count);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("missing command", nullptr);
    const char* command = argv[1];
    if (std::strcmp(command, "-h") == 0 || std::strcmp(command, "--help") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(kUsage, stdout);
        std::fputs(kKeyUsage, stdout);
        return kExitOk;
    }
    if (std::strcmp(command, "set") == 0) {
        if (argc != 4) return usage_error("set takes a setting and a value", nullptr);
        return command_set(argv[2], argv[3]);
    }
    if (std::strcmp(command, "clear") == 0) {
        if (argc != 3) return usage_error("clear takes a setting", nullptr);
        return command_clear(argv[2]);
    }
    if (std::strcmp(command, "show") == 0) {
        if (argc != 2) return usage_error("show takes no arguments", nullptr);
        return command_show();
    }
    if (std::strcmp(command, "watch") == 0) return command_watch(argc - 2, argv + 2);
    if (std::strcmp(command, "key") == 0) return command_key(argc - 2, argv + 2);
    return usage_error("unknown command", command);
}
