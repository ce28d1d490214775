#pragma once
// Test bed: simulated boxes (private mount, IPC and network namespaces with
// stand-in input and HID gadget devices) in which the unmodified programs
// run. Test tooling only; never linked into the programs.
//
// This header is the contract that tests, the demo and the benchmarks use.
//
// Inside a box, /dev/input/eventN, /dev/hidg0 and /dev/hidg1 are served by
// the box's device server and behave as the real devices do for open,
// ioctl (EVIOCGVERSION, EVIOCGNAME, EVIOCGKEY, EVIOCGRAB), select/poll,
// read and write; the
// records read from an input device are the build's own struct input_event.
// Processes started in a box see its own /tmp, /var/log, /run, /etc (an overlay
// over the machine's), /dev and /proc
// (pid namespace of the box), System V IPC and network; everything else of
// the file system is the machine's (the build tree, /usr, ...).
//
// Lifetime: a box, and every process started in it, is killed when the
// Box is destroyed or when the test process ends in any way, SIGKILL
// included; its mounts, IPC objects and network devices vanish with it.
// Any thread may make boxes and start processes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// "TYPE:CODE:VALUE" of each record, as tbctl prints them: what tests
// compare, readable when they differ.
std::vector<std::string> event_texts(const std::vector<InputEvent>& events);
// The records a program writes to set a keyboard's lock lights to `leds`
// (bit N lights LED code N, Num Lock to Kana): EV_LED for each of the five,
// then SYN_REPORT; as texts, `times` over.
std::vector<std::string> led_record_texts(uint8_t leds, int times = 1);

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

    // Every call returns false (with a line on stderr) when the request
    // fails: bad slot, device absent, server gone, ... Calls may be made
    // from several threads at once (one may wait in take_reports while
    // another injects).

    // Input devices: slot 0..31 = /dev/input/eventN. The node exists only
    // while a device is plugged (open of an absent slot: ENOENT).
    bool plug(int slot, const std::string& name, uint32_t version = 0x010001);
    // Handles open on the device go dead as on a real unplug: waiting and
    // later reads fail with ENODEV, poll reports POLLHUP|POLLERR.
    bool unplug(int slot);
    // Queued to every open handle of the device (records are stamped with
    // the wall clock). All events of one call arrive together, in one read
    // of a reader with room for them.
    // While a handle holds the grab (EVIOCGRAB), only that handle gets them.
    // Every EV_KEY record also sets (value non-zero) or clears its code in
    // the device's key state, which EVIOCGKEY(len) copies out as the kernel
    // does: min(len, 96) bytes, the count returned, and that handle's
    // queued EV_KEY records dropped (with the SYN_REPORTs left closing
    // nothing).
    bool inject(int slot, const std::vector<InputEvent>& events);
    // The readers fell behind and the kernel's buffer overran: the `lost`
    // records change the key state but are never delivered; each handle
    // that receives events loses its unread records and gets one
    // EV_SYN/SYN_DROPPED instead. Inject the tail that follows as usual.
    bool overrun(int slot, const std::vector<InputEvent>& lost);
    // EV_KEY codes held in the device's key state, ascending.
    bool held_keys(int slot, std::vector<uint16_t>* codes);
    // EVIOCGRAB as on the kernel: a non-null argument grabs for the handle
    // unless a grab is held (by any handle, itself too: EBUSY). Through FUSE
    // the argument must point at an int (an integer argument fails with
    // EFAULT before the server sees it); a grab ends when its handle is
    // closed or the device unplugged. Writes are not affected. While
    // refuse_grab is on, every grab fails with EBUSY, as when another
    // program holds the device.
    bool refuse_grab(int slot, bool on);
    // 1 while a handle holds the grab, 0 when none does, -1 on failure.
    int input_grabbed(int slot);
    // The most unread records any open handle of the device has (-1 on
    // failure): 0 once every reader has caught up.
    int input_pending(int slot);
    // While on, every ioctl on the device fails with EIO.
    bool fail_ioctls(int slot, bool on);
    // The next read of the device (by any handle) returns only `bytes`
    // bytes (e.g. 8) of its first pending record, which is then consumed;
    // until then the device polls readable. Cleared by a re-plug.
    bool short_read(int slot, int bytes);
    // Records the programs wrote to the device (a keyboard's lock lights:
    // EV_LED and SYN_REPORT), taken out of the record in the order written,
    // waiting up to timeout until there are at least `count`.
    std::vector<InputEvent> take_written(int slot, size_t count, Millis timeout);
    // While on, opening the device for writing fails with EACCES (reading
    // still opens), as on a node that allows only reading.
    bool refuse_write_open(int slot, bool on);
    // While on, every write to the device fails with EIO.
    bool fail_writes(int slot, bool on);
    // CLOCK_MONOTONIC microseconds at which the last inject was queued.
    int64_t last_inject_us();
    // Handles open on the device now (-1 on failure). Events reach only
    // open handles, as on a real device: wait for a program to have
    // opened its device before injecting.
    int input_openers(int slot);

    // Gadgets: 0 = hidg0 (keyboard), 1 = hidg1 (mouse), 2 = hidg2 (media
    // and system keys). Each write() is one report, cut (as by the real
    // driver) to the function's report length: 8 bytes for hidg0, 5 for
    // hidg1, 7 for hidg2. A gadget made by an older set-up, without hidg2:
    // set_gadget_present(2, false) before the feeder starts. As on the real function one report
    // can be in flight: the host takes it at once unless stalled. A box starts with both gadgets
    // configured and nothing queued for reading.
    //
    // Takes the reports the host has received out of the record, waiting
    // up to timeout until there are at least `count`; returns all there are
    // then (more than count, or fewer after the timeout).
    std::vector<GadgetReport> take_reports(int gadget, size_t count, Millis timeout);
    // Reports received and not yet taken, without waiting.
    size_t pending_reports(int gadget);
    // Handles open on the gadget node now (-1 on failure).
    int gadget_openers(int gadget);
    // The host sends an output report (e.g. {0x00}, the keyboard's lock
    // lights): queued on the function, one read() each, poll readable.
    bool host_output(int gadget, const std::vector<uint8_t>& report);
    // A stalled host stops taking reports: the report in flight stays, the
    // next write waits (a non-blocking one gets EAGAIN) and poll stops
    // reporting the node writable. Resuming delivers them in order.
    bool stall_host(int gadget, bool stalled);
    // The host polls the function once per interval (1 ms on a high-speed
    // port, 8 ms on a full-speed one) and takes one report each time; until
    // then the report stays in flight and the node is not writable. Zero
    // (the start) takes each report at once.
    bool set_host_poll_interval(int gadget, std::chrono::microseconds interval);
    // Unbind/bind: the node /dev/hidgN disappears (open: ENOENT; writes on
    // handles still open fail with ESHUTDOWN) and comes back.
    bool set_gadget_present(int gadget, bool present);
    // Before the host configures the gadget, writes fail with ESHUTDOWN and
    // poll does not say it writable; configuring it wakes its pollers.
    // When the keyboard function becomes configured (here, or by appearing
    // while configured) the host sends it the lock-light report {0x00}.
    bool set_gadget_configured(int gadget, bool configured);

    // The USB device controller, which a box shows in
    // /sys/class/udc/testbed_udc.0 (its "state" and "srp" files). A
    // suspended host polls no function: the first report written to an
    // idle function is taken by the write (and waits in flight), later
    // ones wait. A write to srp wakes it at once and counts as a wake
    // request; to an awake host it changes nothing. The state file says
    // "configured" unless set otherwise (a host with the device suspended
    // leaves it so on some controllers).
    enum class ControllerState { not_attached = 0, powered = 1, configured = 2, suspended = 3 };
    bool suspend_host(bool suspended);
    bool set_controller_state(ControllerState state);
    int wake_requests();   // writes to srp so far; -1 on failure

