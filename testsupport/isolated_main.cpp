#include "isolation.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery only lists names; it needs no namespaces.
    if (!GTEST_FLAG_GET(list_tests) && testsupport::isolate_process() != 0) return 2;
    return RUN_ALL_TESTS();
}
