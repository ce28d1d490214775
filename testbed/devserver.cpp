// tb_devserver: the device server of one box, and the process that holds
// the box's namespaces (it is started as pid 1 of a fresh pid, mount, IPC
// and network namespace by Box::create).
//
//   tb_devserver [--ready-fd N] [--no-gadgets] [--no-box MOUNT SOCKET]
//
// In a box it builds the box's private world, mounts the devices on
// /dev/.testbed/fs and serves the control socket /dev/.testbed/ctl; it
// writes "ready\n" to fd N once both are up. --no-box serves an existing
// directory without touching any namespace (for manual experiments).
//
// Control protocol: one request line, one reply line ("ok ..." or
// "err <text>"). See control_request() for the requests.
#include "box_setup.h"
#include "devices.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testbed {
namespace {

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool bytes_of_hex(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string pair = hex.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string result(int error) { return error == 0 ? "ok" : std::string("err ") + std::strerror(error); }

// Requests:
//   ping
//   plug SLOT VERSION NAME...        (the name is the rest of the line)
//   unplug SLOT
//   inject SLOT TYPE CODE VALUE [TYPE CODE VALUE]...   -> ok QUEUED_US
//   overrun SLOT [TYPE CODE VALUE]...  (the records lost; readers get SYN_DROPPED)
//   refusegrab SLOT 0|1              (EVIOCGRAB fails with EBUSY while 1)
//   grabbed SLOT                     -> ok 0|1
//   keys SLOT                        -> ok N [CODE]...  (keys held in the device's state)
//   unread SLOT                      -> ok N (most unread records of any open handle)
//   ioctlfail SLOT ERRNO             (0 answers normally again)
//   shortread SLOT BYTES
//   lastinject                       -> ok US
//   written SLOT COUNT TIMEOUT_MS    -> ok N [TYPE:CODE:VALUE]...  (records written to the device)
//   writeopenfail SLOT ERRNO         (opens for writing refused; 0 allows them again)
//   writefail SLOT ERRNO             (writes refused; 0 takes them again)
//   take GADGET COUNT TIMEOUT_MS     -> ok N [US:HEX]...
//   pending GADGET                   -> ok N
//   openers SLOT | gopeners GADGET   -> ok N (handles open now)
//   hostout GADGET HEX
//   stall GADGET 0|1
//   interval GADGET US               (host polling interval; 0 = at once)
//   present GADGET 0|1
//   configured GADGET 0|1
//   suspend UDC 0|1                  (the host suspends the device / resumes; UDC is 0)
//   udcstate UDC N                   (0 not attached, 1 powered, 2 configured, 3 suspended)
//   wakes UDC                        -> ok N (writes to srp so far)
std::string control_request(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "ping") return "ok";
    if (verb == "lastinject") return "ok " + std::to_string(dev_last_inject_us());
    int target = -1;
    if (!(in >> target)) return "err missing device";
    if (verb == "plug") {
        uint32_t version = 0;
        if (!(in >> version)) return "err missing version";
        std::string name;
        if (in.peek() == ' ') in.get();
        std::getline(in, name);
        return result(dev_plug(target, name, version));
    }
    if (verb == "unplug") return result(dev_unplug(target));
    if (verb == "inject" || verb == "overrun") {
        std::vector<EventSpec> events;
        int type = 0, code = 0;
        int32_t value = 0;
        while (in >> type >> code >> value) {
            events.push_back({static_cast<uint16_t>(type), static_cast<uint16_t>(code), value});
        }
        if (verb == "overrun") return result(dev_overrun(target, events));
        int64_t queued_us = 0;
        int error = dev_inject(target, events, &queued_us);
        return error == 0 ? "ok " + std::to_string(queued_us) : result(error);
    }
    if (verb == "openers" || verb == "gopeners" || verb == "unread") {
        int count = 0;
        int error = verb == "openers"    ? dev_openers(target, &count)
                    : verb == "unread"   ? dev_unread(target, &count)
                                         : gadget_openers(target, &count);
        return error == 0 ? "ok " + std::to_string(count) : result(error);
    }
    if (verb == "grabbed") {
        bool grabbed = false;
        int error = dev_grabbed(target, &grabbed);
        return error == 0 ? std::string(grabbed ? "ok 1" : "ok 0") : result(error);
    }
    if (verb == "keys") {
        std::vector<uint16_t> codes;
        int error = dev_held_keys(target, &codes);
        if (error != 0) return result(error);
        std::string reply = "ok " + std::to_string(codes.size());
        for (uint16_t code : codes) reply += " " + std::to_string(code);
        return reply;
    }
    if (verb == "wakes") {
        int count = 0;
        int error = target == 0 ? udc_wake_requests(&count) : EINVAL;
        return error == 0 ? "ok " + std::to_string(count) : result(error);
    }
    if (verb == "pending") {
        size_t count = 0;
        int error = gadget_pending(target, &count);
        return error == 0 ? "ok " + std::to_string(count) : result(error);
    }
    if (verb == "take") {
        size_t count = 0;
        long timeout_ms = 0;
        if (!(in >> count >> timeout_ms)) return "err usage: take GADGET COUNT TIMEOUT_MS";
        std::vector<TimedReport> reports;
        int error = gadget_take(target, count, std::chrono::milliseconds(timeout_ms), &reports);
        if (error != 0) return result(error);
        std::string reply = "ok " + std::to_string(reports.size());
        for (const TimedReport& r : reports) reply += " " + std::to_string(r.t_us) + ":" + hex_of(r.bytes);
        return reply;
    }
    if (verb == "written") {
        size_t count = 0;
        long timeout_ms = 0;
        if (!(in >> count >> timeout_ms)) return "err usage: written SLOT COUNT TIMEOUT_MS";
        std::vector<EventSpec> records;
        int error = dev_take_written(target, count, std::chrono::milliseconds(timeout_ms), &records);
        if (error != 0) return result(error);
        std::string reply = "ok " + std::to_string(records.size());
        for (const EventSpec& e : records) {
            reply += " " + std::to_string(e.type) + ":" + std::to_string(e.code) + ":" + std::to_string(e.value);
        }
        return reply;
    }
    if (verb == "hostout") {
        std::string hex;
        std::vector<uint8_t> bytes;
        if (!(in >> hex) || !bytes_of_hex(hex, &bytes)) return "err bad report";
        return result(gadget_host_output(target, bytes));
    }
    int number = 0;
    if (!(in >> number)) return "err missing value";
    if (verb == "ioctlfail") return result(dev_fail_ioctls(target, number));
    if (verb == "shortread") return result(dev_short_read(target, number));
    if (verb == "writeopenfail") return result(dev_refuse_write_open(target, number));
    if (verb == "writefail") return result(dev_fail_writes(target, number));
    if (verb == "refusegrab") return result(dev_refuse_grab(target, number != 0));
    if (verb == "stall") return result(gadget_stall(target, number != 0));
    if (verb == "interval") return result(gadget_set_poll_interval(target, number));
    if (verb == "present") return result(gadget_set_present(target, number != 0));
    if (verb == "configured") return result(gadget_set_configured(target, number != 0));
    if (verb == "suspend") return result(target == 0 ? udc_suspend_host(number != 0) : EINVAL);
    if (verb == "udcstate") return result(target == 0 ? udc_set_state(number) : EINVAL);
    return "err unknown request";
}

bool send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void serve_client(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!send_all(fd, control_request(line) + "\n")) {
                close(fd);
                return;
            }
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

int open_control_socket(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "tb_devserver: control socket %s: %s\n", path, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// One thread per client: a take request may wait, and must not hold up
// the others (a test's client and a shell tool may talk at once).
void accept_clients(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::thread(serve_client, fd).detach();
    }
}

struct Options {
    int ready_fd = -1;
    bool gadgets_present = true;
    bool plain_opt_in = true;
    bool in_box = true;
    std::string mount_dir = kBoxFuseMount;
    std::string socket_path = kBoxControlSocket;
};

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--ready-fd" && i + 1 < argc) {
            o->ready_fd = std::atoi(argv[++i]);
        } else if (arg == "--no-gadgets") {
            o->gadgets_present = false;
        } else if (arg == "--secure-only") {
            o->plain_opt_in = false;
        } else if (arg == "--no-box" && i + 2 < argc) {
            o->in_box = false;
            o->mount_dir = argv[++i];
            o->socket_path = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

int serve(const Options& o) {
    const char* fuse_argv[] = {"tb_devserver", "-o", "fsname=testbed,subtype=testbed,allow_other"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
    const fuse_lowlevel_ops& ops = device_fuse_ops();
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (se == nullptr) return 1;
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, o.mount_dir.c_str()) != 0) {
        std::fprintf(stderr, "tb_devserver: cannot mount %s\n", o.mount_dir.c_str());
        return 1;
    }
    devices_attach_session(se);
    int listen_fd = open_control_socket(o.socket_path.c_str());
    if (listen_fd < 0) {
        fuse_session_unmount(se);
        return 1;
    }
    std::thread(accept_clients, listen_fd).detach();
    if (o.ready_fd >= 0) {
        // Fails (EPIPE) when whoever started us is gone: then so are we.
        if (write(o.ready_fd, "ready\n", 6) != 6) _exit(1);
        close(o.ready_fd);
    }
    fuse_session_loop(se);
    fuse_session_unmount(se);
    std::fflush(nullptr);
    _exit(0);   // control threads may still be using the devices
}

}  // namespace
}  // namespace testbed

int main(int argc, char** argv) {
    testbed::Options options;
    if (!testbed::parse_options(argc, argv, &options)) {
        std::fprintf(stderr, "usage: tb_devserver [--ready-fd N] [--no-gadgets] [--secure-only] [--no-box MOUNT SOCKET]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (options.in_box) {
        // As pid 1 of the box, adopt and silently reap whatever is orphaned.
        signal(SIGCHLD, SIG_IGN);
        if (testbed::setup_box_world(options.plain_opt_in) != 0) return 1;
    }
    testbed::devices_init(options.gadgets_present);
    return testbed::serve(options);
}
