// Partner filtering with the real program: the switch, refusals, the
// partner notification on mailbox 6, and changes of the partner address.
#include <gtest/gtest.h>

#include <cstring>

#include "clock.h"
#include "feeder_box.h"
#include "frame_peer.h"
#include "log_reader.h"

using namespace testsupport;

namespace {


// These tests run the real feeder and steer its partner filter from outside, through the switch
// file and the partner address file in /tmp. Each waits for the feeder to log the new partner
// before it connects forwarders from different loopback addresses, because what happens to a
// connection depends on the filter in force at that time. The outcome is read from closed
// connections, log lines, reports at the fake devices and notifications on the mailbox, which are
// compared with the bytes built here.
std::string notification_for(const std::string& address) {
    std::string text(20, '\0');
    text[0] = 25;   // the command word, in the box's (little-endian) order
    // An address of more than 16 characters is cut, so the copy stays inside the 20 bytes.
    std::memcpy(text.data() + 4, address.data(), std::min<size_t>(address.size(), 16));
    return text;
}

void switch_filtering_on(Feeder& feeder, const std::string& switch_text, const std::string& partner) {
    // The address is written before the switch, so it is already in place when the feeder first
    // finds filtering on.
    feeder.box().write_file("/tmp/.partner_ip", partner + "\n");
    feeder.box().write_file("/tmp/.vhid_filtering_rx", switch_text);
}

TEST(FeederFilter, OnInAnyCaseAdmitsOnlyThePartnerForGood) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    // Mixed case, a trailing space and a CR LF line end must still be read as on.
    switch_filtering_on(*feeder, "oN \r\n", "127.0.0.1");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [] => [127.0.0.1]\n", Millis(2500)));
    EXPECT_NE(feeder->log().find("[DBG] hostfeed:"), std::string::npos);

    Forwarder stranger(feeder->box(), "127.0.0.7");
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.wait_closed(Millis(2000)));
    EXPECT_TRUE(feeder->wait_log("partner_ip does not match(127.0.0.1/127.0.0.7)\n", Millis(1000)));
    EXPECT_NE(feeder->log().find("[DBG] proc_vhid_client_connecting:"), std::string::npos);
    // A refused stranger must not cause a partner notification.
    EXPECT_TRUE(feeder->take_notifications().empty());

    Forwarder partner(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(partner.connected());
    ASSERT_TRUE(feeder->wait_log("connected from host 127.0.0.1", Millis(2000)));
    std::vector<Feeder::Notification> sent;
    // No frame has been sent yet, so the notification awaited here comes from the partner's
    // connecting alone.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (auto& n : feeder->take_notifications()) sent.push_back(n);
            return !sent.empty();
        },
        Millis(2000)));
    EXPECT_EQ(sent[0].text, notification_for("127.0.0.1"));
    partner.send_frame(MSG_KEYBOARD, {0x04});
    EXPECT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);

    // Nothing turns filtering off again.
    feeder->box().write_file("/tmp/.vhid_filtering_rx", "off\n");
    // Each pause gives the feeder time to notice the change to the file before the next step.
    std::this_thread::sleep_for(Millis(1500));
    feeder->box().remove_file("/tmp/.vhid_filtering_rx");
    std::this_thread::sleep_for(Millis(1500));
    Forwarder later(feeder->box(), "127.0.0.7");
    ASSERT_TRUE(later.connected());
    EXPECT_TRUE(later.wait_closed(Millis(2000)));
    // The first stranger already left this same line in the log, so a second one is waited for.
    EXPECT_TRUE(feeder->wait_log("partner_ip does not match(127.0.0.1/127.0.0.7)\n", Millis(1000), 2));
}

TEST(FeederFilter, PartnerIsNotifiedAtMostAboutOncePerSecond) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    switch_filtering_on(*feeder, "On", "127.0.0.1");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [] => [127.0.0.1]\n", Millis(2500)));
    // Watching starts before the partner connects, so that the notification sent on connecting is
    // caught too.
    MailboxWatcher watcher(feeder->box());
    Forwarder partner(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(partner.connected());

    // With one on connecting and then one about every 1.1 s, 3.6 s has room for four, near 0, 1.1,
    // 2.2 and 3.3 s. Three are accepted.
    int64_t end = monotonic_usec() + 3600000;
    int64_t next_frame = monotonic_usec() + 100000;
    while (monotonic_usec() < end) {
        if (monotonic_usec() >= next_frame) {
            partner.send_frame(MSG_MOUSE, {0, 1});
            // The next time is counted from the planned one and not from now, so a late frame does
            // not shift those after it.
            next_frame += 100000;
        }
        std::this_thread::sleep_for(Millis(2));
    }
    // On connecting, then with frames 100 ms apart one every 1.1 s (a late
    // frame under load can make a gap a little shorter, never below 1 s).
    std::vector<Feeder::Notification> sent = watcher.taken();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_LE(sent.size(), 4u);
    for (size_t i = 1; i < sent.size(); ++i) {
        int64_t gap = sent[i].t_us - sent[i - 1].t_us;
        // Slightly under the feeder's one-second gap, because the times compared here are taken on
        // the receiving side.
        EXPECT_GE(gap, 980000) << "notification " << i;
        EXPECT_LE(gap, 1350000) << "notification " << i;
        EXPECT_EQ(sent[i].text, notification_for("127.0.0.1"));
    }
    // The first gap is left out, as it starts at the connecting and not at a frame. Four
    // notifications leave two gaps, from sent[1] to sent[3], so the divisor is size minus 2; the
    // check for at least three keeps it above zero.
    int64_t mean_gap = (sent.back().t_us - sent[1].t_us) / int64_t(sent.size() - 2);
    EXPECT_GE(mean_gap, 1000000);
    EXPECT_LE(mean_gap, 1250000);
}

