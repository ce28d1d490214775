// The secure link's scenarios (a pairing key for both programs, the
// input scenarios again over TLS, the plain link back) and a fresh
// install's refusal with neither key nor plain opt-in.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "realkernel.h"

namespace rk {

namespace {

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

}  // namespace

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

}  // namespace rk
