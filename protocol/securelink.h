#pragma once
// The secure link: the frame stream carried inside TLS 1.3 with a pairing
// key (keys.h) as external pre-shared key, its name the identity, in the
// mode with an ephemeral key exchange (forward secrecy), no certificates,
// nothing resumable kept. ChaCha20-Poly1305 is preferred: the boards'
// CPUs have no AES instructions. The key exchange is X25519 (P-256 for a
// peer without it), whatever the machine's OpenSSL configuration says.
//
// Nothing here waits. A handshake advances one step per readiness of its
// socket. Records are read straight off the socket; what TLS writes goes
// to a buffer of the link's own first and then to the socket without
// waiting, so a send either takes all its bytes (sealed in one record)
// or none of them: a caller may drop what was not taken, as it may on a
// plain socket. Whatever the socket did not take is sent before anything
// new is sealed.
//
// A SecureLink is used by one thread at a time; the programs hold their
// link's lock over every call.
#include <sys/types.h>

#include <array>
#include <cstdint>

#include "keys.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A link handshake that has not ended after this long is given up.
constexpr int64_t kHandshakeLimitUs = 5'000'000;
// The largest send: one loop pass's frames.
constexpr int kSecureSendMax = 1024;
// What TLS may have written and the socket not yet taken: a handshake
// flight or one sealed send, with room to spare.
constexpr int kSecureBacklogBytes = 4096;
// The log's name of what the link speaks.
inline constexpr const char* kSecureProtocolName = "TLS 1.3";

struct SecureLink {
    SSL* ssl = nullptr;   // nullptr: no secure link
    int sock = -1;
    char key_name[kKeyNameBytes] = {};
    // Why the server turned the handshake down, when it is the identity.
    bool unknown_identity = false;
    unsigned long failure = 0;   // the library's error code of the last failure
    int failure_errno = 0;
    std::array<uint8_t, kSecureBacklogBytes> backlog{};
    int backlog_length = 0;
};

enum class HandshakeStep { done, want_read, want_write, failed };

// A key file's bytes are never the handshake's pre-shared key: each use
// derives its own (HKDF-SHA256, the direction's label as its info), so a
// key is good only in the role it was made for and a handshake played
// back in another role fails. The link's one direction is the forwarder's
// connect to the feeder; the other label is the role a feeder would have.
enum class LinkDirection { forwarder_to_feeder, feeder_to_forwarder };
int derive_link_psk(const uint8_t* key /* kKeyBytes */, LinkDirection direction, uint8_t* psk /* kKeyBytes */);

// The contexts, made once at a program's start: the forwarder's with its
// one key, the feeder's with its ring (which must outlive the context);
// the feeder accepts forwarder_to_feeder handshakes only. nullptr on
// failure (logged).
SSL_CTX* secure_client_context(const LinkKey* key, LinkDirection direction = LinkDirection::forwarder_to_feeder);
SSL_CTX* secure_server_context(const KeyRing* ring);
void secure_context_free(SSL_CTX* context);

// Starts the link's handshake on a connected socket (client or server
// side per the context). 1 on success; 0 on failure, with nothing kept.
int secure_start(SecureLink* link, SSL_CTX* context, int sock);
HandshakeStep secure_handshake_step(SecureLink* link);
// Whether the server side has read the peer's whole ClientHello (a
// handshake under way, not a connection that only sits or trickles).
bool secure_hello_seen(const SecureLink* link);
// Whether TLS bytes wait for the socket to take them.
bool secure_backlog(const SecureLink* link);
// Sends the backlog: 1 when none is left, 0 when some waits, -1 when the
// socket failed (errno says how).
int secure_flush(SecureLink* link);
// Seals length bytes (at most kSecureSendMax) in one record: length when
// taken, -1 otherwise: errno EAGAIN while an earlier record still waits
// for the socket, any other errno when the link has failed.
ssize_t secure_send(SecureLink* link, const void* bytes, size_t length);
// Reads what has arrived: a count of bytes, 0 when the peer has ended the
// link, -1 with errno EAGAIN when nothing whole has arrived, any other
// errno when the link has failed.
ssize_t secure_recv(SecureLink* link, void* bytes, size_t room);
// Bytes already taken off the socket and waiting for secure_recv (the
// socket may not be readable for them); they may be only part of a record,
// so a caller reads while a read brings bytes, not while this holds.
bool secure_pending(const SecureLink* link);
// The negotiated cipher suite's name.
const char* secure_cipher_name(const SecureLink* link);
// Why the last step failed, as text for the log.
void secure_failure_text(const SecureLink* link, char* text, size_t size);
// Hands a link (its handshake done or under way) to another record.
void secure_move(SecureLink* to, SecureLink* from);
// Frees what the link holds; the socket is the caller's to close.
void secure_end(SecureLink* link);
