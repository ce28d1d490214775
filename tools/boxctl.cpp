// boxctl: the box manager's side of the control files and of mailbox 6,
// for integrators, tests and the demo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "boxctl_keys.h"
#include "boxctl_status.h"
#include "clock.h"
#include "control.h"
#include "ctlfile.h"
#include "filecontent.h"
#include "mailbox.h"
#include "settings.h"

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
    "  set link plain|secure without a key, plain speaks the plain protocol (frames in\n"
    "                        clear, anyone on the network may type); secure (the\n"
    "                        default) makes no link; kept only, read at the\n"
    "                        programs' start\n"
    "  clear partner|port|block|filtering|link\n"
    "                        remove the control file\n"
    "                        (set and clear also keep the setting in\n"
    "                        /etc/evtunnel-hostfeed/settings)\n"
    "  restore               write the kept settings to the control files\n"
    "                        (done at every boot, before the programs start)\n"
    "  show                  what the programs read from the control files now,\n"
    "                        and the kept setting where it differs\n"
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
    std::fputs(kStatusUsage, stderr);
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
    // No control file: nothing in /tmp may turn the plain protocol on.
    {kLinkSetting, nullptr},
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

// Replaces the file in one step, so a reader sees the old content or the
// new, never an empty or half-written file.
int replace_file(const char* path, const char* text, mode_t mode) {
    if (replace_file_atomically(path, text, static_cast<uint32_t>(std::strlen(text)), mode,
                                static_cast<unsigned>(-1)))
        return kExitOk;
    std::fprintf(stderr, "boxctl: cannot write %s: %s\n", path, std::strerror(errno));
    return kExitFailed;
}

