/*
 * Checks the sizes and form of the two tables, the shape of random host names and the rule that an
 * existing user agent is kept. The host test splits each name at the fixed label length and looks
 * the rest up in the suffix table.
 */
#include "Harlix/common/convert/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace harlix::common::convert {
namespace {

TEST(RandTest, Lists) {
  const auto agents = UserAgents();
  EXPECT_EQ(agents.size(), 250u);
  EXPECT_EQ(std::set<std::string>(agents.begin(), agents.end()).size(), 250u) << "no duplicates";
  const auto suffixes = HostSuffixes();
  ASSERT_EQ(suffixes.size(), 20u);
  // The first suffix continues the label with a dash; the others start a new domain level with a
  // dot.
  EXPECT_EQ(suffixes[0][0], '-');
  for (size_t i = 1; i < suffixes.size(); ++i) EXPECT_EQ(suffixes[i][0], '.') << suffixes[i];
}

TEST(RandTest, HostShape) {
  const auto suffixes = HostSuffixes();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string host = RandHost();
    seen.insert(host);
    ASSERT_GT(host.size(), 17u);
    const std::string label = host.substr(0, 17);
    EXPECT_EQ(label.substr(3, 3), "---") << host;
    EXPECT_EQ(label[8], '-') << host;
    // These are the label positions filled from the UUID text; 3 to 5 and 8 hold fixed dashes.
    for (size_t k : {0, 1, 2, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
      const char c = label[k];
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << host;
    }
    const std::string suffix = host.substr(17);
    EXPECT_TRUE(std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) { return suffix == s; })) << host;
  }
  // Leaves room for a few repeats among the 200 draws while still catching a constant or barely
  // varying result.
  EXPECT_GT(seen.size(), 190u) << "hosts are random";
}

TEST(RandTest, SetUserAgentKeepsAnExistingOne) {
  // The lower-case key shows that the name is matched without regard to case: an exact lookup
  // would add a second entry.
  std::map<std::string, std::vector<std::string>> header{{"user-agent", {"mine"}}};
  SetUserAgent(header);
  EXPECT_EQ(header.size(), 1u);
  EXPECT_EQ(header["user-agent"], std::vector<std::string>{"mine"});

  std::map<std::string, std::vector<std::string>> empty;
  SetUserAgent(empty);
  ASSERT_EQ(empty["User-Agent"].size(), 1u);
  const auto agents = UserAgents();
  EXPECT_NE(std::find(agents.begin(), agents.end(), empty["User-Agent"][0]), agents.end());
}

}  // namespace
}  // namespace harlix::common::convert
