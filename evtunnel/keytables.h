#pragma once
// The forwarder's key tables, all fixed when it is built: the keyboard
// usages of the kernel's key codes both ways, and the media and system
// keys the host takes from its Consumer Control and System Control
// reports. The translation (input.cpp) looks keys up here; nothing here
// changes at run time.
#include <linux/input.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame.h"

// The keyboard usages a report always keeps (Left Control .. Right GUI).
constexpr unsigned kFirstModifierUsage = 0xE0;
constexpr unsigned kLastModifierUsage = 0xE7;
// The highest key code the keyboard usages are looked up for: above it
// lie the buttons and keys no keyboard usage names.
constexpr uint16_t kLastKeyboardCode = 245;

// HID keyboard usage -> Linux key code (0: the usage has none).
inline constexpr std::array<uint8_t, 256> usage_to_keycode = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,    // 0-15
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,     // 16-31
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,    // 32-47
    27,  43,  0,   39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,    // 48-63
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,   // 64-79
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,    // 80-95
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,   // 96-111
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,   // 112-127
    115, 114, 0,   0,   0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,     // 128-143
    122, 123, 90,  91,  85,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,     // 144-159
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,     // 160-175
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,     // 176-191
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,     // 192-207
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,     // 208-223
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 0,   0,   0,     // 224-239
    150, 158, 159, 0,   0,   177, 178, 176, 142, 152, 173, 140, 0,   0,   0,   0,     // 240-255
};

// Linux key code -> HID keyboard usage, the table above turned round. Code
// 0 stands for every usage without a key, the last of them wins; the
// translation never looks it up.
constexpr std::array<uint8_t, 256> reversed_usage_table() {
    std::array<uint8_t, 256> reverse{};
    for (size_t usage = 0; usage < usage_to_keycode.size(); ++usage) {
        reverse[usage_to_keycode[usage]] = static_cast<uint8_t>(usage);
    }
    return reverse;
}
inline constexpr std::array<uint8_t, 256> keycode_to_usage = reversed_usage_table();

// A key the host takes from a Consumer Control or System Control report
// rather than from the keyboard: the kernel's key code, and either its
// Consumer page usage or its System Control bit (frame.h).
struct ConsumerKey {
    uint16_t code;
    uint16_t usage;    // Consumer page (0x0C) usage, 0 for a system key
    uint8_t system;    // kSystemPower, kSystemSleep or kSystemWake; 0 otherwise
};
constexpr int kConsumerKeys = 41;

// Keys a host takes from its Consumer Control and System Control reports:
// the kernel's key (input-event-codes.h) and the usage that names the same
// function in the USB HID Usage Tables, Consumer page 0x0C (transport and
// audio controls 0xB0-0xEA, display brightness 0x6F-0x70, Application
// Launch "AL" 0x180-0x1FF, Application Control "AC" 0x200-0x2FF), or the
// Generic Desktop System Control usages 0x81-0x83. These keys go here even
// where the keyboard page has a usage for them (Mute, Volume): hosts other
// than Linux act only on the Consumer page ones. Earlier entries win the
// report's three places when more are held.
inline constexpr std::array<ConsumerKey, kConsumerKeys> consumer_keys = {{
    {KEY_MUTE, 0x0E2, 0},             // Mute
    {KEY_VOLUMEDOWN, 0x0EA, 0},       // Volume Decrement
    {KEY_VOLUMEUP, 0x0E9, 0},         // Volume Increment
    {KEY_PLAYPAUSE, 0x0CD, 0},        // Play/Pause
    {KEY_NEXTSONG, 0x0B5, 0},         // Scan Next Track
    {KEY_PREVIOUSSONG, 0x0B6, 0},     // Scan Previous Track
    {KEY_STOPCD, 0x0B7, 0},           // Stop
    {KEY_PLAYCD, 0x0B0, 0},           // Play
    {KEY_PAUSECD, 0x0B1, 0},          // Pause
    {KEY_RECORD, 0x0B2, 0},           // Record
    {KEY_FASTFORWARD, 0x0B3, 0},      // Fast Forward
    {KEY_REWIND, 0x0B4, 0},           // Rewind
    {KEY_EJECTCD, 0x0B8, 0},          // Eject
    {KEY_BRIGHTNESSUP, 0x06F, 0},     // Display Brightness Increment
    {KEY_BRIGHTNESSDOWN, 0x070, 0},   // Display Brightness Decrement
    {KEY_CONFIG, 0x183, 0},           // AL Consumer Control Configuration
    {KEY_MAIL, 0x18A, 0},             // AL Email Reader
    {KEY_CALENDAR, 0x18E, 0},         // AL Calendar/Schedule
    {KEY_CALC, 0x192, 0},             // AL Calculator
    {KEY_FILE, 0x194, 0},             // AL Local Machine Browser
    {KEY_WWW, 0x196, 0},              // AL Internet Browser
    {KEY_COFFEE, 0x19E, 0},           // AL Terminal Lock/Screensaver
    {KEY_CONTROLPANEL, 0x19F, 0},     // AL Control Panel
    {KEY_DOCUMENTS, 0x1A7, 0},        // AL Documents
    {KEY_CLOSE, 0x203, 0},            // AC Close
    {KEY_SAVE, 0x207, 0},             // AC Save
    {KEY_PRINT, 0x208, 0},            // AC Print
    {KEY_SEARCH, 0x221, 0},           // AC Search
    {KEY_HOMEPAGE, 0x223, 0},         // AC Home
    {KEY_BACK, 0x224, 0},             // AC Back
    {KEY_FORWARD, 0x225, 0},          // AC Forward
    {KEY_REFRESH, 0x227, 0},          // AC Refresh
    {KEY_BOOKMARKS, 0x22A, 0},        // AC Bookmarks
    {KEY_ZOOMIN, 0x22D, 0},           // AC Zoom In
    {KEY_ZOOMOUT, 0x22E, 0},          // AC Zoom Out
    {KEY_REPLY, 0x289, 0},            // AC Reply
    {KEY_FORWARDMAIL, 0x28B, 0},      // AC Forward Msg
    {KEY_SEND, 0x28C, 0},             // AC Send
    {KEY_POWER, 0, kSystemPower},     // System Power Down (Generic Desktop 0x81)
    {KEY_SLEEP, 0, kSystemSleep},     // System Sleep (0x82)
    {KEY_WAKEUP, 0, kSystemWake},     // System Wake Up (0x83)
}};

constexpr bool consumer_keys_sound() {
    for (size_t i = 0; i < consumer_keys.size(); ++i) {
        const ConsumerKey& key = consumer_keys[i];
        if ((key.usage == 0) == (key.system == 0)) return false;   // exactly one of the two
        if (key.code == 0 || key.code > KEY_MAX) return false;
        if (key.code >= BTN_MISC && key.code < KEY_OK) return false;   // never a button
        for (size_t j = i + 1; j < consumer_keys.size(); ++j) {
            if (consumer_keys[j].code == key.code) return false;
        }
    }
    return true;
}
static_assert(consumer_keys_sound(), "each key once, with one usage or one system bit");

// Its place in consumer_keys, or -1 for a key that is not there.
constexpr int consumer_key_index(uint16_t code) {
    for (size_t i = 0; i < consumer_keys.size(); ++i) {
        if (consumer_keys[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

// A set of held consumer_keys entries, bit N for entry N.
using ConsumerHeld = uint64_t;
static_assert(kConsumerKeys <= 64, "one bit per table entry");
