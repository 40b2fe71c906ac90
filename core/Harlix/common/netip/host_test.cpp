/*
 * Runs a table of host texts through IsValidHost and compares each verdict.
 */
#include "Harlix/common/netip/host.h"

#include <gtest/gtest.h>

#include <string>

namespace harlix::netip {
namespace {

using namespace std::string_literals;

// "::1" passes only as an address, since names may not hold a colon. The 255 and 256 byte names
// sit on either side of the length limit, and 0x7f lies just below the accepted high bytes.
TEST(IsValidHost, TakesNamesAndAddressesRefusesBytesNoHostHolds) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"a.example", true},
      {"A-b_c.example.", true},
      {"b\xc3\xbc"
       "cher.example",
       true},
      {"1.2.3.4", true},
      {"::1", true},
      {"fe80::1%eth0", false},
      {"fe80::1%\r\nX-Injected: yes", false},
      {"41::d1%.", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"a.example:80 HTTP/1.1\r\nX-Injected: yes", false},
      {"a.example\n", false},
      {"a\0b"s, false},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"user@a.example", false},
      {"a.example:80", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHost(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace harlix::netip
