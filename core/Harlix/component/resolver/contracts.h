// The contracts of the name-resolution side that other packages implement:
// a resolver, a host mapper (fake IPs and IP-to-host records) and a DNS service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::dns {
// A DNS message; the DNS package defines it.
class Msg;
}  // namespace harlix::dns

namespace harlix::component::resolver {

using MsgPtr = std::shared_ptr<dns::Msg>;
using AddrList = std::vector<netip::Addr>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Drops cached answers.
  virtual void ClearCache() = 0;
  virtual Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr query) = 0;
  // True when the resolver is usable (it has at least one main upstream).
  virtual bool Invalid() const = 0;
  // Addresses of both families.
  virtual Task<Result<AddrList>> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<AddrList>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<AddrList>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
  // Closes and forgets upstream connections.
  virtual void ResetConnection() = 0;
  // The Encrypted Client Hello configuration list published for `host`.
  virtual Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr ctx, std::string host) = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr query) = 0;
};

}  // namespace harlix::component::resolver
