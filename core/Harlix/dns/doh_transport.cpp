#include "Harlix/dns/doh_transport.h"

#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/http/client.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::dns {

namespace {

namespace ca = component::ca;
namespace http = component::http;
using transport::vmess::H2ClientConn;
using transport::vmess::H2ClientConnPtr;
using transport::vmess::H2StreamPtr;

constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
// A connection that still carries requests when the transport closes gets
// this long to finish them.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr size_t kMaxIdleHTTP1 = 2;

const Error& ErrClientTimeout() {
  static const Error e = Error::New("Client.Timeout exceeded while awaiting the answer", ErrorKind::kTimeout);
  return e;
}

// The text the HTTP/1.1 client gives a body over its limit, too.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: response body too large", ErrorKind::kInvalid);
  return e;
}

const Error& ErrTransportClosed() {
  static const Error e = Error::New("http: transport closed", ErrorKind::kClosed);
  return e;
}

// The outcome of one request on one connection.
struct Attempt {
  Result<DoHResponse> response = Fail(Error{});
  bool reading = false;  // the head came; the body failed
  bool stale = false;    // a kept connection that no longer takes requests
};

Attempt Failed(Error err, bool reading = false, bool stale = false) { return {Fail(std::move(err)), reading, stale}; }

// Reads the answer of an HTTP/2 request; runs in a task of its own so that
// its caller can leave when its context ends.
Task<void> ReadH2Answer(H2StreamPtr stream, std::shared_ptr<Chan<Attempt>> out) {
  auto status = co_await stream->Response();
  if (!status) {
    out->TrySend(Failed(status.error()));
    co_return;
  }
  DoHResponse resp{*status, {}};
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EndOfStream())) break;
      out->TrySend(Failed(n.error(), true));
      co_return;
    }
    if (resp.body.size() + *n > kDoHMaxBody) {
      stream->Close();
      out->TrySend(Failed(ErrBodyTooLarge(), true));
      co_return;
    }
    resp.body.insert(resp.body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  out->TrySend(Attempt{std::move(resp)});
}

Task<void> Drain(H2ClientConnPtr conn) { co_await conn->Shutdown(Clock::now() + kDrainLimit); }

}  // namespace

struct DoHTransport::State {
  tunnel::dnsdialer::DNSDialerPtr dialer;
  http::URL url;
  std::shared_ptr<const ca::TLSConfig> tls;
  std::mutex mu;  // guards the fields below
  bool closed = false;
  std::vector<H2ClientConnPtr> h2;
  std::vector<std::unique_ptr<http::ClientConn>> idle;  // HTTP/1.1, not in use
  AsyncMutex dial_mu;                                   // one dial at a time, so that HTTP/2 requests share it

  // A connection for one request: a shared HTTP/2 one or an HTTP/1.1 one
  // taken out of the pool.
  struct Lease {
    H2ClientConnPtr h2;
    std::unique_ptr<http::ClientConn> h1;
    bool reused = false;
  };

  Result<std::optional<Lease>> Pooled() {
    std::vector<H2ClientConnPtr> spent;
    std::optional<Lease> found;
    {
      std::lock_guard lk(mu);
      if (closed) return Fail(ErrTransportClosed());
      for (auto it = h2.begin(); it != h2.end();) {
        if ((*it)->CanTakeNewRequest()) {
          if (!found) found = Lease{*it, nullptr, true};
          ++it;
        } else {
          if ((*it)->OpenStreams() == 0) spent.push_back(*it);
          it = h2.erase(it);
        }
      }
      if (!found && !idle.empty()) {
        found = Lease{nullptr, std::move(idle.back()), true};
        idle.pop_back();
      }
    }
    for (auto& c : spent) c->Close(errors::Closed());
    return found;
  }

