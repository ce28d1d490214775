// Scenarios of faults: the forwarder's queues overrun, the host's reset,
// the gadget rebuilt, a second reader, devices and programs gone, the link
// cut or stalled. Each checks that nothing stays held and typing goes on.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "realkernel.h"

namespace rk {

namespace {

// Stops the forwarder, makes the input `write` makes meanwhile (so that it
// waits in the kernel's queue of the forwarder's device), and lets the
// forwarder go on. False when it could not be stopped (nothing written).
template <typename Write>
bool while_forwarder_stopped(Rig& rig, Write write) {
    kill(rig.evtunnel, SIGSTOP);
    bool stopped = wait_stopped(rig.evtunnel, 3000000);
    if (stopped) write();
    kill(rig.evtunnel, SIGCONT);
    return stopped;
}

// The codes the host holds, by the events read from its device (`down`)
// and by its input layer's own account (EVIOCGKEY): "" when none is.
std::string held_on_host(int fd, const std::vector<bool>& down) {
    uint8_t host_keys[KEY_MAX / 8 + 1] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof host_keys), host_keys) < 0) std::perror("EVIOCGKEY");
    std::string still;
    for (int code = 0; code < KEY_CNT; ++code) {
        if (!down[code] && !(host_keys[code / 8] & (1 << (code % 8)))) continue;
        still.append(still.empty() ? "held at the end:" : "").append(" ").append(std::to_string(code));
    }
    return still;
}

}  // namespace

// Shift held and seen on the host; the forwarder stopped while Shift is
// released and far more events than its event buffer holds (64 on a
// keyboard) are written, so the kernel drops them, the release included,
// and marks the gap with SYN_DROPPED. Once it runs again, an `a` must reach
// the host as lower case and nothing may stay held.
void scenario_overrun_shift_released(Rig& rig) {
    const int fd = rig.keyboard.fd;
    drain(rig.host_keyboard);
    press(fd, KEY_LEFTSHIFT, 1);
    bool held = read_host(rig.host_keyboard, 3000000, [](const input_event& ev) {
        return ev.type == EV_KEY && ev.code == KEY_LEFTSHIFT && ev.value == 1;
    });
    if (!held) {
        verdict("overrun_shift_released", false, false, "Shift never reached the host");
        return;
    }
    const int overruns_before = log_count("/var/log/evtunnel.log", "buffer overrun");
    const int refused_before = log_count("/var/log/hostfeed.log", "fail to write");
    const int resets_before = host_usb_resets();
    bool stopped = while_forwarder_stopped(rig, [&] {
        press(fd, KEY_LEFTSHIFT, 0);
        const int taps = 40;   // 160 events
        for (int i = 0; i < taps; ++i) {
            press(fd, KEY_X, 1);
            press(fd, KEY_X, 0);
        }
    });
    if (!stopped) {
        verdict("overrun_shift_released", false, false, "the forwarder did not stop");
        return;
    }
    sleep_usec_full(200000);
    press(fd, KEY_A, 1);
    sleep_usec_full(kStrokeGapUs);
    press(fd, KEY_A, 0);
    // The host's keys as its usbhid reports them: which are down, and
    // whether Shift was down when `a` went down.
    std::vector<bool> down(KEY_CNT, false);
    down[KEY_LEFTSHIFT] = true;   // as just seen
    int a_presses = 0;
    bool a_shifted = false;
    auto settled = [&] { return a_presses > 0 && std::find(down.begin(), down.end(), true) == down.end(); };
    read_host(rig.host_keyboard, 5000000, [&](const input_event& ev) {
        if (ev.type != EV_KEY || ev.code >= KEY_CNT) return false;
        down[ev.code] = ev.value != 0;
        if (ev.code == KEY_A && ev.value == 1) {
            ++a_presses;
            a_shifted = down[KEY_LEFTSHIFT] || down[KEY_RIGHTSHIFT];
        }
        return settled() && !a_shifted;
    });
    std::string still = held_on_host(rig.host_keyboard, down);
    bool ok = a_presses == 1 && !a_shifted && still.empty();
    // Which side lost it, in the one line a summary shows.
    char detail[300];
    std::snprintf(detail, sizeof detail,
                  "%s%s%s; `a` pressed %d times; forwarder overruns logged %d, feeder write failures %d, host USB resets %d",
                  a_presses == 0 ? "no `a` on the host" : a_shifted ? "the host typed `A`: Shift still held" : "",
                  still.empty() ? "" : "; ", still.c_str(), a_presses,
                  log_count("/var/log/evtunnel.log", "buffer overrun") - overruns_before,
                  log_count("/var/log/hostfeed.log", "fail to write") - refused_before, host_usb_resets() - resets_before);
    verdict("overrun_shift_released", ok, false, ok ? "" : detail);
    // Whatever the forwarder kept, one more Shift stroke clears it for the
    // scenarios that follow.
    press(fd, KEY_LEFTSHIFT, 1);
    press(fd, KEY_LEFTSHIFT, 0);
    sleep_usec_full(200000);
    drain(rig.host_keyboard);
}

