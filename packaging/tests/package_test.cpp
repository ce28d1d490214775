// The Debian packages that scripts/package.sh builds, checked from outside
// (control fields, contents, lintian) and from inside: the native package
// installed by dpkg into a throwaway root (an overlay of this machine's
// root, in the test's private mount namespace, so the machine's own /usr,
// /etc and dpkg database never change) and run from there; the armhf
// package's programs run under qemu-user from the unpacked package.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testsupport::ProgramRun;
using testsupport::read_whole_file;
using testsupport::run_program;
using testsupport::wait_until;

const std::string kPackage = "evtunnel-hostfeed";
const std::string kVersion = std::string(PROJECT_VERSION) + "-1";

struct Arch {
    const char* deb;       // Debian architecture
    const char* triplet;   // multiarch directory
    int elf_class;
    int machine;
};
const Arch kAmd64{"amd64", "x86_64-linux-gnu", ELFCLASS64, EM_X86_64};
const Arch kArmhf{"armhf", "arm-linux-gnueabihf", ELFCLASS32, EM_ARM};

std::string deb_path(const Arch& arch) {
    const char* dir = std::getenv("PACKAGE_DIR");
    return std::string(dir != nullptr ? dir : PACKAGE_DIR) + "/" + kPackage + "_" + kVersion + "_" + arch.deb + ".deb";
}

