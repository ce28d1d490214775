// One verdict line per scenario, with what the programs logged meanwhile
// under a failure, and the typing check most scenarios end with.
#include <linux/input.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "realkernel.h"

namespace rk {

int failures = 0;

// Names the link a verdict was made on: "" for the plain link.
const char* verdict_prefix = "";

namespace {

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

}  // namespace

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

}  // namespace rk
