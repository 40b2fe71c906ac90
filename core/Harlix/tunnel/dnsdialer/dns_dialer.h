// How the DNS upstream clients reach their servers: directly (bound to a
// named interface, or not at all), through a named outbound, through a fixed
// outbound, or through the outbound the rules choose ("RULES"). Connections
// made through an outbound are logged and listed like any other connection.
#pragma once

#include <memory>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/constant/adapters.h"

namespace harlix::tunnel::dnsdialer {

inline constexpr const char* kRulesProxyName = "RULES";

// Has no mutable state; one dialer serves every query of its client at once.
// The proxy table and the rules are read at every dial, so a configuration
// swap takes effect at the next one.
class DNSDialer {
 public:
  // `r` resolves the upstream's host name (may be null: the system resolver);
  // `proxy_adapter`, when set, is used and `proxy_name` ignored.
  DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter, std::string proxy_name);

  // A stream ("tcp" anywhere in `network`) or a connected datagram
  // connection (every write one datagram, every read one datagram's payload)
  // to `address` ("host:port").
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) const;
  // An unconnected datagram socket for talking to `address`.
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) const;

 private:
  struct Route;
  Task<Result<Route>> Choose(const ContextPtr& ctx, const constant::MetadataPtr& md) const;
  Task<Error> ResolveDestination(const ContextPtr& ctx, constant::Metadata& md) const;

  component::resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
};
using DNSDialerPtr = std::shared_ptr<const DNSDialer>;

DNSDialerPtr NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                          std::string proxy_name);

// "proxy adapter [%s] UDP is not supported"
Error ErrUDPNotSupported(const std::string& proxy_name);

}  // namespace harlix::tunnel::dnsdialer