std::string field(const Arch& arch, const char* name) {
    ProgramRun run = run_program({"dpkg-deb", "-f", deb_path(arch), name});
    std::string value = run.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// Unpacks the package (files and control area) below dir.
void unpack(const Arch& arch, const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(run_program({"dpkg-deb", "-x", deb_path(arch), dir}).status, 0);
    ASSERT_EQ(run_program({"dpkg-deb", "-e", deb_path(arch), dir / "DEBIAN"}).status, 0);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits for a program's log file to show its banner.
bool wait_for_log(const fs::path& log, const std::string& text) {
    return wait_until([&] { return read_whole_file(log).find(text) != std::string::npos; }, milliseconds(15000));
}

// Alive and not a zombie waiting for a parent (daemons belong to init).
bool running(pid_t pid) {
    std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::string exe_of(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

int stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class Package : public testing::TestWithParam<Arch> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(deb_path(GetParam()))) << deb_path(GetParam()) << ": run scripts/package.sh first";
    }
};

TEST_P(Package, ControlFields) {
    const Arch& arch = GetParam();
    EXPECT_EQ(field(arch, "Package"), kPackage);
    EXPECT_EQ(field(arch, "Version"), kVersion);
    EXPECT_EQ(field(arch, "Architecture"), arch.deb);
    EXPECT_EQ(field(arch, "Section"), "net");
    EXPECT_EQ(field(arch, "Priority"), "optional");
    EXPECT_THAT(field(arch, "Maintainer"), testing::MatchesRegex(".+ <.+@.+>"));
    EXPECT_THAT(field(arch, "Description"), HasSubstr("evtunnel"));
    std::string depends = field(arch, "Depends");
    for (const char* dep : {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1 (>= ", "libssl3 (>= "}) {
        EXPECT_THAT(depends, HasSubstr(dep));
    }
    EXPECT_THAT(field(arch, "Pre-Depends"), HasSubstr("init-system-helpers (>= "));
    EXPECT_EQ(field(arch, "Recommends"), "kmod");
}

TEST_P(Package, Contents) {
    const Arch& arch = GetParam();
    ProgramRun list = run_program({"dpkg-deb", "-c", deb_path(arch)});
    ASSERT_EQ(list.status, 0) << list.err;
    std::map<std::string, std::string> modes;   // path -> "-rwxr-xr-x root/root"
    for (const std::string& line : lines_of(list.out)) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        modes[path.substr(1)] = mode + " " + owner;
    }
    const std::string lib = std::string("/usr/lib/") + arch.triplet;
    const std::map<std::string, std::string> expected = {
        {"/usr/sbin/evtunnel", "-rwxr-xr-x root/root"},
        {"/usr/sbin/hostfeed", "-rwxr-xr-x root/root"},
        {"/usr/sbin/boxctl", "-rwxr-xr-x root/root"},
        {"/usr/sbin/hostfeed-gadget", "-rwxr-xr-x root/root"},
        {"/lib/systemd/system/hostfeed-gadget.service", "-rw-r--r-- root/root"},
        {"/lib/systemd/system/hostfeed.service", "-rw-r--r-- root/root"},
        {"/lib/systemd/system/evtunnel.service", "-rw-r--r-- root/root"},
        {"/lib/systemd/system/evtunnel-hostfeed-settings.service", "-rw-r--r-- root/root"},
        {"/etc/init.d/evtunnel-hostfeed-settings", "-rwxr-xr-x root/root"},
        {"/etc/init.d/hostfeed-gadget", "-rwxr-xr-x root/root"},
        {"/etc/init.d/hostfeed", "-rwxr-xr-x root/root"},
        {"/etc/init.d/evtunnel", "-rwxr-xr-x root/root"},
        {"/etc/default/hostfeed-gadget", "-rw-r--r-- root/root"},
        {lib + "/libevtunnel-hostfeed-support.a", "-rw-r--r-- root/root"},
        {lib + "/pkgconfig/evtunnel-hostfeed-support.pc", "-rw-r--r-- root/root"},
        {lib + "/cmake/evtunnel-hostfeed/evtunnel-hostfeed-config.cmake", "-rw-r--r-- root/root"},
        {lib + "/cmake/evtunnel-hostfeed/evtunnel-hostfeed-targets.cmake", "-rw-r--r-- root/root"},
        {"/usr/include/evtunnel-hostfeed/log.h", "-rw-r--r-- root/root"},
        {"/usr/include/evtunnel-hostfeed/ctlfile.h", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/copyright", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/changelog.Debian.gz", "-rw-r--r-- root/root"},
    };
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(modes.count(path) ? modes[path] : "missing", mode) << path;
    }
    // Nothing of the tests, the test bed or the build tree is shipped.
    for (const auto& [path, mode] : modes) {
        EXPECT_THAT(path, testing::Not(testing::AnyOf(HasSubstr("test"), HasSubstr("tb_"), HasSubstr("/build/"))));
    }

    fs::path dir = fs::path("/tmp/unpacked") / arch.deb;
    unpack(arch, dir);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_EQ(access((dir / "DEBIAN" / script).c_str(), X_OK), 0) << script;
    }
    std::vector<std::string> conffiles = lines_of(read_whole_file(dir / "DEBIAN/conffiles"));
    EXPECT_THAT(conffiles, testing::UnorderedElementsAre("/etc/default/hostfeed-gadget", "/etc/init.d/evtunnel",
                                                         "/etc/init.d/hostfeed", "/etc/init.d/hostfeed-gadget",
                                                         "/etc/init.d/evtunnel-hostfeed-settings"));
    // The programs are the target's: class, machine and, on ARM, hard float.
    for (const char* program : {"evtunnel", "hostfeed", "boxctl"}) {
        std::string image = read_whole_file(dir / "usr/sbin" / program);
        ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << program;
        EXPECT_EQ(image.compare(0, SELFMAG, ELFMAG), 0) << program;
        EXPECT_EQ(image[EI_CLASS], arch.elf_class) << program;
        uint16_t machine = 0;
        std::memcpy(&machine, image.data() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
        EXPECT_EQ(machine, arch.machine) << program;
        if (arch.machine == EM_ARM) {
            Elf32_Word flags = 0;
            std::memcpy(&flags, image.data() + offsetof(Elf32_Ehdr, e_flags), sizeof flags);
            EXPECT_NE(flags & EF_ARM_ABI_FLOAT_HARD, 0u) << program;
        }
    }
}

// The libc6 the package asks for has every symbol version the programs
// need (readelf reads any architecture's ELF).
TEST_P(Package, DependsCoverTheSymbolVersions) {
    const Arch& arch = GetParam();
    std::smatch m;
    std::string depends = field(arch, "Depends");
    ASSERT_TRUE(std::regex_search(depends, m, std::regex(R"(libc6 \(>= 2\.(\d+)\))")));
    int libc_minor = std::stoi(m[1]);
    fs::path dir = fs::path("/tmp/unpacked") / arch.deb;
    unpack(arch, dir);
    int needed = 0;
    for (const char* program : {"evtunnel", "hostfeed", "boxctl"}) {
        ProgramRun versions = run_program({"readelf", "-V", "--wide", dir / "usr/sbin" / program});
        ASSERT_EQ(versions.status, 0) << versions.err;
        std::regex glibc(R"(GLIBC_2\.(\d+))");
        for (auto it = std::sregex_iterator(versions.out.begin(), versions.out.end(), glibc);
             it != std::sregex_iterator(); ++it) {
            needed = std::max(needed, std::stoi((*it)[1]));
        }
    }
    EXPECT_GT(needed, 0);
    EXPECT_LE(needed, libc_minor);
}

TEST_P(Package, LintianFindsNoError) {
    ProgramRun run = run_program({"lintian", "--fail-on", "error", "--display-level", ">=warning", deb_path(GetParam())});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, testing::Not(testing::ContainsRegex("^E: ")));
}

INSTANTIATE_TEST_SUITE_P(Arches, Package, testing::Values(kAmd64, kArmhf),
                         [](const testing::TestParamInfo<Arch>& info) { return std::string(info.param.deb); });

// This machine's root seen through an overlay whose upper layer is a tmpfs:
// dpkg installs into it, its programs run in it (chroot), and nothing
// reaches the machine. Its /tmp, /run, /var/log and /dev are empty (a
// /dev with null, zero, full and urandom only), so no host device, control
// file or running service is visible; /run without systemd makes the
// maintainer scripts take their init-script path, and policy-rc.d keeps
// invoke-rc.d from starting anything.
class ThrowawayRoot : public testing::Test {
protected:
    const fs::path base_ = "/tmp/throwaway";
    const fs::path root_ = base_ / "root";

    void SetUp() override {
        ASSERT_TRUE(fs::exists(deb_path(kAmd64))) << deb_path(kAmd64) << ": run scripts/package.sh first";
        for (const char* d : {"upper", "work", "root"}) fs::create_directories(base_ / d);
        std::string options = "lowerdir=/,upperdir=" + (base_ / "upper").string() + ",workdir=" + (base_ / "work").string();
        ASSERT_EQ(mount("overlay", root_.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
        for (const char* d : {"tmp", "run", "var/log", "dev"}) {
            ASSERT_EQ(mount("tmpfs", (root_ / d).c_str(), "tmpfs", 0, "mode=0755"), 0) << d;
        }
        chmod((root_ / "tmp").c_str(), 01777);
        for (const char* node : {"null", "zero", "full", "urandom"}) {
            fs::path target = root_ / "dev" / node;
            std::ofstream(target).close();
            ASSERT_EQ(mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << node;
        }
        ASSERT_EQ(mount("proc", (root_ / "proc").c_str(), "proc", 0, nullptr), 0);
        std::ofstream(root_ / "usr/sbin/policy-rc.d") << "#!/bin/sh\nexit 101\n";
        fs::permissions(root_ / "usr/sbin/policy-rc.d", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::copy_file(deb_path(kAmd64), root_ / "tmp/package.deb");
        ProgramRun install = in_root({"dpkg", "-i", "/tmp/package.deb"});
        ASSERT_EQ(install.status, 0) << install.out << install.err;
    }

    // Daemons started in the root are not the test's children: end any
    // that a failed test left running. This overlay is told from those of
    // tests running beside this one (same path, other mount namespace) by
    // its device number.
    void TearDown() override {
        struct stat own {};
        if (stat(root_.c_str(), &own) != 0) return;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
            struct stat theirs {};
            if (stat((entry.path() / "root").c_str(), &theirs) == 0 && theirs.st_dev == own.st_dev &&
                theirs.st_ino == own.st_ino) {
                kill(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())), SIGKILL);
            }
        }
    }

    ProgramRun in_root(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"chroot", root_.string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_program(full, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    }
    pid_t start_in_root(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"chroot", root_.string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return testsupport::spawn_program(full);
    }
};

TEST_F(ThrowawayRoot, InstalledProgramsRun) {
    ProgramRun status = in_root({"dpkg-query", "-W", "-f", "${Status} ${Version}", kPackage});
    EXPECT_EQ(status.out, "install ok installed " + kVersion);

    ProgramRun set = in_root({"boxctl", "set", "port", "5000"});
    EXPECT_EQ(set.status, 0) << set.err;
    ProgramRun show = in_root({"boxctl", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("port: 5000"));
    EXPECT_EQ(read_whole_file(root_ / "tmp/.vhid_port"), "5000\n");

    for (const char* program : {"evtunnel", "hostfeed"}) {
        SCOPED_TRACE(program);
        pid_t pid = start_in_root({std::string("/usr/sbin/") + program});
        ASSERT_GT(pid, 0);
        std::string banner = std::string(program) + (std::string(program) == "evtunnel" ? "(Decoder)" : "(Encoder)");
        EXPECT_TRUE(wait_for_log(root_ / "var/log" / (std::string(program) + ".log"), banner));
        int wait_status = stop(pid);
        EXPECT_TRUE(WIFSIGNALED(wait_status) || WIFEXITED(wait_status));
    }

    // The gadget tool answers without touching anything (no configfs here).
    ProgramRun gadget = in_root({"hostfeed-gadget", "status"});
    EXPECT_EQ(gadget.status, 3) << gadget.err;
}

TEST_F(ThrowawayRoot, InitScriptsStartAndStopTheDaemons) {
    // Installed disabled: registered with no start links.
    EXPECT_FALSE(fs::exists(root_ / "etc/rc2.d/S01evtunnel"));
    EXPECT_TRUE(fs::exists(root_ / "etc/rc0.d/K01evtunnel"));
    for (const char* program : {"evtunnel", "hostfeed"}) {
        SCOPED_TRACE(program);
        const std::string script = std::string("/etc/init.d/") + program;
        ProgramRun start = in_root({script, "start"});
        EXPECT_EQ(start.status, 0) << start.out << start.err;
        fs::path pidfile = root_ / "run" / (std::string(program) + ".pid");
        ASSERT_TRUE(wait_until([&] { return !read_whole_file(pidfile).empty(); }, milliseconds(5000)));
        pid_t pid = std::stoi(read_whole_file(pidfile));
        // The pid file is written just before the program is executed.
        const std::string daemon = std::string("/usr/sbin/") + program;
        EXPECT_TRUE(wait_until([&] { return exe_of(pid) == (root_ / daemon.substr(1)).string(); }, milliseconds(5000)));
        EXPECT_EQ(in_root({script, "status"}).status, 0);
        EXPECT_EQ(in_root({script, "start"}).status, 0);   // already running: fine, no second one
        EXPECT_EQ(std::stoi(read_whole_file(pidfile)), pid);
        ProgramRun stop_run = in_root({script, "stop"});
        EXPECT_EQ(stop_run.status, 0) << stop_run.out << stop_run.err;
        // Stopped by SIGTERM.
        EXPECT_TRUE(wait_until([&] { return !running(pid); }, milliseconds(5000)));
        EXPECT_NE(in_root({script, "status"}).status, 0);
    }
}

TEST_F(ThrowawayRoot, UnitsVerify) {
    ProgramRun verify = in_root({"systemd-analyze", "verify", "/lib/systemd/system/hostfeed-gadget.service",
                                 "/lib/systemd/system/hostfeed.service", "/lib/systemd/system/evtunnel.service",
                                 "/lib/systemd/system/evtunnel-hostfeed-settings.service"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.err, testing::Not(HasSubstr("hostfeed")));
    EXPECT_THAT(verify.err, testing::Not(HasSubstr("evtunnel")));
}

TEST_F(ThrowawayRoot, PurgeRemovesEverything) {
    ASSERT_EQ(in_root({"boxctl", "set", "port", "5000"}).status, 0);
    ProgramRun purge = in_root({"dpkg", "--purge", kPackage});
    EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
    for (const char* path : {"usr/sbin/evtunnel", "usr/sbin/hostfeed-gadget", "etc/init.d/hostfeed",
                             "etc/default/hostfeed-gadget", "lib/systemd/system/hostfeed.service",
                             "etc/rc0.d/K01evtunnel", "etc/evtunnel-hostfeed"}) {
        EXPECT_FALSE(fs::exists(root_ / path)) << path;
    }
}

// A box configured once with boxctl comes back after a reboot: the kept
// settings survive an upgrade, and a boot (/tmp emptied, then what the
// package runs before the programs: the settings unit's command under
// systemd, the init script otherwise) writes the control files again.
TEST_F(ThrowawayRoot, SettingsKeptAcrossABoot) {
    struct stat st {};
    ASSERT_EQ(stat((root_ / "etc/evtunnel-hostfeed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& args : std::vector<std::vector<std::string>>{{"boxctl", "set", "partner", "192.0.2.2"},
                                                                   {"boxctl", "set", "port", "5000"},
                                                                   {"boxctl", "set", "filtering", "on"}}) {
        ProgramRun set = in_root(args);
        ASSERT_EQ(set.status, 0) << set.err;
    }
    const fs::path tmp = root_ / "tmp";
    auto control_files = [&] {
        return read_whole_file(tmp / ".partner_ip", "-") + read_whole_file(tmp / ".vhid_port", "-") +
               read_whole_file(tmp / ".vhid_block", "-") + read_whole_file(tmp / ".vhid_filtering_rx", "-");
    };
    const std::string configured = control_files();
    ASSERT_EQ(configured, "192.0.2.2\n5000\n-On\n");
    auto boot = [&] {
        for (const char* name : {".partner_ip", ".vhid_port", ".vhid_block", ".vhid_filtering_rx"}) fs::remove(tmp / name);
    };

    ProgramRun upgrade = in_root({"dpkg", "-i", "/tmp/package.deb"});
    ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;

    // Under systemd: the settings unit runs its command, and both programs'
    // units follow it.
    std::string unit = read_whole_file(root_ / "lib/systemd/system/evtunnel-hostfeed-settings.service");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=([^\n]+)\n"))) << unit;
    for (const char* program : {"evtunnel", "hostfeed"}) {
        std::string text = read_whole_file(root_ / "lib/systemd/system" / (std::string(program) + ".service"));
        EXPECT_THAT(text, testing::ContainsRegex("\nAfter=[^\n]*evtunnel-hostfeed-settings.service")) << program;
        EXPECT_THAT(text, HasSubstr("\nWants=evtunnel-hostfeed-settings.service\n")) << program;
    }
    boot();
    ProgramRun restore = in_root({"sh", "-c", exec[1].str()});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(control_files(), configured);

    // Without systemd: the init script, started before the programs'.
    EXPECT_FALSE(fs::directory_iterator(root_ / "etc/rc2.d") == fs::directory_iterator());
    bool linked = false;
    for (const auto& entry : fs::directory_iterator(root_ / "etc/rc2.d")) {
        linked |= std::regex_match(entry.path().filename().string(), std::regex("S[0-9]+evtunnel-hostfeed-settings"));
    }
    EXPECT_TRUE(linked) << "the settings script is enabled";
    boot();
    restore = in_root({"/etc/init.d/evtunnel-hostfeed-settings", "start"});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(control_files(), configured);

    // A hostile kept file never holds the boot up and changes nothing.
    fs::remove(root_ / "etc/evtunnel-hostfeed/settings");
    ASSERT_EQ(mkfifo((root_ / "etc/evtunnel-hostfeed/settings").c_str(), 0600), 0);
    boot();
    restore = in_root({"/etc/init.d/evtunnel-hostfeed-settings", "start"});
    EXPECT_NE(restore.status, 0);
    EXPECT_THAT(restore.err, HasSubstr("/etc/evtunnel-hostfeed/settings: not a regular file"));
    EXPECT_EQ(control_files(), "----");
}

// A box manager of one's own, built with the installed CMake package and
// with pkg-config, reads a control file through the library.
TEST_F(ThrowawayRoot, ConsumerBuildsAgainstTheInstalledLibrary) {
    fs::copy(CONSUMER_DIR, root_ / "tmp/consumer", fs::copy_options::recursive);
    std::ofstream(root_ / "tmp/.vhid_port") << "5000\n";
    ProgramRun configure = in_root({"cmake", "-S", "/tmp/consumer", "-B", "/tmp/consumer/build"});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    ProgramRun build = in_root({"cmake", "--build", "/tmp/consumer/build"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    ProgramRun run = in_root({"/tmp/consumer/build/consumer"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("port 5000"));

    ProgramRun by_pkg_config = in_root({"sh", "-c",
                                        "g++ -std=c++20 -o /tmp/consumer2 /tmp/consumer/main.cpp "
                                        "$(pkg-config --cflags --libs evtunnel-hostfeed-support)"});
    ASSERT_EQ(by_pkg_config.status, 0) << by_pkg_config.out << by_pkg_config.err;
    run = in_root({"/tmp/consumer2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("port 5000"));
}

// The boards' package: its programs run under qemu-user from the unpacked
// files, and its library links into a cross-built consumer.
TEST(ArmhfPackage, ProgramsRunUnderQemu) {
    ASSERT_TRUE(fs::exists(deb_path(kArmhf))) << deb_path(kArmhf) << ": run scripts/package.sh first";
    // boxctl keeps what it sets in /etc.
    testsupport::PrivateEtc etc;
    ASSERT_TRUE(etc.ok());
    ASSERT_TRUE(testsupport::etc_differs_from_machine());
    const fs::path dir = "/tmp/armhf";
    unpack(kArmhf, dir);
    // The cross sysroot's C library first, as the cross build's tests run.
    const std::vector<std::string> emulator = {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E",
                                               "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"};
    auto qemu = [&](const char* name, std::vector<std::string> args) {
        std::vector<std::string> argv = emulator;
        argv.insert(argv.end(), {"-0", name});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    const std::string sbin = (dir / "usr/sbin").string();
    ProgramRun set = run_program(qemu("boxctl", {sbin + "/boxctl", "set", "partner", "192.0.2.2"}));
    EXPECT_EQ(set.status, 0) << set.err;
    ProgramRun show = run_program(qemu("boxctl", {sbin + "/boxctl", "show"}));
    EXPECT_THAT(show.out, HasSubstr("partner: 192.0.2.2"));

    for (const char* program : {"evtunnel", "hostfeed"}) {
        SCOPED_TRACE(program);
        pid_t pid = testsupport::spawn_program(qemu(program, {sbin + "/" + program}));
        ASSERT_GT(pid, 0);
        std::string banner = std::string(program) + (std::string(program) == "evtunnel" ? "(Decoder)" : "(Encoder)");
        EXPECT_TRUE(wait_for_log(fs::path("/var/log") / (std::string(program) + ".log"), banner));
        stop(pid);
    }

    const fs::path lib = dir / "usr/lib/arm-linux-gnueabihf";
    std::ofstream("/tmp/.vhid_port") << "4464\n";
    ProgramRun build = run_program({"arm-linux-gnueabihf-g++", "-std=c++20", "-o", "/tmp/consumer-armhf",
                                    std::string(CONSUMER_DIR) + "/main.cpp",
                                    "-I" + (dir / "usr/include/evtunnel-hostfeed").string(),
                                    (lib / "libevtunnel-hostfeed-support.a").string(), "-pthread"});
    ASSERT_EQ(build.status, 0) << build.err;
    std::vector<std::string> consumer = emulator;
    consumer.push_back("/tmp/consumer-armhf");
    ProgramRun run = run_program(consumer);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("port 4464"));
}

}  // namespace
