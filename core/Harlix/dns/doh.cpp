/*
 * Sends DNS queries as HTTPS GETs over one shared client. ExchangeContext takes the client from
 * getClient, runs exchangeHTTPS on it and replaces it through resetClient when that fails.
 * Creating a client passes through createClient, which tries HTTP/3 by way of probeH3 and
 * otherwise falls back to a TLS transport. client_mu_ covers only short reads and swaps of
 * client_, while create_mu_ is held across the whole creation, so queries that find no client wait
 * for one creation instead of each starting their own.
 */
#include "Harlix/dns/doh.h"

#include <algorithm>
#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/dns/doh3_transport.h"
#include "Harlix/dns/doq.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/connection.h"
#include "Harlix/transport/vmess/base64.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::dns {

namespace {

namespace ca = component::ca;
namespace http = component::http;

// Retries after the first exchange, so one query makes at most three.
constexpr int kMaxRetries = 2;

bool Has(const std::vector<std::string>& versions, std::string_view v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

// Compared with the time spent waiting once create_mu_ is held; it does not cut the wait itself
// short.
constexpr auto kClientLockLimit = std::chrono::seconds(30);
constexpr auto kTLSProbeLimit = std::chrono::seconds(10);

const Error& ErrIdMismatch() {
  static const Error e = Error::New("dns: id mismatch", ErrorKind::kInvalid);
  return e;
}

// Errors worth a second try on a kept client: the server went quiet, or its
// QUIC connection had gone stale.
bool shouldRetry(const Error& err) { return err.Is(ErrorKind::kTimeout) || isQUICRetryError(err); }

// One probe's report: which one, and its failure (nil: it connected).
struct ProbeReport {
  bool quic = false;
  Error err;
};

// The caller's own cancellation or deadline, which says nothing about the
// upstream.
bool IsContextEnd(const Error& err) { return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded); }

// "a%40b" gives "a@b". A "%" without two hex digits after it, as in "%4" or "%zz", is kept as it
// stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "Basic " and the user information in standard base64.
std::string BasicAuth(const std::string& userinfo) {
  // Split before decoding, so an escaped colon ("%3A") in the user name is not taken for the
  // separator. Without a colon the password is empty: "user" becomes "user:".
  const size_t colon = userinfo.find(':');
  std::string plain = PercentDecode(std::string_view(userinfo).substr(0, colon)) + ":";
  if (colon != std::string::npos) plain += PercentDecode(std::string_view(userinfo).substr(colon + 1));
  return "Basic " + transport::vmess::Base64Std(std::as_bytes(std::span(plain)));
}

}  // namespace

std::string RedactPassword(const http::URL& url) {
  std::string out = url.scheme + "://";
  if (!url.userinfo.empty()) {
    const size_t colon = url.userinfo.find(':');
    out += colon == std::string::npos ? url.userinfo : url.userinfo.substr(0, colon) + ":xxxxx";
    out += "@";
  }
  return out + url.host + url.path;
}

// addr_ is built from the member url_, since the parameter has been moved from by then; this
// relies on url_ being declared before addr_.
dnsOverHTTPS::dnsOverHTTPS(http::URL url, std::vector<std::string> http_versions,
                           tunnel::dnsdialer::DNSDialerPtr dialer, bool skip_cert_verify)
    : url_(std::move(url)),
      http_versions_(std::move(http_versions)),
      dialer_(std::move(dialer)),
      addr_(RedactPassword(url_)),
      skip_cert_verify_(skip_cert_verify) {}

dnsOverHTTPS::~dnsOverHTTPS() {
  std::lock_guard lk(client_mu_);
  if (client_) client_->Close();
}

void dnsOverHTTPS::ResetConnection() {
  DoHRoundTripperPtr old;
  {
    std::lock_guard lk(client_mu_);
    // Taken out under the lock but closed outside it. An exchange in progress holds its own
    // pointer to the transport, so the object outlives the swap.
    old = std::exchange(client_, nullptr);
  }
  if (old) old->Close();
}

// Shared by the probe and the real HTTP/3 transport, so the race tests the same TLS settings that
// the queries will use.
transport::quic::ClientTls dnsOverHTTPS::quicTLS() const {
  transport::quic::ClientTls tls;
  tls.server_name = url_.Hostname();
  tls.alpn = {"h3"};
  tls.insecure_skip_verify = skip_cert_verify_;
  return tls;
}

