// Runs inside a test machine booted on a stock kernel: makes a uinput
// keyboard and mouse, starts hostfeed and evtunnel on loopback, and reads
// what the same kernel's usbhid makes of the gadget's reports on the host
// side. Prints one verdict line per scenario and latency figures; the exit
// status is 0 only when every scenario that is expected to pass passed.
//
//   realkernel_driver <directory of evtunnel and hostfeed> [scenario,...]
//   realkernel_driver --board
//
// --board: on the systemd board, where the package is installed and its
// units run the programs as their users under the hardened units; the
// driver only types, reads the host and works the units with systemctl.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/sockios.h>
#include <linux/uinput.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.h"
#include "layout.h"
#include "plain_opt_in.h"

namespace {

using pairrig::KeyStroke;

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void pause_us(int64_t us) {
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// --- the box's own devices: uinput -----------------------------------------

struct Uinput {
    int fd = -1;
    dev_t node = 0;      // its event device
    std::string path;    // and that device's node in /dev/input
};

bool emit(int fd, uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return write(fd, &ev, sizeof ev) == ssize_t(sizeof ev);
}

bool sync_packet(int fd) { return emit(fd, EV_SYN, SYN_REPORT, 0); }

// The event node the kernel made for a uinput device, found through sysfs.
dev_t event_node_of(int fd, std::string* path) {
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) return 0;
    std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    for (int tries = 0; tries < 200; ++tries) {
        DIR* d = opendir(dir.c_str());
        if (d) {
            while (dirent* e = readdir(d)) {
                if (std::strncmp(e->d_name, "event", 5) != 0) continue;
                std::string dev = dir + "/" + e->d_name + "/dev";
                unsigned maj = 0, min = 0;
                FILE* f = std::fopen(dev.c_str(), "r");
                if (f && std::fscanf(f, "%u:%u", &maj, &min) == 2) {
                    std::fclose(f);
                    *path = std::string("/dev/input/") + e->d_name;
                    closedir(d);
                    return makedev(maj, min);
                }
                if (f) std::fclose(f);
            }
            closedir(d);
        }
        pause_us(10000);
    }
    return 0;
}

bool make_uinput(Uinput* u, const char* name, bool mouse) {
    // Read-write: the lock lights set on the event device come back to
    // the uinput descriptor's reader, as a keyboard's driver gets them.
    u->fd = open("/dev/uinput", O_RDWR | O_NONBLOCK);
    if (u->fd < 0) { std::perror("/dev/uinput"); return false; }
    ioctl(u->fd, UI_SET_EVBIT, EV_KEY);
    if (mouse) {
        ioctl(u->fd, UI_SET_EVBIT, EV_REL);
        for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) ioctl(u->fd, UI_SET_KEYBIT, b);
        for (int r : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) ioctl(u->fd, UI_SET_RELBIT, r);
    } else {
        for (int k = 1; k < 256; ++k) ioctl(u->fd, UI_SET_KEYBIT, k);
        ioctl(u->fd, UI_SET_EVBIT, EV_LED);
        for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL, LED_COMPOSE, LED_KANA}) ioctl(u->fd, UI_SET_LEDBIT, led);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1234;
    setup.id.product = mouse ? 2 : 1;
    std::snprintf(setup.name, sizeof setup.name, "%s", name);
    if (ioctl(u->fd, UI_DEV_SETUP, &setup) < 0 || ioctl(u->fd, UI_DEV_CREATE) < 0) {
        std::perror("uinput create");
        return false;
    }
    u->node = event_node_of(u->fd, &u->path);
    return u->node != 0;
}

void destroy_uinput(Uinput* u) {
    if (u->fd < 0) return;
    ioctl(u->fd, UI_DEV_DESTROY);
    close(u->fd);
    u->fd = -1;
}

bool press(int fd, uint16_t code, int value) { return emit(fd, EV_KEY, code, value) && sync_packet(fd); }

// Human typing pace: a stroke is four packets at most, a few ms apart.
constexpr int64_t kStrokeGapUs = 4000;

bool type_text(int fd, const std::string& text) {
    for (char c : text) {
        KeyStroke k{};
        if (!pairrig::key_for_char(c, &k)) return false;
        if (k.shift) { press(fd, KEY_LEFTSHIFT, 1); pause_us(kStrokeGapUs); }
        press(fd, k.code, 1);
        pause_us(kStrokeGapUs);
        press(fd, k.code, 0);
        pause_us(kStrokeGapUs);
        if (k.shift) { press(fd, KEY_LEFTSHIFT, 0); pause_us(kStrokeGapUs); }
    }
    return true;
}

bool move(int fd, int dx, int dy, int wheel) {
    if (dx) emit(fd, EV_REL, REL_X, dx);
    if (dy) emit(fd, EV_REL, REL_Y, dy);
    if (wheel) emit(fd, EV_REL, REL_WHEEL, wheel);
    return sync_packet(fd);
}

// --- the host side: the same kernel's usbhid input devices -----------------

std::string read_text(const std::string& path) {
    char buf[256] = {};
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The gadget's USB device on the host side, where its runtime power
// management is controlled (power/control, power/autosuspend_delay_ms,
// power/runtime_status); empty when not found.
std::string host_usb_device() {
    DIR* d = opendir("/sys/bus/usb/devices");
    if (!d) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
        if (read_text(dir + "/idVendor") == "1d6b" && read_text(dir + "/idProduct") == "0104") found = dir;
    }
    closedir(d);
    return found;
}

// The media function's input devices on the host: one per application
// collection (Consumer Control, System Control), registered one after the
// other; none on a gadget made without the function (two interfaces).
size_t host_media_devices_expected() {
    std::string usb = host_usb_device();
    return !usb.empty() && std::atoi(read_text(usb + "/bNumInterfaces").c_str()) >= 3 ? 2 : 0;
}

// The gadget's functions as the host sees them: vendor 1d6b, product
// 0104; the one with lock lights is the keyboard, the one with an X axis
// the mouse, the others (Consumer Control, System Control) the media
// function's.
bool find_host_devices(std::string* keyboard, std::string* mouse, std::vector<std::string>* media) {
    for (int tries = 0; tries < 500; ++tries) {
        keyboard->clear();
        mouse->clear();
        media->clear();
        for (int n = 0; n < 32; ++n) {
            std::string sys = "/sys/class/input/event" + std::to_string(n) + "/device/";
            if (read_text(sys + "id/vendor") != "1d6b" || read_text(sys + "id/product") != "0104") continue;
            std::string rel = read_text(sys + "capabilities/rel");
            std::string led = read_text(sys + "capabilities/led");
            std::string dev = "/dev/input/event" + std::to_string(n);
            // The Consumer Control device has relative axes too (AC Pan is
            // among the usages it may send): the mouse is the one with X.
            if ((std::strtoul(rel.c_str(), nullptr, 16) & (1ul << REL_X)) != 0) *mouse = dev;
            else if (!led.empty() && led != "0") *keyboard = dev;
            else media->push_back(dev);
        }
        // All of them: a scan between the media function's two devices
        // would leave the second unread.
        if (!keyboard->empty() && !mouse->empty() && media->size() >= host_media_devices_expected()) return true;
        pause_us(20000);
    }
    return !keyboard->empty() && !mouse->empty();
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

int open_host(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) { std::perror(path.c_str()); return -1; }
    int clock = CLOCK_MONOTONIC;
    ioctl(fd, EVIOCSCLOCKID, &clock);
    return fd;
}

int64_t stamp_us(const input_event& ev) { return int64_t(ev.input_event_sec) * 1000000 + ev.input_event_usec; }

