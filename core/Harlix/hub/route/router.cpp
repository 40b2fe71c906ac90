/*
 * Takes a request through the control interface and gives its answer. Serve settles CORS
 * preflights itself and passes the rest to Dispatch, which tries the external UI, then DNS over
 * HTTPS, then the route table. Table routes must pass the secret check, or the local-request check
 * when no secret is set, before their lookup steps fill the request and the handler runs. On the
 * way back Serve adds the CORS headers to whatever answer came out. The route table is built once
 * in the constructor and only read afterwards.
 */
#include "Harlix/hub/route/router.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Harlix/common/netip/addr.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"

namespace harlix::hub::route {
namespace {

using Step = std::optional<Response> (*)(Request&);

// One row of the table. The steps run in order before the handler: a step that gives an answer
// ends the request, one that gives nothing lets it go on.
struct Route {
  std::string method;
  std::vector<std::string> pattern;  // segments; "{x}" takes one segment
  std::vector<Step> steps;
  Task<Response> (*handler)(Request&);
};

// Gives at least one segment: "/" and "" both become one empty segment, and "/proxies/" becomes
// "proxies" and "", which keeps it apart from "/proxies". Percent-escapes stay as they are.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether `pattern` takes `segs`; fills the parameters.
bool Match(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
           std::map<std::string, std::string>& params) {
  if (pattern.size() != segs.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // A parameter needs some text, so "/proxies/" does not match "/proxies/{name}" with an empty
      // name.
      if (segs[i].empty()) return false;
      got[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Written only on a full match, so a pattern that fails halfway leaves the caller's parameters
  // alone.
  params = std::move(got);
  return true;
}

// Static segments win over parameters, left to right.
bool MoreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.pattern.size() && i < b.pattern.size(); ++i) {
    const bool pa = a.pattern[i].starts_with('{'), pb = b.pattern[i].starts_with('{');
    // The first place where the two differ in kind decides. For "/providers/proxies/p/healthcheck"
    // the row ending in "healthcheck" beats the one ending in "{name}" at the fourth segment.
    if (pa != pb) return !pa;
  }
  return false;
}

Route R(std::string method, std::string_view path, Task<Response> (*h)(Request&), std::vector<Step> steps = {}) {
  return Route{std::move(method), Segments(path), std::move(steps), h};
}

std::vector<Route> RouteTable() {
  const std::vector<Step> proxy = {parseProxyName, findProxyByName};
  const std::vector<Step> provider = {parseProviderName, findProviderByName};
  // The order matters: findProviderProxyByName reads both the provider and the proxy name that the
  // steps before it put in.
  const std::vector<Step> provider_proxy = {parseProviderName, findProviderByName, parseProxyName,
                                            findProviderProxyByName};
  const std::vector<Step> rule_provider = {parseRuleProviderName, findRuleProviderByName};
  return {
      R("GET", "/", hello),
      R("GET", "/logs", getLogs),
      R("GET", "/traffic", traffic),
      R("GET", "/memory", memory),
      R("GET", "/version", version),
      R("GET", "/configs", getConfigs),
      R("PUT", "/configs", updateConfigs),
      R("PATCH", "/configs", patchConfigs),
      R("POST", "/configs/geo", updateGeoDatabases),
      R("GET", "/proxies", getProxies),
      R("GET", "/proxies/{name}", getProxy, proxy),
      R("PUT", "/proxies/{name}", updateProxy, proxy),
      R("DELETE", "/proxies/{name}", unfixedProxy, proxy),
      R("GET", "/proxies/{name}/delay", getProxyDelay, proxy),
      R("GET", "/group", getGroups),
      R("GET", "/group/{name}", getGroup, proxy),
      R("GET", "/group/{name}/delay", getGroupDelay, proxy),
      R("GET", "/rules", getRules),
      R("GET", "/connections", getConnections),
      R("DELETE", "/connections", closeAllConnections),
      R("DELETE", "/connections/{id}", closeConnection),
      R("GET", "/providers/proxies", getProviders),
      R("GET", "/providers/proxies/{providerName}", getProvider, provider),
      R("PUT", "/providers/proxies/{providerName}", updateProvider, provider),
      R("GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider, provider),
      R("GET", "/providers/proxies/{providerName}/{name}", getProxy, provider_proxy),
      R("GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProxyDelay, provider_proxy),
      R("GET", "/providers/rules", getRuleProviders),
      R("PUT", "/providers/rules/{name}", updateRuleProvider, rule_provider),
      R("POST", "/cache/fakeip/flush", flushFakeIPPool),
      R("POST", "/cache/dns/flush", flushDnsCache),
      R("GET", "/dns/query", queryDNS),
      R("POST", "/restart", restart),
      R("POST", "/upgrade", upgradeCore),
      R("POST", "/upgrade/ui", updateUI),
      R("POST", "/upgrade/geo", updateGeoDatabases),
  };
}

// The methods CORS lets through, compared with exact case; an answer to HEAD, for one, gets no
// allow-origin header.
const std::vector<std::string>& AllowedMethods() {
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return methods;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can have as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// An empty list means that no limit was configured and counts like "*".
bool AllowsEveryOrigin(const std::vector<std::string>& allowed) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
}

// An origin listed by an entry other than "*".
bool OriginListed(const std::vector<std::string>& allowed, std::string_view origin) {
  const std::string o = Lower(origin);
  for (const std::string& entry : allowed) {
    const std::string e = Lower(entry);
    // "*" is skipped so that callers can tell an origin named on purpose from one that is merely
    // not excluded.
    if (e == "*") continue;
    auto star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    const std::string_view prefix = std::string_view(e).substr(0, star);
    const std::string_view suffix = std::string_view(e).substr(star + 1);
    // Only the first "*" of an entry is a wildcard. The length check keeps prefix and suffix from
    // sharing characters: "ab*ba" must not take "aba", though it starts with "ab" and ends with
    // "ba".
    if (o.size() >= prefix.size() + suffix.size() && o.starts_with(prefix) && o.ends_with(suffix)) return true;
  }
  return false;
}

// "host" of "host:port", "[v6]:port", "host" or "[v6]".
std::string HostOf(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    auto end = hostport.find(']');
    return std::string(end == std::string_view::npos ? hostport : hostport.substr(1, end - 1));
  }
  auto colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
    return std::string(hostport.substr(0, colon));
  }
  return std::string(hostport);
}

bool IsLoopbackName(const std::string& host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = netip::Addr::Parse(h);
  return ip && ip->IsLoopback();
}

// Adds to the header instead of replacing it, so values set earlier by a handler survive.
void AddVary(Response& r, std::string_view value) {
  std::string vary = r.Header("Vary");
  r.SetHeader("Vary", vary.empty() ? std::string(value) : vary + ", " + std::string(value));
}

std::string ContentTypeOf(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  auto it = types.find(Lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The file of `folder` that `rel` names ("/" and folders give their
// index.html); ".." cannot leave the folder.
Response ServeFile(const std::string& folder, std::string_view rel) {
  auto decoded = PathUnescape(rel);
  if (!decoded) return TextAnswer(400, "invalid URL escape");
  // The file system ends a name at a NUL: "index.html%00.txt" would open
  // index.html under another name (and type).
  if (decoded->find('\0') != std::string::npos) return TextAnswer(400, "invalid path");
  // The leading "/" makes the path absolute before it is normalised, so a ".." at the root has
  // nothing to climb to: "/../../x" becomes "/x".
  std::filesystem::path clean = std::filesystem::path("/" + *decoded).lexically_normal();
  // relative_path drops the root again; joining an absolute path would replace the folder
  // altogether.
  std::filesystem::path file = std::filesystem::path(folder) / clean.relative_path();
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  std::ifstream in(file, std::ios::binary);
  // Opening can succeed for something that is not a file, such as a directory, so the type is
  // checked as well.
  if (!in || !std::filesystem::is_regular_file(file, ec)) return TextAnswer(404, "404 page not found\n");
  std::ostringstream body;
  body << in.rdbuf();
  Response r;
  r.SetHeader("Content-Type", ContentTypeOf(file));
  r.body = std::move(body).str();
  return r;
}

Task<Response> DebugGC(Request&) {
  ::malloc_trim(0);
  co_return Response{};
}

}  // namespace

// Handlers and steps are plain function pointers, so nothing here changes from one request to the
// next.
struct Router::Impl {
  RouterOptions options;
  std::vector<Route> routes;
};

// Everything after CORS: the UI, DNS over HTTPS, then the authenticated
// routes.
Task<Response> Dispatch(const Router::Impl& impl, Request& r) {
  const RouterOptions& opt = impl.options;
  const std::string path = r.path.empty() ? "/" : r.path;
  // The external UI.
  if (!opt.ui_folder.empty() && (path == "/ui" || path.starts_with("/ui/"))) {
    if (r.method != "GET" && r.method != "HEAD") co_return TextAnswer(405, "");
    if (path == "/ui") {
      Response redirect;
      redirect.status = 307;
      redirect.SetHeader("Location", "/ui/");
      co_return redirect;
    }
    // Cuts off "/ui" but keeps the slash: "/ui/app.js" asks for "/app.js".
    co_return ServeFile(opt.ui_folder, std::string_view(path).substr(3));
  }
  // DNS over HTTPS: its path and everything below it, any method.
  if (opt.doh_server.starts_with('/')) {
    const std::string& doh = opt.doh_server;
    // With "/dns-query" configured, "/dns-query/x" is taken and "/dns-queryx" is not. The index
    // stays in range: the path starts with the prefix but differs from it, so it is longer.
    if (path == doh || (path.starts_with(doh) && (doh.ends_with('/') || path[doh.size()] == '/'))) {
      co_return co_await dohHandler(r);
    }
  }
  // The authenticated group.
  const auto segs = Segments(path);
  // Points into the route table, which therefore must not change while a request is being served.
  const Route* best = nullptr;
  bool path_known = false;
  std::map<std::string, std::string> params, best_params;
  for (const Route& route : impl.routes) {
    if (!Match(route.pattern, segs, params)) continue;
    path_known = true;
    // path_known is set before this test, so a known path with a wrong method can be answered with
    // 405 instead of 404.
    if (route.method != r.method) continue;
    if (!best || MoreSpecific(route, *best)) {
      best = &route;
      best_params = params;
    }
  }
  // An unknown path gets its 404 before any check of the secret. Under "/debug/" in debug mode it
  // goes on, passes the check first and gets its 404 further down.
  if (!path_known && !(opt.is_debug && path.starts_with("/debug/"))) {
    co_return TextAnswer(404, "404 page not found\n");
  }
  // Without a secret there is nothing to compare, so the request must show by its Host and Origin
  // that it is meant for this machine.
  if (opt.secret.empty()) {
    if (auto refused = CheckLocalRequest(r, opt.allow_origins)) co_return std::move(*refused);
  } else if (auto refused = authentication(r, opt.secret)) {
    co_return std::move(*refused);
  }
  if (!best) {
    if (!path_known) co_return TextAnswer(404, "404 page not found\n");
    co_return TextAnswer(405, "");
  }
  r.params = std::move(best_params);
  // The parameters had to be stored first, because the parse steps read them from the request.
  for (Step step : best->steps) {
    if (auto early = step(r)) co_return std::move(*early);
  }
  // A handler that throws (a JSON writer refusing a text, for one) still
  // answers, with its reason.
  std::string failure;
  try {
    co_return co_await best->handler(r);
  } catch (const std::exception& e) {
    // The text is copied because the exception object is gone once the catch block ends.
    failure = e.what();
  }
  co_return ErrorAnswer(500, failure);
}

Router::Router(RouterOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->routes = RouteTable();
  // The route exists only in debug mode; otherwise "/debug/gc" is an unknown path.
  if (impl->options.is_debug) impl->routes.push_back(R("PUT", "/debug/gc", DebugGC));
  impl_ = std::move(impl);
}

Router::~Router() = default;

// Goes through all bytes without stopping at the first difference: each differing pair leaves bits
// in `diff`, so the time does not tell where the texts part. Unequal lengths are refused at once.
bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Response> authentication(const Request& r, std::string_view secret) {
  if (r.IsWebSocket()) {
    // Browsers cannot set an Authorization header on a WebSocket, so the secret may come in the
    // query. A non-empty token decides alone; a missing or empty one falls through to the header.
    auto token = r.Query("token");
    if (token && !token->empty()) {
      if (safeEqual(*token, secret)) return std::nullopt;
      return ErrorAnswer(401, kErrUnauthorized);
    }
  }
  const std::string header = r.Header("Authorization");
  auto blank = header.find(' ');
  // The scheme is compared with exact case, and everything after the first blank is the secret,
  // further blanks included.
  if (blank != std::string::npos && header.substr(0, blank) == "Bearer" &&
      safeEqual(std::string_view(header).substr(blank + 1), secret)) {
    return std::nullopt;
  }
  return ErrorAnswer(401, kErrUnauthorized);
}

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  return AllowsEveryOrigin(allowed) || OriginListed(allowed, origin);
}

// Used when no secret is set. Gives nothing when the request may go on, else a 403; requests over
// the unix socket carry no meaningful host and pass at once.
std::optional<Response> CheckLocalRequest(const Request& r, const std::vector<std::string>& allowed) {
  if (r.unix_socket) return std::nullopt;
  const std::string host_header = r.Header("Host");
  const std::string host = HostOf(host_header);
  bool host_ok = IsLoopbackName(host);
  if (!host_ok && !r.local_address.empty()) {
    auto ip = netip::Addr::Parse(host);
    auto local = netip::Addr::Parse(HostOf(r.local_address));
    host_ok = ip && local && ip->Unmap() == local->Unmap();
  }
  if (!host_ok) return ErrorAnswer(403, "Forbidden");
  if (r.HasHeader("Origin")) {
    const std::string origin = r.Header("Origin");
    auto scheme_end = origin.find("://");
    // The part after "://" is compared with the whole Host header, so the port has to agree too;
    // the scheme is not compared.
    const bool same_origin =
        scheme_end != std::string::npos && Lower(origin.substr(scheme_end + 3)) == Lower(host_header);
    // Asks OriginListed, not OriginAllowed: an empty list or "*" opens CORS but does not let a
    // foreign origin in here.
    if (!same_origin && !OriginListed(allowed, origin)) return ErrorAnswer(403, "Forbidden");
  }
  return std::nullopt;
}

// The request is taken by reference and used across co_await, so the caller must keep it alive
// until the answer is ready.
Task<Response> Router::Serve(Request& r) const {
  const RouterOptions& opt = impl_->options;
  const bool has_origin = r.HasHeader("Origin");
  const std::string origin = r.Header("Origin");
  const bool every_origin = AllowsEveryOrigin(opt.allow_origins);

  // CORS preflight: answered here, never reaches a route.
  if (r.method == "OPTIONS" && r.HasHeader("Access-Control-Request-Method")) {
    Response pre;
    AddVary(pre, "Origin");
    AddVary(pre, "Access-Control-Request-Method");
    AddVary(pre, "Access-Control-Request-Headers");
    const std::string method = r.Header("Access-Control-Request-Method");
    const std::string req_headers = r.Header("Access-Control-Request-Headers");
    bool ok = has_origin && OriginAllowed(opt.allow_origins, origin);
    ok = ok && std::find(AllowedMethods().begin(), AllowedMethods().end(), method) != AllowedMethods().end();
    std::string_view rest = req_headers;
    while (ok && !rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      // Removes the item and its comma: for "content-type, origin" the first round takes 12 + 1
      // characters. The last item has no comma, so the count is capped at what is left.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      const std::string h = Lower(Trim(item));
      // One header name outside this list refuses the whole preflight; empty items are passed
      // over.
      if (!h.empty() && h != "content-type" && h != "authorization" && h != "origin") ok = false;
    }
    if (ok) {
      // A single origin is echoed back, which is why Vary names Origin: a cache must not hand the
      // answer to another one.
      pre.SetHeader("Access-Control-Allow-Origin", every_origin ? "*" : origin);
      pre.SetHeader("Access-Control-Allow-Methods", method);
      if (!req_headers.empty()) pre.SetHeader("Access-Control-Allow-Headers", req_headers);
      if (opt.allow_private_network && r.Header("Access-Control-Request-Private-Network") == "true") {
        pre.SetHeader("Access-Control-Allow-Private-Network", "true");
      }
      pre.SetHeader("Access-Control-Max-Age", "300");
    }
    // A refused preflight is still a 200, but without the allow headers, and the browser then
    // blocks the request itself.
    co_return pre;
  }

  Response out = co_await Dispatch(*impl_, r);

  // Set on every answer, also when no origin was sent, because the headers below depend on it.
  AddVary(out, "Origin");
  if (has_origin && OriginAllowed(opt.allow_origins, origin) &&
      std::find(AllowedMethods().begin(), AllowedMethods().end(), r.method) != AllowedMethods().end()) {
    out.SetHeader("Access-Control-Allow-Origin", every_origin ? "*" : origin);
  }
  co_return out;
}

}  // namespace harlix::hub::route
