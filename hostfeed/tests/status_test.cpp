// The feeder's status record built from the client table: each
// connection's address, key and holdings (keys apart from the modifiers,
// buttons, media and system keys), the table compacted as connections
// end, and a full table of full holdings within the record's bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "feeder_status.h"
#include "frame.h"
#include "status_record.h"
#include "unit_helpers.h"

using hftest::TcpPair;

namespace {

class FeederRecord : public hftest::FeederState {
protected:
    std::string value(const char* key) {
        build_feeder_status(&record_, 5000, true);
        EXPECT_FALSE(record_.overflow);
        char v[kStatusValueBytes];
        if (!status_value(record_.text.data(), record_.length, key, v)) return "<none>";
        return v;
    }
    void keys(int index, std::array<uint8_t, kUsageListBytes> usages) {
        std::lock_guard<std::mutex> lock(connection_mutex);
        take_keyboard_list_locked(index, usages.data());
    }
    void media(int index, std::array<uint16_t, kConsumerSlots> usages, uint8_t system) {
        InputFrame frame;
        build_consumer_frame(&frame, usages.data(), system);
        std::lock_guard<std::mutex> lock(connection_mutex);
        take_consumer_payload_locked(index, frame.payload.data());
    }
    void buttons(int index, uint8_t held) {
        const uint8_t mouse[kMouseBytes] = {held, 0, 0, 0, 0};
        std::lock_guard<std::mutex> lock(connection_mutex);
        take_mouse_bytes_locked(index, mouse);
    }
    StatusRecord record_;
};

TEST_F(FeederRecord, EachConnectionShowsWhatItHolds) {
    TcpPair first("127.0.0.2");
    TcpPair second("127.0.0.3");
    int a = store(first);
    int b = store(second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    keys(a, {0xE1, 0x04, 0xE4, 0x05, 0, 0, 0, 0});   // Left Shift, a, Right Control, b
    buttons(a, 0x05);
    media(b, {0x00E9, 0x00CD, 0}, kSystemSleep);
    EXPECT_EQ(value("connections"), "2");
    EXPECT_EQ(value("conn0.address"), "127.0.0.2");
    EXPECT_EQ(value("conn0.port"), std::to_string(ntohs(first.peer.sin_port)));
    EXPECT_EQ(value("conn0.key"), "");
    EXPECT_EQ(value("conn0.keys"), "04 05");
    EXPECT_EQ(value("conn0.modifiers"), "12");
    EXPECT_EQ(value("conn0.buttons"), "05");
    EXPECT_EQ(value("conn0.media"), "");
    EXPECT_EQ(value("conn1.address"), "127.0.0.3");
    EXPECT_EQ(value("conn1.keys"), "");
    EXPECT_EQ(value("conn1.media"), "00e9 00cd system:02");

    // The first ends: the second is listed first, and nothing of the first stays.
    {
        std::lock_guard<std::mutex> lock(connection_mutex);
        ASSERT_EQ(disconnect_client_locked(first.server), 1);
    }
    EXPECT_EQ(value("connections"), "1");
    EXPECT_EQ(value("conn0.address"), "127.0.0.3");
    EXPECT_EQ(value("conn1.address"), "<none>");
}

TEST_F(FeederRecord, AFullTableOfFullHoldingsFitsTheRecord) {
    std::vector<std::unique_ptr<TcpPair>> pairs;
    for (int i = 0; i < kMaxVhidClients; ++i) {
        pairs.push_back(std::make_unique<TcpPair>(("127.0.1." + std::to_string(i + 1)).c_str()));
        int index = store(*pairs.back());
        ASSERT_GE(index, 0);
        keys(index, {0xE0, 0xE1, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
        buttons(index, 0x1F);
        media(index, {0x00E9, 0x00EA, 0x00CD}, 0x07);
    }
    EXPECT_EQ(value("connections"), std::to_string(kMaxVhidClients));
    EXPECT_EQ(value("conn4.keys"), "04 05 06 07 08 09");
    // The host's part and the counts come after the table: all there.
    EXPECT_EQ(value("garbage"), "0");
}

}  // namespace
