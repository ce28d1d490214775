// The program's name and log path taken from its command name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "startup.h"

namespace {

// Runs program_name_from and log_path_for over tables of inputs and compares the text left in
// fixed-size buffers. A command that is null, empty or ends in a slash gives the fallback name,
// and input too long for the buffer is cut so that 255 characters remain.
TEST(ProgramName, IsTheLastPathComponent) {
    const struct {
        const char* command;
        const char* name;
    } cases[] = {
        {"/usr/bin/evtunnel_to_screen", "evtunnel_to_screen"},
        {"evtunnel", "evtunnel"},
        {"./x/y/fwd", "fwd"},
        {"/usr/bin/", "evtunnel"},
        {"", "evtunnel"},
        {nullptr, "evtunnel"},
    };
    for (const auto& c : cases) {
        char name[kProgramNameBytes];
        program_name_from(c.command, "evtunnel", name);
        EXPECT_STREQ(name, c.name) << (c.command ? c.command : "(null)");
    }
    std::string longest = "/bin/" + std::string(300, 'n');
    char name[kProgramNameBytes];
    program_name_from(longest.c_str(), "evtunnel", name);
    EXPECT_EQ(std::strlen(name), 255u);
}

TEST(LogPath, KeepsItsSuffixAndFitsTheLogPathBuffer) {
    const struct {
        size_t name_length;
        // The directory takes nine characters and the suffix four: 8 + 13 = 21, and 242 + 13 = 255
        // just fits. From 243 on the name is shortened, not the suffix.
        size_t path_length;
    } cases[] = {{8, 21}, {241, 254}, {242, 255}, {243, 255}, {255, 255}};
    for (const auto& c : cases) {
        std::string name(c.name_length, 'a');
        char path[kProgramNameBytes];
        log_path_for(name.c_str(), path);
        std::string p = path;
        EXPECT_EQ(p.size(), c.path_length) << c.name_length;
        EXPECT_EQ(p.rfind("/var/log/a", 0), 0u);
        EXPECT_EQ(p.substr(p.size() - 4), ".log");
    }
    char path[kProgramNameBytes];
    log_path_for("evtunnel", path);
    EXPECT_STREQ(path, "/var/log/evtunnel.log");
}

}  // namespace
