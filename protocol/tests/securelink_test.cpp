// The secure link between two ends of a socket pair, both non-blocking,
// stepped by the test as the programs' loops step them.
#include "securelink.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

namespace {

// Runs both ends of the secure link in one thread over a non-blocking socket pair and checks the
// handshake, its refusals, data both ways, a full socket and bytes that arrive early. Ends builds
// a context and a link for each side from the client's key and the feeder's ring. The two sides
// are stepped in turn, since each needs what the other has written. Once the handshake is done, a
// test sends on one link and collects on the other, with read_all where it wants everything that
// has arrived.
LinkKey make_key(const char* name, uint8_t fill) {
    LinkKey k{};
    std::snprintf(k.name, sizeof k.name, "%s", name);
    k.key.fill(fill);
    return k;
}

// Owns the sockets and contexts and releases them in its destructor, so it must not be copied. The
// key and the ring are members because the contexts are made from their addresses, which stay
// valid until the destructor has freed the contexts.
struct Ends {
    int client_fd = -1;
    int server_fd = -1;
    SSL_CTX* client_context = nullptr;
    SSL_CTX* server_context = nullptr;
    SecureLink client;
    SecureLink server;
    LinkKey client_key{};
    KeyRing ring{};

    Ends(const LinkKey& key, std::vector<LinkKey> feeder_keys) : client_key(key) {
        int fds[2];
        // EXPECT, because gtest's ASSERT macros contain a return that does not compile in a
        // constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        client_fd = fds[0];
        server_fd = fds[1];
        // The count is also the next free slot. Nothing checks it here, so a test must not pass
        // more keys than the ring holds.
        for (const LinkKey& k : feeder_keys) ring.keys[size_t(ring.count++)] = k;
        client_context = secure_client_context(&client_key);
        server_context = secure_server_context(&ring);
        EXPECT_EQ(secure_start(&client, client_context, client_fd), 1);
        EXPECT_EQ(secure_start(&server, server_context, server_fd), 1);
    }
    // Links go before the contexts they were made from, and the sockets last. Some tests have
    // already ended the client, so secure_end has to accept the same link twice.
    ~Ends() {
        secure_end(&client);
        secure_end(&server);
        secure_context_free(client_context);
        secure_context_free(server_context);
        close(client_fd);
        close(server_fd);
    }
    // Steps both sides until neither makes progress: true when both are done.
    bool handshake(HandshakeStep* client_result, HandshakeStep* server_result) {
        HandshakeStep c = HandshakeStep::want_read;
        HandshakeStep s = HandshakeStep::want_read;
        // The bound makes a stuck handshake return false instead of hanging the test. A side that
        // is done or has failed is not stepped again, but the other goes on, so it can still read
        // the last bytes or the alert meant for it.
        for (int round = 0; round < 20; ++round) {
            if (c != HandshakeStep::done && c != HandshakeStep::failed) c = secure_handshake_step(&client);
            if (s != HandshakeStep::done && s != HandshakeStep::failed) s = secure_handshake_step(&server);
        }
        *client_result = c;
        *server_result = s;
        return c == HandshakeStep::done && s == HandshakeStep::done;
    }
};

std::vector<uint8_t> read_all(SecureLink* link) {
    std::vector<uint8_t> all;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = secure_recv(link, buffer, sizeof buffer);
        // Nothing to read yet, the end of the link and an error all stop the loop alike, so
        // callers compare the size of what they got.
        if (n <= 0) return all;
        all.insert(all.end(), buffer, buffer + n);
    }
}

