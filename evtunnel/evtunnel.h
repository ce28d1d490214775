#pragma once
// The forwarder's start and its select-driven main loop.
#include <cstddef>

constexpr int kProgramNameBytes = 256;
constexpr int kLogPathMax = 250;   // longest path whose rotated names still fit

// The program's name: what follows the last '/' of the command name, cut to
// 255 characters; "evtunnel" when the command name is missing or empty.
void program_name_from(const char* command, char* name /* kProgramNameBytes */);
// "/var/log/<name>.log", with the name cut so the path stays within
// kLogPathMax characters and keeps its ".log".
void log_path_for(const char* name, char* path /* kProgramNameBytes */);

// Program entry: log set-up from the command name, then the loop.
int evtunnel_main(int argc, char** argv);
// The main loop; returns 0 only after select has failed.
int evtunnel(int argc, char** argv);
