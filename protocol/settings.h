#pragma once
// The settings kept across reboots, /etc/evtunnel-hostfeed/settings:
// "name=value" lines in the words `boxctl set` takes, '#' comments and
// blank lines, written by boxctl and perhaps by hand. boxctl reads and
// writes all of it (the control-file settings it restores at boot); the
// programs read one setting of it at their start, the link: whether this
// box speaks the plain protocol, which only root can opt into, since no
// file in /tmp may ever turn it on.
#include <cstdint>

inline constexpr const char* kSettingsDirectory = "/etc/evtunnel-hostfeed";
inline constexpr const char* kSettingsFile = "/etc/evtunnel-hostfeed/settings";
// Some twenty times what the settings need.
constexpr long kSettingsFileMax = 4096;

// Takes one "name=value" line, both trimmed of blanks: nullptr, or what
// is wrong with it.
using SettingLineFn = const char* (*)(const char* name, const char* value, void* context);

// Why a file was refused: what, and its line (0: the file as a whole).
struct SettingsProblem {
    const char* what = nullptr;
    int line = 0;
};

// Reads path whole and hands each setting line to take, so a bad line
// anywhere is found before anything is used: 1 when read (a missing file
// has no lines), 0 when refused, with the problem. Anything but a small
// regular file written only by its owner, who must be the caller's user
// or root, is refused, as is a line of more than 128 characters, a NUL
// byte or a line that is not "name=value".
int read_settings_file(const char* path, SettingLineFn take, void* context, SettingsProblem* problem);

// The link setting's words.
inline constexpr const char* kLinkSetting = "link";
inline constexpr const char* kLinkPlain = "plain";
inline constexpr const char* kLinkSecure = "secure";
// 1 when the kept settings say link=plain. A file that is refused, or a
// link value other than plain or secure, opts into nothing (logged).
int plain_link_kept();

// While plain links are in force the log says so at start and then once
// an hour: note_plain_link at the start and at each control poll (it
// reads the monotonic clock itself).
constexpr int64_t kPlainNoteIntervalUs = 3600LL * 1'000'000;
void note_plain_link(int64_t* last_note_us);
