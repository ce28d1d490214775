// boxctl as a child process in the test's private /tmp and IPC namespace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "ctlfile.h"
#include "isolation.h"
#include "mailbox.h"
#include "run.h"

// Runs the boxctl program as a child process and checks its exit status, its two outputs and the
// files it leaves behind. Arguments go through start_boxctl, which spawns the child, and
// finish_boxctl, which waits for it and collects a ToolRun; boxctl and add_key join the two steps,
// while the watch test keeps them apart to send messages in between. The runs share fixed output
// paths in /tmp, so one must be finished before the next starts. Settings are checked in two
// places, the control files that a simulated reboot deletes and the kept file in /etc that restore
// reads back. Exit status 2 stands for input refused with the usage text, 1 for a command that
// could not do its work. Tests replace /etc with a private copy before they delete anything there.
extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::MatchesRegex;

// A status of -1 remains when the child could not be started or did not exit normally, for example
// when a signal ended it, so it cannot be mistaken for an exit code.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file. Where the
// difference matters, use slurp_or_dash.
std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs boxctl with args; stdout and stderr go through files so that long
// outputs cannot block the child; standard input from in_path when given.
pid_t start_boxctl(const std::vector<std::string>& args, const char* out_path, const char* err_path,
                   const char* in_path = nullptr) {
    // Under a cross build the tool runs through the emulator, whose words
    // come first.
    std::vector<std::string> copies;
    // Splitting at blanks turns a command with options into separate arguments. If there are no
    // words, the tool's own path becomes argv[0].
    std::istringstream emulator(BOXCTL_EMULATOR);
    for (std::string word; emulator >> word;) copies.push_back(word);
    copies.push_back(BOXCTL_PATH);
    copies.insert(copies.end(), args.begin(), args.end());
    // These pointers lead into the strings of copies, so copies must be complete by now and stay
    // alive until the spawn. A later push_back could move the strings and leave the pointers
    // dangling.
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without in_path the child inherits the test's own standard input.
    if (in_path != nullptr) posix_spawn_file_actions_addopen(&actions, 0, in_path, O_RDONLY, 0);
    // O_TRUNC matters because the paths are reused: a short output would otherwise keep the tail
    // of an earlier, longer one.
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, and searches PATH when
    // argv[0] has no slash, so an emulator can be given by its bare name.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends and reads the files only then, so the outputs are complete. The
// check for pid > 0 keeps a failed start away from waitpid, where -1 would mean waiting for any
// child.
ToolRun finish_boxctl(pid_t pid, const char* out_path, const char* err_path) {
    ToolRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// Start and wait in one call. Two calls at the same time would write over each other's output
// files.
ToolRun boxctl(const std::vector<std::string>& args) {
    const char* out = "/tmp/boxctl_test.out";
    const char* err = "/tmp/boxctl_test.err";
    return finish_boxctl(start_boxctl(args, out, err), out, err);
}

// "boxctl key add NAME -" with text on its standard input.
ToolRun add_key(const std::string& name, const std::string& text) {
    const char* in = "/tmp/boxctl_test.in";
    const char* out = "/tmp/boxctl_test.out";
    const char* err = "/tmp/boxctl_test.err";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in) << text;
    return finish_boxctl(start_boxctl({"key", "add", name, "-"}, out, err, in), out, err);
}

// control_files() reports in this order, and the tests that spell out its result depend on it:
// block, partner, port, filtering.
const char* const kControlFiles[] = {kBlockFile, kPartnerIpFile, kPortFile, kFilteringFile};
const char* const kKeptDir = "/etc/evtunnel-hostfeed";
const char* const kKeptFile = "/etc/evtunnel-hostfeed/settings";

// boxctl keeps settings in /etc: each test gets a private copy of it.
class Boxctl : public testing::Test {
protected:
    // googletest builds a new fixture object for each test, so changes made under /etc do not
    // carry over into the next one.
    testsupport::PrivateEtc etc_;

    // The assertions must come before remove_all: a failed one leaves SetUp and skips the test
    // body, so the machine's own settings and keys are not deleted.
    void SetUp() override {
        ASSERT_TRUE(testsupport::namespace_differs_from_machine("mnt"));
        ASSERT_TRUE(etc_.ok());
        ASSERT_TRUE(testsupport::etc_differs_from_machine());
        std::filesystem::remove_all(kKeptDir);
        for (const char* path : kControlFiles) unlink(path);
        // Without IPC_CREAT, msgget only finds a queue that exists already. Messages left in one
        // would be counted by the watch tests.
        int queue = msgget(kPartnerMailbox, 0);
        if (queue >= 0) remove_msgq(queue);
    }

    // What the control files hold now, "-" for a missing one.
    static std::string control_files() {
        std::string all;
        // With port 5000 set, the port's part reads as the path, then ": 5000", a line end and
        // ";". Line ends are kept, so comparing two results compares the files byte for byte.
        for (const char* path : kControlFiles) all += std::string(path) + ": " + slurp_or_dash(path) + ";";
        return all;
    }
    static std::string slurp_or_dash(const char* path) {
        // Tests existence, not content: an empty file gives an empty string and only a missing one
        // gives "-".
        return access(path, F_OK) == 0 ? slurp(path) : "-";
    }
    // A reboot empties /tmp.
    static void boot() {
        // Only the control files go. The kept file stays, as it would over a real reboot, and what
        // restore makes of it can be seen.
        for (const char* path : kControlFiles) unlink(path);
    }
};

// One set command with the control file it writes and the exact bytes expected there, line end
// included.
struct SetCase {
    std::vector<std::string> args;
    const char* path;
    const char* content;
};

// The value typed is not always the value stored: block on becomes "stop", and ON is written as
// "On".
TEST_F(Boxctl, SetWritesWhatTheProgramsRead) {
    const SetCase cases[] = {
        {{"set", "partner", "192.0.2.2"}, kPartnerIpFile, "192.0.2.2\n"},
        {{"set", "partner", "box-b.example"}, kPartnerIpFile, "box-b.example\n"},
        {{"set", "port", "5000"}, kPortFile, "5000\n"},
        {{"set", "port", "0"}, kPortFile, "0\n"},
        {{"set", "port", "65535"}, kPortFile, "65535\n"},
        {{"set", "block", "on"}, kBlockFile, "stop\n"},
        {{"set", "filtering", "ON"}, kFilteringFile, "On\n"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        ToolRun run = boxctl(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(slurp(c.path), c.content);
    }
    // Reads the files back through the control.h functions as well, so that a change of wording on
    // one side alone shows up.
    EXPECT_EQ(control_file_says(kBlockFile, "stop"), 1);
    EXPECT_EQ(control_file_says(kFilteringFile, "On"), 1);
    int32_t port = -1;
    EXPECT_EQ(read_control_number(kPortFile, &port), 1);
    // The cases run in order without clearing in between, so this is the value of the last port
    // row. Reordering the rows changes it.
    EXPECT_EQ(port, 65535);
}

// Walks through three states: nothing set, everything agreeing with the kept file, and control
// files that differ from it. The "(kept: ...)" note appears only in the third.
TEST_F(Boxctl, ShowReportsTheSettingsInForce) {
    ToolRun run = boxctl({"show"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "blocked: no\npartner: (none)\nport: (none)\nfiltering: off\nlink: secure only\n");

    for (const auto& args : std::vector<std::vector<std::string>>{{"set", "partner", "192.0.2.2"},
                                                                   {"set", "port", "5000"},
                                                                   {"set", "filtering", "on"}}) {
        ASSERT_EQ(boxctl(args).status, 0);
    }
    run = boxctl({"show"});
    EXPECT_EQ(run.out, "blocked: no\npartner: 192.0.2.2\nport: 5000\nfiltering: on\nlink: secure only\n");

    // Files written by others are shown the way the programs take them,
    // with what a reboot would bring back where that differs.
    write_string_file(kBlockFile, "STOP \r");
    // Ports are 16 bits wide, so 70000 wraps to 70000 - 65536 = 4464, which show prints beside the
    // number as written. The kept file still holds 5000 from the set above.
    write_string_file(kPortFile, "70000");
    run = boxctl({"show"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "blocked: yes (kept: no)\npartner: 192.0.2.2\nport: 70000 (used as 4464) (kept: 5000)\nfiltering: on\nlink: secure only\n");
    // Now the control files are gone while the kept values remain. The blocked line has no note,
    // since "no" is also what would come back.
    boot();
    EXPECT_EQ(boxctl({"show"}).out,
              "blocked: no\npartner: (none) (kept: 192.0.2.2)\nport: (none) (kept: 5000)\nfiltering: off (kept: on)\nlink: secure only\n");
}

// The plain protocol is root's choice alone: kept in /etc, never a file in
// /tmp that anyone could plant, and read by the programs at their start.
TEST_F(Boxctl, TheLinkSettingIsKeptOnlyAndSaysSo) {
    ToolRun set = boxctl({"set", "link", "plain"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_THAT(slurp(kKeptFile), HasSubstr("\nlink=plain\n"));
    EXPECT_EQ(testsupport::entries_of("/tmp", ".").size(), 0u) << "no control file";
    EXPECT_THAT(boxctl({"show"}).out, HasSubstr("link: plain without a key (frames in clear)\n"));
    ToolRun restored = boxctl({"restore"});
    // The count covers settings that go back into a control file. The link setting has none, so
    // the result is 0 although the kept file holds a line.
    EXPECT_EQ(restored.out, "boxctl: 0 kept setting(s) restored from /etc/evtunnel-hostfeed/settings\n");
    EXPECT_EQ(boxctl({"set", "link", "secure"}).status, 0);
    EXPECT_THAT(boxctl({"show"}).out, HasSubstr("link: secure only\n"));
    EXPECT_EQ(boxctl({"set", "link", "plain"}).status, 0);
    EXPECT_EQ(boxctl({"clear", "link"}).status, 0);
    // Clearing takes the line out of the kept file altogether instead of writing the default,
    // secure, into it.
    EXPECT_THAT(slurp(kKeptFile), testing::Not(HasSubstr("link=")));
    ToolRun bad = boxctl({"set", "link", "maybe"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("expected plain or secure"));
}

// What set and clear leave in the kept file is what a boot's restore
// writes back, byte for byte as set wrote it.
TEST_F(Boxctl, SettingsOutliveAReboot) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"set", "partner", "box-b.example"},
                                                                   {"set", "port", "5000"},
                                                                   {"set", "block", "on"},
                                                                   {"set", "filtering", "On"}}) {
        ToolRun run = boxctl(args);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Taken before the simulated reboot, to compare with what restore writes.
    const std::string before = control_files();
    struct stat st {};
    ASSERT_EQ(stat(kKeptDir, &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so an unexpected special bit fails too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(kKeptFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // EndsWith leaves room for other text above the settings but allows nothing after or between
    // them.
    EXPECT_THAT(slurp(kKeptFile), testing::EndsWith("partner=box-b.example\nport=5000\nblock=on\nfiltering=On\n"));

    boot();
    ToolRun run = boxctl({"restore"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("4 kept setting(s) restored from /etc/evtunnel-hostfeed/settings"));
    EXPECT_EQ(control_files(), before);

    // Off and clear are kept too: after the next boot those files stay away.
    ASSERT_EQ(boxctl({"set", "block", "off"}).status, 0);
    ASSERT_EQ(boxctl({"clear", "port"}).status, 0);
    // Setting block to off removes its line just as clear does for port; no "block=off" is stored
    // after the partner line.
    EXPECT_THAT(slurp(kKeptFile), testing::EndsWith("partner=box-b.example\nfiltering=On\n"));
    boot();
    ASSERT_EQ(boxctl({"restore"}).status, 0);
    EXPECT_EQ(control_files(), std::string(kBlockFile) + ": -;" + kPartnerIpFile + ": box-b.example\n;" + kPortFile +
                                   ": -;" + kFilteringFile + ": On\n;");

    // Nothing kept: restore writes nothing and is content.
    std::filesystem::remove_all(kKeptDir);
    boot();
    run = boxctl({"restore"});
    // A missing kept directory is the normal state of a box without settings, so restore must exit
    // with 0 at boot and not report a failure.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(control_files(), std::string(kBlockFile) + ": -;" + kPartnerIpFile + ": -;" + kPortFile + ": -;" +
                                   kFilteringFile + ": -;");
}

// An integrator's own edit: comments, blanks, any case of on and off.
TEST_F(Boxctl, AHandWrittenKeptFileIsRestored) {
    ASSERT_EQ(mkdir(kKeptDir, 0700), 0);
    ASSERT_EQ(write_string_file(kKeptFile, "# box B\n\n  partner = 192.0.2.7  \r\nblock=OFF\nfiltering=on\n"), 1);
    // Readable by others is accepted here, while the hostile cases below show that 0666 is
    // refused: what counts for this file is who may write it.
    ASSERT_EQ(chmod(kKeptFile, 0644), 0);
    // Restore also has to delete. The kept block=OFF must remove this file, not merely refrain
    // from writing one.
    write_string_file(kBlockFile, "stop");
    ToolRun run = boxctl({"restore"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(control_files(), std::string(kBlockFile) + ": -;" + kPartnerIpFile + ": 192.0.2.7\n;" + kPortFile +
                                   ": -;" + kFilteringFile + ": On\n;");
    // A setting changed later keeps the others as written.
    ASSERT_EQ(boxctl({"set", "port", "6000"}).status, 0);
    boot();
    ASSERT_EQ(boxctl({"restore"}).status, 0);
    EXPECT_EQ(slurp(kPortFile), "6000\n");
    EXPECT_EQ(slurp(kPartnerIpFile), "192.0.2.7\n");
}

// make builds the bad kept file and returns whether that worked; message is the text expected
// right after the file's path. std::function is needed because some of the lambdas capture
// write_kept.
struct HostileKept {
    const char* what;
    std::function<bool()> make;
    const char* message;
};

// The kept file decides where this box's keys go: a file that is not what
// boxctl writes is refused whole, by restore at boot and by set and clear,
// and nothing changes. None of them may hang on it.
TEST_F(Boxctl, HostileKeptFilesAreRefusedAndChangeNothing) {
    // Fails if the directory exists, so it must be removed before each case. The chmod sets the
    // mode exactly, whatever the umask; without it the 0666 case could lose its write bits.
    auto write_kept = [](const std::string& text, mode_t mode = 0600) {
        if (mkdir(kKeptDir, 0700) != 0) return false;
        std::ofstream(kKeptFile, std::ios::binary) << text;
        return chmod(kKeptFile, mode) == 0;
    };
    // Each row should trip one rule only. The long line makes a file of 10 + 202 = 212 bytes,
    // below the 4096 limit, so the line length is what gets refused, even in a comment. The NUL
    // row passes its length, 21, because a string built from the bare literal would end after
    // "block=on".
    const HostileKept cases[] = {
        {"FIFO", [] { return mkdir(kKeptDir, 0700) == 0 && mkfifo(kKeptFile, 0600) == 0; },
         "not a regular file that can be read"},
        {"directory", [] { return mkdir(kKeptDir, 0700) == 0 && mkdir(kKeptFile, 0700) == 0; },
         "not a regular file that can be read"},
        {"100 kB line", [&] { return write_kept("partner=" + std::string(100000, '1') + "\n"); },
         "larger than 4096 bytes"},
        {"long line", [&] { return write_kept("port=5000\n#" + std::string(200, 'x') + "\n"); },
         "line 2: line longer than 128 characters"},
        {"shell characters", [&] { return write_kept("partner=192.0.2.2;touch /tmp/owned\n"); },
         "line 1: not an IPv4 address or host name"},
        {"command substitution", [&] { return write_kept("port=5000\npartner=$(reboot)\n"); },
         "line 2: not an IPv4 address or host name"},
        {"unknown setting", [&] { return write_kept("speed=9\n"); }, "line 1: unknown setting"},
        {"twice", [&] { return write_kept("port=5000\nport=6000\n"); }, "line 2: setting given twice"},
        {"no equals", [&] { return write_kept("port 5000\n"); }, "line 1: expected name=value"},
        {"bad switch", [&] { return write_kept("block=maybe\n"); }, "line 1: expected on or off"},
        {"NUL byte", [&] { return write_kept(std::string("port=5000\nblock=on\0x\n", 21)); }, "line 2: a NUL byte"},
        {"world-writable", [&] { return write_kept("port=5000\n", 0666); }, "writable by another user"},
    };
    for (const HostileKept& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kKeptDir);
        boot();
        // A control file that both an accepted restore and an accepted clear could change, so that
        // a refusal which still touched files would be noticed.
        write_string_file(kPartnerIpFile, "192.0.2.9");
        ASSERT_TRUE(c.make());
        const std::string files = control_files();
        struct stat before {};
        // stat does not open the file, so the test itself cannot block on the FIFO.
        ASSERT_EQ(stat(kKeptFile, &before), 0);
        for (const auto& args : std::vector<std::vector<std::string>>{{"restore"}, {"set", "port", "7000"},
                                                                       {"clear", "partner"}}) {
            SCOPED_TRACE(args[0]);
            ToolRun run = boxctl(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_THAT(run.err, HasSubstr(std::string("boxctl: ") + kKeptFile + ": " + c.message));
            EXPECT_EQ(control_files(), files);
            struct stat after {};
            ASSERT_EQ(stat(kKeptFile, &after), 0);
            // A replacement by rename would give a new inode, a rewrite in place a new
            // modification time. Checking both catches either way of changing the file.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        // show still reports the control files in force when the kept file is unusable, but exits
        // with 1 and gives the reason on standard error.
        ToolRun show = boxctl({"show"});
        EXPECT_EQ(show.status, 1);
        EXPECT_THAT(show.out, HasSubstr("partner: 192.0.2.9\n"));
        EXPECT_THAT(show.err, HasSubstr(c.message));
    }
}

// Turning block off and clearing a setting both end in a missing file, not an empty one, and
// clearing what is absent already counts as success.
TEST_F(Boxctl, ClearAndOffRemoveTheFiles) {
    ASSERT_EQ(boxctl({"set", "block", "on"}).status, 0);
    ASSERT_EQ(boxctl({"set", "port", "5000"}).status, 0);
    EXPECT_EQ(boxctl({"set", "block", "off"}).status, 0);
    EXPECT_EQ(boxctl({"clear", "port"}).status, 0);
    EXPECT_EQ(boxctl({"clear", "partner"}).status, 0);  // absent already: fine
    EXPECT_NE(access(kBlockFile, F_OK), 0);
    EXPECT_NE(access(kPortFile, F_OK), 0);
    EXPECT_EQ(boxctl({"show"}).out, "blocked: no\npartner: (none)\nport: (none)\nfiltering: off\nlink: secure only\n");
}

struct BadCase {
    std::vector<std::string> args;
    const char* message;
};

TEST_F(Boxctl, BadInputIsRefusedAndLeavesTheFilesAlone) {
    ASSERT_EQ(boxctl({"set", "partner", "192.0.2.2"}).status, 0);
    ASSERT_EQ(boxctl({"set", "port", "5000"}).status, 0);
    // One character above the limit of 127.
    const std::string long_name(128, 'a');
    const BadCase cases[] = {
        {{"set", "port", "65536"}, "port must be a number from 0 to 65535: '65536'"},
        {{"set", "port", "-1"}, "port must be a number from 0 to 65535: '-1'"},
        {{"set", "port", "50a"}, "port must be a number from 0 to 65535: '50a'"},
        {{"set", "port", ""}, "port must be a number from 0 to 65535: ''"},
        {{"set", "port", " 80"}, "port must be a number from 0 to 65535: ' 80'"},
        {{"set", "partner", "300.1.2.3"}, "not an IPv4 dotted quad: '300.1.2.3'"},
        {{"set", "partner", "192.0.2"}, "not an IPv4 dotted quad: '192.0.2'"},
        {{"set", "partner", "bad host"}, "not an IPv4 address or host name: 'bad host'"},
        {{"set", "partner", "-box.example"}, "not an IPv4 address or host name: '-box.example'"},
        {{"set", "partner", "box..example"}, "not an IPv4 address or host name: 'box..example'"},
        {{"set", "partner", "192.0.2.2\nx"}, "not an IPv4 address or host name"},
        {{"set", "partner", ""}, "empty address"},
        {{"set", "partner", long_name}, "address longer than 127 characters"},
        {{"set", "block", "maybe"}, "expected on or off: 'maybe'"},
        {{"set", "speed", "9"}, "unknown setting: 'speed'"},
        {{"set", "port"}, "set takes a setting and a value"},
        {{"clear"}, "clear takes a setting"},
        {{"frobnicate"}, "unknown command: 'frobnicate'"},
        {{}, "missing command"},
        {{"watch", "-n", "0"}, "expected a positive number: '0'"},
        {{"watch", "-t"}, "option needs a value: '-t'"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.message);
        ToolRun run = boxctl(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(std::string("boxctl: ") + c.message));
        EXPECT_THAT(run.err, HasSubstr("usage: boxctl"));
        EXPECT_EQ(run.out, "");
    }
    // Both values date from before the loop, so a refused command that wrote first and checked
    // later would fail here.
    EXPECT_EQ(slurp(kPartnerIpFile), "192.0.2.2\n");
    EXPECT_EQ(slurp(kPortFile), "5000\n");
}

TEST_F(Boxctl, HelpGoesToStandardOutput) {
    ToolRun run = boxctl({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("usage: boxctl COMMAND"));
}

// A reader polling like the programs never catches the file empty or half
// written while boxctl rewrites it again and again.
TEST_F(Boxctl, RewritesAreAtomicForAPollingReader) {
    // The file must exist before the reader starts, or its first read would find no line and count
    // as bad.
    ASSERT_EQ(boxctl({"set", "port", "5000"}).status, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad_reads{0};
    // Written by the reader at its first bad read only, and read here after the join, so it needs
    // no lock.
    std::string bad_example;
    std::thread reader([&] {
        while (!stop) {
            char line[kLineBuffer] = {};
            int ok = read_first_line(kPortFile, line);
            // The line end is part of the comparison, so a value cut off just before it counts as
            // bad too.
            if (!ok || (std::strcmp(line, "5000\n") != 0 && std::strcmp(line, "60000\n") != 0)) {
                if (bad_reads.fetch_add(1) == 0) bad_example = ok ? line : "(no line)";
            }
            reads.fetch_add(1);
            // A breath between reads: a thread spinning beside posix_spawn
            // has hung qemu-user's emulation of the armhf build.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 40; ++i) {
        // Starts with 60000 because the file holds 5000, so each run really changes the content.
        ToolRun run = boxctl({"set", "port", i % 2 ? "5000" : "60000"});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0) << "first bad read: " << bad_example;
    // More reads than the 40 rewrites show that the reader was running alongside them and that
    // zero bad reads means something.
    EXPECT_GT(reads.load(), 40);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        EXPECT_THAT(entry.path().filename().string(), testing::Not(HasSubstr(".vhid_port.")));
    }
}

TEST_F(Boxctl, WatchDecodesNotifications) {
    const char* out = "/tmp/watch.out";
    const char* err = "/tmp/watch.err";
    // Started without waiting, since the messages are sent while it runs. It ends by itself after
    // three notifications; the timeout of 20 seconds keeps a lost message from hanging the test.
    pid_t pid = start_boxctl({"watch", "-n", "3", "-t", "20"}, out, err);
    ASSERT_GT(pid, 0);
    char partner[kLineBuffer] = {};
    std::strcpy(partner, "192.0.2.2");
    char empty[kLineBuffer] = {};
    ASSERT_EQ(mbx_notify_partner(partner), 1);
    ASSERT_EQ(mbx_notify_partner(empty), 1);
    // A command other than the partner notification. Its number is in the first byte, and the 4 in
    // the expected output is the length of the whole text, these command bytes included.
    const char text[] = {32, 0, 0, 0};
    ASSERT_EQ(mbx_send(kPartnerMailbox, text, sizeof text), 1);
    ToolRun run = finish_boxctl(pid, out, err);
    EXPECT_EQ(run.status, 0) << run.err;
    // MatchesRegex must match the whole output, so a missing, extra or reordered line fails. The
    // stamp ends with a blank that separates it from the text.
    const char* stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
    EXPECT_THAT(run.out, MatchesRegex(std::string(stamp) + "command 25 \\(partner notification\\) address 192\\.0\\.2\\.2\n" +
                                      stamp + "command 25 \\(partner notification\\) address \\(empty\\)\n" + stamp +
                                      "command 32, 4 bytes:\n"));
}

TEST_F(Boxctl, WatchStopsAtItsTimeout) {
    auto start = steady_clock::now();
    ToolRun run = boxctl({"watch", "-n", "1", "-t", "1"});
    auto took = steady_clock::now() - start;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "boxctl: timed out after 0 of 1 notifications\n");
    EXPECT_GE(took, milliseconds(1000));
    // The upper bound leaves two seconds for starting the child, which may run under an emulator.
    EXPECT_LT(took, milliseconds(3000));

    // Without -n there is no count to fall short of, so reaching the timeout is a normal end with
    // status 0.
    run = boxctl({"watch", "-t", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

}  // namespace

// --- pairing keys, in a private copy of /etc -----------------------------------

namespace {

const char* const kKeyDir = "/etc/evtunnel-hostfeed";

// A missing file gives 0, which matches none of the modes expected below, so the check fails
// without a separate test for existence.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(BoxctlKeys, NewAddListRemoveKeepKeysPrivateAndNeverShowThem) {
    // These tests do not use the Boxctl fixture, so each needs its own private /etc, and the
    // object must live until the test ends.
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok() && testsupport::etc_differs_from_machine());
    std::filesystem::remove_all(kKeyDir);

    ToolRun made = boxctl({"key", "new", "desk-1"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_THAT(made.out, MatchesRegex("[0-9a-f]{64}\n"));
    // The 64 hex digits without the line end, which is what the later steps feed back in and
    // compare against.
    const std::string text = made.out.substr(0, 64);
    EXPECT_EQ(mode_of(kKeyDir), 0700u);
    EXPECT_EQ(mode_of(std::string(kKeyDir) + "/desk-1.key"), 0600u);
    EXPECT_EQ(slurp("/etc/evtunnel-hostfeed/desk-1.key"), text + "\n");

    // The partner box's side: the same text stored under other names from
    // standard input, with and without a line end. On the command line,
    // where every user can read it, it is refused.
    ToolRun by_argument = boxctl({"key", "add", "desk-2", text});
    EXPECT_EQ(by_argument.status, 2);
    EXPECT_THAT(by_argument.err, HasSubstr("a key on the command line is seen by every user"));
    EXPECT_FALSE(std::filesystem::exists("/etc/evtunnel-hostfeed/desk-2.key"));
    ToolRun added = add_key("desk-2", text);
    EXPECT_EQ(added.status, 0) << added.err;
    ToolRun piped = add_key("desk-3", text + "\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The stored form has exactly one line end. Input that brings its own does not get a second.
    EXPECT_EQ(slurp("/etc/evtunnel-hostfeed/desk-3.key"), text + "\n");

    // Listed by name with one fingerprint for the one key; the key never shown.
    ToolRun listed = boxctl({"key", "list"});
    EXPECT_EQ(listed.status, 0);
    ASSERT_THAT(listed.out, MatchesRegex("desk-1 +[0-9a-f]{16}\ndesk-2 +[0-9a-f]{16}\ndesk-3 +[0-9a-f]{16}\n"));
    std::istringstream lines(listed.out);
    std::string name, print, first;
    for (int i = 0; lines >> name >> print; ++i) {
        if (i == 0) first = print;
        // The three files hold the same key, so their fingerprints must be equal. That lets two
        // boxes compare keys without showing them.
        EXPECT_EQ(print, first) << name;
    }
    // Guards against a fingerprint that is merely the first 16 digits of the key.
    EXPECT_EQ(listed.out.find(text.substr(0, 16)), std::string::npos);

    // An existing key is never overwritten; a replacement is remove, then add.
    ToolRun again = boxctl({"key", "new", "desk-1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("a key named desk-1 exists"));
    EXPECT_EQ(slurp("/etc/evtunnel-hostfeed/desk-1.key"), text + "\n");
    EXPECT_EQ(boxctl({"key", "remove", "desk-1"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists("/etc/evtunnel-hostfeed/desk-1.key"));
    // Removing a key that is not there is an error, unlike clear on a setting that is absent.
    EXPECT_EQ(boxctl({"key", "remove", "desk-1"}).status, 1);
    EXPECT_EQ(testsupport::entries_of(kKeyDir, ".new").size(), 0u) << "no temporary file left";

    // A key file others can read is refused by the list too, by name.
    std::filesystem::permissions("/etc/evtunnel-hostfeed/desk-2.key", std::filesystem::perms(0644));
    // One bad file does not stop the listing: desk-2 is missing from standard output and is named
    // on standard error instead.
    listed = boxctl({"key", "list"});
    EXPECT_THAT(listed.out, testing::Not(HasSubstr("desk-2")));
    EXPECT_THAT(listed.err, HasSubstr("desk-2.key refused: readable or writable by others"));
}

TEST(BoxctlKeys, BadNamesAndTextsAreRefusedWithUsage) {
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok() && testsupport::etc_differs_from_machine());
    std::filesystem::remove_all(kKeyDir);
    // Only a base for malformed texts: 63 digits, 65 digits and one with a "g" in it. The 64
    // digits as they stand are well formed and fail for another reason, with status 1, in the test
    // of guessable keys.
    const std::string good(64, 'a');
    const std::vector<std::vector<std::string>> cases = {
        {"key", "new", "a/b"},
        {"key", "new", "../x"},
        {"key", "new", "0123456789abcdefg"},
        {"key", "new", ""},
        {"key", "add", "bad name", "-"},
        {"key", "frobnicate"},
        {"key"},
    };
    for (const auto& args : cases) {
        ToolRun run = boxctl(args);
        EXPECT_EQ(run.status, 2) << args.back();
        EXPECT_THAT(run.err, HasSubstr("key new NAME")) << args.back();
    }
    for (const std::string& text : {good.substr(1), good + "a", "g" + good.substr(1), std::string()}) {
        ToolRun run = add_key("ok", text);
        EXPECT_EQ(run.status, 2) << text;
        EXPECT_THAT(run.err, HasSubstr("key new NAME")) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(kKeyDir) + "/ok.key"));
}

// Key text of 32 bytes cycling through `distinct` values.
std::string cycling_key(int distinct) {
    std::string text;
    // Two hex digits and the terminating NUL.
    char digits[3];
    for (int i = 0; i < 32; ++i) {
        // Steps of 9 keep the values apart: with 16 distinct values they run from 00 to 15 * 9 =
        // 135, or 87 in hex, and byte 16 starts again at 00. The mask keeps each value at two
        // digits.
        std::snprintf(digits, sizeof digits, "%02x", unsigned((i % distinct) * 9) & 0xffu);
        text += digits;
    }
    return text;
}

// Pins the limit from both sides: 15 distinct byte values are refused and 16 are accepted. The
// status is 1, not 2, because the text itself has the right form.
TEST(BoxctlKeys, GuessableKeysAreRefused) {
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok() && testsupport::etc_differs_from_machine());
    std::filesystem::remove_all(kKeyDir);
    for (const std::string& text : {std::string(64, '0'), std::string(64, 'a'), cycling_key(15)}) {
        ToolRun run = add_key("weak", text);
        EXPECT_EQ(run.status, 1) << text;
        EXPECT_THAT(run.err, HasSubstr("too little entropy")) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(kKeyDir) + "/weak.key"));
    EXPECT_EQ(add_key("fair", cycling_key(16)).status, 0);
}
