#include "Harlix/dns/doh.h"

#include <algorithm>
#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/vmess/base64.h"

namespace harlix::dns {

namespace {

namespace ca = component::ca;
namespace http = component::http;

constexpr int kMaxRetries = 2;

bool Has(const std::vector<std::string>& versions, std::string_view v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

// DNS over HTTP/3 needs the QUIC engine, which this build does not carry.
const Error& ErrH3Unsupported() {
  static const Error e = Error::New("DNS over HTTP/3 is not supported yet", ErrorKind::kUnsupported);
  return e;
}

const Error& ErrIdMismatch() {
  static const Error e = Error::New("dns: id mismatch", ErrorKind::kInvalid);
  return e;
}

// Errors worth a second try on a kept client: the server went quiet.
bool shouldRetry(const Error& err) { return err.Is(ErrorKind::kTimeout); }

// The caller's own cancellation or deadline, which says nothing about the
// upstream.
bool IsContextEnd(const Error& err) { return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded); }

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
  DoHTransportPtr old;
  {
    std::lock_guard lk(client_mu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) old->Close();
}

Result<DoHTransportPtr> dnsOverHTTPS::createClient() {
  if (url_.scheme == "http") return std::make_shared<DoHTransport>(dialer_, url_, nullptr);
  auto fail = [this](const Error& err) { return Fail(Errorf("[%s] initializing http transport: %w", addr_, err)); };
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->insecure_skip_verify = skip_cert_verify_;
  cfg->next_protos = http_versions_;
  auto completed = ca::GetTLSConfig(ca::Option{cfg});
  if (!completed) return fail(completed.error());
  Error h3_err = Has(http_versions_, "h3") ? ErrH3Unsupported() : Error::New("HTTP3 support is not enabled");
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3_err);
  // Only HTTP/3 was asked for: say why there is no client.
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2")) return fail(h3_err);
  return std::make_shared<DoHTransport>(dialer_, url_, *completed);
}

Result<dnsOverHTTPS::Client> dnsOverHTTPS::getClient() {
  std::lock_guard lk(client_mu_);
  if (client_) return Client{client_, true};
  log::Debugln("creating a new http client");
  auto created = createClient();
  if (!created) return Fail(created.error());
  client_ = *created;
  return Client{client_, false};
}

Result<DoHTransportPtr> dnsOverHTTPS::resetClient(const Error& reason) {
  DoHTransportPtr old;
  Result<DoHTransportPtr> created = Fail(Error{});
  {
    std::lock_guard lk(client_mu_);
    old = std::exchange(client_, nullptr);
    log::Debugln("re-creating the http client due to %v", reason);
    created = createClient();
    if (created) client_ = *created;
  }
  if (old) old->Close();
  return created;
}

Task<Result<MsgPtr>> dnsOverHTTPS::exchangeHTTPS(ContextPtr ctx, DoHTransportPtr client, const Msg& m) const {
  auto wire = m.Pack();
  if (!wire) co_return Fail(Errorf("packing message: %w", wire.error()));
  std::string query = "dns=" + transport::vmess::Base64RawURL(std::as_bytes(std::span(*wire)));
  const std::string shown = addr_ + "?" + query;
  DoHTransport::Headers headers{{"accept", "application/dns-message"}};
  if (!url_.userinfo.empty()) headers.emplace_back("authorization", BasicAuth(url_.userinfo));
  auto resp = co_await client->Get(std::move(ctx), std::move(query), std::move(headers), shown);
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) co_return Fail(Errorf("expected status %d, got %d from %s", 200, resp->status, shown));
  // The body is not quoted in the error: it is whatever the server sent.
  auto answer = Msg::Unpack(std::span<const std::byte>(resp->body));
  if (!answer) co_return Fail(Errorf("unpacking response from %s: %w", shown, answer.error()));
  if (answer->id != 0) co_return Fail(ErrIdMismatch());
  co_return std::make_shared<Msg>(std::move(*answer));
}

Task<Result<MsgPtr>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // Every request carries id 0, so that equal questions give equal URLs.
  auto query = Copy(*m);
  query->id = 0;
  auto got = getClient();
  if (!got) co_return Fail(Errorf("failed to init http client: %w", got.error()));
  DoHTransportPtr client = got->transport;
  auto answer = co_await exchangeHTTPS(ctx, client, *query);
  for (int retries = 0; got->cached && !answer && shouldRetry(answer.error()) && !ctx->Done() && retries < kMaxRetries;
       ++retries) {
    auto fresh = resetClient(answer.error());
    if (!fresh) co_return Fail(Errorf("failed to reset http client: %w", fresh.error()));
    client = *fresh;
    answer = co_await exchangeHTTPS(ctx, client, *query);
  }
  if (!answer && !IsContextEnd(answer.error())) {
    auto reset = resetClient(answer.error());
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
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  if (param("h3")) versions = {"h3"};
  auto dialer = tunnel::dnsdialer::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name);
  return std::make_shared<dnsOverHTTPS>(std::move(parsed), std::move(versions), std::move(dialer),
                                        param("skip-cert-verify"));
}

}  // namespace harlix::dns
