/*
 * Checks configuration parsing and selection, and the PEM form of server keys, mostly by feeding
 * the marshalling functions' output back to the parsers. Bad input is made by altering a valid
 * encoding at one place, so that a case fails for its own reason. The byte offsets used for this
 * depend on the layout MarshalConfig writes: version in bytes 0 and 1, contents length in 2 and 3,
 * and the configuration id in byte 4.
 */
#include "Harlix/component/ech/config.h"

#include <gtest/gtest.h>

namespace harlix::component::ech {
namespace {

const std::vector<SymmetricSuite> kSuites = {{kKdfHkdfSha256, kAeadAes128Gcm}};

TEST(ECHConfig, ListRoundTripsAndSkipsOtherVersions) {
  const Bytes key(32, 5);
  const Bytes ours = MarshalConfig(7, key, "public.example", kSuites, 32);
  // The length field says 2 and the two bytes after it are no valid contents, so the test passes
  // only if the entry is skipped by length and not parsed.
  Bytes other = {0xfe, 0x0a, 0x00, 0x02, 0xaa, 0xbb};  // a draft version
  auto list = ParseConfigList(MarshalConfigList({other, ours}));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const Config& c = (*list)[0];
  // ParseConfigList puts the entry together again from header and body; this shows that no byte
  // was lost or changed.
  EXPECT_EQ(c.raw, ours);
  EXPECT_EQ(c.config_id, 7);
  EXPECT_EQ(c.kem_id, kKemX25519HkdfSha256);
  EXPECT_EQ(c.public_key, key);
  EXPECT_EQ(c.public_name, "public.example");
  EXPECT_EQ(c.maximum_name_length, 32);
  ASSERT_EQ(c.suites.size(), 1u);
  EXPECT_EQ(c.suites[0].aead, kAeadAes128Gcm);
}

TEST(ECHConfig, MalformedListsAreErrors) {
  const Bytes good = MarshalConfig(1, Bytes(32, 1), "p.example", kSuites);
  // Drops bytes from the end but leaves the inner length alone. cut(3) still promises 56 bytes of
  // contents and holds 53, while the list length around it is right, so the entry itself must be
  // found short.
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(n)); };
  Bytes no_suites = MarshalConfig(1, Bytes(32, 1), "p.example", {});
  Bytes no_name = MarshalConfig(1, Bytes(32, 1), "", kSuites);
  Bytes trailing = good;
  trailing.push_back(0);
  // The low length byte goes from 56 to 57 without a carry, so the frame stays valid and the stray
  // byte is left over inside the contents.
  trailing[3] += 1;  // the contents length covers the extra byte
  const struct {
    const char* name;
    Bytes list;
  } cases[] = {
      {"empty input", {}},
      {"list length beyond the input", {0x00, 0x05, 0xfe, 0x0d}},
      {"config cut short", MarshalConfigList({cut(3)})},
      {"no cipher suite", MarshalConfigList({no_suites})},
      {"empty public name", MarshalConfigList({no_name})},
      {"bytes after the extensions", MarshalConfigList({trailing})},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseConfigList(c.list)) << c.name;
}

TEST(ECHConfig, SelectionSkipsWhatAClientCannotUse) {
  const Bytes key(32, 1);
  Bytes mandatory = MarshalConfig(4, key, "p.example", kSuites);
  // Replace the empty extension list with one mandatory extension.
  mandatory.resize(mandatory.size() - 2);
  // In order: extension list length 4, type 0x8001 with the mandatory bit set, body length 0.
  for (std::uint8_t b : {0x00, 0x04, 0x80, 0x01, 0x00, 0x00}) mandatory.push_back(b);
  // Two bytes were removed and six added, so the contents grow by 4, from 56 to 60.
  mandatory[3] += 4;
  const std::vector<Bytes> unusable = {
      MarshalConfig(1, key, "p.example", {{0x0002, kAeadAes128Gcm}}),  // HKDF-SHA384
      MarshalConfig(2, key, "192.0.2.1", kSuites),                     // an address as public name
      MarshalConfig(3, Bytes(16, 1), "p.example", kSuites),            // not an X25519 key
      mandatory,
  };
  for (const auto& raw : unusable) {
    auto list = ParseConfigList(MarshalConfigList({raw}));
    // Parsing has to succeed, which shows that the refusal below comes from SelectConfig.
    ASSERT_TRUE(list) << list.error().Text();
    SymmetricSuite s;
    EXPECT_FALSE(SelectConfig(*list, &s)) << int(raw[4]);
  }
  std::vector<Bytes> all = unusable;
  // The first suite has an AEAD that is not supported, so the choice must move on to the second
  // suite within the same configuration.
  all.push_back(MarshalConfig(9, key, "p.example", {{kKdfHkdfSha256, 0x0007}, {kKdfHkdfSha256, kAeadAes256Gcm}}));
  auto list = ParseConfigList(MarshalConfigList(all));
  ASSERT_TRUE(list);
  SymmetricSuite s;
  auto chosen = SelectConfig(*list, &s);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->config_id, 9);
  EXPECT_EQ(s.aead, kAeadAes256Gcm);
}

