// Text and number parsing (textnum.h), a table of cases each: addresses,
// ports, MAC addresses, subnets, hex, word splitting, case changes,
// copies and checksums.
#include "textnum.h"

#include "log_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::logged_by;

using Quad = std::array<uint8_t, 4>;
// Marker for address outputs. No expected address in the tables contains the byte 0xAA (170), so a
// leftover marker cannot pass for a parsed field.
constexpr Quad kUntouched = {0xAA, 0xAA, 0xAA, 0xAA};

struct QuadCase {
    const char* text;
    int result;
    Quad bytes;  // kUntouched: the output must stay as it was
};

TEST(ParseDottedQuad, AcceptsOnlyFourFieldsOfAtMost255AndLeavesTheOutputAloneOnFailure) {
    // A newline ends the address just as the end of the text does, and what follows it is ignored,
    // yet a trailing space is refused. The first field may not be 0, while later fields may.
    const QuadCase cases[] = {
        {"192.168.1.10", 1, {192, 168, 1, 10}},
        {"10.0.0.1\n and anything", 1, {10, 0, 0, 1}},
        {"010.1.2.3", 1, {10, 1, 2, 3}},          // leading zeros are decimal
        {"1.2.3.0000000000255", 1, {1, 2, 3, 255}},  // long runs judged by value
        {"0.1.2.3", 0, kUntouched},
        {"1.2.3", 0, kUntouched},
        {"1.2.3.4.5", 0, kUntouched},
        {"1.2.3.", 0, kUntouched},
        {".1.2.3", 0, kUntouched},
        {"1.2.3.256", 0, kUntouched},
        {"1.2.3.4 ", 0, kUntouched},
        {"\n1.2.3.4", 0, kUntouched},
        {"", 0, kUntouched},
        {"-1.2.3.4", 0, kUntouched},
        {"+1.2.3.4", 0, kUntouched},
        {"1..2.3", 0, kUntouched},            // an empty field is refused
        {"1.2.3.4294967297", 0, kUntouched},  // would wrap to 1 in 32 bits
        {"1.2.3.99999999999999999999", 0, kUntouched},
    };
    for (const auto& c : cases) {
        Quad out = kUntouched;
        EXPECT_EQ(parse_dotted_quad(c.text, out.data()), c.result) << "[" << c.text << "]";
        EXPECT_EQ(out, c.bytes) << "[" << c.text << "]";
    }
}

TEST(IsMulticastAddr, CoversFrom224_0_1_0To239_255_255_255) {
    const struct {
        const char* address;
        int result;
    } cases[] = {{"224.0.1.0", 1},   {"239.255.255.255", 1}, {"230.1.2.3", 1},      {"224.0.0.251", 0},
                 {"224.0.0.255", 0}, {"240.0.0.0", 0},       {"223.255.255.255", 0}, {"10.0.0.1", 0}};
    // inet_addr returns the address in network byte order, which is the form is_multicast_addr has
    // to accept.
    for (const auto& c : cases) EXPECT_EQ(is_multicast_addr(inet_addr(c.address)), c.result) << c.address;
}

using AddressCheck = int (*)(const char*, uint8_t*);