private:
    bool request(const std::string& line, std::string* reply);
    int number_request(const std::string& line);   // the reply's number, -1 on failure
    std::string path_;
    int fd_ = -1;
    std::mutex mu_;   // guards fd_, the idle connection kept for the next request
};

struct BoxOptions {
    std::string name = "box";
    bool gadgets_present = true;   // hidg0/hidg1/hidg2 exist from the start
    // The box's kept settings opt into the plain protocol (link=plain), as
    // a box upgraded from before the secure default keeps them; keys added
    // to the box make its links secure all the same. false: a fresh
    // install, which links with a key or not at all.
    bool plain_opt_in = true;
};

// A running program inside a box.
struct Proc {
    pid_t pid = -1;            // as the test sees it (not the pid inside the box)
    std::string stdout_path;   // on the host side, readable by the test while the box lives
    std::string stderr_path;
};

// CPU time a process has used so far, all its threads together, in
// microseconds (from /proc/<pid>/task/*/schedstat, nanosecond resolution);
// -1 when it cannot be read. pid as the caller sees it (e.g. Proc::pid).
int64_t cpu_time_us(pid_t pid);

class Box {
public:
    // Ready to use when it returns (nullptr, with a message on stderr, on
    // failure). Needs root.
    static std::unique_ptr<Box> create(const BoxOptions& options = {});
    // A handle on a box that another process made (ns_pid is its
    // Box::ns_pid()); its destruction ends only what it spawned itself.
    static std::unique_ptr<Box> attach(pid_t ns_pid, const std::string& name = "box");
    ~Box();   // kills every process of the box and removes all traces

    DeviceClient& devices();
    const std::string& name() const;

    // Runs a shell command inside the box and waits; returns the wait
    // status (0 = exited with 0; or -1). Its standard output goes to *out
    // when given, else nowhere; standard error is the test's.
    int run(const std::string& shell_command, std::string* out = nullptr);
    // Runs argv inside the box with the caller's standard input, output and
    // error, and waits; returns the wait status or -1 (e.g. for a shell tool).
    int exec(const std::vector<std::string>& argv);
    // Starts argv inside the box in the background (argv[0] is looked up in
    // PATH; stdin is /dev/null, stdout/stderr captured). pid -1 on failure.
    Proc spawn(const std::vector<std::string>& argv);
    // Sends sig and waits up to timeout for the process to end; returns its
    // wait status or -1.
    int stop(Proc& proc, int sig = 15, Millis timeout = Millis(3000));

    // Files inside the box (its own /tmp, /var/log, ...). write_file
    // replaces the file at once (written beside it, then renamed), so a
    // program polling it never sees it half written.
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
    // A socket in the box's network namespace, made by and for the test
    // process (e.g. to play a program's peer); -1 on failure. Close it.
    int open_socket(int domain, int type, int protocol = 0);
    // Runs work on a short-lived thread that has joined the box's namespace
    // of the given kind ("net", "ipc"); sockets and queues made there stay
    // in the box. False when the namespace could not be joined.
    bool in_namespace(const char* kind, const std::function<void()>& work);
    pid_t ns_pid() const;   // a process whose namespaces are the box's (pid 1 inside)

private:
    Box() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class BoxPair;
};

// Two boxes ("a" and "b") joined by a veth link, veth0 in each: a at
// 192.0.2.1/24, b at 192.0.2.2/24. cut_link makes the link silent in both
// directions, without an error or a reset on either side (connections
// stay open, only heartbeats notice); restore_link heals it.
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