// A local user who makes mailbox 6 first (to read the notifications, or
// to post forged ones beside them) gets nothing: the feeder refuses the
// queue, says so once, and serves the partner as ever.
TEST(FeederFilter, AMailboxAnotherUserMadeIsRefused) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    ASSERT_EQ(feeder->box().run("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                "perl -e 'use IPC::SysV qw(IPC_CREAT); defined msgget(6, IPC_CREAT | 0666) or exit 1'"),
              0);
    switch_filtering_on(*feeder, "On", "127.0.0.1");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [] => [127.0.0.1]\n", Millis(2500)));
    MailboxWatcher watcher(feeder->box());
    Forwarder partner(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(partner.connected());
    for (int i = 0; i < 25; ++i) {
        partner.send_frame(MSG_MOUSE, {0, 1});
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_TRUE(feeder->wait_log("mailbox 6 refused: made by uid 65534", Millis(1000))) << feeder->log();
    EXPECT_EQ(count_of(feeder->log(), "mailbox 6 refused"), 1u);
    EXPECT_EQ(feeder->devices().take_reports(1, 25, Millis(2000)).size(), 25u) << "the partner is served";
    EXPECT_TRUE(watcher.taken().empty()) << "nothing posted to that queue";
}

TEST(FeederFilter, PartnerChangeDropsThePartnerAndOthersAreMuted) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    // Accepted while the feeder is still open to all.
    Forwarder older(feeder->box(), "127.0.0.7");
    ASSERT_TRUE(older.connected());
    ASSERT_TRUE(feeder->wait_log("connected from host 127.0.0.7", Millis(2000)));

    switch_filtering_on(*feeder, "ON", "127.0.0.1");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [] => [127.0.0.1]\n", Millis(2500)));
    Forwarder partner(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(partner.connected());
    partner.send_frame(MSG_KEYBOARD, {0x04});
    ASSERT_EQ(feeder->devices().take_reports(0, 1, Millis(2000)).size(), 1u);

    // Frames on the older connection count as life but reach nobody.
    size_t log_size = feeder->log().size();
    // Ten rounds of 500 ms make 5 s, longer than a silent connection lasts. The older one can
    // outlive this only if its filtered frames count as life.
    for (int i = 0; i < 10; ++i) {
        older.send_frame(MSG_KEYBOARD, {0x05});
        partner.send_frame(MSG_ALIVE);
        std::this_thread::sleep_for(Millis(500));
    }
    // The partner sends nothing but heartbeats in this time, so any keyboard report would have to
    // come from the muted connection.
    EXPECT_EQ(feeder->devices().pending_reports(0), 0u);
    EXPECT_FALSE(older.closed_by_feeder());
    std::string quiet = feeder->log().substr(log_size);
    EXPECT_EQ(quiet.find("127.0.0.7"), std::string::npos) << quiet;

    feeder->box().write_file("/tmp/.partner_ip", "127.0.0.9\n");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [127.0.0.1] => [127.0.0.9]\n", Millis(2500)));
    // The connection of the former partner is closed, and the key it still held is released on the
    // host as a report of eight zero bytes.
    EXPECT_TRUE(partner.wait_closed(Millis(2000)));
    auto released = feeder->devices().take_reports(0, 1, Millis(2000));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].bytes, Bytes(8, 0));
    older.send_frame(MSG_ALIVE);
    std::this_thread::sleep_for(Millis(500));
    // The older connection matches neither the former partner nor the new one, and the change
    // leaves it open.
    EXPECT_FALSE(older.closed_by_feeder());
}

TEST(FeederFilter, HostNameOrNoPartnerRefusesEveryone) {
    auto feeder = Feeder::start_listening();
    ASSERT_TRUE(feeder);
    // The partner is compared as text, so a name does not match a dotted address, even for a peer
    // that connects from this very machine.
    switch_filtering_on(*feeder, "On\n", "localhost");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [] => [localhost]\n", Millis(2500)));
    {
        Forwarder local(feeder->box(), "127.0.0.1");
        ASSERT_TRUE(local.connected());
        EXPECT_TRUE(local.wait_closed(Millis(2000)));
    }
    EXPECT_TRUE(feeder->wait_log("partner_ip does not match(localhost/127.0.0.1)\n", Millis(1000)));

    // With the file gone the partner becomes empty, which refuses every peer and does not open the
    // feeder to all.
    feeder->box().remove_file("/tmp/.partner_ip");
    ASSERT_TRUE(feeder->wait_log("partner_ip changed [localhost] => []\n", Millis(2500)));
    Forwarder local(feeder->box(), "127.0.0.1");
    ASSERT_TRUE(local.connected());
    EXPECT_TRUE(local.wait_closed(Millis(2000)));
    EXPECT_TRUE(feeder->wait_log("partner_ip does not match(/127.0.0.1)\n", Millis(1000)));
    EXPECT_TRUE(feeder->take_notifications().empty());
}

}  // namespace
