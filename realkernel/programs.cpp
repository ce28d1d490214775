// Program control: the pair started with the forwarder in its own mount
// namespace (it sees only the uinput devices), the bench's relay, stops
// and kills, and the programs' logs counted and waited on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "isolation.h"
#include "realkernel.h"

namespace rk {

pid_t start_program(const std::string& path, const char* name, const Uinput* keyboard, const Uinput* mouse) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // evtunnel sees only the box's own keyboard and mouse, as on a board:
    // the host-side devices of the same kernel would otherwise feed back.
    if (keyboard) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/input", "tmpfs", 0, "mode=0755") != 0 ||
            mknod("/dev/input/event0", S_IFCHR | 0600, keyboard->node) != 0 ||
            mknod("/dev/input/event1", S_IFCHR | 0600, mouse->node) != 0) {
            std::perror("private /dev/input");
            _exit(127);
        }
    }
    execl(path.c_str(), name, static_cast<char*>(nullptr));
    std::perror(path.c_str());
    _exit(127);
}

// The bench's relay (pair/relay.cpp) in one of its modes: args after the
// program's own name.
pid_t start_relay(const std::string& dir, std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::string relay = dir + "/realkernel_relay";
    std::vector<char*> argv = {const_cast<char*>("relay")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(relay.c_str(), argv.data());
    std::perror(relay.c_str());
    _exit(127);
}

// Ends a process at once (no release of its own) and reaps it.
void kill_now(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

namespace {

int count_lines(FILE* f, const char* text) {
    char line[4096];
    int found = 0;
    while (std::fgets(line, sizeof line, f)) found += std::strstr(line, text) != nullptr;
    return found;
}

}  // namespace

// Over the whole log, its rotated generations too (a count taken across
// a scenario must not drop when the log rotates meanwhile).
int log_count(const char* path, const char* text) {
    int found = 0;
    if (FILE* f = std::fopen(path, "r")) {
        found += count_lines(f, text);
        std::fclose(f);
    }
    for (int g = 0; g < 10; ++g) {
        char name[256];
        std::snprintf(name, sizeof name, "%s.%d", path, g);
        if (FILE* plain = std::fopen(name, "r")) {
            found += count_lines(plain, text);
            std::fclose(plain);
            continue;
        }
        std::snprintf(name, sizeof name, "%s.%d.gz", path, g);
        if (access(name, R_OK) != 0) continue;
        char command[300];
        std::snprintf(command, sizeof command, "zcat '%s' 2>/dev/null", name);
        if (FILE* unpacked = popen(command, "r")) {
            found += count_lines(unpacked, text);
            pclose(unpacked);
        }
    }
    return found;
}

// Waits until the log holds at least `times` lines with the text.
bool wait_log(const char* path, const char* text, int64_t timeout_us, int times) {
    return testsupport::wait_until([&] { return log_count(path, text) >= times; },
                                   std::chrono::milliseconds(timeout_us / 1000), std::chrono::milliseconds(50));
}

// What a command printed on its standard output (its errors go to the console).
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        pclose(f);
    }
    return out;
}

// Waits until the process is stopped (state T in /proc/PID/stat).
bool wait_stopped(pid_t pid, int64_t timeout_us) {
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    auto stopped = [&] {
        std::string text = read_text(stat);
        size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
    };
    return testsupport::wait_until(stopped, std::chrono::milliseconds(timeout_us / 1000), std::chrono::milliseconds(2));
}

// A connection to a feeder on loopback, retried while it comes up; sends
// give up after 100 ms so that a stalled feeder cannot hold the bench. A
// small fixed send buffer: loopback's grows to megabytes, which would both
// hide the feeder's rate behind the buffer's filling and leave a backlog
// of seconds.
int connect_feeder(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int64_t end = monotonic_usec() + 5000000;
    while (monotonic_usec() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            timeval limit{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            int buffer = 16384;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            return fd;
        }
        close(fd);
        sleep_usec_full(20000);
    }
    return -1;
}

void end_program(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace rk
