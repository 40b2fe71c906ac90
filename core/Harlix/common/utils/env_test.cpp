/*
 * Runs one table through both the word check and the environment lookup, setting or unsetting a
 * single test variable for each row and removing it at the end.
 */
#include "Harlix/common/utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harlix::common::utils {
namespace {

TEST(EnvBool, OnlyTheBooleanTrueWordsCount) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {{"1", true},    {"t", true},  {"T", true},     {"TRUE", true}, {"true", true}, {"True", true},
               {"yes", false}, {"0", false}, {"tRUE", false}, {" 1", false},  {"", false},    {nullptr, false}};
  // A null `v` stands for an unset variable; ParseBoolWord is skipped there as it has no text to
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v ? c.v : "unset");
    if (c.v) {
      ::setenv("NORVANE_TEST_SWITCH", c.v, 1);
      EXPECT_EQ(ParseBoolWord(c.v), c.want);
    } else {
      ::unsetenv("NORVANE_TEST_SWITCH");
    }
    EXPECT_EQ(EnvBool("NORVANE_TEST_SWITCH"), c.want);
  }
  ::unsetenv("NORVANE_TEST_SWITCH");
}

}  // namespace
}  // namespace harlix::common::utils
