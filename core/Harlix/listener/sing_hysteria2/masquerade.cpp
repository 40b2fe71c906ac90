/*
 * Builds the handler that answers ordinary HTTP/3 requests, either from a folder or by passing
 * them to another web server. NewMasquerade parses the URL once and picks the handler by scheme;
 * the returned closure keeps its own copy of the root or target, so requests share no mutable
 * state here. For files, each request path goes through ResolveUnder before the file is read, and
 * whatever it refuses becomes a 404.
 */
#include "Harlix/listener/sing_hysteria2/masquerade.h"

#include <filesystem>
#include <system_error>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/utils/file.h"
#include "Harlix/component/http/request.h"

namespace harlix::listener::sing_hysteria2 {
namespace h3 = transport::h3;
namespace fs = std::filesystem;

namespace {

// 16 * 1048576 = 16777216 bytes, the limit handed to ReadRegularFile, since a file is held in
// memory whole before it is sent.
constexpr size_t kMaxFile = 16 << 20;

h3::Response Status(int code) {
  h3::Response r;
  r.status = code;
  return r;
}

std::string ContentType(const std::string& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last extension counts and case matters: "a.txt" gives text/plain, "A.TXT" the
  // fallback.
  const std::string ext = fs::path(file).extension().string();
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; nothing for a malformed escape or an encoded
// NUL or separator.
std::optional<std::string> DecodePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // An escape needs two more characters: in "%4" both i + 2 and the size are 2, so it is refused
    // before p[i + 2] is read.
    if (i + 2 >= p.size() || Hex(p[i + 1]) < 0 || Hex(p[i + 2]) < 0) return std::nullopt;
    // "%2e" gives 2 * 16 + 14 = 46, a dot, so ".." can still arise here; ResolveUnder checks for
    // it after decoding.
    const char c = static_cast<char>(Hex(p[i + 1]) * 16 + Hex(p[i + 2]));
    if (c == '\0' || c == '/' || c == '\\') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

struct Url {
  std::string scheme, host, path;
};

Result<Url> ParseUrl(const std::string& text) {
  Url u;
  const size_t colon = text.find(':');
  const size_t first_special = text.find_first_of("/?#");
  // A colon after the first '/', '?' or '#' belongs to the path: in "/a:b" the slash at 0 comes
  // before the colon at 2.
  if (colon == std::string::npos || (first_special != std::string::npos && first_special < colon)) {
    u.path = text;  // no scheme
    return u;
  }
  u.scheme = text.substr(0, colon);
  if (u.scheme.empty()) return Fail(Error::New("parse masquerade URL: missing protocol scheme"));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(Errorf("parse masquerade URL: first path segment in URL cannot contain colon"));
    }
  }
  std::string rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    u.host = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "" : rest.substr(slash);
  } else {
    u.path = rest;
  }
  return u;
}

h3::Handler FileServer(std::string root) {
  return [root](h3::Request req) -> Task<h3::Response> {
    if (req.method != "GET" && req.method != "HEAD") co_return Status(405);
    // The query is cut before decoding, so an encoded "%3f" stays part of the file name.
    std::string path = req.path.substr(0, req.path.find_first_of("?#"));
    auto file = ResolveUnder(root, path);
    if (!file) co_return Status(404);
    const std::string name = *file;
    auto read = [name] { return common::utils::ReadRegularFile(name, kMaxFile); };
    auto body = co_await RunBlocking(std::move(read));
    if (!body.has_value()) co_return Status(404);
    h3::Response r;
    r.status = 200;
    // HEAD gets the same length as GET, but its body stays empty.
    r.headers = {{"content-type", ContentType(name)}, {"content-length", std::to_string(body->size())}};
    if (req.method == "GET") {
      auto b = std::as_bytes(std::span(body->data(), body->size()));
      r.body.assign(b.begin(), b.end());
    }
    co_return r;
  };
}

h3::Handler ReverseProxy(Url target) {
  return [target](h3::Request req) -> Task<h3::Response> {
    // Trailing slashes go because req.path is expected to bring its own: "/base/" and "/x" make
    // "/base/x".
    std::string base = target.path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = target.scheme + "://" + target.host + base + req.path;
    component::http::HeaderMap headers;
    for (const auto& [k, v] : req.headers) headers[k].push_back(v);
    if (!req.authority.empty()) headers["Host"] = {req.authority};
    std::string body(reinterpret_cast<const char*>(req.body.data()), req.body.size());
    auto resp = co_await component::http::HttpRequest(Context::Background(), url, req.method, std::move(headers),
                                                      std::move(body));
    if (!resp.has_value()) co_return Status(502);
    h3::Response r;
    r.status = resp->status_code;
    for (const auto& [k, v] : resp->headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Hop-by-hop fields have no place in HTTP/3.
      if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive") continue;
      r.headers.emplace_back(lower, v);
    }
    auto b = std::as_bytes(std::span(resp->body.data(), resp->body.size()));
    r.body.assign(b.begin(), b.end());
    co_return r;
  };
}

}  // namespace

std::optional<std::string> ResolveUnder(const std::string& root, std::string_view path) {
  auto decoded = DecodePath(path);
  if (!decoded) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path drops the leading slash; without that, base / rel would discard base.
  // Normalising turns "sub/../index.html" into "index.html" and leaves a leading ".." when the
  // path climbs above the root.
  fs::path rel = fs::path(*decoded).relative_path().lexically_normal();
  if (rel.empty() || rel == ".") rel = "index.html";
  if (rel.string().starts_with("..")) return std::nullopt;
  fs::path full = base / rel;
  if (fs::is_directory(full, ec)) full /= "index.html";
  // Symbolic links are followed, then the result must still lie inside.
  const fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return std::nullopt;
  // Comparing by component, not by character, keeps "/srv/www2" from passing as part of
  // "/srv/www".
  const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) return std::nullopt;
  // The file need not exist, since weakly_canonical accepts a missing tail; the caller finds out
  // when it reads.
  return real.string();
}

Result<h3::Handler> NewMasquerade(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u.has_value()) return Fail(u.error());
  if (u->scheme == "file") return FileServer(u->path);
  if (u->scheme == "http" || u->scheme == "https") return ReverseProxy(*u);
  return Fail(Error::New("unknown masquerade URL scheme: " + u->scheme));
}

}  // namespace harlix::listener::sing_hysteria2
