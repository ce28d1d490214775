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
//
// This file holds the rig's set-up and the two runs, each a table of steps
// in order: the whole run (scenarios and benchmarks), and the scenarios
// that a list of names picks (REALKERNEL_ONLY), without the benchmarks.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plain_opt_in.h"
#include "realkernel.h"

namespace rk {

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

}  // namespace rk

namespace {

using rk::Rig;

// What a step of a run works on: the rig, the programs' directory and the
// names asked for ("" for the whole run).
struct Run {
    Rig* rig;
    std::string dir;
    std::string only;
};

struct Step {
    const char* name;
    void (*run)(Run& run);
};

// Whether the scenario is to run: all of them without a list, else those
// named in the comma-separated list.
bool selected(const std::string& only, const char* name) {
    if (only.empty()) return true;
    return ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
}

void typing(Run& r) { rk::scenario_typing(*r.rig); }
void status(Run& r) { rk::scenario_status(r.dir); }
void mouse(Run& r) { rk::scenario_mouse(*r.rig); }
void media_keys(Run& r) { rk::scenario_media_keys(*r.rig); }
void mouse_extras(Run& r) { rk::scenario_mouse_extras(*r.rig); }
void wake(Run& r) { rk::scenario_wake(*r.rig); }
void old_gadget(Run& r) { rk::scenario_old_gadget(*r.rig); }
void feeder_killed(Run& r) { rk::scenario_feeder_killed(*r.rig, r.dir); }
void overrun_shift_released(Run& r) { rk::scenario_overrun_shift_released(*r.rig); }
void overrun_click_in_read(Run& r) { rk::scenario_overrun_click_in_read(*r.rig); }
void overrun_key_in_read(Run& r) { rk::scenario_overrun_key_in_read(*r.rig); }
void host_reset(Run& r) { rk::scenario_reset_key_released(*r.rig); }
void gadget_rebuilt(Run& r) { rk::scenario_gadget_rebuilt(*r.rig); }
void stall(Run& r) { rk::scenario_stall_key_typed_once(*r.rig); }
void led(Run& r) { rk::scenario_led(*r.rig); }
void second_reader(Run& r) { rk::scenario_second_reader(*r.rig); }
void link_cut(Run& r) { rk::scenario_link_cut(*r.rig); }
void keyboard_destroyed(Run& r) { rk::scenario_keyboard_destroyed(*r.rig); }
void secure_link(Run& r) { (void)rk::secure_link_scenarios(*r.rig, r.dir, 1); }
void pair_floods(Run& r) { rk::bench_pair_floods(*r.rig, 10); }
void pair_latency(Run& r) { rk::bench_latency(*r.rig, "pair", false, rk::kLatencyPresses); }
// The feeder's throughput last of the pair: its backlog must not reach a scenario.
void pair_throughput(Run& r) { rk::bench_feeder_throughput(*r.rig, "pair", 5000); }
void floor_latency(Run& r) { rk::bench_floor(*r.rig, r.dir, rk::kLatencyPresses); }
void floor_throughput(Run& r) { rk::bench_floor_throughput(*r.rig, r.dir); }
void floor_flood(Run& r) { rk::bench_floor_flood(*r.rig, r.dir, 10); }

// boxctl status reports on the typing: typed first unless asked for too.
void status_after_typing(Run& r) {
    if (!selected(r.only, "typing")) typing(r);
    status(r);
}

// A usual mouse's 125 Hz while typing; then the same with the host's
// mouse left unread.
void mouse_and_typing(Run& r) { rk::mouse_with_typing(*r.rig, "keyboard_and_mouse_at_once", false, 125, 300); }
void mouse_unread(Run& r) { rk::mouse_with_typing(*r.rig, "mouse_unread_keyboard_flows", true, 125, 300); }

void overruns(Run& r) {
    overrun_shift_released(r);
    overrun_click_in_read(r);
    overrun_key_in_read(r);
}

// The pair's floods, then the relays take the mouse and its gadget in
// place of the pair.
void floods(Run& r) {
    pair_floods(r);
    for (pid_t pid : {r.rig->evtunnel, r.rig->hostfeed}) rk::kill_now(pid);
    floor_flood(r);
}

// The scenarios after the cut need the link: kept through the short stop
// (the feeder let go of the key at 150 ms of silence and kept the
// connection) or rebuilt, it types again.
void relink(Run& r) {
    std::string relinked;
    if (!rk::typed_exactly(*r.rig, "relinked\n", &relinked))
        rk::verdict("relink", false, false, "typed " + rk::quoted(relinked));
}

// The whole run, in order.
constexpr Step kWholeRun[] = {
    {"typing", typing},
    {"status", status},
    {"mouse", mouse},
    {"media_keys", media_keys},
    {"mouse_extras", mouse_extras},
    {"wake", wake},
    {"keyboard_and_mouse_at_once", mouse_and_typing},
    {"mouse_unread_keyboard_flows", mouse_unread},
    {"pair floods", pair_floods},
    {"led", led},
    {"second_reader", second_reader},
    {"overrun_shift_released", overrun_shift_released},
    {"overrun_click_in_read", overrun_click_in_read},
    {"overrun_key_in_read", overrun_key_in_read},
    {"host_reset", host_reset},
    {"secure link", secure_link},
    {"pair latency", pair_latency},
    {"feeder_killed", feeder_killed},
    {"stall", stall},
    {"link_cut", link_cut},
    {"relink", relink},
    {"gadget_rebuilt", gadget_rebuilt},
    {"keyboard_destroyed", keyboard_destroyed},
    {"pair throughput", pair_throughput},
    {"floor latency", floor_latency},
    {"floor throughput", floor_throughput},
    {"floor flood", floor_flood},
};

// What REALKERNEL_ONLY may name, in the order they run; no benchmark but
// the floods.
constexpr Step kChosen[] = {
    {"typing", typing},
    {"status", status_after_typing},
    {"mouse", mouse},
    {"media_keys", media_keys},
    {"mouse_extras", mouse_extras},
    {"wake", wake},
    {"old_gadget", old_gadget},
    {"feeder_killed", feeder_killed},
    {"overrun", overruns},
    {"host_reset", host_reset},
    {"gadget_rebuilt", gadget_rebuilt},
    {"stall", stall},
    {"flood", floods},
};

int finish() {
    std::printf("realkernel: %s\n", rk::failures ? "FAILED" : "all passed");
    return rk::failures ? 1 : 0;
}

// Both programs on the plain link, as a box upgraded with its opt-in kept
// (the secure scenarios add a key), until the feeder has its connection.
bool start_pair(Rig& rig, const std::string& dir) {
    mkdir("/etc", 0755);
    if (testbed::keep_plain_opt_in() != 0) {
        std::printf("realkernel: setup FAIL (plain opt-in)\n");
        return false;
    }
    rig.hostfeed = rk::start_program(dir + "/hostfeed", "hostfeed", nullptr, nullptr);
    rig.evtunnel = rk::start_program(dir + "/evtunnel", "evtunnel", &rig.keyboard, &rig.mouse);
    // hostfeed waits five seconds before it opens the gadgets and listens.
    bool linked = rk::wait_log("/var/log/hostfeed.log", "connected from host", 30000000);
    if (!linked || rig.host_keyboard < 0 || rig.host_mouse < 0) {
        std::printf("realkernel: setup FAIL (no link)\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <directory of evtunnel and hostfeed> [scenario,...]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::strcmp(argv[1], "--board") == 0) return rk::board_main();
    Rig rig;
    if (!rk::set_up_rig(&rig)) return 1;
    Run run{&rig, argv[1], argc == 3 ? argv[2] : ""};
    if (selected(run.only, "fresh_install")) rk::scenario_fresh_install(rig, run.dir);
    if (!start_pair(rig, run.dir)) return 1;
    if (run.only.empty()) {
        for (const Step& step : kWholeRun) step.run(run);
    } else {
        for (const Step& step : kChosen)
            if (selected(run.only, step.name)) step.run(run);
    }
    return finish();
}