// Reads events until `done` says so or `timeout_us` passes quietly since
// the last event. Returns false on the timeout.
template <typename Done>
bool read_host(int fd, int64_t timeout_us, Done done) {
    int64_t deadline = now_us() + timeout_us;
    for (;;) {
        input_event ev{};
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n == ssize_t(sizeof ev)) {
            if (done(ev)) return true;
            continue;
        }
        int64_t left = deadline - now_us();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, int(std::min<int64_t>(left / 1000 + 1, 100)));
    }
}

void drain(int fd) {
    input_event ev{};
    while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {}
}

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

// --- the programs ------------------------------------------------------------

pid_t start_program(const std::string& path, const char* name, const Uinput* keyboard, const Uinput* mouse) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // evtunnel sees only the box's own keyboard and mouse, as on a board:
    // the host-side devices of the same kernel would otherwise feed back.
    if (keyboard) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/input", "tmpfs", 0, "mode=0755") != 0 ||
            mknod("/dev/input/event0", S_IFCHR | 0600, keyboard->node) != 0 ||
            mknod("/dev/input/event1", S_IFCHR | 0600, mouse->node) != 0) {
            std::perror("private /dev/input");
            _exit(127);
        }
    }
    execl(path.c_str(), name, static_cast<char*>(nullptr));
    std::perror(path.c_str());
    _exit(127);
}

// The bench's relay (pair/relay.cpp) in one of its modes: args after the
// program's own name.
pid_t start_relay(const std::string& dir, std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::string relay = dir + "/realkernel_relay";
    std::vector<char*> argv = {const_cast<char*>("relay")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(relay.c_str(), argv.data());
    std::perror(relay.c_str());
    _exit(127);
}

// Ends a process at once (no release of its own) and reaps it.
void kill_now(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int count_lines(FILE* f, const char* text) {
    char line[4096];
    int found = 0;
    while (std::fgets(line, sizeof line, f)) found += std::strstr(line, text) != nullptr;
    return found;
}

// Over the whole log, its rotated generations too (a count taken across
// a scenario must not drop when the log rotates meanwhile).
int log_count(const char* path, const char* text) {
    int found = 0;
    if (FILE* f = std::fopen(path, "r")) {
        found += count_lines(f, text);
        std::fclose(f);
    }
    for (int g = 0; g < 10; ++g) {
        char name[256];
        std::snprintf(name, sizeof name, "%s.%d", path, g);
        if (FILE* plain = std::fopen(name, "r")) {
            found += count_lines(plain, text);
            std::fclose(plain);
            continue;
        }
        std::snprintf(name, sizeof name, "%s.%d.gz", path, g);
        if (access(name, R_OK) != 0) continue;
        char command[300];
        std::snprintf(command, sizeof command, "zcat '%s' 2>/dev/null", name);
        if (FILE* unpacked = popen(command, "r")) {
            found += count_lines(unpacked, text);
            pclose(unpacked);
        }
    }
    return found;
}

// The host's USB resets the kernel has logged so far ("reset high-speed USB
// device number 2 using dummy_hcd"): a scenario that loses input says
// whether the host reset the gadget meanwhile.
int host_usb_resets() {
    constexpr int kReadAll = 3;   // the syslog call's "read all", which leaves the buffer as it is
    static char text[1 << 18];
    int length = klogctl(kReadAll, text, sizeof text - 1);
    if (length < 0) return -1;
    text[length] = '\0';
    int found = 0;
    for (char* line = text; *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        found += std::strstr(line, "reset ") != nullptr && std::strstr(line, " USB device number ") != nullptr;
        if (end == nullptr) break;
        line = end + 1;
    }
    return found;
}

// Waits until the log holds at least `times` lines with the text.
bool wait_log(const char* path, const char* text, int64_t timeout_us, int times = 1) {
    int64_t end = now_us() + timeout_us;
    while (now_us() < end) {
        if (log_count(path, text) >= times) return true;
        pause_us(50000);
    }
    return false;
}

// --- scenarios -----------------------------------------------------------------

struct Rig {
    Uinput keyboard, mouse;
    int host_keyboard = -1, host_mouse = -1;
    std::vector<int> host_media;   // Consumer and System Control readers
    std::string host_mouse_path;
    pid_t evtunnel = -1, hostfeed = -1;
};

int failures = 0;
// Names the link a verdict was made on: "" for the plain link.
const char* verdict_prefix = "";

// What the programs logged since the previous verdict, shown under a
// failure: the console's tails at the end show only the last scenarios.
struct LogMark {
    const char* path;
    long offset;
};
LogMark log_marks[] = {{"/var/log/evtunnel.log", 0}, {"/var/log/hostfeed.log", 0}};

void show_logs_since_last_verdict(bool show) {
    for (LogMark& mark : log_marks) {
        FILE* f = std::fopen(mark.path, "r");
        if (!f) continue;
        std::fseek(f, 0, SEEK_END);
        long end = std::ftell(f);
        if (end < mark.offset) mark.offset = 0;   // rotated meanwhile
        if (show) {
            std::fseek(f, mark.offset, SEEK_SET);
            std::vector<std::string> lines;
            char line[512];
            while (std::fgets(line, sizeof line, f)) lines.emplace_back(line);
            size_t first = lines.size() > 60 ? lines.size() - 60 : 0;
            std::printf("realkernel: --- %s during the scenario\n", mark.path);
            for (size_t i = first; i < lines.size(); ++i) std::printf("realkernel:   %s", lines[i].c_str());
        }
        mark.offset = end;
        std::fclose(f);
    }
}

void verdict(const char* name, bool ok, bool expected_to_fail, const std::string& detail) {
    const char* word = ok ? (expected_to_fail ? "XPASS" : "PASS") : (expected_to_fail ? "XFAIL" : "FAIL");
    if (!ok && !expected_to_fail) ++failures;
    std::string full = std::string(verdict_prefix) + name;
    std::printf("realkernel: %-28s %s%s%s\n", full.c_str(), word, detail.empty() ? "" : "  ", detail.c_str());
    show_logs_since_last_verdict(!ok && !expected_to_fail);
    std::fflush(stdout);
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\b') out += "\\b";
        else out += c;
    }
    return out + "\"";
}

// Types text and reads the host keyboard until it has typed as much; *got
// says what the host typed when it differs.
bool typed_exactly(Rig& rig, const std::string& text, std::string* got) {
    HostKeyboard host;
    drain(rig.host_keyboard);
    std::string want;
    for (char c : text) {
        if (c == '\b') { if (!want.empty()) want.pop_back(); }
        else want += c;
    }
    std::atomic<bool> typing{true};
    std::thread typist([&] { type_text(rig.keyboard.fd, text); typing = false; });
    // Emulated machines type slower than planned: read until the typist is
    // done, then until the text is complete or the host has been quiet.
    auto complete = [&] { return host.text == want && host.held == 0 && !host.shift; };
    while (typing) read_host(rig.host_keyboard, 100000, [&](const input_event& ev) { host.take(ev); return false; });
    typist.join();
    if (!complete())
        read_host(rig.host_keyboard, 3000000, [&](const input_event& ev) { host.take(ev); return complete(); });
    *got = quoted(host.text) + (host.dropped ? " (host buffer overran)" : "");
    return host.text == want && host.held == 0;
}

const std::string kSentence = "Hello, World! 0123456789 -=[];'`\\,./ ~!@#$%^&*()_+{}:\"|<>? Tpyo\b\b\bypo\n";

void scenario_typing(Rig& rig) {
    std::string got;
    bool ok = typed_exactly(rig, kSentence, &got);
    verdict("typing", ok, false, ok ? "" : "got " + got);
}

// What a command printed on its standard output (its errors go to the console).
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        pclose(f);
    }
    return out;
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
    for (int64_t end = now_us() + 5000000; !shown && now_us() < end; pause_us(100000)) {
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
    for (int i = 0; i < 20; ++i) { move(fd, 7, -3, 0); pause_us(3000); }
    move(fd, -300, 200, 0);   // beyond one report: carried over several
    pause_us(3000);
    for (int i = 0; i < 5; ++i) { move(fd, 0, 0, i % 2 ? -1 : 2); pause_us(3000); }
    for (uint16_t b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
        press(fd, b, 1); pause_us(3000);
        press(fd, b, 0); pause_us(3000);
    }
    press(fd, BTN_LEFT, 1); pause_us(3000);                   // drag
    for (int i = 0; i < 10; ++i) { move(fd, 5, 4, 0); pause_us(3000); }
    press(fd, BTN_LEFT, 0);
    reader.join();
    bool ok = complete() && host.drag_dx == 50 && host.drag_dy == 40 && !host.dropped;
    char detail[200];
    std::snprintf(detail, sizeof detail, "motion %ld,%ld wheel %ld buttons %s drag %ld,%ld%s", host.dx, host.dy,
                  host.wheel, host.clicks.c_str(), host.drag_dx, host.drag_dy, host.dropped ? " (host buffer overran)" : "");
    verdict("mouse", ok, false, ok ? "" : detail);
}

