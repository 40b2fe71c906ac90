/*
 * Pins the encoded bytes of an ETag record, so a change that would make stored records unreadable
 * shows up here. One table covers the timestamp forms and checks both the exact bytes and the
 * round trip. The other feeds hand-written bytes to the decoder and checks which fields survive a
 * failure.
 */
#include "Harlix/component/profile/cachefile/etag.h"

#include <gtest/gtest.h>

namespace harlix::component::profile::cachefile {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Takes two digits at a time, so "d6ff" gives two bytes; an empty string gives an empty vector,
// used for the empty-input case.
std::vector<std::uint8_t> FromHex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(EtagWithHash, TimeTakesItsShortestForm) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    std::string time_hex;  // the encoded "Time" value
  };
  // The rows sit on the limits between forms: 4294967296 is 2^32, the first second count that no
  // longer fits 32 bits, and -1 needs the signed 64-bit form.
  const Case cases[] = {
      {"whole seconds in 32 bits", system_clock::time_point(1704067200s), "d6ff65920080"},
      {"a fraction of a second", system_clock::time_point(1704067200s + 500ms), "d7ff7735940065920080"},
      {"seconds past 32 bits", system_clock::time_point(4294967296s), "d7ff0000000100000000"},
      {"before 1970", system_clock::time_point(-1s), "c70cff00000000ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only two hash bytes are given; the other 14 are zero and appear as the 28 zeros in the
    // expected text.
    const EtagWithHash e{{0xde, 0xad}, "abc", c.time};
    const auto wire = EncodeEtagWithHash(e);
    // 83 a4"Hash" c4 10 <16> a4"ETag" a3"abc" a4"Time" <time>
    const std::string head = "83a448617368c410dead" + std::string(28, '0') + "a445546167a3616263a454696d65";
    EXPECT_EQ(Hex(wire), head + c.time_hex);
    EtagWithHash back;
    EXPECT_FALSE(DecodeEtagWithHash(wire, back));
    EXPECT_EQ(back, e);
  }
}

TEST(EtagWithHash, DecodingByNameAndPartialOnFailure) {
  struct Case {
    const char* name;
    std::string hex;
    bool fails;
    std::string etag;
    bool has_time;
  };
  const std::string hash16 = "c410" + std::string(32, '1');
  // In the 15-byte row the ETag comes first and is kept, while the time after the bad hash is
  // never reached. In the truncated row a4 announces four characters but only one follows.
  const Case cases[] = {
      {"keys in another order, an unknown key skipped",
       "84a454696d65d6ff65920080a15801a445546167a178a448617368" + hash16, false, "x", true},
      {"a 15-byte hash fails after the fields before it",
       "83a445546167a178a448617368c40f" + std::string(30, '1') + "a454696d65d6ff65920080", true, "x", false},
      {"truncated inside the map", "83a445546167a178a448", true, "x", false},
      {"not a map", "a3616263", true, "", false},
      {"empty", "", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtagWithHash got;
    Error err = DecodeEtagWithHash(FromHex(c.hex), got);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_EQ(got.ETag, c.etag);
    // The record starts at the clock's epoch, so any other value means that a time was decoded.
    EXPECT_EQ(got.Time != system_clock::time_point{}, c.has_time);
  }
}

}  // namespace
}  // namespace harlix::component::profile::cachefile
