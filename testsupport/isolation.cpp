// Private namespaces for a test process: shared by the gtest main and the
// fuzz targets' initialisation.
#include "isolation.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace testsupport {

static int bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return rc;
}

int isolate_process() {
    record_machine_state();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        std::perror("unshare (tests need root)");
        return -1;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount --make-rprivate /");
        return -1;
    }
    mkdir("/var/log", 0755);
    for (const char* dir : {"/tmp", "/var/log"}) {
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) {
            std::perror(dir);
            return -1;
        }
    }
    if (bring_loopback_up() != 0) {
        std::perror("loopback up");
        return -1;
    }
    return 0;
}

}  // namespace testsupport
