// Turns the freshly cloned namespaces of a box into its private world:
// /tmp, /var/log, /run, /dev and a copy-on-write /etc of its own, a /proc of its pid namespace and
// loopback up. Runs in the device server before the FUSE mount exists.
#include "box_setup.h"
#include "loopback.h"
#include "plain_opt_in.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testbed {

namespace {

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "tb_devserver: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return -1;
}

int mount_tmpfs(const std::string& dir, const char* options) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return fail("mount tmpfs on", dir);
    return 0;
}

int bind_node(const std::string& staging, const char* name) {
    std::string source = std::string("/dev/") + name;
    std::string target = staging + "/" + name;
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) return 0;   // the machine lacks it; so does the box
    int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail("create", target);
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind", target);
    return 0;
}

int bind_dir(const std::string& staging, const char* name) {
    std::string source = std::string("/dev/") + name;
    std::string target = staging + "/" + name;
    if (mkdir(target.c_str(), 0755) != 0) return fail("mkdir", target);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind", target);
    return 0;
}

int make_link(const std::string& staging, const char* name, const char* target) {
    std::string path = staging + "/" + name;
    if (symlink(target, path.c_str()) != 0) return fail("symlink", path);
    return 0;
}

int make_dir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0) return fail("mkdir", path);
    return 0;
}

// Builds the new /dev on a staging tmpfs inside the box's own /tmp, then
// moves it over /dev, so nothing of the machine's /dev is ever written.
int build_private_dev() {
    const std::string staging = "/tmp/.testbed-dev";
    if (make_dir(staging, 0755) != 0) return -1;
    if (mount_tmpfs(staging, "mode=0755") != 0) return -1;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "ptmx"}) {
        if (bind_node(staging, node) != 0) return -1;
    }
    if (bind_dir(staging, "pts") != 0) return -1;
    if (make_dir(staging + "/shm", 01777) != 0) return -1;
    if (mount_tmpfs(staging + "/shm", "mode=1777") != 0) return -1;
    if (make_link(staging, "fd", "/proc/self/fd") != 0 || make_link(staging, "stdin", "/proc/self/fd/0") != 0 ||
        make_link(staging, "stdout", "/proc/self/fd/1") != 0 || make_link(staging, "stderr", "/proc/self/fd/2") != 0) {
        return -1;
    }
    if (make_dir(staging + "/.testbed", 0755) != 0 || make_dir(staging + "/.testbed/fs", 0755) != 0 ||
        make_dir(staging + "/.testbed/out", 0755) != 0) {
        return -1;
    }
    // Relative links: open() follows them and fails with ENOENT while the
    // server has no such node, which is how a missing device looks.
    if (make_link(staging, "input", ".testbed/fs/input") != 0 || make_link(staging, "hidg0", ".testbed/fs/hidg0") != 0 ||
        make_link(staging, "hidg1", ".testbed/fs/hidg1") != 0 || make_link(staging, "hidg2", ".testbed/fs/hidg2") != 0) {
        return -1;
    }
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return fail("move over", std::string("/dev"));
    rmdir(staging.c_str());
    return 0;
}

// boxctl keeps what it sets under /etc: each box sees the machine's /etc
// through an overlay whose changes stay in layers on the box's own /dev.
int build_private_etc() {
    const std::string layers = "/dev/.testbed/etc";
    if (make_dir(layers, 0700) != 0 || mount_tmpfs(layers, "mode=0700") != 0) return -1;
    if (make_dir(layers + "/upper", 0755) != 0 || make_dir(layers + "/work", 0755) != 0) return -1;
    const std::string options = "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return fail("overlay on", "/etc");
    return 0;
}

}  // namespace

// The USB device controller the feeder asks to wake the host: a private
// /sys/class holding only udc/testbed_udc.0, whose state and srp files are
// the device server's (through the box's /dev).
int build_udc_class() {
    if (mount_tmpfs("/sys/class", "mode=0755") != 0) return -1;
    const std::string udc = "/sys/class/udc/testbed_udc.0";
    if (make_dir("/sys/class/udc", 0755) != 0 || make_dir(udc, 0755) != 0) return -1;
    if (make_link(udc, "state", "/dev/.testbed/fs/udc_state") != 0 ||
        make_link(udc, "srp", "/dev/.testbed/fs/udc_srp") != 0) {
        return -1;
    }
    return 0;
}

int setup_box_world(bool plain_opt_in) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private", "/");
    if (mount_tmpfs("/tmp", "mode=1777") != 0) return -1;
    if (mount_tmpfs("/var/log", "mode=0755") != 0) return -1;
    // The programs' status records (/run/evtunnel-hostfeed) are the box's own.
    if (mount_tmpfs("/run", "mode=0755") != 0) return -1;
    if (build_private_dev() != 0) return -1;
    if (build_private_etc() != 0) return -1;
    if (plain_opt_in && keep_plain_opt_in() != 0) return fail("keep the plain opt-in in", "/etc");
    if (build_udc_class() != 0) return -1;
    // A /proc of the box's pid namespace: pidof and friends see only the box.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return fail("mount", "/proc");
    if (bring_loopback_up() != 0) return fail("bring up", "lo");
    return 0;
}

}  // namespace testbed
