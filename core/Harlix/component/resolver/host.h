// The engine's hosts table: domain patterns mapped to addresses or to an alias
// name, searched through alias chains.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/trie/domain.h"

namespace YAML {
class Node;
}

namespace harlix::component::resolver {

// One entry: an address list, or an alias naming another domain.
struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;
  std::string Domain;

  // One of the addresses, chosen at random; an alias fails with "value type is error".
  Result<netip::Addr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// An entry from a configuration value: one text or a list of texts (one
// address, one alias, or several addresses); any other value fails with
// "value format error, must be string or array".
Result<HostValue> NewHostValue(const YAML::Node& value);
// The same from the value's texts.
Result<HostValue> NewHostValue(std::span<const std::string> values);
// An alias entry; the target without its outer dots must hold an inner dot.
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(std::shared_ptr<const trie::DomainTrie<HostValue>> trie) : trie_(std::move(trie)) {}

  // The entry for `domain` (following aliases unless `want_alias`) and whether
  // it is of the kind asked for; the entry may be present with found false.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view domain, bool want_alias) const;

 private:
  std::shared_ptr<const trie::DomainTrie<HostValue>> trie_;
};

}  // namespace harlix::component::resolver
