// Datagram senders and transceivers with the send and multicast settings,
// single datagrams through a socket of their own, and the process's one
// multicast group membership.
#include "ctlfile.h"
#include "datagram_shared.h"
#include "log.h"
#include "sockets.h"
#include "textnum.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr int kSendBufferBytes = 524288;
constexpr int kNameBuffer = 16;  // remembered interface and group texts

static_assert(sizeof(ip_mreq) == 8, "group and interface address of a membership request");
static_assert(IFNAMSIZ == kNameBuffer, "interface names fit the kernel's 16-byte field");

// The membership: the socket that holds it and what the last successful
// join was, so that drop_igmp leaves exactly that group.
std::mutex g_membership_lock;
int g_membership_socket = -1;          // guarded by g_membership_lock
char g_joined_interface[kNameBuffer];  // guarded by g_membership_lock
char g_joined_group[kNameBuffer];      // guarded by g_membership_lock; as the caller wrote it
in_addr g_joined_group_address{};      // guarded by g_membership_lock

const char* or_null(const char* text) { return text == nullptr ? "null" : text; }

bool present(const char* text) { return text != nullptr && text[0] != '\0'; }

// inet_addr of a text that may be absent; an absent text does not convert.
in_addr_t converted(const char* text) { return inet_addr(text == nullptr ? "" : text); }

bool is_multicast_destination(const char* dest) { return present(dest) && is_multicast_addr(inet_addr(dest)) == 1; }

// A logged option failure without the error text, as the opening steps
// report it; closes the socket.
int plain_failure(int fd, const char* message) {
    log_printf("%s", message);
    close(fd);
    return -1;
}

int apply_send_settings(int fd) {
    if (set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes) != 0)
        return fail_and_close(fd, "setsockopt(SO_SNDBUF) failed");
    return 0;
}

// Datagrams may be fragmented: no don't-fragment bit.
int allow_fragmentation(int fd) {
    if (set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT) != 0)
        return plain_failure(fd, "setsockopt IP_DONTFRAG");
    return 0;
}

int apply_multicast_settings(int fd, const char* interface_address, int ttl) {
    unsigned char loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return plain_failure(fd, "setsockopt IP_MULTICAST_LOOP");
    if (set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl) != 0)
        return plain_failure(fd, "setsockopt IP_MULTICAST_TTL");
    if (present(interface_address)) {
        in_addr outgoing{};
        outgoing.s_addr = inet_addr(interface_address);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
            log_printf("fail to setsockopt IP_MULTICAST_IF\n");
            return fail_and_close(fd, "");
        }
    }
    return 0;
}

void fill_destination(const char* dest, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = inet_addr(dest);
}

// The IPv4 address of an interface, asked on the membership socket.
int interface_address_of(const char* name, in_addr* address) {
    ifreq request{};
    std::memcpy(request.ifr_name, name, std::strlen(name) + 1);  // checked to fit by the caller
    if (ioctl(g_membership_socket, SIOCGIFADDR, &request) != 0) {
        log_errno("SIOCGIFADDR");
        return 0;
    }
    *address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr;
    return 1;
}

// The group's text for drop_igmp's message, and the address it leaves:
// the text may be cut to 15 characters, the address is the one joined.
void remember_join(const char* interface_name, const char* group_text, in_addr group) {
    copy_bounded(g_joined_interface, interface_name, sizeof g_joined_interface);
    copy_bounded(g_joined_group, group_text == nullptr ? "" : group_text, sizeof g_joined_group);
    g_joined_group_address = group;
}

}  // namespace

int fill_sockaddr(const char* address, int port, struct sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = present(address) ? inet_addr(address) : htonl(INADDR_ANY);
    out->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

int connect_to_addr(int fd, const char* address, int port) {
    sockaddr_in peer{};
    fill_sockaddr(address, port, &peer);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        log_errno("connect");
        return 0;
    }
    return 1;
}

int sockTxOpen(const char* local_address, uint16_t local_port, const char* interface_address,
               const char* dest_address, uint16_t dest_port, int* out_fd, struct sockaddr_in* out_dest, int ttl,
               int tos) {
    LOG_DBG("sockTxOpen");
    log_printf("MY-%s:%d at-%s to-%s:%d\n", or_null(local_address), static_cast<int>(local_port),
               or_null(interface_address), or_null(dest_address), static_cast<int>(dest_port));
    int fd = open_datagram_socket();
    if (fd < 0) return -1;
    if (apply_send_settings(fd) < 0) return -1;
    if (set_int_option(fd, IPPROTO_IP, IP_TOS, tos) != 0) return plain_failure(fd, "setsockopt IP_TOS");
    if (allow_fragmentation(fd) < 0) return -1;
    if (is_multicast_destination(dest_address) && apply_multicast_settings(fd, interface_address, ttl) < 0)
        return -1;
    if (dest_address != nullptr && dest_port != 0) fill_destination(dest_address, dest_port, out_dest);
    if (reuse_and_bind(fd, local_address, local_port) < 0) return -1;
    *out_fd = fd;
    return fd;
}

