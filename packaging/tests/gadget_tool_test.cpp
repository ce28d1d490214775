// hostfeed-gadget, the USB gadget set-up, in the test's private mount
// namespace: /sys is an empty tmpfs there, filled by each test with what a
// board would show (or not). modprobe and mount are stand-ins that only
// record their calls, so no module is ever loaded and no configfs mounted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gadget.h"
#include "isolation.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ProgramRun;
using testsupport::read_whole_file;

const fs::path kGadget = "/sys/kernel/config/usb_gadget/hostfeed";
const char* kStubCalls = "/tmp/stub_calls";

ProgramRun gadget_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {GADGET_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program(argv, {std::string("PATH=/tmp/stubs:") + std::getenv("PATH")});
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

class GadgetTool : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << "tests need root";
        fs::create_directories("/tmp/stubs");
        for (const char* stub : {"modprobe", "mount"}) {
            fs::path path = fs::path("/tmp/stubs") / stub;
            write_text(path, std::string("#!/bin/sh\necho \"") + stub + " $*\" >> " + kStubCalls + "\nexit 1\n");
            fs::permissions(path, fs::perms::owner_all);
        }
        unlink(kStubCalls);
    }
    void TearDown() override { umount("/sys"); }

    // A board whose kernel has the gadget configfs, with these controllers.
    static void board_with(const std::vector<std::string>& controllers) {
        fs::create_directories("/sys/kernel/config/usb_gadget");
        fs::create_directories("/sys/class/udc");
        for (const std::string& c : controllers) fs::create_directories("/sys/class/udc/" + c);
    }
};

struct ArgsCase {
    std::vector<std::string> args;
    int status;
    const char* err_has;
};

TEST_F(GadgetTool, RefusesBadArguments) {
    const ArgsCase cases[] = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "usage:"},
        {{"setup", "udc.0", "udc.1"}, 2, "usage:"},
        {{"remove", "udc.0"}, 2, "usage:"},
        {{"status", "now"}, 2, "usage:"},
        {{"setup", "../udc.0"}, 2, "bad controller name"},
        {{"setup", "a/b"}, 2, "bad controller name"},
        {{"setup", ".."}, 2, "bad controller name"},
        {{"setup", "-x"}, 2, "bad controller name"},
    };
    board_with({"udc.0"});
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProgramRun run = gadget_tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.err, HasSubstr(c.err_has));
        EXPECT_FALSE(fs::exists(kGadget));
    }
    ProgramRun help = gadget_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage:"));
}

