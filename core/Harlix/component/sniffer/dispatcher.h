// The sniffer dispatcher: decides which connections and UDP flows are
// sniffed, runs the configured sniffers over their first bytes and takes an
// acceptable host name into the connection's record. Built from the sniffer
// settings each time a configuration is applied; the tunnel keeps one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/lru/cache.h"
#include "Harlix/component/sniffer/base.h"
#include "Harlix/constant/rule.h"
#include "Harlix/constant/sniffer/sniffer.h"
#include "Harlix/constant/sniffer/sniffer_type.h"

namespace harlix::component::sniffer {

struct SnifferConfig {
  bool OverrideDest = false;  // a sniffed name replaces the destination
  PortRanges Ports;
};

struct TypeLess {
  bool operator()(const constant::sniffer::Type& a, const constant::sniffer::Type& b) const {
    return a.value < b.value;
  }
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

// The "sniffer" section as the configuration fills it.
struct Config {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig, TypeLess> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The sniffer of a kind; "unsupported sniffer" for an unknown kind. The
// override flag is kept by the dispatcher, not the sniffer.
Result<std::shared_ptr<constant::sniffer::Sniffer>> NewSniffer(constant::sniffer::Type kind, bool override_dest,
                                                               PortRanges ports);

// Whether a sniffed name may be taken: a valid domain name (letters, digits,
// "-" and "_" in labels of 1 to 63 bytes, at least one non-digit), not ".",
// not matched by `skip_domain`.
bool DomainCanReplace(std::string_view name, const std::vector<DomainMatcherPtr>& skip_domain);

class Dispatcher final : public constant::sniffer::Dispatcher {
 public:
  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::Metadata& metadata) override;
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender) override;

  // The failures counted for a destination (tests and diagnostics).
  int FailureCount(const constant::Metadata& metadata);

 private:
  friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config& config);
  struct Entry {
    std::shared_ptr<constant::sniffer::Sniffer> sniffer;
    SnifferConfig config;
  };

  Dispatcher();
  bool ShouldOverride(const constant::Metadata& m) const;
  bool ForceSniff(const constant::Metadata& m) const;
  Task<Result<std::string>> SniffDomain(const std::shared_ptr<net::BufferedConn>& conn, constant::Metadata& m);
  void CacheSniffFailed(const constant::Metadata& m);
  static void ReplaceDomain(constant::Metadata& m, const std::string& name, bool override_dest);
  static std::string CacheKey(const constant::Metadata& m);

  bool enable_ = false;
  std::vector<Entry> sniffers_;
  std::vector<DomainMatcherPtr> force_domain_;
  std::vector<IpMatcherPtr> skip_src_address_;
  std::vector<IpMatcherPtr> skip_dst_address_;
  std::vector<DomainMatcherPtr> skip_domain_;
  std::unique_ptr<common::lru::LruCache<std::string, std::uint8_t>> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
};

// A dispatcher for the settings. A kind that cannot be built is logged
// ("Sniffer name[%s] is error") and answered with an empty, disabled
// dispatcher together with the error.
Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config& config);

}  // namespace harlix::component::sniffer