namespace {

// The overrun's end is found in the first read after it, where the held
// keys and buttons are read from the kernel; that query also flushes the
// key records still queued, so the rest of that read is older than the
// state taken. A press in it is not applied: its release may be one of
// the records flushed. Each scenario below stops the forwarder, overruns
// a device's queue exactly (it then holds SYN_DROPPED and one record),
// makes a press, some traffic and the release, and lets the forwarder go
// on: the host must hold nothing at the end, and, the state read being the
// truth, the press made behind the overrun never arrives.
constexpr int64_t kOverrunLogGapUs = 1100000;   // the forwarder logs one a second per device

// The overruns the forwarder has logged, counted once it may log the next
// one and the host's device has been drained.
int overruns_logged_after_gap(int host_fd) {
    sleep_usec_full(kOverrunLogGapUs);
    drain(host_fd);
    return log_count("/var/log/evtunnel.log", "buffer overrun");
}

}  // namespace

// The mouse's queue holds 128 records (64 packets of REL_X and SYN), the
// forwarder reads 64 at a time: the press comes in the first read and its
// release, 35 packets later, is still queued, so the query flushes it.
void scenario_overrun_click_in_read(Rig& rig) {
    const char* name = "overrun_click_in_read";
    const int fd = rig.mouse.fd;
    constexpr int kFill = 64, kBetween = 35, kAfter = 10;
    const int overruns_before = overruns_logged_after_gap(rig.host_mouse);
    bool stopped = while_forwarder_stopped(rig, [&] {
        for (int i = 0; i < kFill; ++i) move(fd, 1, 0, 0);
        press(fd, BTN_LEFT, 1);
        for (int i = 0; i < kBetween; ++i) move(fd, 1, 0, 0);
        press(fd, BTN_LEFT, 0);
        for (int i = 0; i < kAfter; ++i) move(fd, 1, 0, 0);
    });
    if (!stopped) {
        verdict(name, false, false, "the forwarder did not stop");
        return;
    }
    HostMouse host;
    read_host(rig.host_mouse, 3000000, [&](const input_event& ev) {
        host.take(ev);
        return host.dx >= kBetween + kAfter && host.buttons == 0;
    });
    // Whatever else comes within a short quiet time counts too.
    read_host(rig.host_mouse, 300000, [&](const input_event& ev) { host.take(ev); return false; });
    std::vector<bool> down(KEY_CNT, false);
    if (host.buttons & 1) down[BTN_LEFT] = true;
    std::string still = held_on_host(rig.host_mouse, down);
    const int overruns = log_count("/var/log/evtunnel.log", "buffer overrun") - overruns_before;
    bool ok = still.empty() && host.clicks.empty() && host.dx >= kBetween + kAfter && overruns >= 1 && !host.dropped;
    char detail[300];
    std::snprintf(detail, sizeof detail,
                  "%s%sclicks \"%s\"; motion %ld (%d made after the overrun); forwarder overruns logged %d%s",
                  still.c_str(), still.empty() ? "" : "; ", host.clicks.c_str(), host.dx, kBetween + kAfter, overruns,
                  host.dropped ? " (host buffer overran)" : "");
    verdict(name, ok, false, ok ? "" : detail);
    // Whatever the forwarder kept, one more click clears it.
    press(fd, BTN_LEFT, 1);
    press(fd, BTN_LEFT, 0);
    sleep_usec_full(200000);
    drain(rig.host_mouse);
}

