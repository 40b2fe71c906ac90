// The nameserver policy keeps the order its entries were given in, through
// the stored JSON and back: the engine tries the patterns in that order.
#include <gtest/gtest.h>

#include "app/models/dns.h"

namespace norvane {
namespace {

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DnsPolicyOrder, TheGivenOrderThroughTheStoreAndBack) {
  // The defaults, in their own order (not sorted).
  EXPECT_EQ(keysOf(Dns{}.toJson().at("nameserver-policy")),
            (std::vector<std::string>{"www.baidu.com", "+.internal.crop.com", "geosite:cn"}));

  Dns dns;
  dns.nameserverPolicy = {{"z.test", "10.0.0.1"}, {"+.a.test", "10.0.0.2"}, {"geosite:cn", "10.0.0.3"}};
  const Json stored = dns.toJson();
  EXPECT_EQ(keysOf(stored.at("nameserver-policy")), (std::vector<std::string>{"z.test", "+.a.test", "geosite:cn"}));
  // Read back from the stored text, as at the next start.
  const Dns read = Dns::fromJson(Json::parse(stored.dump()));
  EXPECT_EQ(read.nameserverPolicy, dns.nameserverPolicy);
  EXPECT_EQ(read, dns);
}

}  // namespace
}  // namespace norvane
