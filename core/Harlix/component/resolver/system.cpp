/*
 * Answers address lookups by calling getaddrinfo on the blocking pool, so a slow name service does
 * not hold up the calling worker. The three LookupIP methods differ just in the address family
 * they hand to Lookup, which checks the context and passes the blocking call to RunBlocking. The
 * resolver keeps no state, so clearing the cache or resetting the connection has nothing to do.
 */
#include "Harlix/component/resolver/system.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"

namespace harlix::component::resolver {

namespace {

Result<AddrList> GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo may return an address once per type (stream, datagram,
  // raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    ErrorKind kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ErrorKind::kNotFound : ErrorKind::kOther;
    return Fail(ErrorfKind(kind, "lookup %s: %s", host, ::gai_strerror(rc)));
  }
  AddrList out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    netip::Addr a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = netip::Addr::From4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = netip::Addr::From16(b);
    } else {
      // Skipped entries add nothing, so a successful lookup can still yield an empty list.
      continue;
    }
    // Keeps the system's order and the first of equal addresses: A, B, A becomes A, B.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

class SystemResolverImpl final : public Resolver {
 public:
  void ClearCache() override {}
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr, MsgPtr) override { co_return Fail(errors::Unsupported()); }
  bool Invalid() const override { return true; }
  Task<Result<AddrList>> LookupIP(ContextPtr ctx, std::string host) override {
    co_return co_await Lookup(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  Task<Result<AddrList>> LookupIPv4(ContextPtr ctx, std::string host) override {
    co_return co_await Lookup(std::move(ctx), std::move(host), AF_INET);
  }
  Task<Result<AddrList>> LookupIPv6(ContextPtr ctx, std::string host) override {
    co_return co_await Lookup(std::move(ctx), std::move(host), AF_INET6);
  }
  void ResetConnection() override {}
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr, std::string) override {
    co_return Fail(errors::Unsupported());
  }

 private:
  static Task<Result<AddrList>> Lookup(ContextPtr ctx, std::string host, int family) {
    // The context is checked just once, before the call starts; it is not handed on, so a later
    // cancellation does not interrupt getaddrinfo. A null context skips the check.
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    // Capturing by reference works because host and family live in this coroutine's frame, which
    // stays suspended until the pool is done.
    auto lookup = [&] { return GetAddrInfo(host, family); };
    co_return co_await RunBlocking(std::move(lookup));
  }
};

}  // namespace

std::shared_ptr<Resolver> NewSystemResolver() { return std::make_shared<SystemResolverImpl>(); }

}  // namespace harlix::component::resolver
