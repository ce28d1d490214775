// The Debian packages that scripts/package.sh builds (the programs' and
// the support library's -dev, for both architectures), checked from
// outside (control fields, contents, manual pages, lintian) and from
// inside: the native packages installed by dpkg into a throwaway root (an
// overlay of this machine's root, in the test's private mount namespace,
// so the machine's own /usr, /etc and dpkg database never change) and run
// from there, also as an upgrade from the one package that carried both;
// the armhf package's programs run under qemu-user from the unpacked
// package.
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
const std::string kDevPackage = "libevtunnel-hostfeed-support-dev";
const std::string kVersion = PACKAGE_VERSION_DEB;
// The one package up to this version carried the library's files too.
const std::string kOnePackageVersion = "1.0.0-1";

struct Arch {
    const char* deb;       // Debian architecture
    const char* triplet;   // multiarch directory
    int elf_class;
    int machine;
};
const Arch kAmd64{"amd64", "x86_64-linux-gnu", ELFCLASS64, EM_X86_64};
const Arch kArmhf{"armhf", "arm-linux-gnueabihf", ELFCLASS32, EM_ARM};

std::string deb_path(const Arch& arch, const std::string& package = kPackage) {
    const char* dir = std::getenv("PACKAGE_DIR");
    return std::string(dir != nullptr ? dir : PACKAGE_DIR) + "/" + package + "_" + kVersion + "_" + arch.deb + ".deb";
}

