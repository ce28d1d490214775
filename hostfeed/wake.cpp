// Remote wakeup through the USB device controller's srp file.
#include "wake.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ctlfile.h"
#include "log.h"
#include "feeder_status.h"

namespace {

constexpr int kUdcPathBytes = 512;

// Main thread only.
int64_t last_request_us = 0;
int64_t last_logged_press_us = 0;   // the waiting press the last log line was for

// One write, no truncation or creation: a sysfs attribute takes the write
// as the request, whatever it says.
int write_request(const char* path) {
    int fd = open_regular_file(path, O_WRONLY);
    if (fd < 0) return 0;
    bool written = write(fd, "1\n", 2) == 2;
    close(fd);
    return written ? 1 : 0;
}

}  // namespace

bool host_attached(const char* state_word) {
    return std::strcmp(state_word, "configured") == 0 || std::strcmp(state_word, "suspended") == 0;
}

int wake_host_for_press(const char* udc_class_dir, int64_t since_us, int64_t now_us) {
    if (since_us == 0 || now_us - since_us < kWakeAfterUs) return 0;
    if (last_request_us != 0 && now_us - last_request_us < kWakeIntervalUs) return 0;
    // Whatever the directory does, the next check is a second away: one due
    // at once would leave the main loop no wait at all. A controller that
    // could not be asked is left alone for the second too.
    last_request_us = now_us;
    bool first = since_us != last_logged_press_us;
    last_logged_press_us = since_us;
    DIR* dir = opendir(udc_class_dir);
    if (dir == nullptr) {
        if (first) log_printf("no %s: a sleeping host cannot be asked to wake\n", udc_class_dir);
        return 0;
    }
    int requested = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[kUdcPathBytes];
        std::snprintf(path, sizeof path, "%s/%s/state", udc_class_dir, entry->d_name);
        char state[kLineBuffer] = {};
        if (!read_first_line(path, state)) continue;
        trim_line_end(state);
        // No host, or one that has not configured the gadget: nothing to wake.
        if (!host_attached(state)) continue;
        std::snprintf(path, sizeof path, "%s/%s/srp", udc_class_dir, entry->d_name);
        if (!write_request(path)) {
            if (first) log_printf("host asleep, but %s cannot be asked to wake it\n", entry->d_name);
            continue;
        }
        if (first) {
            log_printf("press waiting %lld ms, host asleep (%s %s): asking it to wake\n",
                       static_cast<long long>((now_us - since_us) / 1000), entry->d_name, state);
        }
        requested = 1;
    }
    if (requested) feeder_status_note_wake(now_us);
    closedir(dir);
    return requested;
}

int64_t wake_check_in(int64_t since_us, int64_t now_us) {
    if (since_us == 0) return -1;
    int64_t due = since_us + kWakeAfterUs;
    if (last_request_us != 0 && last_request_us + kWakeIntervalUs > due) due = last_request_us + kWakeIntervalUs;
    return due > now_us ? due - now_us : 0;
}

void forget_wake_requests() {
    last_request_us = 0;
    last_logged_press_us = 0;
}
