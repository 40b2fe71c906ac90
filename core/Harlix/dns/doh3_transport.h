// The HTTP/3 client under a DNS-over-HTTPS upstream: GET requests on one
// QUIC connection to the address found when the client was made, dialled
// again through the upstream's DNS dialer once the connection has ended.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/dns/doh_transport.h"
#include "Harlix/transport/h3/h3.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::dns {

class DoH3Transport final : public DoHRoundTripper {
 public:
  // `remote`: the upstream's IP and port; `tls`: server name and ALPN "h3".
  DoH3Transport(tunnel::dnsdialer::DNSDialerPtr dialer, component::http::URL url, net::SocketAddr remote,
                transport::quic::ClientTls tls);
  ~DoH3Transport() override;

  // As DoHTransport::Get: bounded by `ctx` and kDoHRequestLimit; a body over
  // kDoHMaxBody fails with "reading %s: %w" and is never quoted; redirects
  // are followed within the upstream's origin, at most 10 in a row. The QUIC
  // errors of a connection that ended are kept as causes, so the caller can
  // tell a stale connection.
  Task<Result<DoHResponse>> Get(ContextPtr ctx, std::string query, Headers headers, std::string shown_url) override;
  // Closes the connection; later requests fail.
  void Close() override;

 private:
  Task<Result<transport::h3::ClientConnPtr>> Connection(ContextPtr ctx);

  const tunnel::dnsdialer::DNSDialerPtr dialer_;
  const component::http::URL url_;
  const net::SocketAddr remote_;
  const transport::quic::ClientTls tls_;
  std::mutex mu_;  // guards conn_ and closed_
  transport::h3::ClientConnPtr conn_;
  bool closed_ = false;
  AsyncMutex dial_mu_;  // one dial at a time, so that requests share it
};

}  // namespace harlix::dns
