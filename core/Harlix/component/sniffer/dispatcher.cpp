/*
 * Finds the host name a client is asking for in its first bytes and writes it into the
 * connection's metadata. For TCP, TCPSniff filters by the metadata rules, the port and a failure
 * count per destination, then SniffDomain peeks at the stream without consuming it. For UDP,
 * UDPSniff either reads one packet at once or wraps the sender so that the name can arrive later.
 * Both paths pass a name through DomainCanReplace before ReplaceDomain stores it. The failure
 * cache serves the TCP path alone.
 */
#include "Harlix/component/sniffer/dispatcher.h"

#include "Harlix/common/netip/addr.h"
#include "Harlix/component/sniffer/http_sniffer.h"
#include "Harlix/component/sniffer/quic_sniffer.h"
#include "Harlix/component/sniffer/tls_sniffer.h"
#include "Harlix/log/log.h"

namespace harlix::component::sniffer {
namespace {

using constant::NetWork;
using constant::sniffer::Type;

constexpr int kMaxFailures = 6;
constexpr auto kPeekWait = std::chrono::seconds(1);

// A null matcher is skipped and an empty list matches nothing, so an unset rule has no effect.
bool AnyDomain(const std::vector<DomainMatcherPtr>& list, std::string_view host) {
  for (const auto& m : list) {
    if (m && m->MatchDomain(host)) return true;
  }
  return false;
}

bool AnyIp(const std::vector<IpMatcherPtr>& list, const netip::Addr& ip) {
  for (const auto& m : list) {
    if (m && m->MatchIp(ip)) return true;
  }
  return false;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The syntax of a domain name: labels of 1 to 63 bytes of letters, digits,
// "-" and "_", no label starting or ending with "-", an optional final dot,
// at most 254 bytes with that dot, and at least one character that is not a
// digit or a dot.
bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  bool non_numeric = false;
  // Starting as if after a dot makes a leading dot or dash fail by the same tests that refuse
  // "a..b" and "a.-b".
  char last = '.';
  std::size_t label = 0;
  for (const char c : s) {
    if (IsLetter(c) || c == '_') {
      non_numeric = true;
      ++label;
    } else if (IsDigit(c)) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      label = 0;
    } else {
      return false;
    }
    if (label > 63) return false;
    last = c;
  }
  return last != '-' && non_numeric;
}

Result<std::string> Sniff(constant::sniffer::Sniffer& s, std::span<const std::byte> data) { return s.SniffData(data); }

}  // namespace

Result<std::shared_ptr<constant::sniffer::Sniffer>> NewSniffer(Type kind, bool, PortRanges ports) {
  switch (kind.value) {
    case Type::kTLS:
      return std::make_shared<TLSSniffer>(std::move(ports));
    case Type::kHTTP:
      return std::make_shared<HTTPSniffer>(std::move(ports));
    case Type::kQUIC:
      return std::make_shared<QuicSniffer>(std::move(ports));
  }
  return Fail(Error::New("unsupported sniffer", ErrorKind::kUnsupported));
}

bool DomainCanReplace(std::string_view name, const std::vector<DomainMatcherPtr>& skip_domain) {
  if (name == ".") return false;
  if (!IsDomainName(name)) return false;
  return !AnyDomain(skip_domain, name);
}

