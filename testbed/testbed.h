#pragma once
// Test bed: simulated boxes (private mount, IPC and network namespaces with
// stand-in input and HID gadget devices) in which the unmodified programs
// run. Test tooling only; never linked into the programs.
//
// This header is the contract that tests, the demo and the benchmarks use.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testbed {

using Millis = std::chrono::milliseconds;

struct InputEvent {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// One write() on a gadget node.
struct GadgetReport {
    int64_t t_us;                 // CLOCK_MONOTONIC microseconds when the write reached the server
    std::vector<uint8_t> bytes;
};

// Client of one box's device server (its Unix control socket).
class DeviceClient {
public:
    explicit DeviceClient(std::string control_socket_path);
    ~DeviceClient();
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    // Input devices: slot 0..31 = /dev/input/eventN.
    bool plug(int slot, const std::string& name, uint32_t version = 0x010001);
    bool unplug(int slot);
    // All events of one call arrive together, in one read of a reader.
    bool inject(int slot, const std::vector<InputEvent>& events);
    bool fail_ioctls(int slot, bool on);
    // The next read of the device returns only `bytes` bytes (e.g. 8).
    bool short_read(int slot, int bytes);
    // CLOCK_MONOTONIC microseconds at which the last inject was queued.
    int64_t last_inject_us();

    // Gadgets: 0 = hidg0 (keyboard), 1 = hidg1 (mouse).
    // Takes recorded reports out, waiting up to timeout for at least `count`.
    std::vector<GadgetReport> take_reports(int gadget, size_t count, Millis timeout);
    // Reports recorded and not yet taken, without waiting.
    size_t pending_reports(int gadget);
    bool host_output(int gadget, const std::vector<uint8_t>& report);
    bool stall_host(int gadget, bool stalled);
    bool set_gadget_present(int gadget, bool present);
    // Before the host configures the gadget, writes fail with ESHUTDOWN.
    bool set_gadget_configured(int gadget, bool configured);

private:
    bool request(const std::string& line, std::string* reply);
    std::string path_;
    int fd_ = -1;
    std::mutex mu_;   // one request at a time on the connection
};

struct BoxOptions {
    std::string name = "box";
    bool gadgets_present = true;   // hidg0/hidg1 exist from the start
};

// A running program inside a box.
struct Proc {
    pid_t pid = -1;
    std::string stdout_path;   // on the host side, readable by the test
    std::string stderr_path;
};

class Box {
public:
    static std::unique_ptr<Box> create(const BoxOptions& options = {});
    ~Box();   // kills every process of the box and removes all traces

    DeviceClient& devices();
    const std::string& name() const;

    // Runs a shell command inside the box and waits; returns the exit status
    // (or -1). Output goes to *out when given.
    int run(const std::string& shell_command, std::string* out = nullptr);
    // Starts argv inside the box in the background (stdout/stderr captured).
    Proc spawn(const std::vector<std::string>& argv);
    // Sends sig and waits up to timeout for the process to end; returns its
    // wait status or -1.
    int stop(Proc& proc, int sig = 15, Millis timeout = Millis(3000));

    // Files inside the box (its own /tmp, /var/log, ...).
    bool write_file(const std::string& path, const std::string& content);
    bool remove_file(const std::string& path);
    std::string read_file(const std::string& path);
    // Waits until the file inside the box contains `text`.
    bool wait_for_text(const std::string& path, const std::string& text, Millis timeout);

    // Where the test process itself reaches a path inside the box (through
    // /proc/<ns_pid>/root; valid while the box lives), e.g. to open
    // /dev/input/event0 or /dev/hidg0 with plain system calls.
    std::string host_path(const std::string& path_inside) const;

    // Network.
    bool add_address(const std::string& cidr, const std::string& dev = "lo");
    pid_t ns_pid() const;   // a process whose namespaces are the box's

private:
    Box() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class BoxPair;
};

// Two boxes joined by a veth link: a at 192.0.2.1/24, b at 192.0.2.2/24.
class BoxPair {
public:
    static std::unique_ptr<BoxPair> create();
    ~BoxPair();
    Box& a();
    Box& b();
    bool cut_link();
    bool restore_link();

private:
    BoxPair() = default;
    std::unique_ptr<Box> a_, b_;
};

}  // namespace testbed