TEST(SecureLink, SameKeyLinksWithChachaAndAnEphemeralExchangeAndCarriesFramesBothWays) {
    // The matching key is second in the ring, so the server has to find it by name and not take
    // the first.
    Ends ends(make_key("box-a", 0x5A), {make_key("other", 0x11), make_key("box-a", 0x5A)});
    HandshakeStep c, s;
    ASSERT_TRUE(ends.handshake(&c, &s));
    EXPECT_STREQ(ends.server.key_name, "box-a");
    EXPECT_STREQ(secure_cipher_name(&ends.client), "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_STREQ(SSL_get_version(ends.client.ssl), "TLSv1.3");
    // Forward secrecy: a key share was exchanged, not the key alone.
    EXPECT_NE(SSL_get_negotiated_group(ends.server.ssl), 0);
    // Nothing resumable was handed out.
    EXPECT_EQ(SSL_SESSION_is_resumable(SSL_get0_session(ends.client.ssl)), 0);

    InputFrame frames[3];
    const uint8_t payload[8] = {4, 5, 0, 0, 0, 0, 0, 0};
    for (InputFrame& f : frames) build_frame(&f, MSG_KEYBOARD, payload);
    ASSERT_EQ(secure_send(&ends.client, frames, sizeof frames), ssize_t(sizeof frames));
    std::vector<uint8_t> got = read_all(&ends.server);
    ASSERT_EQ(got.size(), sizeof frames);
    EXPECT_EQ(std::memcmp(got.data(), frames, sizeof frames), 0);

    InputFrame alive;
    build_alive_frame(&alive);
    ASSERT_EQ(secure_send(&ends.server, &alive, sizeof alive), ssize_t(sizeof alive));
    got = read_all(&ends.client);
    ASSERT_EQ(got.size(), sizeof alive);
    EXPECT_EQ(std::memcmp(got.data(), &alive, sizeof alive), 0);

    // The end of the link reads as such.
    secure_end(&ends.client);
    close(ends.client_fd);
    // Keeps the destructor from closing a descriptor number that may have been given out again.
    ends.client_fd = -1;
    uint8_t byte;
    // Zero means the end; a link that is merely quiet must not return it.
    EXPECT_EQ(secure_recv(&ends.server, &byte, 1), 0);
}

TEST(SecureLink, TheKeyExchangeIsX25519WhateverTheMachinesConfigurationPrefers) {
    // A machine whose OpenSSL configuration puts another group first, as
    // some distributions' hardening guides do.
    const char* conf = "/tmp/openssl-p384.cnf";
    FILE* file = std::fopen(conf, "w");
    ASSERT_NE(file, nullptr);
    std::fputs("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system\n"
               "[system]\nGroups = secp384r1:X25519\n",
               file);
    std::fclose(file);
    ASSERT_EQ(CONF_modules_load_file(conf, nullptr, 0), 1);
    Ends ends(make_key("box-a", 0x5A), {make_key("box-a", 0x5A)});
    HandshakeStep c, s;
    ASSERT_TRUE(ends.handshake(&c, &s));
    EXPECT_EQ(SSL_get_negotiated_group(ends.client.ssl), NID_X25519);
    EXPECT_EQ(SSL_get_negotiated_group(ends.server.ssl), NID_X25519);
    CONF_modules_unload(1);
}

TEST(SecureLink, TheServerTellsAWholeClientHelloFromAConnectionThatOnlyTrickles) {
    Ends ends(make_key("box-a", 0x5A), {make_key("box-a", 0x5A)});
    EXPECT_EQ(secure_handshake_step(&ends.server), HandshakeStep::want_read);
    EXPECT_FALSE(secure_hello_seen(&ends.server)) << "nothing sent yet";
    // A record header and a little of a ClientHello, as a slow or idle
    // attacker sends.
    Ends trickle(make_key("box-a", 0x5A), {make_key("box-a", 0x5A)});
    const uint8_t partial[] = {0x16, 0x03, 0x01, 0x00, 0xF0, 0x01, 0x00};
    ASSERT_EQ(write(trickle.client_fd, partial, sizeof partial), ssize_t(sizeof partial));
    EXPECT_EQ(secure_handshake_step(&trickle.server), HandshakeStep::want_read);
    EXPECT_FALSE(secure_hello_seen(&trickle.server));
    // The real client's hello, once read, is seen.
    EXPECT_EQ(secure_handshake_step(&ends.client), HandshakeStep::want_read);
    (void)secure_handshake_step(&ends.server);
    EXPECT_TRUE(secure_hello_seen(&ends.server));
}

struct Refusal {
    const char* what;
    LinkKey client_key;
    std::vector<LinkKey> feeder_keys;
    bool unknown_identity;
};

TEST(SecureLink, MismatchedKeysFailOnBothSides) {
    // In the first case the name is found and only the bytes differ, 0x5A against 0x5B, so the
    // identity counts as known. In the other two the bytes are equal and the name alone fails.
    const Refusal cases[] = {
        {"same name, other key", make_key("box-a", 0x5A), {make_key("box-a", 0x5B)}, false},
        {"name the feeder lacks", make_key("box-b", 0x5A), {make_key("box-a", 0x5A)}, true},
        {"name differs in case only", make_key("Box-a", 0x5A), {make_key("box-a", 0x5A)}, true},
    };
    for (const Refusal& r : cases) {
        Ends ends(r.client_key, r.feeder_keys);
        HandshakeStep c, s;
        EXPECT_FALSE(ends.handshake(&c, &s)) << r.what;
        EXPECT_EQ(s, HandshakeStep::failed) << r.what;
        EXPECT_EQ(c, HandshakeStep::failed) << r.what;
        EXPECT_EQ(ends.server.unknown_identity, r.unknown_identity) << r.what;
        // Holds in the first case too, where the ring has the name: key_name is not filled in by a
        // handshake that fails.
        EXPECT_STREQ(ends.server.key_name, "") << r.what;
        char why[128];
        secure_failure_text(&ends.server, why, sizeof why);
        EXPECT_GT(std::strlen(why), 0u) << r.what;
    }
}

// The handshake's key is HKDF-SHA256 of the key file's bytes (no salt,
// the direction's label as info), as any peer of the link must derive it:
// checked against a value computed apart from OpenSSL.
TEST(SecureLink, TheHandshakesKeyIsDerivedFromTheKeyFileForItsDirection) {
    const std::array<uint8_t, kKeyBytes> key_file = make_key("box-a", 0x5A).key;
    const std::array<uint8_t, kKeyBytes> expected = {
        0x34, 0x67, 0xfe, 0xc3, 0x72, 0xea, 0xc2, 0x63, 0x19, 0x4f, 0xc2, 0x66, 0xf0, 0xc5, 0x04, 0x74,
        0xd1, 0x49, 0xab, 0x4a, 0xd1, 0x5a, 0x8e, 0x98, 0x23, 0xd5, 0x6a, 0x4c, 0xda, 0xf2, 0xd0, 0xb5};
    std::array<uint8_t, kKeyBytes> forward{}, backward{};
    ASSERT_EQ(derive_link_psk(key_file.data(), LinkDirection::forwarder_to_feeder, forward.data()), 1);
    ASSERT_EQ(derive_link_psk(key_file.data(), LinkDirection::feeder_to_forwarder, backward.data()), 1);
    EXPECT_EQ(forward, expected);
    EXPECT_NE(backward, forward);
    EXPECT_NE(backward, key_file);
}

// A handshake with the right key in the wrong role (a feeder's, as a
// reflected one would be) fails on both sides, like a wrong key.
TEST(SecureLink, TheRightKeyInTheWrongRoleFailsTheHandshake) {
    LinkKey key = make_key("box-a", 0x5A);
    Ends ends(key, {key});
    secure_end(&ends.client);
    secure_context_free(ends.client_context);
    ends.client_context = secure_client_context(&ends.client_key, LinkDirection::feeder_to_forwarder);
    ASSERT_EQ(secure_start(&ends.client, ends.client_context, ends.client_fd), 1);
    HandshakeStep c, s;
    EXPECT_FALSE(ends.handshake(&c, &s));
    EXPECT_EQ(s, HandshakeStep::failed);
    EXPECT_EQ(c, HandshakeStep::failed);
    EXPECT_FALSE(ends.server.unknown_identity) << "the name is known; its key in this role is not";
    EXPECT_STREQ(ends.server.key_name, "");
}

TEST(SecureLink, PlainFramesAtTheServerFailTheHandshake) {
    Ends ends(make_key("box-a", 1), {make_key("box-a", 1)});
    InputFrame alive;
    build_alive_frame(&alive);
    // Ends the link but leaves the descriptor open, so the frame below goes out as raw bytes,
    // which are no TLS record.
    secure_end(&ends.client);
    ASSERT_EQ(write(ends.client_fd, &alive, sizeof alive), long(sizeof alive));
    EXPECT_EQ(secure_handshake_step(&ends.server), HandshakeStep::failed);
}

TEST(SecureLink, ASendTakesAllItsBytesOrNoneWhileTheSocketIsFull) {
    Ends ends(make_key("box-a", 7), {make_key("box-a", 7)});
    HandshakeStep c, s;
    ASSERT_TRUE(ends.handshake(&c, &s));
    // A small send buffer, so that the socket fills within the 200 sends allowed below.
    int small = 4096;
    setsockopt(ends.client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> sent;
    uint8_t chunk[kSecureSendMax];
    int refused = 0;
    for (int i = 0; i < 200 && refused == 0; ++i) {
        // Each chunk carries its own number, below 200 and so within a byte; a lost, doubled or
        // swapped chunk shows in the final comparison.
        std::memset(chunk, i, sizeof chunk);
        ssize_t n = secure_send(&ends.client, chunk, sizeof chunk);
        // The refused chunk is not added to sent. Had any part of it gone out, the bytes received
        // would not match.
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            ++refused;
            continue;
        }
        ASSERT_EQ(n, ssize_t(sizeof chunk));
        sent.insert(sent.end(), chunk, chunk + n);
    }
    ASSERT_EQ(refused, 1) << "the socket never filled";
    // Sends that returned their full size may still have bytes waiting in the link, so a full
    // count does not mean that the socket took them.
    EXPECT_TRUE(secure_backlog(&ends.client));
    // The reader drains; the backlog goes out and nothing is lost or doubled.
    std::vector<uint8_t> got;
    for (int round = 0; round < 1000 && (got.size() < sent.size()); ++round) {
        // Reading first makes room in the socket, which the flush after it can then fill.
        std::vector<uint8_t> more = read_all(&ends.server);
        got.insert(got.end(), more.begin(), more.end());
        (void)secure_flush(&ends.client);
    }
    EXPECT_FALSE(secure_backlog(&ends.client));
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
}

}  // namespace

