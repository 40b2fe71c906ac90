/*
 * Carries DoH requests over one HTTP/3 connection that is dialled when first needed and again once
 * it has failed. Get obtains the connection from Connection for each request and follows redirects
 * within the same origin, all under one time limit. mu_ guards conn_ and closed_ and is never held
 * across a wait; dial_mu_ lets one caller dial while the others wait for its result.
 */
#include "Harlix/dns/doh3_transport.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/dns/doq.h"

namespace harlix::dns {

namespace {

namespace h3 = transport::h3;
namespace http = component::http;

// The eleventh redirect response in a row ends the request.
constexpr int kMaxRedirects = 10;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

DoH3Transport::DoH3Transport(tunnel::dnsdialer::DNSDialerPtr dialer, http::URL url, net::SocketAddr remote,
                             transport::quic::ClientTls tls)
    : dialer_(std::move(dialer)), url_(std::move(url)), remote_(std::move(remote)), tls_(std::move(tls)) {}

DoH3Transport::~DoH3Transport() { Close(); }

void DoH3Transport::Close() {
  h3::ClientConnPtr conn;
  {
    std::lock_guard lk(mu_);
    // Set together with taking the connection, so a dial still under way sees it and does not
    // store its result. A second call finds no connection and does nothing.
    closed_ = true;
    conn = std::exchange(conn_, nullptr);
  }
  if (conn) (void)conn->Close();
}

Task<Result<h3::ClientConnPtr>> DoH3Transport::Connection(ContextPtr ctx) {
  // Three outcomes: an error once closed, a working connection, or a null pointer, which means
  // that one must be dialled.
  auto usable = [this]() -> Result<h3::ClientConnPtr> {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(errors::Closed());
    if (conn_ && !conn_->Err()) return conn_;
    return h3::ClientConnPtr{};
  };
  auto open = usable();
  if (!open || *open) co_return open;
  auto guard = co_await dial_mu_.Lock();
  // Another caller may have dialled while this one waited for the lock.
  open = usable();
  if (!open || *open) co_return open;
  auto quic = co_await DialUpstreamQUIC(dialer_, ctx, remote_, tls_);
  if (!quic) co_return Fail(quic.error());
  auto client = h3::ClientConn::New(*quic);
  if (!client) {
    (void)(*quic)->CloseWithError(h3::kInternalError, "");
    co_return Fail(client.error());
  }
  std::lock_guard lk(mu_);
  if (closed_) co_return Fail(errors::Closed());
  conn_ = *client;
  co_return *client;
}

Task<Result<DoHResponse>> DoH3Transport::Get(ContextPtr ctx, std::string query, Headers headers,
                                             std::string shown_url) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, kDoHRequestLimit);
  std::string path = url_.path;
  Result<DoHResponse> out = Fail(Error{});
  bool reading = false;
  for (int redirects = 0;; ++redirects) {
    auto conn = co_await Connection(rctx);
    if (!conn) {
      out = Fail(conn.error());
      break;
    }
    h3::Request req{"GET", "https", url_.host, path + "?" + query, headers, {}};
    auto resp = co_await (*conn)->RoundTrip(std::move(req), kDoHMaxBody, rctx.get());
    if (!resp) {
      // Only a body over the limit is reported as "reading"; other failures are "requesting".
      reading = resp.error().Is(h3::ErrBodyTooLarge());
      out = Fail(resp.error());
      break;
    }
    const std::string location = h3::HeaderValue(resp->headers, "location");
    out = DoHResponse{resp->status, std::move(resp->body), location};
    if (!IsRedirect(resp->status) || location.empty()) break;
    if (redirects == kMaxRedirects) {
      out = Fail(Error::New("stopped after 10 redirects"));
      break;
    }
    http::URL base = url_;
    base.path = path;
    auto next = http::ParseURL(http::ResolveReference(base, location));
    if (next && next->scheme == "https" && next->Port().empty()) next->host += ":443";
    // This client's connection reaches one origin: a redirect elsewhere is
    // not followed.
    if (!next || next->scheme != "https" || next->host != url_.host) {
      out = Fail(Error::New("bad redirect location"));
      break;
    }
    path = next->path;
    // Taken from the redirect's URL, so the `dns` parameter is sent on only if the location
    // carries it.
    query = next->query;
  }
  // Must be read before cancel(), after which rctx is done in any case.
  const bool limit_passed = rctx->Done() && !ctx->Done();
  cancel();
  if (out) co_return out;
  Error cause = out.error();
  // The caller's own end comes first, so that ExchangeContext can tell it from a fault of the
  // upstream.
  if (ctx->Done()) {
    cause = ctx->Err();
  } else if (limit_passed) {
    cause = ErrClientTimeout();
  }
  co_return Fail(Errorf(reading ? "reading %s: %w" : "requesting %s: %w", shown_url, cause));
}

}  // namespace harlix::dns
