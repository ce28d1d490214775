// The box manager's control files, read the way both programs read them:
// the first line, its line end trimmed, then a word or a number.
#include "control.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ctlfile.h"
#include "log.h"
#include "mailbox.h"
#include "sysquery.h"

namespace {

// The box manager's group, looked up once (-1: no such group).
gid_t box_manager_gid() {
    static const gid_t gid = group_id_of(kBoxManagerGroup);
    return gid;
}

// Why an opened control file is not the box manager's, or nullptr.
const char* control_file_problem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
    bool trusted_owner = st.st_uid == 0 || st.st_uid == geteuid();
    bool manager_group = box_manager_gid() != gid_t(-1) && st.st_gid == box_manager_gid();
    if (!trusted_owner && !manager_group) return "owned by neither root nor the box manager's group";
    return nullptr;
}

// The last refusal logged for each control file, so each is said once
// until the file changes.
struct RefusalSeen {
    char path[64];
    dev_t device;
    ino_t inode;
    struct timespec changed;
    const char* why;
};
std::mutex refusals_lock;
std::array<RefusalSeen, 8> refusals_seen{};

void note_refusal(const char* path, const struct stat& st, const char* why) {
    std::lock_guard<std::mutex> hold(refusals_lock);
    RefusalSeen* slot = nullptr;
    for (RefusalSeen& seen : refusals_seen) {
        if (std::strcmp(seen.path, path) == 0 || (slot == nullptr && seen.path[0] == '\0')) slot = &seen;
        if (std::strcmp(seen.path, path) == 0) break;
    }
    if (slot == nullptr) slot = &refusals_seen[0];
    bool same = std::strcmp(slot->path, path) == 0 && slot->device == st.st_dev && slot->inode == st.st_ino &&
                slot->changed.tv_sec == st.st_ctim.tv_sec && slot->changed.tv_nsec == st.st_ctim.tv_nsec &&
                slot->why == why;
    if (same) return;
    *slot = RefusalSeen{{}, st.st_dev, st.st_ino, st.st_ctim, why};
    copy_bounded(slot->path, path, sizeof slot->path);
    log_printf("control file %s refused: %s (uid %u, gid %u, mode %04o); taken as absent\n", path, why,
               unsigned(st.st_uid), unsigned(st.st_gid), unsigned(st.st_mode & 07777));
}

// The opened control file when it is the box manager's; -1 otherwise.
int open_control_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        if (errno == ELOOP && lstat(path, &st) == 0) note_refusal(path, st, "a symbolic link");
        return -1;
    }
    const char* why = fstat(fd, &st) != 0 ? "cannot be examined" : control_file_problem(st);
    if (why == nullptr) return fd;
    note_refusal(path, st, why);
    close(fd);
    return -1;
}

}  // namespace

int control_poll_due(int64_t now, int64_t last_poll) {
    return static_cast<uint64_t>(now) >= static_cast<uint64_t>(last_poll) + kPollIntervalUs ? 1 : 0;
}

int box_manager_mailbox_usable() {
    int queue = msgget(static_cast<key_t>(kPartnerMailbox), 0);
    if (queue < 0) return errno == ENOENT ? 1 : 0;
    struct msqid_ds info {};
    if (msgctl(queue, IPC_STAT, &info) != 0) return 0;
    const struct ipc_perm& perm = info.msg_perm;
    bool trusted_owner = perm.uid == 0 || perm.uid == geteuid() ||
                         (box_manager_gid() != gid_t(-1) && perm.gid == box_manager_gid());
    bool private_mode = (perm.mode & 0006) == 0;
    if (trusted_owner && private_mode) return 1;
    static std::atomic<int> refused_queue{-1};
    if (refused_queue.exchange(queue) != queue) {
        log_printf("mailbox %d refused: made by uid %u (gid %u, mode %04o), %s; no notifications\n", kPartnerMailbox,
                   unsigned(perm.uid), unsigned(perm.gid), unsigned(perm.mode & 0777),
                   trusted_owner ? "open to others" : "not the box manager's");
    }
    return 0;
}

int read_control_line(const char* path, char* buffer) {
    int fd = open_control_file(path);
    if (fd < 0) return 0;
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return 0;
    }
    char line[kLineBuffer] = {};
    bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!got) return 0;
    copy_bounded(buffer, line, kLineBuffer);
    trim_line_end(buffer);
    return 1;
}

int control_file_says(const char* path, const char* word) {
    char line[kLineBuffer] = {};
    if (!read_control_line(path, line)) return 0;
    return strcasecmp(line, word) == 0 ? 1 : 0;
}

int read_control_number(const char* path, int32_t* out) {
    char line[kLineBuffer] = {};
    if (!read_control_line(path, line)) return 0;
    return parse_integer(line, out, 10);
}

int parse_port(const char* text) {
    constexpr int kHighestPort = 65535;
    // Leading blanks were always skipped by the number parse; keep that.
    while (*text == ' ' || *text == '\t') ++text;
    int port = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(text[digits])); ++digits) {
        port = port * 10 + (text[digits] - '0');
        if (port > kHighestPort) return -1;
    }
    if (digits == 0 || text[digits] != '\0' || port == 0) return -1;
    return port;
}
