// Mailbox 6 read as the box manager reads it (mailbox6.h): every waiting
// message taken off, none waited for.
#include "mailbox6.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include "clock.h"

namespace testsupport {

std::vector<MailboxMessage> take_mailbox6() {
    std::vector<MailboxMessage> taken;
    int queue = msgget(6, 0);
    if (queue < 0) return taken;
    struct {
        long type;
        char text[2048];
    } message;
    long n;
    while ((n = msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT)) >= 0) {
        taken.push_back({message.type, std::string(message.text, size_t(n)), monotonic_usec()});
    }
    return taken;
}

}  // namespace testsupport
