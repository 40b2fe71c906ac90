#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "Harlix/hub/channel/internal.h"

namespace harlix::hub::channel {
namespace {

// The core answers exactly the methods the channel's contract says it does:
// a handler dropped from a table, or one added without the contract, fails
// here before the app meets a request that is never answered.
TEST(ChannelContractTest, TheCoreAnswersExactlyTheContractsMethods) {
  std::ifstream in(NORVANE_CHANNEL_CONTRACT);
  ASSERT_TRUE(in) << NORVANE_CHANNEL_CONTRACT;
  const nlohmann::json contract = nlohmann::json::parse(in);

  std::set<std::string> answered, not_answered;
  for (const auto& m : contract.at("methods")) {
    (m.at("core").get<bool>() ? answered : not_answered).insert(m.at("name").get<std::string>());
  }
  std::set<std::string> in_tables;
  for (const ActionRow& row : AllActions()) {
    EXPECT_TRUE(in_tables.insert(std::string(row.method)).second) << row.method << " is in two tables";
    EXPECT_NE(row.handler, nullptr) << row.method;
  }
  EXPECT_EQ(in_tables, answered);
  for (const std::string& name : answered) EXPECT_NE(FindAction(name), nullptr) << name;
  for (const std::string& name : not_answered) EXPECT_EQ(FindAction(name), nullptr) << name;
}

}  // namespace
}  // namespace harlix::hub::channel
