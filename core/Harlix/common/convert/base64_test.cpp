/*
 * Checks the decoder against a table of inputs, then the encoder by round trips, then the readers
 * built on top. The cases centre on where the readers disagree: padding, the two characters that
 * differ between alphabets, and what comes back on failure.
 */
#include "Harlix/common/convert/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harlix::common::convert {
namespace {

TEST(Base64Test, Readers) {
  struct Case {
    std::string in;
    std::optional<std::string> std_padded, std_raw, url_raw;
  };
  // Each row gives the result expected from three readers, with nullopt for a refusal. "Zm9vY"
  // fails in all of them because its last group has one character, which is only six bits.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar", "foobar", "foobar"},
      {"Zm9vYg==", "foob", std::nullopt, std::nullopt},
      {"Zm9vYg", std::nullopt, "foob", "foob"},
      {"Zm9v\r\nYmE=", "fooba", std::nullopt, std::nullopt},
      {"-_-_", std::nullopt, std::nullopt, "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf", std::nullopt},
      {"Zm9vY", std::nullopt, std::nullopt, std::nullopt},
      {"Zm9v====", std::nullopt, std::nullopt, std::nullopt},
      {"Zg=a", std::nullopt, std::nullopt, std::nullopt},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64With(c.in, Base64Alphabet::kStd, true), c.std_padded) << c.in;
    EXPECT_EQ(DecodeBase64With(c.in, Base64Alphabet::kStd, false), c.std_raw) << c.in;
    EXPECT_EQ(DecodeBase64With(c.in, Base64Alphabet::kURL, false), c.url_raw) << c.in;
  }
  // Lengths zero to four cover every remainder of a division by three, and so every padding
  // length; the last entry adds bytes above 127.
  for (const char* plain : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    for (bool padded : {true, false}) {
      for (auto alphabet : {Base64Alphabet::kStd, Base64Alphabet::kURL}) {
        EXPECT_EQ(DecodeBase64With(EncodeBase64With(plain, alphabet, padded), alphabet, padded), plain) << plain;
      }
    }
  }
  EXPECT_EQ(EncodeBase64With("foob", Base64Alphabet::kStd, true), "Zm9vYg==");
}

TEST(Base64Test, LinkAndBodyReaders) {
  // A length that is a multiple of four needs padding; others may not have it.
  EXPECT_EQ(*TryDecodeBase64("Zm9vYg=="), "foob");
  // The standard alphabet refuses "-", so the URL-safe attempt supplies the result.
  EXPECT_EQ(*TryDecodeBase64("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(*TryDecodeBase64("Zm9vYg"), "foob");
  // Seven characters select the unpadded readers, and neither accepts "=".
  EXPECT_EQ(TryDecodeBase64("Zm9vYg=").error().Text(), "invalid base64-encoded string");
  EXPECT_EQ(TryDecodeBase64("a:b").error().Text(), "invalid base64-encoded string");

  EXPECT_EQ(DecodeBase64("Zm9vYg=="), "foob");
  // The colon is in neither alphabet, so the body comes back unchanged.
  EXPECT_EQ(DecodeBase64("ss://x"), "ss://x");

  EXPECT_EQ(UrlSafe("a+b/c="), "a-b_c=");
  EXPECT_EQ(DecodeUrlSafe("+/+/"), "\xfb\xff\xbf");
  EXPECT_EQ(DecodeUrlSafe("Zm9vYg=="), "") << "padding is not read";
}

}  // namespace
}  // namespace harlix::common::convert
