#include "input.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "frame.h"
#include "log.h"
#include "forwarder_status.h"
#include "startup.h"

// The kernel's event record is two longs of timestamp plus 8 bytes: 16
// bytes on the 32-bit boards, 24 on a 64-bit build host.
static_assert(sizeof(struct input_event) == 2 * sizeof(long) + 8, "unexpected input_event layout");
static_assert(kEvSyn == EV_SYN && kSynReport == SYN_REPORT && kSynDropped == SYN_DROPPED, "synchronisation");
static_assert(kEvKey == EV_KEY && kEvRel == EV_REL && kEvAbs == EV_ABS, "event types");
static_assert(kBtnLeft == BTN_LEFT && kBtnRight == BTN_RIGHT && kBtnMiddle == BTN_MIDDLE && kBtnSide == BTN_SIDE &&
                  kBtnExtra == BTN_EXTRA,
              "buttons");
static_assert(kEvLed == EV_LED && LED_NUML == 0 && LED_CAPSL == 1 && LED_SCROLLL == 2 && LED_COMPOSE == 3 &&
                  LED_KANA == 4 && kHostLeds == LED_KANA + 1,
              "host LED bit N is the kernel's LED code N");
static_assert(kRelX == REL_X && kRelY == REL_Y && kRelWheel == REL_WHEEL && kRelHWheel == REL_HWHEEL,
              "relative axes");
static_assert(kAbsX == ABS_X && kAbsY == ABS_Y && kAbsMtPositionX == ABS_MT_POSITION_X &&
                  kAbsMtPositionY == ABS_MT_POSITION_Y,
              "absolute axes");

// The kernel's directory record (linux_dirent64): the record's length at
// byte 16, the name from byte 19; glibc's dirent64 has the same layout.
constexpr size_t kDirentLengthOffset = offsetof(struct dirent64, d_reclen);
constexpr size_t kDirentNameOffset = offsetof(struct dirent64, d_name);
static_assert(kDirentLengthOffset == 16 && kDirentNameOffset == 19, "linux_dirent64 layout");

