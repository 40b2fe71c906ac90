/*
 * Checks both overloads of ToStringSlice: YAML through a table of documents, JSON through single
 * expectations. Lists, lone texts and rejected kinds are covered for each.
 */
#include "Harlix/common/utils/slice.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace harlix::common::utils {
namespace {

using Texts = std::vector<std::string>;

TEST(SliceTest, ToStringSlice) {
  struct Case {
    std::string yaml;
    bool ok;
    Texts want;
  } cases[] = {
      {"[1, a, true]", true, {"1", "a", "true"}},
      {"single", true, {"single"}},
      {"[]", true, {}},
      {"{a: 1}", false, {}},
      {"~", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ToStringSlice(YAML::Load(c.yaml));
    // Must hold before the branch below, which reads the list or the error according to the
    // expected outcome.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Text(), "value format error, must be string or array");
    }
  }
  EXPECT_EQ(*ToStringSlice(nlohmann::json::parse(R"([1, "a", true, 2.5])")), (Texts{"1", "a", "true", "2.5"}));
  EXPECT_EQ(*ToStringSlice(nlohmann::json("x")), Texts{"x"});
  EXPECT_FALSE(ToStringSlice(nlohmann::json::parse(R"({"a":1})")).has_value());
  EXPECT_FALSE(ToStringSlice(nlohmann::json(nullptr)).has_value());
  // A number is accepted as an array element but not as the whole JSON value.
  EXPECT_FALSE(ToStringSlice(nlohmann::json(3)).has_value());
}

}  // namespace
}  // namespace harlix::common::utils
