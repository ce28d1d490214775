#pragma once
// boxctl's key commands: making, storing, listing and removing the
// pairing keys of the secure link (keys.h).

// "boxctl key ..." with the words after "key"; the tool's exit status.
int command_key(int argc, char** argv);
// The usage lines of the key commands.
extern const char kKeyUsage[];