// Reads the media function's devices until `done` says so or the host has
// been quiet for timeout_us.
template <typename Done>
bool read_media(Rig& rig, int64_t timeout_us, Done done) {
    int64_t deadline = now_us() + timeout_us;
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
        if (got) deadline = now_us() + timeout_us;
        int64_t left = deadline - now_us();
        if (left <= 0) return false;
        poll(fds.data(), fds.size(), int(std::min<int64_t>(left / 1000 + 1, 100)));
    }
}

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
        pause_us(20000);
        press(rig.keyboard.fd, k, 0);
        pause_us(20000);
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
    press(fd, BTN_SIDE, 1); pause_us(5000);
    press(fd, BTN_SIDE, 0); pause_us(5000);
    press(fd, BTN_EXTRA, 1); pause_us(5000);
    press(fd, BTN_EXTRA, 0); pause_us(5000);
    press(fd, BTN_SIDE, 1); pause_us(5000);
    press(fd, BTN_EXTRA, 1); pause_us(5000);
    press(fd, BTN_EXTRA, 0); pause_us(5000);
    press(fd, BTN_SIDE, 0); pause_us(5000);
    emit(fd, EV_REL, REL_HWHEEL, 200); sync_packet(fd); pause_us(5000);   // beyond one report
    emit(fd, EV_REL, REL_HWHEEL, -50); sync_packet(fd); pause_us(5000);
    for (int i = 0; i < 3; ++i) { emit(fd, EV_REL, REL_HWHEEL, 1); sync_packet(fd); pause_us(5000); }
    reader.join();
    bool ok = complete();
    verdict("mouse_side_extra_hwheel", ok, false,
            ok ? "" : "buttons " + clicks + " hwheel " + std::to_string(hwheel) + " want " + std::to_string(want_hwheel));
}

