// main of the unit test programs: each runs in namespaces of its own
// (isolation.h), so no test touches the machine's /tmp, message queues or
// network.
#include "isolation.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery only lists names; it needs no namespaces.
    if (!GTEST_FLAG_GET(list_tests) && testsupport::isolate_process() != 0) return 2;
    return RUN_ALL_TESTS();
}
