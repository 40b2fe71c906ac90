/*
 * HttpRequest applies the options, turns the caller's headers into a Request and then loops, one
 * pass per hop: dial, round trip, close, and either return the response or move on to the redirect
 * target. Every hop uses a new connection, while req carries over, so a header or body dropped on
 * one hop stays dropped on later ones. Errors raised inside the loop go through one helper that
 * redacts the URL.
 */
#include "Harlix/component/http/request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::component::http {
namespace {

constexpr int kMaxRedirects = 10;

// Upper-cases the first letter and each letter after a dash, lower-cases the rest: "x-api-KEY"
// becomes "X-Api-Key". HttpRequest relies on this when it removes headers by exact name.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Base64(std::string_view in) {
  // Four output characters for every three input bytes, rounded up: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator and is not in
  // the count it returns.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string DefaultPort(const URL& u) { return u.scheme == "https" ? "443" : "80"; }

std::string HostPort(const URL& u) {
  const std::string port = u.Port().empty() ? DefaultPort(u) : u.Port();
  const std::string host = u.Hostname();
  // Hostname strips the brackets of an IPv6 literal, so they are put back before the port: "[::1]"
  // over https gives "[::1]:443".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The engine's own connection to `address`: through the tunnel, or direct
// when there is none to hand it to.
Task<Result<net::NetConnPtr>> Dial(ContextPtr ctx, const std::string& address, const std::string& special_proxy) {
  if (const constant::EngineServicesPtr services = constant::Services(); services->hand_off) {
    auto handed = services->hand_off(address, special_proxy);
    // A failed hand-off is not reported; the direct dial below takes over, and special_proxy plays
    // no part in it.
    if (handed.has_value()) co_return *handed;
  }
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

}  // namespace

RequestOptionFunc WithSpecialProxy(std::string name) {
  return [name](RequestOption& o) { o.special_proxy = name; };
}
RequestOptionFunc WithCAOption(ca::Option option) {
  return [option](RequestOption& o) { o.ca_option = option; };
}
RequestOptionFunc WithMaxBodyBytes(size_t n) {
  return [n](RequestOption& o) { o.max_body_bytes = n; };
}

// Shares its limit with WithMaxBodyBytes, so the later of the two options sets the size, but the
// cut flag stays on once set.
RequestOptionFunc WithBodyCutAt(size_t n) {
  return [n](RequestOption& o) {
    o.max_body_bytes = n;
    o.cut_body_at_limit = true;
  };
}

std::string UA() { return settings::Current()->GlobalUA; }

std::string RedactURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u.has_value()) return "<unparsable URL>";
  std::string out = u->scheme.empty() ? "" : u->scheme + "://";
  if (!u->userinfo.empty()) out += "xxxxx@";
  out += u->host + (u->path.empty() ? "" : u->path);
  if (u->has_query) {
    out += "?";
    size_t start = 0;
    bool first = true;
    // With <=, an empty last pair is still visited, so "a=1&" keeps its trailing "&". The last
    // pass sets start to size + 1, which ends the loop.
    while (start <= u->query.size()) {
      size_t amp = u->query.find('&', start);
      if (amp == std::string::npos) amp = u->query.size();
      const std::string_view pair = std::string_view(u->query).substr(start, amp - start);
      const size_t eq = pair.find('=');
      out += (first ? "" : "&") + std::string(pair.substr(0, eq)) + (eq == std::string_view::npos ? "" : "=xxxxx");
      first = false;
      start = amp + 1;
    }
  }
  return out;
}

Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url_text, std::string method, HeaderMap header,
                                   std::string body, std::vector<RequestOptionFunc> options) {
  RequestOption opt;
  for (auto& f : options) f(opt);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Names the method the caller asked for, even after a redirect has turned req.method into GET.
  auto fail = [&](const std::string& at, const Error& cause) {
    return Fail(Errorf("%s %q: %w", method, RedactURL(at), cause));
  };
  auto parsed = ParseURL(url_text);
  // ParseURL's own error quotes the full text, credentials included, so it is replaced rather than
  // wrapped.
  if (!parsed.has_value()) co_return Fail(Errorf("parse %q: invalid URL", RedactURL(url_text)));
  URL url = *parsed;

  Request req;
  req.method = method;
  req.body = std::move(body);
  for (const auto& [name, values] : header) {
    for (const auto& v : values) req.headers.emplace_back(Canonical(name), v);
  }
  // Only the exact key "User-Agent" counts as the caller's choice. Under another spelling the
  // header is removed and the global one used, or none when that is empty.
  if (!header.contains("User-Agent")) {
    std::erase_if(req.headers, [](const auto& h) { return h.first == "User-Agent"; });
    if (std::string ua = settings::Current(ctx)->GlobalUA; !ua.empty()) req.headers.emplace_back("User-Agent", ua);
  }
  // Credentials in the URL win over an Authorization header from the caller. A user name without a
  // password is encoded as "user:", since Basic needs the colon.
  if (!url.userinfo.empty()) {
    const size_t colon = url.userinfo.find(':');
    std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
    req.headers.emplace_back("Authorization",
                             "Basic " + Base64(colon == std::string::npos ? url.userinfo + ":" : url.userinfo));
  }
  auto tls = ca::GetTLSConfig(opt.ca_option);
  if (!tls.has_value()) co_return Fail(tls.error());

  // Later hops are compared with this host, not with the previous hop.
  const std::string first_host = url.Hostname();
  for (int hop = 0;; ++hop) {
    std::string at = url.scheme + "://" + url.host + url.RequestURI();
    if (url.scheme != "http" && url.scheme != "https") {
      co_return fail(at, Errorf("unsupported protocol scheme %q", url.scheme));
    }
    auto conn = co_await Dial(ctx, HostPort(url), opt.special_proxy);
    if (!conn.has_value()) co_return fail(at, conn.error());
    ClientOptions copt;
    copt.timeout = std::chrono::hours(24);  // the context is the limit
    copt.max_body_bytes = opt.max_body_bytes;
    copt.cut_body_at_limit = opt.cut_body_at_limit;
    // Each hop gets a TLS configuration of its own, named after its host.
    auto hop_tls = std::make_shared<ca::TLSConfig>(**tls);
    hop_tls->server_name.clear();
    auto client = ClientConn::New(*conn, url, hop_tls, copt);
    if (!client.has_value()) {
      (*conn)->Close();
      co_return fail(at, client.error());
    }
    req.url = url;
    auto resp = co_await (*client)->RoundTrip(ctx, req);
    (*client)->Close();
    // Prefers the cause inside the error, because fail puts its own method and URL in front.
    if (!resp.has_value()) co_return fail(at, resp.error().Cause() ? resp.error().Cause() : resp.error());
    const int code = resp->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = resp->Header("Location");
    // Other 3xx codes, such as 304, and redirects without a Location go back to the caller as
    // ordinary responses.
    if (!redirect || location.empty()) co_return std::move(*resp);
    // hop counts from 0, so a redirect in answer to the tenth request (hop 9) fails and no
    // eleventh is sent.
    if (hop + 1 >= kMaxRedirects) co_return fail(at, Error::New("stopped after 10 redirects"));
    auto next = ParseURL(ResolveReference(url, location));
    if (!next.has_value()) co_return fail(at, Error::New("bad redirect location"));
    // After these codes a POST is repeated as a GET without its body; 307 and 308 resend method
    // and body unchanged.
    if (code == 301 || code == 302 || code == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
    }
    // Credentials belong to the host they were given for.
    if (next->Hostname() != first_host) {
      std::erase_if(req.headers, [](const auto& h) {
        return common::utils::EqualFoldAscii(h.first, "Authorization") ||
               common::utils::EqualFoldAscii(h.first, "Cookie") ||
               common::utils::EqualFoldAscii(h.first, "Proxy-Authorization");
      });
    }
    url = *next;
  }
}

}  // namespace harlix::component::http
