// Device stand-ins behind the FUSE mount of a box.
//
// Node numbers carry the plug generation (ino = generation << 8 | node), so
// a re-plugged device is a new inode to the kernel and handles opened on an
// unplugged one stay dead. Nodes 0..31 are the input slots, 32 and 33 the
// gadgets.
#include "devices.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace testbed {

namespace {

constexpr int kSlots = 32;
constexpr int kGadgets = 3;
constexpr int kGadgetNodeBase = kSlots;
// The USB device controller's state and wake request files, which the box
// shows as /sys/class/udc/<udc>/state and srp.
constexpr int kUdcStateNode = kGadgetNodeBase + kGadgets;
constexpr int kUdcSrpNode = kUdcStateNode + 1;
constexpr int kNodes = kUdcSrpNode + 1;
constexpr uint64_t kUdcGeneration = 1;
constexpr const char* kUdcStateName = "udc_state";
constexpr const char* kUdcSrpName = "udc_srp";
// The kernel's words for a controller's state (usb_state_string).
constexpr std::array<const char*, 4> kUdcStateWords = {"not attached", "powered", "configured", "suspended"};
constexpr fuse_ino_t kRootIno = 1;
constexpr fuse_ino_t kInputDirIno = 2;
// The record of the build's own kernel interface: 24 bytes on x86-64, 16 on
// 32-bit ARM. Readers see exactly what a real event device would give them.
constexpr size_t kRecordSize = sizeof(struct input_event);
// Bounds memory when nobody reads or takes; far beyond what a test injects.
constexpr size_t kMaxQueuedRecords = 1 << 16;
constexpr size_t kMaxReceivedReports = 1 << 18;
constexpr size_t kMaxHostOutputReports = 1024;
constexpr size_t kMaxWrittenRecords = 1 << 16;
// The kernel's key state of a device: one bit per EV_KEY code 0..KEY_MAX,
// as EVIOCGKEY copies it out (96 bytes).
constexpr size_t kKeyStateBytes = KEY_MAX / 8 + 1;
// Report lengths the gadget functions are configured with (boot keyboard
// report; the feeder's 5-byte mouse report; the media and system keys
// function's longest report, ID byte included). As the real driver does,
// a longer write is cut to the report length, and the shorter count
// returned; a shorter one (the 2-byte system report) goes as it is.
constexpr std::array<size_t, kGadgets> kReportLength = {8, 5, 7};

using Record = std::array<uint8_t, kRecordSize>;

fuse_ino_t node_ino(int node, uint64_t generation) { return (generation << 8) | static_cast<fuse_ino_t>(node); }
int ino_node(fuse_ino_t ino) { return static_cast<int>(ino & 0xff); }
uint64_t ino_generation(fuse_ino_t ino) { return ino >> 8; }
bool is_device_ino(fuse_ino_t ino) { return ino >= 256 && ino_node(ino) < kNodes; }
bool is_gadget_node(int node) { return node >= kGadgetNodeBase && node < kGadgetNodeBase + kGadgets; }
bool is_udc_node(int node) { return node == kUdcStateNode || node == kUdcSrpNode; }

struct ParkedRead {
    fuse_req_t req;
    size_t size;
};

struct Handle {
    int node;
    uint64_t generation;
    bool dead = false;             // input device unplugged under this handle
    std::deque<Record> queue;      // input records not yet read
    std::deque<ParkedRead> reads;  // reads waiting for data
    fuse_pollhandle* poll_handle = nullptr;
};

struct InputDevice {
    bool plugged = false;
    uint64_t generation = 0;
    std::string name;
    uint32_t version = 0;
    int ioctl_error = 0;    // errno every ioctl fails with; 0 = answer normally
    int short_read = -1;    // bytes the next read returns; -1 = off
    int open_write_error = 0;   // errno an open for writing fails with; 0 = allowed
    int write_error = 0;        // errno every write fails with; 0 = taken
    std::deque<EventSpec> written;   // records programs wrote (lock lights), not yet taken
    std::vector<Handle*> handles;
    std::array<uint8_t, kKeyStateBytes> keys {};   // codes whose last value was non-zero
    Handle* grab = nullptr;      // the handle that alone receives events, if any
    bool refuse_grab = false;    // every grab fails with EBUSY (held elsewhere)
};

struct ParkedWrite {
    fuse_req_t req;
    Handle* handle;
    TimedReport report;
};

// One HID gadget function. Like the real driver it has one report in
// flight: a write is taken at once while nothing is in flight, and the host
// (unless stalled) polls it away immediately; while the host is stalled the
// next write waits, or gets EAGAIN when non-blocking.
struct Gadget {
    bool present = false;
    uint64_t generation = 0;
    bool configured = true;
    bool stalled = false;
    // 0: the host takes each report at once; otherwise it polls once per
    // interval (1 ms high speed, 8 ms full speed) and takes one report.
    int64_t poll_interval_us = 0;
    int64_t next_poll_us = 0;
    bool in_flight = false;
    TimedReport flight;
    std::deque<ParkedWrite> writes;
    std::deque<std::vector<uint8_t>> host_output;   // output reports the host sent
    size_t host_output_pos = 0;                     // bytes of the head already read
    std::deque<TimedReport> received;               // reports the host has taken
    std::vector<Handle*> handles;
};

struct State {
    // Recursive so that a reply path may re-enter; the FUSE request locks
    // are only ever taken before this one (see register_interrupt).
    std::recursive_mutex mu;
    std::condition_variable_any reports_changed;
    std::condition_variable_any intervals_changed;   // wakes the host's poll timer
    fuse_session* session = nullptr;
    uint64_t next_generation = 1;
    std::array<InputDevice, kSlots> inputs;
    std::array<Gadget, kGadgets> gadgets;
    int64_t last_inject_us = 0;
    // The host has suspended the device: it polls no function until the
    // controller wakes it (a write to srp) or it resumes by itself.
    bool host_suspended = false;
    int udc_state = 2;          // index into kUdcStateWords: "configured"
    int wake_requests = 0;      // writes to srp
};

State& state() {
    static State s;
    return s;
}

using Lock = std::unique_lock<std::recursive_mutex>;

const char* gadget_name(int gadget) {
    static constexpr const char* kNames[kGadgets] = {"hidg0", "hidg1", "hidg2"};
    return kNames[gadget];
}

void wake_poller(Handle* h) {
    if (h->poll_handle == nullptr) return;
    fuse_lowlevel_notify_poll(h->poll_handle);
    fuse_pollhandle_destroy(h->poll_handle);
    h->poll_handle = nullptr;
}

struct stat file_attr(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == kRootIno || ino == kInputDirIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
    }
    return st;
}

