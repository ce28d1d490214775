#pragma once
// The forwarder's start and its select-driven main loop.
#include <cstddef>

constexpr int kProgramNameBytes = 256;
// Longest log path the log keeps (it refuses longer ones, and sizes its
// rotated names' buffers for this one).
constexpr int kLogPathMax = kProgramNameBytes - 1;

// The program's name: what follows the last '/' of the command name, cut to
// 255 characters; "evtunnel" when the command name is missing or empty.
void program_name_from(const char* command, char* name /* kProgramNameBytes */);
// "/var/log/<name>.log". A name too long for that (over 242 characters)
// is cut so that the path still fits and keeps its ".log", rather than
// losing the log altogether.
void log_path_for(const char* name, char* path /* kProgramNameBytes */);

// Program entry: log set-up from the command name, then the loop.
int evtunnel_main(int argc, char** argv);
// The main loop; returns 0 only after select has failed.
int evtunnel(int argc, char** argv);
