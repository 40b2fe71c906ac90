// Browser identities: the names a `client-fingerprint` option may give, the
// browser each stands for, and the hello each browser sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/tls/hello.h"

namespace harlix::component::tls {

// Weights of the randomized hello; the probabilities the randomized profile
// overrides are set in the table's entry.
struct RandomWeights {
  double tls13_max = 1.0;           // TLS 1.3 as the highest offered version
  double p256_first_share = 0.0;    // P-256 as the first key share
  double grease = 0.5;              // GREASE values
  double shuffle_extensions = 0.5;  // extension order permuted
  double alpn = 0.7;                // ALPN offered
  double padding = 0.4;             // padding extension
  double second_key_share = 0.25;   // a second key share
  bool operator==(const RandomWeights&) const = default;
};

// What a fingerprint name selects. The empty identity means none.
struct HelloIdentity {
  std::string family;
  std::string version;
  std::optional<std::int64_t> seed;
  std::optional<RandomWeights> weights;
  bool Empty() const { return family.empty() && version.empty() && !seed && !weights; }
  bool operator==(const HelloIdentity&) const = default;
};

// The table's names, in table order.
const std::vector<std::string>& FingerprintNames();

// The identity of `name`: an empty name takes `default_fingerprint`; empty
// or "none" gives the empty identity and false without a log line; "random"
// the process's random pick; an unknown name logs "wrong
// clientFingerprint:%s" and gives the empty identity and false.
std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name, std::string_view default_fingerprint);

// The hello of an identity; an error for the empty identity.
Result<HelloProfile> ProfileFor(const HelloIdentity& id);

}  // namespace harlix::component::tls
