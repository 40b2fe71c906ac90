// The ECH and REALITY option records: what loads, what is refused and with
// which message.
#include "Harlix/adapter/outbound/reality_options.h"

#include <gtest/gtest.h>

#include "Harlix/adapter/outbound/ech_options.h"

namespace harlix::adapter::outbound {
namespace {

// 32 bytes, URL-safe alphabet without padding (contains '-' and '_').
constexpr const char* kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

// Drives Parse through one table: rows with an error text must fail with exactly that text, the
// others must load and give the listed short id bytes.
TEST(RealityOptions, Table) {
  struct Case {
    std::string key, short_id;
    std::string error;  // empty: loads
    // Eight zero bytes by default, so a row that leaves this out expects an empty short id to load
    // as all zeros.
    std::string want_short_id = std::string(8, '\0');
  };
  // A short id fills the 8 bytes from the front: "ab" becomes 0xab and seven zeros, which needs
  // the explicit length 8 because a C string would stop at the first NUL. 17 digits fail in hex
  // decoding, 18 fail on length.
  const Case cases[] = {
      {kKey, "", ""},
      {kKey, "ab", "", std::string("\xab\0\0\0\0\0\0\0", 8)},
      {kKey, "0123456789abcdef", "", "\x01\x23\x45\x67\x89\xab\xcd\xef"},
      {kKey, "0123456789abcdef0", "invalid REALITY short ID"},
      {kKey, "0123456789abcdef01", "invalid REALITY short id"},
      {kKey, "zz", "invalid REALITY short ID"},
      {"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0", "", "invalid REALITY public key"},
      {"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0=", "", "invalid REALITY public key"},
      {"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJQ", "", "invalid REALITY public key"},      // 31 bytes
      {"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0A1A", "", "invalid REALITY public key"},  // 33 bytes
  };
  for (const auto& c : cases) {
    auto r = Parse(RealityOptions{.public_key = c.key, .short_id = c.short_id});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.key << " " << c.short_id;
      EXPECT_EQ(r.error().Text(), c.error) << c.key << " " << c.short_id;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.short_id << ": " << r.error().Text();
    // Success has two levels: the Result holds a value, and the pointer in it is null when REALITY
    // is off.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->PublicKey.size(), 32u);
    EXPECT_EQ((*r)->ShortID, c.want_short_id);
  }
  // With no key the short id is not checked, so even text that is not hexadecimal loads as "off".
  auto off = Parse(RealityOptions{.public_key = "", .short_id = "not hex at all"});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(*off);
}

TEST(ECHOptions, Table) {
  auto off = Parse(ECHOptions{.enable = false, .config = "%%% not base64"});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(*off);
  auto lookup = Parse(ECHOptions{.enable = true, .config = ""});
  ASSERT_TRUE(lookup.has_value());
  ASSERT_TRUE(*lookup);
  EXPECT_TRUE((*lookup)->ConfigList.empty());
  EXPECT_TRUE((*lookup)->Lookup);
  // The ECH config uses the standard Base64 alphabet with padding, unlike the REALITY key:
  // "AEX+/w==" gives 00 45 fe ff, while '-' at index 2 of "AE-_" is refused below.
  auto fixed = Parse(ECHOptions{.enable = true, .config = "AEX+/w=="});
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ((*fixed)->ConfigList,
            (std::vector<std::byte>{std::byte{0}, std::byte{0x45}, std::byte{0xfe}, std::byte{0xff}}));
  auto bad = Parse(ECHOptions{.enable = true, .config = "AE-_"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "base64 decode ech config string failed: illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace harlix::adapter::outbound
