// The event devices: the sweep finds the nodes of the absent slots, an
// open takes a node into its slot's record (read-write for the lights,
// grabbed), a ready device's read goes to the translation, and a device
// that fails or goes away is closed and what it held let go. The host's
// lock lights are kept here and written to every device that takes them.
#include "devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "startup.h"

// The kernel's event record is two longs of timestamp plus 8 bytes: 16
// bytes on the 32-bit boards, 24 on a 64-bit build host.
static_assert(sizeof(struct input_event) == 2 * sizeof(long) + 8, "unexpected input_event layout");

// The kernel's directory record (linux_dirent64): the record's length at
// byte 16, the name from byte 19; glibc's dirent64 has the same layout.
constexpr size_t kDirentLengthOffset = offsetof(struct dirent64, d_reclen);
constexpr size_t kDirentNameOffset = offsetof(struct dirent64, d_name);
static_assert(kDirentLengthOffset == 16 && kDirentNameOffset == 19, "linux_dirent64 layout");

namespace {

constexpr int kEventsPerRead = 64;
constexpr int kEventRecordBytes = static_cast<int>(sizeof(struct input_event));
constexpr int kDevicePathBytes = 32;
constexpr int kDeviceNameBytes = 64;

// What the device side keeps beside the slot records.
struct DeviceSide {
    int64_t last_sweep_us = 0;   // CLOCK_MONOTONIC; 0 = never swept
    // The host's lock lights as the partner last sent them, set on every
    // device opened read-write.
    bool host_leds_known = false;
    uint8_t host_leds = 0;
};
DeviceSide side;

// The one place a slot's record starts an open (or a failed one, fd -1):
// no overrun under way, no refused write yet. What the slot held was let
// go when its last device closed; the overrun log's pace stays with the
// node.
void start_slot(int n, int fd, bool writable) {
    InputSlot& slot = input_slot(n);
    slot.fd = fd;
    slot.writable = writable;
    slot.write_failure_logged = false;
    slot.dropping = false;
    slot.keys_newer_than_read = false;
}

void close_descriptor(int n) {
    InputSlot& slot = input_slot(n);
    close(slot.fd);
    slot.fd = -1;
}

// The slot becomes absent: what its device held is let go.
void close_slot(int n) {
    close_descriptor(n);
    release_slot_input(n);
}

// Read-write, so that the host's lock lights can be set; a node that
// refuses it is still read, only without lights. A missing node is not
// tried twice. Closed on exec: a program started from here (the log
// rotation's compressor) must not keep the user's devices open.
int open_device_node(const char* path, bool* writable) {
    *writable = false;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        *writable = true;
        return fd;
    }
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

// An event device takes a write at once; O_NONBLOCK for the one write only
// makes sure that no device can hold the loop, while reads (made only
// after select) keep the blocking mode they were opened with. A device
// that refuses is told about once per open and tried again at the next
// change, never in a loop.
void set_slot_leds(int n) {
    InputSlot& slot = input_slot(n);
    if (!side.host_leds_known || slot.fd < 0 || !slot.writable) return;
    struct input_event events[kLedRecords];
    size_t bytes = static_cast<size_t>(build_led_events(side.host_leds, events)) * sizeof events[0];
    int flags = fcntl(slot.fd, F_GETFL);
    if (flags >= 0) (void)fcntl(slot.fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t written = write(slot.fd, events, bytes);
    int write_errno = errno;
    if (flags >= 0) (void)fcntl(slot.fd, F_SETFL, flags);
    if (written == static_cast<ssize_t>(bytes) || slot.write_failure_logged) return;
    slot.write_failure_logged = true;
    char label[64];
    std::snprintf(label, sizeof label, "/dev/input/event%d: lock lights not set", n);
    if (written < 0) {
        errno = write_errno;
        log_errno(label);
    } else {
        log_printf("%s: %ld of %zu bytes taken\n", label, static_cast<long>(written), bytes);
    }
}

// Only the forwarder reads the user's devices: the box's own system must
// not act on them as well (its logind powering the box off at the Power
// key, Ctrl+Alt+Del reaching its console). The kernel grabs for any
// non-null argument; a pointer to a non-zero word also reaches a device
// emulation that copies the request's argument in.
void grab_device(int n, const char* path) {
    int grab = 1;
    if (ioctl(input_slot(n).fd, EVIOCGRAB, &grab) == 0) return;
    char label[80];
    std::snprintf(label, sizeof label, "%s: not grabbed, its input also reaches this box", path);
    log_errno(label);
}

// The driver's version and the device's name go to the log; a node that
// answers neither is no event device. 0, or -1 with the slot closed.
int log_device_identity(int n, const char* path) {
    int fd = input_slot(n).fd;
    int version = 0;
    if (ioctl(fd, EVIOCGVERSION, &version) < 0) {
        log_perror("Ioctl failed");
        close_descriptor(n);
        return -1;
    }
    log_printf("%s: Input driver version is %d.%d.%d\n", path, version >> 16, (version >> 8) & 0xff,
               version & 0xff);

    char name[kDeviceNameBytes] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
        log_perror("Ioctl failed");
        close_descriptor(n);
        return -1;
    }
    name[sizeof name - 1] = '\0';
    log_printf("%s: Device name: \"%s\"\n", path, name);
    return 0;
}

}  // namespace