void reply_entry(fuse_req_t req, fuse_ino_t ino) {
    fuse_entry_param e {};
    e.ino = ino;
    e.attr = file_attr(ino);
    // Devices are not cached: presence changes at any moment, and every
    // open must see it. The input directory never changes.
    double timeout = ino == kInputDirIno ? 3600.0 : 0.0;
    e.attr_timeout = timeout;
    e.entry_timeout = timeout;
    fuse_reply_entry(req, &e);
}

// An absent device node is remembered by the kernel for a short while, as a
// real /dev answers a missing name without a round trip: a program that
// tries every empty input slot on each pass of its loop would otherwise pay
// one server request per slot and pass. Plugging invalidates the name at
// once; the timeout only bounds a lookup that raced with the plug.
void reply_absent(fuse_req_t req) {
    fuse_entry_param e {};
    e.ino = 0;
    e.entry_timeout = 0.5;
    fuse_reply_entry(req, &e);
}

// "event7" -> 7; -1 for anything else ("event07", "event32", "eventx").
int parse_event_name(const char* name) {
    if (std::strncmp(name, "event", 5) != 0) return -1;
    const char* digits = name + 5;
    size_t n = std::strlen(digits);
    if (n == 0 || n > 2 || (n == 2 && digits[0] == '0')) return -1;
    int slot = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        slot = slot * 10 + (digits[i] - '0');
    }
    return slot < kSlots ? slot : -1;
}

// ---- input devices ---------------------------------------------------------

Record make_record(uint16_t type, uint16_t code, int32_t value, const timeval& now) {
    struct input_event ev {};
    ev.input_event_sec = now.tv_sec;
    ev.input_event_usec = now.tv_usec;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    Record r;
    std::memcpy(r.data(), &ev, kRecordSize);
    return r;
}

void track_key(InputDevice& dev, const EventSpec& e) {
    if (e.type != EV_KEY || e.code > KEY_MAX) return;
    uint8_t bit = static_cast<uint8_t>(1u << (e.code % 8));
    if (e.value != 0) {
        dev.keys[e.code / 8] |= bit;
    } else {
        dev.keys[e.code / 8] &= static_cast<uint8_t>(~bit);
    }
}

// The handles an event reaches: only the grabbing one while a grab holds.
std::vector<Handle*> receivers(InputDevice& dev) {
    if (dev.grab != nullptr) return {dev.grab};
    return dev.handles;
}

constexpr uint16_t kAnyCode = 0xffff;

bool record_is(const Record& r, uint16_t type, uint16_t code) {
    struct input_event ev {};
    std::memcpy(&ev, r.data(), kRecordSize);
    return ev.type == type && (code == kAnyCode || ev.code == code);
}

// As the kernel's event device after a state query: the queued records of
// that type are dropped (the state already reflects them), and so is a
// SYN_REPORT that no longer closes anything since the last one kept; a
// leading SYN_REPORT stays.
void flush_queued_type(Handle* h, uint16_t type) {
    std::deque<Record> kept;
    size_t kept_since_report = 1;
    for (const Record& r : h->queue) {
        bool report = record_is(r, EV_SYN, SYN_REPORT);
        if (record_is(r, type, kAnyCode) || (report && kept_since_report == 0)) continue;
        kept.push_back(r);
        kept_since_report = report ? 0 : kept_since_report + 1;
    }
    h->queue = std::move(kept);
}

void reply_records(Handle* h, fuse_req_t req, size_t size) {
    size_t n = std::min(size / kRecordSize, h->queue.size());
    std::vector<uint8_t> buf(n * kRecordSize);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(buf.data() + i * kRecordSize, h->queue.front().data(), kRecordSize);
        h->queue.pop_front();
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), buf.size());
}

