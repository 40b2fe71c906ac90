/*
 * Answers DNS queries through a chain of coroutine links that is built once from the enhancer's
 * settings and then run for each query. A link either answers by itself or awaits the next one,
 * and some amend the reply on its way back. The links share the mapping cache and the pools
 * through captured shared pointers, and they note in the DNS context where the answer came from.
 * Each link reads the query's first question without checking that there is one, so queries must
 * enter through ServeMsg, which refuses empty ones.
 */
#include "Harlix/dns/middleware.h"

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace {

using component::fakeip::Pool;
using component::fakeip::PoolPtr;
using component::fakeip::Skipper;
using context::DNSContext;

constexpr std::uint32_t kHostsTTL = 10;
constexpr std::uint32_t kFakeIPTTL = 1;

// The question's name without its trailing dots.
std::string HostOf(const Question& q) {
  std::string host = q.name;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Makes `m` the reply to `query` with code `rc` and the query's first
// question as its only question.
void SetReply(Msg& m, const Msg& query, int rc) {
  m.SetReplyHeader(query);
  // Needs at least one question, since begin() + 1 would otherwise lie past the end. ServeMsg
  // guarantees this before the chain starts.
  m.question.assign(query.question.begin(), query.question.begin() + 1);
  m.rcode = rc;
}

// A local answer: authoritative, recursion available, no error.
MsgPtr LocalAnswer(MsgPtr m, const Msg& query) {
  // `m` usually starts as a copy of the query, so this is what turns it into a response. The
  // records already put in its answer section stay.
  SetReply(*m, query, rcode::kSuccess);
  m->authoritative = true;
  m->recursion_available = true;
  return m;
}

// Outside loopback, link-local, multicast and the unspecified and broadcast
// addresses (private ranges count).
bool IsGlobalUnicast(const netip::Addr& ip) {
  // An invalid address is what RR::Address gives for data that is neither 4 nor 16 bytes long, so
  // malformed records end here too.
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast()) {
    return false;
  }
  return !(ip.Is4() && ip == netip::Addr::From4({255, 255, 255, 255}));
}

// The links below are called through the chain that the service holds, so
// the `next` handler and the captured objects they point to outlive them.

Task<Result<MsgPtr>> hostsLink(MappingCache* mapping, const handler* next, DNSContext& ctx, MsgPtr query) {
  // The reference stays valid across the awaits because this coroutine owns `query` and hands only
  // copies of the pointer on.
  const Question& q = query->question.front();
  if (!isIPRequest(q)) co_return co_await (*next)(ctx, query);
  const std::string host = HostOf(q);
  const bool want_alias = q.qtype != type::kA && q.qtype != type::kAAAA;
  auto hosts = component::resolver::DefaultHosts.load();
  auto [entry, found] = hosts->Search(host, want_alias);
  if (found) {
    auto m = Copy(*query);
    if (q.qtype == type::kCNAME) {
      m->answer.push_back(NewCNAME(q.name, kHostsTTL, Fqdn(entry->Domain)));
    } else {
      for (const auto& ip : entry->IPs) {
        // Records of the other family are skipped but the name still counts as found, so an A
        // question for an IPv6-only entry ends as an empty success and is not passed on.
        if ((q.qtype == type::kA) != ip.Is4()) continue;
        m->answer.push_back(ip.Is4() ? NewA(q.name, kHostsTTL, ip) : NewAAAA(q.name, kHostsTTL, ip));
        if (mapping) mapping->Set(ip, host);
      }
    }
    ctx.SetType(context::kDNSTypeHost);
    co_return LocalAnswer(std::move(m), *query);
  }
  // An entry can be set although nothing was found: it is then the last alias reached, whose
  // target is not in the table.
  if (!entry || !entry->IsDomain) co_return co_await (*next)(ctx, query);

  // The end of an alias chain that leaves the table: ask for its target.
  const std::string target = Fqdn(entry->Domain);
  // The changed question goes into a copy, and the later links see only the target. Addresses
  // resolved this way are therefore recorded under the target's name.
  auto aliased = Copy(*query);
  aliased->question.front().name = target;
  auto answer = co_await (*next)(ctx, aliased);
  if (answer) {
    Msg& a = **answer;
    // The client matches a reply by id and question, so both are put back before the CNAME that
    // links the asked name to the target goes in front.
    a.id = query->id;
    a.question = query->question;
    a.answer.insert(a.answer.begin(), NewCNAME(q.name, kHostsTTL, target));
  }
  co_return answer;
}

Task<Result<MsgPtr>> fakeIPLink(const Skipper* skipper, Pool* pool4, Pool* pool6, const handler* next, DNSContext& ctx,
                                MsgPtr query) {
  const Question& q = query->question.front();
  const std::string host = HostOf(q);
  if (skipper && skipper->ShouldSkipped(host)) co_return co_await (*next)(ctx, query);
  RR record;
  switch (q.qtype) {
    case type::kA:
      // Without a pool of this family the reply is empty instead of coming from the resolver,
      // which would give the client a real address.
      if (!pool4) co_return handleMsgWithEmptyAnswer(*query);
      record = NewA(q.name, kFakeIPTTL, pool4->Lookup(host));
      break;
    case type::kAAAA:
      if (!pool6) co_return handleMsgWithEmptyAnswer(*query);
      record = NewAAAA(q.name, kFakeIPTTL, pool6->Lookup(host));
      break;
    case type::kSVCB:
    // These records can carry address hints, which would lead a client around the fake address.
    case type::kHTTPS:
      co_return handleMsgWithEmptyAnswer(*query);
    default:
      co_return co_await (*next)(ctx, query);
  }
  auto m = Copy(*query);
  m->answer = {std::move(record)};
  ctx.SetType(context::kDNSTypeFakeIP);
  setMsgTTL(*m, kFakeIPTTL);
  co_return LocalAnswer(std::move(m), *query);
}

Task<Result<MsgPtr>> mappingLink(MappingCache* mapping, const handler* next, DNSContext& ctx, MsgPtr query) {
  const Question& q = query->question.front();
  if (!isIPRequest(q)) co_return co_await (*next)(ctx, query);
  auto answer = co_await (*next)(ctx, query);
  if (!answer) co_return answer;
  const std::string host = HostOf(q);
  for (const auto& rr : (*answer)->answer) {
    if (rr.rtype != type::kA && rr.rtype != type::kAAAA) continue;
    if (const auto ip = rr.Address(); mapping && IsGlobalUnicast(ip)) mapping->Set(ip, host);
  }
  co_return answer;
}

Task<Result<MsgPtr>> resolverLink(Resolver* resolver, DNSContext& ctx, MsgPtr query) {
  // Set before the IPv6 check, so an AAAA question answered empty here also counts as raw.
  ctx.SetType(context::kDNSTypeRaw);
  const Question& q = query->question.front();
  if (!resolver->ipv6() && q.qtype == type::kAAAA) co_return handleMsgWithEmptyAnswer(*query);
  auto answer = co_await resolver->ExchangeContext(ctx.Context(), query);
  if (!answer) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), answer.error());
    co_return answer;
  }
  Msg& a = **answer;
  // The upstream's response code is kept, while id and question become those of this query.
  SetReply(a, *query, a.rcode);
  a.authoritative = true;
  co_return answer;
}

}  // namespace