// The first report decides, and the other is not waited for. QUIC connected or TLS failed: HTTP/3,
// and the address is returned. TLS connected or QUIC failed: an error, which createClient takes as
// the reason to use TLS. When "h3" is the only version there is nothing to race, and the address
// is returned without a probe.
Task<Result<net::SocketAddr>> dnsOverHTTPS::probeH3(ContextPtr ctx) {
  auto remote = co_await ResolveUpstreamUDP(dialer_, ctx, url_.host);
  if (!remote) co_return Fail(Errorf("failed to dial: %w", remote.error()));
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2")) co_return *remote;
  // Both probes report into a queue with room for both, so the loser never
  // waits; it runs to its end on its own and its report is dropped.
  auto reports = std::make_shared<Chan<ProbeReport>>(2);
  // The probes capture nothing and get all they need as parameters, which live in the coroutine's
  // frame. Captures would live in the lambda object, which is gone once probeH3 returns while the
  // loser still runs. `self` keeps the client alive for as long.
  auto probe_quic = [](std::shared_ptr<dnsOverHTTPS> self, ContextPtr ctx, net::SocketAddr remote,
                       std::shared_ptr<Chan<ProbeReport>> out) -> Task<void> {
    const auto start = RuntimeNow();
    auto conn = co_await DialUpstreamQUIC(self->dialer_, ctx, remote, self->quicTLS());
    if (!conn) {
      out->TrySend({true, Errorf("opening QUIC connection to %s: %w", self->addr_, conn.error())});
      co_return;
    }
    (void)(*conn)->CloseWithError(0, "");
    out->TrySend({true, Error{}});
    log::Debugln("elapsed on establishing a QUIC connection: %s", FormatDuration(RuntimeNow() - start));
  };
  auto probe_tls = [](std::shared_ptr<dnsOverHTTPS> self, ContextPtr ctx,
                      std::shared_ptr<Chan<ProbeReport>> out) -> Task<void> {
    const auto start = RuntimeNow();
    Error err;
    auto conn = co_await self->dialer_->DialContext(ctx, "tcp", self->url_.host);
    if (!conn) {
      err = conn.error();
    } else {
      auto cfg = std::make_shared<ca::TLSConfig>();
      cfg->server_name = self->url_.Hostname();
      cfg->insecure_skip_verify = self->skip_cert_verify_;
      cfg->next_protos = self->http_versions_;
      // The handshake runs under the group's context with its own limit, so the end of the query
      // that started the race does not cut it off.
      auto [hctx, cancel] = Context::WithTimeout(self->tasks_.Ctx(), kTLSProbeLimit);
      auto secured = co_await transport::vmess::HandshakeStandardTLS(hctx, *conn, std::move(cfg));
      cancel();
      (*conn)->Close();
      if (!secured) err = secured.error();
    }
    if (err) {
      out->TrySend({false, Errorf("opening TLS connection: %w", err)});
      co_return;
    }
    out->TrySend({false, Error{}});
    log::Debugln("elapsed on establishing a TLS connection: %s", FormatDuration(RuntimeNow() - start));
  };
  auto self = shared_from_this();
  tasks_.Spawn(probe_quic(self, ctx, *remote, reports), "doh quic probe");
  tasks_.Spawn(probe_tls(self, ctx, reports), "doh tls probe");
  auto first = co_await reports->Recv(kNoDeadline, ctx.get());
  if (!first) co_return Fail(ctx->Err());
  if (first->quic) {
    if (first->err) co_return Fail(first->err);
    co_return *remote;
  }
  if (first->err) {
    log::Debugln("probing TLS: %v", first->err);
    // A failed TLS probe settles for HTTP/3 before QUIC has reported; whether QUIC works shows at
    // the first request.
    co_return *remote;
  }
  co_return Fail(Error::New("TLS was faster than QUIC, prefer it"));
}

Task<Result<DoHRoundTripperPtr>> dnsOverHTTPS::createTransportH3(ContextPtr ctx, const ca::TLSConfig&) {
  // Fails before any network traffic when HTTP/3 is not allowed.
  if (!Has(http_versions_, "h3")) co_return Fail(Error::New("HTTP3 support is not enabled"));
  auto remote = co_await probeH3(ctx);
  if (!remote) co_return Fail(remote.error());
  co_return std::make_shared<DoH3Transport>(dialer_, url_, *remote, quicTLS());
}

// A plain "http" URL needs neither a TLS configuration nor a probe. Otherwise an HTTP/3 failure is
// final only if no other version is allowed: with {"http/1.1", "h2"} it leads straight to the TLS
// transport, with {"h3"} it fails the creation.
Task<Result<DoHRoundTripperPtr>> dnsOverHTTPS::createClient(ContextPtr ctx) {
  if (url_.scheme == "http") co_return std::make_shared<DoHTransport>(dialer_, url_, nullptr);
  auto fail = [this](const Error& err) { return Fail(Errorf("[%s] initializing http transport: %w", addr_, err)); };
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->insecure_skip_verify = skip_cert_verify_;
  cfg->next_protos = http_versions_;
  auto completed = ca::GetTLSConfig(ca::Option{cfg});
  if (!completed) co_return fail(completed.error());
  auto h3 = co_await createTransportH3(ctx, **completed);
  if (h3) {
    log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
    co_return *h3;
  }
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3.error());
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2")) {
    co_return fail(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
  }
  co_return std::make_shared<DoHTransport>(dialer_, url_, *completed);
}