constexpr std::array<uint8_t, 256> usage_to_keycode = {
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

// Keys a host takes from its Consumer Control and System Control reports:
// the kernel's key (input-event-codes.h) and the usage that names the same
// function in the USB HID Usage Tables, Consumer page 0x0C (transport and
// audio controls 0xB0-0xEA, display brightness 0x6F-0x70, Application
// Launch "AL" 0x180-0x1FF, Application Control "AC" 0x200-0x2FF), or the
// Generic Desktop System Control usages 0x81-0x83. These keys go here even
// where the keyboard page has a usage for them (Mute, Volume): hosts other
// than Linux act only on the Consumer page ones. Earlier entries win the
// report's three places when more are held.
constexpr std::array<ConsumerKey, kConsumerKeys> consumer_keys = {{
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

int consumer_key_index(uint16_t code) {
    for (size_t i = 0; i < consumer_keys.size(); ++i) {
        if (consumer_keys[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

namespace {

constexpr int kEventsPerRead = 64;
constexpr int kEventRecordBytes = static_cast<int>(sizeof(struct input_event));
constexpr int kDevicePathBytes = 32;
constexpr int kDeviceNameBytes = 64;
// The kernel's key state, one bit per key code, as EVIOCGKEY gives it.
constexpr int kKeyBitsBytes = KEY_MAX / 8 + 1;
static_assert(kKeyBitsBytes * 8 > KEY_MAX, "the key state covers every key and button");

InputState state;

void clear_slots() { state.input_fds.fill(-1); }

// The state starts with every slot absent; -1 rather than 0 marks an
// absent slot so that a device opened as descriptor 0 (stdin closed by the
// service manager) is not mistaken for a free place and leaked.
struct SlotsStartAbsent {
    SlotsStartAbsent() { clear_slots(); }
} slots_start_absent;

ReportSink report_sink = nullptr;

void emit(uint32_t type, const Report& report) {
    if (report_sink != nullptr) report_sink(type, report);
}

bool bit_of(const KeyBitmap& keys, unsigned usage) { return (keys[usage >> 3] >> (usage & 7u)) & 1u; }

bool key_bit(unsigned usage) { return bit_of(state.key_bitmap, usage); }

bool is_modifier(unsigned usage) { return usage >= kFirstModifierUsage && usage <= kLastModifierUsage; }

// The HID usage of a keyboard key code, or 0 for a key that has none
// (KEY_UNKNOWN, Mail, brightness...): such a key must not take a place in
// the report, where it would push a real key out. Code 0 is no key at all.
uint8_t usage_of(uint16_t code) {
    if (code == 0 || code > kLastKeyboardCode) return 0;
    return state.keycode_to_usage[code];
}

uint8_t button_bit_of(uint16_t code) {
    switch (code) {
    case kBtnLeft: return 1u << 0;
    case kBtnRight: return 1u << 1;
    case kBtnMiddle: return 1u << 2;
    case kBtnSide: return 1u << 3;
    case kBtnExtra: return 1u << 4;
    default: return 0;
    }
}

// A key counts as held while any slot holds it.
void merge_key_byte(unsigned byte) {
    uint8_t any = 0;
    for (const KeyBitmap& keys : state.slot_keys) any = static_cast<uint8_t>(any | keys[byte]);
    state.key_bitmap[byte] = any;
}

void set_key_bit(int slot, unsigned usage, bool held) {
    uint8_t mask = static_cast<uint8_t>(1u << (usage & 7u));
    uint8_t& byte = state.slot_keys[slot][usage >> 3];
    byte = static_cast<uint8_t>(held ? byte | mask : byte & ~mask);
    merge_key_byte(usage >> 3);
}

bool motion_pending() {
    return state.rel_x != 0 || state.rel_y != 0 || state.rel_wheel != 0 || state.rel_hwheel != 0;
}

ConsumerHeld merged_consumer() {
    ConsumerHeld any = 0;
    for (ConsumerHeld held : state.slot_consumer) any |= held;
    return any;
}

void set_consumer_key(int slot, int index, bool held) {
    ConsumerHeld bit = ConsumerHeld{1} << index;
    ConsumerHeld& keys = state.slot_consumer[slot];
    keys = held ? keys | bit : keys & ~bit;
    state.consumer_held = merged_consumer();
    state.consumer_changed = 1;
}

void send_mouse_reports() {
    Report report;
    do {
        build_mouse_report(report.data());
        emit(MSG_MOUSE, report);
    } while (state.mouse_changed);
}

// Motion made before a button changed belongs to the old button state: a
// drag ends where the button was let go, not a few counts later.
void take_buttons(uint32_t buttons) {
    if (buttons == state.mouse_buttons) return;
    if (motion_pending()) send_mouse_reports();
    state.mouse_buttons = buttons;
}

uint32_t merged_buttons() {
    uint32_t any = 0;
    for (uint8_t buttons : state.slot_buttons) any |= buttons;
    return any;
}

void set_button(int slot, unsigned bit, int32_t value) {
    uint8_t mask = static_cast<uint8_t>(1u << bit);
    uint8_t& buttons = state.slot_buttons[slot];
    buttons = static_cast<uint8_t>(value != 0 ? buttons | mask : buttons & ~mask);
    take_buttons(merged_buttons());
    state.mouse_changed = 1;
}

// The end of a device's packet: its key and button changes leave now, so
// that the next packet cannot undo them unseen.
void end_packet() {
    Report report;
    if (state.keyboard_changed && build_keyboard_report(report.data()) == 1) emit(MSG_KEYBOARD, report);
    if (state.consumer_changed && build_consumer_report(report.data()) == 1) emit(MSG_CONSUMER, report);
    if (state.mouse_buttons != state.reported_buttons) send_mouse_reports();
}

// Added in 64 bits: a device can report any 32-bit motion, and the sum
// with the accumulator must saturate, not overflow.
void accumulate(int32_t* axis, int32_t value) {
    int64_t sum = int64_t{*axis} + value;
    if (sum > kCarryLimit) sum = kCarryLimit;
    if (sum < -kCarryLimit) sum = -kCarryLimit;
    *axis = static_cast<int32_t>(sum);
    state.mouse_changed = 1;
}

// One report's share of an axis; the rest stays carried.
uint8_t take_motion(int32_t* axis) {
    int32_t part = *axis;
    if (part > kRelLimit) part = kRelLimit;
    if (part < -kRelLimit) part = -kRelLimit;
    *axis -= part;
    return static_cast<uint8_t>(part);
}

void translate_key(int slot, uint16_t code, int32_t value) {
    switch (code) {
    case kBtnLeft: set_button(slot, 0, value); return;
    case kBtnRight: set_button(slot, 1, value); return;
    case kBtnMiddle: set_button(slot, 2, value); return;
    case kBtnSide: set_button(slot, 3, value); return;
    case kBtnExtra: set_button(slot, 4, value); return;
    default: break;
    }
    // Auto-repeat holds it still: the report stays the same and is not sent.
    int consumer = consumer_key_index(code);
    if (consumer >= 0) {
        set_consumer_key(slot, consumer, value != 0);
        return;
    }
    uint8_t usage = usage_of(code);
    if (usage == 0) return;
    set_key_bit(slot, usage, value != 0);
    state.keyboard_changed = 1;
}

// The log says an overrun happened and on which device, but a device that
// overruns again and again is told about once a second, with the count.
void note_overrun(int slot) {
    forwarder_status_note_overrun();
    ++state.slot_overruns_unlogged[slot];
    int64_t now = monotonic_usec();
    int64_t last = state.slot_overrun_logged_us[slot];
    if (last != 0 && now - last < kOverrunLogIntervalUs) return;
    log_printf("/dev/input/event%d: %d buffer overrun(s), input lost, held keys read again\n", slot,
               static_cast<int>(state.slot_overruns_unlogged[slot]));
    state.slot_overrun_logged_us[slot] = now;
    state.slot_overruns_unlogged[slot] = 0;
}

int read_kernel_key_state(int slot, uint8_t* bits, int bytes) {
    int fd = state.input_fds[slot];
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ioctl(fd, EVIOCGKEY(bytes), bits);
}

KeyStateReader key_state_reader = read_kernel_key_state;

void read_held_keys(int slot) {
    uint8_t bits[kKeyBitsBytes] = {};
    int got = key_state_reader(slot, bits, kKeyBitsBytes);
    if (got < 0) {
        // Without the kernel's state, nothing held is the safe guess: a key
        // let go unseen must never stay held on the host.
        char label[64];
        std::snprintf(label, sizeof label, "/dev/input/event%d: held keys not read", slot);
        log_errno(label);
        release_slot_input(slot);
        return;
    }
    take_held_keys(slot, bits, got);
    state.slot_keys_newer_than_read[slot] = 1;
}

// The kernel dropped events it could not queue, releases among them: what
// is left of the interrupted packet is ignored, and once it ends the keys
// and buttons the device holds now are read from the kernel. Motion lost
// in the overrun stays lost. The kernel's answer is newer than the rest of
// the records already read with this one, and it took the key records
// queued behind them away: a press among those records is not applied,
// since its release may be one of the records taken.
void translate_during_overrun(int slot, uint16_t type, uint16_t code) {
    if (type != kEvSyn) return;
    if (code == kSynDropped) note_overrun(slot);
    if (code != kSynReport) return;
    state.slot_dropping[slot] = 0;
    read_held_keys(slot);
}

void translate_rel(uint16_t code, int32_t value) {
    switch (code) {
    case kRelX: accumulate(&state.rel_x, value); break;
    case kRelY: accumulate(&state.rel_y, value); break;
    case kRelWheel: accumulate(&state.rel_wheel, value); break;
    case kRelHWheel: accumulate(&state.rel_hwheel, value); break;
    default: break;
    }
}

void translate_abs(uint16_t code, int32_t value) {
    switch (code) {
    case kAbsX:
    case kAbsMtPositionX:
        state.abs_x = value;
        state.absolute_changed = 1;
        break;
    case kAbsY:
    case kAbsMtPositionY:
        state.abs_y = value;
        state.absolute_changed = 1;
        break;
    default: break;
    }
}

void close_descriptor(int n) {
    close(state.input_fds[n]);
    state.input_fds[n] = -1;
}

// The slot becomes absent: what its device held is let go.
void close_slot(int n) {
    close_descriptor(n);
    release_slot_input(n);
}

// Read-write, so that the host's lock lights can be set; a node that
// refuses it is still read, only without lights. A missing node is not
// tried twice. Closed on exec: a program started from here (the log
// rotation's compressor) must not keep the user's devices open.
int open_device_node(const char* path, int n) {
    state.slot_writable[n] = 0;
    state.slot_write_failure_logged[n] = 0;
    state.slot_dropping[n] = 0;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        state.slot_writable[n] = 1;
        return fd;
    }
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

// An event device takes a write at once; O_NONBLOCK for the one write only
// makes sure that no device can hold the loop, while reads (made only
// after select) keep the blocking mode they were opened with. A device
// that refuses is told about once per open and tried again at the next
// change, never in a loop.
void set_slot_leds(int n) {
    int fd = state.input_fds[n];
    if (!state.host_leds_known || fd < 0 || !state.slot_writable[n]) return;
    struct input_event events[kLedRecords];
    size_t bytes = static_cast<size_t>(build_led_events(state.host_leds, events)) * sizeof events[0];
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t written = write(fd, events, bytes);
    int write_errno = errno;
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags);
    if (written == static_cast<ssize_t>(bytes) || state.slot_write_failure_logged[n]) return;
    state.slot_write_failure_logged[n] = 1;
    char label[64];
    std::snprintf(label, sizeof label, "/dev/input/event%d: lock lights not set", n);
    if (written < 0) {
        errno = write_errno;
        log_errno(label);
    } else {
        log_printf("%s: %ld of %zu bytes taken\n", label, static_cast<long>(written), bytes);
    }
}

// Only the forwarder reads the user's devices: the box's own system must
// not act on them as well (its logind powering the box off at the Power
// key, Ctrl+Alt+Del reaching its console). The kernel grabs for any
// non-null argument; a pointer to a non-zero word also reaches a device
// emulation that copies the request's argument in.
void grab_device(int n, const char* path) {
    int grab = 1;
    if (ioctl(state.input_fds[n], EVIOCGRAB, &grab) == 0) return;
    char label[80];
    std::snprintf(label, sizeof label, "%s: not grabbed, its input also reaches this box", path);
    log_errno(label);
}

}  // namespace

bool holds_repeating_key() {
    if (state.consumer_held != 0) return true;
    constexpr unsigned kModifierByte = kFirstModifierUsage >> 3;
    static_assert(kLastModifierUsage >> 3 == kModifierByte, "the modifiers fill one byte of the bitmap");
    for (unsigned byte = 0; byte < state.key_bitmap.size(); ++byte) {
        if (byte != kModifierByte && state.key_bitmap[byte] != 0) return true;
    }
    return false;
}

const InputState& current_input_state() { return state; }

void reset_input_state() {
    state = InputState{};
    clear_slots();
}

void set_report_sink(ReportSink sink) { report_sink = sink; }

void set_key_state_reader(KeyStateReader reader) {
    key_state_reader = reader != nullptr ? reader : read_kernel_key_state;
}

void build_reverse_keymap() {
    for (unsigned usage = 0; usage < usage_to_keycode.size(); ++usage) {
        state.keycode_to_usage[usage_to_keycode[usage]] = static_cast<uint8_t>(usage);
    }
}

void translate_event(int slot, uint16_t type, uint16_t code, int32_t value) {
    if (state.slot_dropping[slot]) {
        translate_during_overrun(slot, type, code);
        return;
    }
    if (type == kEvKey && state.slot_keys_newer_than_read[slot]) return;
    switch (type) {
    case kEvSyn:
        if (code == kSynReport) end_packet();
        if (code == kSynDropped) {
            state.slot_dropping[slot] = 1;
            note_overrun(slot);
        }
        break;
    case kEvKey: translate_key(slot, code, value); break;
    case kEvRel: translate_rel(code, value); break;
    case kEvAbs: translate_abs(code, value); break;
    default: break;
    }
}

void translate_records(int slot, const struct input_event* events, int records) {
    for (int i = 0; i < records; ++i) translate_event(slot, events[i].type, events[i].code, events[i].value);
    // The next read starts behind the state read from the kernel.
    state.slot_keys_newer_than_read[slot] = 0;
}

void release_slot_input(int slot) {
    bool held_any = false;
    KeyBitmap& keys = state.slot_keys[slot];
    for (unsigned byte = 0; byte < keys.size(); ++byte) {
        if (keys[byte] == 0) continue;
        keys[byte] = 0;
        merge_key_byte(byte);
        state.keyboard_changed = 1;
        held_any = true;
    }
    if (state.slot_consumer[slot] != 0) {
        state.slot_consumer[slot] = 0;
        state.consumer_held = merged_consumer();
        state.consumer_changed = 1;
        held_any = true;
    }
    if (state.slot_buttons[slot] != 0) {
        state.slot_buttons[slot] = 0;
        take_buttons(merged_buttons());
        state.mouse_changed = 1;
        held_any = true;
    }
    // The device will send no release of its own: this is its last packet.
    if (held_any) end_packet();
}

void take_held_keys(int slot, const uint8_t* key_bits, int bytes) {
    KeyBitmap keys{};
    ConsumerHeld consumer = 0;
    uint8_t buttons = 0;
    int codes = std::min(bytes, kKeyBitsBytes) * 8;
    for (int code = 0; code < codes; ++code) {
        if (((key_bits[code >> 3] >> (code & 7)) & 1) == 0) continue;
        uint16_t key = static_cast<uint16_t>(code);
        buttons = static_cast<uint8_t>(buttons | button_bit_of(key));
        int index = consumer_key_index(key);
        if (index >= 0) {
            consumer |= ConsumerHeld{1} << index;
            continue;
        }
        uint8_t usage = usage_of(key);
        if (usage != 0) keys[usage >> 3] = static_cast<uint8_t>(keys[usage >> 3] | (1u << (usage & 7u)));
    }
    if (keys != state.slot_keys[slot]) {
        state.slot_keys[slot] = keys;
        for (unsigned byte = 0; byte < keys.size(); ++byte) merge_key_byte(byte);
        state.keyboard_changed = 1;
    }
    if (consumer != state.slot_consumer[slot]) {
        state.slot_consumer[slot] = consumer;
        state.consumer_held = merged_consumer();
        state.consumer_changed = 1;
    }
    if (buttons != state.slot_buttons[slot]) {
        state.slot_buttons[slot] = buttons;
        take_buttons(merged_buttons());
        state.mouse_changed = 1;
    }
    end_packet();
}

void send_held_input() {
    Report report;
    bool key_held = std::any_of(state.key_bitmap.begin(), state.key_bitmap.end(), [](uint8_t b) { return b != 0; });
    if (key_held) {
        (void)build_keyboard_report(report.data());
        emit(MSG_KEYBOARD, report);
    }
    if (state.consumer_held != 0) {
        (void)build_consumer_report(report.data());
        emit(MSG_CONSUMER, report);
    }
    if (state.mouse_buttons != 0) {
        report.fill(0);
        report[0] = static_cast<uint8_t>(state.mouse_buttons);
        state.reported_buttons = state.mouse_buttons;
        emit(MSG_MOUSE, report);
    }
}

int build_keyboard_report(uint8_t* report) {
    state.keyboard_changed = 0;
    std::memset(report, 0, kReportBytes);
    // Modifiers are the highest usages but never the ones left out: a
    // Shift dropped from a full report reads as Shift let go on the host.
    int modifiers = 0;
    for (unsigned usage = kFirstModifierUsage; usage <= kLastModifierUsage; ++usage) modifiers += key_bit(usage);
    int room_for_others = kKeyboardUsages - modifiers;
    int filled = 0;
    for (unsigned usage = 0; usage < 256 && filled < kKeyboardUsages; ++usage) {
        if (!key_bit(usage)) continue;
        if (!is_modifier(usage)) {
            if (room_for_others == 0) continue;
            --room_for_others;
        }
        report[filled++] = static_cast<uint8_t>(usage);
    }
    if (std::memcmp(report, state.prev_keyboard_report.data(), kReportBytes) == 0) return 0;
    std::memcpy(state.prev_keyboard_report.data(), report, kReportBytes);
    return 1;
}

int build_mouse_report(uint8_t* report) {
    state.mouse_changed = 0;
    std::memset(report, 0, kReportBytes);
    report[0] = static_cast<uint8_t>(state.mouse_buttons);
    report[1] = take_motion(&state.rel_x);
    report[2] = take_motion(&state.rel_y);
    report[3] = take_motion(&state.rel_wheel);
    report[kMouseHWheelByte] = take_motion(&state.rel_hwheel);
    state.reported_buttons = state.mouse_buttons;
    if (motion_pending()) state.mouse_changed = 1;
    return 1;
}

int build_absolute_report(uint8_t* report) {
    state.absolute_changed = 0;
    store_be32(report, static_cast<uint32_t>(state.abs_x));
    store_be32(report + 4, static_cast<uint32_t>(state.abs_y));
    return 1;
}

int build_consumer_report(uint8_t* report) {
    state.consumer_changed = 0;
    uint16_t usages[kConsumerSlots] = {};
    uint8_t system = 0;
    int filled = 0;
    for (size_t i = 0; i < consumer_keys.size(); ++i) {
        if (((state.consumer_held >> i) & 1u) == 0) continue;
        const ConsumerKey& key = consumer_keys[i];
        system = static_cast<uint8_t>(system | key.system);
        if (key.usage != 0 && filled < kConsumerSlots) usages[filled++] = key.usage;
    }
    InputFrame frame;
    build_consumer_frame(&frame, usages, system);
    std::memcpy(report, frame.payload.data(), kReportBytes);
    if (std::memcmp(report, state.prev_consumer_report.data(), kReportBytes) == 0) return 0;
    std::memcpy(state.prev_consumer_report.data(), report, kReportBytes);
    return 1;
}

void finish_reports() {
    Report report;
    if (state.keyboard_changed && build_keyboard_report(report.data()) == 1) emit(MSG_KEYBOARD, report);
    if (state.consumer_changed && build_consumer_report(report.data()) == 1) emit(MSG_CONSUMER, report);
    if (state.mouse_changed) send_mouse_reports();
    if (state.absolute_changed && build_absolute_report(report.data()) == 1) emit(MSG_ABSOLUTE, report);
}

bool reports_pending() {
    return state.keyboard_changed || state.mouse_changed || state.absolute_changed || state.consumer_changed;
}

int build_led_events(uint8_t leds, struct input_event* events) {
    std::memset(events, 0, sizeof(struct input_event) * kLedRecords);
    for (int led = 0; led < kHostLeds; ++led) {
        events[led].type = kEvLed;
        events[led].code = static_cast<uint16_t>(led);
        events[led].value = (leds >> led) & 1;
    }
    events[kHostLeds].type = kEvSyn;
    events[kHostLeds].code = kSynReport;
    return kLedRecords;
}

void set_host_leds(uint8_t leds) {
    state.host_leds_known = true;
    state.host_leds = static_cast<uint8_t>(leds & ((1u << kHostLeds) - 1));
    for (int n = 0; n < kInputSlots; ++n) set_slot_leds(n);
}

void log_perror(const char* text) {
    log_printf("perror(%s)\n", text);
    if (!standard_error_repeats_log()) std::fprintf(stderr, "perror(%s)\n", text);
    std::perror(text);
}

int open_input_device(int n) {
    char path[kDevicePathBytes];
    std::snprintf(path, sizeof path, "/dev/input/event%d", n);
    int fd = open_device_node(path, n);
    if (fd < 0) {
        state.input_fds[n] = -1;
        return -1;
    }
    state.input_fds[n] = fd;

    int version = 0;
    if (ioctl(fd, EVIOCGVERSION, &version) < 0) {
        log_perror("Ioctl failed");
        close_descriptor(n);
        return -1;
    }
    log_printf("%s: Input driver version is %d.%d.%d\n", path, version >> 16, (version >> 8) & 0xff,
               version & 0xff);

    char name[kDeviceNameBytes] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
        log_perror("Ioctl failed");
        close_descriptor(n);
        return -1;
    }
    name[sizeof name - 1] = '\0';
    log_printf("%s: Device name: \"%s\"\n", path, name);
    grab_device(n, path);
    if (!state.slot_writable[n]) log_printf("%s: opened read-only, lock lights not set\n", path);
    // A keyboard plugged in later shows the host's lights at once.
    set_slot_leds(n);
    return 0;
}

int read_input_device(int n) {
    static struct input_event events[kEventsPerRead];
    ssize_t got = read(state.input_fds[n], events, sizeof events);
    if (got < kEventRecordBytes) {
        log_printf("/dev/input/event%d: Read failed, closed\n", n);
        close_slot(n);
        return -1;
    }
    translate_records(n, events, static_cast<int>(got / kEventRecordBytes));
    return 0;
}

void open_absent_devices_among(uint32_t slots) {
    for (int n = 0; n < kInputSlots; ++n) {
        if (state.input_fds[n] < 0 && (slots & (1u << n)) != 0) open_input_device(n);
    }
}

int event_node_slot(const char* name) {
    constexpr char kPrefix[] = "event";
    constexpr size_t kPrefixBytes = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, kPrefixBytes) != 0) return -1;
    const char* digits = name + kPrefixBytes;
    // Only the spelling the slot's own path has: event1, never event01.
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0')) return -1;
    int slot = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9') return -1;
        slot = slot * 10 + (*d - '0');
        if (slot >= kInputSlots) return -1;
    }
    return slot;
}

uint32_t present_event_nodes(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : kAllSlots;
    // The kernel's directory records, read into a fixed buffer: the loop
    // allocates nothing.
    alignas(8) static char records[4096];
    uint32_t present = 0;
    for (;;) {
        ssize_t got = getdents64(fd, records, sizeof records);
        if (got < 0) {
            present = kAllSlots;
            break;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            unsigned short length;
            std::memcpy(&length, records + at + kDirentLengthOffset, sizeof length);
            if (length == 0 || at + length > got) break;
            int slot = event_node_slot(records + at + kDirentNameOffset);
            if (slot >= 0) present |= 1u << slot;
            at += length;
        }
    }
    close(fd);
    return present;
}

void sweep_absent_devices(int64_t now_us) {
    if (state.last_sweep_us != 0 && now_us - state.last_sweep_us < kSweepIntervalUs) return;
    state.last_sweep_us = now_us;
    // One listing of the directory in place of a failed open per absent
    // slot, several times a second.
    open_absent_devices_among(present_event_nodes(kInputDir));
}

int add_devices_to_sets(fd_set* read_set, fd_set* except_set, int nfds) {
    for (int fd : state.input_fds) {
        if (fd < 0) continue;
        FD_SET(fd, read_set);
        FD_SET(fd, except_set);
        if (fd + 1 > nfds) nfds = fd + 1;
    }
    return nfds;
}

void serve_ready_devices(const fd_set* read_set, const fd_set* except_set) {
    for (int n = 0; n < kInputSlots; ++n) {
        if (state.input_fds[n] >= 0 && FD_ISSET(state.input_fds[n], read_set)) read_input_device(n);
        if (state.input_fds[n] >= 0 && FD_ISSET(state.input_fds[n], except_set)) {
            log_printf("/dev/input/event%d: closed\n", n);
            close_slot(n);
        }
    }
}

void close_all_devices() {
    for (int n = 0; n < kInputSlots; ++n) {
        // The loop is ending: nothing is sent any more.
        if (state.input_fds[n] >= 0) close_descriptor(n);
    }
}