// Waits until the host-side USB device's runtime status is `status`.
bool wait_runtime_status(const std::string& usb, const char* status, int64_t timeout_us) {
    int64_t end = now_us() + timeout_us;
    while (now_us() < end) {
        if (read_text(usb + "/power/runtime_status") == status) return true;
        pause_us(10000);
    }
    return false;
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
    for (int i = 0; i < 10; ++i) { move(rig.mouse.fd, 3, 0, 0); pause_us(20000); }
    pause_us(1500000);
    std::string after_motion = read_text(usb + "/power/runtime_status");
    input_event ev{};
    int motion_seen = 0;
    while (read(rig.host_mouse, &ev, sizeof ev) == ssize_t(sizeof ev)) motion_seen += ev.type == EV_REL;
    bool motion_slept = after_motion == "suspended" && motion_seen == 0;
    verdict("motion_never_wakes", motion_slept, false,
            motion_slept ? "" : "status " + after_motion + ", host saw " + std::to_string(motion_seen) + " motion events");

    int64_t pressed = now_us();
    press(rig.keyboard.fd, KEY_A, 1);
    press(rig.keyboard.fd, KEY_A, 0);
    int64_t arrived = 0;
    bool key = read_host(rig.host_keyboard, 5000000, [&](const input_event& e) {
        if (e.type == EV_KEY && e.code == KEY_A && e.value == 1) arrived = now_us();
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
        int64_t next = now_us();
        for (int i = 0; i < packets; ++i) {
            move(rig.mouse.fd, i % 2 ? 2 : 1, -1, 0);
            next += 1000000 / rate_hz;
            int64_t wait = next - now_us();
            if (wait > 0) pause_us(wait);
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

// What the uinput keyboard's driver side has been given, read until it
// gets EV_LED `code` with `value` or the time is up.
bool uinput_led_within(int fd, uint16_t code, int32_t value, int64_t timeout_us) {
    int64_t end = now_us() + timeout_us;
    for (int64_t left = timeout_us; left > 0; left = end - now_us()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left / 1000) + 1) <= 0) continue;
        input_event ev{};
        while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {
            if (ev.type == EV_LED && ev.code == code && ev.value == value) return true;
        }
    }
    return false;
}

void drain_uinput(int fd) {
    input_event ev{};
    while (read(fd, &ev, sizeof ev) > 0) {}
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

// Holds a key until the host has it, then `cut` and measure how long the
// host keeps it held.
template <typename Cut>
bool held_key_released(Rig& rig, uint16_t code, Cut cut, int64_t limit_us, int64_t* took_us) {
    drain(rig.host_keyboard);
    press(rig.keyboard.fd, code, 1);
    bool pressed = read_host(rig.host_keyboard, 3000000,
                             [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 1; });
    if (!pressed) return false;
    int64_t start = now_us();
    cut();
    bool released = read_host(rig.host_keyboard, limit_us,
                              [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 0; });
    *took_us = now_us() - start;
    return released;
}

// Waits until the process is stopped (state T in /proc/PID/stat).
bool wait_stopped(pid_t pid, int64_t timeout_us) {
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    int64_t end = now_us() + timeout_us;
    while (now_us() < end) {
        std::string text = read_text(stat);
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') return true;
        pause_us(2000);
    }
    return false;
}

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
    pause_us(200000);
    press(fd, KEY_A, 1);
    pause_us(kStrokeGapUs);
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
    pause_us(200000);
    drain(rig.host_keyboard);
}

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
    pause_us(kOverrunLogGapUs);
    drain(host_fd);
    return log_count("/var/log/evtunnel.log", "buffer overrun");
}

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
    pause_us(200000);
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
    pause_us(200000);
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
    pause_us(200000);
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
    for (int64_t end = now_us() + 3000000; !unconfigured && now_us() < end; pause_us(200)) {
        unconfigured = read_text(udc_state) != "configured";
    }
    press(rig.keyboard.fd, KEY_LEFTSHIFT, 0);
    resetter.join();
    close(usbfs);
    int64_t reset_done = now_us();
    int64_t released_at = 0;
    bool released = read_host(rig.host_keyboard, 3000000, [&](const input_event& ev) {
        released_at = now_us();
        return ev.type == EV_KEY && ev.code == KEY_LEFTSHIFT && ev.value == 0;
    });
    uint8_t host_keys[KEY_MAX / 8 + 1] = {};
    bool known = ioctl(rig.host_keyboard, EVIOCGKEY(sizeof host_keys), host_keys) >= 0;
    bool still = known && (host_keys[KEY_LEFTSHIFT / 8] & (1 << (KEY_LEFTSHIFT % 8))) != 0;
    bool ok = unconfigured && reset_result == 0 && released && known && !still;
    char detail[200];
    std::snprintf(detail, sizeof detail, "reset %s (kernel logged %d), Shift let go %s, host %s%s, refused writes logged %d",
                  reset_result == 0 ? "done" : "failed", host_usb_resets() - resets_before, unconfigured ? "in the window" : "(window not seen)",
                  !known ? "keyboard gone" : still ? "holds Shift" : "let go",
                  released ? (" " + std::to_string((released_at - reset_done) / 1000) + " ms after the reset").c_str() : "",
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
    for (int64_t end = now_us() + 5000000; !gone && now_us() < end; pause_us(20000)) {
        input_event ev{};
        gone = read(rig.host_keyboard, &ev, sizeof ev) < 0 && errno == ENODEV;
    }
    int64_t made = now_us();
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
    int64_t took = now_us() - made;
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
            pause_us(200000);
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
    const int64_t stopped_us = now_us();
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

// A thousand presses: a p99 of 300 would be its third-worst sample.
constexpr int kLatencyPresses = 1000;

// The p-th percentile of sorted samples.
long long percentile(const std::vector<int64_t>& sorted, size_t p) {
    return (long long)sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

// Press-to-host latency: the key written to uinput until the host's event
// of it, stamped by the same clock. The floor relay puts the event's code
// and value in the report's first two key slots, where a press's value 1
// reads as ErrorRollOver and the host ignores the report; so on the floor
// the release is timed, which the host sees as a key going down.
void bench_latency(Rig& rig, const char* road, bool floor, int presses) {
    std::vector<int64_t> samples;
    int misses = 0;
    drain(rig.host_keyboard);
    for (int i = 0; i < presses && misses < 10; ++i) {
        uint16_t code = i % 2 ? KEY_J : KEY_K;
        if (floor) {
            press(rig.keyboard.fd, code, 1);
            pause_us(20000);
            drain(rig.host_keyboard);
        }
        auto is_mark = [&](const input_event& ev) {
            return ev.type == EV_KEY && ev.value == 1 && (floor || ev.code == code);
        };
        int64_t sent = now_us();
        press(rig.keyboard.fd, code, floor ? 0 : 1);
        int64_t at = 0;
        if (read_host(rig.host_keyboard, 1000000, [&](const input_event& ev) {
                if (is_mark(ev)) { at = stamp_us(ev); return true; }
                return false;
            }))
            samples.push_back(at - sent);
        else
            ++misses;
        if (!floor) {
            press(rig.keyboard.fd, code, 0);
            read_host(rig.host_keyboard, 1000000,
                      [&](const input_event& ev) { return ev.type == EV_KEY && ev.code == code && ev.value == 0; });
        }
        pause_us(10000);
        drain(rig.host_keyboard);
    }
    if (samples.empty()) { std::printf("realkernel: bench key latency %s: no samples\n", road); return; }
    std::sort(samples.begin(), samples.end());
    std::printf("realkernel: bench key latency %s n=%zu p50=%lld p90=%lld p99=%lld us\n", road, samples.size(),
                percentile(samples, 50), percentile(samples, 90), percentile(samples, 99));
}

// The same road with no program logic: the bench's relay in place of the
// pair, in the same boot.
void bench_floor(Rig& rig, const std::string& dir, int presses) {
    for (pid_t pid : {rig.evtunnel, rig.hostfeed}) kill_now(pid);
    if (rig.keyboard.fd < 0 && !make_uinput(&rig.keyboard, "realkernel keyboard", false)) return;
    pid_t feeder = start_relay(dir, {"feed", "5001", "/dev/hidg0"});
    pid_t forwarder = start_relay(dir, {"forward", rig.keyboard.path, "127.0.0.1", "5001"});
    pause_us(2000000);   // the relays print when they are ready; the first presses would only wait
    bench_latency(rig, "floor", true, presses);
    kill_now(forwarder);
    kill_now(feeder);
}

// --- feeder throughput: a forwarder of the bench's own ------------------------

// A connection to a feeder on loopback, retried while it comes up; sends
// give up after 100 ms so that a stalled feeder cannot hold the bench. A
// small fixed send buffer: loopback's grows to megabytes, which would both
// hide the feeder's rate behind the buffer's filling and leave a backlog
// of seconds.
int connect_feeder(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int64_t end = now_us() + 5000000;
    while (now_us() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            timeval limit{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            int buffer = 16384;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            return fd;
        }
        close(fd);
        pause_us(20000);
    }
    return -1;
}

// The wire's mouse frame: magic FF F6 FF FA, type 22 little-endian, then
// buttons, X, Y, wheel and padding. Each frame moves one right and one up.
constexpr int kWireFrameBytes = 16;
constexpr int kBatchFrames = 64;

void fill_mouse_frames(uint8_t* out, int frames) {
    for (int i = 0; i < frames; ++i) {
        uint8_t* f = out + i * kWireFrameBytes;
        std::memset(f, 0, kWireFrameBytes);
        const uint8_t head[] = {0xFF, 0xF6, 0xFF, 0xFA, 22, 0, 0, 0, 0, 1, 0xFF};
        std::memcpy(f, head, sizeof head);
    }
}

// Bytes the feeder has read off the stream so far: what was sent less
// what still waits in our send queue and in the feeder's receive queue
// (/proc/net/tcp's rx_queue of its end of the connection). Counted at the
// feeder's end, so neither buffer's filling nor loopback's window steps
// show up as the feeder's rate.
int64_t bytes_read_by_feeder(int link, int64_t sent) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    int outq = 0;
    if (getsockname(link, reinterpret_cast<sockaddr*>(&mine), &length) != 0 || ioctl(link, SIOCOUTQ, &outq) != 0)
        return -1;
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int64_t queued = -1;
    while (queued < 0 && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, remote_port = 0, tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %*x %x:%x", &local_port, &remote_port, &tx, &rx) == 4 &&
            remote_port == ntohs(mine.sin_port) && local_port != ntohs(mine.sin_port))
            queued = rx;
    }
    std::fclose(f);
    return queued < 0 ? -1 : sent - outq - queued;
}