int sockTRxOpen(const char* local_address, uint16_t local_port, const char* interface_address,
                const char* dest_address, uint16_t dest_port, int* out_fd, struct sockaddr_in* out_dest, int ttl) {
    int fd = open_datagram_socket();
    if (fd < 0) return -1;
    if (local_port != 0 && apply_receive_settings(fd) < 0) return -1;
    if (dest_port != 0) {
        if (apply_send_settings(fd) < 0 || allow_fragmentation(fd) < 0) return -1;
        if (is_multicast_destination(dest_address) && apply_multicast_settings(fd, interface_address, ttl) < 0)
            return -1;
        if (dest_address != nullptr) fill_destination(dest_address, dest_port, out_dest);
    }
    if (reuse_and_bind(fd, local_address, local_port) < 0) return -1;
    // The connected socket talks to the destination alone.
    if (present(dest_address) && connect_to_addr(fd, dest_address, dest_port) != 1) {
        LOG_DBG_MARK("sockTRxOpen");
        close(fd);
        return -1;
    }
    *out_fd = fd;
    return fd;
}

int send_data_to(const void* data, int length, const char* dest_address, uint16_t dest_port,
                 const char* interface_address, int ttl, int tos) {
    int fd = open_datagram_socket();
    if (fd < 0) return 0;
    if (set_int_option(fd, IPPROTO_IP, IP_TOS, tos) != 0) {
        plain_failure(fd, "setsockopt IP_TOS");
        return 0;
    }
    if (is_multicast_destination(dest_address) && present(interface_address)) {
        // One byte of time-to-live; 0 would keep the datagram on this host.
        unsigned char hops = static_cast<unsigned char>(ttl & 0xFF);
        if (hops == 0) hops = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) log_errno("IP_MULTICAST_TTL");
        in_addr outgoing{};
        outgoing.s_addr = inet_addr(interface_address);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) log_errno("IP_MULTICAST_IF");
    }
    sockaddr_in to{};
    fill_destination(dest_address == nullptr ? "" : dest_address, dest_port, &to);
    int sent = 1;
    if (length < 0) {
        errno = EINVAL;
        log_errno("sendto");
        sent = 0;
    } else if (sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        log_errno("sendto");
        sent = 0;
    }
    close(fd);
    return sent;
}

void add_igmp(const char* interface_name, const char* group_address) {
    std::lock_guard<std::mutex> hold(g_membership_lock);
    if (g_membership_socket < 0) {
        // Close-on-exec: a spawned child must not keep the membership alive.
        g_membership_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_membership_socket < 0) {
            LOG_DBG("add_igmp");
            char text[256];
            log_printf("fail to socket error:%s\n", error_text(errno, text, sizeof text));
            return;
        }
    }
    if (interface_name == nullptr) {
        log_printf("invalid dev name[NULL]\n");
        return;
    }
    // A longer name would be cut by the kernel into another interface's name.
    if (strnlen(interface_name, kNameBuffer) >= static_cast<size_t>(kNameBuffer)) {
        log_printf("invalid dev name[%s]\n", interface_name);
        return;
    }
    ip_mreq request{};
    request.imr_multiaddr.s_addr = converted(group_address);
    if (interface_address_of(interface_name, &request.imr_interface) == 0) return;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &request.imr_interface, dotted, sizeof dotted);
    log_printf("IP_ADD_MEMBERSHIP for multiaddr-%s interface-%s\n", or_null(group_address), dotted);
    // A failed join (also of a group already joined) leaves the socket and
    // with it every membership it holds, and what drop_igmp will leave.
    if (setsockopt(g_membership_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        log_errno("setsockopt");
        return;
    }
    remember_join(interface_name, group_address, request.imr_multiaddr);
}

void drop_igmp() {
    std::lock_guard<std::mutex> hold(g_membership_lock);
    if (g_membership_socket < 0 || g_joined_interface[0] == '\0') return;
    ip_mreq request{};
    request.imr_multiaddr = g_joined_group_address;
    if (interface_address_of(g_joined_interface, &request.imr_interface) == 0) return;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &request.imr_interface, dotted, sizeof dotted);
    log_printf("IP_DROP_MEMBERSHIP for multiaddr-%s interface-%s\n", g_joined_group, dotted);
    std::memset(g_joined_interface, 0, sizeof g_joined_interface);
    std::memset(g_joined_group, 0, sizeof g_joined_group);
    g_joined_group_address = in_addr{};
    if (setsockopt(g_membership_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) != 0) {
        log_errno("setsockopt");
        close(g_membership_socket);
        g_membership_socket = -1;
    }
}
