#pragma once
// The pairing keys of the secure link: 256-bit random keys, each with a
// short name, one file each in the key directory.
//
// A key file is "<NAME>.key" in kKeyDirectory: a regular file of the
// program's own user, readable by nobody else (no group or other bits),
// holding the key as 64 hexadecimal digits and at most one line end.
// NAME is 1 to kKeyNameMax letters, digits, '-' or '_', so it is safe in
// a path, a log line and a handshake identity. Anything else with the
// ".key" ending is refused with a message naming the file, and the
// program goes on as if it did not exist; other files (the settings) are
// not keys and are left alone.
#include <array>
#include <cstdint>

inline constexpr const char* kKeyDirectory = "/etc/evtunnel-hostfeed";
inline constexpr const char* kKeySuffix = ".key";
constexpr int kKeyBytes = 32;
constexpr int kKeyTextChars = 2 * kKeyBytes;
constexpr int kKeyNameMax = 16;
constexpr int kKeyNameBytes = kKeyNameMax + 1;
// One key per forwarder the feeder serves, as many as its connections.
constexpr int kMaxKeys = 5;
constexpr int kFingerprintChars = 16;   // 8 bytes of SHA-256, in hex
constexpr int kKeyPathBytes = 256;

struct LinkKey {
    char name[kKeyNameBytes];
    std::array<uint8_t, kKeyBytes> key;
};

struct KeyRing {
    int count;
    std::array<LinkKey, kMaxKeys> keys;
    // Key entries refused (a directory that cannot be listed counts as
    // one): a box meant to be paired, whose keys failed.
    int refused;
};

// 1 when text is a valid key name.
int valid_key_name(const char* text);
// 64 hexadecimal digits (either case, nothing else) into the key: 1 on success.
int parse_key_text(const char* text, uint8_t* key /* kKeyBytes */);
// 1 when a key has too little entropy to be a pairing key: fewer than
// kKeyDistinctMin distinct bytes (an all-zero key, a pattern typed by
// hand). 32 random bytes have fewer with a chance far below 2^-100.
constexpr int kKeyDistinctMin = 16;
int weak_key(const uint8_t* key /* kKeyBytes */);
// The key as 64 lower-case hexadecimal digits and a NUL.
void format_key_text(const uint8_t* key, char* text /* kKeyTextChars + 1 */);
// A short fingerprint that tells keys apart without revealing them: the
// first 8 bytes of the key's SHA-256, in hex, and a NUL.
void key_fingerprint(const uint8_t* key, char* text /* kFingerprintChars + 1 */);
// A fresh key from the system's random source: 1 on success.
int make_random_key(uint8_t* key /* kKeyBytes */);
// The path of the key file of a name in dir.
int key_file_path(const char* dir, const char* name, char* path /* kKeyPathBytes */);

// Reads one key file. nullptr on success; otherwise why it is refused.
const char* read_key_file(const char* path, uint8_t* key /* kKeyBytes */);

// Told about each key file refused, with the reason.
using KeyRefusedFn = void (*)(const char* path, const char* why);
// Every valid key of dir, by name in ascending order, at most kMaxKeys
// (the rest refused). The count of keys; 0 when the directory is missing.
// Once a key is read the process dumps no core (the keys would be in it).
int load_keys(const char* dir, KeyRing* ring, KeyRefusedFn refused);
// The same, refusals logged: what both programs call at their start.
int load_program_keys(KeyRing* ring);
// How a program links, once its keys are loaded. Keys fail closed: any
// key entry, used or refused, means the secure link or none; only a key
// directory without a single key entry, and the kept opt-in
// (settings.h), give the plain protocol. What to do is logged for none.
enum class LinkPolicy { secure, plain, none };
LinkPolicy link_policy(const KeyRing& ring);
// Forgets the key material (the ring's memory is wiped).
void wipe_keys(KeyRing* ring);
