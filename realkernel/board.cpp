// The systemd board (--board): the package's units run both programs as
// their users; the driver checks the users, the udev rule's groups, the
// units' sandbox, typing, lights, wake-up, the release on stop and the
// restart after SIGKILL.
#include <grp.h>
#include <linux/input.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "realkernel.h"

namespace rk {

namespace {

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
    std::string uids = status_field(pid, "Uid"), groups = " ";
    groups += status_field(pid, "Groups") + " ";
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
        char figure[32];
        std::snprintf(figure, sizeof figure, " %.1f; ", level);
        detail += unit;
        detail += figure;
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
        sleep_usec_full(100000);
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

// Under the hardened units the programs, as their own users, keep their
// status records in the folder the package makes, for the box manager's
// group; boxctl shows both running, the secure link and the controller.
void board_status() {
    const std::vector<std::string> want = {"evtunnel: running (pid ", "  link: secure", "hostfeed: running (pid ",
                                           "  controller state: configured\n", "  connections: 1\n"};
    std::string out;
    bool shown = false;
    for (int64_t end = monotonic_usec() + 5000000; !shown && monotonic_usec() < end; sleep_usec_full(100000)) {
        out = command_output("boxctl status");
        shown = std::all_of(want.begin(), want.end(), [&](const std::string& w) { return out.find(w) != std::string::npos; });
    }
    bool modes = true;
    for (const char* path : {"/run/evtunnel-hostfeed/evtunnel.status", "/run/evtunnel-hostfeed/hostfeed.status"}) {
        struct stat st {};
        modes = modes && stat(path, &st) == 0 && (st.st_mode & 07777) == 0640 && st.st_uid != 0;
    }
    verdict("status_under_units", shown && modes, false,
            shown && modes ? "" : "records' modes " + std::string(modes ? "right" : "wrong") + "; boxctl status said " +
                                      quoted(out));
}

void users(Rig&) { board_users("runs_as_users"); }
void status(Rig&) { board_status(); }
void udev_rule(Rig&) { board_udev_rule(); }
void sandbox(Rig&) { board_sandbox(); }
void feeder_restarted(Rig& rig) { board_restart_after_kill(rig, "hostfeed.service", "feeder_restarted_after_kill"); }
void forwarder_restarted(Rig& rig) { board_restart_after_kill(rig, "evtunnel.service", "forwarder_restarted_after_kill"); }
void users_after_restarts(Rig&) { board_users("runs_as_users_after_restarts"); }

struct BoardStep {
    const char* name;
    void (*run)(Rig& rig);
};

// The board's run, in order.
constexpr BoardStep kBoardRun[] = {
    {"runs_as_users", users},
    {"udev_rule", udev_rule},
    {"sandbox", sandbox},
    {"typing", scenario_typing},
    {"status_under_units", status},
    {"led", scenario_led},
    {"wake", scenario_wake},
    {"stop_releases_key", board_stop_releases},
    {"feeder_restarted_after_kill", feeder_restarted},
    {"forwarder_restarted_after_kill", forwarder_restarted},
    {"runs_as_users_after_restarts", users_after_restarts},
};

}  // namespace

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
    for (const BoardStep& step : kBoardRun) step.run(rig);
    std::printf("realkernel: %s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}

}  // namespace rk
