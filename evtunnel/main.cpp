/*
 * Passes the command line to evtunnel_main, whose result becomes the exit status.
 */
#include "evtunnel.h"

int main(int argc, char** argv) { return evtunnel_main(argc, argv); }