Dispatcher::Dispatcher()
    : skip_list_(std::make_unique<common::lru::LruCache<std::string, std::uint8_t>>(
          std::vector<common::lru::Option>{common::lru::WithSize(128), common::lru::WithAge(600)})) {}

Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config& config) {
  // The constructor is private, so make_shared could not call it.
  auto d = std::shared_ptr<Dispatcher>(new Dispatcher());
  // This flag is just reported through Enable(): neither TCPSniff nor UDPSniff tests it, so that
  // is up to the caller.
  d->enable_ = config.Enable;
  d->force_domain_ = config.ForceDomain;
  d->skip_src_address_ = config.SkipSrcAddress;
  d->skip_dst_address_ = config.SkipDstAddress;
  d->skip_domain_ = config.SkipDomain;
  d->force_dns_mapping_ = config.ForceDnsMapping;
  d->parse_pure_ip_ = config.ParsePureIp;
  d->sniffers_.reserve(config.Sniffers.size());
  // The map is ordered by kind value, and that order decides which sniffer is tried first.
  for (const auto& [kind, sc] : config.Sniffers) {
    auto s = NewSniffer(kind, sc.OverrideDest, sc.Ports);
    if (!s) {
      // One kind that cannot be built fails the whole configuration: d is released and the caller
      // gets the error.
      log::Errorln("Sniffer name[%s] is error", kind.String());
      return Fail(s.error());
    }
    d->sniffers_.push_back({std::move(*s), sc});
  }
  return d;
}

std::string Dispatcher::CacheKey(const constant::Metadata& m) {
  return netip::AddrPort(m.dst_ip.Unmap(), m.dst_port).String();
}

int Dispatcher::FailureCount(const constant::Metadata& m) { return skip_list_->Get(CacheKey(m)).first; }

bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  // The skip lists come first, so they win over a forced domain too.
  if (AnyIp(skip_dst_address_, m.dst_ip)) return false;
  if (AnyIp(skip_src_address_, m.src_ip)) return false;
  if (m.host.empty() && parse_pure_ip_) return true;
  if (m.dns_mode == constant::DNSMode::kMapping && force_dns_mapping_) return true;
  return AnyDomain(force_domain_, m.host);
}

bool Dispatcher::ForceSniff(const constant::Metadata& m) const { return AnyDomain(force_domain_, m.host); }

void Dispatcher::CacheSniffFailed(const constant::Metadata& m) {
  skip_list_->Compute(CacheKey(m), [](std::uint8_t old, bool) {
    // The count stops at the limit (5 becomes 6, 6 stays 6), so it cannot wrap round to zero in
    // its eight bits.
    return std::pair<std::uint8_t, bool>{static_cast<std::uint8_t>(old < kMaxFailures ? old + 1 : kMaxFailures), false};
  });
}

void Dispatcher::ReplaceDomain(constant::Metadata& m, const std::string& name, bool override_dest) {
  m.sniff_host = name;
  if (override_dest) {
    // Logged before the assignments below, while m still holds the old host and address.
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]", m.network.String(),
                 m.SourceDetail(), m.RemoteAddress(), m.host, name);
    m.host = name;
    // With the address made invalid, the name is what remains as the destination.
    m.dst_ip = netip::Addr();
  }
  m.dns_mode = constant::DNSMode::kNormal;
}

Task<bool> Dispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::Metadata& m) {
  if (!ShouldOverride(m)) co_return false;
  const Entry* chosen = nullptr;
  for (const auto& e : sniffers_) {
    const NetWork n = e.sniffer->SupportNetwork();
    if ((n == NetWork::kTCP || n == NetWork::kAll) && e.sniffer->SupportPort(m.dst_port)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return false;
  const bool override_dest = chosen->config.OverrideDest;
  const bool forced = ForceSniff(m);
  if (!forced) {
    const auto [count, found] = skip_list_->Get(CacheKey(m));
    // Six failures are allowed; from the seventh attempt on the destination is skipped for as long
    // as its entry stays in the cache.
    if (found && count > kMaxFailures - 1) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", CacheKey(m));
      co_return false;
    }
  }
  Result<std::string> host = co_await SniffDomain(conn, m);
  if (!host) {
    if (!forced) CacheSniffFailed(m);
    const std::string dst = !m.host.empty() ? m.host : m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>";
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", m.src_ip.String(), m.src_port, dst,
                 m.dst_port);
    co_return false;
  }
  // A refused name is neither a failure nor a success: the count stays as it was.
  if (!DomainCanReplace(*host, skip_domain_)) {
    log::Debugln("[Sniffer] Skip sni[%s]", *host);
    co_return false;
  }
  // The key is built from dst_ip, so the count must be cleared before ReplaceDomain can blank that
  // address.
  skip_list_->Delete(CacheKey(m));
  ReplaceDomain(m, *host, override_dest);
  co_return true;
}

