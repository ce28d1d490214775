// tbctl: the test bed from the shell (needs root).
//
//   tbctl box [--name NAME] [--no-gadgets] -- CMD...
//   tbctl pair -- CMD...
//       Make a box (or a linked pair: a = 192.0.2.1, b = 192.0.2.2), run CMD
//       on this machine with the box ids in TB_BOX and TB_<NAME> (TB_A and
//       TB_B for a pair), and take everything down when CMD ends (or when
//       tbctl dies). Exit status: CMD's.
//   tbctl exec BOX CMD...             run CMD inside BOX (stdio passed through)
//   tbctl path BOX PATH               where this machine sees PATH of BOX
//   tbctl plug BOX SLOT NAME [VERSION]
//   tbctl unplug BOX SLOT
//   tbctl inject BOX SLOT TYPE:CODE:VALUE...     one batch, one read
//   tbctl key BOX SLOT KEYCODE                   press and release, each with SYN_REPORT
//   tbctl overrun BOX SLOT [TYPE:CODE:VALUE]...  records lost in an overrun; readers get SYN_DROPPED
//   tbctl keys BOX SLOT                          the codes held in the device's key state, one a line
//   tbctl grabbed BOX SLOT                       1 while a reader holds the grab, else 0
//   tbctl refusegrab BOX SLOT 0|1                every EVIOCGRAB fails with EBUSY while 1
//   tbctl unread BOX SLOT                        the most unread records of any reader
//   tbctl reports BOX GADGET [COUNT [TIMEOUT_MS]]  one line per report: "T_US HEX"
//   tbctl hostout BOX GADGET HEX
//   tbctl stall|present|configured BOX GADGET 0|1
//   tbctl interval BOX GADGET US
//   tbctl ioctlfail BOX SLOT 0|1
//   tbctl shortread BOX SLOT BYTES
//   tbctl written BOX SLOT [COUNT [TIMEOUT_MS]]  records written to the device: "TYPE:CODE:VALUE" lines
//   tbctl writeopenfail|writefail BOX SLOT 0|1   refuse opens for writing / writes
//   tbctl cut|restore BOX_A BOX_B     silence / heal the link of a pair
//
// BOX is a box id (what TB_BOX holds) or a name whose TB_<NAME> holds one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbed.h"

namespace {

using Args = std::vector<std::string>;

int usage() {
    std::fprintf(stderr,
                 "usage: tbctl box [--name NAME] [--no-gadgets] -- CMD... | pair -- CMD... |\n"
                 "       exec BOX CMD... | path BOX PATH | plug BOX SLOT NAME [VERSION] | unplug BOX SLOT |\n"
                 "       inject BOX SLOT TYPE:CODE:VALUE... | key BOX SLOT KEYCODE |\n"
                 "       overrun BOX SLOT [TYPE:CODE:VALUE]... | keys|grabbed|unread BOX SLOT |\n"
                 "       refusegrab BOX SLOT 0|1 |\n"
                 "       reports BOX GADGET [COUNT [TIMEOUT_MS]] | hostout BOX GADGET HEX |\n"
                 "       stall|present|configured BOX GADGET 0|1 | interval BOX GADGET US |\n"
                 "       ioctlfail BOX SLOT 0|1 |\n"
                 "       shortread BOX SLOT BYTES | written BOX SLOT [COUNT [TIMEOUT_MS]] |\n"
                 "       writeopenfail|writefail BOX SLOT 0|1 | cut|restore BOX_A BOX_B\n");
    return 2;
}

std::string variable_for(const std::string& name) {
    std::string v = "TB_";
    for (char c : name) v += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
    return v;
}

bool parse_int(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    *out = std::strtol(text.c_str(), &end, 0);
    return *end == '\0';
}

std::unique_ptr<testbed::Box> attach(const std::string& box) {
    long id = 0;
    if (!parse_int(box, &id)) {
        const char* value = std::getenv(variable_for(box).c_str());
        if (value == nullptr || !parse_int(value, &id)) {
            std::fprintf(stderr, "tbctl: no box %s (neither an id nor a set %s)\n", box.c_str(), variable_for(box).c_str());
            return nullptr;
        }
    }
    return testbed::Box::attach(static_cast<pid_t>(id), box);
}

int exit_code(int wait_status) {
    if (wait_status < 0) return 127;
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status);
}

// Runs argv here (not in a box) and waits; it dies with tbctl.
int run_here(const Args& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    return exit_code(status);
}

Args after_dashes(const Args& args, size_t from) {
    for (size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--") return Args(args.begin() + static_cast<long>(i) + 1, args.end());
    }
    return {};
}

int cmd_box(const Args& args) {
    testbed::BoxOptions options;
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--name" && i + 1 < args.size()) {
            options.name = args[++i];
        } else if (args[i] == "--no-gadgets") {
            options.gadgets_present = false;
        } else {
            return usage();
        }
    }
    Args command = after_dashes(args, 1);
    if (command.empty()) return usage();
    auto box = testbed::Box::create(options);
    if (!box) return 1;
    std::string id = std::to_string(box->ns_pid());
    setenv("TB_BOX", id.c_str(), 1);
    setenv(variable_for(options.name).c_str(), id.c_str(), 1);
    return run_here(command);
}

int cmd_pair(const Args& args) {
    Args command = after_dashes(args, 1);
    if (command.empty()) return usage();
    auto pair = testbed::BoxPair::create();
    if (!pair) return 1;
    setenv("TB_A", std::to_string(pair->a().ns_pid()).c_str(), 1);
    setenv("TB_B", std::to_string(pair->b().ns_pid()).c_str(), 1);
    return run_here(command);
}