namespace {

// Frames sent right after the client's handshake ends can be read along
// with its last flight: the server's socket then says nothing, and only
// secure_pending tells the caller to read.
TEST(SecureLink, FramesReadWithTheHandshakesEndAreToldByPending) {
    Ends ends(make_key("box-a", 3), {make_key("box-a", 3)});
    HandshakeStep c = HandshakeStep::want_read;
    HandshakeStep s = HandshakeStep::want_read;
    for (int round = 0; round < 20 && c != HandshakeStep::done; ++round) {
        c = secure_handshake_step(&ends.client);
        // The server is not stepped once the client is done, so the client's last flight stays
        // unread in the socket and the frame sent next lines up behind it.
        if (c != HandshakeStep::done) s = secure_handshake_step(&ends.server);
    }
    ASSERT_EQ(c, HandshakeStep::done);
    ASSERT_NE(s, HandshakeStep::done);
    InputFrame held;
    const uint8_t payload[8] = {4, 0, 0, 0, 0, 0, 0, 0};
    build_frame(&held, MSG_KEYBOARD, payload);
    ASSERT_EQ(secure_send(&ends.client, &held, sizeof held), ssize_t(sizeof held));
    ASSERT_EQ(secure_handshake_step(&ends.server), HandshakeStep::done);
    struct pollfd readable = {ends.server_fd, POLLIN, 0};
    // A zero timeout only asks for the present state. A caller that slept in poll here would not
    // be woken for the frame already held in the link.
    EXPECT_EQ(poll(&readable, 1, 0), 0) << "the socket has been read to its end";
    EXPECT_TRUE(secure_pending(&ends.server));
    InputFrame got{};
    ASSERT_EQ(secure_recv(&ends.server, &got, sizeof got), ssize_t(sizeof got));
    EXPECT_EQ(std::memcmp(&got, &held, sizeof got), 0);
    // It has to turn false after the read, or a caller that reads while it is true would never go
    // back to waiting.
    EXPECT_FALSE(secure_pending(&ends.server));
}

}  // namespace
