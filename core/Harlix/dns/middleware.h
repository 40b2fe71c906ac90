// The DNS service: a chain of handlers that answers a query from the hosts
// table, hands out fake IPs, records which name a real address was resolved
// for, and finally asks the resolver. The DNS server and the relay of
// hijacked queries both answer through it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Harlix/component/resolver/contracts.h"
#include "Harlix/context/dns.h"
#include "Harlix/dns/enhancer.h"
#include "Harlix/dns/resolver.h"

namespace harlix::dns {

// Answers a query (which has at least one question). The context stays
// alive until the returned task ends; the query is not changed.
using handler = std::function<Task<Result<MsgPtr>>(context::DNSContext& ctx, MsgPtr query)>;
// Wraps the next handler: answers itself or passes the query on.
using middleware = std::function<handler(handler next)>;

// The first middleware of the list runs first.
handler compose(const std::vector<middleware>& middlewares, handler last);

// Answers address questions found in the hosts table (TTL 10) and follows a
// hosts alias whose target the table does not hold through the rest of the
// chain; stores the addresses it gives in `mapping` (when present).
middleware withHosts(std::shared_ptr<MappingCache> mapping);
// Answers A and AAAA questions of names the filter lets through with the
// pools' addresses (TTL 1), and SVCB and HTTPS questions with no record.
middleware withFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper, component::fakeip::PoolPtr pool4,
                      component::fakeip::PoolPtr pool6);
// Records the name of every global unicast address the rest of the chain answers.
middleware withMapping(std::shared_ptr<MappingCache> mapping);
// Asks the resolver; AAAA questions get no record while the resolver's IPv6 is off.
handler withResolver(ResolverPtr resolver);

// The chain for the enhancer's mode: hosts (with use-hosts), fake IP (mode
// fake-ip), mapping (every mode but normal), then the resolver.
handler newHandler(ResolverPtr resolver, const ResolverEnhancer& enhancer);

// Immutable once made; safe for many concurrent queries.
class Service final : public component::resolver::Service {
 public:
  explicit Service(handler h) : handler_(std::move(h)) {}
  // "at least one question is required" for a query without a question.
  Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr query) override;

 private:
  handler handler_;
};

// `resolver` is the general resolver; it must not be null.
std::shared_ptr<Service> NewService(ResolverPtr resolver, const ResolverEnhancer& enhancer);

// "at least one question is required"
const Error& ErrNoQuestionRequired();

}  // namespace harlix::dns