bool parse_event(const std::string& text, testbed::InputEvent* e) {
    long type = 0, code = 0, value = 0;
    size_t first = text.find(':'), second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    if (!parse_int(text.substr(0, first), &type) || !parse_int(text.substr(first + 1, second - first - 1), &code) ||
        !parse_int(text.substr(second + 1), &value)) {
        return false;
    }
    *e = {static_cast<uint16_t>(type), static_cast<uint16_t>(code), static_cast<int32_t>(value)};
    return true;
}

bool parse_hex(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

int done(bool ok) { return ok ? 0 : 1; }

// Commands on one existing box: args[1] is the box.
int cmd_on_box(const Args& args) {
    const std::string& verb = args[0];
    if (args.size() < 3) return usage();
    auto box = attach(args[1]);
    if (!box) return 1;
    testbed::DeviceClient& dev = box->devices();
    if (verb == "exec") return exit_code(box->exec(Args(args.begin() + 2, args.end())));
    if (verb == "path") {
        std::printf("%s\n", box->host_path(args[2]).c_str());
        return 0;
    }
    long n = 0, m = 0;
    if (!parse_int(args[2], &n)) return usage();
    int target = static_cast<int>(n);
    if (verb == "unplug") return done(dev.unplug(target));
    if (verb == "plug") {
        if (args.size() < 4) return usage();
        if (args.size() > 4 && !parse_int(args[4], &m)) return usage();
        return done(dev.plug(target, args[3], args.size() > 4 ? static_cast<uint32_t>(m) : 0x010001));
    }
    if (verb == "inject" || verb == "overrun") {
        std::vector<testbed::InputEvent> events;
        for (size_t i = 3; i < args.size(); ++i) {
            testbed::InputEvent e {};
            if (!parse_event(args[i], &e)) return usage();
            events.push_back(e);
        }
        return done(verb == "inject" ? dev.inject(target, events) : dev.overrun(target, events));
    }
    if (verb == "keys") {
        std::vector<uint16_t> codes;
        if (!dev.held_keys(target, &codes)) return 1;
        for (uint16_t code : codes) std::printf("%u\n", static_cast<unsigned>(code));
        return 0;
    }
    if (verb == "grabbed" || verb == "unread") {
        int n = verb == "grabbed" ? dev.input_grabbed(target) : dev.input_pending(target);
        if (n < 0) return 1;
        std::printf("%d\n", n);
        return 0;
    }
    if (verb == "key") {
        if (args.size() < 4 || !parse_int(args[3], &m)) return usage();
        uint16_t code = static_cast<uint16_t>(m);
        return done(dev.inject(target, {{1, code, 1}, {0, 0, 0}}) && dev.inject(target, {{1, code, 0}, {0, 0, 0}}));
    }
    if (verb == "reports") {
        long count = 0, timeout = 0;
        if (args.size() > 3 && !parse_int(args[3], &count)) return usage();
        if (args.size() > 4 && !parse_int(args[4], &timeout)) return usage();
        for (const testbed::GadgetReport& r : dev.take_reports(target, static_cast<size_t>(count), testbed::Millis(timeout))) {
            std::printf("%lld ", static_cast<long long>(r.t_us));
            for (uint8_t b : r.bytes) std::printf("%02x", b);
            std::printf("\n");
        }
        return 0;
    }
    if (verb == "written") {
        long count = 0, timeout = 0;
        if (args.size() > 3 && !parse_int(args[3], &count)) return usage();
        if (args.size() > 4 && !parse_int(args[4], &timeout)) return usage();
        for (const std::string& text :
             testbed::event_texts(dev.take_written(target, static_cast<size_t>(count), testbed::Millis(timeout)))) {
            std::printf("%s\n", text.c_str());
        }
        return 0;
    }
    if (verb == "hostout") {
        std::vector<uint8_t> bytes;
        if (args.size() < 4 || !parse_hex(args[3], &bytes)) return usage();
        return done(dev.host_output(target, bytes));
    }
    if (args.size() < 4 || !parse_int(args[3], &m)) return usage();
    if (verb == "stall") return done(dev.stall_host(target, m != 0));
    if (verb == "interval") return done(dev.set_host_poll_interval(target, std::chrono::microseconds(m)));
    if (verb == "present") return done(dev.set_gadget_present(target, m != 0));
    if (verb == "configured") return done(dev.set_gadget_configured(target, m != 0));
    if (verb == "ioctlfail") return done(dev.fail_ioctls(target, m != 0));
    if (verb == "shortread") return done(dev.short_read(target, static_cast<int>(m)));
    if (verb == "writeopenfail") return done(dev.refuse_write_open(target, m != 0));
    if (verb == "writefail") return done(dev.fail_writes(target, m != 0));
    if (verb == "refusegrab") return done(dev.refuse_grab(target, m != 0));
    return usage();
}

// The link of a pair made elsewhere: the same switch BoxPair uses.
int cmd_link(const Args& args) {
    if (args.size() != 3) return usage();
    const char* state = args[0] == "cut" ? "off" : "on";
    for (size_t i = 1; i < 3; ++i) {
        auto box = attach(args[i]);
        if (!box || box->run(std::string("ip link set veth0 arp ") + state) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& verb = args[0];
    if (verb == "box") return cmd_box(args);
    if (verb == "pair") return cmd_pair(args);
    if (verb == "cut" || verb == "restore") return cmd_link(args);
    return cmd_on_box(args);
}
