// DNS over HTTPS (RFC 8484): every query is a GET with the message (id 0) in
// the `dns` parameter, sent over one long-lived HTTP client that is created
// at the first query and created anew after a failed exchange. Each new
// client decides between HTTP/3 and HTTP/2 (or HTTP/1.1) for its life: by
// racing a QUIC handshake against a TLS one when both are allowed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/url.h"
#include "Harlix/dns/client.h"
#include "Harlix/dns/doh_transport.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::dns {

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(component::http::URL url, std::vector<std::string> http_versions, tunnel::dnsdialer::DNSDialerPtr dialer,
               bool skip_cert_verify);
  // Closes the HTTP client: idle connections at once, busy ones after their
  // requests.
  ~dnsOverHTTPS() override;

  // The URL with a password in it masked.
  std::string Address() const override { return addr_; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  // Drops the HTTP client; the next query creates a new one.
  void ResetConnection() override;

  const std::vector<std::string>& http_versions() const { return http_versions_; }

 private:
  struct Client {
    DoHRoundTripperPtr transport;
    bool cached = false;
  };
  Task<Result<Client>> getClient(ContextPtr ctx);
  Task<Result<DoHRoundTripperPtr>> resetClient(ContextPtr ctx, const Error& reason);
  Task<Result<DoHRoundTripperPtr>> createClient(ContextPtr ctx);
  Task<Result<DoHRoundTripperPtr>> createTransportH3(ContextPtr ctx, const component::ca::TLSConfig& tls);
  // The upstream's address for every QUIC connection of an HTTP/3 client;
  // fails when TLS is the better choice.
  Task<Result<net::SocketAddr>> probeH3(ContextPtr ctx);
  Task<Result<MsgPtr>> exchangeHTTPS(ContextPtr ctx, DoHRoundTripperPtr client, const Msg& m) const;
  transport::quic::ClientTls quicTLS() const;

  std::mutex client_mu_;  // guards client_
  DoHRoundTripperPtr client_;
  AsyncMutex create_mu_;  // one client creation at a time
  const component::http::URL url_;
  const std::vector<std::string> http_versions_;
  const tunnel::dnsdialer::DNSDialerPtr dialer_;
  const std::string addr_;
  const bool skip_cert_verify_;
  // The transport probes, the loser of which runs on after the race.
  TaskGroup tasks_;
};

// `url` always has a port (the configuration adds 443 or 80). The versions
// are "http/1.1", "h2", with "h3" added by `prefer_h3`, or "h3" alone when
// the parameter "h3" is "true". No connection is made yet.
std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& url, component::resolver::ResolverPtr r, bool prefer_h3,
                                           const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                           const std::string& proxy_name);

// `url` with the password of its user information replaced by "xxxxx".
std::string RedactPassword(const component::http::URL& url);

}  // namespace harlix::dns
