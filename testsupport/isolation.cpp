// Private namespaces for a test process: shared by the gtest main and the
// fuzz targets' initialisation.
#include "isolation.h"
#include "loopback.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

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
    // The programs' status records go to /run: a test's, never the machine's.
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("/run");
        return -1;
    }
    if (testbed::bring_loopback_up() != 0) {
        std::perror("loopback up");
        return -1;
    }
    return 0;
}

}  // namespace testsupport
