#pragma once
// The device stand-ins of one box, served through FUSE: input event
// devices in input/event0..31 and the two HID gadget functions hidg0 and
// hidg1. Every FUSE handler answers at once or parks its request; control
// requests (from the test side) change the devices and answer parked
// requests. One mutex guards all device state.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

struct TimedReport {
    int64_t t_us;
    std::vector<uint8_t> bytes;
};

struct EventSpec {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// FUSE side.
const fuse_lowlevel_ops& device_fuse_ops();
void devices_attach_session(fuse_session* session);
void devices_init(bool gadgets_present);

// Control side; each returns 0 or an errno value.
int dev_plug(int slot, const std::string& name, uint32_t version);
int dev_unplug(int slot);
int dev_inject(int slot, const std::vector<EventSpec>& events, int64_t* queued_us);
int dev_fail_ioctls(int slot, int error_number);
int dev_short_read(int slot, int bytes);
// The device's readers overran: the lost records change the key state but
// reach nobody; each receiving handle's unread records give way to one
// SYN_DROPPED.
int dev_overrun(int slot, const std::vector<EventSpec>& lost);
// While on, EVIOCGRAB fails with EBUSY.
int dev_refuse_grab(int slot, bool on);
int dev_grabbed(int slot, bool* grabbed);
// EV_KEY codes whose last value was non-zero, ascending.
int dev_held_keys(int slot, std::vector<uint16_t>* codes);
// The most unread records any open handle has.
int dev_unread(int slot, int* most);
int64_t dev_last_inject_us();
// Opens for writing fail with error_number (0: allowed again).
int dev_refuse_write_open(int slot, int error_number);
// Writes fail with error_number (0: taken again).
int dev_fail_writes(int slot, int error_number);
// Takes the records programs wrote to the device, waiting up to timeout
// until there are at least count.
int dev_take_written(int slot, size_t count, std::chrono::milliseconds timeout, std::vector<EventSpec>* out);
// Handles open now on input slot or gadget node.
int dev_openers(int slot, int* count);
int gadget_openers(int gadget, int* count);

int gadget_take(int gadget, size_t count, std::chrono::milliseconds timeout, std::vector<TimedReport>* out);
int gadget_pending(int gadget, size_t* count);
int gadget_host_output(int gadget, const std::vector<uint8_t>& report);
int gadget_stall(int gadget, bool stalled);
int gadget_set_poll_interval(int gadget, int64_t interval_us);
int gadget_set_present(int gadget, bool present);
int gadget_set_configured(int gadget, bool configured);
// The USB device controller: the host suspends the device (no function is
// polled) or resumes it; the state file's word (0 "not attached",
// 1 "powered", 2 "configured", 3 "suspended"); writes to srp so far.
int udc_suspend_host(bool suspended);
int udc_set_state(int index);
int udc_wake_requests(int* count);
int udc_host_suspended(bool* suspended);

int64_t monotonic_us();

}  // namespace testbed
