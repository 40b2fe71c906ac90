#include "Harlix/component/http/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/tls_conn.h"

namespace harlix::component::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "HEAD" -> "Head", as error texts name the method.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (EqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Error Malformed(std::string_view what) { return Errorf("malformed HTTP response %s", Quote(what)); }

std::string RequestText(const Request& req) {
  std::string out = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\nHost: " + req.url.host + "\r\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\r\n";
  if (!req.body.empty()) out += Sprintf("Content-Length: %d\r\n", req.body.size());
  out += "\r\n";
  out += req.body;
  return out;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

ClientConn::ClientConn(net::NetConnPtr conn, std::string scheme, ClientOptions options)
    : conn_(std::move(conn)), io_(conn_), scheme_(std::move(scheme)), options_(options) {}

ClientConn::~ClientConn() { Close(); }

Result<std::unique_ptr<ClientConn>> ClientConn::New(net::NetConnPtr conn, const URL& url, ca::TLSConfigPtr tls,
                                                    ClientOptions options) {
  std::unique_ptr<ClientConn> c(new ClientConn(std::move(conn), url.scheme, options));
  if (url.scheme == "https") {
    auto config = std::make_shared<ca::TLSConfig>(tls ? *tls : ca::TLSConfig{});
    if (config->server_name.empty()) config->server_name = url.Hostname();
    auto client = ca::TLSConn::Client(c->conn_, std::move(config));
    if (!client) return Fail(client.error());
    c->tls_ = std::move(*client);
    c->io_ = c->tls_;
  }
  return c;
}

Error ClientConn::Close() {
  if (closed_) return {};
  closed_ = true;
  broken_ = true;
  return io_->Close();
}

Task<Result<Response>> ClientConn::RoundTrip(ContextPtr ctx, const Request& req) {
  auto fail = [&req](const Error& cause) {
    return Errorf("%s %s: %w", MethodTitle(req.method),
                  Quote(Sprintf("%s://%s%s", req.url.scheme, req.url.host, req.url.RequestURI())), cause);
  };
  if (broken_) co_return Fail(fail(closed_ ? errors::Closed() : errors::EndOfStream()));

  auto [rctx, cancel] = Context::WithTimeout(ctx, options_.timeout);
  // The connection's deadline follows the request's context: it is the
  // context's deadline, and it moves into the past when the context is
  // cancelled, so a pending read or write gives up at once.
  auto conn = conn_;
  auto expire = [conn] { conn->SetDeadline(Clock::now()); };
  auto after = rctx->AfterFunc(expire);
  Response resp;
  Error err;
  if (!rctx->Done()) err = co_await Exchange(req, rctx->Deadline(), resp);
  after.Stop();
  conn_->SetDeadline(kNoDeadline);
  Error ctx_err = rctx->Err();
  // The socket's deadline may fire a moment before the context's own timer.
  if (!ctx_err && err.Is(ErrorKind::kTimeout) && rctx->Deadline() != kNoDeadline && Clock::now() >= rctx->Deadline()) {
    ctx_err = errors::DeadlineExceeded();
  }
  cancel();
  if (ctx_err && (err || resp.status_code == 0)) err = ctx_err;
  if (err) {
    broken_ = true;
    co_return Fail(fail(err));
  }
  co_return resp;
}

Task<Error> ClientConn::Exchange(const Request& req, TimePoint deadline, Response& resp) {
  conn_->SetDeadline(deadline);
  if (tls_ && !handshaken_) {
    TimePoint hs_deadline = Clock::now() + options_.tls_handshake_timeout;
    bool hs_limited = deadline == kNoDeadline || hs_deadline < deadline;
    if (hs_limited) conn_->SetDeadline(hs_deadline);
    Error err = co_await tls_->Handshake();
    if (err) {
      if (hs_limited && err.IsTimeout()) co_return Error::Wrap("net/http: TLS handshake timeout", err);
      co_return err;
    }
    handshaken_ = true;
    conn_->SetDeadline(deadline);
  }
  std::string text = RequestText(req);
  if (Error err = co_await net::WriteAll(*io_, std::as_bytes(std::span(text)))) co_return err;
  // Interim answers (100 Continue and the like) come before the real one.
  for (;;) {
    resp = Response{};
    if (Error err = co_await ReadHead(resp)) co_return err;
    if (resp.status_code >= 200 || resp.status_code == 101) break;
  }
  co_return co_await ReadBody(req, resp);
}

Task<Error> ClientConn::ReadMore() {
  auto n = co_await io_->Read(std::as_writable_bytes(std::span(chunk_)));
  if (!n) co_return n.error();
  rbuf_.append(chunk_.data(), *n);
  co_return Error{};
}

Task<Result<std::string>> ClientConn::ReadLine() {
  size_t scanned = 0;
  for (;;) {
    if (auto nl = rbuf_.find('\n', scanned); nl != std::string::npos) {
      std::string line = rbuf_.substr(0, nl);
      rbuf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    scanned = rbuf_.size();
    if (rbuf_.size() > options_.max_header_bytes) co_return Fail(Error::New("net/http: response header too large"));
    if (Error err = co_await ReadMore()) co_return Fail(err);
  }
}

Task<Error> ClientConn::ReadHead(Response& resp) {
  auto status_line = co_await ReadLine();
  if (!status_line) co_return status_line.error();
  std::string_view line = *status_line;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) co_return Malformed(line);
  resp.proto = std::string(line.substr(0, sp));
  resp.status = std::string(Trim(line.substr(sp + 1)));
  std::string_view code = std::string_view(resp.status).substr(0, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), resp.status_code);
  if (ec != std::errc{} || end != code.data() + 3 || code.size() != 3 || resp.status_code < 100) {
    co_return Malformed(line);
  }
  size_t head_bytes = line.size();
  for (;;) {
    auto header = co_await ReadLine();
    if (!header) co_return header.error();
    if (header->empty()) break;
    head_bytes += header->size();
    if (head_bytes > options_.max_header_bytes) co_return Error::New("net/http: response header too large");
    std::string_view h = *header;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) co_return Malformed(h);
    resp.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  co_return Error{};
}

Task<Error> ClientConn::ReadBody(const Request& req, Response& resp) {
  bool keep = resp.proto == "HTTP/1.1" ? !ContainsToken(resp.Header("Connection"), "close")
                                       : ContainsToken(resp.Header("Connection"), "keep-alive");
  if (EqualFold(req.method, "HEAD") || resp.status_code == 204 || resp.status_code == 304 || resp.status_code < 200) {
    broken_ = !keep;
    co_return Error{};
  }
  if (ContainsToken(resp.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = co_await ReadLine();
      if (!size_line) co_return size_line.error();
      std::string_view hex = Trim(std::string_view(*size_line).substr(0, size_line->find(';')));
      size_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (ec != std::errc{} || end != hex.data() + hex.size() || hex.empty()) co_return Malformed(*size_line);
      if (resp.body.size() + size > options_.max_body_bytes) co_return Error::New("http: response body too large");
      while (rbuf_.size() < size + 2) {
        if (Error err = co_await ReadMore()) co_return err.Is(ErrorKind::kEOF) ? errors::UnexpectedEOF() : err;
      }
      resp.body.append(rbuf_, 0, size);
      rbuf_.erase(0, size + 2);
      if (size == 0) break;
    }
    // Trailer lines up to the empty one.
    for (;;) {
      auto trailer = co_await ReadLine();
      if (!trailer) co_return trailer.error();
      if (trailer->empty()) break;
    }
    broken_ = !keep;
    co_return Error{};
  }
  std::string length_text = resp.Header("Content-Length");
  if (!length_text.empty()) {
    size_t length = 0;
    auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc{} || end != length_text.data() + length_text.size()) {
      co_return Errorf("bad Content-Length %s", Quote(length_text));
    }
    if (length > options_.max_body_bytes) co_return Error::New("http: response body too large");
    while (rbuf_.size() < length) {
      if (Error err = co_await ReadMore()) co_return err.Is(ErrorKind::kEOF) ? errors::UnexpectedEOF() : err;
    }
    resp.body = rbuf_.substr(0, length);
    rbuf_.erase(0, length);
    broken_ = !keep;
    co_return Error{};
  }
  // No length: the body runs to the end of the connection.
  for (;;) {
    if (rbuf_.size() > options_.max_body_bytes) co_return Error::New("http: response body too large");
    Error err = co_await ReadMore();
    if (err.Is(ErrorKind::kEOF)) break;
    if (err) co_return err;
  }
  resp.body = std::move(rbuf_);
  rbuf_.clear();
  broken_ = true;
  co_return Error{};
}

}  // namespace harlix::component::http
