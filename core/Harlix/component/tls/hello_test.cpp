#include "Harlix/component/tls/hello.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Harlix/component/tls/fingerprint.h"

namespace harlix::component::tls {
namespace {

std::string TestData(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/component/tls/testdata"
                                   : std::filesystem::path(__FILE__).parent_path() / "testdata";
  return (dir / name).string();
}

// The parts of a ClientHello that make its fingerprint, GREASE values
// written as kGrease.
struct Summary {
  std::size_t length = 0;  // handshake message, header included
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> extension_order;
  std::map<std::uint16_t, Bytes> bodies;  // by type, GREASE folded
  std::vector<std::uint16_t> groups, sigalgs, versions, compress, share_groups;
  std::vector<std::size_t> share_lengths;
  std::vector<std::string> alpn, alps;
  std::size_t session_id = 0;
};

std::uint16_t Fold(std::uint16_t v) { return IsGrease(v) ? kGrease : v; }

std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::vector<std::uint16_t> List16(const Bytes& b, std::size_t prefix) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = prefix; i + 1 < b.size(); i += 2) out.push_back(Fold(U16(b, i)));
  return out;
}

std::vector<std::string> Protocols(const Bytes& b) {
  std::vector<std::string> out;
  for (std::size_t i = 2; i < b.size(); i += 1 + b[i]) out.emplace_back(b.begin() + i + 1, b.begin() + i + 1 + b[i]);
  return out;
}

// Parses a handshake message (type 1) as this test trusts its input.
Summary Summarize(const Bytes& msg) {
  Summary s;
  s.length = msg.size();
  std::size_t i = 4 + 2 + 32;
  s.session_id = msg[i];
  i += 1 + msg[i];
  const std::size_t suites_len = U16(msg, i);
  for (std::size_t k = 0; k < suites_len; k += 2) s.suites.push_back(Fold(U16(msg, i + 2 + k)));
  i += 2 + suites_len;
  i += 1 + msg[i];
  const std::size_t end = i + 2 + U16(msg, i);
  for (i += 2; i < end;) {
    const std::uint16_t type = Fold(U16(msg, i));
    const Bytes body(msg.begin() + i + 4, msg.begin() + i + 4 + U16(msg, i + 2));
    i += 4 + body.size();
    s.extension_order.push_back(type);
    s.bodies[type] = body;
    switch (type) {
      case kExtSupportedGroups:
        s.groups = List16(body, 2);
        break;
      case kExtSignatureAlgorithms:
        s.sigalgs = List16(body, 2);
        break;
      case kExtSupportedVersions:
        s.versions = List16(body, 1);
        break;
      case kExtCompressCertificate:
        s.compress = List16(body, 1);
        break;
      case kExtAlpn:
        s.alpn = Protocols(body);
        break;
      case kExtAlpsOld:
      case kExtAlpsNew:
        s.alps = Protocols(body);
        break;
      case kExtKeyShare:
        for (std::size_t k = 2; k < body.size(); k += 4 + U16(body, k + 2)) {
          s.share_groups.push_back(Fold(U16(body, k)));
          s.share_lengths.push_back(U16(body, k + 2));
        }
        break;
      default:
        break;
    }
  }
  return s;
}

Bytes OurHello(const std::string& name, PreparedHello* prepared = nullptr) {
  auto profile = ProfileFor(GetFingerprint(name, "").first);
  EXPECT_TRUE(profile.has_value());
  PreparedHello h = Prepare(*profile);
  std::vector<std::unique_ptr<KeyShare>> shares;
  for (auto g : KeyShareGroups(h)) shares.push_back(std::move(*KeyShare::Generate(g)));
  const Bytes out = Marshal(h, HelloInputs{"hello.test", &shares, {}});
  if (prepared) *prepared = std::move(h);
  return out;
}

std::vector<std::uint16_t> Without(std::vector<std::uint16_t> v, std::set<std::uint16_t> drop) {
  std::erase_if(v, [&](std::uint16_t x) { return drop.contains(x); });
  return v;
}

