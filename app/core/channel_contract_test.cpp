#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/channel_records.h"

namespace norvane {
namespace {

Json readContract() {
  std::ifstream in(NORVANE_CHANNEL_CONTRACT);
  if (!in) ADD_FAILURE() << "cannot read " << NORVANE_CHANNEL_CONTRACT;
  return Json::parse(in);
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The app's method list is the contract's, member for member in the same
// order: an answer line names its method by this list, so a method missing
// on one side drops the other side's answers.
TEST(ChannelContractTest, MethodsAreTheContractsInItsOrder) {
  const Json contract = readContract();
  std::vector<std::string> expected;
  for (const Json& m : contract.at("methods")) expected.push_back(m.at("name").get<std::string>());
  std::vector<std::string> declared;
  for (ActionMethod m : enumValues<ActionMethod>()) declared.emplace_back(enumName(m));
  EXPECT_EQ(declared, expected);
}

// Each parameter record the app writes carries exactly the keys, in the
// order, that the contract names for its method; a method the app sends is
// one the core answers.
TEST(ChannelContractTest, ParameterRecordsWriteTheContractsKeys) {
  const std::map<std::string, std::function<Json()>> written = {
      {"InitParams", [] { return InitParams{}.toJson(); }},
      {"SetupParams", [] { return SetupParams{}.toJson(); }},
      {"UpdateParams", [] { return UpdateParams{}.toJson(); }},
      {"ChangeProxyParams", [] { return ChangeProxyParams{}.toJson(); }},
      {"UpdateGeoDataParams", [] { return UpdateGeoDataParams{}.toJson(); }},
      {"DelayTestParams", [] { return DelayTestParams{}.toJson(); }},
      {"SideLoadParams", [] { return SideLoadParams{}.toJson(); }},
  };
  std::size_t checked = 0;
  const Json contract = readContract();
  for (const Json& m : contract.at("methods")) {
    const std::string name = m.at("name").get<std::string>();
    SCOPED_TRACE(name);
    if (m.at("sent").get<bool>()) {
      EXPECT_TRUE(m.at("core").get<bool>()) << "sent but never answered";
    }
    const Json& data = m.at("data");
    if (!data.is_object()) continue;
    const std::string record = data.at("record").get<std::string>();
    auto it = written.find(record);
    ASSERT_NE(it, written.end()) << record << " has no writer in the app";
    EXPECT_EQ(keysOf(it->second()), data.at("keys").get<std::vector<std::string>>()) << record;
    ++checked;
  }
  EXPECT_EQ(checked, written.size()) << "a record the app writes is missing from the contract";
}

}  // namespace
}  // namespace norvane
