// The contract every upstream nameserver is asked through, and its simplest
// kinds: plain DNS over UDP, TCP and TLS (a fresh connection per query, a
// truncated UDP answer asked again over TCP) and the pseudo-upstream that
// answers every query with a fixed response code.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/dns/msg/msg.h"
#include "Harlix/tunnel/dnsdialer/dns_dialer.h"

namespace harlix::dns {

using Params = std::map<std::string, std::string>;

// The time limit of every upstream exchange, flight and refresh.
inline constexpr auto kDnsTimeout = std::chrono::seconds(5);

// One upstream. Every operation may be called from many tasks at once.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Names the upstream in log lines and error texts.
  virtual std::string Address() const = 0;
  // Sends `m` (which must hold a question and is never changed) and returns
  // the answer; ends early with the context's error when `ctx` ends first.
  virtual Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) = 0;
  // Drops a kept connection so that the next query dials afresh.
  virtual void ResetConnection() = 0;
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// Plain DNS over UDP, TCP or TLS. Immutable; keeps no connection.
class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::dnsdialer::DNSDialerPtr dialer, std::string schema,
         bool skip_cert_verify);

  std::string Address() const override;
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  void ResetConnection() override {}

  const std::string& schema() const { return schema_; }
  bool skip_cert_verify() const { return skip_cert_verify_; }

 private:
  // Dials the upstream over `network`, with the TLS handshake for "tls".
  Task<Result<net::NetConnPtr>> Dial(ContextPtr ctx, const std::string& network) const;
  static Task<void> Exchange(std::shared_ptr<const client> self, ContextPtr ctx, net::NetConnPtr conn,
                             std::string network, MsgPtr m, std::shared_ptr<Chan<Result<MsgPtr>>> out);

  std::string port_;
  std::string host_;
  tunnel::dnsdialer::DNSDialerPtr dialer_;
  std::string schema_;
  bool skip_cert_verify_;
};

// `address` is "host:port" (IPv6 in brackets); `net` "" or "udp", "tcp",
// "tcp-tls"; `r` resolves a host-name upstream (may be null).
std::shared_ptr<client> newClient(const std::string& address, component::resolver::ResolverPtr r,
                                  const std::string& net, const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                  const std::string& proxy_name);

// Answers every query with one response code, without traffic.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  void ResetConnection() override {}

 private:
  int rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused"; else "unsupported RCode type: %s".
Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name);

// Writes the client-subnet option for `prefix` into `m` (adding an OPT
// record when there is none). A subnet option already present is kept
// (false) unless `override`, which rewrites it in place.
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override);

}  // namespace harlix::dns
