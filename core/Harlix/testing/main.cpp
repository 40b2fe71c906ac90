#include <gtest/gtest.h>

#include <cstdio>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  harlix::Runtime::Start(harlix::RuntimeOptions{.on_task_failure = [](std::string_view message) {
    harlix::testing::NoteTaskFailure(message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }});
  int rc = RUN_ALL_TESTS();
  harlix::Runtime::Shutdown();
  return rc;
}
