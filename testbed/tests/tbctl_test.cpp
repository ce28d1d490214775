// The shell tool: the same boxes and devices from a script.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs a shell script with $TBCTL set; returns its output and exit status.
int run_script(const std::string& script, std::string* out) {
    // The script travels inside single quotes, so it must not contain one itself. The outer 2>&1
    // folds error output into the same pipe, which is why the assertions can print out as the
    // whole story.
    std::string command = "TBCTL='" TBCTL_PATH "' sh -c '" + script + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    out->clear();
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
    int status = pclose(p);
    // A shell ended by a signal gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Tbctl, BoxDevicesAndReportsFromTheShell) {
    std::string out;
    // Each nested shell strips one layer of escapes. \$TB_BOX must reach the inner sh unexpanded,
    // and the printf argument shrinks from \\\\001 to \\001 to \001, which printf turns into the
    // byte 01.
    int rc = run_script(R"($TBCTL box --name kb -- sh -c "
        set -e
        \$TBCTL plug kb 0 \"USB Keyboard\"
        \$TBCTL exec \$TB_BOX test -e /dev/input/event0
        \$TBCTL exec kb sh -c \"printf \\\"\\\\001\\\\002\\\" > /dev/hidg0\"
        \$TBCTL reports kb 0 1 5000
        \$TBCTL exec kb sh -c \"exit 4\" || echo status \$?
        cat \$(\$TBCTL path kb /proc/1/comm)
    ")",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(" 0102\n"), std::string::npos) << out;
    // The || keeps set -e from ending the script at the failing exec, and $? still holds its 4.
    EXPECT_NE(out.find("status 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tb_devserver\n"), std::string::npos) << out;
}

TEST(Tbctl, KeyStateOverrunAndGrabFromTheShell) {
    std::string out;
    // Events are type:code:value, so 1:42:1 presses key 42, 1:42:0 releases it and 0:0:0 is the
    // sync. After the overrun the held keys must be 30 and 48, without 42.
    int rc = run_script(R"($TBCTL box --name kb -- sh -c "
        set -e
        \$TBCTL plug kb 0 kbd
        \$TBCTL inject kb 0 1:42:1 0:0:0
        echo held; \$TBCTL keys kb 0
        \$TBCTL overrun kb 0 1:42:0 0:0:0 1:30:1 1:48:1 0:0:0
        echo after; \$TBCTL keys kb 0
        echo unread \$(\$TBCTL unread kb 0) grabbed \$(\$TBCTL grabbed kb 0)
        \$TBCTL refusegrab kb 0 1
        \$TBCTL unplug kb 0
        \$TBCTL keys kb 0 || echo gone
    ")",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("held\n42\nafter\n30\n48\nunread 0 grabbed 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("gone\n"), std::string::npos) << out;
}

TEST(Tbctl, PairAndLinkFromTheShell) {
    std::string out;
    int rc = run_script(R"($TBCTL pair -- sh -c "
        set -e
        \$TBCTL exec a ip -o -4 addr show dev veth0
        \$TBCTL cut a b
        \$TBCTL exec b ip link show dev veth0
        \$TBCTL restore \$TB_A \$TB_B
        \$TBCTL exec b ip link show dev veth0
    ")",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
    EXPECT_NE(out.find("NOARP"), std::string::npos) << "cut" << out;
    // The first and last match being the same place means NOARP was printed exactly once: by the
    // listing during the cut, not by the one after the restore. The check above rules out the case
    // of no match at all.
    EXPECT_EQ(out.find("NOARP"), out.rfind("NOARP")) << "restored" << out;
}

TEST(Tbctl, ExitStatusAndErrors) {
    std::string out;
    // Status 3 is the command's own, passed through; 1 reports an unknown box and 2 a call without
    // arguments.
    EXPECT_EQ(run_script("$TBCTL box -- sh -c \"exit 3\"", &out), 3) << out;
    EXPECT_EQ(run_script("$TBCTL plug nosuchbox 0 kbd", &out), 1) << out;
    EXPECT_EQ(run_script("$TBCTL", &out), 2) << out;
}

}  // namespace
