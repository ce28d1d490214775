// A gadget taken down and made again while the feeder runs (a set-up run
// again, a box manager rebuilding it, a driver reload): the descriptors
// opened on the old functions refuse for good, so the feeder opens the new
// nodes and the new host device gets what is held now; and the gadget
// descriptors never reach a program the feeder starts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {

const Bytes kKeyboardZero(8, 0);

// The functions are removed, then made anew; `meanwhile` runs between.
template <typename Meanwhile>
void remake_gadgets(Feeder& feeder, Meanwhile meanwhile) {
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(feeder.devices().set_gadget_present(gadget, false));
    meanwhile();
    for (int gadget : {0, 1, 2}) ASSERT_TRUE(feeder.devices().set_gadget_present(gadget, true));
}

class FeederRebuiltGadget : public FeederWithForwarder {};

TEST_F(FeederRebuiltGadget, TheNewFunctionsGetWhatIsHeldNowAndLaterTyping) {
    Feeder* feeder = feeder_.get();
    Forwarder& forwarder = *forwarder_;
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    forwarder.send_frame(MSG_MOUSE, {0x01});
    forwarder.send_frame(MSG_CONSUMER, {0xE9, 0x00});
    ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);
    ASSERT_EQ(feeder->devices().take_reports(1, 1, Millis(2000)).size(), 1u);
    ASSERT_EQ(feeder->devices().take_reports(2, 1, Millis(2000)).size(), 1u);

    remake_gadgets(*feeder, [&] {
        // Typed while the gadget is gone: a tap, then Shift held; the
        // button let go and another held; Mute instead of Volume Up.
        for (Bytes keys : {Bytes{}, Bytes{0x06}, Bytes{}, Bytes{0xE1}}) forwarder.send_frame(MSG_KEYBOARD, keys);
        forwarder.send_frame(MSG_MOUSE, {0x00, 4, 0});
        forwarder.send_frame(MSG_MOUSE, {0x02});
        forwarder.send_frame(MSG_CONSUMER, {0xE2, 0x00});
        EXPECT_TRUE(feeder->wait_log("fail to write keyboard hid_data", Millis(2000)));
        EXPECT_TRUE(feeder->wait_log("fail to write consumer data", Millis(2000)));
    });

    // What is held now reaches the new functions, not the typing done
    // while they were gone.
    auto keys = feeder->devices().take_reports(0, 1, Millis(4000));
    ASSERT_EQ(bytes_of(keys), (std::vector<Bytes>{{0x02, 0, 0, 0, 0, 0, 0, 0}})) << feeder->log();
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(1, 1, Millis(2000))), (std::vector<Bytes>{{0x02, 4, 0, 0, 0}}))
        << "the button held now, with the motion";
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(2, 1, Millis(2000))),
              (std::vector<Bytes>{{1, 0xE2, 0, 0, 0, 0, 0}}));
    EXPECT_TRUE(feeder->wait_log("opened again", Millis(1000)));

    // Typing goes on as before.
    forwarder.send_frame(MSG_KEYBOARD, {0x07});
    forwarder.send_frame(MSG_KEYBOARD, {});
    forwarder.send_frame(MSG_MOUSE, {0x00, 3, 0xFD});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(0, 2, Millis(2000))),
              (std::vector<Bytes>{{0, 0, 0x07, 0, 0, 0, 0, 0}, kKeyboardZero}));
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(1, 1, Millis(2000))),
              (std::vector<Bytes>{{0x00, 3, 0xFD, 0, 0}}));
    EXPECT_FALSE(forwarder.closed_by_feeder());
}

// Nothing is held and nothing is typed while the gadget is made anew: the
// new functions are opened all the same, and the first key after reaches
// them at once. The host's lock lights are read from the new keyboard.
TEST_F(FeederRebuiltGadget, AQuietRebuildIsNoticedBeforeTheNextKey) {
    Feeder* feeder = feeder_.get();
    Forwarder& forwarder = *forwarder_;
    remake_gadgets(*feeder, [] {});
    ASSERT_TRUE(feeder->wait_log("/dev/hidg0 opened again", Millis(3000)));
    ASSERT_TRUE(wait_until([&] { return feeder->devices().gadget_openers(1) == 1; }, Millis(2000)));
    forwarder.send_frame(MSG_KEYBOARD, {0x04});
    EXPECT_EQ(bytes_of(feeder->devices().take_reports(0, 1, Millis(1000))),
              (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(count_of(feeder->log(), "fail to write"), 0u) << "nothing written to the old functions";
    ASSERT_TRUE(feeder->devices().host_output(0, {0x02}));
    EXPECT_TRUE(feeder->wait_log("recv report from KEYBOARD : 02", Millis(2000)));
}

// The flags of every descriptor of the feeder open on a gadget node, read
// inside its box: one octal number a line.
std::vector<long> gadget_descriptor_flags(Feeder& feeder) {
    std::string out;
    feeder.box().run("for p in $(grep -lx hostfeed /proc/[0-9]*/comm); do d=${p%/comm}; "
                     "for f in $d/fd/*; do case $(readlink $f) in *hidg*) "
                     "sed -n 's/^flags:[[:space:]]*//p' $d/fdinfo/${f##*/};; esac; done; done",
                     &out);
    std::vector<long> flags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) flags.push_back(std::strtol(line.c_str(), nullptr, 8));
    return flags;
}

// The log rotation starts gzip: a gadget descriptor it inherited would
// keep the old functions' nodes open past a rebuild. However a node was
// opened (there at start, after the start pause, made anew), it is closed
// on exec.
TEST(FeederGadgetDescriptors, AreClosedOnExecHoweverOpened) {
    for (bool present_at_start : {false, true}) {
        SCOPED_TRACE(present_at_start);
        Feeder::Options options;
        options.gadgets_present = present_at_start;
        auto feeder = Feeder::start(options);
        ASSERT_TRUE(feeder);
        if (!present_at_start) {
            ASSERT_TRUE(feeder->wait_log("fail to open /dev/hidg0", Millis(8000)));
            for (int gadget : {0, 1, 2}) ASSERT_TRUE(feeder->devices().set_gadget_present(gadget, true));
        }
        ASSERT_TRUE(feeder->wait_listening(Feeder::kPort, Millis(9000)));
        std::vector<long> flags = gadget_descriptor_flags(*feeder);
        EXPECT_EQ(flags.size(), 3u);
        for (long f : flags) EXPECT_NE(f & O_CLOEXEC, 0) << "opened at start: " << std::oct << f;
        remake_gadgets(*feeder, [] {});
        ASSERT_TRUE(feeder->wait_log("/dev/hidg2 opened again", Millis(3000)));
        flags = gadget_descriptor_flags(*feeder);
        EXPECT_EQ(flags.size(), 3u);
        for (long f : flags) EXPECT_NE(f & O_CLOEXEC, 0) << "opened again: " << std::oct << f;
    }
}

}  // namespace