int build_led_events(uint8_t leds, struct input_event* events) {
    std::memset(events, 0, sizeof(struct input_event) * kLedRecords);
    for (int led = 0; led < kHostLeds; ++led) {
        events[led].type = EV_LED;
        events[led].code = static_cast<uint16_t>(led);
        events[led].value = (leds >> led) & 1;
    }
    events[kHostLeds].type = EV_SYN;
    events[kHostLeds].code = SYN_REPORT;
    return kLedRecords;
}

void set_host_leds(uint8_t leds) {
    side.host_leds_known = true;
    side.host_leds = static_cast<uint8_t>(leds & ((1u << kHostLeds) - 1));
    for (int n = 0; n < kInputSlots; ++n) set_slot_leds(n);
}

int kept_host_leds() { return side.host_leds_known ? side.host_leds : -1; }

void log_perror(const char* text) {
    log_printf("perror(%s)\n", text);
    if (!standard_error_repeats_log()) std::fprintf(stderr, "perror(%s)\n", text);
    std::perror(text);
}

int open_input_device(int n) {
    char path[kDevicePathBytes];
    std::snprintf(path, sizeof path, "/dev/input/event%d", n);
    bool writable = false;
    int fd = open_device_node(path, &writable);
    start_slot(n, fd, writable);
    if (fd < 0) return -1;
    if (log_device_identity(n, path) < 0) return -1;
    grab_device(n, path);
    if (!writable) log_printf("%s: opened read-only, lock lights not set\n", path);
    // A keyboard plugged in later shows the host's lights at once.
    set_slot_leds(n);
    return 0;
}

int read_input_device(int n) {
    static struct input_event events[kEventsPerRead];
    ssize_t got = read(input_slot(n).fd, events, sizeof events);
    if (got < kEventRecordBytes) {
        log_printf("/dev/input/event%d: Read failed, closed\n", n);
        close_slot(n);
        return -1;
    }
    translate_records(n, events, static_cast<int>(got / kEventRecordBytes));
    return 0;
}

void open_absent_devices_among(uint32_t slots) {
    for (int n = 0; n < kInputSlots; ++n) {
        if (input_slot(n).fd < 0 && (slots & (1u << n)) != 0) open_input_device(n);
    }
}

int event_node_slot(const char* name) {
    constexpr char kPrefix[] = "event";
    constexpr size_t kPrefixBytes = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, kPrefixBytes) != 0) return -1;
    const char* digits = name + kPrefixBytes;
    // Only the spelling the slot's own path has: event1, never event01.
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0')) return -1;
    int slot = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9') return -1;
        slot = slot * 10 + (*d - '0');
        if (slot >= kInputSlots) return -1;
    }
    return slot;
}

uint32_t present_event_nodes(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : kAllSlots;
    // The kernel's directory records, read into a fixed buffer: the loop
    // allocates nothing.
    alignas(8) static char records[4096];
    uint32_t present = 0;
    for (;;) {
        ssize_t got = getdents64(fd, records, sizeof records);
        if (got < 0) {
            present = kAllSlots;
            break;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            unsigned short length;
            std::memcpy(&length, records + at + kDirentLengthOffset, sizeof length);
            if (length == 0 || at + length > got) break;
            int slot = event_node_slot(records + at + kDirentNameOffset);
            if (slot >= 0) present |= 1u << slot;
            at += length;
        }
    }
    close(fd);
    return present;
}

void sweep_absent_devices(int64_t now_us) {
    if (side.last_sweep_us != 0 && now_us - side.last_sweep_us < kSweepIntervalUs) return;
    side.last_sweep_us = now_us;
    // One listing of the directory in place of a failed open per absent
    // slot, several times a second.
    open_absent_devices_among(present_event_nodes(kInputDir));
}

int add_devices_to_sets(fd_set* read_set, fd_set* except_set, int nfds) {
    for (const InputSlot& slot : current_input_state().slots) {
        if (slot.fd < 0) continue;
        FD_SET(slot.fd, read_set);
        FD_SET(slot.fd, except_set);
        if (slot.fd + 1 > nfds) nfds = slot.fd + 1;
    }
    return nfds;
}

void serve_ready_devices(const fd_set* read_set, const fd_set* except_set) {
    for (int n = 0; n < kInputSlots; ++n) {
        const InputSlot& slot = input_slot(n);
        if (slot.fd >= 0 && FD_ISSET(slot.fd, read_set)) read_input_device(n);
        if (slot.fd >= 0 && FD_ISSET(slot.fd, except_set)) {
            log_printf("/dev/input/event%d: closed\n", n);
            close_slot(n);
        }
    }
}

void close_all_devices() {
    for (int n = 0; n < kInputSlots; ++n) {
        // The loop is ending: nothing is sent any more.
        if (input_slot(n).fd >= 0) close_descriptor(n);
    }
}
