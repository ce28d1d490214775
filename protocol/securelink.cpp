// The secure link (securelink.h) on OpenSSL: contexts bound to one
// pre-shared key and our own suites and groups, a handshake advanced one
// step per readiness, and records read off and written to the socket
// through the link's own buffer, never waiting.
#include "securelink.h"

#include <sys/socket.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

// TLS_CHACHA20_POLY1305_SHA256, the suite the pre-shared key is bound to;
// AES-GCM (same hash) is accepted from a peer that insists.
constexpr unsigned char kChachaSuite[2] = {0x13, 0x03};
constexpr const char* kSuites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// The key exchanges, ours to choose and not the machine's OpenSSL
// configuration's: X25519 is fast on the boards' CPUs, P-256 is there for
// a peer built without it.
constexpr const char* kGroups = "X25519:P-256";

constexpr std::array<const char*, 2> kDirectionLabels = {"evtunnel-hostfeed link key: forwarder to feeder",
                                                           "evtunnel-hostfeed link key: feeder to forwarder"};

// Where a client context keeps the direction it offers its key in.
int direction_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

LinkDirection context_direction(SSL* ssl) {
    if (SSL_is_server(ssl)) return LinkDirection::forwarder_to_feeder;
    void* kept = SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), direction_index());
    return static_cast<LinkDirection>(reinterpret_cast<intptr_t>(kept));
}

SSL_SESSION* psk_session(SSL* ssl, const LinkKey& key) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kChachaSuite);
    if (cipher == nullptr) return nullptr;
    uint8_t psk[kKeyBytes];
    if (derive_link_psk(key.key.data(), context_direction(ssl), psk) != 1) return nullptr;
    SSL_SESSION* session = SSL_SESSION_new();
    bool made = session != nullptr && SSL_SESSION_set1_master_key(session, psk, kKeyBytes) == 1 &&
                SSL_SESSION_set_cipher(session, cipher) == 1 &&
                SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) == 1;
    OPENSSL_cleanse(psk, sizeof psk);
    if (!made) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

// Returning 1 with no session lets the handshake go on without offering a key, while 0 aborts it.
// The identity handed out points into the LinkKey itself, so the key must outlive the handshake.
int client_psk(SSL* ssl, const EVP_MD* md, const unsigned char** identity, size_t* identity_length,
               SSL_SESSION** session) {
    *session = nullptr;
    *identity = nullptr;
    *identity_length = 0;
    const auto* key = static_cast<const LinkKey*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    SSL_SESSION* made = psk_session(ssl, *key);
    if (made == nullptr) return 0;
    // After a retry request the hash is fixed; a key bound to another offers nothing.
    if (md != nullptr && EVP_MD_get_type(md) != EVP_MD_get_type(SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(made)))) {
        SSL_SESSION_free(made);
        return 1;
    }
    *session = made;
    *identity = reinterpret_cast<const unsigned char*>(key->name);
    *identity_length = std::strlen(key->name);
    return 1;
}

// Looks the client's identity up in the ring. An unknown name also returns 1, with no session, and
// leaves a mark on the link so that secure_failure_text can name the real cause.
int server_psk(SSL* ssl, const unsigned char* identity, size_t identity_length, SSL_SESSION** session) {
    *session = nullptr;
    const auto* ring = static_cast<const KeyRing*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* link = static_cast<SecureLink*>(SSL_get_app_data(ssl));
    for (int i = 0; i < ring->count; ++i) {
        const LinkKey& key = ring->keys[size_t(i)];
        // The identity comes with a length and no terminator. Comparing lengths first keeps "box"
        // from matching "box-b" and keeps memcmp inside the stored name.
        if (std::strlen(key.name) != identity_length || std::memcmp(key.name, identity, identity_length) != 0) continue;
        *session = psk_session(ssl, key);
        if (*session == nullptr) return 0;
        // The name is provisional here, as the peer has not yet proved it holds the key;
        // secure_handshake_step clears it again if the handshake fails.
        std::memcpy(link->key_name, key.name, kKeyNameBytes);
        return 1;
    }
    // No key of that name: the handshake fails for want of a certificate.
    link->unknown_identity = true;
    return 1;
}