// The same frame over and over, so the stream resumes anywhere inside
// the batch after a partial send.
bool send_some(int link, const uint8_t* batch, int64_t* bytes) {
    const size_t at = size_t(*bytes % kWireFrameBytes);
    ssize_t n = send(link, batch + at, kBatchFrames * kWireFrameBytes - at, MSG_NOSIGNAL);
    if (n > 0) *bytes += n;
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Mouse frames as fast as the feeder's socket takes them, for a warm-up
// and then a measured stretch, while the host's mouse is read: the
// frames per second the feeder reads and the reports per second the host
// gets, over the measured stretch; then the motion sent against the
// motion the host has once the backlog drains (bounded). Printed, not judged.
void bench_feeder_throughput(Rig& rig, const char* road, int port) {
    int link = connect_feeder(port);
    if (link < 0) { std::printf("realkernel: bench feeder throughput %s: no connection\n", road); return; }
    uint8_t batch[kBatchFrames * kWireFrameBytes];
    fill_mouse_frames(batch, kBatchFrames);
    drain(rig.host_mouse);
    std::atomic<long> reports{0}, got_dx{0}, got_dy{0};
    std::atomic<int64_t> last_event{now_us()};
    std::atomic<bool> reading{true}, dropped{false};
    std::thread reader([&] {
        while (reading) {
            read_host(rig.host_mouse, 100000, [&](const input_event& ev) {
                if (ev.type == EV_SYN && ev.code == SYN_REPORT) ++reports;
                if (ev.type == EV_SYN && ev.code == SYN_DROPPED) dropped = true;
                if (ev.type == EV_REL && ev.code == REL_X) got_dx += ev.value;
                if (ev.type == EV_REL && ev.code == REL_Y) got_dy += ev.value;
                last_event = now_us();
                return !reading;
            });
        }
    });
    const int64_t start = now_us(), warm = start + 500000, end = warm + 2000000;
    int64_t bytes = 0, read_warm = -1, at_warm = 0;
    long reports_warm = 0;
    bool ok = true;
    while (ok && now_us() < end) {
        ok = send_some(link, batch, &bytes);
        if (read_warm < 0 && now_us() >= warm) {
            at_warm = now_us();
            read_warm = bytes_read_by_feeder(link, bytes);
            reports_warm = reports;
        }
    }
    const int64_t at_end = now_us();
    const int64_t read_end = bytes_read_by_feeder(link, bytes);
    const long reports_end = reports;
    // The last frame whole, so the motion sent is whole frames.
    for (int tries = 0; ok && tries < 10 && bytes % kWireFrameBytes; ++tries) {
        const size_t at = size_t(bytes % kWireFrameBytes);
        ssize_t n = send(link, batch + at, kWireFrameBytes - at, MSG_NOSIGNAL);
        if (n > 0) bytes += n;
    }
    const long sent = long(bytes / kWireFrameBytes);
    // The backlog drains into the host; a quiet second or four seconds end the wait.
    const int64_t drain_end = now_us() + 4000000;
    while (got_dx < sent && now_us() < drain_end && now_us() - last_event < 1000000) pause_us(20000);
    const int64_t drained_us = now_us() - at_end;
    // What the feeder sent us (heartbeats) read first: closing on unread
    // bytes would reset the connection instead of ending it.
    shutdown(link, SHUT_WR);
    uint8_t sink[512];
    while (recv(link, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    close(link);
    reading = false;
    reader.join();
    const double seconds = double(at_end - at_warm) / 1e6;
    const bool measured = read_warm >= 0 && read_end >= 0;
    const long frames_per_s = measured ? long(double(read_end - read_warm) / kWireFrameBytes / seconds) : -1;
    const long reports_per_s = measured ? long(double(reports_end - reports_warm) / seconds) : -1;
    std::printf("realkernel: bench feeder throughput %s: %ld frames/s read by the feeder, host %ld reports/s, motion %ld,%ld of "
                "%ld,%ld %s %lld ms after%s%s\n",
                road, frames_per_s, reports_per_s, got_dx.load(), got_dy.load(), sent, -sent,
                got_dx == sent ? "drained" : "still short", (long long)(drained_us / 1000),
                dropped ? " (host buffer overran)" : "", ok ? "" : " (send failed)");
}


// The floor relay as the feeder, writing each frame's mouse bytes to the
// mouse gadget; the pair is already gone (bench_floor ended it).
void bench_floor_throughput(Rig& rig, const std::string& dir) {
    pid_t feeder = start_relay(dir, {"feed-mouse", "5002", "/dev/hidg1"});
    bench_feeder_throughput(rig, "floor", 5002);
    kill_now(feeder);
}

}  // namespace

// --- the flood's figures: lag, backlog, CPU and system calls per packet -----

// A process's clock ticks (all its threads) in user mode and in the
// kernel: sampled at each tick, so only the share over seconds means much.
struct CpuTicks {
    unsigned long long user = 0, system = 0;
};

CpuTicks cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    CpuTicks ticks;
    if (paren == std::string::npos ||
        std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ticks.user,
                    &ticks.system) != 2) {
        return {};
    }
    return ticks;
}

// CPU time of a process, all its threads, in microseconds: the scheduler's
// nanosecond account of each thread where the kernel keeps one, else the
// process's clock ticks.
int64_t cpu_us(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    int64_t ns = 0;
    bool counted = false;
    if (DIR* tasks = opendir((proc + "/task").c_str())) {
        while (dirent* task = readdir(tasks)) {
            long long run = 0;
            if (task->d_name[0] == '.') continue;
            if (std::sscanf(read_text(proc + "/task/" + task->d_name + "/schedstat").c_str(), "%lld", &run) != 1) continue;
            ns += run;
            counted = true;
        }
        closedir(tasks);
    }
    if (counted) return ns / 1000;
    CpuTicks ticks = cpu_ticks(pid);
    return int64_t(ticks.user + ticks.system) * 1000000 / sysconf(_SC_CLK_TCK);
}

