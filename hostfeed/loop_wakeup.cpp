// The main loop's wake-up pipe (see loop_wakeup.h). Atomic ends: the
// nudge runs on other threads and in a signal handler.
#include "loop_wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "log.h"

namespace {

std::atomic<int> wakeup_read{-1};
std::atomic<int> wakeup_write{-1};

}  // namespace

void open_loop_wakeup() {
    if (wakeup_read.load() >= 0) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_errno("pipe2");
        return;
    }
    wakeup_write.store(fds[1]);
    wakeup_read.store(fds[0]);
}

int loop_wakeup_fd() { return wakeup_read.load(); }

void clear_loop_wakeup() {
    int fd = wakeup_read.load();
    if (fd < 0) return;
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

void nudge_main_loop() {
    int fd = wakeup_write.load();
    if (fd < 0) return;
    int saved = errno;
    const char byte = 1;
    (void)!write(fd, &byte, 1);
    errno = saved;
}