SSL_CTX* common_context(const SSL_METHOD* method, const void* keys) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) {
        log_printf("secure link: cannot set up TLS\n");
        return nullptr;
    }
    bool ok = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(context, kSuites) == 1 && SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
              SSL_CTX_set_num_tickets(context, 0) == 1;
    if (!ok) {
        log_printf("secure link: cannot set up TLS\n");
        SSL_CTX_free(context);
        return nullptr;
    }
    // Nothing resumable is kept, the suite is ours to choose, and a peer
    // that goes without a closing alert has simply gone.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A record's header and body in one receive, not two.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_app_data(context, const_cast<void*>(keys));
    return context;
}

// Takes errno first, before a library call can change it. Peeking leaves the error in OpenSSL's
// queue, which is why each operation clears the queue before it starts.
void note_failure(SecureLink* link) {
    link->failure_errno = errno;
    link->failure = ERR_peek_last_error();
}

// Moves what TLS wrote into the link's backlog; -1 when it does not fit.
int collect_output(SecureLink* link) {
    BIO* out = SSL_get_wbio(link->ssl);
    for (;;) {
        int room = kSecureBacklogBytes - link->backlog_length;
        // Tested before the room, so a backlog filled to exactly 4096 bytes with nothing left to
        // collect is still a success.
        if (BIO_ctrl_pending(out) == 0) return 0;
        if (room == 0) {
            errno = ENOBUFS;
            return -1;
        }
        int n = BIO_read(out, link->backlog.data() + link->backlog_length, room);
        if (n <= 0) return 0;
        link->backlog_length += n;
    }
}

}  // namespace

int derive_link_psk(const uint8_t* key, LinkDirection direction, uint8_t* psk) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* derivation = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (derivation == nullptr) return 0;
    const char* label = kDirectionLabels[static_cast<size_t>(direction)];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), kKeyBytes),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label), std::strlen(label)),
        OSSL_PARAM_construct_end()};
    int derived = EVP_KDF_derive(derivation, psk, kKeyBytes, params) == 1 ? 1 : 0;
    EVP_KDF_CTX_free(derivation);
    return derived;
}

SSL_CTX* secure_client_context(const LinkKey* key, LinkDirection direction) {
    SSL_CTX* context = common_context(TLS_client_method(), key);
    if (context == nullptr) return nullptr;
    SSL_CTX_set_psk_use_session_callback(context, client_psk);
    SSL_CTX_set_ex_data(context, direction_index(), reinterpret_cast<void*>(static_cast<intptr_t>(direction)));
    return context;
}

SSL_CTX* secure_server_context(const KeyRing* ring) {
    SSL_CTX* context = common_context(TLS_server_method(), ring);
    if (context != nullptr) SSL_CTX_set_psk_find_session_callback(context, server_psk);
    return context;
}

void secure_context_free(SSL_CTX* context) { SSL_CTX_free(context); }

// Whatever the link held before is ended first, so a record can be reused for a new connection.
int secure_start(SecureLink* link, SSL_CTX* context, int sock) {
    secure_end(link);
    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return 0;
    BIO* in = BIO_new_socket(sock, BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_s_mem());
    // The BIOs do not belong to the SSL object yet, so each is freed by itself; BIO_free accepts a
    // null pointer.
    if (in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        return 0;
    }
    // From here the SSL object owns both BIOs and SSL_free releases them. BIO_NOCLOSE leaves the
    // socket open.
    SSL_set_bio(ssl, in, out);
    // Must be set before the first handshake step, because server_psk writes to the link through
    // it.
    SSL_set_app_data(ssl, link);
    if (SSL_is_server(ssl)) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    link->ssl = ssl;
    link->sock = sock;
    return 1;
}

HandshakeStep secure_handshake_step(SecureLink* link) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(link->ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(link->ssl, r);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // Recorded before the flush below, whose send could overwrite errno.
        note_failure(link);
        // The name the peer gave is nobody's until the handshake proves it.
        link->key_name[0] = '\0';
        // The alert that says why still goes out, if the socket takes it.
        if (collect_output(link) == 0) (void)secure_flush(link);
        return HandshakeStep::failed;
    }
    // Output is sent after a finished handshake too: the client's last message is written by the
    // very step that completes it.
    if (collect_output(link) < 0 || secure_flush(link) < 0) {
        note_failure(link);
        return HandshakeStep::failed;
    }
    if (err == SSL_ERROR_NONE) return HandshakeStep::done;
    // Memory takes whatever TLS writes, so the backlog, not OpenSSL's answer, tells whether the
    // socket has to become writable.
    return secure_backlog(link) ? HandshakeStep::want_write : HandshakeStep::want_read;
}