// The armed fault: this read returns only the first bytes of a record.
void reply_short(InputDevice& dev, Handle* h, fuse_req_t req, size_t size) {
    size_t n = std::min(static_cast<size_t>(dev.short_read), std::min(size, kRecordSize));
    Record r {};
    if (!h->queue.empty()) {
        r = h->queue.front();
        h->queue.pop_front();
    }
    dev.short_read = -1;
    fuse_reply_buf(req, reinterpret_cast<const char*>(r.data()), n);
}

void fail_parked_reads(Handle* h, int error) {
    while (!h->reads.empty()) {
        fuse_reply_err(h->reads.front().req, error);
        h->reads.pop_front();
    }
}

void serve_input_reads(InputDevice& dev, Handle* h) {
    if (h->dead) {
        fail_parked_reads(h, ENODEV);
        return;
    }
    while (!h->reads.empty()) {
        ParkedRead r = h->reads.front();
        if (dev.short_read >= 0) {
            h->reads.pop_front();
            reply_short(dev, h, r.req, r.size);
        } else if (!h->queue.empty()) {
            h->reads.pop_front();
            reply_records(h, r.req, r.size);
        } else {
            return;
        }
    }
}

unsigned input_readiness(const InputDevice& dev, const Handle* h) {
    // As the kernel's event device: writable while it exists, hang-up and
    // error once it is gone, readable only with records pending.
    unsigned mask = h->dead ? (POLLHUP | POLLERR) : (POLLOUT | POLLWRNORM);
    if (!h->queue.empty() || (!h->dead && dev.short_read >= 0)) mask |= POLLIN | POLLRDNORM;
    return mask;
}

// ---- gadgets ---------------------------------------------------------------

bool gadget_handle_current(const Gadget& g, const Handle* h) { return g.present && h->generation == g.generation; }

unsigned gadget_readiness(const Gadget& g, const Handle* h) {
    unsigned mask = 0;
    // As the kernel's function: writable only while configured with
    // nothing in flight; unconfigured or unbound, a write fails at once
    // but poll does not say writable until the host configures it.
    if (gadget_handle_current(g, h) && g.configured && !g.in_flight) mask |= POLLOUT | POLLWRNORM;
    if (gadget_handle_current(g, h) && !g.host_output.empty()) mask |= POLLIN | POLLRDNORM;
    return mask;
}

void wake_gadget_pollers(Gadget& g) {
    for (Handle* h : g.handles) wake_poller(h);
}

void record_received(Gadget& g, TimedReport&& report) {
    if (g.received.size() >= kMaxReceivedReports) g.received.pop_front();
    g.received.push_back(std::move(report));
}

// The host polls the endpoint: what is in flight is received, and the
// oldest waiting write goes in flight (its write call returns). A host
// with a polling interval does this only on its timer, once per interval.
void host_polls(Gadget& g, bool timer = false) {
    if (g.poll_interval_us > 0 && !timer) return;
    bool moved = false;
    while (!g.stalled && !state().host_suspended && g.in_flight) {
        record_received(g, std::move(g.flight));
        g.in_flight = false;
        moved = true;
        if (!g.writes.empty()) {
            ParkedWrite w = std::move(g.writes.front());
            g.writes.pop_front();
            size_t size = w.report.bytes.size();
            g.flight = std::move(w.report);
            g.in_flight = true;
            fuse_reply_write(w.req, size);
        }
        if (timer) break;
    }
    if (moved) state().reports_changed.notify_all();
    if (moved && timer) wake_gadget_pollers(g);
}

void fail_parked_writes(Gadget& g, int error) {
    while (!g.writes.empty()) {
        fuse_reply_err(g.writes.front().req, error);
        g.writes.pop_front();
    }
}

void serve_gadget_reads(Gadget& g) {
    for (Handle* h : g.handles) {
        if (!gadget_handle_current(g, h)) continue;
        while (!h->reads.empty() && !g.host_output.empty()) {
            ParkedRead r = h->reads.front();
            h->reads.pop_front();
            const std::vector<uint8_t>& head = g.host_output.front();
            size_t n = std::min(r.size, head.size() - g.host_output_pos);
            fuse_reply_buf(r.req, reinterpret_cast<const char*>(head.data() + g.host_output_pos), n);
            g.host_output_pos += n;
            if (g.host_output_pos >= head.size()) {
                g.host_output.pop_front();
                g.host_output_pos = 0;
            }
        }
    }
}

void queue_host_output(Gadget& g, std::vector<uint8_t> report) {
    if (g.host_output.size() >= kMaxHostOutputReports) return;
    g.host_output.push_back(std::move(report));
    serve_gadget_reads(g);
    wake_gadget_pollers(g);
}

// The host configures the function: the keyboard gets its lock-light
// output report at once, as a real host sends it.
void host_configures(int gadget) {
    if (gadget == 0) queue_host_output(state().gadgets[0], std::vector<uint8_t> {0x00});
}

void forget_flight(Gadget& g) {
    g.in_flight = false;
    fail_parked_writes(g, ESHUTDOWN);
}

// ---- FUSE handlers ---------------------------------------------------------

Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(static_cast<uintptr_t>(fi->fh)); }

