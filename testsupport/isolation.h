#pragma once
// Test-only helpers shared by the unit tests.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Moves the calling process into fresh mount, IPC, network and UTS (host
// name) namespaces, mounts tmpfs on /tmp, /var/log and /run and brings loopback
// up. Returns 0 or -1 with a message on stderr. isolated_main calls it
// before any test.
int isolate_process();

// Notes the namespaces and the /etc this process started with: the
// machine's. isolate_process calls it first; the guards below are false
// until it has run.
void record_machine_state();
// Guards for tests that change system state. Each is true only when the
// change cannot reach the machine: the calling process's namespace of that
// kind ("uts", "net", "mnt", "ipc", "pid") is not the machine's, or its
// /etc is not the machine's /etc. A test asserts the guards of what it
// changes before it changes anything: "mnt" before it mounts a fixture,
// "net" before it touches links, routes or addresses or may run a probe
// program, etc_differs_from_machine (after "mnt") before it runs a
// program that writes /etc.
bool namespace_differs_from_machine(const char* kind);
bool etc_differs_from_machine();

// Runs body in a forked child and waits at most timeout: its result as
// the child's exit status (0..255), 1000 + the signal when a signal ended
// it, -1 when it had to be killed after the timeout. The child ends with
// _exit, so nothing of the test program runs twice.
int run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout);
// The same, with body running as process 1 of a fresh PID namespace under
// a fresh /proc of it: pidof and kill there see only the processes that
// body starts. body may check the guard pid_namespace_is_private().
int run_in_pid_namespace(const std::function<int()>& body, std::chrono::milliseconds timeout);
// True inside run_in_pid_namespace: this is process 1 of a PID namespace
// that is not the machine's, and /proc shows that namespace (/proc/self
// is 1).
bool pid_namespace_is_private();

// Writes content to a fresh file in the private /tmp and bind-mounts it
// over target (a file, also one under /proc) for the life of the object.
// When target does not exist, a tmpfs over its nearest existing directory
// holds it instead, hiding that directory's other entries: use such a
// fixture in a child of its own mount namespace (run_in_pid_namespace).
class FileFixture {
public:
    FileFixture(const std::string& target, const std::string& content);
    ~FileFixture();
    FileFixture(const FileFixture&) = delete;
    FileFixture& operator=(const FileFixture&) = delete;
    bool ok() const { return mounted_; }
private:
    std::string mount_point_;
    bool mounted_ = false;
};

// A writable copy of /etc (an overlay whose changes live in the private
// /tmp) for the life of the object; also hides the machine's syslog
// socket, so programs run here log nowhere outside.
class PrivateEtc {
public:
    PrivateEtc();
    ~PrivateEtc();
    PrivateEtc(const PrivateEtc&) = delete;
    PrivateEtc& operator=(const PrivateEtc&) = delete;
    bool ok() const { return mounted_; }
    // Keeps the plain opt-in there, for code of the programs that links
    // without a key (as a box does at its start): true when written.
    bool keep_plain_opt_in() const;
private:
    bool mounted_ = false;
    bool log_hidden_ = false;
};

// A directory of stub programs (shell scripts) in the private /tmp.
// put_first_in_path changes PATH of the calling process: call it in a
// child (run_in_child), so the test program's own PATH stays as it was.
class StubPrograms {
public:
    StubPrograms();
    // A script "name" whose body runs under /bin/sh.
    bool add(const std::string& name, const std::string& body);
    void put_first_in_path() const;
    const std::string& dir() const { return dir_; }
private:
    std::string dir_;
};

// Entries of a directory whose names start with prefix.
std::vector<std::string> entries_of(const std::string& dir, const std::string& prefix = "");

// Polls cond every few milliseconds (or every `every`, for a costly cond)
// until it holds or timeout passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

// The whole content of a file, or if_missing when it cannot be opened.
inline std::string read_whole_file(const std::string& path, const char* if_missing = "") {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return if_missing;
    std::string content;
    char piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) content.append(piece, n);
    std::fclose(file);
    return content;
}

// The signals 1-31 set in a mask line of /proc/<pid>/status ("SigBlk",
// "SigIgn": name, a tab, hex), or -1 when the line is not there. The
// real-time signals are left out: glibc's posix_spawn keeps its two
// internal ones ignored in every child.
inline long long ordinary_signals(const std::string& status, const std::string& name) {
    size_t at = status.find(name + ":\t");
    if (at == std::string::npos) return -1;
    return static_cast<long long>(std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16) & 0x7FFFFFFFULL);
}

// How many descriptors the process holds now (the directory listing's own
// included, which is the same at every call).
inline int open_descriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr) ++count;
    if (fds != nullptr) closedir(fds);
    return count;
}

}  // namespace testsupport
