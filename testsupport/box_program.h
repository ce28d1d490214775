#pragma once
// A program under test running in a box: its whole log, whether it still
// runs, what a sanitizer said about it, and the notifications it posted to
// the box's mailbox 6.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailbox6.h"
#include "testbed.h"

namespace testsupport {

// The whole log of program ("evtunnel", "hostfeed") in the box, older
// generations (rotated, compressed or not) first, so that counts survive a
// rotation.
std::string program_log(testbed::Box& box, const std::string& program);

// Alive and not a zombie waiting to be reaped.
bool process_running(pid_t pid);

// The program's standard error when it holds a sanitizer's report, else "".
// A sanitized program may well carry on after a report: no test passes
// with one.
std::string sanitizer_report(const std::string& stderr_path);

// The messages waiting in the box's mailbox 6, taken off.
std::vector<MailboxMessage> take_mailbox6(testbed::Box& box);

// Takes mailbox 6 messages off as they arrive, in a thread of its own
// inside the box's IPC namespace, so that their arrival times are exact to
// about a millisecond.
class MailboxWatcher {
public:
    explicit MailboxWatcher(testbed::Box& box);
    ~MailboxWatcher();
    MailboxWatcher(const MailboxWatcher&) = delete;
    MailboxWatcher& operator=(const MailboxWatcher&) = delete;
    std::vector<MailboxMessage> taken();

private:
    std::mutex mu_;
    std::vector<MailboxMessage> taken_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
