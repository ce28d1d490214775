// Admission of accepted connections (see admission.h): the accept path
// decides what a new connection is, and the one admission enters it, plain
// or handshaken, in the client table and starts serving it.
#include "admission.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "clients.h"
#include "ctlfile.h"
#include "feeder_status.h"
#include "handshakes.h"
#include "log.h"
#include "reception.h"
#include "refusals.h"
#include "securelink.h"
#include "sockets.h"

int partner_sock = -1;

int proc_vhid_client_connecting(int listen_sock, int filtering, const char* partner_ip) {
    struct sockaddr_in peer {};
    int sock = ConnectToClient(listen_sock, &peer);
    if (sock < 0) return 0;
    if (sock >= kSelectWidth) {
        LOG_DBG("proc_vhid_client_connecting");
        log_printf("socket[%d] beyond the select range, closed\n", sock);
        close(sock);
        return 0;
    }
    char peer_ip[INET_ADDRSTRLEN];
    ipv4_text(peer.sin_addr, peer_ip);
    if (filtering && std::strcmp(peer_ip, partner_ip) != 0) {
        feeder_status_note_connection_refused();
        if (refusal_log_due(peer)) {
            LOG_DBG("proc_vhid_client_connecting");
            log_printf("partner_ip does not match(%s/%s)\n", partner_ip, peer_ip);
        }
        close(sock);
        return 0;
    }
    if (feeder_has_keys()) {
        begin_handshake(sock, peer);
        return 0;
    }
    if (!feeder_serves_plain()) {
        refuse_unkeyed(sock, peer);
        return 0;
    }
    return admit_connection(sock, peer, filtering, partner_ip, nullptr);
}

namespace {

// Where an admitted connection goes, with connection_mutex held: the
// place of the same key's connection (one live link per key), or of a
// silent one from its address (a plain rebuilt link), or a free one while
// its address holds fewer than kPlacesPerAddress. -1: none (*crowded
// when for want of a place of its address's).
int place_connection_locked(int sock, const struct sockaddr_in& peer, const SecureLink* secure, bool* crowded) {
    *crowded = false;
    if (secure != nullptr) {
        int same_key = find_key_connection_locked(secure->key_name);
        return same_key >= 0 ? replace_connection_locked(same_key, sock, &peer) : Store_SockTable(sock, &peer);
    }
    int silent = -1;
    int places = address_places_locked(peer, &silent);
    if (silent >= 0) return replace_connection_locked(silent, sock, &peer);
    *crowded = places >= kPlacesPerAddress;
    return *crowded ? -1 : Store_SockTable(sock, &peer);
}

}  // namespace

int admit_connection(int sock, const struct sockaddr_in& peer, int filtering, const char* partner_ip,
                     SecureLink* secure) {
    char peer_ip[INET_ADDRSTRLEN];
    ipv4_text(peer.sin_addr, peer_ip);
    int index;
    bool crowded = false;
    char key_name[kKeyNameBytes] = {};
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        index = place_connection_locked(sock, peer, secure, &crowded);
        if (index >= 0) {
            watch_descriptor_locked(sock, DescriptorOwner::connection);
            if (secure != nullptr) {
                secure_move(&vhidSocketTable[static_cast<size_t>(index)].secure, secure);
                copy_bounded(key_name, vhidSocketTable[static_cast<size_t>(index)].secure.key_name, sizeof key_name);
            }
        }
    }
    if (index < 0) {
        feeder_status_note_connection_refused();
        if (crowded) {
            log_refusal(peer, "two live connections from it already");
        } else if (refusal_log_due(peer)) {
            log_printf("MAX Client number is exeed\n");
        }
        if (secure != nullptr) unwatch_descriptor(sock);
        close(sock);
        return 0;
    }
    if (filtering) {
        partner_sock = sock;
        report_partner_alive(partner_ip, key_name);
    }
    log_printf("connected from host %s, port %u. with socket[%d] index[%d]\n", peer_ip,
               unsigned(ntohs(peer.sin_port)), sock, index);
    if (key_name[0] != '\0') {
        std::lock_guard<std::mutex> lock(connection_mutex);
        log_printf("secure link from %s: key %s, %s, %s\n", peer_ip, key_name, kSecureProtocolName,
                   secure_cipher_name(&vhidSocketTable[static_cast<size_t>(index)].secure));
    }
    send_host_leds_to(sock);
    return 1;
}

void serve_handshake_socket(int sock, int filtering, const char* partner_ip) {
    struct sockaddr_in peer {};
    SecureLink* link = serve_handshake(sock, &peer);
    if (link == nullptr) return;
    // The connection is the table's now, or closed by the admission.
    int admitted = admit_connection(sock, peer, filtering, partner_ip, link);
    secure_end(link);
    // Frames that came with the handshake's end were read with it: the
    // socket will not say they are there.
    if (admitted) (void)serve_connection(sock, filtering, partner_ip);
}
