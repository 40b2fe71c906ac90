// The HTTP client under a DNS-over-HTTPS upstream: GET requests to one
// origin over HTTP/2 (many requests share a connection) or, when the server
// chooses it in the TLS handshake or the URL is plain http, HTTP/1.1 over
// kept-alive connections. Connections are dialled through the upstream's DNS
// dialer and kept for later requests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/url.h"
#include "Harlix/tunnel/dnsdialer/dns_dialer.h"

namespace harlix::dns {

// The largest body a DNS message can have; a longer answer is refused.
inline constexpr size_t kDoHMaxBody = 65535;

// A request's limit: connection, headers and body.
inline constexpr auto kDoHRequestLimit = std::chrono::seconds(5);
// The request limit of 5 s passed (a time-out that is not the caller's).
const Error& ErrClientTimeout();

struct DoHResponse {
  int status = 0;
  std::vector<std::byte> body;
  std::string location;  // the Location header, "" when absent
};

// What dnsOverHTTPS asks of its HTTP client, over HTTP/1.1 and HTTP/2
// (DoHTransport) or HTTP/3 (DoH3Transport).
class DoHRoundTripper {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;  // lower-case names
  virtual ~DoHRoundTripper() = default;
  // One GET of the URL's path with `query` (see DoHTransport::Get for the
  // errors both give).
  virtual Task<Result<DoHResponse>> Get(ContextPtr ctx, std::string query, Headers headers, std::string shown_url) = 0;
  // Closes the connections; later requests fail.
  virtual void Close() = 0;
};
using DoHRoundTripperPtr = std::shared_ptr<DoHRoundTripper>;

class DoHTransport final : public DoHRoundTripper {
 public:
  // `tls` null: plain HTTP/1.1 to the URL's host; otherwise TLS with the
  // ALPN list of `tls` (its server name is set here from the URL's host).
  DoHTransport(tunnel::dnsdialer::DNSDialerPtr dialer, component::http::URL url,
               std::shared_ptr<const component::ca::TLSConfig> tls);
  ~DoHTransport() override;

  // One GET of the URL's path with `query`, bounded by `ctx` and by the
  // transport's own limit of 5 s (a time-out error that is not the
  // context's). `shown_url` names the request in errors: "requesting %s: %w"
  // when no answer came, "reading %s: %w" when its body failed or exceeded
  // kDoHMaxBody. A kept connection that the server had closed meanwhile is
  // replaced once without an error. Redirects are followed, at most 10 in a
  // row, within the URL's scheme. At most 2 connections are open at once
  // (a request waits for one within its limit); a connection that carried
  // no request for 300 s is closed; an HTTP/2 one that read nothing for
  // 30 s is probed with a PING and dropped without an answer.
  Task<Result<DoHResponse>> Get(ContextPtr ctx, std::string query, Headers headers, std::string shown_url) override;

  // Closes the idle connections at once and lets busy ones finish their
  // requests first; later requests fail.
  void Close() override;
  // The transport's tasks still running (the idle reaper, answer readers,
  // drains of dropped connections).
  int RunningTasks() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};
using DoHTransportPtr = std::shared_ptr<DoHTransport>;

}  // namespace harlix::dns