TEST_F(GadgetTool, RefusesWithoutConfigfs) {
    // Without any configfs, then with an empty, unmounted /sys/kernel/config.
    for (bool config_dir : {false, true}) {
        SCOPED_TRACE(config_dir ? "empty /sys/kernel/config" : "no /sys/kernel/config");
        if (config_dir) fs::create_directories("/sys/kernel/config");
        fs::create_directories("/sys/class/udc/udc.0");
        unlink(kStubCalls);
        ProgramRun run = gadget_tool({"setup"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("no USB gadget configfs at /sys/kernel/config/usb_gadget"));
        std::string calls = read_whole_file(kStubCalls);
        EXPECT_THAT(calls, HasSubstr("modprobe libcomposite"));
        if (config_dir) {
            EXPECT_THAT(calls, HasSubstr("mount -t configfs none /sys/kernel/config"));
        } else {
            EXPECT_THAT(calls, testing::Not(HasSubstr("mount")));
        }
        EXPECT_FALSE(fs::exists(kGadget));
    }
    ProgramRun status = gadget_tool({"status"});
    EXPECT_EQ(status.status, 3);
    EXPECT_THAT(status.out, HasSubstr("not set up"));
    ProgramRun remove = gadget_tool({"remove"});
    EXPECT_EQ(remove.status, 0);
    EXPECT_THAT(remove.out, HasSubstr("no gadget to remove"));
}

TEST_F(GadgetTool, RefusesWithoutController) {
    board_with({});
    ProgramRun run = gadget_tool({"setup"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("no USB device controller in /sys/class/udc"));
    EXPECT_FALSE(fs::exists(kGadget));

    board_with({"musb-hdrc.0"});
    run = gadget_tool({"setup", "dummy_udc.0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("no USB device controller named dummy_udc.0"));
    EXPECT_THAT(run.err, HasSubstr("musb-hdrc.0"));
    EXPECT_FALSE(fs::exists(kGadget));
}

TEST_F(GadgetTool, BindsToFirstOrNamedController) {
    board_with({"dummy_udc.0", "musb-hdrc.1"});
    ProgramRun run = gadget_tool({"setup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_whole_file(kGadget / "UDC"), "dummy_udc.0\n");
    EXPECT_THAT(run.out, HasSubstr("bound to dummy_udc.0"));

    // Again: nothing to do. Asked for another controller: refused.
    run = gadget_tool({"setup"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("already set up, bound to dummy_udc.0"));
    run = gadget_tool({"setup", "musb-hdrc.1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("already bound to dummy_udc.0"));
    EXPECT_EQ(read_whole_file(kGadget / "UDC"), "dummy_udc.0\n");

    // Unbound (as after an interrupted run): bound to the one named.
    write_text(kGadget / "UDC", "\n");
    run = gadget_tool({"setup", "musb-hdrc.1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_whole_file(kGadget / "UDC"), "musb-hdrc.1\n");
    ProgramRun status = gadget_tool({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_THAT(status.out, HasSubstr("bound to musb-hdrc.1"));
}

TEST_F(GadgetTool, CompletesAHalfMadeGadget) {
    board_with({"udc.0"});
    fs::create_directories(kGadget / "functions/hid.keyboard");
    ProgramRun run = gadget_tool({"setup"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* link : {"configs/c.1/hid.keyboard", "configs/c.1/hid.mouse"}) {
        EXPECT_TRUE(fs::is_symlink(kGadget / link)) << link;
    }
    EXPECT_EQ(read_whole_file(kGadget / "UDC"), "udc.0\n");
}

// The fields a HID report descriptor lays out, as the host's parser sees
// them: enough of the item grammar for the two descriptors the tool writes.
struct Field {
    int report_id;        // 0: the descriptor has none
    bool output;          // Output item, else Input
    int bit_offset;
    int size;
    int count;
    bool constant;
    bool variable;
    bool relative;
    uint32_t usage_page;
    std::vector<uint32_t> usages;   // listed usages, or {min, max} for a range
    bool usage_range;
    int32_t logical_min;
    int32_t logical_max;
};

struct Layout {
    std::vector<Field> fields;
    std::map<int, int> input_bits;    // by report ID
    std::map<int, int> output_bits;
    bool report_ids = false;
    bool balanced = false;   // collections closed, nothing after the last
};

int32_t item_value(const std::string& d, size_t at, int size, bool is_signed) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(d[at + i])) << (8 * i);
    if (is_signed && size > 0 && size < 4 && (v >> (8 * size - 1)) & 1u) v |= ~0u << (8 * size);
    return static_cast<int32_t>(v);
}

Layout parse_descriptor(const std::string& d) {
    Layout layout;
    uint32_t page = 0;
    int32_t lmin = 0, lmax = 0;
    int size = 0, count = 0, depth = 0, report_id = 0;
    std::vector<uint32_t> usages;
    bool range = false;
    size_t i = 0;
    while (i < d.size()) {
        uint8_t prefix = static_cast<uint8_t>(d[i]);
        int bytes = (prefix & 3) == 3 ? 4 : (prefix & 3);
        int type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (i + 1 + bytes > d.size()) return layout;
        int32_t value = item_value(d, i + 1, bytes, type == 1 && (tag == 1 || tag == 2));
        uint32_t data = static_cast<uint32_t>(item_value(d, i + 1, bytes, false));
        i += 1 + bytes;
        if (type == 0) {
            if (tag == 8 || tag == 9) {
                bool out = tag == 9;
                int& bits = out ? layout.output_bits[report_id] : layout.input_bits[report_id];
                layout.fields.push_back({report_id, out, bits, size, count, (data & 1) != 0, (data & 2) != 0,
                                         (data & 4) != 0, page, usages, range, lmin, lmax});
                bits += size * count;
            } else if (tag == 10) {
                ++depth;
            } else if (tag == 12) {
                if (--depth < 0) return layout;
            }
            usages.clear();
            range = false;
        } else if (type == 1) {
            if (tag == 0) page = data;
            if (tag == 1) lmin = value;
            if (tag == 2) lmax = value;
            if (tag == 7) size = static_cast<int>(data);
            if (tag == 8) {
                layout.report_ids = true;
                report_id = static_cast<int>(data);
            }
            if (tag == 9) count = static_cast<int>(data);
        } else if (type == 2) {
            if (tag == 0) usages.push_back(data);
            if (tag == 1 || tag == 2) {
                usages.push_back(data);
                range = true;
            }
        }
    }
    layout.balanced = depth == 0;
    return layout;
}

// Appended piece by piece: GCC 12 gives a false -Wrestrict on
// "text" + std::to_string(n) when optimising.
std::string field_text(const Field& f) {
    std::string text;
    if (f.report_id != 0) {
        text += "id ";
        text += std::to_string(f.report_id);
        text += ' ';
    }
    text += f.output ? "out @" : "in @";
    text += std::to_string(f.bit_offset);
    text += ' ';
    text += std::to_string(f.count);
    text += 'x';
    text += std::to_string(f.size);
    if (f.constant) return text += " const";
    text += f.variable ? " var" : " array";
    text += f.relative ? " rel" : " abs";
    text += " page ";
    text += std::to_string(f.usage_page);
    text += f.usage_range ? " usages " : " usage ";
    for (size_t i = 0; i < f.usages.size(); ++i) {
        if (i > 0) text += f.usage_range ? "-" : ",";
        text += std::to_string(f.usages[i]);
    }
    text += " logical ";
    text += std::to_string(f.logical_min);
    text += "..";
    text += std::to_string(f.logical_max);
    return text;
}

std::vector<std::string> layout_text(const Layout& layout) {
    std::vector<std::string> lines;
    for (const Field& f : layout.fields) lines.push_back(field_text(f));
    return lines;
}

struct FunctionCase {
    const char* function;
    const char* protocol;
    const char* subclass;
    const char* report_length;
    std::map<int, int> input_bits;   // by report ID
    std::map<int, int> output_bits;
    std::vector<std::string> fields;
};

// Each function's descriptor lays out exactly the reports the feeder
// writes: the boot keyboard and the mouse without report IDs (boot
// protocol has none), the media and system keys as two reports told apart
// by their ID byte. The feeder's report lengths are taken from its own
// constants, so that the two cannot drift apart.
TEST_F(GadgetTool, FunctionsDescribeTheReportsTheFeederWrites) {
    const FunctionCase cases[] = {
        // Keyboard: byte 0 the modifier bits of usages 0xE0-0xE7, byte 1
        // reserved, bytes 2-7 key usages up to 0xFF (the forwarder sends up
        // to 0xFB); the lock lights in the output byte.
        {"hid.keyboard", "1\n", "1\n", "8\n", {{0, 8 * kKeyboardReportBytes}}, {{0, 8}},
         {"in @0 8x1 var abs page 7 usages 224-231 logical 0..1", "in @8 1x8 const",
          "out @0 5x1 var abs page 8 usages 1-5 logical 0..1", "out @5 1x3 const",
          "in @16 6x8 array abs page 7 usages 0-255 logical 0..255"}},
        // Mouse: buttons left, right, middle, side, extra in bits 0-4; X,
        // Y, wheel as signed bytes 1-3 (usages 0x30, 0x31, 0x38); the
        // horizontal wheel in byte 4 (Consumer AC Pan, 0x238).
        {"hid.mouse", "2\n", "1\n", "5\n", {{0, 8 * kMouseReportBytes}}, {},
         {"in @0 5x1 var abs page 9 usages 1-5 logical 0..1", "in @5 1x3 const",
          "in @8 3x8 var rel page 1 usage 48,49,56 logical -127..127",
          "in @32 1x8 var rel page 12 usage 568 logical -127..127"}},
        // Media: report 1 three Consumer usages of 16 bits (an array of
        // the keys held); report 2 the System Control bits Power Down,
        // Sleep and Wake Up (0x81-0x83).
        {"hid.media", "0\n", "0\n", "7\n", {{1, 8 * (kConsumerReportBytes - 1)}, {2, 8 * (kSystemReportBytes - 1)}},
         {},
         {"id 1 in @0 3x16 array abs page 12 usages 0-1023 logical 0..1023",
          "id 2 in @0 3x1 var abs page 1 usages 129-131 logical 0..1", "id 2 in @3 5x1 const"}},
    };
    board_with({"udc.0"});
    ASSERT_EQ(gadget_tool({"setup"}).status, 0);
    for (const FunctionCase& c : cases) {
        SCOPED_TRACE(c.function);
        const fs::path f = kGadget / "functions" / c.function;
        EXPECT_EQ(read_whole_file(f / "protocol"), c.protocol);
        EXPECT_EQ(read_whole_file(f / "subclass"), c.subclass);
        EXPECT_EQ(read_whole_file(f / "report_length"), c.report_length);
        Layout layout = parse_descriptor(read_whole_file(f / "report_desc"));
        EXPECT_TRUE(layout.balanced);
        EXPECT_EQ(layout.report_ids, c.input_bits.count(0) == 0);
        EXPECT_EQ(layout.input_bits, c.input_bits);
        EXPECT_EQ(layout.output_bits, c.output_bits);
        EXPECT_EQ(layout_text(layout), c.fields);
        EXPECT_TRUE(fs::is_symlink(kGadget / "configs/c.1" / c.function));
    }
    // Bus powered, remote wakeup.
    EXPECT_EQ(read_whole_file(kGadget / "configs/c.1/bmAttributes"), "0xa0\n");
}

}  // namespace
