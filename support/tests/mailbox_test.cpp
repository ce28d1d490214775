// Mailboxes, in the test process's private IPC namespace.
#include "mailbox.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "log.h"

// Counts the queue receives the library makes, so the retry rules can be
// checked exactly; every call is passed on to the C library.
static std::atomic<int> g_receive_calls{0};

// Defined in the test program, this msgrcv is found before the C library's, so calls from the
// mailbox code land here. Calls from take_raw are counted too, which is why a test resets the
// counter just before what it measures.
extern "C" ssize_t msgrcv(int queue, void* message, size_t size, long type, int flags) {
    using Real = ssize_t (*)(int, void*, size_t, long, int);
    // RTLD_NEXT looks past this definition; a plain call to msgrcv would recurse into itself. The
    // static keeps the lookup to the first call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "msgrcv"));
    g_receive_calls.fetch_add(1);
    return real(queue, message, size, type, flags);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// msgsnd and msgrcv require the long type first and the text right after it; the sizes passed to
// them count the text only.
struct RawMessage {
    long type;
    uint8_t text[8192];
};

// Takes the next message of the queue directly from the system.
bool take_raw(int mailbox, long* type, Bytes* text) {
    // Without IPC_CREAT this only looks the queue up, so a missing queue gives false and is not
    // created as a side effect.
    int queue = msgget(mailbox, 0);
    if (queue < 0) return false;
    static RawMessage message;
    // Type 0 takes the oldest message whatever its type, and IPC_NOWAIT turns an empty queue into
    // a failure rather than a hung test.
    ssize_t n = msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT);
    if (n < 0) return false;
    *type = message.type;
    text->assign(message.text, message.text + n);
    return true;
}

// For a missing queue msgctl fails and the status stays all zero, so a message count of 0 means
// either an empty queue or none.
struct msqid_ds queue_status(int mailbox) {
    struct msqid_ds status {};
    msgctl(msgget(mailbox, 0), IPC_STAT, &status);
    return status;
}

Bytes notify_text(const char* address) {
    Bytes text(20, 0);
    uint32_t command = 25;
    std::memcpy(text.data(), &command, 4);
    std::memcpy(text.data() + 4, address, std::min<size_t>(std::strlen(address), 16));
    return text;
}

class Mailbox : public testing::Test {
protected:
    void SetUp() override {
        log_to_file_off();
        log_to_screen_on();
        sleep_usec(0);  // opens the wake-up socket, whose lines are not ours
        // System V queues outlive the test that made them, so leftovers are removed here;
        // otherwise old messages would be taken for new ones.
        for (int mailbox : {3, 5, 6, 9}) {
            int queue = msgget(mailbox, 0);
            if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
        }
    }
    void TearDown() override { log_to_screen_off(); }