// System calls of a process while it runs, all its threads: a counting
// perf event on the kernel's syscall-entry tracepoint per thread, which
// costs the program nothing measurable (nothing is sampled or stopped).
// -1 where the kernel offers no such count.
struct SyscallCounter {
    std::vector<int> fds;
    explicit SyscallCounter(pid_t pid) {
        static int id = tracepoint_id();
        if (id < 0) return;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* tasks = opendir(dir.c_str());
        if (!tasks) return;
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = uint64_t(id);
            long fd = syscall(SYS_perf_event_open, &attr, std::atoi(task->d_name), -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd >= 0) fds.push_back(int(fd));
        }
        closedir(tasks);
    }
    ~SyscallCounter() {
        for (int fd : fds) close(fd);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    long long count() const {
        if (fds.empty()) return -1;
        long long total = 0;
        for (int fd : fds) {
            uint64_t value = 0;
            if (read(fd, &value, sizeof value) == ssize_t(sizeof value)) total += (long long)value;
        }
        return total;
    }
    static int tracepoint_id() {
        const char* file = "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id";
        if (access(file, R_OK) != 0) mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
        std::string text = read_text(file);
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
};

struct Program {
    const char* name;
    pid_t pid;
};

// A flood's packet i moves X by 1 or 2, alternately, from 1 (and Y by -1).
long flood_packet_dx(size_t i) { return i % 2 ? 2 : 1; }

// The delay of every packet of a flood: from its write to the first host
// report whose X total covers it. The last packet's is the flood's lag; the spread over
// all of them shows the road's delay under the flood, which one sample
// at the end cannot.
std::string road_delay(const std::vector<int64_t>& written_at, const std::vector<std::pair<int64_t, long>>& reports) {
    std::vector<int64_t> delays;
    delays.reserve(written_at.size());
    long total = 0;
    size_t r = 0;
    for (size_t i = 0; i < written_at.size(); ++i) {
        total += flood_packet_dx(i);
        while (r < reports.size() && reports[r].second < total) ++r;
        if (r == reports.size()) break;   // not delivered: the motion line says so
        delays.push_back(reports[r].first - written_at[i]);
    }
    if (delays.empty()) return "none";
    std::sort(delays.begin(), delays.end());
    char text[96];
    std::snprintf(text, sizeof text, "p50 %lld / p90 %lld / p99 %lld / max %lld us", percentile(delays, 50),
                  percentile(delays, 90), percentile(delays, 99), (long long)delays.back());
    return text;
}

// A 1000 Hz mouse for `seconds` (with text typed meanwhile when `typing`):
// motion delivered, the backlog (packets written to the mouse but not yet
// at the host) each second and at the end, the lag of the host's last
// event behind the last packet's write, and each program's CPU time and
// system calls per packet. Motion lost for good stays in the backlog.
// The floor's keyboard relay does not carry keys a host could decode
// (see bench_latency), so there the typing is load only and not judged.
void bench_flood(Rig& rig, const char* road, const std::vector<Program>& programs, bool typing, int seconds,
                 bool keys_judged = true) {
    const int packets = seconds * 1000;
    const long want_dx = packets / 2 * 3, want_dy = -packets;
    std::atomic<long> host_dx{0}, host_dy{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> dropped{false};
    std::atomic<long> sent_dx{0};
    std::vector<long> backlog;   // packets, at each second
    int64_t flood_end = 0;   // the last packet's write
    drain(rig.host_mouse);
    const char* kForwarderLog = "/var/log/evtunnel.log";
    int overruns_before = log_count(kForwarderLog, "buffer overrun");
    std::vector<int64_t> cpu_before;
    std::vector<CpuTicks> ticks_before;
    std::vector<std::unique_ptr<SyscallCounter>> counters;
    std::vector<long long> calls_before;
    for (const Program& p : programs) {
        cpu_before.push_back(cpu_us(p.pid));
        ticks_before.push_back(cpu_ticks(p.pid));
        counters.push_back(std::make_unique<SyscallCounter>(p.pid));
        calls_before.push_back(counters.back()->count());
    }
    // Each packet's write, and the host's X total at each of its reports,
    // for the road's delay of every packet, not only of the last one.
    std::vector<int64_t> written_at(size_t(packets), 0);
    std::vector<std::pair<int64_t, long>> host_reports;
    host_reports.reserve(size_t(packets) + 64);
    std::thread host([&] {
        HostMouse mouse;
        read_host(rig.host_mouse, int64_t(seconds + 15) * 1000000, [&](const input_event& ev) {
            mouse.take(ev);
            host_dx = mouse.dx;
            host_dy = mouse.dy;
            last = stamp_us(ev);
            if (ev.type == EV_REL && ev.code == REL_X) host_reports.emplace_back(last.load(), mouse.dx);
            if (mouse.dropped) dropped = true;
            return mouse.dx == want_dx && mouse.dy == want_dy;
        });
    });
    bool keys_ok = true;
    std::thread typist;
    if (typing) {
        typist = std::thread([&] {
            const std::string text = "Mouse and keys at once: 42!\n";
            while (sent_dx < want_dx * 8 / 10) {
                std::string got;
                if (keys_judged) keys_ok = typed_exactly(rig, text, &got) && keys_ok;
                else type_text(rig.keyboard.fd, text);
            }
        });
    }
    int64_t next = now_us();
    long dx = 0;
    for (int i = 0; i < packets; ++i) {
        move(rig.mouse.fd, int(flood_packet_dx(size_t(i))), -1, 0);
        flood_end = now_us();
        written_at[size_t(i)] = flood_end;
        dx += flood_packet_dx(size_t(i));
        sent_dx = dx;
        if ((i + 1) % 1000 == 0) backlog.push_back((dx - host_dx) * 2 / 3);
        next += 1000;
        int64_t wait = next - now_us();
        if (wait > 0) pause_us(wait);
    }
    long at_end = (sent_dx - host_dx) * 2 / 3;
    if (typing) typist.join();
    host.join();
    std::string cpu;
    for (size_t i = 0; i < programs.size(); ++i) {
        char one[160];
        long long calls = counters[i]->count();
        CpuTicks ticks = cpu_ticks(programs[i].pid);
        unsigned long long user = ticks.user - ticks_before[i].user, all = user + ticks.system - ticks_before[i].system;
        std::snprintf(one, sizeof one, "%s%s %.1f us (%d%% in user mode), %.2f system calls", i ? "; " : "",
                      programs[i].name, double(cpu_us(programs[i].pid) - cpu_before[i]) / packets,
                      all ? int(user * 100 / all) : -1, calls < 0 ? -1.0 : double(calls - calls_before[i]) / packets);
        cpu += one;
    }
    std::string samples;
    for (size_t s = 0; s < backlog.size(); ++s) {
        if (s > 0) samples += ' ';
        samples += std::to_string(backlog[s]);
    }
    int overruns = log_count(kForwarderLog, "buffer overrun") - overruns_before;
    std::string delay = road_delay(written_at, host_reports);
    std::printf("realkernel: bench flood %s 1000 Hz %d s%s: motion %ld,%ld of %ld,%ld%s%s; backlog each second %s, at the "
                "end %ld packets; lag %lld us; road delay of each packet %s; per packet %s; forwarder overruns logged "
                "%d\n",
                road, seconds, typing ? " with typing" : "", host_dx.load(), host_dy.load(), want_dx, want_dy,
                dropped ? " (host buffer overran)" : "",
                !typing ? "" : !keys_judged ? ", keys not judged" : keys_ok ? ", keys all" : ", keys MISSING",
                samples.c_str(), at_end, (long long)(last - flood_end), delay.c_str(), cpu.c_str(),
                std::max(overruns, 0));
}

// The pair's floods: the mouse alone, then with typing.
void bench_pair_floods(Rig& rig, int seconds) {
    const std::vector<Program> pair = {{"evtunnel", rig.evtunnel}, {"hostfeed", rig.hostfeed}};
    bench_flood(rig, "pair", pair, false, seconds);
    bench_flood(rig, "pair", pair, true, seconds);
}

// The floor's mouse road: the relay forwarding a read's motion in one
// frame and the relay writing each frame as one report, in place of the
// pair, in the same boot; then the same with the keyboard's relays beside
// it for the flood with typing.
void bench_floor_flood(Rig& rig, const std::string& dir, int seconds) {
    pid_t feeder = start_relay(dir, {"feed-mouse", "5003", "/dev/hidg1"});
    pid_t forwarder = start_relay(dir, {"forward-mouse", rig.mouse.path, "127.0.0.1", "5003"});
    pause_us(2000000);   // as in bench_floor
    bench_flood(rig, "floor", {{"forward", forwarder}, {"feed", feeder}}, false, seconds);
    if (rig.keyboard.fd >= 0) {
        pid_t key_feeder = start_relay(dir, {"feed", "5001", "/dev/hidg0"});
        pid_t key_forwarder = start_relay(dir, {"forward", rig.keyboard.path, "127.0.0.1", "5001"});
        pause_us(2000000);
        bench_flood(rig, "floor", {{"forward", forwarder}, {"feed", feeder}}, true, seconds, false);
        kill_now(key_forwarder);
        kill_now(key_feeder);
    }
    kill_now(forwarder);
    kill_now(feeder);
}

// Whether the scenario is to run: all of them without a list, else those
// named in the comma-separated list.
bool selected(const std::string& only, const char* name) {
    if (only.empty()) return true;
    return ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
}

// --- the secure link -------------------------------------------------------------

constexpr const char* kKeyDir = "/etc/evtunnel-hostfeed";
constexpr const char* kKeyFile = "/etc/evtunnel-hostfeed/rk.key";

// One fresh key, shared by both programs of this machine as by two paired boxes.
bool write_pairing_key() {
    uint8_t key[32];
    int random = open("/dev/urandom", O_RDONLY);
    bool ok = random >= 0 && read(random, key, sizeof key) == ssize_t(sizeof key);
    if (random >= 0) close(random);
    char text[2 * sizeof key + 2];
    for (size_t i = 0; i < sizeof key; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);
    text[2 * sizeof key] = '\n';
    mkdir("/etc", 0755);
    if (!ok || (mkdir(kKeyDir, 0700) != 0 && errno != EEXIST)) return false;
    int fd = open(kKeyFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok = fd >= 0 && write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    if (fd >= 0) close(fd);
    return ok;
}

void end_program(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Both programs started again (they read their keys at start), until the
// feeder has accepted its `links`-th connection and the forwarder logged
// `link_line` `times` times.
bool restart_linked(Rig& rig, const std::string& dir, int links, const char* link_line, int times) {
    end_program(rig.evtunnel);
    end_program(rig.hostfeed);
    rig.hostfeed = start_program(dir + "/hostfeed", "hostfeed", nullptr, nullptr);
    rig.evtunnel = start_program(dir + "/evtunnel", "evtunnel", &rig.keyboard, &rig.mouse);
    return wait_log("/var/log/hostfeed.log", "connected from host", 40000000, links) &&
           wait_log("/var/log/evtunnel.log", link_line, 5000000, times);
}

// Typing, the mouse and the lock lights again over a secure link, then
// the plain link back for what follows. Returns the feeder's connections so far.
int secure_link_scenarios(Rig& rig, const std::string& dir, int links) {
    bool up = write_pairing_key() && restart_linked(rig, dir, ++links, "secure link to 127.0.0.1", 1);
    verdict_prefix = "secure_";
    // The feeder writes its line just after the one restart_linked waits for.
    const char* feeder_line = "secure link from 127.0.0.1: key rk, TLS 1.3";
    bool logged = up && wait_log("/var/log/hostfeed.log", feeder_line, 5000000) &&
                  log_count("/var/log/hostfeed.log", feeder_line) == 1;
    verdict("link_up", logged, false, up ? (logged ? "" : "the feeder's line missing or repeated") : "no secure link");
    if (up) {
        scenario_typing(rig);
        scenario_mouse(rig);
        scenario_led(rig);
        bench_latency(rig, "secure", false, 300);
    }
    verdict_prefix = "";
    unlink(kKeyFile);
    if (!restart_linked(rig, dir, ++links, "plain link to 127.0.0.1", 2)) verdict("plain_link_again", false, false, "");
    return links;
}

// A fresh install: no key and no plain opt-in. Both programs say what to
// do; the feeder serves nobody, so a plain client's keys never reach the
// host, and the forwarder never tries to link.
void scenario_fresh_install(Rig& rig, const std::string& dir) {
    pid_t feeder = start_program(dir + "/hostfeed", "hostfeed", nullptr, nullptr);
    pid_t forwarder = start_program(dir + "/evtunnel", "evtunnel", &rig.keyboard, &rig.mouse);
    const char* advice = "no keys in /etc/evtunnel-hostfeed and no plain opt-in: no link";
    // hostfeed reads its keys after its five-second start.
    bool told = wait_log("/var/log/hostfeed.log", advice, 30000000) && wait_log("/var/log/evtunnel.log", advice, 5000000);
    int fd = told ? connect_feeder(5000) : -1;
    // A keyboard frame holding `a`: magic, type 24, the usage list.
    const uint8_t frame[16] = {0xFF, 0xF6, 0xFF, 0xFA, 24, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0};
    bool sent = fd >= 0 && send(fd, frame, sizeof frame, MSG_NOSIGNAL) == ssize_t(sizeof frame);
    bool refused = sent && wait_log("/var/log/hostfeed.log", "refused connection from 127.0.0.1: no usable key", 5000000);
    press(rig.keyboard.fd, KEY_B, 1);
    press(rig.keyboard.fd, KEY_B, 0);
    int host_keys = 0;
    read_host(rig.host_keyboard, 1000000, [&](const input_event& ev) {
        if (ev.type == EV_KEY) ++host_keys;
        return false;
    });
    int tries = log_count("/var/log/evtunnel.log", "connecting try");
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s; raw client %s; %d keys on the host; %d connect tries",
                  told ? "both told what to do" : "the advice not logged", refused ? "refused" : "not refused", host_keys,
                  tries);
    verdict("fresh_install_refuses", told && refused && host_keys == 0 && tries == 0, false, detail);
    if (fd >= 0) close(fd);
    end_program(forwarder);
    end_program(feeder);
}

// --- the systemd board ------------------------------------------------------------

// The board's logs, in the folders the package gives the programs' users
// (their generations beside them, which the counts include).
constexpr const char* kBoardFeederLog = "/var/log/hostfeed/hostfeed.log";

bool systemctl(const std::string& verb, const char* unit) {
    return std::system(("systemctl " + verb + " " + unit).c_str()) == 0;
}

pid_t main_pid(const char* unit) {
    return std::atoi(command_output(std::string("systemctl show -p MainPID --value ") + unit).c_str());
}

// A field of /proc/PID/status, without its name.
std::string status_field(pid_t pid, const char* name) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return "";
    std::string want = std::string(name) + ":\t", found;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, want.c_str(), want.size()) == 0) found = line + want.size();
    }
    std::fclose(f);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

