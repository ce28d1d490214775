// hostfeed: feeds the keyboard and mouse reports of up to five forwarders
// to the host computer through the USB HID gadget devices.
#include "feeder.h"

int main(int argc, char** argv) { return hostfeed_main(argc, argv); }
