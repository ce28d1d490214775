// boxctl's key commands (boxctl_keys.h): new, add, list and remove,
// with the key directory made as the programs expect it and each key
// written whole under a temporary name, then linked into place (never
// over an existing key), readable by its owner only.
#include "boxctl_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keys.h"

const char kKeyUsage[] =
    "  key new NAME          make a key, store it and print it to carry to the partner box\n"
    "  key add NAME -        store a key read from standard input (never on the command\n"
    "                        line, where every user sees it)\n"
    "  key list              names and fingerprints of the stored keys\n"
    "  key remove NAME       remove a key\n"
    "                        NAME: 1 to 16 of A-Z a-z 0-9 - _; keys are read at the\n"
    "                        programs' start: restart them after a change\n";

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Returns the status for wrong use, so a caller can report and return in one statement; value is
// nullptr when there is nothing to quote.
int key_usage(const char* what, const char* value) {
    if (value != nullptr) {
        std::fprintf(stderr, "boxctl: %s: '%s'\n", what, value);
    } else {
        std::fprintf(stderr, "boxctl: %s\n", what);
    }
    std::fputs(kKeyUsage, stderr);
    return kExitUsage;
}

// Reads errno, so call it before anything else can change it.
int failed(const char* what, const char* path) {
    std::fprintf(stderr, "boxctl: %s %s: %s\n", what, path, std::strerror(errno));
    return kExitFailed;
}

// The key directory, root's alone; made when missing.
int ensure_key_directory() {
    // EEXIST also comes back when a plain file has this name, hence the stat below. The mode
    // applies only to a directory made here.
    if (mkdir(kKeyDirectory, 0700) != 0 && errno != EEXIST) return failed("cannot create", kKeyDirectory);
    struct stat st {};
    if (stat(kKeyDirectory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "boxctl: %s is not a directory\n", kKeyDirectory);
        return kExitFailed;
    }
    return kExitOk;
}

// Written beside its place with no access for others, then linked in, so
// that no reader sees it half written and an existing key is never
// overwritten.
int store_key(const char* name, const uint8_t* key) {
    if (ensure_key_directory() != kExitOk) return kExitFailed;
    char path[kKeyPathBytes];
    char temp[kKeyPathBytes + 8];
    if (!key_file_path(kKeyDirectory, name, path)) return key_usage("name too long", name);
    // In the key directory itself, because a hard link cannot cross file systems.
    std::snprintf(temp, sizeof temp, "%s/.new.XXXXXX", kKeyDirectory);
    int fd = mkstemp(temp);
    if (fd < 0) return failed("cannot create a file in", kKeyDirectory);
    char text[kKeyTextChars + 2];
    format_key_text(key, text);
    // The newline takes the place of the terminating NUL: 64 digits and the newline make the 65
    // bytes written.
    text[kKeyTextChars] = '\n';
    // The mode is set before any key byte is written, and fsync puts the content on disk before
    // the final name exists.
    bool written = fchmod(fd, 0600) == 0 && write(fd, text, sizeof text - 1) == long(sizeof text - 1) && fsync(fd) == 0;
    OPENSSL_cleanse(text, sizeof text);
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    // Unlike rename, link fails with EEXIST when the name is taken, so of two runs storing the
    // same name at once just one succeeds.
    if (!written || link(temp, path) != 0) {
        if (written) err = errno;
        unlink(temp);
        // unlink may have changed errno, which failed() reads.
        errno = err;
        if (err == EEXIST) {
            std::fprintf(stderr, "boxctl: a key named %s exists; remove it first to replace it\n", name);
            return kExitFailed;
        }
        return failed("cannot write", path);
    }
    unlink(temp);
    return kExitOk;
}

