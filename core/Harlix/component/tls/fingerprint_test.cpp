#include "Harlix/component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::tls {
namespace {

TEST(Fingerprint, Lookup) {
  struct Case {
    std::string name, default_fingerprint;
    std::string family, version;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"", "firefox", "Firefox", "120"},
      {"none", "firefox", "", ""},
      {"chrome", "firefox", "Chrome", "133"},
      {"chrome_pq_psk", "", "Chrome", "115_PQ_PSK"},
      {"360", "", "360Browser", "7.5"},
      {"Chrome", "", "", ""},
      {"", "none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.default_fingerprint);
    const auto [id, found] = GetFingerprint(c.name, c.default_fingerprint);
    EXPECT_EQ(found, !c.family.empty());
    EXPECT_EQ(id.family, c.family);
    EXPECT_EQ(id.version, c.version);
    EXPECT_EQ(id.Empty(), c.family.empty());
  }
}

TEST(Fingerprint, UnknownNameIsLoggedAndOnlyIt) {
  log::logtest::LogLines lines;
  GetFingerprint("", "");
  GetFingerprint("none", "chrome");
  GetFingerprint("Chrome", "");
  EXPECT_EQ(lines.WaitFor("wrong clientFingerprint:"), "wrong clientFingerprint:Chrome");
  EXPECT_EQ(lines.Count("wrong clientFingerprint:"), 1);
}

TEST(Fingerprint, RandomAndRandomizedStayWithinTheProcess) {
  const auto [first, found] = GetFingerprint("random", "");
  ASSERT_TRUE(found);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(GetFingerprint("random", "").first, first);
  EXPECT_TRUE(first.family == "Chrome" || first.family == "Safari" || first.family == "iOS" ||
              first.family == "Firefox")
      << first.family;
  EXPECT_EQ(GetFingerprint("", "random").first, first);

  const auto [randomized, ok] = GetFingerprint("randomized", "");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(randomized.seed.has_value());
  EXPECT_EQ(GetFingerprint("randomized", "").first.seed, randomized.seed);
  ASSERT_TRUE(randomized.weights.has_value());
  EXPECT_EQ(randomized.weights->tls13_max, 1.0);
  EXPECT_EQ(randomized.weights->p256_first_share, 0.0);
}

// The randomized hello follows its seed: one seed, one hello; TLS 1.3 is
// always offered and P-256 never leads the shares.
TEST(Fingerprint, RandomizedHelloFollowsItsSeed) {
  HelloIdentity id = GetFingerprint("randomized", "").first;
  std::set<std::vector<std::uint16_t>> suites_seen;
  for (std::int64_t seed = 1; seed <= 40; ++seed) {
    id.seed = seed;
    const auto a = ProfileFor(id), b = ProfileFor(id);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->cipher_suites, b->cipher_suites);
    suites_seen.insert(a->cipher_suites);
    for (const auto& e : a->extensions) {
      if (e.type == kExtSupportedVersions) {
        EXPECT_TRUE(std::count(e.values.begin(), e.values.end(), 0x0304));
      }
      if (e.type == kExtKeyShare) {
        auto first = std::find_if(e.values.begin(), e.values.end(), [](auto g) { return g != kGrease; });
        EXPECT_NE(*first, kP256);
      }
    }
  }
  EXPECT_GT(suites_seen.size(), 10u);
}

// A TLS 1.2 server takes either an ECDSA or an RSA suite: whatever the
// seed, the randomized hello offers one of each kind.
TEST(Fingerprint, RandomizedHelloOffersTls12SuitesForBothCertificateKinds) {
  HelloIdentity id = GetFingerprint("randomized", "").first;
  const std::set<std::uint16_t> ecdsa = {0xc02b, 0xc02c, 0xcca9}, rsa = {0xc02f, 0xc030, 0xcca8};
  std::set<std::size_t> lengths;
  for (std::int64_t seed = 0; seed < 2000; ++seed) {
    id.seed = seed;
    const auto p = ProfileFor(id);
    ASSERT_TRUE(p);
    const auto& s = p->cipher_suites;
    auto has = [&](const std::set<std::uint16_t>& kind) {
      return std::any_of(s.begin(), s.end(), [&](auto c) { return kind.count(c) > 0; });
    };
    ASSERT_TRUE(has(ecdsa) && has(rsa)) << "seed " << seed;
    lengths.insert(std::count_if(s.begin(), s.end(), [&](auto c) { return ecdsa.count(c) || rsa.count(c); }));
  }
  EXPECT_EQ(lengths, (std::set<std::size_t>{2, 3, 4, 5, 6}));
}

TEST(Fingerprint, EveryNameHasAHello) {
  for (const auto& name : FingerprintNames()) {
    const auto [id, found] = GetFingerprint(name, "");
    EXPECT_TRUE(found) << name;
    EXPECT_TRUE(ProfileFor(id).has_value()) << name;
  }
  EXPECT_FALSE(ProfileFor(HelloIdentity{}).has_value());
}

}  // namespace
}  // namespace harlix::component::tls
