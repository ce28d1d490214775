// Writes the plain opt-in the way boxctl keeps it.
#include "plain_opt_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testbed {

int keep_plain_opt_in() {
    // A directory left from an earlier call is accepted with its mode unchanged.
    if (mkdir("/etc/evtunnel-hostfeed", 0700) != 0 && errno != EEXIST) return -1;
    // O_TRUNC discards any settings already there; 0600 applies only when the file is created.
    int fd = open("/etc/evtunnel-hostfeed/settings", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const char text[] = "link=plain\n";
    bool written = write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    // close() may change errno, so the value from write() is put back.
    int err = errno;
    close(fd);
    errno = err;
    return written ? 0 : -1;
}

}  // namespace testbed