int key_new(const char* name) {
    if (!valid_key_name(name)) return key_usage("not a key name", name);
    uint8_t key[kKeyBytes];
    if (!make_random_key(key)) {
        std::fprintf(stderr, "boxctl: no random key could be made\n");
        return kExitFailed;
    }
    int status = store_key(name, key);
    // The key is printed only once it is stored, so the text carried to the partner box has a
    // counterpart here.
    if (status == kExitOk) {
        char text[kKeyTextChars + 1];
        format_key_text(key, text);
        std::printf("%s\n", text);
        OPENSSL_cleanse(text, sizeof text);
    }
    OPENSSL_cleanse(key, sizeof key);
    return status;
}

// The text from standard input: its first line.
int read_key_line(char* text /* kKeyTextChars + 2 */) {
    // Takes at most 65 characters: 64 digits and a line end. With CR LF the CR is the 65th and is
    // cut off below.
    if (std::fgets(text, kKeyTextChars + 2, stdin) == nullptr) return 0;
    text[std::strcspn(text, "\r\n")] = '\0';
    return 1;
}

// The key comes from standard input only: an argument is in
// /proc/PID/cmdline, which every local user can read.
int key_add(const char* name, const char* given) {
    if (!valid_key_name(name)) return key_usage("not a key name", name);
    if (std::strcmp(given, "-") != 0)
        return key_usage("a key on the command line is seen by every user: give - and the key on standard input",
                         nullptr);
    char line[kKeyTextChars + 2] = {};
    if (!read_key_line(line)) return key_usage("no key on standard input", nullptr);
    uint8_t key[kKeyBytes];
    int parsed = parse_key_text(line, key);
    OPENSSL_cleanse(line, sizeof line);
    if (!parsed) return key_usage("a key is 64 hexadecimal digits", nullptr);
    if (weak_key(key)) {
        OPENSSL_cleanse(key, sizeof key);
        std::fprintf(stderr, "boxctl: that key has too little entropy (fewer than %d distinct bytes): "
                             "make one with \"boxctl key new\"\n", kKeyDistinctMin);
        return kExitFailed;
    }
    int status = store_key(name, key);
    OPENSSL_cleanse(key, sizeof key);
    return status;
}

void print_refused(const char* path, const char* why) { std::fprintf(stderr, "boxctl: key file %s refused: %s\n", path, why); }

int key_list() {
    KeyRing ring{};
    // A refused file is reported through the callback and left out of the list; the status stays
    // 0.
    int count = load_keys(kKeyDirectory, &ring, print_refused);
    for (int i = 0; i < count; ++i) {
        char fingerprint[kFingerprintChars + 1];
        key_fingerprint(ring.keys[size_t(i)].key.data(), fingerprint);
        std::printf("%-16s %s\n", ring.keys[size_t(i)].name, fingerprint);
    }
    wipe_keys(&ring);
    return kExitOk;
}

int key_remove(const char* name) {
    if (!valid_key_name(name)) return key_usage("not a key name", name);
    char path[kKeyPathBytes];
    if (!key_file_path(kKeyDirectory, name, path)) return key_usage("name too long", name);
    if (unlink(path) != 0) {
        if (errno == ENOENT) {
            std::fprintf(stderr, "boxctl: no key named %s\n", name);
            return kExitFailed;
        }
        return failed("cannot remove", path);
    }
    return kExitOk;
}

}  // namespace

int command_key(int argc, char** argv) {
    if (argc < 1) return key_usage("key needs a command", nullptr);
    const char* what = argv[0];
    if (std::strcmp(what, "new") == 0 && argc == 2) return key_new(argv[1]);
    if (std::strcmp(what, "add") == 0 && argc == 3) return key_add(argv[1], argv[2]);
    if (std::strcmp(what, "list") == 0 && argc == 1) return key_list();
    if (std::strcmp(what, "remove") == 0 && argc == 2) return key_remove(argv[1]);
    // A known word with the wrong number of arguments also ends here, such as "key new" without a
    // name.
    return key_usage("unknown key command or wrong arguments", what);
}