bool secure_hello_seen(const SecureLink* link) {
    return link->ssl != nullptr && SSL_get_state(link->ssl) != TLS_ST_BEFORE;
}

bool secure_backlog(const SecureLink* link) { return link->backlog_length > 0; }

// MSG_DONTWAIT keeps this from waiting even on a blocking socket. After a partial send the rest
// moves to the front: of 100 bytes with 60 taken, 40 remain for the next round.
int secure_flush(SecureLink* link) {
    while (link->backlog_length > 0) {
        ssize_t sent = send(link->sock, link->backlog.data(), size_t(link->backlog_length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? 0 : -1;
        }
        link->backlog_length -= int(sent);
        std::memmove(link->backlog.data(), link->backlog.data() + sent, size_t(link->backlog_length));
    }
    return 1;
}

// Once the bytes are sealed the full length is returned, even if the socket took none of them;
// they wait in the backlog and must not be sent again. A longer request is cut: 1500 bytes give
// 1024.
ssize_t secure_send(SecureLink* link, const void* bytes, size_t length) {
    int flushed = secure_flush(link);
    if (flushed < 0) return -1;
    if (flushed == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (length > size_t(kSecureSendMax)) length = kSecureSendMax;
    ERR_clear_error();
    // The output is memory: a write that fails is a link that has failed.
    if (SSL_write(link->ssl, bytes, int(length)) <= 0 || collect_output(link) < 0) {
        note_failure(link);
        errno = EPIPE;
        return -1;
    }
    if (secure_flush(link) < 0) return -1;
    return ssize_t(length);
}

ssize_t secure_recv(SecureLink* link, void* bytes, size_t room) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(link->ssl, bytes, int(room));
    // SSL_get_error has to see the error queue as SSL_read left it, so it comes before the
    // collecting and flushing.
    int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(link->ssl, r);
    // Reading may have made TLS answer (a key update, an alert).
    if (collect_output(link) == 0) (void)secure_flush(link);
    if (r > 0) return r;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    // The peer's closing alert ends here, and so does a bare end of stream, because of
    // SSL_OP_IGNORE_UNEXPECTED_EOF.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    note_failure(link);
    if (err == SSL_ERROR_SYSCALL && link->failure_errno == 0) return 0;
    // A protocol error has no errno of its own, so EPROTO stands for it and the detail stays in
    // link->failure.
    errno = err == SSL_ERROR_SYSCALL ? link->failure_errno : EPROTO;
    return -1;
}

bool secure_pending(const SecureLink* link) { return link->ssl != nullptr && SSL_has_pending(link->ssl) == 1; }

const char* secure_cipher_name(const SecureLink* link) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(link->ssl);
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "none";
}

// The most specific cause goes first: an unknown identity would otherwise show up only as the
// library's general handshake error.
void secure_failure_text(const SecureLink* link, char* text, size_t size) {
    if (link->unknown_identity) {
        std::snprintf(text, size, "no key of the name the peer gave");
    } else if (link->failure != 0) {
        const char* reason = ERR_reason_error_string(link->failure);
        std::snprintf(text, size, "%s", reason != nullptr ? reason : "TLS error");
    } else if (link->failure_errno != 0) {
        char buffer[128];
        std::snprintf(text, size, "%s", error_text(link->failure_errno, buffer, sizeof buffer));
    } else {
        std::snprintf(text, size, "the peer ended the connection");
    }
}

// The two records must be different, since the target is ended first. The SSL object is pointed at
// its new link for server_psk, and the old pointer is cleared so that ending the source does not
// free it.
void secure_move(SecureLink* to, SecureLink* from) {
    secure_end(to);
    *to = *from;
    if (to->ssl != nullptr) SSL_set_app_data(to->ssl, to);
    from->ssl = nullptr;
    secure_end(from);
}

// Can be called again on an ended link. Unsent backlog is dropped and the failure details are
// cleared, so secure_failure_text has to be called before this.
void secure_end(SecureLink* link) {
    if (link->ssl != nullptr) SSL_free(link->ssl);
    link->ssl = nullptr;
    link->sock = -1;
    link->key_name[0] = '\0';
    link->unknown_identity = false;
    link->failure = 0;
    link->failure_errno = 0;
    link->backlog_length = 0;
}
