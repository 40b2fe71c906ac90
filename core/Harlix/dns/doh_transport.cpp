#include "Harlix/dns/doh_transport.h"

#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/http/client.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::dns {

const Error& ErrClientTimeout() {
  static const Error e = Error::New("Client.Timeout exceeded while awaiting the answer", ErrorKind::kTimeout);
  return e;
}

namespace {

namespace ca = component::ca;
namespace http = component::http;
using transport::vmess::H2ClientConn;
using transport::vmess::H2ClientConnPtr;
using transport::vmess::H2StreamPtr;

constexpr auto kRequestLimit = kDoHRequestLimit;
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
// A connection that still carries requests when the transport closes gets
// this long to finish them.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr size_t kMaxIdleHTTP1 = 2;
// Connections to the upstream at once, HTTP/2 and HTTP/1.1 together; a
// request that finds them all busy waits for one within its own limit.
constexpr int kMaxConns = 2;
// A connection that carried no request for this long is closed.
constexpr auto kIdleLimit = std::chrono::seconds(300);
// How often a request waiting for a connection looks again (a spent
// HTTP/2 connection frees its place only when it is noticed).
constexpr auto kSlotRecheck = std::chrono::milliseconds(250);
constexpr int kMaxRedirects = 10;
// An HTTP/2 connection that read nothing for this long is probed with a
// PING, so that a dead one is dropped before a query waits on it.
constexpr auto kReadIdle = std::chrono::seconds(30);

// The text the HTTP/1.1 client gives a body over its limit, too.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: response body too large", ErrorKind::kInvalid);
  return e;
}

const Error& ErrTransportClosed() {
  static const Error e = Error::New("http: transport closed", ErrorKind::kClosed);
  return e;
}

const Error& ErrTooManyRedirects() {
  static const Error e = Error::New("stopped after 10 redirects");
  return e;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
  DoHResponse resp{*status, {}, stream->ResponseHeader("location")};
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

Task<void> Drain(H2ClientConnPtr conn) { co_await conn->Shutdown(RuntimeNow() + kDrainLimit); }

}  // namespace

struct DoHTransport::State : std::enable_shared_from_this<DoHTransport::State> {
  tunnel::dnsdialer::DNSDialerPtr dialer;
  http::URL url;
  std::shared_ptr<const ca::TLSConfig> tls;
  std::mutex mu;  // guards the fields below
  bool closed = false;
  struct H2Entry {
    H2ClientConnPtr conn;
    TimePoint used;  // the end of its last request
  };
  std::vector<H2Entry> h2;
  struct IdleH1 {
    std::unique_ptr<http::ClientConn> conn;
    TimePoint since;
  };
  std::vector<IdleH1> idle;  // HTTP/1.1, not in use
  int conns = 0;             // open connections: HTTP/2 ones in h2, HTTP/1.1 ones idle or in use
  CondVar slot_freed;        // with mu
  bool reaping = false;      // a task closes connections idle past kIdleLimit
  std::shared_ptr<Event> stop = std::make_shared<Event>();
  // The reaper, the readers of HTTP/2 answers and the drains of dropped
  // connections; stopped on Close once the last drains started.
  TaskGroup tasks;
  AsyncMutex dial_mu;  // one dial at a time, so that HTTP/2 requests share it

  // A connection for one request: a shared HTTP/2 one or an HTTP/1.1 one
  // taken out of the pool; or, when `dial`, the right to open one.
  struct Lease {
    H2ClientConnPtr h2;
    std::unique_ptr<http::ClientConn> h1;
    bool reused = false;
    bool dial = false;
  };

  // A place given up (a connection closed or a dial that failed).
  void ReleaseLocked() {
    --conns;
    slot_freed.NotifyAll();
  }
  void Release() {
    std::lock_guard lk(mu);
    ReleaseLocked();
  }

  // Under mu: a pooled connection, the right to dial when there is room,
  // or nothing (all places busy). Spent HTTP/2 connections are dropped.
  Result<std::optional<Lease>> PooledLocked(std::vector<H2ClientConnPtr>& spent, bool may_dial) {
    if (closed) return Fail(ErrTransportClosed());
    std::optional<Lease> found;
    for (auto it = h2.begin(); it != h2.end();) {
      if (it->conn->CanTakeNewRequest()) {
        if (!found) found = Lease{it->conn, nullptr, true};
        ++it;
      } else {
        if (it->conn->OpenStreams() == 0) spent.push_back(it->conn);
        it = h2.erase(it);
        ReleaseLocked();
      }
    }
    if (!found && !idle.empty()) {
      found = Lease{nullptr, std::move(idle.back().conn), true};
      idle.pop_back();
    }
    if (!found && may_dial && conns < kMaxConns) {
      ++conns;
      found = Lease{nullptr, nullptr, false, true};
    }
    return found;
  }