// `cached` tells ExchangeContext whether the client existed before this query, which decides if a
// failure is worth a retry.
Task<Result<dnsOverHTTPS::Client>> dnsOverHTTPS::getClient(ContextPtr ctx) {
  const auto start = RuntimeNow();
  {
    std::lock_guard lk(client_mu_);
    if (client_) co_return Client{client_, true};
  }
  auto guard = co_await create_mu_.Lock();
  {
    // Looked at again, because another query may have created the client while this one waited for
    // create_mu_.
    std::lock_guard lk(client_mu_);
    if (client_) co_return Client{client_, true};
  }
  const auto waited = RuntimeNow() - start;
  if (waited > kClientLockLimit) co_return Fail(Errorf("timeout exceeded: %s", FormatDuration(waited)));
  log::Debugln("creating a new http client");
  auto created = co_await createClient(ctx);
  if (!created) co_return Fail(created.error());
  std::lock_guard lk(client_mu_);
  client_ = *created;
  co_return Client{client_, false};
}

// Holds create_mu_ throughout, so a query that finds client_ empty meanwhile waits in getClient
// and then picks up the new client. If the creation fails, client_ stays empty and the next query
// tries again.
Task<Result<DoHRoundTripperPtr>> dnsOverHTTPS::resetClient(ContextPtr ctx, const Error& reason) {
  auto guard = co_await create_mu_.Lock();
  DoHRoundTripperPtr old;
  {
    std::lock_guard lk(client_mu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) old->Close();
  log::Debugln("re-creating the http client due to %v", reason);
  auto created = co_await createClient(ctx);
  if (created) {
    std::lock_guard lk(client_mu_);
    client_ = *created;
  }
  co_return created;
}

Task<Result<MsgPtr>> dnsOverHTTPS::exchangeHTTPS(ContextPtr ctx, DoHRoundTripperPtr client, const Msg& m) const {
  auto wire = m.Pack();
  if (!wire) co_return Fail(Errorf("packing message: %w", wire.error()));
  std::string query = "dns=" + transport::vmess::Base64RawURL(std::as_bytes(std::span(*wire)));
  // The URL for error texts, built on the masked address; the real user information travels only
  // in the authorization header.
  const std::string shown = addr_ + "?" + query;
  DoHTransport::Headers headers{{"accept", "application/dns-message"}};
  if (!url_.userinfo.empty()) headers.emplace_back("authorization", BasicAuth(url_.userinfo));
  auto resp = co_await client->Get(std::move(ctx), std::move(query), std::move(headers), shown);
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) co_return Fail(Errorf("expected status %d, got %d from %s", 200, resp->status, shown));
  // The body is not quoted in the error: it is whatever the server sent.
  auto answer = Msg::Unpack(std::span<const std::byte>(resp->body));
  if (!answer) co_return Fail(Errorf("unpacking response from %s: %w", shown, answer.error()));
  // ExchangeContext sends id 0, so the reply must carry it too.
  if (answer->id != 0) co_return Fail(ErrIdMismatch());
  co_return std::make_shared<Msg>(std::move(*answer));
}

Task<Result<MsgPtr>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // Every request carries id 0, so that equal questions give equal URLs.
  auto query = Copy(*m);
  query->id = 0;
  auto got = co_await getClient(ctx);
  if (!got) co_return Fail(Errorf("failed to init http client: %w", got.error()));
  DoHRoundTripperPtr client = got->transport;
  auto answer = co_await exchangeHTTPS(ctx, client, *query);
  // Only a client kept from an earlier query is retried, since it may have gone stale in between;
  // a failure on one made for this query counts at once. If a kept client times out each time,
  // there are three exchanges with a reset before the second and the third.
  for (int retries = 0; got->cached && !answer && shouldRetry(answer.error()) && !ctx->Done() && retries < kMaxRetries;
       ++retries) {
    auto fresh = co_await resetClient(ctx, answer.error());
    if (!fresh) co_return Fail(Errorf("failed to reset http client: %w", fresh.error()));
    client = *fresh;
    answer = co_await exchangeHTTPS(ctx, client, *query);
  }
  // The query has failed for good, but a new client is prepared for the next one. The end of the
  // caller's context leaves the client in place.
  if (!answer && !IsContextEnd(answer.error())) {
    auto reset = co_await resetClient(ctx, answer.error());
    co_return Fail(Errorf("%w (resErr:%v)", answer.error(), reset ? Error{} : reset.error()));
  }
  if (answer) (*answer)->id = m->id;
  co_return answer;
}

std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& url, component::resolver::ResolverPtr r, bool prefer_h3,
                                           const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                           const std::string& proxy_name) {
  // The configuration has checked the URL already.
  http::URL parsed = http::ParseURL(url).value_or(http::URL{});
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  auto param = [&params](const char* key) {
    // Only the exact text "true" switches a parameter on.
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  // Replaces the whole list, so it overrides `prefer_h3` and rules out the fallback to TLS.
  if (param("h3")) versions = {"h3"};
  auto dialer = tunnel::dnsdialer::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name);
  return std::make_shared<dnsOverHTTPS>(std::move(parsed), std::move(versions), std::move(dialer),
                                        param("skip-cert-verify"));
}

}  // namespace harlix::dns
