/*
 * Runs the registered tests, shuts the runtime down and returns their result.
 */
#include <gtest/gtest.h>

#include "Harlix/common/runtime/runtime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  harlix::Runtime::Shutdown();
  return rc;
}