gid_t gid_of(const char* group) {
    struct group* g = getgrnam(group);
    return g ? g->gr_gid : gid_t(-1);
}

// The unit's program runs as its user, every id of it, with the device
// group among its groups and root's group not.
bool runs_as(const char* unit, const char* user, const char* device_group, std::string* detail) {
    struct passwd* pw = getpwnam(user);
    pid_t pid = main_pid(unit);
    if (!pw || pid <= 0) {
        *detail += std::string(user) + (pw ? " not running; " : " no such user; ");
        return false;
    }
    std::string id = std::to_string(pw->pw_uid);
    std::string uids = status_field(pid, "Uid"), groups = " " + status_field(pid, "Groups") + " ";
    bool ok = uids == id + "\t" + id + "\t" + id + "\t" + id &&
              groups.find(" " + std::to_string(gid_of(device_group)) + " ") != std::string::npos &&
              groups.find(" 0 ") == std::string::npos;
    *detail += std::string(user) + " uids " + uids + " groups" + groups + "; ";
    return ok;
}

void board_users(const char* when) {
    std::string detail;
    bool forwarder = runs_as("evtunnel.service", "evtunnel", "input", &detail);
    bool feeder = runs_as("hostfeed.service", "hostfeed", "hidgadget", &detail);
    verdict(when, forwarder && feeder, false, detail);
}

// The package's udev rule: the gadget's nodes and the controller's srp
// are the group hidgadget's to write, nobody else's.
void board_udev_rule() {
    gid_t gadget = gid_of("hidgadget");
    std::string detail;
    bool ok = gadget != gid_t(-1);
    auto check = [&](const std::string& path, mode_t mode) {
        struct stat st {};
        bool good = stat(path.c_str(), &st) == 0 && st.st_gid == gadget && (st.st_mode & 0777) == mode;
        char line[200];
        std::snprintf(line, sizeof line, "%s %o gid %u; ", path.c_str(), unsigned(st.st_mode & 0777), unsigned(st.st_gid));
        if (!good) detail += line;
        ok = ok && good;
    };
    for (const char* node : {"/dev/hidg0", "/dev/hidg1", "/dev/hidg2"}) check(node, 0660);
    check("/sys/class/udc/dummy_udc.0/srp", 0220);
    verdict("udev_rule_gadget_group", ok, false, detail);
}

// What systemd-analyze rates the running units' sandboxes.
void board_sandbox() {
    std::string detail;
    bool ok = true;
    for (const char* unit : {"evtunnel.service", "hostfeed.service"}) {
        std::string out = command_output(std::string("systemd-analyze security ") + unit + " 2>&1 | tail -n 1");
        size_t colon = out.rfind(": ");
        double level = colon == std::string::npos ? 99 : std::atof(out.c_str() + colon + 2);
        char line[120];
        std::snprintf(line, sizeof line, "%s %.1f; ", unit, level);
        detail += line;
        ok = ok && level <= 2.5;
    }
    verdict("sandbox_exposure", ok, false, detail);
}