// The keyboard's queue holds 64 records (16 taps of x); the forwarder's
// first read takes the whole of what follows, the press of `b`, 10 taps,
// the release and 3 taps, all older than the state then read: none of
// them is applied. An `a` typed afterwards arrives as ever. The host is
// read from the moment the forwarder goes on: what a forwarder sends
// behind the overrun could overrun the host reader's own queue.
void scenario_overrun_key_in_read(Rig& rig) {
    const char* name = "overrun_key_in_read";
    const int fd = rig.keyboard.fd;
    constexpr int kFill = 16, kBetween = 10, kAfter = 3;
    const int overruns_before = overruns_logged_after_gap(rig.host_keyboard);
    auto tap = [&](uint16_t code) {
        press(fd, code, 1);
        press(fd, code, 0);
    };
    std::vector<bool> down(KEY_CNT, false);
    int a_presses = 0, b_presses = 0, x_presses = 0;
    bool dropped = false;
    auto settled = [&] { return a_presses > 0 && std::find(down.begin(), down.end(), true) == down.end(); };
    auto take = [&](const input_event& ev) {
        dropped = dropped || (ev.type == EV_SYN && ev.code == SYN_DROPPED);
        if (ev.type != EV_KEY || ev.code >= KEY_CNT) return false;
        down[ev.code] = ev.value != 0;
        if (ev.value == 1) {
            a_presses += ev.code == KEY_A;
            b_presses += ev.code == KEY_B;
            x_presses += ev.code == KEY_X;
        }
        return settled();
    };
    std::thread reader;
    bool stopped = while_forwarder_stopped(rig, [&] {
        for (int i = 0; i < kFill; ++i) tap(KEY_X);
        press(fd, KEY_B, 1);
        for (int i = 0; i < kBetween; ++i) tap(KEY_X);
        press(fd, KEY_B, 0);
        for (int i = 0; i < kAfter; ++i) tap(KEY_X);
        reader = std::thread([&] { read_host(rig.host_keyboard, 3000000, take); });
    });
    if (!stopped) {
        verdict(name, false, false, "the forwarder did not stop");
        return;
    }
    sleep_usec_full(200000);
    tap(KEY_A);
    reader.join();
    std::string still = held_on_host(rig.host_keyboard, down);
    const int overruns = log_count("/var/log/evtunnel.log", "buffer overrun") - overruns_before;
    bool ok = still.empty() && a_presses == 1 && b_presses == 0 && overruns >= 1 && !dropped;
    char detail[300];
    std::snprintf(detail, sizeof detail, "%s%s`b` pressed %d times, `x` %d, `a` %d; forwarder overruns logged %d%s",
                  still.c_str(), still.empty() ? "" : "; ", b_presses, x_presses, a_presses, overruns,
                  dropped ? " (host buffer overran)" : "");
    verdict(name, ok, false, ok ? "" : detail);
    tap(KEY_B);
    sleep_usec_full(200000);
    drain(rig.host_keyboard);
}