  Task<Result<Lease>> Dial(ContextPtr ctx) {
    auto conn = co_await dialer->DialContext(ctx, "tcp", url.host);
    if (!conn) co_return Fail(conn.error());
    http::ClientOptions options;
    options.timeout = kRequestLimit;
    options.max_body_bytes = kDoHMaxBody;
    if (!tls) {
      auto h1 = http::ClientConn::New(*conn, url, nullptr, options);
      if (!h1) co_return Fail(h1.error());
      co_return Lease{nullptr, std::move(*h1)};
    }
    auto cfg = std::make_shared<ca::TLSConfig>(*tls);
    cfg->server_name = url.Hostname();
    auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeLimit);
    auto secured = co_await transport::vmess::HandshakeStandardTLS(hctx, *conn, std::move(cfg));
    cancel();
    if (!secured) {
      (*conn)->Close();
      co_return Fail(secured.error());
    }
    if (transport::vmess::NegotiatedProtocol(**secured) == "h2") {
      auto h2c = co_await H2ClientConn::New(*secured);
      if (!h2c) {
        (*secured)->Close();
        co_return Fail(h2c.error());
      }
      std::lock_guard lk(mu);
      if (closed) {
        (*h2c)->Close(ErrTransportClosed());
        co_return Fail(ErrTransportClosed());
      }
      h2.push_back(*h2c);
      co_return Lease{*h2c, nullptr};
    }
    // The server chose HTTP/1.1: plain HTTP inside the TLS connection.
    http::URL inner = url;
    inner.scheme = "http";
    auto h1 = http::ClientConn::New(*secured, inner, nullptr, options);
    if (!h1) co_return Fail(h1.error());
    co_return Lease{nullptr, std::move(*h1)};
  }

  Task<Result<Lease>> Acquire(ContextPtr ctx) {
    auto pooled = Pooled();
    if (!pooled) co_return Fail(pooled.error());
    if (*pooled) co_return std::move(**pooled);
    auto guard = co_await dial_mu.Lock();
    // Another request may have opened an HTTP/2 connection meanwhile.
    pooled = Pooled();
    if (!pooled) co_return Fail(pooled.error());
    if (*pooled) co_return std::move(**pooled);
    co_return co_await Dial(ctx);
  }

  void PutBack(std::unique_ptr<http::ClientConn> c) {
    {
      std::lock_guard lk(mu);
      if (!closed && idle.size() < kMaxIdleHTTP1) {
        idle.push_back(std::move(c));
        return;
      }
    }
    c->Close();
  }

  Task<Attempt> GetHTTP1(ContextPtr ctx, std::unique_ptr<http::ClientConn> c, bool reused, http::Request req) {
    auto resp = co_await c->RoundTrip(ctx, req);
    if (!resp) {
      // The client's error names the request again; keep only its cause.
      Error cause = resp.error().Cause() ? resp.error().Cause() : resp.error();
      const bool stale = reused && (cause.Is(ErrorKind::kEOF) || cause.Is(errors::UnexpectedEOF()) ||
                                    cause.Is(ErrorKind::kClosed) || cause.Is(ErrorKind::kReset));
      co_return Failed(cause, cause.Text() == ErrBodyTooLarge().Text(), stale);
    }
    PutBack(std::move(c));
    const auto* p = reinterpret_cast<const std::byte*>(resp->body.data());
    co_return Attempt{DoHResponse{resp->status_code, std::vector<std::byte>(p, p + resp->body.size())}};
  }

  static Task<Attempt> GetHTTP2(ContextPtr ctx, H2ClientConnPtr c, transport::vmess::H2Request req) {
    auto stream = c->Open(req);
    if (!stream) co_return Failed(stream.error(), false, true);
    (*stream)->CloseWrite();
    auto out = std::make_shared<Chan<Attempt>>(1);
    Spawn(ReadH2Answer(*stream, out), "doh answer");
    auto got = co_await out->Recv(kNoDeadline, ctx.get());
    if (!got) {
      (*stream)->Close();
      // A connection that let a request go unanswered this long may be
      // dead without a word: it takes no new requests (the next one dials
      // afresh) and closes once its other requests ended.
      Spawn(Drain(std::move(c)), "doh drain");
      co_return Failed(ctx->Err());
    }
    co_return std::move(*got);
  }

  void Close() {
    std::vector<H2ClientConnPtr> conns;
    std::vector<std::unique_ptr<http::ClientConn>> idle_conns;
    {
      std::lock_guard lk(mu);
      closed = true;
      conns.swap(h2);
      idle_conns.swap(idle);
    }
    for (auto& c : idle_conns) c->Close();
    for (auto& c : conns) {
      if (c->OpenStreams() == 0) {
        c->Close(ErrTransportClosed());
      } else {
        Spawn(Drain(c), "doh drain");
      }
    }
  }
};

DoHTransport::DoHTransport(tunnel::dnsdialer::DNSDialerPtr dialer, http::URL url,
                           std::shared_ptr<const ca::TLSConfig> tls)
    : st_(std::make_shared<State>()) {
  st_->dialer = std::move(dialer);
  st_->url = std::move(url);
  st_->tls = std::move(tls);
}

DoHTransport::~DoHTransport() { Close(); }

void DoHTransport::Close() { st_->Close(); }

Task<Result<DoHResponse>> DoHTransport::Get(ContextPtr ctx, std::string query, Headers headers, std::string shown_url) {
  auto st = st_;
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestLimit);
  Attempt attempt;
  for (int tries = 0; tries < 2; ++tries) {
    auto lease = co_await st->Acquire(rctx);
    if (!lease) {
      attempt = Failed(lease.error());
      break;
    }
    if (lease->h2) {
      transport::vmess::H2Request req{"GET", "https", st->url.host, st->url.path + "?" + query, {}};
      req.headers = headers;
      attempt = co_await State::GetHTTP2(rctx, lease->h2, std::move(req));
    } else {
      http::Request req;
      req.url = st->url;
      req.url.query = query;
      req.url.has_query = true;
      req.headers = headers;
      attempt = co_await st->GetHTTP1(rctx, std::move(lease->h1), lease->reused, std::move(req));
    }
    if (attempt.response || !attempt.stale || rctx->Done()) break;
  }
  const bool limit_passed = rctx->Done() && !ctx->Done();
  cancel();
  if (attempt.response) co_return std::move(*attempt.response);
  Error cause = attempt.response.error();
  if (ctx->Done()) {
    cause = ctx->Err();
  } else if (limit_passed) {
    cause = ErrClientTimeout();
  }
  co_return Fail(Errorf(attempt.reading ? "reading %s: %w" : "requesting %s: %w", shown_url, cause));
}

}  // namespace harlix::dns