    // Runs the action with stdout captured and returns what was printed. This relies on SetUp
    // having sent the log to the screen; results of the action come back through its captured
    // references.
    std::string logged(const std::function<void()>& action) {
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Mailbox, FirstNotificationCreatesQueueSix) {
    ASSERT_EQ(msgget(6, 0), -1);
    char address[128] = {};
    std::strcpy(address, "192.0.2.2");
    EXPECT_EQ(mbx_notify_partner(address), 1);

    struct msqid_ds status = queue_status(6);
    EXPECT_EQ(status.msg_perm.mode & 0777, 0660);
    EXPECT_EQ(status.msg_qnum, 1u);
    // msg_cbytes counts text bytes only, without the type: 4 for the command plus 16 for the
    // address.
    EXPECT_EQ(status.msg_cbytes, 20u);
    long type = 0;
    Bytes text;
    ASSERT_TRUE(take_raw(6, &type, &text));
    EXPECT_EQ(type, 6);
    EXPECT_EQ(text, notify_text("192.0.2.2"));
}

// The array holds no terminator at all, so the test passes only if exactly 16 bytes are copied
// without looking for the end of a string.
TEST_F(Mailbox, AddressFieldIsSixteenBytesAsTheyStand) {
    char address[128];
    std::memset(address, 'x', sizeof address);
    EXPECT_EQ(mbx_notify_partner(address), 1);
    long type = 0;
    Bytes text;
    ASSERT_TRUE(take_raw(6, &type, &text));
    ASSERT_EQ(text.size(), 20u);
    EXPECT_EQ(Bytes(text.begin() + 4, text.end()), Bytes(16, 'x'));
}

TEST_F(Mailbox, FullQueueIsFlushedSoTheNewestGetsThrough) {
    char address[16] = {};
    int sent = 0;
    // Fill the queue as an absent reader would leave it.
    for (;;) {
        struct msqid_ds status = queue_status(6);
        // Stops when another 20-byte message would exceed the limit: with 16384 bytes, after 819
        // messages (16380 bytes). The check on sent is needed because before the first send the
        // queue is missing and its limit reads as 0, which would end the loop at once.
        if (sent > 0 && status.msg_cbytes + 20 > status.msg_qbytes) break;
        std::snprintf(address, sizeof address, "n%d", sent);
        ASSERT_EQ(mbx_notify_partner(address), 1);
        ++sent;
        // The count must grow by one per send, which shows that nothing is flushed while there is
        // still room.
        ASSERT_EQ(queue_status(6).msg_qnum, static_cast<msgqnum_t>(sent));
    }
    ASSERT_GT(sent, 100);

    std::string log = logged([&] {
        char newest[16] = "newest";
        EXPECT_EQ(mbx_notify_partner(newest), 1); });
    EXPECT_EQ(log, "");
    // One message left means the whole backlog was dropped, not just the oldest entry to make
    // room.
    EXPECT_EQ(queue_status(6).msg_qnum, 1u);
    long type = 0;
    Bytes text;
    ASSERT_TRUE(take_raw(6, &type, &text));
    EXPECT_EQ(text, notify_text("newest"));
}

TEST_F(Mailbox, NearlyFullQueuePausesEachSend) {
    // Leave less than 1024 bytes of room beyond each new 4-byte message.
    open_msgq(6);
    const msglen_t limit = queue_status(6).msg_qbytes;
    Bytes filler(16, 0);
    // With a limit of 16384 the loop ends at 15360 bytes, since 15360 + 4 + 1024 is 16388. The ten
    // 4-byte sends that follow still fit but all leave less than 1024 bytes free.
    while (queue_status(6).msg_cbytes + 4 + 1024 <= limit) {
        ASSERT_EQ(mbx_send(6, filler.data(), filler.size()), 1);
    }
    constexpr int kSends = 10;
    auto start = steady_clock::now();
    for (int i = 0; i < kSends; ++i) ASSERT_EQ(mbx_send(6, filler.data(), 4), 1);
    // At least one millisecond per send is expected. Only a lower bound is checked, so a slow
    // machine cannot fail the test.
    EXPECT_GE(steady_clock::now() - start, milliseconds(kSends));
}

TEST_F(Mailbox, MessageThatCanNeverFitFailsInsteadOfLooping) {
    int queue = open_msgq(6);
    struct msqid_ds status {};
    // IPC_SET also writes the owner and mode from the structure, so it is filled with the current
    // values before the limit is changed.
    ASSERT_EQ(msgctl(queue, IPC_STAT, &status), 0);
    // 16 bytes is less than the 20 of a notification, so even a flushed queue has no room and a
    // retry without end would hang here.
    status.msg_qbytes = 16;
    ASSERT_EQ(msgctl(queue, IPC_SET, &status), 0);

    // The literal is 9 characters, 6 written zeros and the implied one, 16 bytes in all, so
    // reading the full address field stays inside it.
    std::string log = logged([] { EXPECT_EQ(mbx_notify_partner("192.0.2.2\0\0\0\0\0\0"), 0); });
    EXPECT_EQ(log, "msgsnd ::: Resource temporarily unavailable\n");
}

TEST_F(Mailbox, TextLongerThanTheLimitIsRefused) {
    static uint8_t text[kMailboxTextMax + 1] = {};
    std::string log = logged([] { EXPECT_EQ(mbx_send(6, text, kMailboxTextMax + 1), 0); });
    EXPECT_EQ(log, "msgsnd ::: Invalid argument\n");
    EXPECT_EQ(queue_status(6).msg_qnum, 0u);
    // The limit itself is still accepted; only one byte more is refused.
    EXPECT_EQ(mbx_send(6, text, kMailboxTextMax), 1);
}

using Receiver = int (*)(int, void*);

struct ReceiverCase {
    const char* name;
    Receiver receive;
};

// Receivers that return at once on an empty queue. The lambda captures nothing, so it converts to
// the plain function pointer and fixes the budget at 0.
const ReceiverCase kNonWaitingReceivers[] = {
    {"mbx_try_recv", mbx_try_recv},
    {"mbx_recv_nowait", mbx_recv_nowait},
    {"mbx_recv_timeout(0)", [](int m, void* b) { return mbx_recv_timeout(m, b, 0); }},
};

TEST_F(Mailbox, NonWaitingReceiversOnEmptyQueueReturnAtOnceSilently) {
    for (const ReceiverCase& c : kNonWaitingReceivers) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[kMailboxTextMax];
        int result = 0;
        std::string log = logged([&] { result = c.receive(9, buffer); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(log, "");
    }
}

// The two texts differ in length, so the return values show both the order and the size. Both
// messages are taken in each round, which leaves the queue empty for the next receiver and keeps
// mbx_recv from waiting.
TEST_F(Mailbox, EveryReceiverCopiesTheFirstMessage) {
    const ReceiverCase receivers[] = {
        kNonWaitingReceivers[0], kNonWaitingReceivers[1], kNonWaitingReceivers[2], {"mbx_recv", mbx_recv}};
    for (const ReceiverCase& c : receivers) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mbx_send(9, "first", 5), 1);
        ASSERT_EQ(mbx_send(9, "second!", 7), 1);
        uint8_t buffer[kMailboxTextMax] = {};
        EXPECT_EQ(c.receive(9, buffer), 5);
        EXPECT_EQ(std::memcmp(buffer, "first", 5), 0);
        EXPECT_EQ(c.receive(9, buffer), 7);
        EXPECT_EQ(std::memcmp(buffer, "second!", 7), 0);
    }
}