int remove_file(const char* path) {
    if (unlink(path) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "boxctl: cannot remove %s: %s\n", path, std::strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

// What a valid value puts in its control file: a line, or no file at all
// (a switch turned off).
struct ControlLine {
    bool remove = false;
    char text[kLineBuffer + 1] = {};
};

// nullptr and the control line when the setting takes value; otherwise
// what is wrong with it.
const char* control_line_for(const Setting& setting, const char* value, ControlLine* line) {
    if (std::strcmp(setting.name, "partner") == 0) {
        const char* problem = address_problem(value);
        if (problem == nullptr) std::snprintf(line->text, sizeof line->text, "%s\n", value);
        return problem;
    }
    if (std::strcmp(setting.name, "port") == 0) {
        long port = 0;
        if (!parse_port(value, &port)) return "port must be a number from 0 to 65535";
        std::snprintf(line->text, sizeof line->text, "%ld\n", port);
        return nullptr;
    }
    if (setting.path == nullptr) {
        if (std::strcmp(value, kLinkPlain) != 0 && std::strcmp(value, kLinkSecure) != 0) return "expected plain or secure";
        return nullptr;
    }
    int on = parse_switch(value);
    if (on < 0) return "expected on or off";
    line->remove = on == 0;
    std::snprintf(line->text, sizeof line->text, "%s\n", std::strcmp(setting.name, "block") == 0 ? "stop" : "On");
    return nullptr;
}

int write_control_line(const Setting& setting, const ControlLine& line) {
    if (setting.path == nullptr) return kExitOk;
    return line.remove ? remove_file(setting.path) : replace_file(setting.path, line.text, 0644);
}

// The settings kept across reboots: "name=value" lines, in the words
// `boxctl set` takes, which an integrator may also edit by hand. Only
// settings that are set have a line.
constexpr size_t kSettingCount = std::size(kSettings);

struct KeptSettings {
    bool present[kSettingCount] = {};
    char value[kSettingCount][kLineBuffer] = {};
};

// One line of the kept file into kept; the problem when it is not a
// valid "name=value" of a setting not seen yet.
const char* take_kept_line(const char* name, const char* value, void* context) {
    auto* kept = static_cast<KeptSettings*>(context);
    const Setting* setting = find_setting(name);
    if (setting == nullptr) return "unknown setting";
    auto index = static_cast<size_t>(setting - kSettings);
    if (kept->present[index]) return "setting given twice";
    ControlLine checked;
    const char* problem = control_line_for(*setting, value, &checked);
    if (problem != nullptr) return problem;
    kept->present[index] = true;
    copy_bounded(kept->value[index], value, kLineBuffer);
    return nullptr;
}

// Reads the kept file whole before anything uses it, so a bad line
// anywhere changes nothing: 1, or 0 with the reason on standard error.
int read_kept(KeptSettings* kept) {
    *kept = KeptSettings{};
    SettingsProblem problem;
    if (read_settings_file(kSettingsFile, take_kept_line, kept, &problem)) return 1;
    if (problem.line > 0) {
        std::fprintf(stderr, "boxctl: %s: line %d: %s; the kept settings are not used\n", kSettingsFile, problem.line,
                     problem.what);
    } else {
        std::fprintf(stderr, "boxctl: %s: %s; the kept settings are not used\n", kSettingsFile, problem.what);
    }
    *kept = KeptSettings{};
    return 0;
}

int write_kept(const KeptSettings& kept) {
    if (mkdir(kSettingsDirectory, 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "boxctl: cannot create %s: %s\n", kSettingsDirectory, std::strerror(errno));
        return kExitFailed;
    }
    char text[kSettingsFileMax];
    int used = std::snprintf(text, sizeof text,
                             "# Kept by boxctl set and clear (name=value, as boxctl set takes them);\n"
                             "# written to the control files at every boot, before the programs start.\n");
    for (size_t i = 0; i < kSettingCount; ++i) {
        if (!kept.present[i]) continue;
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s=%s\n", kSettings[i].name,
                              kept.value[i]);
    }
    return replace_file(kSettingsFile, text, 0600);
}

// Keeps value (nullptr: nothing) for the setting beside the others kept.
int keep_setting(KeptSettings* kept, const Setting& setting, const char* value) {
    auto index = static_cast<size_t>(&setting - kSettings);
    kept->present[index] = value != nullptr;
    if (value != nullptr) copy_bounded(kept->value[index], value, kLineBuffer);
    return write_kept(*kept);
}

// The control file first, for the programs' next poll; then the kept
// setting, which only a reboot reads. A kept file that is refused stops
// both, so that the two never tell different stories unnoticed.
int command_set(const char* name, const char* value) {
    const Setting* setting = find_setting(name);
    if (setting == nullptr) return usage_error("unknown setting", name);
    ControlLine line;
    const char* problem = control_line_for(*setting, value, &line);
    if (problem != nullptr) return usage_error(problem, value);
    KeptSettings kept;
    if (!read_kept(&kept)) return kExitFailed;
    int status = write_control_line(*setting, line);
    if (status != kExitOk) return status;
    return keep_setting(&kept, *setting, line.remove ? nullptr : value);
}

int command_clear(const char* name) {
    const Setting* setting = find_setting(name);
    if (setting == nullptr) return usage_error("unknown setting", name);
    KeptSettings kept;
    if (!read_kept(&kept)) return kExitFailed;
    int status = setting->path != nullptr ? remove_file(setting->path) : kExitOk;
    if (status != kExitOk) return status;
    return keep_setting(&kept, *setting, nullptr);
}

// Settings not kept are left as they are: at boot their files are gone
// anyway, and a box manager's own files are not ours to remove.
int command_restore() {
    KeptSettings kept;
    if (!read_kept(&kept)) return kExitFailed;
    int status = kExitOk;
    int restored = 0;
    for (size_t i = 0; i < kSettingCount; ++i) {
        if (!kept.present[i] || kSettings[i].path == nullptr) continue;
        ControlLine line;
        control_line_for(kSettings[i], kept.value[i], &line);
        if (write_control_line(kSettings[i], line) == kExitOk) {
            std::printf("boxctl: %s %s\n", kSettings[i].name, kept.value[i]);
            ++restored;
        } else {
            status = kExitFailed;
        }
    }
    std::printf("boxctl: %d kept setting(s) restored from %s\n", restored, kSettingsFile);
    return status;
}

// Each setting in the words show prints, as the programs take it from its
// control file or as its kept value would make them take it.
struct ShownSettings {
    char text[kSettingCount][kLineBuffer + 32] = {};
};

void describe_switch(char* out, bool on, const char* on_word, const char* off_word) {
    std::snprintf(out, kLineBuffer + 32, "%s", on ? on_word : off_word);
}

void describe_port(char* out, bool present, int32_t port) {
    if (!present) {
        std::snprintf(out, kLineBuffer + 32, "(none)");
    } else if (port < 0 || port > 65535) {
        std::snprintf(out, kLineBuffer + 32, "%d (used as %u)", port, static_cast<unsigned>(port) & 0xFFFFu);
    } else {
        std::snprintf(out, kLineBuffer + 32, "%d", port);
    }
}

void describe_partner(char* out, const char* partner) {
    std::snprintf(out, kLineBuffer + 32, "%s", partner[0] != '\0' ? partner : "(none)");
}

ShownSettings shown_from_control_files() {
    ShownSettings shown;
    describe_partner(shown.text[0], "");
    char partner[kLineBuffer] = {};
    if (read_control_line(kPartnerIpFile, partner)) describe_partner(shown.text[0], partner);
    int32_t port = 0;
    bool has_port = read_control_number(kPortFile, &port) != 0;
    describe_port(shown.text[1], has_port, port);
    describe_switch(shown.text[2], control_file_says(kBlockFile, "stop"), "yes", "no");
    describe_switch(shown.text[3], control_file_says(kFilteringFile, "On"), "on", "off");
    return shown;
}

ShownSettings shown_from_kept(const KeptSettings& kept) {
    ShownSettings shown;
    describe_partner(shown.text[0], kept.present[0] ? kept.value[0] : "");
    long port = 0;
    bool has_port = kept.present[1] && parse_port(kept.value[1], &port);
    describe_port(shown.text[1], has_port, static_cast<int32_t>(port));
    describe_switch(shown.text[2], kept.present[2] && parse_switch(kept.value[2]) == 1, "yes", "no");
    describe_switch(shown.text[3], kept.present[3] && parse_switch(kept.value[3]) == 1, "on", "off");
    return shown;
}

// The control files as the programs read them at their next poll, each
// followed by the kept setting when a reboot would change it.
int command_show() {
    KeptSettings kept;
    bool kept_read = read_kept(&kept) != 0;
    ShownSettings now = shown_from_control_files();
    ShownSettings after_boot = shown_from_kept(kept);
    // The order of the lines predates the kept settings.
    constexpr std::array<std::pair<size_t, const char*>, 4> kOrder = {
        {{2, "blocked"}, {0, "partner"}, {1, "port"}, {3, "filtering"}}};
    for (const auto& [index, label] : kOrder) {
        if (kept_read && std::strcmp(now.text[index], after_boot.text[index]) != 0) {
            std::printf("%s: %s (kept: %s)\n", label, now.text[index], after_boot.text[index]);
        } else {
            std::printf("%s: %s\n", label, now.text[index]);
        }
    }
    // Read only at the programs' start, from the kept file alone.
    auto link = static_cast<size_t>(find_setting(kLinkSetting) - kSettings);
    bool plain = kept.present[link] && std::strcmp(kept.value[link], kLinkPlain) == 0;
    std::printf("link: %s\n", plain ? "plain without a key (frames in clear)" : "secure only");
    return kept_read ? kExitOk : kExitFailed;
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
        std::fputs(kStatusUsage, stdout);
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
    if (std::strcmp(command, "restore") == 0) {
        if (argc != 2) return usage_error("restore takes no arguments", nullptr);
        return command_restore();
    }
    if (std::strcmp(command, "show") == 0) {
        if (argc != 2) return usage_error("show takes no arguments", nullptr);
        return command_show();
    }
    if (std::strcmp(command, "watch") == 0) return command_watch(argc - 2, argv + 2);
    if (std::strcmp(command, "key") == 0) return command_key(argc - 2, argv + 2);
    if (std::strcmp(command, "status") == 0) return command_status(argc - 2, argv + 2);
    return usage_error("unknown command", command);
}
