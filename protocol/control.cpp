// The box manager's control files, read the way both programs read them:
// the first line, its line end trimmed, then a word or a number.
#include "control.h"

#include <strings.h>

#include "ctlfile.h"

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