const Error& ErrNoQuestionRequired() {
  static const Error err = Error::New("at least one question is required");
  return err;
}

handler compose(const std::vector<middleware>& middlewares, handler last) {
  handler h = std::move(last);
  // Wraps from the last middleware to the first, so the first ends up outermost: for hosts and
  // mapping the result is hosts(mapping(last)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

middleware withHosts(std::shared_ptr<MappingCache> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](DNSContext& ctx, MsgPtr query) {
      return hostsLink(mapping.get(), &next, ctx, std::move(query));
    };
  };
}

middleware withFakeIP(std::shared_ptr<const Skipper> skipper, PoolPtr pool4, PoolPtr pool6) {
  return [skipper, pool4, pool6](handler next) -> handler {
    return [skipper, pool4, pool6, next](DNSContext& ctx, MsgPtr query) {
      return fakeIPLink(skipper.get(), pool4.get(), pool6.get(), &next, ctx, std::move(query));
    };
  };
}

middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](DNSContext& ctx, MsgPtr query) {
      return mappingLink(mapping.get(), &next, ctx, std::move(query));
    };
  };
}

handler withResolver(ResolverPtr resolver) {
  return [resolver](DNSContext& ctx, MsgPtr query) { return resolverLink(resolver.get(), ctx, std::move(query)); };
}

// The order matters: hosts entries win over fake IPs, and fake answers return before the mapping
// link, so pool addresses do not enter the mapping. The enhancer is only read here, and the chain
// keeps the shared pointers it gave.
handler newHandler(ResolverPtr resolver, const ResolverEnhancer& enhancer) {
  std::vector<middleware> middlewares;
  if (enhancer.useHosts()) middlewares.push_back(withHosts(enhancer.mapping()));
  if (enhancer.mode() == constant::DNSMode::kFakeIP) {
    middlewares.push_back(withFakeIP(enhancer.fakeIPSkipper(), enhancer.fakeIPPool(), enhancer.fakeIPPool6()));
  }
  if (enhancer.mode() != constant::DNSMode::kNormal) middlewares.push_back(withMapping(enhancer.mapping()));
  return compose(middlewares, withResolver(std::move(resolver)));
}

Task<Result<MsgPtr>> Service::ServeMsg(ContextPtr ctx, MsgPtr query) {
  if (query->question.empty()) co_return Fail(ErrNoQuestionRequired());
  // The context lives in this coroutine's frame and the links hold it by reference, so the chain
  // must be awaited here and its task not simply returned.
  auto dctx = context::NewDNSContext(std::move(ctx), *query);
  co_return co_await handler_(dctx, std::move(query));
}

std::shared_ptr<Service> NewService(ResolverPtr resolver, const ResolverEnhancer& enhancer) {
  return std::make_shared<Service>(newHandler(std::move(resolver), enhancer));
}

}  // namespace harlix::dns