TEST_F(Mailbox, EveryReceiverLogsAMessageTooLongToTake) {
    const ReceiverCase receivers[] = {
        kNonWaitingReceivers[0], kNonWaitingReceivers[1], kNonWaitingReceivers[2], {"mbx_recv", mbx_recv}};
    static RawMessage oversized;
    oversized.type = 9;
    int queue = open_msgq(9);
    // One send serves all four receivers: a receive that fails because the message is too long
    // leaves it on the queue. That also means mbx_recv finds a message and does not block.
    ASSERT_EQ(msgsnd(queue, &oversized, 3000, IPC_NOWAIT), 0);
    for (const ReceiverCase& c : receivers) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[kMailboxTextMax];
        int result = 0;
        std::string log = logged([&] { result = c.receive(9, buffer); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(log, "msgrcv ::: Argument list too long\n");
    }
}

TEST_F(Mailbox, RecvWaitsForAMessage) {
    std::thread poster([] {
        std::this_thread::sleep_for(milliseconds(200));
        mbx_send(9, "late", 4);
    });
    uint8_t buffer[kMailboxTextMax] = {};
    auto start = steady_clock::now();
    EXPECT_EQ(mbx_recv(9, buffer), 4);
    // The poster's 200 ms may begin before the start time is read, so the bound leaves 50 ms of
    // slack.
    EXPECT_GE(steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(std::memcmp(buffer, "late", 4), 0);
    poster.join();
}

// The signal needs a handler, even an empty one: by default SIGUSR1 ends the process, and an
// ignored signal would not interrupt the wait.
void ignore_signal(int) {}

TEST_F(Mailbox, RecvInterruptedBySignalIsSilent) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the wait ends with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // The signal is repeated because one that arrives before mbx_recv has begun to wait
        // interrupts nothing. The loop ends once done is set, which must happen before the join.
        while (!done) {
            std::this_thread::sleep_for(milliseconds(100));
            if (!done) pthread_kill(waiter, SIGUSR1);
        }
    });
    uint8_t buffer[kMailboxTextMax];
    int result = 0;
    std::string log = logged([&] { result = mbx_recv(9, buffer); });
    done = true;
    interrupter.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log, "");
}

// Removing the queue wakes the blocked receiver with an error that is logged, unlike the
// interruption by a signal.
TEST_F(Mailbox, RecvOnRemovedQueueLogsTheError) {
    std::thread remover([] {
        std::this_thread::sleep_for(milliseconds(200));
        mbx_delete(9);
    });
    uint8_t buffer[kMailboxTextMax];
    int result = 0;
    std::string log = logged([&] { result = mbx_recv(9, buffer); });
    remover.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log, "msgrcv ::: Identifier removed\n");
}

struct BudgetCase {
    int budget;
    int attempts;
};

