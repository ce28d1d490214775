#pragma once
// Reading mailbox 6, where both programs notify the box manager, as the
// box manager would: every waiting message taken off, none waited for.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct MailboxMessage {
    long type = 0;
    std::string text;
    int64_t t_us = 0;   // monotonic_usec() when it was taken off
};

// The messages waiting in mailbox 6 of the calling thread's IPC namespace,
// oldest first; none when the mailbox does not exist.
std::vector<MailboxMessage> take_mailbox6();

}  // namespace testsupport