std::string Pem(const Bytes& block, const std::string& type = "ECH KEYS") {
  // Base64 of `block` in one line, as ECHKeysPem would write it.
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < block.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four 6-bit digits. Missing bytes count
    // as zero and their digits become '=': a single byte gives two digits and "==".
    const unsigned v = unsigned(block[i]) << 16 | (i + 1 < block.size() ? unsigned(block[i + 1]) << 8 : 0) |
                       (i + 2 < block.size() ? block[i + 2] : 0);
    b64 += digits[v >> 18 & 63];
    b64 += digits[v >> 12 & 63];
    b64 += i + 1 < block.size() ? digits[v >> 6 & 63] : '=';
    b64 += i + 2 < block.size() ? digits[v & 63] : '=';
  }
  return "-----BEGIN " + type + "-----\n" + b64 + "\n-----END " + type + "-----\n";
}

TEST(ECHKeys, BlocksAndTheirErrors) {
  // The fields are in the order config, private key, while the encoded block stores the private
  // key first.
  const std::vector<ServerKey> two = {{Bytes{1, 2}, Bytes(32, 3)}, {Bytes{4}, Bytes(32, 5)}};
  auto keys = LoadECHKeysPem(ECHKeysPem(two));
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].config, two[0].config);
  EXPECT_EQ((*keys)[0].private_key, two[0].private_key);
  EXPECT_EQ((*keys)[1].config, two[1].config);
  EXPECT_FALSE((*keys)[0].send_as_retry);
  EXPECT_FALSE((*keys)[1].send_as_retry);

  // 38 bytes for the first entry and 37 for the second, 75 in all. Without the last byte the
  // second config claims one byte and has none, which gives the config error.
  const Bytes whole = MarshalECHKeys(two);
  const struct {
    const char* name;
    std::string pem;
    std::string error;
  } cases[] = {
      {"zero bytes", Pem({}), "parse ECH keys: empty ECH keys"},
      {"ends inside the second config", Pem(Bytes(whole.begin(), whole.end() - 1)),
       "parse ECH keys: error parsing config"},
      {"ends inside the first key", Pem(Bytes{0x00, 0x05, 1}), "parse ECH keys: error parsing private key"},
      {"another block type", Pem(whole, "PRIVATE KEY"), "invalid ECH keys pem"},
      {"a second block", Pem(whole) + Pem(whole), "invalid ECH keys pem"},
      {"no block", "ECH KEYS", "invalid ECH keys pem"},
  };
  for (const auto& c : cases) {
    auto got = LoadECHKeysPem(c.pem);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(ECHKeys, GeneratedKeyServesItsOwnConfig) {
  auto k = GenerateServerKey(3, "public.example");
  ASSERT_TRUE(k);
  auto c = ParseConfig(k->config);
  ASSERT_TRUE(c);
  // The public key is derived again from the private one, so a mismatched pair would show up here.
  EXPECT_EQ(c->public_key, *PublicKeyOf(k->private_key));
  EXPECT_EQ(c->config_id, 3);
  EXPECT_EQ(c->suites.size(), 3u);
}

}  // namespace
}  // namespace harlix::component::ech
