#pragma once
// The box manager's control files, as both programs read them.
#include <cstdint>

inline constexpr const char* kBlockFile = "/tmp/.vhid_block";
inline constexpr const char* kPartnerIpFile = "/tmp/.partner_ip";
inline constexpr const char* kPortFile = "/tmp/.vhid_port";
inline constexpr const char* kFilteringFile = "/tmp/.vhid_filtering_rx";

// Both programs read the control files about once a second.
inline constexpr uint64_t kPollIntervalUs = 1'000'000;
// 1 when a poll is due at now (wall-clock microseconds): at least
// kPollIntervalUs after last_poll, compared as unsigned 64-bit values, so
// a clock set back holds the polls until it has passed last_poll again.
int control_poll_due(int64_t now, int64_t last_poll);

// The group whose members may write the control files besides root: the
// box manager's.
inline constexpr const char* kBoxManagerGroup = "evtunnel-hostfeed";

// First line of a control file with its line end trimmed, into a 128-byte
// buffer: 1 when there was a first line, 0 when the file is missing,
// empty or refused (the buffer is then untouched). The files steer where
// keystrokes go, so only the box manager's are taken: a regular file (a
// symbolic link is not followed), owned by root, this program's user or
// the box manager's group, and not writable by others. A refused one is
// logged once per change of it, with the reason and never its content.
int read_control_line(const char* path, char* buffer);
// 1 when mailbox 6 may carry this program's notifications: not there yet
// (the program's send makes it its own), or made by root, this program's
// user or the box manager's group, and neither readable nor writable by
// others. A queue someone else made first (to read the notifications or
// forge them) is refused, logged once, and the program goes on without
// notifying.
int box_manager_mailbox_usable();
// 1 when the control file's trimmed first line equals word, ignoring case.
int control_file_says(const char* path, const char* word);
// 1 when the control file's trimmed first line starts with a decimal
// number, stored in *out; 0 otherwise (*out untouched).
int read_control_number(const char* path, int32_t* out);
// The port in a control file's trimmed text: a decimal number from 1 to
// 65535 (after leading blanks) and nothing else; -1 for any other text (0, a sign, hex, digits
// beyond 65535 or letters after them).
int parse_port(const char* text);
