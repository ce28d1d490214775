// Reads the port file the way the programs do and logs what it found.
#include <cstdio>

#include "ctlfile.h"
#include "log.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/tmp/.vhid_port";
    char line[kLineBuffer];
    int32_t port = -1;
    if (read_first_line(path, line) == 1) {
        trim_line_end(line);
        parse_integer(line, &port, 10);
    }
    log_to_file_off();
    log_to_screen_on();
    log_printf("port %d\n", static_cast<int>(port));
    return port >= 0 ? 0 : 1;
}