// The host resets the device, as its HID driver does after transfer
// errors and a hub after some resumes: the reset keeps the host's input
// device and the keys it holds, while the gadget, until the host has
// configured it again, fails every write. A key let go in that window
// must be let go on the host once the gadget is back.
void scenario_reset_key_released(Rig& rig) {
    const char* name = "host_reset_key_released";
    std::string usb = host_usb_device();
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(read_text(usb + "/busnum").c_str()),
                  std::atoi(read_text(usb + "/devnum").c_str()));
    int usbfs = usb.empty() ? -1 : open(node, O_WRONLY);
    if (usbfs < 0) return verdict(name, false, false, std::string("cannot open ") + node);
    const std::string udc_state = "/sys/class/udc/dummy_udc.0/state";
    drain(rig.host_keyboard);
    press(rig.keyboard.fd, KEY_LEFTSHIFT, 1);
    bool held = read_host(rig.host_keyboard, 3000000, [](const input_event& ev) {
        return ev.type == EV_KEY && ev.code == KEY_LEFTSHIFT && ev.value == 1;
    });
    if (!held) {
        close(usbfs);
        return verdict(name, false, false, "Shift never reached the host");
    }
    const int resets_before = host_usb_resets();
    const int refused_before = log_count("/var/log/hostfeed.log", "fail to write keyboard hid_data");
    std::atomic<int> reset_result{1};
    std::thread resetter([&] { reset_result = ioctl(usbfs, USBDEVFS_RESET, 0); });
    // The release leaves once the gadget has seen the reset, so that it
    // meets a function the host has not configured again.
    bool unconfigured = false;
    for (int64_t end = monotonic_usec() + 3000000; !unconfigured && monotonic_usec() < end; sleep_usec_full(200)) {
        unconfigured = read_text(udc_state) != "configured";
    }
    press(rig.keyboard.fd, KEY_LEFTSHIFT, 0);
    resetter.join();
    close(usbfs);
    int64_t reset_done = monotonic_usec();
    int64_t released_at = 0;
    bool released = read_host(rig.host_keyboard, 3000000, [&](const input_event& ev) {
        released_at = monotonic_usec();
        return ev.type == EV_KEY && ev.code == KEY_LEFTSHIFT && ev.value == 0;
    });
    uint8_t host_keys[KEY_MAX / 8 + 1] = {};
    bool known = ioctl(rig.host_keyboard, EVIOCGKEY(sizeof host_keys), host_keys) >= 0;
    bool still = known && (host_keys[KEY_LEFTSHIFT / 8] & (1 << (KEY_LEFTSHIFT % 8))) != 0;
    bool ok = unconfigured && reset_result == 0 && released && known && !still;
    std::string since;
    if (released) since = ' ' + std::to_string((released_at - reset_done) / 1000) + " ms after the reset";
    char detail[200];
    std::snprintf(detail, sizeof detail, "reset %s (kernel logged %d), Shift let go %s, host %s%s, refused writes logged %d",
                  reset_result == 0 ? "done" : "failed", host_usb_resets() - resets_before, unconfigured ? "in the window" : "(window not seen)",
                  !known ? "keyboard gone" : still ? "holds Shift" : "let go",
                  since.c_str(),
                  log_count("/var/log/hostfeed.log", "fail to write keyboard hid_data") - refused_before);
    verdict(name, ok, false, detail);
}