TEST(AddressChecks, JudgeTheParsedBytes) {
    const struct {
        const char* name;
        AddressCheck check;
        const char* text;
        int result;
    } cases[] = {
        {"ip", is_valid_ip_addr, "10.1.2.3", 1},
        {"ip", is_valid_ip_addr, "255.1.2.3", 0},
        {"ip", is_valid_ip_addr, "239.1.1.1", 0},
        {"ip", is_valid_ip_addr, "224.0.0.1", 1},  // link-local control block is not multicast here
        {"ip", is_valid_ip_addr, "", 0},
        {"ip", is_valid_ip_addr, "1..2.3", 0},
        // inet_addr reads 0224 as octal 148; the bytes handed back say 224.
        {"ip", is_valid_ip_addr, "0224.0.1.1", 0},
        {"netmask", is_valid_netmask, "255.255.255.0", 1},
        {"netmask", is_valid_netmask, "255.0.255.0", 1},
        {"netmask", is_valid_netmask, "254.0.0.0", 0},
        {"netmask", is_valid_netmask, "", 0},
        {"multicast", is_multicast_addr_str, "239.1.1.1", 1},
        {"multicast", is_multicast_addr_str, "0239.1.1.1", 1},
        // inet_addr: 0230 is octal (152.1.1.1), and 08 is no number at all.
        {"multicast", is_multicast_addr_str, "0230.1.1.1", 1},
        {"multicast", is_multicast_addr_str, "239.1.1.08", 1},
        {"ip", is_valid_ip_addr, "0230.1.1.1", 0},
        {"multicast", is_multicast_addr_str, "224.0.0.1", 0},
        {"multicast", is_multicast_addr_str, "10.0.0.1", 0},
        {"multicast", is_multicast_addr_str, "", 0},
    };
    // Only the verdict is compared in this loop; the bytes handed back are the subject of the
    // second table.
    for (const auto& c : cases) {
        Quad out = kUntouched;
        EXPECT_EQ(c.check(c.text, out.data()), c.result) << c.name << " [" << c.text << "]";
    }
    // The bytes are handed back whenever the text parses, also when the
    // verdict is no (the subnet check relies on that for masks).
    const struct {
        AddressCheck check;
        const char* text;
        // Expected bytes after the refused call: the parsed address, or the marker if the text did
        // not parse.
        Quad out;
    } refused[] = {
        {is_valid_ip_addr, "255.255.255.0", {255, 255, 255, 0}},
        {is_valid_ip_addr, "239.1.1.08", {239, 1, 1, 8}},
        {is_valid_netmask, "254.0.0.0", {254, 0, 0, 0}},
        {is_multicast_addr_str, "10.0.0.1", {10, 0, 0, 1}},
        {is_valid_ip_addr, "1.2.3", kUntouched},  // does not parse: out alone
        {is_multicast_addr_str, "239.1.1.256", kUntouched},
    };
    for (const auto& c : refused) {
        Quad out = kUntouched;
        EXPECT_EQ(c.check(c.text, out.data()), 0) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(IsValidIpPort, NeedsAnAddressAColonAndAPortFrom1To65535) {
    // The first part has 13 characters, so the padding brings the text to 63, and one more makes
    // 64. Trailing characters after the port are ignored, so length alone decides between these
    // two: 63 is the longest text accepted.
    const std::string exactly63 = "10.0.0.1:5000" + std::string(50, 'x');
    const std::string exactly64 = exactly63 + "x";
    // Copied without a bound, this would run far past a 64-byte scratch.
    const std::string long200 = "10.0.0.1:5000" + std::string(187, 'x');
    // The port has to be judged before it is narrowed to 16 bits: 65537 is 65536 + 1 and would
    // otherwise pass as port 1. A multicast address is refused even with a good port.
    const struct {
        std::string text;
        int result;
    } cases[] = {
        {"10.0.0.1:5000", 1}, {"10.0.0.1:80x", 1},     {"10.0.0.1:65535", 1},  {"10.0.0.1:1", 1},
        {"10.0.0.1", 0},      {"10.0.0.1:", 0},        {"10.0.0.1:0", 0},      {"10.0.0.1:abc", 0},
        {":5000", 0},         {"239.1.1.1:5000", 0},   {"10.0.0.1:65536", 0},  {"10.0.0.1:65537", 0},
        {"10.0.0.1:-1", 0},   {"10.0.0.1:99999999999999999999", 0},             {"10.0.0:5000", 0},
        {exactly63, 1},       {exactly64, 0},          {long200, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_ip_port(c.text.c_str()), c.result) << "[" << c.text << "]";
}

TEST(SplitIpPort, StoresAddressAndPortOnlyForAPortInRange) {
    // The address column is what the buffer must hold after the call, for refused texts as well.
    // The port column is 7, the starting value, wherever the port must not be stored.
    const struct {
        std::string text;
        int result;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:5000", 1, "10.0.0.1", 5000},
        {"10.0.0.1:65535", 1, "10.0.0.1", 65535},
        {"10.0.0.1:80x", 1, "10.0.0.1", 80},
        // A refused text still leaves the address part in the buffer.
        {"10.0.0.1:65537", 0, "10.0.0.1", 7},  // not port 1
        {"10.0.0.1:65536", 0, "10.0.0.1", 7},
        {"10.0.0.1:-1", 0, "10.0.0.1", 7},
        {"10.0.0.1", 0, "10.0.0.1", 7},
        {"10.0.0:5000", 0, "10.0.0", 7},
        // No 64-character limit here: the caller's buffer fits the text.
        {"10.0.0.1:5000" + std::string(187, 'x'), 1, "10.0.0.1", 5000},
    };
    for (const auto& c : cases) {
        // One byte longer than the whole text, so the address part and its terminator fit whatever
        // the split does. The '#' filling means a missing terminator is not hidden by zeros.
        std::vector<char> address(c.text.size() + 1, '#');
        uint16_t port = 7;
        EXPECT_EQ(split_ip_port(c.text.c_str(), address.data(), &port), c.result) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        if (c.address != nullptr) {
            EXPECT_STREQ(address.data(), c.address);
        }
    }
}

// Seventeen characters are six groups of two digits plus five colons. Anything after them is
// ignored, so in "00:11:22:33:44:5566" the last group is 55.
TEST(ParseMacAddr, TakesTwoHexDigitsPerGroupOfTheFirst17Characters) {
    using Mac = std::array<uint8_t, 6>;
    const Mac untouched = {9, 9, 9, 9, 9, 9};
    // The literal with \xe5 is split in two because a hex escape takes every hex digit that
    // follows, and the e after it would become part of the same escape. It tests a byte above
    // 0x7F, which is negative where char is signed.
    const struct {
        const char* text;
        int result;
        Mac bytes;
    } cases[] = {
        {"00:1a:2B:3c:4D:5e", 1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00:1a:2B:3c:4D:5e and more", 1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00:11:22:33:44:5566", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // never 0x66
        {"00:1a:2B:3c:4D:5", 0, untouched},
        {"00-1a-2B-3c-4D-5e", 0, untouched},
        {"G0:1a:2B:3c:4D:5e", 0, untouched},
        {"00:1a:2B:3c:4D:5G", 0, untouched},
        {"00:1a:2B:3c:4D:\xe5" "e", 0, untouched},
        {"", 0, untouched},
    };
    for (const auto& c : cases) {
        Mac out = untouched;
        EXPECT_EQ(parse_mac_addr(c.text, out.data()), c.result) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST(MulticastMacFromIp, MapsTheLow23BitsOfTheGroup) {
    Quad ip = {239, 129, 2, 3};
    std::array<uint8_t, 6> mac{};
    multicast_mac_from_ip(ip.data(), mac.data());
    EXPECT_EQ(mac, (std::array<uint8_t, 6>{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}));
}

TEST(IsSameSubnet, ComparesTheMaskedBits) {
    Quad a = {192, 168, 1, 5}, b = {192, 168, 1, 200}, c = {192, 168, 2, 5}, mask = {255, 255, 255, 0};
    EXPECT_EQ(is_same_subnet(a.data(), mask.data(), b.data()), 1);
    EXPECT_EQ(is_same_subnet(a.data(), mask.data(), c.data()), 0);

    const struct {
        const char *a, *mask, *b;
        int result;
    } cases[] = {
        {"192.168.1.5", "255.255.255.0", "192.168.1.200", 1},
        {"192.168.1.5", "255.255.255.0", "192.168.2.5", 0},
        {"192.168.1.5", "255.255.0.0", "192.168.2.5", 1},
        // A text that does not parse gives no bytes: with the mask's bytes
        // left over, 1.2.3. would have looked like 1.2.3.0.
        {"1.2.3.", "255.0.0.0", "1.9.9.9", 0},
        {"1.2.3.4", "garbage", "1.2.3.4", 0},
        {"1.2.3.4", "255.0.0.0", "", 0},
    };
    for (const auto& s : cases)
        EXPECT_EQ(is_same_subnet_str(s.a, s.mask, s.b), s.result) << s.a << " " << s.mask << " " << s.b;
}

TEST(HexToBytes, ConvertsPairsOfExactlyTwoHexDigits) {
    const struct {
        const char* text;
        int result;
        // Left empty for refused text, which makes the loop below expect the filler in every
        // output byte.
        std::vector<uint8_t> bytes;  // with the terminating 0 when accepted
    } cases[] = {
        {"414243", 1, {0x41, 0x42, 0x43, 0}},
        {"aBcD", 1, {0xAB, 0xCD, 0}},
        {"", 1, {0}},
        {"414", 0, {}},
        {"g1", 0, {}},
        {"1g", 0, {}},  // not the single digit 1
        {" 1", 0, {}},
        {"-1", 0, {}},
        {"+1", 0, {}},
        {"41\xff" "1", 0, {}},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 8> out;
        out.fill(0xEE);
        EXPECT_EQ(hex_to_bytes(c.text, out.data()), c.result) << c.text;
        for (size_t i = 0; i < out.size(); ++i) {
            // For "414243" the first four bytes must be 41 42 43 00 and the other four still 0xEE.
            // For "414" all eight must be 0xEE, so the valid first pair may not be written before
            // the rest is known to be good.
            uint8_t expected = i < c.bytes.size() ? c.bytes[i] : 0xEE;
            EXPECT_EQ(out[i], expected) << c.text << " byte " << i;
        }
    }
}

TEST(StringToHex, WritesTwoUppercaseDigitsPerByte) {
    char out[16];
    string_to_hex("AB", out);
    EXPECT_STREQ(out, "4142");
    // Bytes above 0x7F must be treated as unsigned; sign extension would print more than two
    // digits for them.
    string_to_hex("\xff\x80z", out);
    EXPECT_STREQ(out, "FF807A");
    // The buffer still holds the previous result, so this shows that an empty text writes the
    // terminator.
    string_to_hex("", out);
    EXPECT_STREQ(out, "");
}

TEST(ParseByteAndDouble, StoreOnlyWhenSomethingWasConverted) {
    uint8_t byte = 7;
    // Only the low eight bits are kept and no range is enforced: 300 - 256 = 44, and -1 becomes
    // 255. The result 1 means that digits were found, not that the value fitted.
    EXPECT_EQ(parse_byte("300", &byte, 10), 1);
    EXPECT_EQ(byte, 44);
    EXPECT_EQ(parse_byte("-1", &byte, 10), 1);
    EXPECT_EQ(byte, 255);
    EXPECT_EQ(parse_byte("ff", &byte, 16), 1);
    EXPECT_EQ(byte, 255);
    // Reset so that the refused call below is compared with a value no earlier call has left
    // there.
    byte = 7;
    EXPECT_EQ(parse_byte("abc", &byte, 10), 0);
    EXPECT_EQ(byte, 7);

    double value = 1.25;
    // Leading blanks are skipped and text after the number is ignored. 3.5 has an exact binary
    // form, so comparing for equality is sound.
    EXPECT_EQ(parse_double(" 3.5x", &value), 1);
    EXPECT_EQ(value, 3.5);
    value = 1.25;
    EXPECT_EQ(parse_double("x", &value), 0);
    EXPECT_EQ(parse_double("", &value), 0);
    EXPECT_EQ(value, 1.25);
}

TEST(SplitWords, SplitsOneToNineWordsOnSpaces) {
    const struct {
        const char* text;
        int result;
        // Also set when there are too many words: it stops at 10, whether the text has ten words
        // or twelve. Text without a word leaves it alone.
        int32_t count;  // -1: left untouched
        const char* first;
    } cases[] = {
        {"a  b   c", 1, 3, "a"},
        {"  lead trail  ", 1, 2, "lead"},
        {"tab\tis\tno separator", 1, 2, "tab\tis\tno"},
        {"1 2 3 4 5 6 7 8 9", 1, 9, "1"},
        {"", 0, -1, nullptr},
        {"     ", 0, -1, nullptr},
        {"1 2 3 4 5 6 7 8 9 10", 0, 10, "1"},
        {"1 2 3 4 5 6 7 8 9 10 11 12", 0, 10, "1"},
    };
    for (const auto& c : cases) {
        // split_words works inside the text it is given, so each case needs a writable copy.
        char text[64];
        std::strcpy(text, c.text);
        int32_t count = -1;
        char* words[kMaxWords] = {};
        int result = 0;
        // The result leaves the lambda by reference, because logged_by returns the log text
        // instead.
        std::string log = logged_by([&] { result = split_words(text, &count, words); });
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        if (c.first != nullptr) {
            EXPECT_STREQ(words[0], c.first);
        }
        // The message is expected exactly when the word limit is reached; empty text is refused
        // silently.
        EXPECT_EQ(log, c.count == kMaxWords ? "Too many argument\n" : "") << c.text;
    }
}

// No word is copied: split_words ends each one inside the caller's buffer, so the pointers are
// good only while that buffer lives and is unchanged. The double space shows that a run of spaces
// yields no empty word.
TEST(SplitWords, WordsPointIntoTheCallersText) {
    char text[] = "set  port 5000";
    int32_t count = 0;
    char* words[kMaxWords] = {};
    ASSERT_EQ(split_words(text, &count, words), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[1], "port");
    EXPECT_STREQ(words[2], "5000");
    EXPECT_GE(words[2], text);
    EXPECT_LT(words[2], text + sizeof text);
}

// Every byte against a table of the test's own: in the POSIX locale only
// a to z and A to Z change. (glibc maps a negative char like its unsigned
// byte, so no result here can show whether a byte was widened correctly.)
TEST(CaseConversion, ChangesAsciiLettersOnlyForEveryByte) {
    // Starts at 1 because a 0 byte would end the string and leave nothing to convert.
    for (int byte = 1; byte < 256; ++byte) {
        const char original = static_cast<char>(byte);
        const char upper = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : original;
        const char lower = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : original;
        // Two equal characters, so a conversion that stops after the first one is noticed.
        char text[] = {original, original, '\0'};
        str_to_upper(text);
        EXPECT_EQ(text[0], upper) << byte;
        EXPECT_EQ(text[1], upper) << byte;
        // Restores the text, since the upper-case pass has already changed it.
        text[0] = text[1] = original;
        str_to_lower(text);
        EXPECT_EQ(text[0], lower) << byte;
        char c = original;
        char_to_upper(&c);
        EXPECT_EQ(c, upper) << byte;
    }
}

TEST(CopyMemory, CopiesAnyCountBetweenUnalignedAddresses) {
    // The alignment makes source + 1 and dest + 3 certain to be misaligned, and by different
    // amounts. The fill values 1 to 32 never equal the marker 0xEE, so a byte that was not copied
    // cannot go unnoticed.
    alignas(8) uint8_t source[32];
    for (int i = 0; i < 32; ++i) source[i] = static_cast<uint8_t>(i + 1);
    // Counts 0 to 13 cover an empty copy, copies shorter than an eight-byte word, and one word
    // plus up to five more bytes.
    for (uint32_t count = 0; count <= 13; ++count) {
        alignas(8) uint8_t dest[32];
        std::memset(dest, 0xEE, sizeof dest);
        copy_memory(dest + 3, source + 1, count);
        EXPECT_EQ(std::memcmp(dest + 3, source + 1, count), 0) << count;
        EXPECT_EQ(dest[2], 0xEE);
        EXPECT_EQ(dest[3 + count], 0xEE) << "wrote past the count " << count;
    }
}

TEST(IsAllZero, LooksAtExactlyCountBytes) {
    // The only non-zero byte is the sixth, so a count of 5 must miss it and a count of 6 must find
    // it.
    const uint8_t bytes[] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(is_all_zero(bytes, 0), 1);
    EXPECT_EQ(is_all_zero(nullptr, 0), 1);
    EXPECT_EQ(is_all_zero(bytes, 5), 1);
    EXPECT_EQ(is_all_zero(bytes, 6), 0);
}

TEST(CalcChecksum, MakesTheBufferSumToZeroWithTheLastByte) {
    const uint8_t three[] = {0x01, 0x02, 0x77};
    // The count includes the last byte, but its content is left out of the sum: 1 + 2 = 3 and 256
    // - 3 = 253, which is 0xFD, whatever the 0x77 says. With a count of 1 nothing is left to add,
    // so the result is 0.
    EXPECT_EQ(calc_checksum(three, 3), 0xFD);
    EXPECT_EQ(calc_checksum(three, 1), 0);
    // Nothing is read for an empty buffer.
    EXPECT_EQ(calc_checksum(nullptr, 0), 0);

    uint8_t message[300];
    for (int i = 0; i < 300; ++i) message[i] = static_cast<uint8_t>(i * 7 + 200);
    // The checksum may be written straight into the last byte, since the value held there before
    // does not affect it.
    message[299] = static_cast<uint8_t>(calc_checksum(message, 300));
    unsigned sum = 0;
    for (uint8_t b : message) sum += b;
    // This is how a receiver can check a message: all bytes, checksum included, add up to a
    // multiple of 256.
    EXPECT_EQ(sum % 256, 0u);
}

}  // namespace
