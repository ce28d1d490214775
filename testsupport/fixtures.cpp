// Fixtures of the tests that change system state, and their guards.
#include "isolation.h"
#include "plain_opt_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>

namespace testsupport {

namespace {

// Returns a link's target, or "" on failure. readlink adds no terminator, so one byte of the
// buffer is kept for it. A namespace link reads like "net:[4026532008]", and equal strings mean
// the same namespace.
std::string link_of(const std::string& path) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    return target;
}

constexpr const char* kKinds[] = {"uts", "net", "mnt", "ipc", "pid"};
std::string g_machine_ns[std::size(kKinds)];
struct stat g_machine_etc {};
bool g_recorded = false;

// The machine's namespace of a kind: the one this process started in.
std::string machine_namespace(const char* kind) {
    // Without a successful record, or for a kind not listed in kKinds, the answer is "", which the
    // guards below treat as "not isolated".
    for (size_t i = 0; i < std::size(kKinds); ++i) {
        if (std::strcmp(kKinds[i], kind) == 0 && g_recorded) return g_machine_ns[i];
    }
    return "";
}

// A new private directory under /tmp.
std::string make_private_dir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "_XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made == nullptr ? "" : made;
}

std::string g_machine_pid_ns;  // set by run_in_pid_namespace before its fork

// Polls until the child ends and returns its exit code, or 1000 plus the signal that ended it, so
// SIGSEGV gives 1011 and cannot be mistaken for an exit code of 0 to 255. On timeout the child is
// killed and reaped, and the result is -1.
int wait_with_timeout(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

// Must run before the process leaves any of the machine's namespaces: every later guard compares
// against what is stored here.
void record_machine_state() {
    for (size_t i = 0; i < std::size(kKinds); ++i) g_machine_ns[i] = link_of(std::string("/proc/self/ns/") + kKinds[i]);
    g_recorded = stat("/etc", &g_machine_etc) == 0;
}

bool namespace_differs_from_machine(const char* kind) {
    std::string mine = link_of(std::string("/proc/self/ns/") + kind);
    std::string machine = machine_namespace(kind);
    return !mine.empty() && !machine.empty() && mine != machine;
}

bool etc_differs_from_machine() {
    struct stat mine {};
    if (!g_recorded || stat("/etc", &mine) != 0) return false;
    // Device and inode together identify a directory, so something mounted over /etc shows up as a
    // different pair.
    return mine.st_dev != g_machine_etc.st_dev || mine.st_ino != g_machine_etc.st_ino;
}

int run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    // Output still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = body();
        // _exit skips the usual flushing of stdio, so it is done by hand. Only the low eight bits
        // of code survive: a body that returns 256 looks like 0.
        std::fflush(nullptr);
        _exit(code);
    }
    return wait_with_timeout(pid, timeout);
}

// Runs body as process 1 of a new PID namespace. Codes 90 to 94 tell which step of the set-up or
// wait failed, so a body should not return them itself.
int run_in_pid_namespace(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    g_machine_pid_ns = machine_namespace("pid");
    return run_in_child(
        [&body] {
            // The new PID namespace applies to children forked afterwards, not to the caller,
            // which is why a second fork follows.
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 90;
            // A new mount namespace inherits shared propagation; unless it is made private first,
            // the /proc mounted below could spread to the machine.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
            pid_t first = fork();  // process 1 of the new namespace
            if (first < 0) return 92;
            if (first == 0) {
                if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(93);
                int code = body();
                std::fflush(nullptr);
                _exit(code);
            }
            int status = 0;
            while (waitpid(first, &status, 0) < 0) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 94;
        },
        timeout);
}

bool pid_namespace_is_private() {
    std::string mine = link_of("/proc/self/ns/pid");
    // /proc must be the namespace's own too: under the machine's /proc,
    // pidof would still list every process of the machine.
    return getpid() == 1 && link_of("/proc/self") == "1" && !mine.empty() && !g_machine_pid_ns.empty() &&
           mine != g_machine_pid_ns;
}