// The gadget taken down and made again while the pair runs, as
// `hostfeed-gadget remove` then `setup` does (or a box manager rebuilding
// it): the host loses its devices and gets new ones, and descriptors the
// feeder opened on the old functions reach nothing. The feeder must open
// the new nodes at its next poll, and typing must reach the new keyboard.
void scenario_gadget_rebuilt(Rig& rig) {
    const char* name = "gadget_rebuilt_typing";
    const char* feeder_log = "/var/log/hostfeed.log";
    const int renewed_before = log_count(feeder_log, "/dev/hidg0 opened again");
    drain(rig.host_keyboard);
    if (std::system("hostfeed-gadget remove >/dev/null 2>&1") != 0) return verdict(name, false, false, "remove failed");
    // The host has let go of the old devices before the new ones come.
    bool gone = false;
    for (int64_t end = monotonic_usec() + 5000000; !gone && monotonic_usec() < end; sleep_usec_full(20000)) {
        input_event ev{};
        gone = read(rig.host_keyboard, &ev, sizeof ev) < 0 && errno == ENODEV;
    }
    int64_t made = monotonic_usec();
    if (std::system("hostfeed-gadget setup dummy_udc.0 >/dev/null 2>&1") != 0) {
        return verdict(name, false, false, "setup failed");
    }
    for (int fd : rig.host_media) close(fd);
    rig.host_media.clear();
    close(rig.host_keyboard);
    close(rig.host_mouse);
    std::string keyboard;
    std::vector<std::string> media;
    bool found = find_host_devices(&keyboard, &rig.host_mouse_path, &media);
    rig.host_keyboard = found ? open_host(keyboard) : -1;
    rig.host_mouse = found ? open_host(rig.host_mouse_path) : -1;
    for (const std::string& path : media) rig.host_media.push_back(open_host(path));
    if (rig.host_keyboard < 0 || rig.host_mouse < 0) return verdict(name, false, false, "no new host devices");
    // Typed only once the feeder has the new nodes: what is typed before
    // meets a host that is away and is not played into it later.
    bool renewed = wait_log(feeder_log, "/dev/hidg1 opened again", 5000000, renewed_before + 1) &&
                   wait_log(feeder_log, "/dev/hidg0 opened again", 1000000, renewed_before + 1);
    int64_t took = monotonic_usec() - made;
    std::string got;
    bool typed = typed_exactly(rig, "rebuilt 42\n", &got);
    bool ok = gone && renewed && typed;
    std::string detail = std::string(gone ? "" : "old host keyboard never went; ") +
                         (renewed ? "new nodes opened " + std::to_string(took / 1000) + " ms after the set-up began"
                                  : "the feeder never opened the new nodes") +
                         (typed ? ", typing whole" : ", the host got " + got);
    verdict(name, ok, false, detail);
}

// While the pair runs, another program opens the keyboard's event device:
// the forwarder holds the device grabbed, so that reader gets none of the
// typing, which still reaches the host whole.
void scenario_second_reader(Rig& rig) {
    int second = open(rig.keyboard.path.c_str(), O_RDONLY | O_NONBLOCK);
    if (second < 0) {
        verdict("second_reader_sees_nothing", false, false, "cannot open " + rig.keyboard.path);
        return;
    }
    std::string got;
    bool whole = typed_exactly(rig, "grabbed 42\n", &got);
    int key_events = 0;
    read_host(second, 300000, [&](const input_event& ev) {
        key_events += ev.type == EV_KEY;
        return false;
    });
    close(second);
    bool ok = whole && key_events == 0;
    char detail[200];
    std::snprintf(detail, sizeof detail, "the second reader got %d key events; the host %s", key_events,
                  whole ? "got the text whole" : ("got " + got).c_str());
    verdict("second_reader_sees_nothing", ok, false, ok ? "" : detail);
}

void scenario_keyboard_destroyed(Rig& rig) {
    int64_t took = 0;
    bool ok = held_key_released(rig, KEY_B, [&] { destroy_uinput(&rig.keyboard); }, 3000000, &took);
    verdict("keyboard_destroyed_key_held", ok, false, "released after " + std::to_string(took / 1000) + " ms");
}

