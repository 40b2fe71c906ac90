/*
 * Sends HTTP/1.1 requests over a connection supplied by the caller and turns the answers, or the
 * errors, into the client's own types. New puts TLS over the connection for "https" and only then
 * builds the Wire, which reads and writes through the chosen layer. RoundTrip bounds a request by
 * context and timeout, lets Exchange do the handshake, write and read, and wraps whatever error
 * comes back with the method and URL. One read buffer lives as long as the connection, so requests
 * must run one after another. Once broken_ is set, no later request reaches the wire.
 */
#include "Harlix/component/http/client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/http/stream.h"

namespace harlix::component::http {

const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("http: response body too large");
  return err;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using ResponseParser = bhttp::response_parser<bhttp::string_body>;

// Completes an awaited Asio operation with (error_code, result...) instead of
// throwing.
constexpr auto kAwaitOutcome = asio::as_tuple(asio::use_awaitable);

// The result points into the caller's bytes. A carriage return is dropped at the end only, since
// lines cut at '\n' keep it: "1x\r" becomes "1x".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "HEAD" -> "Head", as error texts name the method.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

Error Malformed(std::string_view what) { return Errorf("malformed HTTP response %s", Quote(what)); }

// The line at the start of `bytes`, without its line end.
std::string_view FirstLine(std::string_view bytes) { return Trim(bytes.substr(0, bytes.find('\n'))); }

// The value of the first "Content-Length" line among the header lines in
// `bytes`.
std::string_view ContentLengthIn(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    // Steps past the line and its '\n'; the min covers a last line without one, where size + 1
    // would run past the end. With "A: 1\r\nContent-Length: 1x\r\n" the first pass drops 6 bytes
    // and the second returns "1x".
    bytes.remove_prefix(std::min(bytes.size(), line.size() + 1));
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        common::utils::EqualFoldAscii(Trim(line.substr(0, colon)), "Content-Length")) {
      return Trim(line.substr(colon + 1));
    }
  }
  return {};
}

bhttp::request<bhttp::string_body> RequestMessage(const Request& req) {
  bhttp::request<bhttp::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.url.RequestURI());
  msg.version(11);
  msg.set(bhttp::field::host, req.url.host);
  // insert keeps repeated names as separate lines, where set would leave just the last.
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (!req.body.empty()) {
    msg.body() = req.body;
    // Runs after the header loop, so the real body size replaces a Content-Length among the
    // caller's headers.
    msg.content_length(req.body.size());
  }
  return msg;
}

// 11 -> "HTTP/1.1".
std::string ProtoText(unsigned version) { return Sprintf("HTTP/%d.%d", version / 10, version % 10); }

// Copies the header fields, because their views end with msg, but moves the body. Repeated headers
// stay separate entries in arrival order.
Response ResponseOf(bhttp::response<bhttp::string_body>&& msg) {
  Response resp;
  resp.status_code = static_cast<int>(msg.result_int());
  resp.status = Sprintf("%03d %s", resp.status_code, std::string_view(msg.reason()));
  resp.proto = ProtoText(msg.version());
  for (const auto& field : msg) resp.headers.emplace_back(field.name_string(), field.value());
  resp.body = std::move(msg.body());
  return resp;
}

}  // namespace

struct ClientConn::Wire {
  explicit Wire(net::NetConnPtr io) : stream(std::move(io)) {}

  // The engine's error for a failed read or write of a response or request.
  Error Cause(const error_code& ec) const {
    // The order of these tests matters: a transport failure is reported as the engine's own error,
    // the parser errors with a text of their own come next, and the category test takes the parser
    // errors that remain. Moved up, it would turn a plain EOF into a malformed response.
    if (ec.category() == Stream::Category()) return stream.LastError();
    // flat_buffer keeps its bytes in one contiguous block, so a single view covers them. Parsed
    // lines are already consumed, which leaves the offending line in front.
    auto pending = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (ec == bhttp::error::end_of_stream) return errors::EndOfStream();
    if (ec == bhttp::error::partial_message) return errors::UnexpectedEOF();
    if (ec == bhttp::error::header_limit) return Error::New("net/http: response header too large");
    if (ec == bhttp::error::body_limit) return ErrBodyTooLarge();
    if (ec == bhttp::error::bad_content_length) return Errorf("bad Content-Length %s", Quote(ContentLengthIn(pending)));
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
      return Malformed(FirstLine(pending));
    }
    return Error::FromCode(ec);
  }

  Stream stream;
  beast::flat_buffer buffer;
};

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (common::utils::EqualFoldAscii(n, name)) return v;
  }
  return {};
}

// io_ copies the member conn_, not the moved-from parameter; this relies on conn_ being declared
// before io_.
ClientConn::ClientConn(net::NetConnPtr conn, std::string scheme, ClientOptions options)
    : conn_(std::move(conn)), io_(conn_), scheme_(std::move(scheme)), options_(options) {}

// Defined here because Wire is incomplete in the header. The result of Close is dropped.
ClientConn::~ClientConn() { Close(); }