std::string field(const Arch& arch, const char* name, const std::string& package = kPackage) {
    ProgramRun run = run_program({"dpkg-deb", "-f", deb_path(arch, package), name});
    std::string value = run.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// Unpacks the package (files and control area) below dir.
void unpack(const Arch& arch, const fs::path& dir, const std::string& package = kPackage) {
    fs::create_directories(dir);
    ASSERT_EQ(run_program({"dpkg-deb", "-x", deb_path(arch, package), dir}).status, 0);
    ASSERT_EQ(run_program({"dpkg-deb", "-e", deb_path(arch, package), dir / "DEBIAN"}).status, 0);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The package's files and directories: path -> "-rwxr-xr-x root/root".
std::map<std::string, std::string> contents_of(const Arch& arch, const std::string& package) {
    std::map<std::string, std::string> modes;
    ProgramRun list = run_program({"dpkg-deb", "-c", deb_path(arch, package)});
    EXPECT_EQ(list.status, 0) << list.err;
    for (const std::string& line : lines_of(list.out)) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        modes[path.substr(1)] = mode + " " + owner;
    }
    return modes;
}

// The package's files (not its directories).
std::vector<std::string> files_of(const Arch& arch, const std::string& package) {
    std::vector<std::string> files;
    for (const auto& [path, mode] : contents_of(arch, package)) {
        if (mode[0] != 'd') files.push_back(path);
    }
    return files;
}

void expect_modes(const std::map<std::string, std::string>& modes, const std::map<std::string, std::string>& expected) {
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(modes.count(path) ? modes.at(path) : "missing", mode) << path;
    }
    // Nothing of the tests, the test bed or the build tree is shipped.
    for (const auto& [path, mode] : modes) {
        EXPECT_THAT(path, testing::Not(testing::AnyOf(HasSubstr("test"), HasSubstr("tb_"), HasSubstr("/build/"))));
    }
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

// A field of /proc/PID/status, without its name and the tab after it.
std::string status_field(pid_t pid, const std::string& name) {
    for (const std::string& line : lines_of(read_whole_file("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
    }
    return "";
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
    for (const char* dep : {"adduser", "libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1 (>= ", "libssl3 (>= "}) {
        EXPECT_THAT(depends, HasSubstr(dep));
    }
    EXPECT_THAT(field(arch, "Pre-Depends"), HasSubstr("init-system-helpers (>= "));
    EXPECT_EQ(field(arch, "Recommends"), "kmod");
    // The library's package does not need the programs', nor they it.
    EXPECT_THAT(depends, testing::Not(HasSubstr(kDevPackage)));
}

// A static archive and headers: nothing to depend on, and it takes over
// the files of the one package that carried them (Debian policy 7.6).
TEST_P(Package, DevControlFields) {
    const Arch& arch = GetParam();
    EXPECT_EQ(field(arch, "Package", kDevPackage), kDevPackage);
    EXPECT_EQ(field(arch, "Version", kDevPackage), kVersion);
    EXPECT_EQ(field(arch, "Architecture", kDevPackage), arch.deb);
    EXPECT_EQ(field(arch, "Section", kDevPackage), "libdevel");
    EXPECT_EQ(field(arch, "Priority", kDevPackage), "optional");
    EXPECT_EQ(field(arch, "Depends", kDevPackage), "");
    EXPECT_EQ(field(arch, "Pre-Depends", kDevPackage), "");
    const std::string takes_over = kPackage + " (<< " + SPLIT_VERSION_DEB + ")";
    EXPECT_EQ(field(arch, "Replaces", kDevPackage), takes_over);
    EXPECT_EQ(field(arch, "Breaks", kDevPackage), takes_over);
    ProgramRun older = run_program({"dpkg", "--compare-versions", kOnePackageVersion, "lt", SPLIT_VERSION_DEB});
    EXPECT_EQ(older.status, 0) << "the one-package version is covered";
    ProgramRun newer = run_program({"dpkg", "--compare-versions", kVersion, "ge", SPLIT_VERSION_DEB});
    EXPECT_EQ(newer.status, 0) << "this version is not";
    EXPECT_THAT(field(arch, "Description", kDevPackage), HasSubstr("support library"));
}

TEST_P(Package, Contents) {
    const Arch& arch = GetParam();
    std::map<std::string, std::string> modes = contents_of(arch, kPackage);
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
        {"/lib/udev/rules.d/60-evtunnel-hostfeed.rules", "-rw-r--r-- root/root"},
        {"/lib/tmpfiles.d/evtunnel-hostfeed.conf", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/copyright", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/changelog.Debian.gz", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/NEWS.Debian.gz", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/README.md", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/integrator.md", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/secure-link.md", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/host.md", "-rw-r--r-- root/root"},
        {"/usr/share/doc/evtunnel-hostfeed/protocol.md", "-rw-r--r-- root/root"},
        {"/usr/share/man/man8/evtunnel.8.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man8/hostfeed.8.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man8/boxctl.8.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man8/hostfeed-gadget.8.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man5/evtunnel-hostfeed-settings.5.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man5/evtunnel-hostfeed-keys.5.gz", "-rw-r--r-- root/root"},
    };
    expect_modes(modes, expected);
    // The library, its headers, CMake and pkg-config files are the -dev
    // package's alone.
    for (const auto& [path, mode] : modes) {
        EXPECT_THAT(path, testing::Not(testing::AnyOf(testing::StartsWith("/usr/include"), HasSubstr("/cmake"),
                                                      HasSubstr("pkgconfig"), testing::EndsWith(".a"))));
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

TEST_P(Package, DevContents) {
    const Arch& arch = GetParam();
    const std::string lib = std::string("/usr/lib/") + arch.triplet;
    const std::string doc = "/usr/share/doc/" + kDevPackage;
    std::map<std::string, std::string> modes = contents_of(arch, kDevPackage);
    expect_modes(modes, {
                            {lib + "/libevtunnel-hostfeed-support.a", "-rw-r--r-- root/root"},
                            {lib + "/pkgconfig/evtunnel-hostfeed-support.pc", "-rw-r--r-- root/root"},
                            {lib + "/cmake/evtunnel-hostfeed/evtunnel-hostfeed-config.cmake", "-rw-r--r-- root/root"},
                            {lib + "/cmake/evtunnel-hostfeed/evtunnel-hostfeed-targets.cmake", "-rw-r--r-- root/root"},
                            {"/usr/include/evtunnel-hostfeed/log.h", "-rw-r--r-- root/root"},
                            {"/usr/include/evtunnel-hostfeed/ctlfile.h", "-rw-r--r-- root/root"},
                            {doc + "/copyright", "-rw-r--r-- root/root"},
                            {doc + "/changelog.Debian.gz", "-rw-r--r-- root/root"},
                        });
    // Only the library: no program, unit, script, setting or manual page,
    // and no file that the programs' package carries too.
    std::vector<std::string> runtime = files_of(arch, kPackage);
    for (const std::string& path : files_of(arch, kDevPackage)) {
        EXPECT_TRUE(path.starts_with("/usr/include/evtunnel-hostfeed/") || path.starts_with(lib + "/") ||
                    path.starts_with(doc + "/"))
            << path;
        EXPECT_THAT(runtime, testing::Not(testing::Contains(path)));
    }
    fs::path dir = fs::path("/tmp/unpacked-dev") / arch.deb;
    unpack(arch, dir, kDevPackage);
    for (const char* script : {"preinst", "postinst", "prerm", "postrm", "conffiles"}) {
        EXPECT_FALSE(fs::exists(dir / "DEBIAN" / script)) << script;
    }
    // The library is the target's.
    ProgramRun members = run_program({"readelf", "-h", dir / (lib.substr(1) + "/libevtunnel-hostfeed-support.a")});
    ASSERT_EQ(members.status, 0) << members.err;
    EXPECT_THAT(members.out, HasSubstr(arch.elf_class == ELFCLASS64 ? "ELF64" : "ELF32"));
    EXPECT_THAT(members.out, HasSubstr(arch.machine == EM_ARM ? "ARM" : "X86-64"));
}

// Every program has its page and every page renders without a warning
// (man --warnings passes groff's -ww), with the sections an
// administrator looks for.
TEST_P(Package, ManualPages) {
    const Arch& arch = GetParam();
    fs::path dir = fs::path("/tmp/unpacked-man") / arch.deb;
    unpack(arch, dir);
    std::vector<fs::path> pages;
    for (const std::string& path : files_of(arch, kPackage)) {
        if (path.starts_with("/usr/share/man/")) pages.push_back(dir / path.substr(1));
    }
    EXPECT_EQ(pages.size(), 6u);
    for (const char* program : {"evtunnel", "hostfeed", "boxctl", "hostfeed-gadget"}) {
        EXPECT_TRUE(fs::exists(dir / "usr/share/man/man8" / (std::string(program) + ".8.gz"))) << program;
    }
    for (const auto& entry : fs::directory_iterator(dir / "usr/sbin")) {
        EXPECT_TRUE(fs::exists(dir / "usr/share/man/man8" / (entry.path().filename().string() + ".8.gz")))
            << entry.path() << " has no manual page";
    }
    for (const fs::path& page : pages) {
        SCOPED_TRACE(page.string());
        // Compressed as Debian wants: gzip, no name or time stamp (-n).
        std::string bytes = read_whole_file(page);
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(bytes[3] & 0x08, 0) << "a file name is stored";
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "a time stamp is stored";
        for (const char* width : {"80", "60"}) {
            ProgramRun shown = run_program({"man", "--warnings", "-l", page.string()},
                                           {std::string("MANWIDTH=") + width, "LC_ALL=C.UTF-8"});
            EXPECT_EQ(shown.status, 0) << shown.err;
            // groff's and man's messages are all on standard error.
            EXPECT_EQ(shown.err, "") << "width " << width;
            for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"}) {
                EXPECT_THAT(shown.out, testing::ContainsRegex(std::string("(^|\n)") + heading + "\n")) << heading;
            }
            if (page.string().ends_with(".8.gz")) {
                for (const char* heading : {"FILES", "EXIT STATUS"}) {
                    EXPECT_THAT(shown.out, testing::ContainsRegex(std::string("(^|\n)") + heading + "\n")) << heading;
                }
            }
        }
    }
}

// boxctl(8) has every command the tool's own usage lists, each with an
// example.
TEST(ManualPage, BoxctlShowsEveryCommand) {
    fs::path dir = fs::path("/tmp/unpacked-man") / kAmd64.deb;
    unpack(kAmd64, dir);
    ProgramRun help = run_program({dir / "usr/sbin/boxctl", "help"});
    ASSERT_EQ(help.status, 0) << help.err;
    ProgramRun page = run_program({"man", "-l", dir / "usr/share/man/man8/boxctl.8.gz"},
                                  {"MANWIDTH=200", "LC_ALL=C.UTF-8"});
    ASSERT_EQ(page.status, 0) << page.err;
    std::regex command(R"(^  ((key )?[a-z]+)( (partner|port|block|filtering|link)\b)?)");
    int commands = 0;
    for (const std::string& line : lines_of(help.out)) {
        std::smatch m;
        if (!std::regex_search(line, m, command)) continue;
        ++commands;
        const std::string words = m[1].str() + m[3].str();
        EXPECT_THAT(page.out, testing::ContainsRegex("\n +boxctl " + words + "( |\n)")) << "no example of " << words;
    }
    EXPECT_EQ(commands, 14) << help.out;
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

// Neither package has an error or a warning; the one package had two
// warnings before (no-manual-page, initial-upload-closes-no-bugs), so
// any warning now is a new one.
TEST_P(Package, LintianFindsNoErrorNorWarning) {
    for (const std::string& package : {kPackage, kDevPackage}) {
        SCOPED_TRACE(package);
        ProgramRun run = run_program(
            {"lintian", "--fail-on", "error,warning", "--display-level", ">=warning", deb_path(GetParam(), package)});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, testing::Not(testing::ContainsRegex("(^|\n)[EW]: "))) << run.out;
    }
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
        mount_root();
        if (HasFatalFailure()) return;
        ProgramRun install = in_root({"dpkg", "-i", "/tmp/package.deb"});
        ASSERT_EQ(install.status, 0) << install.out << install.err;
    }

    // The root with both native packages in its /tmp, nothing installed.
    void mount_root() {
        ASSERT_TRUE(fs::exists(deb_path(kAmd64))) << deb_path(kAmd64) << ": run scripts/package.sh first";
        ASSERT_TRUE(fs::exists(deb_path(kAmd64, kDevPackage))) << deb_path(kAmd64, kDevPackage);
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
        fs::copy_file(deb_path(kAmd64, kDevPackage), root_ / "tmp/dev.deb");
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
    std::string id_in_root(const char* option, const char* user);
    void expect_users_and_log_folders();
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
    // A fresh install links only with a key.
    EXPECT_THAT(show.out, HasSubstr("link: secure only\n"));
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("port: 5000"));
    EXPECT_EQ(read_whole_file(root_ / "tmp/.vhid_port"), "5000\n");

    for (const char* program : {"evtunnel", "hostfeed"}) {
        SCOPED_TRACE(program);
        pid_t pid = start_in_root({std::string("/usr/sbin/") + program});
        ASSERT_GT(pid, 0);
        std::string banner = std::string(program) + (std::string(program) == "evtunnel" ? "(Decoder)" : "(Encoder)");
        EXPECT_TRUE(wait_for_log(root_ / "var/log" / (std::string(program) + ".log"), banner));
        // Started by root, the forwarder runs as its own user once its key
        // is read (the feeder, once its gadgets are there: none here; the
        // real-kernel board checks it).
        if (std::string(program) == "evtunnel") {
            EXPECT_TRUE(wait_for_log(root_ / "var/log/evtunnel.log", "running as user evtunnel"));
            // Real, effective, saved and file system ids all the user's.
            const std::string uid = id_in_root("-u", program);
            EXPECT_EQ(status_field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        }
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

// The users, their groups and the log folders the package makes, as they
// are after an install and still after an upgrade (the same ids).
std::string ThrowawayRoot::id_in_root(const char* option, const char* user) {
    ProgramRun id = in_root({"id", option, user});
    return id.status == 0 ? id.out.substr(0, id.out.find('\n')) : "";
}

void ThrowawayRoot::expect_users_and_log_folders() {
    for (const char* user : {"evtunnel", "hostfeed"}) {
        SCOPED_TRACE(user);
        ProgramRun entry = in_root({"getent", "passwd", user});
        ASSERT_EQ(entry.status, 0) << "no user " << user;
        EXPECT_THAT(entry.out, testing::EndsWith(":/nonexistent:/usr/sbin/nologin\n"));
        EXPECT_LT(std::stoi(id_in_root("-u", user)), 1000) << "a system user";
        EXPECT_EQ(id_in_root("-gn", user), "evtunnel-hostfeed");
        struct stat st {};
        const fs::path folder = root_ / "var/log" / user;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02750u);
        EXPECT_EQ(std::to_string(st.st_uid), id_in_root("-u", user));
        EXPECT_EQ(fs::read_symlink(root_ / "var/log" / (std::string(user) + ".log")),
                  fs::path(user) / (std::string(user) + ".log"));
    }
    auto groups_of = [&](const char* user) {
        std::istringstream names(id_in_root("-Gn", user));
        std::set<std::string> groups;
        for (std::string name; names >> name;) groups.insert(name);
        return groups;
    };
    EXPECT_EQ(groups_of("evtunnel"), (std::set<std::string>{"evtunnel-hostfeed", "input"}));
    EXPECT_EQ(groups_of("hostfeed"), (std::set<std::string>{"evtunnel-hostfeed", "hidgadget"}));
}

TEST_F(ThrowawayRoot, UsersGroupsAndLogFoldersMadeAndKeptOnUpgrade) {
    expect_users_and_log_folders();
    if (HasFatalFailure()) return;
    const std::string evtunnel_uid = id_in_root("-u", "evtunnel");
    const std::string hostfeed_uid = id_in_root("-u", "hostfeed");
    std::ofstream(root_ / "var/log/evtunnel/evtunnel.log") << "kept\n";
    ProgramRun upgrade = in_root({"dpkg", "-i", "/tmp/package.deb"});
    ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
    expect_users_and_log_folders();
    EXPECT_EQ(id_in_root("-u", "evtunnel"), evtunnel_uid);
    EXPECT_EQ(id_in_root("-u", "hostfeed"), hostfeed_uid);
    EXPECT_EQ(read_whole_file(root_ / "var/log/evtunnel.log"), "kept\n");
}

// Both daemons' units sandboxed to an exposure of 2.5 or less, as
// systemd-analyze rates the installed units.
TEST_F(ThrowawayRoot, DaemonUnitsExposeAtMostTwoAndAHalf) {
    for (const char* unit : {"evtunnel.service", "hostfeed.service"}) {
        SCOPED_TRACE(unit);
        ProgramRun rated = in_root({"systemd-analyze", "security", "--offline=true",
                                    std::string("/lib/systemd/system/") + unit});
        std::smatch level;
        const std::string text = rated.out;
        ASSERT_TRUE(std::regex_search(text, level, std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
            << rated.out << rated.err;
        EXPECT_LE(std::stod(level[1].str()), 2.5) << rated.out;
        EXPECT_THAT(rated.err, testing::Not(HasSubstr("Unknown"))) << rated.err;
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
                             "etc/rc0.d/K01evtunnel", "etc/evtunnel-hostfeed", "var/log/evtunnel",
                             "var/log/hostfeed"}) {
        EXPECT_FALSE(fs::exists(root_ / path)) << path;
    }
    for (const char* link : {"var/log/evtunnel.log", "var/log/hostfeed.log"}) {
        EXPECT_FALSE(fs::is_symlink(root_ / link)) << link;
    }
    // The system users stay (files they own may outlive the package).
    EXPECT_NE(id_in_root("-u", "evtunnel"), "");
    EXPECT_NE(id_in_root("-u", "hostfeed"), "");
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

// Under systemd, removing the package stops every unit it ships, the
// settings unit too (a oneshot that remains "active (exited)" otherwise).
// deb-systemd-invoke and systemctl are stubs that record their arguments.
TEST_F(ThrowawayRoot, RemoveStopsEveryUnit) {
    fs::create_directories(root_ / "run/systemd/system");
    for (const char* tool : {"usr/bin/deb-systemd-invoke", "usr/bin/systemctl"}) {
        fs::remove(root_ / tool);
        std::ofstream(root_ / tool) << "#!/bin/sh\necho \"${0##*/} $*\" >> /tmp/systemd-calls\n";
        fs::permissions(root_ / tool, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ProgramRun purge = in_root({"dpkg", "--purge", kPackage});
    ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
    std::vector<std::string> stops;
    for (const std::string& call : lines_of(read_whole_file(root_ / "tmp/systemd-calls"))) {
        if (call.starts_with("deb-systemd-invoke stop ")) stops.push_back(call);
    }
    ASSERT_EQ(stops.size(), 1u) << read_whole_file(root_ / "tmp/systemd-calls");
    int units = 0;
    for (const std::string& path : files_of(kAmd64, kPackage)) {
        if (!path.starts_with("/lib/systemd/system/")) continue;
        ++units;
        const std::string unit = fs::path(path).filename().string();
        EXPECT_THAT(stops[0] + " ", HasSubstr(" " + unit + " ")) << unit << " is not stopped";
    }
    EXPECT_EQ(units, 4);
    // hostfeed (which lets go of what it holds) before its gadget.
    EXPECT_LT(stops[0].find(" hostfeed.service"), stops[0].find(" hostfeed-gadget.service"));
}

// Removing (not purging) masks the units, so nothing starts a unit whose
// program is gone; installing again lifts those masks, so the units can
// be enabled again.
TEST_F(ThrowawayRoot, ReinstallAfterRemoveLiftsTheMasks) {
    auto masked = [&] {
        std::vector<std::string> units;
        for (const std::string& path : files_of(kAmd64, kPackage)) {
            if (!path.starts_with("/lib/systemd/system/")) continue;
            const fs::path mask = root_ / "etc/systemd/system" / fs::path(path).filename();
            std::error_code error;
            if (fs::read_symlink(mask, error) == "/dev/null") units.push_back(mask.filename().string());
        }
        return units;
    };
    ProgramRun remove = in_root({"dpkg", "-r", kPackage});
    ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
    EXPECT_EQ(masked().size(), 4u);
    ProgramRun install = in_root({"dpkg", "-i", "/tmp/package.deb"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_THAT(masked(), testing::IsEmpty());
}

// A root with nothing of this project installed yet.
class EmptyThrowawayRoot : public ThrowawayRoot {
protected:
    void SetUp() override { mount_root(); }
};

// The one package that carried the programs and the library (up to
// 1.0.0-1) upgrades to the two. The old package is a stand-in built here
// with dpkg-deb: the old name and version, carrying the programs and every
// file that moved to the -dev package, which is what the upgrade has to
// hand over.
class OnePackageThrowawayRoot : public EmptyThrowawayRoot {
protected:
    // Builds the stand-in and installs it in the root.
    void install_one_package() {
        const fs::path old_tree = base_ / "old";
    // The programs too, or dpkg would take the old package for gone once
    // the -dev package has taken its last files.
    ASSERT_EQ(run_program({"dpkg-deb", "-x", deb_path(kAmd64), old_tree}).status, 0);
    fs::remove(old_tree / "usr/share/doc" / kPackage / "NEWS.Debian.gz");
    ASSERT_EQ(run_program({"dpkg-deb", "-x", deb_path(kAmd64, kDevPackage), old_tree}).status, 0);
    fs::remove_all(old_tree / "usr/share/doc" / kDevPackage);
    fs::create_directories(old_tree / "DEBIAN");
    std::ofstream(old_tree / "DEBIAN/control") << "Package: " << kPackage << "\nVersion: " << kOnePackageVersion
                                                << "\nArchitecture: amd64\nMaintainer: test <test@example.org>\n"
                                                   "Description: the one package, programs and library\n";
    ProgramRun built = run_program({"dpkg-deb", "--root-owner-group", "--build", old_tree, root_ / "tmp/old.deb"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ProgramRun old = in_root({"dpkg", "-i", "/tmp/old.deb"});
    ASSERT_EQ(old.status, 0) << old.out << old.err;
    }
    // The -dev package first, as apt may order it (with --auto-deconfigure,
    // as apt calls dpkg): its files are still the old package's then.
    ProgramRun upgrade() { return in_root({"dpkg", "--auto-deconfigure", "-i", "/tmp/dev.deb", "/tmp/package.deb"}); }
};

TEST_F(OnePackageThrowawayRoot, UpgradeFromTheOnePackage) {
    install_one_package();
    if (HasFatalFailure()) return;
    const std::string archive = "/usr/lib/x86_64-linux-gnu/libevtunnel-hostfeed-support.a";
    ASSERT_THAT(in_root({"dpkg", "-S", archive}).out, testing::StartsWith(kPackage + ":"));
    // The old version ran as root and logged in /var/log itself.
    std::ofstream(root_ / "var/log/hostfeed.log") << "old log\n";
    std::ofstream(root_ / "var/log/hostfeed.log.0.gz") << "old generation\n";

    ProgramRun upgraded = upgrade();
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    // Moved into the folder the user hostfeed owns, the old path a link.
    EXPECT_EQ(read_whole_file(root_ / "var/log/hostfeed/hostfeed.log"), "old log\n");
    EXPECT_EQ(read_whole_file(root_ / "var/log/hostfeed/hostfeed.log.0.gz"), "old generation\n");
    EXPECT_TRUE(fs::is_symlink(root_ / "var/log/hostfeed.log"));
    EXPECT_FALSE(fs::exists(root_ / "var/log/hostfeed.log.0.gz"));
    struct stat moved {};
    ASSERT_EQ(stat((root_ / "var/log/hostfeed/hostfeed.log").c_str(), &moved), 0);
    EXPECT_EQ(std::to_string(moved.st_uid), id_in_root("-u", "hostfeed"));
    for (const std::string& package : {kPackage, kDevPackage}) {
        ProgramRun status = in_root({"dpkg-query", "-W", "-f", "${Status} ${Version}", package});
        EXPECT_EQ(status.out, "install ok installed " + kVersion) << package;
    }
    EXPECT_EQ(in_root({"dpkg", "--audit"}).out, "");
    for (const std::string& path : files_of(kAmd64, kDevPackage)) {
        EXPECT_TRUE(fs::exists(root_ / path.substr(1))) << path;
        ProgramRun owner = in_root({"dpkg", "-S", path});
        EXPECT_EQ(owner.out, kDevPackage + ": " + path + "\n") << path;
    }
    EXPECT_EQ(in_root({"boxctl", "set", "port", "5000"}).status, 0);
    // The box had no key and linked plain: it still does, and says why.
    EXPECT_THAT(upgraded.out, HasSubstr("this box has no pairing key; link=plain kept"));
    EXPECT_THAT(in_root({"boxctl", "show"}).out, HasSubstr("link: plain without a key"));
    struct stat kept {};
    ASSERT_EQ(stat((root_ / "etc/evtunnel-hostfeed/settings").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    EXPECT_THAT(read_whole_file(root_ / "etc/evtunnel-hostfeed/settings"), HasSubstr("port=5000\nlink=plain\n"));
    EXPECT_TRUE(fs::exists(root_ / "usr/share/doc/evtunnel-hostfeed/NEWS.Debian.gz"));
}

// A box that was paired (a key file) stays secure only: no opt-in.
TEST_F(OnePackageThrowawayRoot, UpgradeOfAPairedBoxAddsNoPlainOptIn) {
    install_one_package();
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "etc/evtunnel-hostfeed");
    std::ofstream(root_ / "etc/evtunnel-hostfeed/desk.key") << std::string(64, 'e') << "\n";
    ProgramRun upgraded = upgrade();
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_THAT(upgraded.out, testing::Not(HasSubstr("link=plain")));
    EXPECT_FALSE(fs::exists(root_ / "etc/evtunnel-hostfeed/settings"));
}

// The -dev package alone (it needs nothing of the programs'): a box
// manager of one's own, built with the installed CMake package and with
// pkg-config, reads a control file through the library.
TEST_F(EmptyThrowawayRoot, ConsumerBuildsAgainstTheInstalledLibrary) {
    ProgramRun install = in_root({"dpkg", "-i", "/tmp/dev.deb"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_NE(in_root({"dpkg-query", "-W", "-f", "${Status}", kPackage}).out, "install ok installed");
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
    unpack(kArmhf, dir, kDevPackage);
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
