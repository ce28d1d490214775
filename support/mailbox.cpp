// Mailboxes: one System V message queue per mailbox number, keyed by the
// number itself. Nothing is kept between calls; each call looks its queue
// up again.
#include "mailbox.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "log.h"

namespace {

constexpr int kQueueMode = 0660;
constexpr unsigned kQueueHeadroom = 1024;
constexpr int64_t kFullQueuePauseUs = 1000;
constexpr int64_t kTimeoutPauseUs = 6000;
constexpr int kTimeoutStep = 10;
constexpr unsigned kOpenRetrySec = 3;
// A queue that still reports full after this many flushes is being refilled
// by someone else, or the message can never fit; the send then fails
// instead of looping for ever.
constexpr int kFlushRounds = 3;

constexpr int kCmdAddr17 = 17;
constexpr int kCmdAddr18 = 18;
constexpr int kCmdAddr19 = 19;
constexpr int kCmdAddr20 = 20;
constexpr int kCmdDevice23 = 23;
constexpr int kCmdDevice24 = 24;
constexpr int kCmdDevice32 = 32;
constexpr int kAddrMailbox = 3;
constexpr int kDeviceMailbox = 5;
constexpr unsigned kAddrTextBytes = 24;
constexpr unsigned kNotifyTextBytes = 20;
constexpr unsigned kCommandTextBytes = 4;

struct QueueMessage {
    long type;
    char text[kMailboxTextMax];
};

void pause_if_nearly_full(int queue, unsigned length) {
    struct msqid_ds status {};
    if (msgctl(queue, IPC_STAT, &status) != 0) return;
    unsigned used = static_cast<unsigned>(status.msg_cbytes);
    unsigned limit = static_cast<unsigned>(status.msg_qbytes);
    // A nearly full queue gives its reader a moment before the send.
    if (used + length > limit - kQueueHeadroom) sleep_usec(kFullQueuePauseUs);
}

enum class SendResult { sent, full, failed };

SendResult send_once(int mailbox, const void* text, unsigned length) {
    int queue = open_msgq(mailbox);
    QueueMessage message;
    message.type = mailbox;
    std::memcpy(message.text, text, length);
    pause_if_nearly_full(queue, length);
    if (msgsnd(queue, &message, length, IPC_NOWAIT) == 0) return SendResult::sent;
    return errno == EAGAIN ? SendResult::full : SendResult::failed;
}

// One receive of the first message of any type into the caller's buffer;
// errors other than an empty queue (and EINTR where asked) are logged.
// *err keeps the receive's errno, which logging may change.
int receive_into(int mailbox, void* buffer, int wait_flags, bool quiet_on_eintr, int* err) {
    int queue = open_msgq(mailbox);
    QueueMessage message;
    long n = msgrcv(queue, &message, sizeof message.text, 0, wait_flags);
    *err = n < 0 ? errno : 0;
    if (n > 0) {
        std::memcpy(buffer, message.text, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    if (n < 0 && *err != ENOMSG && !(quiet_on_eintr && *err == EINTR)) {
        log_errno("msgrcv");
        errno = *err;
    }
    return static_cast<int>(n);
}

int send_command(int mailbox, int command) {
    uint8_t text[kCommandTextBytes] = {};
    uint32_t word = static_cast<uint32_t>(command);
    std::memcpy(text, &word, sizeof word);
    return mbx_send(mailbox, text, sizeof text);
}

int send_addr_command(int command, const void* address16, int first, int second) {
    uint8_t text[kAddrTextBytes] = {};
    uint32_t word = static_cast<uint32_t>(command);
    uint16_t first16 = static_cast<uint16_t>(first);
    uint16_t second16 = static_cast<uint16_t>(second);
    std::memcpy(text, &word, sizeof word);
    std::memcpy(text + 4, address16, 16);
    std::memcpy(text + 20, &first16, sizeof first16);
    std::memcpy(text + 22, &second16, sizeof second16);
    return mbx_send(kAddrMailbox, text, sizeof text);
}

}  // namespace

int open_msgq(int mailbox) {
    for (;;) {
        int queue = msgget(static_cast<key_t>(mailbox), IPC_CREAT | kQueueMode);
        if (queue >= 0) return queue;
        log_errno("msgget");
        sleep(kOpenRetrySec);
    }
}

int mbx_send(int mailbox, const void* text, unsigned length) {
    if (length > static_cast<unsigned>(kMailboxTextMax)) {
        // Longer than any receiver takes: refuse it as the system would.
        errno = EINVAL;
        log_errno("msgsnd");
        return 0;
    }
    for (int flushes = 0;; ++flushes) {
        SendResult result = send_once(mailbox, text, length);
        if (result == SendResult::sent) return 1;
        if (result == SendResult::failed || flushes == kFlushRounds) {
            log_errno("msgsnd");
            return 0;
        }
        // Older unread messages are sacrificed so the newest gets through.
        mbx_flush(mailbox);
    }
}

void mbx_flush(int mailbox) {
    uint8_t discard[kMailboxTextMax];
    while (mbx_try_recv(mailbox, discard) > 0) {
    }
}

int mbx_try_recv(int mailbox, void* buffer) {
    int err = 0;
    return receive_into(mailbox, buffer, IPC_NOWAIT, false, &err);
}

int mbx_recv_nowait(int mailbox, void* buffer) {
    int err = 0;
    return receive_into(mailbox, buffer, IPC_NOWAIT, true, &err);
}

int mbx_recv(int mailbox, void* buffer) {
    int err = 0;
    return receive_into(mailbox, buffer, 0, true, &err);
}

int mbx_recv_timeout(int mailbox, void* buffer, int budget) {
    for (;;) {
        int err = 0;
        int n = receive_into(mailbox, buffer, IPC_NOWAIT, false, &err);
        if (n >= 0 || err != ENOMSG || budget <= 0) return n;
        sleep_usec(kTimeoutPauseUs);
        budget -= kTimeoutStep;
    }
}

void remove_msgq(int queue_id) {
    if (msgctl(queue_id, IPC_RMID, nullptr) != 0) log_errno("fail to msgctl in remove_msgq");
}

void mbx_delete(int mailbox) { remove_msgq(open_msgq(mailbox)); }

int mbx_notify_partner(const void* address16) {
    uint8_t text[kNotifyTextBytes] = {};
    uint32_t word = static_cast<uint32_t>(kCmdNotifyPartner);
    std::memcpy(text, &word, sizeof word);
    std::memcpy(text + 4, address16, 16);
    return mbx_send(kPartnerMailbox, text, sizeof text);
}

int mbx_notify_partner_key(const void* address16, const char* key_name) {
    uint8_t text[4 + 16 + kNotifyKeyNameBytes] = {};
    uint32_t word = static_cast<uint32_t>(kCmdNotifyPartnerKey);
    std::memcpy(text, &word, sizeof word);
    std::memcpy(text + 4, address16, 16);
    std::memcpy(text + 20, key_name, strnlen(key_name, kNotifyKeyNameBytes));
    return mbx_send(kPartnerMailbox, text, sizeof text);
}

int mbx_send_addr17(const void* address16, int first, int second) {
    return send_addr_command(kCmdAddr17, address16, first, second);
}
int mbx_send_addr18(const void* address16, int first, int second) {
    return send_addr_command(kCmdAddr18, address16, first, second);
}
int mbx_send_addr19(const void* address16, int first, int second) {
    return send_addr_command(kCmdAddr19, address16, first, second);
}
int mbx_send_addr20(const void* address16, int first, int second) {
    return send_addr_command(kCmdAddr20, address16, first, second);
}
int mbx_send_cmd23() { return send_command(kAddrMailbox, kCmdDevice23); }
int mbx_send_cmd24() { return send_command(kDeviceMailbox, kCmdDevice24); }
int mbx_send_cmd32() { return send_command(kAddrMailbox, kCmdDevice32); }