Result<std::unique_ptr<ClientConn>> ClientConn::New(net::NetConnPtr conn, const URL& url, ca::TLSConfigPtr tls,
                                                    ClientOptions options) {
  // From here on c owns the connection, so a failed TLS setup below closes it through the
  // destructor.
  std::unique_ptr<ClientConn> c(new ClientConn(std::move(conn), url.scheme, options));
  if (url.scheme == "https") {
    // Works on a copy, so filling in the server name does not change the configuration the caller
    // may share.
    auto config = std::make_shared<ca::TLSConfig>(tls ? *tls : ca::TLSConfig{});
    if (config->server_name.empty()) config->server_name = url.Hostname();
    auto client = ca::TLSConn::Client(c->conn_, std::move(config));
    if (!client) return Fail(client.error());
    c->tls_ = std::move(*client);
    c->io_ = c->tls_;
  }
  // Must follow the TLS branch: Wire takes io_ as it is now and would otherwise speak plain text
  // below TLS.
  c->wire_ = std::make_unique<Wire>(c->io_);
  return c;
}

Error ClientConn::Close() {
  if (closed_) return {};
  closed_ = true;
  broken_ = true;
  return io_->Close();
}

Task<Result<Response>> ClientConn::RoundTrip(ContextPtr ctx, const Request& req) {
  // Holds req by reference, like the coroutine itself, so the request must outlive the task.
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
  // A context that has already ended sends nothing; err stays empty and status_code 0, which the
  // check on ctx_err below turns into a failure.
  if (!rctx->Done()) err = co_await Exchange(req, rctx->Deadline(), resp);
  // Stopped before the deadline is cleared and before cancel(), so that ending this request's
  // context does not expire the connection for the next one.
  after.Stop();
  conn_->SetDeadline(kNoDeadline);
  Error ctx_err = rctx->Err();
  // The socket's deadline may fire a moment before the context's own timer.
  if (!ctx_err && err.Is(ErrorKind::kTimeout) && rctx->Deadline() != kNoDeadline && Clock::now() >= rctx->Deadline()) {
    ctx_err = errors::DeadlineExceeded();
  }
  cancel();
  // A response that arrived whole is returned even if the context ended just afterwards.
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
    // The earlier limit applies. With 30 s left and a 10 s handshake limit the handshake limit is
    // set and named in the error; with 200 ms left the request's deadline stays and RoundTrip
    // reports the context's error.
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
  Wire& wire = *wire_;
  auto msg = RequestMessage(req);
  auto [write_ec, written] = co_await bhttp::async_write(wire.stream, msg, kAwaitOutcome);
  if (write_ec) co_return wire.Cause(write_ec);
  // Interim answers (100 Continue and the like) come before the real one.
  for (;;) {
    // A parser handles one message, so each interim answer needs a new one. wire.buffer is kept,
    // as it may already hold the start of the next answer.
    ResponseParser parser;
    // Clamped before the cast, which would otherwise wrap a large limit to a small one.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    const bool head_only = common::utils::EqualFoldAscii(req.method, "HEAD");
    const bool cut = options_.cut_body_at_limit && !head_only;
    // Cutting reads the body piece by piece up to the limit, so the parser
    // itself must not refuse a longer one.
    if (cut) {
      parser.body_limit(boost::none);
    } else {
      parser.body_limit(options_.max_body_bytes);
    }
    // A HEAD answer may announce a length, but no body follows; without this the parser would wait
    // for it.
    if (head_only) parser.skip(true);
    auto [head_ec, head] = co_await bhttp::async_read_header(wire.stream, wire.buffer, parser, kAwaitOutcome);
    if (head_ec) co_return wire.Cause(head_ec);
    int status = static_cast<int>(parser.get().result_int());
    if (status < 100) {
      co_return Malformed(
          Sprintf("%s %03d %s", ProtoText(parser.get().version()), status, std::string_view(parser.get().reason())));
    }
    bool cut_short = false;
    if (cut) {
      while (!parser.is_done() && parser.get().body().size() < options_.max_body_bytes) {
        auto [some_ec, some] = co_await bhttp::async_read_some(wire.stream, wire.buffer, parser, kAwaitOutcome);
        if (some_ec) co_return wire.Cause(some_ec);
      }
      // Also true for a chunked body of exactly the limit whose final chunk has not been parsed
      // yet.
      cut_short = !parser.is_done();
    } else {
      auto [body_ec, body] = co_await bhttp::async_read(wire.stream, wire.buffer, parser, kAwaitOutcome);
      if (body_ec) co_return wire.Cause(body_ec);
    }
    // The rest of a cut body is never read: the connection cannot serve another request.
    bool keep = parser.keep_alive() && !cut_short;
    resp = ResponseOf(parser.release());
    // The last piece can overshoot: with a limit of 10, chunks of 6 and 6 may give 12 bytes.
    if (cut && resp.body.size() > options_.max_body_bytes) resp.body.resize(options_.max_body_bytes);
    // 101 is final although it is below 200, since the protocol changes after it. Other 1xx
    // answers go round again.
    if (status >= 200 || status == 101) {
      broken_ = !keep;
      break;
    }
  }
  co_return Error{};
}

}  // namespace harlix::component::http
