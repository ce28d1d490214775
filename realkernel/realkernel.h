#pragma once
// What the real-kernel driver's files share: the rig (the uinput devices,
// the host's readers, the programs' pids), the host's decoders, the reading
// loops templated on their stop condition, and each file's functions that
// the others call. main (driver.cpp) runs the scenarios from a table.
#include <sys/types.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "layout.h"

namespace rk {

struct Uinput {
    int fd = -1;
    dev_t node = 0;      // its event device
    std::string path;    // and that device's node in /dev/input
};

// Human typing pace: a stroke is four packets at most, a few ms apart.
constexpr int64_t kStrokeGapUs = 4000;

// What the host's keyboard typed: key presses (not repeats) through the
// layout, Shift as the host tracks it, Backspace removing a character.
struct HostKeyboard {
    bool shift = false;
    std::string text;
    int held = 0;
    bool dropped = false;   // the reader fell behind: the text is not the host's
    void take(const input_event& ev) {
        if (ev.type == EV_SYN && ev.code == SYN_DROPPED) dropped = true;
        if (ev.type != EV_KEY) return;
        if (ev.code == KEY_LEFTSHIFT || ev.code == KEY_RIGHTSHIFT) { shift = ev.value != 0; return; }
        if (ev.value == 1) ++held;
        if (ev.value == 0) --held;
        if (ev.value != 1) return;
        const pairrig::LayoutKey* k = pairrig::find_code(ev.code);
        if (!k) { text += '?'; return; }
        if (k->plain == '\b') { if (!text.empty()) text.pop_back(); return; }
        text += shift ? k->shifted : k->plain;
    }
};

struct HostMouse {
    long dx = 0, dy = 0, wheel = 0;
    long drag_dx = 0, drag_dy = 0;   // motion while the left button was held
    int buttons = 0;
    std::string clicks;              // L, R, M on press; l, r, m on release
    bool dropped = false;            // the reader fell behind: the count is not the host's
    void take(const input_event& ev) {
        if (ev.type == EV_SYN && ev.code == SYN_DROPPED) dropped = true;
        if (ev.type == EV_REL) {
            if (ev.code == REL_X) { dx += ev.value; if (buttons & 1) drag_dx += ev.value; }
            if (ev.code == REL_Y) { dy += ev.value; if (buttons & 1) drag_dy += ev.value; }
            if (ev.code == REL_WHEEL) wheel += ev.value;
        } else if (ev.type == EV_KEY) {
            int bit = ev.code == BTN_LEFT ? 1 : ev.code == BTN_RIGHT ? 2 : ev.code == BTN_MIDDLE ? 4 : 0;
            const char* names = ev.code == BTN_LEFT ? "Ll" : ev.code == BTN_RIGHT ? "Rr" : "Mm";
            if (!bit) return;
            if (ev.value) { buttons |= bit; clicks += names[0]; }
            else { buttons &= ~bit; clicks += names[1]; }
        }
    }
};

// Reads events until `done` says so or `timeout_us` passes quietly since
// the last event. Returns false on the timeout.
template <typename Done>
bool read_host(int fd, int64_t timeout_us, Done done) {
    int64_t deadline = monotonic_usec() + timeout_us;
    for (;;) {
        input_event ev{};
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n == ssize_t(sizeof ev)) {
            if (done(ev)) return true;
            continue;
        }
        int64_t left = deadline - monotonic_usec();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, int(std::min<int64_t>(left / 1000 + 1, 100)));
    }
}

struct Rig {
    Uinput keyboard, mouse;
    int host_keyboard = -1, host_mouse = -1;
    std::vector<int> host_media;   // Consumer and System Control readers
    std::string host_mouse_path;
    pid_t evtunnel = -1, hostfeed = -1;
};

// A thousand presses: a p99 of 300 would be its third-worst sample.
constexpr int kLatencyPresses = 1000;

