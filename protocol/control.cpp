// The box manager's control files, read the way both programs read them:
// the first line, its line end trimmed, then a word or a number.
#include "control.h"

#include <strings.h>

#include <cctype>

#include "ctlfile.h"

int control_poll_due(int64_t now, int64_t last_poll) {
    return static_cast<uint64_t>(now) >= static_cast<uint64_t>(last_poll) + kPollIntervalUs ? 1 : 0;
}

int read_control_line(const char* path, char* buffer) {
    if (!read_first_line(path, buffer)) return 0;
    trim_line_end(buffer);
    return 1;
}

int control_file_says(const char* path, const char* word) {
    char line[kLineBuffer] = {};
    if (!read_control_line(path, line)) return 0;
    return strcasecmp(line, word) == 0 ? 1 : 0;
}

int read_control_number(const char* path, int32_t* out) {
    char line[kLineBuffer] = {};
    if (!read_control_line(path, line)) return 0;
    return parse_integer(line, out, 10);
}

int parse_port(const char* text) {
    constexpr int kHighestPort = 65535;
    // Leading blanks were always skipped by the number parse; keep that.
    while (*text == ' ' || *text == '\t') ++text;
    int port = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(text[digits])); ++digits) {
        port = port * 10 + (text[digits] - '0');
        if (port > kHighestPort) return -1;
    }
    if (digits == 0 || text[digits] != '\0' || port == 0) return -1;
    return port;
}
