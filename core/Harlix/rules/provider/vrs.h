// The binary rule-set form: one zstd frame holding "VRS" 1, the behaviour
// byte, the entry count, reserved extra bytes and the body of a domain set
// or an address-range set, all integers big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/cidr/ipcidr_set.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/constant/provider/provider_type.h"

namespace harlix::rules::provider {

// Reads a zstd stream a chunk at a time, so that counts read from the data never
// reserve more room than the data that follows really holds.
class VrsReader {
 public:
  explicit VrsReader(std::span<const std::uint8_t> compressed);
  ~VrsReader();
  VrsReader(const VrsReader&) = delete;
  VrsReader& operator=(const VrsReader&) = delete;

  // The decompressor's error, "unexpected EOF" when the stream ends first.
  Error ReadFull(std::span<std::uint8_t> out);
  Result<std::uint8_t> ReadByte();
  Result<std::int64_t> ReadInt64();
  // `count` big-endian words, grown as they arrive.
  Result<std::vector<std::uint64_t>> ReadWords(std::int64_t count);
  Result<std::vector<std::uint8_t>> ReadBytes(std::int64_t count);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Bodies of the two binary-capable strategies.
Result<component::trie::DomainSetPtr> ReadDomainSetBody(VrsReader& r);
Result<std::shared_ptr<component::cidr::IpCidrSet>> ReadIpCidrSetBody(VrsReader& r);

// Writes the whole compressed form. A null domain set cannot be written
// ("length is invalid"), nor an empty address set.
Result<std::vector<std::uint8_t>> WriteVrsDomainSet(const component::trie::DomainSet* set, std::int64_t count);
Result<std::vector<std::uint8_t>> WriteVrsIpCidrSet(const component::cidr::IpCidrSet& set, std::int64_t count);

}  // namespace harlix::rules::provider