  Task<Result<Lease>> Acquire(ContextPtr ctx) {
    for (;;) {
      std::vector<H2ClientConnPtr> spent;
      Result<std::optional<Lease>> got = Fail(Error{});
      {
        std::lock_guard lk(mu);
        got = PooledLocked(spent, false);
      }
      for (auto& c : spent) c->Close(errors::Closed());
      spent.clear();
      if (!got) co_return Fail(got.error());
      if (*got) co_return std::move(**got);
      auto guard = co_await dial_mu.Lock();
      // Another request may have opened an HTTP/2 connection meanwhile.
      {
        std::unique_lock lk(mu);
        got = PooledLocked(spent, true);
        if (got && !*got) {
          // Every place is taken: wait for one, then look again.
          guard.Unlock();
          co_await slot_freed.Wait(lk, RuntimeNow() + kSlotRecheck, ctx.get());
          if (ctx->Done()) co_return Fail(ctx->Err());
          continue;
        }
      }
      for (auto& c : spent) c->Close(errors::Closed());
      if (!got) co_return Fail(got.error());
      if ((*got)->dial) {
        auto dialled = co_await Dial(ctx);
        if (!dialled) Release();
        co_return dialled;
      }
      co_return std::move(**got);
    }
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
      auto h2c = co_await H2ClientConn::New(*secured, kReadIdle);
      if (!h2c) {
        (*secured)->Close();
        co_return Fail(h2c.error());
      }
      {
        std::lock_guard lk(mu);
        if (!closed) {
          h2.push_back({*h2c, RuntimeNow()});
          StartReaperLocked();
          co_return Lease{*h2c, nullptr};
        }
      }
      (*h2c)->Close(ErrTransportClosed());
      co_return Fail(ErrTransportClosed());
    }
    // The server chose HTTP/1.1: plain HTTP inside the TLS connection.
    http::URL inner = url;
    inner.scheme = "http";
    auto h1 = http::ClientConn::New(*secured, inner, nullptr, options);
    if (!h1) co_return Fail(h1.error());
    co_return Lease{nullptr, std::move(*h1)};
  }

  void PutBack(std::unique_ptr<http::ClientConn> c) {
    {
      std::lock_guard lk(mu);
      if (!closed && idle.size() < kMaxIdleHTTP1) {
        idle.push_back({std::move(c), RuntimeNow()});
        StartReaperLocked();
        slot_freed.NotifyAll();
        return;
      }
      ReleaseLocked();
    }
    c->Close();
  }

  void Used(const H2ClientConnPtr& c) {
    std::lock_guard lk(mu);
    for (auto& e : h2) {
      if (e.conn == c) e.used = RuntimeNow();
    }
  }

  // Closes the connections idle past kIdleLimit; the time of the next
  // check, or nothing when no connection is left to watch.
  std::optional<TimePoint> Sweep() {
    std::vector<std::unique_ptr<http::ClientConn>> expired_h1;
    std::vector<H2ClientConnPtr> expired_h2;
    std::optional<TimePoint> next;
    const TimePoint now = RuntimeNow();
    auto later = [&](TimePoint t) { next = next ? std::min(*next, t) : t; };
    {
      std::lock_guard lk(mu);
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since >= kIdleLimit) {
          expired_h1.push_back(std::move(it->conn));
          it = idle.erase(it);
          ReleaseLocked();
        } else {
          later(it->since + kIdleLimit);
          ++it;
        }
      }
      for (auto it = h2.begin(); it != h2.end();) {
        const bool busy = it->conn->OpenStreams() > 0;
        if (!busy && now - it->used >= kIdleLimit) {
          expired_h2.push_back(it->conn);
          it = h2.erase(it);
          ReleaseLocked();
        } else {
          later(busy ? now + kIdleLimit : it->used + kIdleLimit);
          ++it;
        }
      }
      if (!next) reaping = false;
    }
    for (auto& c : expired_h1) c->Close();
    for (auto& c : expired_h2) c->Close(errors::Closed());
    return next;
  }

  static Task<void> Reap(std::weak_ptr<State> weak, std::shared_ptr<Event> stop) {
    for (;;) {
      std::optional<TimePoint> next;
      {
        auto st = weak.lock();
        if (!st) co_return;
        next = st->Sweep();
      }
      if (!next || co_await stop->Wait(*next)) co_return;
    }
  }

  void StartReaperLocked() {
    if (reaping || closed) return;
    reaping = tasks.Spawn(Reap(weak_from_this(), stop), "doh idle");
  }

  Task<Attempt> GetHTTP1(ContextPtr ctx, std::unique_ptr<http::ClientConn> c, bool reused, http::Request req) {
    auto resp = co_await c->RoundTrip(ctx, req);
    if (!resp) {
      c.reset();
      Release();
      // The client's error names the request again; keep only its cause.
      Error cause = resp.error().Cause() ? resp.error().Cause() : resp.error();
      const bool stale = reused && (cause.Is(ErrorKind::kEOF) || cause.Is(errors::UnexpectedEOF()) ||
                                    cause.Is(ErrorKind::kClosed) || cause.Is(ErrorKind::kReset));
      co_return Failed(cause, cause.Text() == ErrBodyTooLarge().Text(), stale);
    }
    PutBack(std::move(c));
    const auto* p = reinterpret_cast<const std::byte*>(resp->body.data());
    co_return Attempt{
        DoHResponse{resp->status_code, std::vector<std::byte>(p, p + resp->body.size()), resp->Header("Location")}};
  }

  Task<Attempt> GetHTTP2(ContextPtr ctx, H2ClientConnPtr c, transport::vmess::H2Request req) {
    auto stream = c->Open(req);
    if (!stream) co_return Failed(stream.error(), false, true);
    (*stream)->CloseWrite();
    auto out = std::make_shared<Chan<Attempt>>(1);
    if (!tasks.Spawn(ReadH2Answer(*stream, out), "doh answer")) {
      (*stream)->Close();
      co_return Failed(ErrTransportClosed());
    }
    auto got = co_await out->Recv(kNoDeadline, ctx.get());
    if (!got) {
      (*stream)->Close();
      // A connection that let a request go unanswered this long may be
      // dead without a word: it takes no new requests (the next one dials
      // afresh) and closes once its other requests ended.
      tasks.Spawn(Drain(std::move(c)), "doh drain");
      co_return Failed(ctx->Err());
    }
    Used(c);
    co_return std::move(*got);
  }

  // One request for `target` (path and query), on a kept connection or a
  // new one; a kept connection that the server had closed is replaced once.
  Task<Attempt> Send(ContextPtr ctx, const std::string& path, const std::string& query, const Headers& headers) {
    Attempt attempt;
    for (int tries = 0; tries < 2; ++tries) {
      auto lease = co_await Acquire(ctx);
      if (!lease) co_return Failed(lease.error());
      if (lease->h2) {
        transport::vmess::H2Request req{"GET", "https", url.host, path + "?" + query, headers};
        attempt = co_await GetHTTP2(ctx, lease->h2, std::move(req));
      } else {
        http::Request req;
        req.url = url;
        req.url.path = path;
        req.url.query = query;
        req.url.has_query = true;
        req.headers = headers;
        attempt = co_await GetHTTP1(ctx, std::move(lease->h1), lease->reused, std::move(req));
      }
      if (attempt.response || !attempt.stale || ctx->Done()) break;
    }
    co_return attempt;
  }

  void Close() {
    std::vector<H2Entry> h2_conns;
    std::vector<IdleH1> idle_conns;
    {
      std::lock_guard lk(mu);
      closed = true;
      h2_conns.swap(h2);
      idle_conns.swap(idle);
      slot_freed.NotifyAll();
    }
    stop->Set();
    for (auto& c : idle_conns) c.conn->Close();
    for (auto& e : h2_conns) {
      if (e.conn->OpenStreams() == 0) {
        e.conn->Close(ErrTransportClosed());
      } else {
        tasks.Spawn(Drain(e.conn), "doh drain");
      }
    }
    tasks.Stop();
  }
};

