/*
 * Implements the rules that match a connection by its source or destination address, either by
 * leading bits (IPCIDR) or by trailing bits (IPSuffix). The factories parse the payload and build
 * the rule; AddressRule then picks the address and leaves the bit comparison to the subclass's
 * HitAddr. A match can be asked for in two ways: Match may wait for the host to be resolved, while
 * HitNow answers at once or reports that it cannot.
 */
#include "Harlix/rules/common/address.h"

#include <cstring>

namespace harlix::rules::common {
namespace {

const Error& PayloadRuleError() {
  static const Error e = Error::New("payloadRule error", ErrorKind::kInvalid);
  return e;
}

// A rule whose hit depends on one address of the record.
class AddressRule : public Base {
 public:
  AddressRule(constant::RuleType type, std::string payload, std::string_view adapter, AddressOptions options)
      : type_(type), payload_(std::move(payload)), adapter_(adapter), options_(options) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    const netip::Addr ip = co_await RuleAddress(m, helper, options_);
    co_return std::pair<bool, std::string>{ip.IsValid() && HitAddr(ip), adapter_};
  }
  // At once unless the host still has to be resolved (what RuleAddress
  // would await).
  std::optional<bool> HitNow(const constant::Metadata& m) const final {
    // Without an answer here the caller has to use Match. A host with no dst_ip gives nullopt, but
    // with no_resolve set the same record gives false, since no address will be looked up.
    if (!options_.source && !options_.no_resolve && !m.host.empty() && !m.dst_ip.IsValid()) return std::nullopt;
    const netip::Addr& ip = options_.source ? m.src_ip : m.dst_ip;
    return ip.IsValid() && HitAddr(ip);
  }
  // Both callers check IsValid first, so implementations get only valid addresses.
  virtual bool HitAddr(const netip::Addr& ip) const = 0;

 protected:
  const AddressOptions& Options() const { return options_; }

 private:
  const constant::RuleType type_;
  const std::string payload_;
  const std::string adapter_;
  const AddressOptions options_;
};

class IPCIDR final : public AddressRule {
 public:
  // The base class is initialised first, so prefix.String() is read before prefix is moved into
  // prefix_.
  IPCIDR(netip::Prefix prefix, std::string_view adapter, AddressOptions o)
      : AddressRule(o.source ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR, prefix.String(), adapter,
                    o),
        prefix_(std::move(prefix)) {}
  // The zone is removed so that an address like fe80::1%eth0 is compared by its bits alone.
  bool HitAddr(const netip::Addr& ip) const override { return prefix_.Contains(ip.WithZone("")); }
  std::optional<PrefixTest> AddressPrefix() const override {
    // The last value is true only for a destination rule that may resolve, the same condition
    // under which RuleAddress calls the resolver.
    return PrefixTest{prefix_, Options().source, !Options().source && !Options().no_resolve};
  }

 private:
  const netip::Prefix prefix_;
};

class IPSuffix final : public AddressRule {
 public:
  IPSuffix(std::string_view payload, netip::Prefix prefix, std::string_view adapter, AddressOptions o)
      : AddressRule(o.source ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix, std::string(payload),
                    adapter, o),
        prefix_(std::move(prefix)) {}
  bool HitAddr(const netip::Addr& ip) const override {
    const int width = prefix_.addr().BitLen() / 8;  // 4 or 16
    if (ip.BitLen() / 8 != width) return false;
    const std::uint8_t* want = prefix_.addr().data();  // an IPv4 address in the first 4 bytes
    const std::uint8_t* have = ip.data();
    const int k = prefix_.bits() / 8, rem = prefix_.bits() % 8;
    if (std::memcmp(want + width - k, have + width - k, k) != 0) return false;
    // Needed for full-length suffixes too: with /32, k is 4 and the index below would be -1.
    if (rem == 0) return true;
    // Shifting left and cutting to 8 bits throws away the high bits that the suffix does not
    // cover.
    const int shift = 8 - rem;
    return static_cast<std::uint8_t>(want[width - k - 1] << shift) ==
           static_cast<std::uint8_t>(have[width - k - 1] << shift);
  }

 private:
  const netip::Prefix prefix_;
};

}  // namespace

Task<netip::Addr> RuleAddress(constant::Metadata& m, const constant::RuleMatchHelper& helper, AddressOptions options) {
  if (!options.source && !options.no_resolve && helper.ResolveIP) co_await helper.ResolveIP();
  // The record is read only after the await, so an address that resolving put into it is seen.
  co_return options.source ? m.src_ip : m.dst_ip;
}

Result<RulePtr> NewIPCIDR(std::string_view prefix, std::string_view adapter, AddressOptions options) {
  auto p = netip::Prefix::Parse(prefix);
  // The parser's own error is replaced by the common payload error, here and in NewIPSuffix.
  if (!p) return Fail(PayloadRuleError());
  return std::make_shared<IPCIDR>(std::move(*p), adapter, options);
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, AddressOptions options) {
  auto p = netip::Prefix::Parse(payload);
  if (!p) return Fail(PayloadRuleError());
  // The payload is kept as it was written, whereas IPCIDR reports the text of its parsed prefix.
  return std::make_shared<IPSuffix>(payload, std::move(*p), adapter, options);
}

}  // namespace harlix::rules::common
