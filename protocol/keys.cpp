// The pairing keys (keys.h): key names and texts checked and parsed,
// fingerprints, random keys, and the key directory's files read with
// every refused file logged once by name.
#include "keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "settings.h"
#include "textnum.h"

namespace {

// A key file holds the text and at most a line end; one byte more tells
// a longer file from that.
constexpr int kKeyFileMax = kKeyTextChars + 2;
// Names looked at in the directory; more ".key" files than this are
// refused unread.
constexpr int kKeyCandidates = 32;

// The name of a "<NAME>.key" entry, or 0 when the entry is no key file.
// -1 when it ends in ".key" but its name is not a valid key name.
int key_name_of(const char* entry, char* name /* kKeyNameBytes */) {
    size_t length = std::strlen(entry);
    size_t suffix = std::strlen(kKeySuffix);
    // The length test keeps the subtraction from wrapping, and passes over a file named just
    // ".key" without a report. For "abc.key", 7 - 4 leaves a name of 3 characters.
    if (length <= suffix || std::strcmp(entry + length - suffix, kKeySuffix) != 0) return 0;
    size_t name_length = length - suffix;
    if (name_length > size_t(kKeyNameMax)) return -1;
    std::memcpy(name, entry, name_length);
    name[name_length] = '\0';
    return valid_key_name(name) ? 1 : -1;
}

// A crash must not write the keys to a core file: the process is made
// undumpable (which also keeps other users' debuggers and /proc readers
// away from its memory) and its core limit zero.
void keep_keys_out_of_dumps() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void log_refused_key(const char* path, const char* why) { log_printf("key file %s refused: %s\n", path, why); }

}  // namespace

int valid_key_name(const char* text) {
    size_t length = strnlen(text, size_t(kKeyNameMax) + 1);
    if (length == 0 || length > size_t(kKeyNameMax)) return 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        // Plain ASCII ranges do not depend on the locale. With '/' and '.' excluded, a valid name
        // cannot lead key_file_path out of its directory.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return 0;
    }
    return 1;
}

int weak_key(const uint8_t* key) {
    std::array<bool, 256> seen{};
    int distinct = 0;
    for (int i = 0; i < kKeyBytes; ++i) {
        if (!seen[key[i]]) ++distinct;
        seen[key[i]] = true;
    }
    return distinct < kKeyDistinctMin ? 1 : 0;
}

int parse_key_text(const char* text, uint8_t* key) {
    // Looking one character past the limit tells 65 characters from 64 without scanning further.
    if (strnlen(text, kKeyTextChars + 1) != size_t(kKeyTextChars)) return 0;
    // Parsed aside so that a bad digit anywhere leaves the caller's key untouched.
    uint8_t parsed[kKeyBytes];
    for (int i = 0; i < kKeyBytes; ++i) {
        int value = hex_pair_value(text + 2 * i);
        if (value < 0) {
            OPENSSL_cleanse(parsed, sizeof parsed);
            return 0;
        }
        parsed[i] = uint8_t(value);
    }
    std::memcpy(key, parsed, kKeyBytes);
    OPENSSL_cleanse(parsed, sizeof parsed);
    return 1;
}

void format_key_text(const uint8_t* key, char* text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < kKeyBytes; ++i) {
        text[2 * i] = kDigits[key[i] >> 4];
        text[2 * i + 1] = kDigits[key[i] & 0x0F];
    }
    text[kKeyTextChars] = '\0';
}

void key_fingerprint(const uint8_t* key, char* text) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(key, kKeyBytes, digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length < unsigned(kFingerprintChars / 2)) {
        std::snprintf(text, kFingerprintChars + 1, "%s", "????????????????");
        return;
    }
    // Each call writes two digits and a terminator that the next pair overwrites; the last one
    // ends the text.
    for (int i = 0; i < kFingerprintChars / 2; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
}

int make_random_key(uint8_t* key) { return RAND_priv_bytes(key, kKeyBytes) == 1 ? 1 : 0; }

int key_file_path(const char* dir, const char* name, char* path) {
    int n = std::snprintf(path, kKeyPathBytes, "%s/%s%s", dir, name, kKeySuffix);
    // snprintf returns the length it needed, so a path that was cut short gives 0.
    return n > 0 && n < kKeyPathBytes ? 1 : 0;
}

