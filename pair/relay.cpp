// The shortest possible road from an input device in one box to a gadget
// in the other: one read, one 16-byte send, one 16-byte receive, one 8-byte
// write, nothing else. The pair benchmark runs it in place of evtunnel and
// hostfeed to measure the floor that the test bed and the link impose.
//
//   pair_relay forward <input device> <address> <port>
//   pair_relay forward-select <address> <port> <input device>...   (select over them)
//   pair_relay forward-mouse <input device> <address> <port>   (a read's motion summed in one frame)
//   pair_relay feed <port> <gadget device>
//   pair_relay feed-mouse <port> <gadget device>   (buttons, X, Y, wheel as a 5-byte mouse report)
//   pair_relay sweep <directory>   (cost of opening 30 absent eventN nodes)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kFrame = 16;

int open_retrying(const char* path, int flags) {
    for (int tries = 0; tries < 1000; ++tries) {
        int fd = open(path, flags);
        if (fd >= 0) return fd;
        usleep(10000);
    }
    std::perror(path);
    return -1;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_retrying(const char* address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return -1;
    for (int tries = 0; tries < 1000; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            set_nodelay(fd);
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    std::perror("connect");
    return -1;
}

// One read of the device and one frame for it; 0 when either fails.
int relay_once(int dev, int link) {
    input_event events[64];
    ssize_t n = read(dev, events, sizeof events);
    if (n < ssize_t(sizeof(input_event))) return 0;
    unsigned char frame[kFrame] = {0xFF, 0xF6, 0xFF, 0xFA, 24};
    frame[8] = uint8_t(events[0].code);
    frame[9] = uint8_t(events[0].value);
    return send(link, frame, kFrame, MSG_NOSIGNAL) == kFrame ? 1 : 0;
}

// A mouse's read in one frame: its motion summed, the buttons as they
// stand after it (left, right, middle).
int relay_mouse_once(int dev, int link, unsigned char* buttons) {
    input_event events[64];
    ssize_t n = read(dev, events, sizeof events);
    if (n < ssize_t(sizeof(input_event))) return 0;
    int motion[3] = {0, 0, 0};
    for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i) {
        const input_event& ev = events[i];
        if (ev.type == EV_REL && ev.code == REL_X) motion[0] += ev.value;
        if (ev.type == EV_REL && ev.code == REL_Y) motion[1] += ev.value;
        if (ev.type == EV_REL && ev.code == REL_WHEEL) motion[2] += ev.value;
        if (ev.type == EV_KEY && ev.code >= BTN_LEFT && ev.code <= BTN_MIDDLE) {
            unsigned char bit = uint8_t(1u << (ev.code - BTN_LEFT));
            *buttons = uint8_t(ev.value ? *buttons | bit : *buttons & ~bit);
        }
    }
    unsigned char frame[kFrame] = {0xFF, 0xF6, 0xFF, 0xFA, 22};
    frame[8] = *buttons;
    for (int axis = 0; axis < 3; ++axis) frame[9 + axis] = uint8_t(int8_t(std::clamp(motion[axis], -127, 127)));
    return send(link, frame, kFrame, MSG_NOSIGNAL) == kFrame ? 1 : 0;
}

void say_forwarding() {
    std::printf("forwarding\n");
    std::fflush(stdout);
}

int forward(const char* device, const char* address, int port) {
    int link = connect_retrying(address, port);
    int dev = open_retrying(device, O_RDONLY | O_CLOEXEC);
    if (link < 0 || dev < 0) return 1;
    say_forwarding();
    while (relay_once(dev, link)) {
    }
    return 1;
}

int forward_mouse(const char* device, const char* address, int port) {
    int link = connect_retrying(address, port);
    int dev = open_retrying(device, O_RDONLY | O_CLOEXEC);
    if (link < 0 || dev < 0) return 1;
    say_forwarding();
    unsigned char buttons = 0;
    while (relay_mouse_once(dev, link, &buttons)) {
    }
    return 1;
}

// Several devices on one link, waiting in select as any forwarder of more
// than one device must: the floor of a select-driven loop on this test bed.
int forward_select(const char* address, int port, char** devices, int count) {
    constexpr int kMaxDevices = 8;
    int link = connect_retrying(address, port);
    int devs[kMaxDevices];
    if (link < 0 || count < 1 || count > kMaxDevices) return 1;
    for (int i = 0; i < count; ++i) {
        devs[i] = open_retrying(devices[i], O_RDONLY | O_CLOEXEC);
        if (devs[i] < 0) return 1;
    }
    say_forwarding();
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        int nfds = 0;
        for (int i = 0; i < count; ++i) {
            FD_SET(devs[i], &ready);
            if (devs[i] + 1 > nfds) nfds = devs[i] + 1;
        }
        if (select(nfds, &ready, nullptr, nullptr, nullptr) < 0) return 1;
        for (int i = 0; i < count; ++i)
            if (FD_ISSET(devs[i], &ready) && !relay_once(devs[i], link)) return 1;
    }
}

// The keyboard gadget gets the event's code and value in its first two key
// slots; the mouse gadget the frame's buttons, X, Y and wheel as they are,
// in its 5-byte report.
int feed(int port, const char* gadget, bool mouse) {
    int hid = open_retrying(gadget, O_RDWR | O_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    if (hid < 0 || server < 0 || bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(server, 1) != 0) {
        std::perror("feed");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    int conn = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return 1;
    set_nodelay(conn);
    for (;;) {
        unsigned char frame[kFrame];
        if (recv(conn, frame, kFrame, MSG_WAITALL) != kFrame) return 0;
        unsigned char report[8] = {0, 0, frame[8], frame[9]};
        unsigned char pointer[5] = {frame[8], frame[9], frame[10], frame[11], 0};
        const unsigned char* out = mouse ? pointer : report;
        const size_t length = mouse ? sizeof pointer : sizeof report;
        if (write(hid, out, length) != ssize_t(length)) return 1;
    }
}

// What one pass over absent device slots costs: open() of event2..event31
// in the directory, none of which exists, timed over many passes.
int sweep(const char* directory) {
    constexpr int kPasses = 500;
    char path[256];
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int pass = 0; pass < kPasses; ++pass) {
        for (int n = 2; n < 32; ++n) {
            std::snprintf(path, sizeof path, "%s/event%d", directory, n);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double us = (double(t1.tv_sec - t0.tv_sec) * 1e6 + double(t1.tv_nsec - t0.tv_nsec) / 1e3) / kPasses;
    std::printf("sweep %.1f us\n", us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "forward") == 0)
        return forward(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "forward-mouse") == 0)
        return forward_mouse(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 5 && std::strcmp(argv[1], "forward-select") == 0)
        return forward_select(argv[2], std::atoi(argv[3]), argv + 4, argc - 4);
    if (argc == 4 && std::strcmp(argv[1], "feed") == 0) return feed(std::atoi(argv[2]), argv[3], false);
    if (argc == 4 && std::strcmp(argv[1], "feed-mouse") == 0) return feed(std::atoi(argv[2]), argv[3], true);
    if (argc == 3 && std::strcmp(argv[1], "sweep") == 0) return sweep(argv[2]);
    std::fprintf(stderr, "usage: pair_relay forward <input device> <address> <port>\n"
                         "       pair_relay forward-select <address> <port> <input device>...\n"
                         "       pair_relay forward-mouse <input device> <address> <port>\n"
                         "       pair_relay feed <port> <gadget device>\n"
                         "       pair_relay feed-mouse <port> <gadget device>\n"
                         "       pair_relay sweep <directory>\n");
    return 2;
}