namespace {

// The state of a transport for another origin that a redirect leads to;
// it lives for that one request.
std::shared_ptr<DoHTransport::State> NewState(tunnel::dnsdialer::DNSDialerPtr dialer, http::URL url,
                                              std::shared_ptr<const ca::TLSConfig> tls) {
  auto st = std::make_shared<DoHTransport::State>();
  st->dialer = std::move(dialer);
  st->url = std::move(url);
  st->tls = std::move(tls);
  return st;
}

}  // namespace

DoHTransport::DoHTransport(tunnel::dnsdialer::DNSDialerPtr dialer, http::URL url,
                           std::shared_ptr<const ca::TLSConfig> tls)
    : st_(NewState(std::move(dialer), std::move(url), std::move(tls))) {}

DoHTransport::~DoHTransport() { Close(); }

void DoHTransport::Close() { st_->Close(); }

int DoHTransport::RunningTasks() const { return st_->tasks.Running(); }

Task<Result<DoHResponse>> DoHTransport::Get(ContextPtr ctx, std::string query, Headers headers, std::string shown_url) {
  auto st = st_;
  std::shared_ptr<State> other;  // the origin a redirect led to
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestLimit);
  std::string path = st->url.path;
  Attempt attempt;
  for (int redirects = 0;; ++redirects) {
    attempt = co_await st->Send(rctx, path, query, headers);
    if (!attempt.response || !IsRedirect(attempt.response->status) || attempt.response->location.empty()) break;
    if (redirects == kMaxRedirects) {
      attempt = Failed(ErrTooManyRedirects());
      break;
    }
    http::URL base = st->url;
    base.path = path;
    auto next = http::ParseURL(http::ResolveReference(base, attempt.response->location));
    // The upstream's own scheme only: an https upstream is never followed
    // into plain text, nor a plain one into TLS it has no settings for.
    if (!next || next->scheme != st->url.scheme || next->Hostname().empty()) {
      attempt = Failed(Error::New("bad redirect location"));
      break;
    }
    if (next->Port().empty()) next->host += next->scheme == "https" ? ":443" : ":80";
    if (next->host != st->url.host) {
      if (other) other->Close();
      http::URL origin = *next;
      origin.query.clear();
      origin.has_query = false;
      other = NewState(st->dialer, std::move(origin), st->tls);
      st = other;
    }
    path = next->path;
    query = next->query;
  }
  if (other) other->Close();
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