TEST_F(Mailbox, RecvTimeoutAttemptsFollowTheBudget) {
    // One attempt is made at once, plus one for each started 10 of the budget: 11 gives 1 + 2 = 3,
    // 10 gives 1 + 1 = 2. Zero and negative budgets still get the first attempt.
    const BudgetCase cases[] = {{100, 11}, {5, 2}, {10, 2}, {11, 3}, {0, 1}, {-20, 1}};
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.budget);
        uint8_t buffer[kMailboxTextMax];
        open_msgq(9);
        g_receive_calls = 0;
        auto start = steady_clock::now();
        EXPECT_EQ(mbx_recv_timeout(9, buffer, c.budget), -1);
        auto took = steady_clock::now() - start;
        EXPECT_EQ(g_receive_calls.load(), c.attempts);
        // Pauses lie only between attempts, so 11 attempts have 10 pauses and must take at least
        // 60 ms.
        EXPECT_GE(took, milliseconds(6 * (c.attempts - 1)));
    }
}

TEST_F(Mailbox, RecvTimeoutTakesAMessageThatArrivesInTime) {
    std::thread poster([] {
        std::this_thread::sleep_for(milliseconds(30));
        mbx_send(9, "in time", 7);
    });
    uint8_t buffer[kMailboxTextMax] = {};
    EXPECT_EQ(mbx_recv_timeout(9, buffer, 1000), 7);
    poster.join();
    EXPECT_EQ(std::memcmp(buffer, "in time", 7), 0);
}

TEST_F(Mailbox, DeleteMissingQueueIsSilentAndLeavesNone) {
    ASSERT_EQ(msgget(6, 0), -1);
    std::string log = logged([] { mbx_delete(6); });
    EXPECT_EQ(log, "");
    // Deleting must not create the queue while looking for it.
    EXPECT_EQ(msgget(6, 0), -1);
}

TEST_F(Mailbox, DeleteDropsWaitingMessages) {
    ASSERT_EQ(mbx_notify_partner("0123456789abcdef"), 1);
    mbx_delete(6);
    EXPECT_EQ(msgget(6, 0), -1);
    uint8_t buffer[kMailboxTextMax];
    EXPECT_EQ(mbx_try_recv(6, buffer), -1);
}

TEST_F(Mailbox, RemoveOfUnknownQueueIsLogged) {
    std::string log = logged([] { remove_msgq(-1); });
    EXPECT_EQ(log, "fail to msgctl in remove_msgq ::: Invalid argument\n");
}

TEST_F(Mailbox, FlushEmptiesTheQueue) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(mbx_send(9, "x", 1), 1);
    mbx_flush(9);
    EXPECT_EQ(queue_status(9).msg_qnum, 0u);
}

struct BuilderCase {
    const char* name;
    std::function<int()> send;
    int mailbox;
    Bytes text;
};

// Layout of the 24-byte message: command at 0, 16 address bytes at 4, and two 16-bit values at 20
// and 22, all numbers in host byte order.
Bytes addr_text(uint32_t command, uint16_t first, uint16_t second) {
    Bytes text(24, 0);
    std::memcpy(text.data(), &command, 4);
    std::memcpy(text.data() + 4, "0123456789abcdef", 16);
    std::memcpy(text.data() + 20, &first, 2);
    std::memcpy(text.data() + 22, &second, 2);
    return text;
}

Bytes command_text(uint32_t command) {
    Bytes text(4, 0);
    std::memcpy(text.data(), &command, 4);
    return text;
}

TEST_F(Mailbox, BuildersPostTheirCommandToTheirMailbox) {
    const char* address = "0123456789abcdef";
    // The values are cut to their low 16 bits: 0x12345 arrives as 0x2345 and -1 as 0xFFFF, while
    // 65535 passes unchanged.
    const BuilderCase cases[] = {
        {"addr17", [&] { return mbx_send_addr17(address, 5000, 7); }, 3, addr_text(17, 5000, 7)},
        {"addr18", [&] { return mbx_send_addr18(address, 0x12345, -1); }, 3, addr_text(18, 0x2345, 0xFFFF)},
        {"addr19", [&] { return mbx_send_addr19(address, 0, 65535); }, 3, addr_text(19, 0, 65535)},
        {"addr20", [&] { return mbx_send_addr20(address, 1, 2); }, 3, addr_text(20, 1, 2)},
        {"cmd23", [] { return mbx_send_cmd23(); }, 3, command_text(23)},
        {"cmd24", [] { return mbx_send_cmd24(); }, 5, command_text(24)},
        {"cmd32", [] { return mbx_send_cmd32(); }, 3, command_text(32)},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.send(), 1);
        long type = 0;
        Bytes text;
        // Taking the message also empties the mailbox, so the next case that posts to mailbox 3
        // reads its own message and not this one.
        ASSERT_TRUE(take_raw(c.mailbox, &type, &text));
        EXPECT_EQ(type, c.mailbox);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