// Returns nullptr on success, otherwise the reason as a constant string; key is written only on
// success.
const char* read_key_file(const char* path, uint8_t* key) {
    // Never follows a link, never waits on a FIFO.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? "missing" : errno == ELOOP ? "a symbolic link" : "cannot be opened";
    struct stat st {};
    const char* problem = nullptr;
    // Examining the open descriptor, not the path, means the checks apply to the very file that is
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        problem = "cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        problem = "owned by another user";
    } else if ((st.st_mode & 077) != 0) {
        // Mode 0640 leaves 040 under the mask and is refused; 0600 and 0400 pass.
        problem = "readable or writable by others (must be 0600)";
    }
    char text[kKeyFileMax + 1] = {};
    long n = 0;
    if (problem == nullptr) {
        n = read(fd, text, kKeyFileMax);
        if (n < 0) problem = "cannot be read";
    }
    close(fd);
    if (problem == nullptr) {
        // One newline is dropped: 64 digits and "\n" read as 65 bytes and become 64. With "\r\n"
        // the 66 bytes become 65, which is too long.
        if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
        if (n == 0) {
            problem = "empty";
        } else if (n < kKeyTextChars) {
            problem = "too short (a key is 64 hexadecimal digits)";
        } else if (n > kKeyTextChars) {
            problem = "too long (a key is 64 hexadecimal digits)";
        } else if (!parse_key_text(text, key)) {
            problem = "not 64 hexadecimal digits";
        }
    }
    OPENSSL_cleanse(text, sizeof text);
    return problem;
}

int load_keys(const char* dir, KeyRing* ring, KeyRefusedFn refused_fn) {
    ring->count = 0;
    ring->refused = 0;
    auto refused = [&](const char* path, const char* why) {
        refused_fn(path, why);
        ++ring->refused;
    };
    DIR* listing = opendir(dir);
    if (listing == nullptr) {
        // No directory is an unpaired box; one that cannot be read is not.
        if (errno != ENOENT) refused(dir, "the key directory cannot be listed");
        return 0;
    }
    std::array<std::array<char, kKeyNameBytes>, kKeyCandidates> names;
    int candidates = 0;
    char path[kKeyPathBytes];
    while (struct dirent* entry = readdir(listing)) {
        char name[kKeyNameBytes];
        int kind = key_name_of(entry->d_name, name);
        if (kind == 0) continue;
        std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (kind < 0) {
            refused(path, "not a valid key name (1 to 16 of A-Z a-z 0-9 - _)");
        } else if (candidates == kKeyCandidates) {
            refused(path, "too many key files");
        } else {
            std::memcpy(names[size_t(candidates++)].data(), name, kKeyNameBytes);
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.begin() + candidates,
              [](const auto& a, const auto& b) { return std::strcmp(a.data(), b.data()) < 0; });
    for (int i = 0; i < candidates; ++i) {
        const char* name = names[size_t(i)].data();
        if (!key_file_path(dir, name, path)) continue;
        if (ring->count == kMaxKeys) {
            refused(path, "more than 5 keys");
            continue;
        }
        LinkKey& slot = ring->keys[size_t(ring->count)];
        const char* problem = read_key_file(path, slot.key.data());
        if (problem != nullptr) {
            refused(path, problem);
            continue;
        }
        std::memcpy(slot.name, name, kKeyNameBytes);
        if (ring->count == 0) keep_keys_out_of_dumps();
        ++ring->count;
    }
    return ring->count;
}

int load_program_keys(KeyRing* ring) { return load_keys(kKeyDirectory, ring, log_refused_key); }

LinkPolicy link_policy(const KeyRing& ring) {
    if (ring.count > 0) return LinkPolicy::secure;
    if (ring.refused > 0) {
        log_printf("no usable key in %s (refused above): no link until it is mended; never the plain protocol\n",
                   kKeyDirectory);
        return LinkPolicy::none;
    }
    if (plain_link_kept()) return LinkPolicy::plain;
    log_printf("no keys in %s and no plain opt-in: no link; pair with \"boxctl key\", or opt into the plain "
               "protocol (frames in clear) with \"boxctl set link plain\"\n",
               kKeyDirectory);
    return LinkPolicy::none;
}

void wipe_keys(KeyRing* ring) {
    // Covers the whole array, unused slots and names included; a plain memset could be optimised
    // away.
    OPENSSL_cleanse(ring->keys.data(), sizeof ring->keys);
    ring->count = 0;
}
