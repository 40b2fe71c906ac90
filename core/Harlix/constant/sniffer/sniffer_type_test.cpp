/*
 * Checks each protocol's name, plus the values just outside the range, 3 and -1, which must read
 * "Unknown".
 */
#include "Harlix/constant/sniffer/sniffer_type.h"

#include <gtest/gtest.h>

namespace harlix::constant::sniffer {
namespace {

TEST(SnifferTypeTest, TextForms) {
  const std::pair<int, const char*> cases[] = {{0, "TLS"}, {1, "HTTP"}, {2, "QUIC"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(Type(v).String(), text);
}

}  // namespace
}  // namespace harlix::constant::sniffer
