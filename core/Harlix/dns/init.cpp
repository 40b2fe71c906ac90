/*
 * Builds a resolver from an empty configuration and makes the system client, which is handed two
 * fixed fallback servers, its only main client.
 */
#include "Harlix/dns/init.h"

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/dns/system.h"

namespace harlix::dns {

namespace {

// Asked only when /etc/resolv.conf lists no usable nameserver.
constexpr const char* kDefaultNS[] = {"1.1.1.1:53", "8.8.8.8:53"};

}  // namespace

std::shared_ptr<component::resolver::Resolver> NewEngineSystemResolver() {
  auto resolvers = NewResolver(Config{});
  std::vector<NameServer> fallback;
  for (const char* addr : kDefaultNS) fallback.push_back(NameServer{.Addr = addr});
  auto system = newSystemClient(transform(fallback, nullptr));
  // Replaces the main clients after construction, because the empty configuration names no
  // servers.
  resolvers->GeneralResolver->SetMain({system});
  return resolvers;
}

}  // namespace harlix::dns
