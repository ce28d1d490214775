// Scenarios of the input itself: typing, status, the mouse, media keys,
// extra buttons, wake-up, an older gadget, mouse and keyboard at once and
// the lock lights. Each prints its verdict (verdicts.cpp).
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "realkernel.h"

namespace rk {

namespace {

const std::string kSentence = "Hello, World! 0123456789 -=[];'`\\,./ ~!@#$%^&*()_+{}:\"|<>? Tpyo\b\b\bypo\n";

}  // namespace

void scenario_typing(Rig& rig) {
    std::string got;
    bool ok = typed_exactly(rig, kSentence, &got);
    verdict("typing", ok, false, ok ? "" : "got " + got);
}

// boxctl status on the real kernel: the controller's state as the kernel
// reports it in /sys/class/udc (the host has configured the gadget: it
// has just taken the typing), both programs running, the link plain, and
// the feeder's record root's alone.
void scenario_status(const std::string& dir) {
    const std::vector<std::string> want = {"evtunnel: running (pid ", "  link: plain\n", "hostfeed: running (pid ",
                                           "  controller: dummy_udc.0\n", "  controller state: configured\n",
                                           "  functions present: hidg0 hidg1", "  connections: 1\n"};
    std::string out;
    bool shown = false;
    // The records are rewritten a second or so after a change.
    for (int64_t end = monotonic_usec() + 5000000; !shown && monotonic_usec() < end; sleep_usec_full(100000)) {
        out = command_output(dir + "/boxctl status");
        shown = std::all_of(want.begin(), want.end(), [&](const std::string& w) { return out.find(w) != std::string::npos; });
    }
    std::string json = command_output(dir + "/boxctl status --json");
    bool json_ok = json.find("\"controller_state\": \"configured\"") != std::string::npos;
    struct stat st {};
    bool root_only = stat("/run/evtunnel-hostfeed/hostfeed.status", &st) == 0 && (st.st_mode & 07777) == 0600;
    verdict("status_shows_controller", shown && json_ok && root_only, false,
            shown && json_ok && root_only ? "" : "boxctl status said " + quoted(out) + " and " + quoted(json));
}

// The host reads the mouse while it moves, as a host does: its event
// buffer is small and would drop a burst read only afterwards.
void scenario_mouse(Rig& rig) {
    HostMouse host;
    drain(rig.host_mouse);
    const long want_dx = 20 * 7 - 300 + 50, want_dy = -60 + 200 + 40, want_wheel = 4;
    auto complete = [&] {
        return host.dx == want_dx && host.dy == want_dy && host.wheel == want_wheel && host.clicks == "LlRrMmLl";
    };
    std::thread reader([&] {
        read_host(rig.host_mouse, 5000000, [&](const input_event& ev) { host.take(ev); return complete(); });
    });
    const int fd = rig.mouse.fd;
    for (int i = 0; i < 20; ++i) { move(fd, 7, -3, 0); sleep_usec_full(3000); }
    move(fd, -300, 200, 0);   // beyond one report: carried over several
    sleep_usec_full(3000);
    for (int i = 0; i < 5; ++i) { move(fd, 0, 0, i % 2 ? -1 : 2); sleep_usec_full(3000); }
    for (uint16_t b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
        press(fd, b, 1); sleep_usec_full(3000);
        press(fd, b, 0); sleep_usec_full(3000);
    }
    press(fd, BTN_LEFT, 1); sleep_usec_full(3000);                   // drag
    for (int i = 0; i < 10; ++i) { move(fd, 5, 4, 0); sleep_usec_full(3000); }
    press(fd, BTN_LEFT, 0);
    reader.join();
    bool ok = complete() && host.drag_dx == 50 && host.drag_dy == 40 && !host.dropped;
    char detail[200];
    std::snprintf(detail, sizeof detail, "motion %ld,%ld wheel %ld buttons %s drag %ld,%ld%s", host.dx, host.dy,
                  host.wheel, host.clicks.c_str(), host.drag_dx, host.drag_dy, host.dropped ? " (host buffer overran)" : "");
    verdict("mouse", ok, false, ok ? "" : detail);
}

namespace {

// Reads the media function's devices until `done` says so or the host has
// been quiet for timeout_us.
template <typename Done>
bool read_media(Rig& rig, int64_t timeout_us, Done done) {
    int64_t deadline = monotonic_usec() + timeout_us;
    std::vector<pollfd> fds;
    for (int fd : rig.host_media) fds.push_back({fd, POLLIN, 0});
    for (;;) {
        bool got = false;
        for (int fd : rig.host_media) {
            input_event ev{};
            while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {
                got = true;
                if (done(ev)) return true;
            }
        }
        if (got) deadline = monotonic_usec() + timeout_us;
        int64_t left = deadline - monotonic_usec();
        if (left <= 0) return false;
        poll(fds.data(), fds.size(), int(std::min<int64_t>(left / 1000 + 1, 100)));
    }
}

}  // namespace

// Media and system keys pressed on the box's keyboard come out of the
// host's usbhid as the same kernel keys, from the media function.
void scenario_media_keys(Rig& rig) {
    if (rig.host_media.empty()) return verdict("media_keys", false, false, "no media function on the host");
    const uint16_t keys[] = {KEY_VOLUMEUP, KEY_MUTE, KEY_PLAYPAUSE, KEY_BACK, KEY_CALC, KEY_SLEEP};
    std::string got, want;
    for (int fd : rig.host_media) drain(fd);
    drain(rig.host_keyboard);
    for (uint16_t k : keys) {
        want += std::to_string(k) + "+ " + std::to_string(k) + "- ";
        press(rig.keyboard.fd, k, 1);
        sleep_usec_full(20000);
        press(rig.keyboard.fd, k, 0);
        sleep_usec_full(20000);
    }
    read_media(rig, 3000000, [&](const input_event& ev) {
        if (ev.type != EV_KEY || ev.value == 2) return false;
        got += std::to_string(ev.code) + (ev.value ? "+ " : "- ");
        return got == want;
    });
    // None of them may reach the keyboard's device.
    int on_keyboard = 0;
    input_event ev{};
    while (read(rig.host_keyboard, &ev, sizeof ev) == ssize_t(sizeof ev)) on_keyboard += ev.type == EV_KEY;
    bool ok = got == want && on_keyboard == 0;
    verdict("media_keys", ok, false, ok ? "" : "got " + got + " want " + want + " keyboard keys " + std::to_string(on_keyboard));
}

// Side and extra buttons and the horizontal wheel, exact, a total beyond
// one report included.
void scenario_mouse_extras(Rig& rig) {
    drain(rig.host_mouse);
    long hwheel = 0;
    std::string clicks;
    const long want_hwheel = 200 - 50 + 3;
    auto complete = [&] { return hwheel == want_hwheel && clicks == "SsEeSEes"; };
    std::thread reader([&] {
        read_host(rig.host_mouse, 5000000, [&](const input_event& ev) {
            if (ev.type == EV_REL && ev.code == REL_HWHEEL) hwheel += ev.value;
            if (ev.type == EV_KEY && (ev.code == BTN_SIDE || ev.code == BTN_EXTRA) && ev.value != 2) {
                char c = ev.code == BTN_SIDE ? 'S' : 'E';
                clicks += ev.value ? c : char(c + 32);
            }
            return complete();
        });
    });
    const int fd = rig.mouse.fd;
    press(fd, BTN_SIDE, 1); sleep_usec_full(5000);
    press(fd, BTN_SIDE, 0); sleep_usec_full(5000);
    press(fd, BTN_EXTRA, 1); sleep_usec_full(5000);
    press(fd, BTN_EXTRA, 0); sleep_usec_full(5000);
    press(fd, BTN_SIDE, 1); sleep_usec_full(5000);
    press(fd, BTN_EXTRA, 1); sleep_usec_full(5000);
    press(fd, BTN_EXTRA, 0); sleep_usec_full(5000);
    press(fd, BTN_SIDE, 0); sleep_usec_full(5000);
    emit(fd, EV_REL, REL_HWHEEL, 200); sync_packet(fd); sleep_usec_full(5000);   // beyond one report
    emit(fd, EV_REL, REL_HWHEEL, -50); sync_packet(fd); sleep_usec_full(5000);
    for (int i = 0; i < 3; ++i) { emit(fd, EV_REL, REL_HWHEEL, 1); sync_packet(fd); sleep_usec_full(5000); }
    reader.join();
    bool ok = complete();
    verdict("mouse_side_extra_hwheel", ok, false,
            ok ? "" : "buttons " + clicks + " hwheel " + std::to_string(hwheel) + " want " + std::to_string(want_hwheel));
}

// The host's side left idle until it suspends the gadget (runtime power
// management on, its readers open, a short autosuspend delay); motion alone
// must leave it asleep, a key press must wake it and arrive.
void scenario_wake(Rig& rig) {
    std::string usb = host_usb_device();
    if (usb.empty()) return verdict("wake_on_key", false, false, "host-side USB device not found");
    write_text(usb + "/power/autosuspend_delay_ms", "300");
    write_text(usb + "/power/control", "auto");
    bool slept = wait_runtime_status(usb, "suspended", 10000000);
    if (!slept) {
        write_text(usb + "/power/control", "on");
        return verdict("wake_on_key", false, false, "host never suspended the gadget: " +
                                                        read_text(usb + "/power/runtime_status"));
    }
    drain(rig.host_mouse);
    drain(rig.host_keyboard);
    for (int i = 0; i < 10; ++i) { move(rig.mouse.fd, 3, 0, 0); sleep_usec_full(20000); }
    sleep_usec_full(1500000);
    std::string after_motion = read_text(usb + "/power/runtime_status");
    input_event ev{};
    int motion_seen = 0;
    while (read(rig.host_mouse, &ev, sizeof ev) == ssize_t(sizeof ev)) motion_seen += ev.type == EV_REL;
    bool motion_slept = after_motion == "suspended" && motion_seen == 0;
    verdict("motion_never_wakes", motion_slept, false,
            motion_slept ? "" : "status " + after_motion + ", host saw " + std::to_string(motion_seen) + " motion events");

    int64_t pressed = monotonic_usec();
    press(rig.keyboard.fd, KEY_A, 1);
    press(rig.keyboard.fd, KEY_A, 0);
    int64_t arrived = 0;
    bool key = read_host(rig.host_keyboard, 5000000, [&](const input_event& e) {
        if (e.type == EV_KEY && e.code == KEY_A && e.value == 1) arrived = monotonic_usec();
        return e.type == EV_KEY && e.code == KEY_A && e.value == 0;
    });
    std::string after_key = read_text(usb + "/power/runtime_status");
    write_text(usb + "/power/control", "on");
    // The motion made while asleep reaches the host once it is awake, all
    // of it, and is taken here so that no later scenario counts it.
    const int slept_dx = 30;
    HostMouse late;
    read_host(rig.host_mouse, 3000000, [&](const input_event& e) {
        late.take(e);
        return late.dx >= slept_dx;
    });
    bool woke = key && arrived != 0 && late.dx == slept_dx;
    char detail[200];
    std::snprintf(detail, sizeof detail, "key after %.0f ms, status %s, feeder asked %d time(s), motion made asleep %ld of %d",
                  double(arrived - pressed) / 1000, after_key.c_str(),
                  log_count("/var/log/hostfeed.log", "asking it to wake"), late.dx, slept_dx);
    verdict("wake_on_key", woke, false, detail);
}

// A gadget made by an older set-up (keyboard and mouse only): the feeder
// says once that media keys have nowhere to go, drops them, and the
// keyboard and mouse work as ever (the typing and mouse scenarios).
void scenario_old_gadget(Rig& rig) {
    const char* log = "/var/log/hostfeed.log";
    bool said_at_start = log_count(log, "no /dev/hidg2: media and system keys are not passed to the host") == 1;
    for (int i = 0; i < 3; ++i) {
        press(rig.keyboard.fd, KEY_VOLUMEUP, 1);
        press(rig.keyboard.fd, KEY_VOLUMEUP, 0);
    }
    std::string got;
    bool typed = typed_exactly(rig, "ok\n", &got);   // behind the media keys: they have been served
    bool said_once = log_count(log, "media or system key not passed to the host") == 1;
    bool ok = rig.host_media.empty() && said_at_start && said_once && typed;
    verdict("old_gadget", ok, false,
            ok ? "" : "media devices " + std::to_string(rig.host_media.size()) + (said_at_start ? "" : ", no start line") +
                          (said_once ? "" : ", loss not logged once") + (typed ? "" : ", typed " + got));
}

// A mouse moving at rate_hz while text is typed; `stalled` closes the
// host side of the mouse first, so nothing reads it.
void mouse_with_typing(Rig& rig, const char* name, bool stalled, int rate_hz, int packets) {
    HostMouse host_mouse;
    if (stalled) { close(rig.host_mouse); rig.host_mouse = -1; }
    else drain(rig.host_mouse);
    const long want_dx = packets / 2 * 3, want_dy = -packets;
    std::thread reader;
    if (!stalled) {
        reader = std::thread([&] {
            read_host(rig.host_mouse, 15000000, [&](const input_event& ev) {
                host_mouse.take(ev);
                return host_mouse.dx == want_dx && host_mouse.dy == want_dy;
            });
        });
    }
    std::thread mover([&] {
        int64_t next = monotonic_usec();
        for (int i = 0; i < packets; ++i) {
            move(rig.mouse.fd, i % 2 ? 2 : 1, -1, 0);
            next += 1000000 / rate_hz;
            int64_t wait = next - monotonic_usec();
            if (wait > 0) sleep_usec_full(wait);
        }
    });
    std::string got;
    std::string text = "Mouse and keys at once: 42!\n";
    bool keys_ok = typed_exactly(rig, text, &got);
    mover.join();
    bool motion_ok = true;
    if (!stalled) {
        reader.join();
        motion_ok = host_mouse.dx == want_dx && host_mouse.dy == want_dy && !host_mouse.dropped;
    } else {
        rig.host_mouse = open_host(rig.host_mouse_path);
    }
    char detail[256];
    std::snprintf(detail, sizeof detail, "keys %s; motion %ld,%ld of %ld,%ld%s", keys_ok ? "exact" : got.c_str(),
                  host_mouse.dx, host_mouse.dy, want_dx, want_dy, host_mouse.dropped ? " (host buffer overran)" : "");
    verdict(name, keys_ok && motion_ok, false, keys_ok && motion_ok ? "" : detail);
}

// Caps Lock set by the host's usbhid: the output report reaches hostfeed,
// which passes the lights to evtunnel, which sets them on the uinput
// keyboard; off again the same way.
void scenario_led(Rig& rig) {
    const char* log = "/var/log/hostfeed.log";
    drain_uinput(rig.keyboard.fd);
    emit(rig.host_keyboard, EV_LED, LED_CAPSL, 1);
    sync_packet(rig.host_keyboard);
    bool ok = wait_log(log, "recv report from KEYBOARD : 02", 5000000);
    bool lit = uinput_led_within(rig.keyboard.fd, LED_CAPSL, 1, 5000000);
    emit(rig.host_keyboard, EV_LED, LED_CAPSL, 0);
    sync_packet(rig.host_keyboard);
    bool dark = uinput_led_within(rig.keyboard.fd, LED_CAPSL, 0, 5000000);
    verdict("led_output_report", ok, false, ok ? "" : "no output report in hostfeed's log");
    verdict("led_lights_on_keyboard", lit && dark, false,
            lit && dark ? "" : (lit ? "Caps Lock off never reached the keyboard" : "Caps Lock on never reached the keyboard"));
}

}  // namespace rk