// uinput_devices.cpp
bool emit(int fd, uint16_t type, uint16_t code, int32_t value);
bool sync_packet(int fd);
bool make_uinput(Uinput* u, const char* name, bool mouse);
void destroy_uinput(Uinput* u);
bool press(int fd, uint16_t code, int value);
bool type_text(int fd, const std::string& text);
bool move(int fd, int dx, int dy, int wheel);
bool uinput_led_within(int fd, uint16_t code, int32_t value, int64_t timeout_us);
void drain_uinput(int fd);

// host_readers.cpp
std::string read_text(const std::string& path);
std::string host_usb_device();
bool find_host_devices(std::string* keyboard, std::string* mouse, std::vector<std::string>* media);
bool write_text(const std::string& path, const std::string& text);
int open_host(const std::string& path);
int64_t stamp_us(const input_event& ev);
void drain(int fd);
int host_usb_resets();
bool wait_runtime_status(const std::string& usb, const char* status, int64_t timeout_us);

// programs.cpp
pid_t start_program(const std::string& path, const char* name, const Uinput* keyboard, const Uinput* mouse);
pid_t start_relay(const std::string& dir, std::vector<std::string> args);
void kill_now(pid_t pid);
int log_count(const char* path, const char* text);
bool wait_log(const char* path, const char* text, int64_t timeout_us, int times = 1);
std::string command_output(const std::string& command);
bool wait_stopped(pid_t pid, int64_t timeout_us);
int connect_feeder(int port);
void end_program(pid_t pid);

// verdicts.cpp
extern int failures;
extern const char* verdict_prefix;   // names the link: "" for the plain one
void verdict(const char* name, bool ok, bool expected_to_fail, const std::string& detail);
std::string quoted(const std::string& s);
bool typed_exactly(Rig& rig, const std::string& text, std::string* got);

// scenarios_input.cpp
void scenario_typing(Rig& rig);
void scenario_status(const std::string& dir);
void scenario_mouse(Rig& rig);
void scenario_media_keys(Rig& rig);
void scenario_mouse_extras(Rig& rig);
void scenario_wake(Rig& rig);
void scenario_old_gadget(Rig& rig);
void mouse_with_typing(Rig& rig, const char* name, bool stalled, int rate_hz, int packets);
void scenario_led(Rig& rig);

// scenarios_faults.cpp
void scenario_overrun_shift_released(Rig& rig);
void scenario_overrun_click_in_read(Rig& rig);
void scenario_overrun_key_in_read(Rig& rig);
void scenario_reset_key_released(Rig& rig);
void scenario_gadget_rebuilt(Rig& rig);
void scenario_second_reader(Rig& rig);
void scenario_keyboard_destroyed(Rig& rig);
void scenario_feeder_killed(Rig& rig, const std::string& dir);
void scenario_link_cut(Rig& rig);
void scenario_stall_key_typed_once(Rig& rig);

// benchmarks.cpp
void bench_latency(Rig& rig, const char* road, bool floor, int presses);
void bench_floor(Rig& rig, const std::string& dir, int presses);
void bench_feeder_throughput(Rig& rig, const char* road, int port);
void bench_floor_throughput(Rig& rig, const std::string& dir);
void bench_pair_floods(Rig& rig, int seconds);
void bench_floor_flood(Rig& rig, const std::string& dir, int seconds);

// secure_link.cpp
int secure_link_scenarios(Rig& rig, const std::string& dir, int links);
void scenario_fresh_install(Rig& rig, const std::string& dir);

// driver.cpp
bool set_up_rig(Rig* rig);

// board.cpp
int board_main();

// Holds a key until the host has it, then `cut` and measure how long the
// host keeps it held.
template <typename Cut>
bool held_key_released(Rig& rig, uint16_t code, Cut cut, int64_t limit_us, int64_t* took_us) {
    drain(rig.host_keyboard);
    press(rig.keyboard.fd, code, 1);
    bool pressed = read_host(rig.host_keyboard, 3000000,
                             [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 1; });
    if (!pressed) return false;
    int64_t start = monotonic_usec();
    cut();
    bool released = read_host(rig.host_keyboard, limit_us,
                              [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 0; });
    *took_us = monotonic_usec() - start;
    return released;
}

}  // namespace rk