Task<Result<std::string>> Dispatcher::SniffDomain(const std::shared_ptr<net::BufferedConn>& conn,
                                                  constant::Metadata& m) {
  for (const auto& e : sniffers_) {
    auto& s = *e.sniffer;
    if (s.SupportNetwork() != NetWork::kTCP || !s.SupportPort(m.dst_port)) continue;
    (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
    // Peek leaves the bytes in the buffer for the next sniffer and for whoever reads the
    // connection afterwards. The deadline bounds the wait for a silent client and is lifted again
    // so that it does not cut off later reads.
    auto first = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(kNoDeadline);
    if (!first) {
      const Error err = first.error();
      // A stream that simply ended is not counted or closed here; after a timeout or another error
      // both happen.
      if (!err.Is(ErrorKind::kEOF)) {
        CacheSniffFailed(m);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip", m.dst_ip.String(),
                     s.Protocol());
        (void)conn->Close();
      }
      co_return Fail(err);
    }
    // Takes what has already arrived, so this peek asks for nothing beyond the buffer.
    auto data = co_await conn->Peek(conn->Buffered());
    if (!data) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.dst_ip.String(), s.Protocol(),
                   data.error());
      continue;
    }
    Result<std::string> host = Sniff(s, *data);
    if (!host) {
      if (auto need = host.error().Detail<NeedAtLeast>()) {
        (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
        // The length counts from the start of the stream and nothing was consumed: with 100 bytes
        // buffered and 517 wanted, the peek returns those 100 and the next 417. There is one such
        // retry; if the sniffer asks for more again, the loop moves on.
        auto more = co_await conn->Peek(need->length);
        (void)conn->SetReadDeadline(kNoDeadline);
        if (!more) {
          log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.dst_ip.String(), s.Protocol(),
                       more.error());
          continue;
        }
        host = Sniff(s, *more);
      }
    }
    // An IP address is no host name, so the search goes on with the next sniffer.
    if (host && !netip::Addr::Parse(*host)) co_return std::move(*host);
  }
  co_return Fail(Error::New("all sniffer failed"));
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  const constant::MetadataPtr m = packet->Metadata();
  if (!m || !ShouldOverride(*m)) return sender;
  std::optional<std::pair<std::string, bool>> found;
  for (const auto& e : sniffers_) {
    const NetWork n = e.sniffer->SupportNetwork();
    if ((n != NetWork::kUDP && n != NetWork::kAll) || !e.sniffer->SupportPort(m->dst_port)) continue;
    const bool override_dest = e.config.OverrideDest;
    // A sniffer that works over several packets takes over the flow at once: the name is reported
    // later through the callback, and the sniffers after it are not tried.
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(e.sniffer.get())) {
      // The sniffer may outlive this dispatcher's configuration: the callback
      // keeps what it needs by value.
      auto skip = skip_domain_;
      constant::sniffer::ReplaceDomain replace = [skip = std::move(skip), override_dest](constant::Metadata& md,
                                                                                         const std::string& name) {
        if (!DomainCanReplace(name, skip)) {
          log::Debugln("[Sniffer] Skip sni[%s]", name);
          return;
        }
        // This is a static member, so the callback needs no pointer to the dispatcher.
        ReplaceDomain(md, name, override_dest);
      };
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    if (auto host = e.sniffer->SniffData(packet->Data())) {
      found.emplace(std::move(*host), override_dest);
      break;
    }
  }
  if (found) {
    if (DomainCanReplace(found->first, skip_domain_)) {
      ReplaceDomain(*m, found->first, found->second);
    } else {
      log::Debugln("[Sniffer] Skip sni[%s]", found->first);
    }
  }
  return sender;
}

}  // namespace harlix::component::sniffer