// Creates every missing directory of path under an existing one.
static bool make_directories(const std::string& path) {
    // For "/a/b/c" this tries "/", "/a" and "/a/b", and the last mkdir makes the full path.
    // Directories that already exist count as success.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Makes target show content, through a bind mount or a tmpfs. mount_point_ records what the
// destructor has to undo, and mounted_ whether the content is in place; they can differ, as when
// the tmpfs is up but writing the file failed.
FileFixture::FileFixture(const std::string& target, const std::string& content) {
    if (access(target.c_str(), F_OK) != 0) {
        // Nothing to cover (a kernel without modules has no /proc/modules):
        // a tmpfs over the nearest directory that exists takes the file.
        std::string dir = target.substr(0, target.rfind('/'));
        while (!dir.empty() && access(dir.c_str(), F_OK) != 0) dir = dir.substr(0, dir.rfind('/'));
        // An empty dir means only the root was left to cover, and the fixture gives up instead.
        // The tmpfs hides whatever else the chosen directory held until it is unmounted.
        if (dir.empty() || mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=755") != 0) return;
        mount_point_ = dir;
        mounted_ = make_directories(target.substr(0, target.rfind('/')));
        std::ofstream out(target, std::ios::binary);
        out << content;
        mounted_ = mounted_ && static_cast<bool>(out);
        return;
    }
    std::string dir = make_private_dir("fixture");
    if (dir.empty()) return;
    std::string path = dir + "/content";
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
        if (!out) return;
    }
    // The bind mount lays the private file over the target, whose own content stays untouched
    // beneath.
    if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mount_point_ = target;
    mounted_ = true;
}

FileFixture::~FileFixture() {
    // The lazy unmount succeeds even while something still holds the file open.
    if (!mount_point_.empty()) umount2(mount_point_.c_str(), MNT_DETACH);
}

// Puts an overlay on /etc: reads fall through to the real files, while changes land in upper.
// Overlayfs wants upper and work on the same filesystem, hence one parent directory for both.
PrivateEtc::PrivateEtc() {
    std::string dir = make_private_dir("etc");
    if (dir.empty()) return;
    std::string upper = dir + "/upper", work = dir + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return;
    std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    mounted_ = mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
    // PAM and friends report to syslog; with the socket covered, they
    // cannot reach the machine's log.
    if (mounted_ && access("/dev/log", F_OK) == 0) {
        std::string empty = dir + "/no-log";
        // Opening the stream creates the empty file that the bind mount needs as its source.
        std::ofstream(empty).flush();
        log_hidden_ = mount(empty.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
        // Without the cover on /dev/log the overlay is taken down again, so mounted_ is never true
        // while an existing log socket remains reachable.
        if (!log_hidden_) {
            umount2("/etc", MNT_DETACH);
            mounted_ = false;
        }
    }
}

PrivateEtc::~PrivateEtc() {
    if (log_hidden_) umount2("/dev/log", MNT_DETACH);
    if (mounted_) umount2("/etc", MNT_DETACH);
}

bool PrivateEtc::keep_plain_opt_in() const { return mounted_ && testbed::keep_plain_opt_in() == 0; }

StubPrograms::StubPrograms() : dir_(make_private_dir("stubs")) {}

// Writes an executable shell script called name; adding the same name again replaces its body.
bool StubPrograms::add(const std::string& name, const std::string& body) {
    if (dir_.empty()) return false;
    std::string path = dir_ + "/" + name;
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body << "\n";
        if (!out) return false;
    }
    return chmod(path.c_str(), 0755) == 0;
}

void StubPrograms::put_first_in_path() const {
    // Changes the environment of this process, and so of the children it starts later. Only
    // programs looked up by bare name reach the stubs; absolute paths bypass them.
    const char* old = std::getenv("PATH");
    std::string path = dir_ + ":" + (old != nullptr ? old : "/usr/sbin:/usr/bin:/sbin:/bin");
    setenv("PATH", path.c_str(), 1);
}

// Names come in readdir order, unsorted. An unreadable directory gives the same empty list as one
// without matches, and an empty prefix matches every name.
std::vector<std::string> entries_of(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

}  // namespace testsupport