// A key held on the forwarder's keyboard is let go on the host when the
// feeder's unit is stopped (SIGTERM: it releases what it holds); started
// again, it links and types.
void board_stop_releases(Rig& rig) {
    int links = log_count(kBoardFeederLog, "connected from host");
    int64_t took = 0;
    bool released = held_key_released(rig, KEY_S, [] { systemctl("stop", "hostfeed.service"); }, 5000000, &took);
    press(rig.keyboard.fd, KEY_S, 0);
    bool started = systemctl("start", "hostfeed.service") &&
                   wait_log(kBoardFeederLog, "connected from host", 40000000, links + 1);
    std::string detail = released ? "released " + std::to_string(took / 1000) + " ms after the stop" : "still held";
    if (!started) detail += "; no link after the start";
    verdict("stop_releases_key", released && started, false, detail);
}

// A program killed with SIGKILL is started again by its unit (Restart=)
// and the pair types again.
void board_restart_after_kill(Rig& rig, const char* unit, const char* name) {
    int links = log_count(kBoardFeederLog, "connected from host");
    pid_t old = main_pid(unit);
    if (old > 0) kill(old, SIGKILL);
    pid_t now = 0;
    for (int i = 0; i < 300 && (now <= 0 || now == old); ++i) {
        pause_us(100000);
        now = main_pid(unit);
    }
    bool relinked = wait_log(kBoardFeederLog, "connected from host", 60000000, links + 1);
    std::string got;
    bool typed = relinked && typed_exactly(rig, "restarted\n", &got);
    std::string detail = "pid " + std::to_string(old) + " -> " + std::to_string(now);
    if (!relinked) detail += "; no link";
    else if (!typed) detail += "; typed " + got;
    verdict(name, old > 0 && now > 0 && now != old && typed, false, detail);
}

// The uinput keyboard and mouse, and the host side's readers of the
// gadget's keyboard, mouse and media devices.
bool set_up_rig(Rig* rig) {
    std::string host_keyboard;
    std::vector<std::string> host_media;
    if (!make_uinput(&rig->keyboard, "realkernel keyboard", false) ||
        !make_uinput(&rig->mouse, "realkernel mouse", true) ||
        !find_host_devices(&host_keyboard, &rig->host_mouse_path, &host_media)) {
        std::printf("realkernel: setup FAIL (devices)\n");
        return false;
    }
    rig->host_keyboard = open_host(host_keyboard);
    rig->host_mouse = open_host(rig->host_mouse_path);
    for (const std::string& path : host_media) rig->host_media.push_back(open_host(path));
    return true;
}

int board_main() {
    Rig rig;
    if (!set_up_rig(&rig)) return 1;
    verdict_prefix = "board_";
    // The units started both programs at boot; the forwarder finds the
    // new keyboard at its next look at /dev/input.
    bool linked = wait_log(kBoardFeederLog, "connected from host", 90000000);
    if (!linked || rig.host_keyboard < 0 || rig.host_mouse < 0) {
        std::printf("realkernel: setup FAIL (no link)\n");
        return 1;
    }
    board_users("runs_as_users");
    board_udev_rule();
    board_sandbox();
    scenario_typing(rig);
    scenario_led(rig);
    scenario_wake(rig);
    board_stop_releases(rig);
    board_restart_after_kill(rig, "hostfeed.service", "feeder_restarted_after_kill");
    board_restart_after_kill(rig, "evtunnel.service", "forwarder_restarted_after_kill");
    board_users("runs_as_users_after_restarts");
    std::printf("realkernel: %s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <directory of evtunnel and hostfeed> [scenario,...]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::strcmp(argv[1], "--board") == 0) return board_main();
    std::string dir = argv[1];
    std::string only = argc == 3 ? argv[2] : "";
    Rig rig;
    if (!set_up_rig(&rig)) return 1;
    if (selected(only, "fresh_install")) scenario_fresh_install(rig, dir);
    // The scenarios that follow use the plain link, as a box upgraded with
    // its opt-in kept (the secure ones add a key).
    mkdir("/etc", 0755);
    if (testbed::keep_plain_opt_in() != 0) {
        std::printf("realkernel: setup FAIL (plain opt-in)\n");
        return 1;
    }
    rig.hostfeed = start_program(dir + "/hostfeed", "hostfeed", nullptr, nullptr);
    rig.evtunnel = start_program(dir + "/evtunnel", "evtunnel", &rig.keyboard, &rig.mouse);
    // hostfeed waits five seconds before it opens the gadgets and listens.
    bool linked = wait_log("/var/log/hostfeed.log", "connected from host", 30000000);
    if (!linked || rig.host_keyboard < 0 || rig.host_mouse < 0) {
        std::printf("realkernel: setup FAIL (no link)\n");
        return 1;
    }
    if (!only.empty()) {
        // Only the scenarios asked for, and no benchmark.
        if (selected(only, "typing")) scenario_typing(rig);
        if (selected(only, "status")) {
            if (!selected(only, "typing")) scenario_typing(rig);
            scenario_status(dir);
        }
        if (selected(only, "mouse")) scenario_mouse(rig);
        if (selected(only, "media_keys")) scenario_media_keys(rig);
        if (selected(only, "mouse_extras")) scenario_mouse_extras(rig);
        if (selected(only, "wake")) scenario_wake(rig);
        if (selected(only, "old_gadget")) scenario_old_gadget(rig);
        if (selected(only, "feeder_killed")) scenario_feeder_killed(rig, dir);
        if (selected(only, "overrun")) {
            scenario_overrun_shift_released(rig);
            scenario_overrun_click_in_read(rig);
            scenario_overrun_key_in_read(rig);
        }
        if (selected(only, "host_reset")) scenario_reset_key_released(rig);
        if (selected(only, "gadget_rebuilt")) scenario_gadget_rebuilt(rig);
        if (selected(only, "stall")) scenario_stall_key_typed_once(rig);
        if (selected(only, "flood")) {
            bench_pair_floods(rig, 10);
            // The relays take the mouse and its gadget in place of the pair.
            for (pid_t pid : {rig.evtunnel, rig.hostfeed}) kill_now(pid);
            bench_floor_flood(rig, dir, 10);
        }
        std::printf("realkernel: %s\n", failures ? "FAILED" : "all passed");
        return failures ? 1 : 0;
    }
    scenario_typing(rig);
    scenario_status(dir);
    scenario_mouse(rig);
    scenario_media_keys(rig);
    scenario_mouse_extras(rig);
    scenario_wake(rig);
    // A usual mouse's 125 Hz while typing; then the same with the host's
    // mouse left unread.
    mouse_with_typing(rig, "keyboard_and_mouse_at_once", false, 125, 300);
    mouse_with_typing(rig, "mouse_unread_keyboard_flows", true, 125, 300);
    bench_pair_floods(rig, 10);
    scenario_led(rig);
    scenario_second_reader(rig);
    scenario_overrun_shift_released(rig);
    scenario_overrun_click_in_read(rig);
    scenario_overrun_key_in_read(rig);
    scenario_reset_key_released(rig);
    (void)secure_link_scenarios(rig, dir, 1);
    bench_latency(rig, "pair", false, kLatencyPresses);
    scenario_feeder_killed(rig, dir);
    scenario_stall_key_typed_once(rig);
    scenario_link_cut(rig);
    // The scenarios that follow need the link: kept through the short
    // stop (the feeder let go of the key at 150 ms of silence and kept the
    // connection) or rebuilt, it types again.
    std::string relinked;
    if (!typed_exactly(rig, "relinked\n", &relinked)) verdict("relink", false, false, "typed " + quoted(relinked));
    scenario_gadget_rebuilt(rig);
    scenario_keyboard_destroyed(rig);
    // The feeder's throughput last: its backlog must not reach a scenario.
    bench_feeder_throughput(rig, "pair", 5000);
    bench_floor(rig, dir, kLatencyPresses);
    bench_floor_throughput(rig, dir);
    bench_floor_flood(rig, dir, 10);
    std::printf("realkernel: %s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}
