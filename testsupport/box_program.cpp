// A program under test in a box (box_program.h): its log with its
// rotated generations read inside the box, whether it still runs, and its
// sanitizer report.
#include "box_program.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "isolation.h"

namespace testsupport {

std::string program_log(testbed::Box& box, const std::string& program) {
    const std::string p = "/var/log/" + program + ".log";
    std::string out;
    box.run("for g in 9 8 7 6 5 4 3 2 1 0; do "
            "[ -f " + p + ".$g.gz ] && gzip -dc " + p + ".$g.gz 2>/dev/null; "
            "[ -f " + p + ".$g ] && cat " + p + ".$g 2>/dev/null; done; "
            "cat " + p + " 2>/dev/null; true",
            &out);
    return out;
}

bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces or parentheses, so the state letter is found from
    // the last ')': in "7 (a) b) S 1" it is S.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 1] == ' ' &&
           stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

std::string sanitizer_report(const std::string& stderr_path) {
    std::string errors = read_whole_file(stderr_path);
    for (const char* mark : {"Sanitizer", "runtime error:"}) {
        if (errors.find(mark) != std::string::npos) return errors;
    }
    return "";
}

std::vector<MailboxMessage> take_mailbox6(testbed::Box& box) {
    std::vector<MailboxMessage> taken;
    box.in_namespace("ipc", [&] { taken = take_mailbox6(); });
    return taken;
}

MailboxWatcher::MailboxWatcher(testbed::Box& box) {
    std::string path = "/proc/" + std::to_string(box.ns_pid()) + "/ns/ipc";
    // setns moves only the calling thread, so the rest of the process keeps its own IPC namespace.
    thread_ = std::thread([this, path] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        bool entered = setns(ns, CLONE_NEWIPC) == 0;
        close(ns);
        if (!entered) return;
        while (!stop_) {
            std::vector<MailboxMessage> got = take_mailbox6();
            if (!got.empty()) {
                std::lock_guard<std::mutex> lock(mu_);
                taken_.insert(taken_.end(), got.begin(), got.end());
                // Looks again at once after a catch, so a burst is drained without the sleep.
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
}

MailboxWatcher::~MailboxWatcher() {
    stop_ = true;
    thread_.join();
}

std::vector<MailboxMessage> MailboxWatcher::taken() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy and keeps the list, so later calls include the earlier messages again.
    return taken_;
}

}  // namespace testsupport