TEST(Hello, ChromeMatchesTheRecordedChromiumHello) {
  std::ifstream in(TestData("chromium-156.hello"), std::ios::binary);
  const Bytes record((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(record.size(), 5u);
  const Summary theirs = Summarize(Bytes(record.begin() + 5, record.end()));
  const Summary ours = Summarize(OurHello("chrome"));

  // What Chromium sent after version 133 of the profile: the trust-anchor
  // extension and GREASE and ML-DSA signature schemes.
  const std::uint16_t kTrustAnchors = 0xca34;
  const std::set<std::uint16_t> kNewerSchemes = {kGrease, 0x0904, 0x0905, 0x0906};

  EXPECT_EQ(ours.suites, theirs.suites);
  EXPECT_EQ(ours.session_id, theirs.session_id);
  std::multiset<std::uint16_t> their_types(theirs.extension_order.begin(), theirs.extension_order.end());
  their_types.erase(kTrustAnchors);
  EXPECT_EQ(std::multiset<std::uint16_t>(ours.extension_order.begin(), ours.extension_order.end()), their_types);
  EXPECT_EQ(ours.sigalgs, Without(theirs.sigalgs, kNewerSchemes));
  EXPECT_EQ(ours.groups, theirs.groups);
  EXPECT_EQ(ours.share_groups, theirs.share_groups);
  EXPECT_EQ(ours.share_lengths, theirs.share_lengths);
  EXPECT_EQ(ours.share_lengths, (std::vector<std::size_t>{1, 1216, 32}));
  EXPECT_EQ(ours.versions, theirs.versions);
  EXPECT_EQ(ours.compress, theirs.compress);
  EXPECT_EQ(ours.alpn, theirs.alpn);
  EXPECT_EQ(ours.alps, theirs.alps);
  for (std::uint16_t flag : {kExtStatusRequest, kExtEcPointFormats, kExtRenegotiationInfo, kExtSct,
                             kExtExtendedMasterSecret, kExtSessionTicket, kExtPskKeyExchangeModes}) {
    EXPECT_EQ(ours.bodies.at(flag), theirs.bodies.at(flag)) << "extension " << flag;
  }
  // GREASE ECH: outer form, HKDF-SHA256 with AES-128-GCM, a 32-byte key and
  // a payload of one of Chromium's lengths.
  for (const Summary* s : {&ours, &theirs}) {
    const Bytes& ech = s->bodies.at(kExtEchOuter);
    EXPECT_EQ(Bytes(ech.begin(), ech.begin() + 5), (Bytes{0, 0, 1, 0, 1}));
    EXPECT_EQ(U16(ech, 6), 32);
    EXPECT_TRUE(std::set<int>({144, 176, 208, 240}).contains(U16(ech, 40)));
  }
  // GREASE opens and closes the list; the rest is in a fresh order each time.
  for (const Summary* s : {&ours, &theirs}) {
    EXPECT_EQ(s->extension_order.front(), kGrease);
    EXPECT_EQ(s->extension_order.back(), kGrease);
    EXPECT_EQ(s->bodies.count(kExtPadding), 0u);
  }
  EXPECT_NE(Summarize(OurHello("chrome")).extension_order, Summarize(OurHello("chrome")).extension_order);
}

std::string Hex(ByteView digest, std::size_t chars) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.substr(0, chars);
}

std::string Join(const std::vector<std::uint16_t>& v, const char* sep, bool hex) {
  std::string out;
  char buf[8];
  for (auto x : v) {
    if (x == kGrease) continue;
    std::snprintf(buf, sizeof buf, hex ? "%04x" : "%u", x);
    if (!out.empty()) out += sep;
    out += buf;
  }
  return out;
}

// JA3 of a hello: the MD5 of its version, suites, extensions, groups and
// point formats in the order sent, GREASE left out.
std::string Ja3(const Summary& s) {
  std::vector<std::uint16_t> formats;
  for (std::size_t i = 1; i < s.bodies.at(kExtEcPointFormats).size(); ++i) {
    formats.push_back(s.bodies.at(kExtEcPointFormats)[i]);
  }
  const std::string text = "771," + Join(s.suites, "-", false) + "," + Join(s.extension_order, "-", false) + "," +
                           Join(s.groups, "-", false) + "," + Join(formats, "-", false);
  const Bytes bytes(text.begin(), text.end());
  return Hex(Hash(EVP_md5()).Digest(bytes), 32);
}

// JA4 of a hello: version, name kind, counts and first ALPN, then hashes of
// the sorted suites and of the sorted extensions with the signature schemes.
std::string Ja4(const Summary& s) {
  auto sorted = [](std::vector<std::uint16_t> v) {
    std::erase(v, kGrease);
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto suites = sorted(s.suites);
  const auto extensions = sorted(s.extension_order);
  std::vector<std::uint16_t> hashed_extensions = extensions;
  std::erase(hashed_extensions, kExtServerName);
  std::erase(hashed_extensions, kExtAlpn);
  const auto versions = sorted(s.versions);
  const std::string alpn = s.alpn.empty() ? "00" : std::string{s.alpn[0].front(), s.alpn[0].back()};
  char head[32];
  std::snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", versions.back() == 0x0304 ? "13" : "12",
                s.bodies.count(kExtServerName) ? 'd' : 'i', std::min<std::size_t>(suites.size(), 99),
                std::min<std::size_t>(extensions.size(), 99), alpn.c_str());
  const std::string suite_text = Join(suites, ",", true);
  std::string ext_text = Join(hashed_extensions, ",", true) + "_" + Join(s.sigalgs, ",", true);
  const Hash sha(EVP_sha256());
  return std::string(head) + "_" + Hex(sha.Digest(Bytes(suite_text.begin(), suite_text.end())), 12) + "_" +
         Hex(sha.Digest(Bytes(ext_text.begin(), ext_text.end())), 12);
}

// The fingerprints every profile's hello shows to a passive observer, pinned:
// JA4 for all (it sorts what the shuffling ones permute), JA3 for those with
// a fixed extension order.
TEST(Hello, Ja3AndJa4OfEachProfile) {
  struct Case {
    const char* name;
    const char* ja4;
    const char* ja3;  // null where the order changes per connection
  };
  // Among them, the JA4 of chrome_pq and firefox and the JA3 of edge (Chrome
  // 83's) are the values published for those browsers.
  const std::vector<Case> cases = {
      {"chrome", "t13d1516h2_8daaf6152771_d8a2da3f94cd", nullptr},
      {"firefox", "t13d1715h2_5b57614c22b0_5c2c66f702b0", "b5001237acdf006056b409cc433726b0"},
      {"safari", "t13d2014h2_a09f3c656075_14788d8d241b", "773906b0efdefa24a7f2b8eb6985bf37"},
      {"ios", "t13d2613h2_2802a3db6c62_845d286b0d67", "656b9a2f4de6ed4909e157482860ab3d"},
      {"android", "t13d1513h2_8daaf6152771_eca864cca44a", "f79b6bad2ad0641e1921aef10262856b"},
      {"edge", "t13d1515h2_8daaf6152771_de4a06bb82e3", "b32309a26951912be7dba376398abc3b"},
      {"360", "t13d1615h2_46e7e9700bed_de4a06bb82e3", "66918128f1b9b03303d77c6f2eefd128"},
      {"qq", "t13d1516h2_8daaf6152771_e5627efa2ab1", "cd08e31494f9531f560d64c695473da9"},
      {"chrome_psk", "t13d1516h2_8daaf6152771_e5627efa2ab1", "cd08e31494f9531f560d64c695473da9"},
      {"chrome_psk_shuffle", "t13d1516h2_8daaf6152771_e5627efa2ab1", nullptr},
      {"chrome_padding_psk_shuffle", "t13d1516h2_8daaf6152771_e5627efa2ab1", nullptr},
      {"chrome_pq", "t13d1516h2_8daaf6152771_02713d6af862", nullptr},
      {"chrome_pq_psk", "t13d1516h2_8daaf6152771_02713d6af862", nullptr},
  };
  for (const auto& c : cases) {
    const Summary s = Summarize(OurHello(c.name));
    EXPECT_EQ(Ja4(s), c.ja4) << c.name;
    if (c.ja3) {
      EXPECT_EQ(Ja3(s), c.ja3) << c.name;
    }
  }
}

TEST(Hello, FirefoxMatchesTheRecordedFirefoxEsrHello) {
  std::ifstream in(TestData("firefox-esr-153.hello"), std::ios::binary);
  const Bytes record((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(record.size(), 5u);
  const Summary theirs = Summarize(Bytes(record.begin() + 5, record.end()));
  const Summary ours = Summarize(OurHello("firefox"));

  // What Firefox changed after version 120 of the profile: it dropped one
  // CBC suite and added certificate timestamps, certificate compression and
  // the X25519MLKEM768 group and share.
  EXPECT_EQ(Without(ours.suites, {0xc009}), theirs.suites);
  EXPECT_EQ(ours.extension_order, Without(theirs.extension_order, {kExtSct, kExtCompressCertificate}));
  EXPECT_EQ(ours.groups, Without(theirs.groups, {kX25519MLKEM768}));
  EXPECT_EQ(ours.share_groups, Without(theirs.share_groups, {kX25519MLKEM768}));
  EXPECT_EQ(ours.share_lengths, (std::vector<std::size_t>{32, 65}));
  for (std::uint16_t type :
       {kExtSignatureAlgorithms, kExtSupportedVersions, kExtAlpn, kExtDelegatedCredentials, kExtRecordSizeLimit,
        kExtPskKeyExchangeModes, kExtStatusRequest, kExtEcPointFormats, kExtRenegotiationInfo}) {
    EXPECT_EQ(ours.bodies.at(type), theirs.bodies.at(type)) << "extension " << type;
  }
  EXPECT_EQ(ours.session_id, theirs.session_id);
  // GREASE ECH of Firefox's one payload length.
  for (const Summary* s : {&ours, &theirs}) {
    const Bytes& ech = s->bodies.at(kExtEchOuter);
    EXPECT_EQ(Bytes(ech.begin(), ech.begin() + 5), (Bytes{0, 0, 1, 0, 1}));
    EXPECT_EQ(U16(ech, 40), 239);
  }
  // Firefox keeps one order.
  EXPECT_EQ(Summarize(OurHello("firefox")).extension_order, ours.extension_order);
}

// Each connection draws its GREASE values; the two GREASE extensions of one
// hello never share a value, and the group's GREASE also opens the shares.
TEST(Hello, GreaseDrawnPerConnection) {
  std::set<std::uint16_t> first_suites;
  for (int i = 0; i < 32; ++i) {
    const Bytes msg = OurHello("edge");
    const std::uint16_t suite = U16(msg, 4 + 2 + 32 + 1 + 32 + 2);
    ASSERT_TRUE(IsGrease(suite));
    first_suites.insert(suite);
    PreparedHello h;
    OurHello("edge", &h);
    EXPECT_NE(h.extensions.front().type, h.extensions[h.extensions.size() - 2].type);
    EXPECT_EQ(Find(h, kExtSupportedGroups)->values[0], Find(h, kExtKeyShare)->values[0]);
  }
  EXPECT_GT(first_suites.size(), 1u);
}

std::string LongName() {
  std::string name;
  for (int i = 0; i < 5; ++i) name += std::string(60, 'a') + ".";
  return name + "test";
}

// Padding as Chromium does it: hellos between 256 and 511 bytes grow to
// exactly 512; shorter and longer ones, and profiles without the padding
// extension, stay as they are.
TEST(Hello, PaddingToFiveHundredTwelve) {
  struct Case {
    const char* name;
    std::string server_name;
    bool padded;
  };
  const std::vector<Case> cases = {
      {"edge", "hello.test", true},
      {"safari", "hello.test", true},
      {"edge", LongName(), false},  // long enough without padding
      {"firefox", "hello.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = ProfileFor(GetFingerprint(c.name, "").first);
    PreparedHello h = Prepare(*profile);
    std::vector<std::unique_ptr<KeyShare>> shares;
    for (auto g : KeyShareGroups(h)) shares.push_back(std::move(*KeyShare::Generate(g)));
    const Summary s = Summarize(Marshal(h, HelloInputs{c.server_name, &shares, {}}));
    EXPECT_EQ(s.bodies.count(kExtPadding) == 1, c.padded);
    if (c.padded) {
      EXPECT_EQ(s.length, 512u);
      EXPECT_EQ(s.extension_order.back(), kExtPadding);
    }
  }
}

// The WebSocket form of a hello offers only HTTP/1.1; a hello without ALPN
// gains the extension at its end.
TEST(Hello, WebsocketFormOffersOnlyHttp11) {
  PreparedHello chrome;
  OurHello("chrome", &chrome);
  SetProtocols(chrome, {"http/1.1"});
  const Summary with = Summarize(Marshal(chrome, HelloInputs{"hello.test", nullptr, {}}));
  EXPECT_EQ(with.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(std::count(with.extension_order.begin(), with.extension_order.end(), kExtAlpn), 1);

  HelloProfile bare;
  bare.cipher_suites = {0x1301};
  bare.extensions = {Extension{kExtSupportedVersions, {0x0304}, {}, {}}, Extension{kGrease, {}, {}, {1}}};
  PreparedHello h = Prepare(bare);
  SetProtocols(h, {"http/1.1"});
  const Summary without = Summarize(Marshal(h, HelloInputs{"hello.test", nullptr, {}}));
  EXPECT_EQ(without.extension_order.back(), kExtAlpn);
  EXPECT_EQ(without.alpn, std::vector<std::string>{"http/1.1"});
}

// A name that is an address is not sent as a server name.
TEST(Hello, ServerNameOnlyForHostNames) {
  for (const char* name : {"127.0.0.1", "::1", ""}) {
    auto profile = ProfileFor(GetFingerprint("chrome", "").first);
    const Summary s = Summarize(Marshal(Prepare(*profile), HelloInputs{name, nullptr, {}}));
    EXPECT_EQ(s.bodies.count(kExtServerName), 0u) << name;
  }
}

}  // namespace
}  // namespace harlix::component::tls