// The feeder dies with a key held (SIGKILL: it lets go of nothing) and
// is started again 200 ms later, as its unit restarts it; the gadget stays
// as it was. The new feeder must let go before its start pause, within
// 1.5 s of the kill, and the forwarder's link must come back.
void scenario_feeder_killed(Rig& rig, const std::string& dir) {
    int links = log_count("/var/log/hostfeed.log", "connected from host");
    int64_t took = 0;
    bool released = held_key_released(
        rig, KEY_D,
        [&] {
            kill_now(rig.hostfeed);
            sleep_usec_full(200000);
            rig.hostfeed = start_program(dir + "/hostfeed", "hostfeed", nullptr, nullptr);
        },
        1300000, &took);
    bool relinked = wait_log("/var/log/hostfeed.log", "connected from host", 30000000, links + 1);
    // The user lets go of the key: a key still down at the forwarder is
    // never typed again by the next scenarios' presses of it.
    press(rig.keyboard.fd, KEY_D, 0);
    bool ok = released && took <= 1500000 && relinked;
    std::string detail = released ? "released " + std::to_string(took / 1000) + " ms after the kill" : "still held";
    if (!relinked) detail += "; no link after the restart";
    verdict("feeder_killed_key_held", ok, false, detail);
}

// The link goes silent (the forwarder stopped, no FIN): the feeder's
// heartbeat rule drops it after more than three silent seconds.
void scenario_link_cut(Rig& rig) {
    int64_t took = 0;
    bool ok = held_key_released(rig, KEY_C, [&] { kill(rig.evtunnel, SIGSTOP); }, 6500000, &took);
    kill(rig.evtunnel, SIGCONT);
    // As above: the user lets go of the key.
    press(rig.keyboard.fd, KEY_C, 0);
    verdict("link_cut_key_held", ok, false, "released after " + std::to_string(took / 1000) + " ms");
}

// The link stalls a second while a key is held (the forwarder stopped: no
// frame, no FIN), and the user lets go meanwhile, the release waiting in
// the uinput keyboard's queue: the host's usbhid keyboard has the key let
// go within the feeder's 150 ms of silence (plus the emulation's slack) of
// the stop, so its input layer's own repeat (250 ms) never starts; when
// the forwarder resumes, its late reports do not press the key again, and
// what is typed next arrives exactly.
void scenario_stall_key_typed_once(Rig& rig) {
    const char* name = "stall_key_typed_once";
    constexpr int64_t kSlackUs = 250000;
    drain(rig.host_keyboard);
    press(rig.keyboard.fd, KEY_G, 1);
    bool pressed = read_host(rig.host_keyboard, 3000000,
                             [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == KEY_G && ev.value == 1; });
    if (!pressed) return verdict(name, false, false, "the key never reached the host");
    const int64_t stopped_us = monotonic_usec();
    kill(rig.evtunnel, SIGSTOP);
    const bool stopped = wait_stopped(rig.evtunnel, 3000000);
    int presses = 0, repeats = 0;
    int64_t released_us = -1;
    auto count = [&](const input_event& ev) {
        if (ev.type != EV_KEY || ev.code != KEY_G) return false;
        if (ev.value == 1) ++presses;
        if (ev.value == 2) ++repeats;
        if (ev.value == 0 && released_us < 0) released_us = stamp_us(ev);
        return false;
    };
    read_host(rig.host_keyboard, 1000000, count);
    press(rig.keyboard.fd, KEY_G, 0);
    kill(rig.evtunnel, SIGCONT);
    // The late evidence and release arrive: nothing more on the host.
    read_host(rig.host_keyboard, 1000000, count);
    std::string typed;
    const bool typing = typed_exactly(rig, "stalled\n", &typed);
    const int64_t after_us = released_us < 0 ? -1 : released_us - stopped_us;
    const bool ok = stopped && released_us >= 0 && after_us <= kHeldSilenceLimitUs + kSlackUs && presses == 0 &&
                    repeats == 0 && typing;
    char detail[200];
    std::snprintf(detail, sizeof detail, "released %lld ms after the stop; %d repeats, %d presses again; typed after: %s",
                  (long long)(after_us / 1000), repeats, presses, typing ? "exact" : typed.c_str());
    verdict(name, ok, false, stopped ? detail : "the forwarder did not stop");
}

}  // namespace rk