void on_interrupt(fuse_req_t req, void* data) {
    Handle* h = static_cast<Handle*>(data);
    Lock lock(state().mu);
    for (auto it = h->reads.begin(); it != h->reads.end(); ++it) {
        if (it->req == req) {
            h->reads.erase(it);
            fuse_reply_err(req, EINTR);
            return;
        }
    }
    if (!is_gadget_node(h->node)) return;
    Gadget& g = state().gadgets[h->node - kGadgetNodeBase];
    for (auto it = g.writes.begin(); it != g.writes.end(); ++it) {
        if (it->req == req) {
            g.writes.erase(it);
            fuse_reply_err(req, EINTR);
            return;
        }
    }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Lock lock(state().mu);
    if (parent == kRootIno) {
        if (std::strcmp(name, "input") == 0) return reply_entry(req, kInputDirIno);
        if (std::strcmp(name, kUdcStateName) == 0) return reply_entry(req, node_ino(kUdcStateNode, kUdcGeneration));
        if (std::strcmp(name, kUdcSrpName) == 0) return reply_entry(req, node_ino(kUdcSrpNode, kUdcGeneration));
        for (int g = 0; g < kGadgets; ++g) {
            const Gadget& gadget = state().gadgets[g];
            if (gadget.present && std::strcmp(name, gadget_name(g)) == 0) {
                return reply_entry(req, node_ino(kGadgetNodeBase + g, gadget.generation));
            }
        }
    } else if (parent == kInputDirIno) {
        int slot = parse_event_name(name);
        if (slot >= 0 && state().inputs[slot].plugged) {
            return reply_entry(req, node_ino(slot, state().inputs[slot].generation));
        }
        if (slot >= 0) return reply_absent(req);
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != kRootIno && ino != kInputDirIno && !is_device_ino(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = file_attr(ino);
    fuse_reply_attr(req, &st, 0);
}

// Truncation (a shell's "> /dev/hidg0") means nothing to a device.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { op_getattr(req, ino, fi); }

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    struct Entry {
        std::string name;
        fuse_ino_t ino;
    };
    std::vector<Entry> entries {{".", ino}, {"..", kRootIno}};
    {
        Lock lock(state().mu);
        if (ino == kRootIno) {
            entries.push_back({"input", kInputDirIno});
            entries.push_back({kUdcStateName, node_ino(kUdcStateNode, kUdcGeneration)});
            entries.push_back({kUdcSrpName, node_ino(kUdcSrpNode, kUdcGeneration)});
            for (int g = 0; g < kGadgets; ++g) {
                const Gadget& gadget = state().gadgets[g];
                if (gadget.present) entries.push_back({gadget_name(g), node_ino(kGadgetNodeBase + g, gadget.generation)});
            }
        } else if (ino == kInputDirIno) {
            for (int slot = 0; slot < kSlots; ++slot) {
                const InputDevice& dev = state().inputs[slot];
                if (dev.plugged) entries.push_back({"event" + std::to_string(slot), node_ino(slot, dev.generation)});
            }
        } else {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
        struct stat st = file_attr(entries[i].ino);
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!is_device_ino(ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    int node = ino_node(ino);
    uint64_t generation = ino_generation(ino);
    Lock lock(state().mu);
    std::vector<Handle*>* handles = nullptr;
    std::vector<Handle*> udc_handles;   // the controller's files keep no list
    if (is_udc_node(node)) {
        handles = &udc_handles;
    } else if (is_gadget_node(node)) {
        Gadget& g = state().gadgets[node - kGadgetNodeBase];
        if (g.present && g.generation == generation) handles = &g.handles;
    } else {
        InputDevice& dev = state().inputs[node];
        if (dev.plugged && dev.generation == generation) handles = &dev.handles;
        if (handles != nullptr && (fi->flags & O_ACCMODE) != O_RDONLY && dev.open_write_error != 0) {
            fuse_reply_err(req, dev.open_write_error);
            return;
        }
    }
    if (handles == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    Handle* h = new Handle;
    h->node = node;
    h->generation = generation;
    handles->push_back(h);
    fi->fh = reinterpret_cast<uintptr_t>(h);
    // direct_io: every read and write reaches us as it was made (a size-0
    // file would otherwise read as end of file); no seeking on a device.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The opener was interrupted: no release will come for this handle.
        std::erase(*handles, h);
        delete h;
    }
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Handle* h = handle_of(fi);
    {
        Lock lock(state().mu);
        if (is_udc_node(h->node)) {
            // nothing kept for it
        } else if (is_gadget_node(h->node)) {
            Gadget& g = state().gadgets[h->node - kGadgetNodeBase];
            std::erase(g.handles, h);
            std::erase_if(g.writes, [h](const ParkedWrite& w) { return w.handle == h; });
        } else {
            InputDevice& dev = state().inputs[h->node];
            std::erase(dev.handles, h);
            if (dev.grab == h) dev.grab = nullptr;
        }
        if (h->poll_handle != nullptr) fuse_pollhandle_destroy(h->poll_handle);
        delete h;
    }
    fuse_reply_err(req, 0);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// Registered on entry to read and write, before our lock is taken: libfuse
// calls on_interrupt with the request's own lock held, and may call it at
// once from here when the interrupt came first. Taking our lock only after
// the request's keeps one lock order; a request interrupted before it is
// parked is answered instead of parked (park_read, park_write).
void register_interrupt(fuse_req_t req, fuse_file_info* fi) { fuse_req_interrupt_func(req, on_interrupt, handle_of(fi)); }

void park_read(Handle* h, fuse_req_t req, size_t size) {
    if (fuse_req_interrupted(req)) return (void)fuse_reply_err(req, EINTR);
    h->reads.push_back({req, size});
}

void read_input(fuse_req_t req, Handle* h, size_t size, fuse_file_info* fi) {
    InputDevice& dev = state().inputs[h->node];
    if (h->dead) return (void)fuse_reply_err(req, ENODEV);
    if (size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    if (size < kRecordSize) return (void)fuse_reply_err(req, EINVAL);
    if (dev.short_read >= 0) return reply_short(dev, h, req, size);
    if (!h->queue.empty()) return reply_records(h, req, size);
    if (fi->flags & O_NONBLOCK) return (void)fuse_reply_err(req, EAGAIN);
    park_read(h, req, size);
}

void read_gadget(fuse_req_t req, Handle* h, size_t size, fuse_file_info* fi) {
    Gadget& g = state().gadgets[h->node - kGadgetNodeBase];
    if (gadget_handle_current(g, h) && !g.host_output.empty()) {
        h->reads.push_front({req, size});
        serve_gadget_reads(g);
        return;
    }
    if (fi->flags & O_NONBLOCK) return (void)fuse_reply_err(req, EAGAIN);
    park_read(h, req, size);
}

// The controller's state as sysfs shows it: one line, read from offset 0.
void read_udc(fuse_req_t req, Handle* h, size_t size, off_t off) {
    if (h->node != kUdcStateNode) return (void)fuse_reply_err(req, EINVAL);
    std::string text = std::string(kUdcStateWords[static_cast<size_t>(state().udc_state)]) + "\n";
    size_t at = std::min(static_cast<size_t>(std::max<off_t>(off, 0)), text.size());
    fuse_reply_buf(req, text.data() + at, std::min(size, text.size() - at));
}

// A wake request: a suspended host resumes and polls what waits; an awake
// one ignores it, as the kernel's controllers do.
void write_udc(fuse_req_t req, Handle* h, size_t size) {
    if (h->node != kUdcSrpNode) return (void)fuse_reply_err(req, EACCES);
    ++state().wake_requests;
    if (state().host_suspended) {
        state().host_suspended = false;
        for (Gadget& g : state().gadgets) {
            host_polls(g);
            wake_gadget_pollers(g);
        }
    }
    state().reports_changed.notify_all();
    fuse_reply_write(req, size);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    register_interrupt(req, fi);
    Handle* h = handle_of(fi);
    Lock lock(state().mu);
    if (is_udc_node(h->node)) {
        read_udc(req, h, size, off);
    } else if (is_gadget_node(h->node)) {
        read_gadget(req, h, size, fi);
    } else {
        read_input(req, h, size, fi);
    }
}

// As the kernel's event device: whole records are taken (a trailing piece
// is not), fewer than one is EINVAL; every record is kept for the test.
void write_input(fuse_req_t req, Handle* h, const char* buf, size_t size) {
    InputDevice& dev = state().inputs[h->node];
    if (h->dead) return (void)fuse_reply_err(req, ENODEV);
    if (dev.write_error != 0) return (void)fuse_reply_err(req, dev.write_error);
    if (size < kRecordSize) return (void)fuse_reply_err(req, EINVAL);
    size_t records = size / kRecordSize;
    for (size_t i = 0; i < records; ++i) {
        struct input_event ev {};
        std::memcpy(&ev, buf + i * kRecordSize, kRecordSize);
        if (dev.written.size() >= kMaxWrittenRecords) dev.written.pop_front();
        dev.written.push_back({ev.type, ev.code, ev.value});
    }
    state().reports_changed.notify_all();
    fuse_reply_write(req, records * kRecordSize);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    int64_t arrived_us = monotonic_us();
    register_interrupt(req, fi);
    Handle* h = handle_of(fi);
    Lock lock(state().mu);
    if (is_udc_node(h->node)) return write_udc(req, h, size);
    if (!is_gadget_node(h->node)) return write_input(req, h, buf, size);
    Gadget& g = state().gadgets[h->node - kGadgetNodeBase];
    if (!gadget_handle_current(g, h) || !g.configured) return (void)fuse_reply_err(req, ESHUTDOWN);
    if (size == 0) return (void)fuse_reply_write(req, 0);
    size = std::min(size, kReportLength[static_cast<size_t>(h->node - kGadgetNodeBase)]);
    TimedReport report {arrived_us, std::vector<uint8_t>(buf, buf + size)};
    if (!g.in_flight) {
        g.flight = std::move(report);
        g.in_flight = true;
        fuse_reply_write(req, size);
        host_polls(g);
        return;
    }
    if (fi->flags & O_NONBLOCK) return (void)fuse_reply_err(req, EAGAIN);
    if (fuse_req_interrupted(req)) return (void)fuse_reply_err(req, EINTR);
    g.writes.push_back({req, h, std::move(report)});
}

// EVIOCGRAB as the kernel's event device takes it: a non-null argument
// grabs, and a grab already held (by this handle too) is EBUSY. Through
// FUSE the argument must point at readable memory (the kernel copies the
// int it points at before asking us) and a null one fails with EFAULT
// there, so a grab here ends only when its handle is closed or the device
// is unplugged.
void grab_input(fuse_req_t req, InputDevice& dev, Handle* h, const void* arg) {
    if (arg == nullptr) return (void)fuse_reply_err(req, EINVAL);
    if (dev.grab != nullptr || dev.refuse_grab) return (void)fuse_reply_err(req, EBUSY);
    dev.grab = h;
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

// EVIOCGKEY(len): the key state, cut to the caller's size; the count
// copied is returned, and the caller's queued key records are dropped as
// the kernel drops them.
void reply_key_state(fuse_req_t req, const InputDevice& dev, Handle* h, unsigned int cmd, size_t out_bufsz) {
    size_t len = std::min({kKeyStateBytes, static_cast<size_t>(_IOC_SIZE(cmd)), out_bufsz});
    flush_queued_type(h, EV_KEY);
    fuse_reply_ioctl(req, static_cast<int>(len), dev.keys.data(), len);
}

bool is_sized_read(unsigned int cmd, unsigned int sized_cmd) {
    return _IOC_TYPE(cmd) == 'E' && _IOC_NR(cmd) == _IOC_NR(sized_cmd) && _IOC_DIR(cmd) == _IOC_READ;
}

void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned flags,
              const void*, size_t, size_t out_bufsz) {
    Handle* h = handle_of(fi);
    Lock lock(state().mu);
    if ((flags & FUSE_IOCTL_UNRESTRICTED) || is_gadget_node(h->node) || is_udc_node(h->node)) {
        return (void)fuse_reply_err(req, ENOTTY);
    }
    InputDevice& dev = state().inputs[h->node];
    if (h->dead) return (void)fuse_reply_err(req, ENODEV);
    if (dev.ioctl_error != 0) return (void)fuse_reply_err(req, dev.ioctl_error);
    if (cmd == EVIOCGVERSION) {
        int version = static_cast<int>(dev.version);
        if (out_bufsz < sizeof version) return (void)fuse_reply_err(req, EFAULT);
        fuse_reply_ioctl(req, 0, &version, sizeof version);
        return;
    }
    if (cmd == EVIOCGRAB) return grab_input(req, dev, h, arg);
    if (is_sized_read(cmd, EVIOCGKEY(0))) return reply_key_state(req, dev, h, cmd, out_bufsz);
    if (is_sized_read(cmd, EVIOCGNAME(0))) {
        // As the kernel does: copy the name with its terminator, cut to the
        // caller's size (then unterminated), and return the bytes copied.
        size_t len = std::min(dev.name.size() + 1, static_cast<size_t>(_IOC_SIZE(cmd)));
        len = std::min(len, out_bufsz);
        fuse_reply_ioctl(req, static_cast<int>(len), dev.name.c_str(), len);
        return;
    }
    fuse_reply_err(req, EINVAL);
}

void op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    Handle* h = handle_of(fi);
    Lock lock(state().mu);
    if (ph != nullptr) {
        if (h->poll_handle != nullptr) fuse_pollhandle_destroy(h->poll_handle);
        h->poll_handle = ph;
    }
    unsigned mask = is_udc_node(h->node)      ? (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM)
                    : is_gadget_node(h->node) ? gadget_readiness(state().gadgets[h->node - kGadgetNodeBase], h)
                                              : input_readiness(state().inputs[h->node], h);
    fuse_reply_poll(req, mask);
}

void op_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { fuse_reply_err(req, ENOENT); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, ENOENT); }

fuse_lowlevel_ops make_ops() {
    fuse_lowlevel_ops ops {};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.release = op_release;
    ops.flush = op_flush;
    ops.read = op_read;
    ops.write = op_write;
    ops.ioctl = op_ioctl;
    ops.poll = op_poll;
    ops.create = op_create;
    ops.mknod = op_mknod;
    return ops;
}

bool valid_slot(int slot) { return slot >= 0 && slot < kSlots; }

// Runs a control request's work on a plugged input device, under the lock.
template <typename Work>
int on_plugged(int slot, Work work) {
    if (!valid_slot(slot)) return EINVAL;
    Lock lock(state().mu);
    InputDevice& dev = state().inputs[slot];
    if (!dev.plugged) return ENODEV;
    work(dev);
    return 0;
}
bool valid_gadget(int gadget) { return gadget >= 0 && gadget < kGadgets; }

// Kernel notifications that may wait on a directory lock are sent with no
// lock of ours held: the lookup holding that lock may need our handler.
void notify_removed(fuse_ino_t parent, fuse_ino_t child, const std::string& name) {
    fuse_session* se = state().session;
    if (se != nullptr) fuse_lowlevel_notify_delete(se, parent, child, name.c_str(), name.size());
}

void notify_added(fuse_ino_t parent, const std::string& name) {
    fuse_session* se = state().session;
    if (se != nullptr) fuse_lowlevel_notify_inval_entry(se, parent, name.c_str(), name.size());
}

}  // namespace

int64_t monotonic_us() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const fuse_lowlevel_ops& device_fuse_ops() {
    static const fuse_lowlevel_ops ops = make_ops();
    return ops;
}

void devices_attach_session(fuse_session* session) {
    Lock lock(state().mu);
    state().session = session;
}

void run_host_poll_timer();

void devices_init(bool gadgets_present) {
    std::thread(run_host_poll_timer).detach();
    Lock lock(state().mu);
    for (Gadget& g : state().gadgets) {
        g.present = gadgets_present;
        g.generation = state().next_generation++;
    }
}

int dev_plug(int slot, const std::string& name, uint32_t version) {
    if (!valid_slot(slot)) return EINVAL;
    {
        Lock lock(state().mu);
        InputDevice& dev = state().inputs[slot];
        if (dev.plugged) return EBUSY;
        dev.plugged = true;
        dev.generation = state().next_generation++;
        dev.name = name;
        dev.version = version;
        dev.ioctl_error = 0;
        dev.short_read = -1;
        dev.open_write_error = 0;
        dev.write_error = 0;
        dev.written.clear();
        dev.keys.fill(0);
        dev.grab = nullptr;
        dev.refuse_grab = false;
    }
    notify_added(kInputDirIno, "event" + std::to_string(slot));
    return 0;
}

int dev_unplug(int slot) {
    if (!valid_slot(slot)) return EINVAL;
    fuse_ino_t ino = 0;
    {
        Lock lock(state().mu);
        InputDevice& dev = state().inputs[slot];
        if (!dev.plugged) return ENODEV;
        dev.plugged = false;
        ino = node_ino(slot, dev.generation);
        for (Handle* h : dev.handles) {
            h->dead = true;
            fail_parked_reads(h, ENODEV);
            wake_poller(h);
        }
        dev.handles.clear();
        dev.grab = nullptr;
    }
    notify_removed(kInputDirIno, ino, "event" + std::to_string(slot));
    return 0;
}

int dev_inject(int slot, const std::vector<EventSpec>& events, int64_t* queued_us) {
    if (!valid_slot(slot)) return EINVAL;
    Lock lock(state().mu);
    InputDevice& dev = state().inputs[slot];
    if (!dev.plugged) return ENODEV;
    timeval now {};
    gettimeofday(&now, nullptr);
    state().last_inject_us = monotonic_us();
    if (queued_us != nullptr) *queued_us = state().last_inject_us;
    for (const EventSpec& e : events) track_key(dev, e);
    for (Handle* h : receivers(dev)) {
        for (const EventSpec& e : events) {
            if (h->queue.size() < kMaxQueuedRecords) h->queue.push_back(make_record(e.type, e.code, e.value, now));
        }
        serve_input_reads(dev, h);
        wake_poller(h);
    }
    return 0;
}

int dev_overrun(int slot, const std::vector<EventSpec>& lost) {
    return on_plugged(slot, [&](InputDevice& dev) {
        timeval now {};
        gettimeofday(&now, nullptr);
        for (const EventSpec& e : lost) track_key(dev, e);
        for (Handle* h : receivers(dev)) {
            h->queue.clear();
            h->queue.push_back(make_record(EV_SYN, SYN_DROPPED, 0, now));
            serve_input_reads(dev, h);
            wake_poller(h);
        }
    });
}

int dev_refuse_grab(int slot, bool on) {
    return on_plugged(slot, [&](InputDevice& dev) { dev.refuse_grab = on; });
}

int dev_grabbed(int slot, bool* grabbed) {
    return on_plugged(slot, [&](InputDevice& dev) { *grabbed = dev.grab != nullptr; });
}

int dev_held_keys(int slot, std::vector<uint16_t>* codes) {
    return on_plugged(slot, [&](InputDevice& dev) {
        codes->clear();
        for (unsigned code = 0; code <= KEY_MAX; ++code) {
            if (dev.keys[code / 8] & (1u << (code % 8))) codes->push_back(static_cast<uint16_t>(code));
        }
    });
}

int dev_unread(int slot, int* most) {
    return on_plugged(slot, [&](InputDevice& dev) {
        *most = 0;
        for (const Handle* h : dev.handles) *most = std::max(*most, static_cast<int>(h->queue.size()));
    });
}

int dev_fail_ioctls(int slot, int error_number) {
    if (error_number < 0) return EINVAL;
    return on_plugged(slot, [&](InputDevice& dev) { dev.ioctl_error = error_number; });
}

int dev_short_read(int slot, int bytes) {
    if (!valid_slot(slot) || bytes < 0 || static_cast<size_t>(bytes) >= kRecordSize) return EINVAL;
    Lock lock(state().mu);
    InputDevice& dev = state().inputs[slot];
    if (!dev.plugged) return ENODEV;
    dev.short_read = bytes;
    for (Handle* h : dev.handles) {
        serve_input_reads(dev, h);
        wake_poller(h);
    }
    return 0;
}

int dev_refuse_write_open(int slot, int error_number) {
    if (error_number < 0) return EINVAL;
    return on_plugged(slot, [&](InputDevice& dev) { dev.open_write_error = error_number; });
}

int dev_fail_writes(int slot, int error_number) {
    if (error_number < 0) return EINVAL;
    return on_plugged(slot, [&](InputDevice& dev) { dev.write_error = error_number; });
}

int dev_take_written(int slot, size_t count, std::chrono::milliseconds timeout, std::vector<EventSpec>* out) {
    if (!valid_slot(slot)) return EINVAL;
    Lock lock(state().mu);
    InputDevice& dev = state().inputs[slot];
    state().reports_changed.wait_for(lock, timeout, [&] { return dev.written.size() >= count; });
    out->assign(dev.written.begin(), dev.written.end());
    dev.written.clear();
    return 0;
}

int64_t dev_last_inject_us() {
    Lock lock(state().mu);
    return state().last_inject_us;
}

int dev_openers(int slot, int* count) {
    if (!valid_slot(slot)) return EINVAL;
    Lock lock(state().mu);
    *count = static_cast<int>(state().inputs[slot].handles.size());
    return 0;
}

int gadget_openers(int gadget, int* count) {
    if (!valid_gadget(gadget)) return EINVAL;
    Lock lock(state().mu);
    *count = static_cast<int>(state().gadgets[gadget].handles.size());
    return 0;
}

int gadget_take(int gadget, size_t count, std::chrono::milliseconds timeout, std::vector<TimedReport>* out) {
    if (!valid_gadget(gadget)) return EINVAL;
    Lock lock(state().mu);
    Gadget& g = state().gadgets[gadget];
    state().reports_changed.wait_for(lock, timeout, [&] { return g.received.size() >= count; });
    out->assign(std::make_move_iterator(g.received.begin()), std::make_move_iterator(g.received.end()));
    g.received.clear();
    return 0;
}

int gadget_pending(int gadget, size_t* count) {
    if (!valid_gadget(gadget)) return EINVAL;
    Lock lock(state().mu);
    *count = state().gadgets[gadget].received.size();
    return 0;
}

int gadget_host_output(int gadget, const std::vector<uint8_t>& report) {
    if (!valid_gadget(gadget) || report.empty()) return EINVAL;
    Lock lock(state().mu);
    Gadget& g = state().gadgets[gadget];
    if (!g.present) return ENODEV;
    if (!g.configured) return ESHUTDOWN;
    queue_host_output(g, report);
    return 0;
}

int gadget_stall(int gadget, bool stalled) {
    if (!valid_gadget(gadget)) return EINVAL;
    Lock lock(state().mu);
    Gadget& g = state().gadgets[gadget];
    g.stalled = stalled;
    if (!stalled) {
        host_polls(g);
        wake_gadget_pollers(g);
    }
    return 0;
}

int gadget_set_poll_interval(int gadget, int64_t interval_us) {
    if (!valid_gadget(gadget) || interval_us < 0) return EINVAL;
    Lock lock(state().mu);
    Gadget& g = state().gadgets[gadget];
    g.poll_interval_us = interval_us;
    g.next_poll_us = monotonic_us() + interval_us;
    if (interval_us == 0) {
        host_polls(g);
        wake_gadget_pollers(g);
    }
    state().intervals_changed.notify_all();
    return 0;
}

void run_host_poll_timer() {
    Lock lock(state().mu);
    for (;;) {
        int64_t next = 0;
        for (const Gadget& g : state().gadgets) {
            if (g.poll_interval_us > 0 && (next == 0 || g.next_poll_us < next)) next = g.next_poll_us;
        }
        if (next == 0) {
            state().intervals_changed.wait(lock);
            continue;
        }
        int64_t wait_us = next - monotonic_us();
        if (wait_us > 0) {
            state().intervals_changed.wait_for(lock, std::chrono::microseconds(wait_us));
            continue;
        }
        int64_t now = monotonic_us();
        for (Gadget& g : state().gadgets) {
            if (g.poll_interval_us == 0 || g.next_poll_us > now) continue;
            host_polls(g, true);
            g.next_poll_us += g.poll_interval_us;
            // A timer that fell behind does not make up polls in a burst.
            if (g.next_poll_us <= now) g.next_poll_us = now + g.poll_interval_us;
        }
    }
}

int gadget_set_present(int gadget, bool present) {
    if (!valid_gadget(gadget)) return EINVAL;
    std::string name = gadget_name(gadget);
    fuse_ino_t ino = 0;
    {
        Lock lock(state().mu);
        Gadget& g = state().gadgets[gadget];
        if (g.present == present) return 0;
        g.present = present;
        if (present) {
            g.generation = state().next_generation++;
            if (g.configured) host_configures(gadget);
        } else {
            ino = node_ino(kGadgetNodeBase + gadget, g.generation);
            forget_flight(g);
            g.host_output.clear();
            g.host_output_pos = 0;
            wake_gadget_pollers(g);
            g.handles.clear();
        }
    }
    if (present) {
        notify_added(kRootIno, name);
    } else {
        notify_removed(kRootIno, ino, name);
    }
    return 0;
}

int udc_suspend_host(bool suspended) {
    Lock lock(state().mu);
    state().host_suspended = suspended;
    if (!suspended) {
        for (Gadget& g : state().gadgets) {
            host_polls(g);
            wake_gadget_pollers(g);
        }
    }
    return 0;
}

int udc_set_state(int index) {
    if (index < 0 || index >= static_cast<int>(kUdcStateWords.size())) return EINVAL;
    Lock lock(state().mu);
    state().udc_state = index;
    return 0;
}

int udc_wake_requests(int* count) {
    Lock lock(state().mu);
    *count = state().wake_requests;
    return 0;
}

int udc_host_suspended(bool* suspended) {
    Lock lock(state().mu);
    *suspended = state().host_suspended;
    return 0;
}

int gadget_set_configured(int gadget, bool configured) {
    if (!valid_gadget(gadget)) return EINVAL;
    Lock lock(state().mu);
    Gadget& g = state().gadgets[gadget];
    if (g.configured == configured) return 0;
    g.configured = configured;
    if (configured) {
        if (g.present) host_configures(gadget);
    } else {
        forget_flight(g);
        g.host_output.clear();
        g.host_output_pos = 0;
    }
    wake_gadget_pollers(g);
    return 0;
}

}  // namespace testbed
