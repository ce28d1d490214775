// libFuzzer calls this once before the first input: the fuzz targets run in
// private namespaces like every test, so files they write land in their own
// /tmp.
#include "isolation.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (testsupport::isolate_process() != 0) std::exit(2);
    return 0;
}
