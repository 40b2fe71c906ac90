#include "Harlix/listener/http/server.h"

#include <algorithm>
#include <vector>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/http/url.h"
#include "Harlix/listener/http/body.h"
#include "Harlix/transport/socks5/socks5.h"

// GCC 12 reports mismatched deletes of some coroutine frames here, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::http {

using adapter::inbound::Additions;
namespace socks5 = transport::socks5;

namespace {

constexpr size_t kMaxIdleUpstreams = 100;
// An upstream connection unused this long is closed.
constexpr Duration kIdleUpstreamTimeout = std::chrono::seconds(90);
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kScratchSize = 32 << 10;
// How long, and for how many bytes, a client whose request body was left
// unread is read from before its connection is closed.
constexpr Duration kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 << 20;
// A deadline already past: makes a pending read give up at once.
constexpr TimePoint kPast = TimePoint(Duration(1));

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

Task<void> IntoTunnel(std::shared_ptr<constant::Tunnel> tunnel, net::NetConnPtr conn, constant::MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

// One upstream connection: our end of a pipe whose other end the tunnel
// serves (with TLS on top for https), read through a buffer.
struct Upstream {
  std::string key;  // "scheme://host:port" it was dialled for
  std::shared_ptr<net::BufferedConn> conn;
};

// The upstream connections a client connection keeps for its later
// requests: at most kMaxIdleUpstreams. While one sits in the pool a task
// peeks at it, so that it is closed when it stays unused for
// kIdleUpstreamTimeout, or when the far end closes it or sends anything
// unasked.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  // The watching task is one of `owner`'s.
  void Put(TaskGroup& owner, Upstream up) {
    if (entries_.size() == kMaxIdleUpstreams) {
      entries_.front().up.conn->Close();
      entries_.erase(entries_.begin());
    }
    auto watch = std::make_shared<Watch>();
    up.conn->SetReadDeadline(RuntimeNow() + kIdleUpstreamTimeout);
    if (!owner.Spawn(WatchIdle(shared_from_this(), watch, up.conn), "http idle upstream")) {
      up.conn->Close();
      return;
    }
    entries_.push_back({std::move(up), std::move(watch)});
  }

  // A pooled upstream for `key` that is still fit to use, taken out of the
  // pool; none when there is none.
  Task<std::optional<Upstream>> Take(std::string key) {
    for (;;) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.up.key == key; });
      if (it == entries_.end()) co_return std::nullopt;
      Entry entry = std::move(*it);
      entries_.erase(it);
      // Stops the watching peek and waits until it has let go.
      entry.watch->taken = true;
      entry.up.conn->SetReadDeadline(kPast);
      co_await entry.watch->done.Wait();
      entry.up.conn->SetReadDeadline(kNoDeadline);
      if (entry.watch->fit) co_return std::move(entry.up);
      entry.up.conn->Close();
    }
  }

  void CloseAll() {
    for (auto& e : entries_) e.up.conn->Close();
    entries_.clear();
  }

 private:
  struct Watch {
    bool taken = false;  // Take wants the connection back
    bool fit = false;    // nothing arrived and nothing failed while it waited
    Event done;
  };
  struct Entry {
    Upstream up;
    std::shared_ptr<Watch> watch;
  };

  static Task<void> WatchIdle(std::shared_ptr<IdlePool> self, std::shared_ptr<Watch> watch,
                              std::shared_ptr<net::BufferedConn> conn) {
    auto peeked = co_await conn->Peek(1);
    if (watch->taken) {
      watch->fit = !peeked && peeked.error().Is(ErrorKind::kTimeout);
    } else {
      // Idle too long, closed by the far end, or bytes nobody asked for.
      conn->Close();
      auto& entries = self->entries_;
      std::erase_if(entries, [&](const Entry& e) { return e.watch == watch; });
    }
    watch->done.Set();
  }

  std::vector<Entry> entries_;
};

// A copy buffer from the engine's pool, held for one copy only: a
// connection between requests holds none.
class Scratch {
 public:
  Scratch() : b_(common::pool::Get(kScratchSize)) {}
  ~Scratch() { (void)common::pool::Put(std::move(b_)); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::span<std::byte> Span() const { return b_.span(); }

 private:
  common::pool::Bytes b_;
};

// The client side of one forwarded request, a task beside the one that
// reads the answer: it moves the request body to the upstream, then
// watches the client connection. The body goes up while the answer is
// read because an upstream may answer before it has read the body; were
// the body sent first, its write would wait for room the upstream never
// makes while the upstream's answer waits to be taken. Once the body is up
// it peeks at the client; when that fails (the client has gone) it closes
// the upstream in use, which aborts the request in flight. A body that
// fails (the client left mid-body, the upstream went away) closes the
// upstream as well. The next request is read only after the task ended.
struct ClientWatch {
  std::shared_ptr<net::NetConn> upstream;  // the request's, while it runs
  bool body_sent = false;                  // the body went up whole (or there was none)
  bool body_failed = false;
  bool client_gone = false;
  Event done;

  static Task<void> Run(std::shared_ptr<net::BufferedConn> client, std::shared_ptr<ClientWatch> self, Framing body) {
    if (body.kind != Framing::kNone) {
      Error failed;
      {
        Scratch scratch;
        failed = co_await CopyBody(*client, *self->upstream, body, scratch.Span());
      }
      if (failed) {
        self->body_failed = true;
        if (self->upstream) self->upstream->Close();
        self->done.Set();
        co_return;
      }
    }
    self->body_sent = true;
    auto peeked = co_await client->Peek(1);
    if (!peeked) {
      self->client_gone = true;
      if (self->upstream) self->upstream->Close();
    }
    self->done.Set();
  }
};

// The state of one client connection.
class Session {
 public:
  Session(std::shared_ptr<net::BufferedConn> client, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
          const server::AdditionsPtr& additions)
      : client_(std::move(client)),
        tunnel_(std::move(tunnel)),
        additions_(*additions),
        auth_(store->Authenticator()),
        trusted_(auth_ == nullptr),
        client_name_(client_->RemoteAddr().String()),
        idle_(std::make_shared<IdlePool>()) {
    // The slot for the user of the request under way.
    additions_.push_back(adapter::inbound::Placeholder());
  }

  ~Session() { idle_->CloseAll(); }

  Task<void> Run();
  // Ends the connection: closes the client and the pooled upstreams, stops
  // the session's tasks and waits until they have ended.
  Task<void> Close() {
    client_->Close();
    idle_->CloseAll();
    if (watch_ && watch_->upstream) watch_->upstream->Close();
    co_await tasks_.Shutdown();
  }

 private:
  // Forwards one request in absolute form and writes its answer; false
  // when the client connection cannot go on.
  Task<bool> Forward(RequestHead& req, bool keep_alive);
  Task<void> Upgrade(RequestHead& req);
  // A pipe into the tunnel towards `hostport`.
  Result<net::NetConnPtr> DialPipe(const std::string& hostport);
  // An upstream connection for `scheme` ("http" or "https") to `hostport`.
  Task<Result<Upstream>> Dial(const std::string& scheme, const std::string& host, const std::string& hostport);
  Task<bool> WriteAnswer(ResponseHead resp, bool keep_alive);
  // Starts the client side of the request that uses `upstream`: its body
  // (framed as `body`) goes up, then the client is watched.
  void WatchClient(const std::shared_ptr<net::NetConn>& upstream, Framing body) {
    watch_ = std::make_shared<ClientWatch>();
    watch_->upstream = upstream;
    // Known now, not once the task has started: the answer may be read
    // before it runs.
    watch_->body_sent = body.kind == Framing::kNone;
    if (!tasks_.Spawn(ClientWatch::Run(client_, watch_, body), "http client watch")) {
      watch_->body_failed = body.kind != Framing::kNone;
      watch_->done.Set();
    }
  }
  bool ClientGone() const { return watch_ && watch_->client_gone; }
  // Ends the client's stream after an answer that went out before the
  // request's body was read. A close with the client's bytes still unread
  // resets the connection, and the reset can destroy the answer before the
  // client has read it; so the client gets the end of the stream first,
  // and what it still sends is read and dropped for a little while.
  Task<void> Linger() {
    (void)net::CloseWriteOrClose(*client_);
    client_->SetReadDeadline(RuntimeNow() + kLingerTimeout);
    Scratch scratch;
    for (size_t drained = 0; drained < kLingerBytes;) {
      auto n = co_await client_->Read(scratch.Span());
      if (!n) break;
      drained += *n;
    }
  }
  // Cuts short a request body still going up and waits until its copy has
  // ended: the upstream it writes to is closed and its wait for the
  // client's bytes given up. The client's stream cannot go on after this.
  Task<void> EndBody() {
    if (!watch_ || watch_->body_sent || watch_->done.IsSet()) co_return;
    if (watch_->upstream) watch_->upstream->Close();
    client_->SetReadDeadline(kPast);
    co_await watch_->done.Wait();
  }

  std::shared_ptr<net::BufferedConn> client_;
  std::shared_ptr<constant::Tunnel> tunnel_;
  Additions additions_;
  component::auth::AuthenticatorPtr auth_;
  bool trusted_;
  std::string last_user_;
  std::string client_name_;
  std::shared_ptr<IdlePool> idle_;
  std::shared_ptr<ClientWatch> watch_;  // of the last forwarded request
  bool linger_ = false;                 // the last answer left its request body unread
  // The upstream requests, the idle watchers and the end-of-body watcher.
  TaskGroup tasks_;
};

void SetKeepAlive(Header& h, bool keep_alive) {
  if (keep_alive) {
    h.Set("Proxy-Connection", "keep-alive");
    h.Set("Connection", "keep-alive");
    h.Set("Keep-Alive", "timeout=4");
  } else {
    h.Set("Connection", "close");
  }
}

Task<bool> Session::WriteAnswer(ResponseHead resp, bool keep_alive) {
  SetKeepAlive(resp.header, keep_alive);
  const std::string head = WriteResponseHead(resp);
  co_return !(co_await net::WriteAll(*client_, AsBytes(head)));
}

Result<net::NetConnPtr> Session::DialPipe(const std::string& hostport) {
  const socks5::Addr target = socks5::ParseAddr(hostport);
  if (target.empty()) return Fail(socks5::SocksError(8));
  auto [ours, theirs] = net::deadline::Pipe();
  auto metadata = adapter::inbound::NewHTTP(target, *client_, additions_);
  if (!tasks_.Spawn(IntoTunnel(tunnel_, theirs, std::move(metadata)), "http upstream")) {
    ours->Close();
    return Fail(errors::Canceled());
  }
  return net::NetConnPtr(ours);
}

Task<Result<Upstream>> Session::Dial(const std::string& scheme, const std::string& host, const std::string& hostport) {
  auto pipe = DialPipe(hostport);
  if (!pipe) co_return Fail(pipe.error());
  net::NetConnPtr conn = *pipe;
  if (scheme == "https") {
    // TLS to the origin inside the proxy, checked against the engine's
    // trusted roots as any of its own requests.
    auto config = std::make_shared<component::ca::TLSConfig>();
    config->server_name = host;
    auto completed = component::ca::GetTLSConfig(component::ca::Option{config});
    auto tls = completed ? component::ca::TLSConn::Client(conn, *completed)
                         : Result<std::shared_ptr<component::ca::TLSConn>>(Fail(completed.error()));
    if (!tls) {
      conn->Close();
      co_return Fail(tls.error());
    }
    conn->SetDeadline(RuntimeNow() + kTLSHandshakeTimeout);
    if (Error e = co_await (*tls)->Handshake()) {
      conn->Close();
      co_return Fail(e);
    }
    conn->SetDeadline(kNoDeadline);
    conn = *tls;
  }
  co_return Upstream{scheme + "://" + hostport, net::NewBufferedConn(conn)};
}

Task<bool> Session::Forward(RequestHead& req, bool keep_alive) {
  auto req_framing = RequestFraming(req.header);
  auto url = component::http::ParseURL(req.target);
  const std::string host_header = req.header.Get("Host");
  if (url && !host_header.empty()) url->host = host_header;
  if (url) url->host = RemoveExtraHTTPHostPort(url->host);
  if (!req_framing || !url || url->scheme.empty() || !netip::IsValidHost(url->Hostname())) {
    ResponseHead bad = Answer(req, 400);
    co_await WriteAnswer(std::move(bad), false);
    co_return false;
  }
  const bool expects_continue = Lower(req.header.Get("Expect")) == "100-continue";
  RemoveHopByHopHeaders(req.header);
  req.header.Del("Expect");

  const std::string scheme = Lower(url->scheme);
  if (scheme != "http" && scheme != "https") {
    const bool go_on = keep_alive && req_framing->kind == Framing::kNone;
    ResponseHead bad = Answer(req, 502);
    co_return co_await WriteAnswer(std::move(bad), go_on) && go_on;
  }
  const std::string port = !url->Port().empty() ? url->Port() : scheme == "https" ? "443" : "80";
  const std::string hostport = netip::JoinHostPort(url->Hostname(), port);
  const std::string key = scheme + "://" + hostport;

  RequestHead out;
  out.method = req.method;
  out.target = url->RequestURI();
  out.header.Add("Host", url->host);
  for (const auto& [name, value] : req.header.Fields()) {
    if (Lower(name) != "host") out.header.Add(name, value);
  }
  if (req_framing->kind == Framing::kChunked) out.header.Add("Transfer-Encoding", "chunked");
  const std::string head = WriteRequestHead(out);

  if (expects_continue && req_framing->kind != Framing::kNone) {
    if (co_await net::WriteAll(*client_, AsBytes("HTTP/1.1 100 Continue\r\n\r\n"))) co_return false;
  }

  // A pooled upstream may have been closed by the origin meanwhile: a
  // request without a body is tried once more on a new one.
  std::optional<Upstream> up = co_await idle_->Take(key);
  bool reused = up.has_value();
  bool watching = false;
  std::optional<ResponseHead> resp;
  for (int attempt = 0; attempt < 2 && !resp && !ClientGone(); ++attempt) {
    if (!up) {
      auto dialled = co_await Dial(scheme, url->Hostname(), hostport);
      if (!dialled) break;
      up = std::move(*dialled);
      reused = false;
    }
    bool sent = !(co_await net::WriteAll(*up->conn, AsBytes(head)));
    // A request with a body is tried once; without one the watcher stays
    // and follows the upstream of the next try.
    if (watching) {
      watch_->upstream = up->conn;
    } else {
      WatchClient(up->conn, sent ? *req_framing : Framing{});
      watching = true;
    }
    if (sent) {
      for (;;) {
        auto text = co_await ReadHead(*up->conn);
        auto parsed = text ? ParseResponseHead(*text) : Result<ResponseHead>(Fail(text.error()));
        if (!parsed) break;
        // Interim answers were already dealt with towards the client.
        if (parsed->status >= 100 && parsed->status < 200 && parsed->status != 101) continue;
        resp = std::move(*parsed);
        break;
      }
    }
    if (!resp) {
      up->conn->Close();
      up.reset();
      if (!reused || req_framing->kind != Framing::kNone) break;
    }
  }
  if (ClientGone()) {
    if (up) up->conn->Close();
    co_return false;
  }
  if (!resp) {
    co_await EndBody();
    // A body that did not go up whole leaves the client's stream where no
    // next request can be found.
    if (req_framing->kind != Framing::kNone && !(watch_ && watch_->body_sent)) keep_alive = false;
    ResponseHead bad = Answer(req, 502);
    co_return co_await WriteAnswer(std::move(bad), keep_alive) && keep_alive;
  }

  auto framing = ResponseFraming(resp->header, req.method, resp->status);
  if (!framing) {
    up->conn->Close();
    co_await EndBody();
    if (!watch_->body_sent) keep_alive = false;
    ResponseHead bad = Answer(req, 502);
    co_return co_await WriteAnswer(std::move(bad), keep_alive) && keep_alive;
  }
  bool upstream_reusable = framing->kind != Framing::kUntilClose && resp->minor >= 1;
  for (const auto& v : resp->header.Values("Connection")) {
    if (Lower(v).find("close") != std::string::npos) upstream_reusable = false;
  }
  RemoveHopByHopHeaders(resp->header);
  if (framing->kind == Framing::kChunked) resp->header.Add("Transfer-Encoding", "chunked");
  // A body that runs until the upstream closes can only end the client's
  // connection the same way.
  if (framing->kind == Framing::kUntilClose) keep_alive = false;
  resp->major = req.major;
  resp->minor = req.minor;
  SetKeepAlive(resp->header, keep_alive);
  const std::string resp_head = WriteResponseHead(*resp);
  Error failed = co_await net::WriteAll(*client_, AsBytes(resp_head));
  if (!failed) {
    Scratch scratch;
    failed = co_await CopyBody(*up->conn, *client_, *framing, scratch.Span());
  }
  if (!watch_->body_sent) {
    // The answer is complete while the body is still coming: the rest of
    // the body has nowhere to go, and the client's stream cannot go on.
    keep_alive = false;
    upstream_reusable = false;
    linger_ = true;
    co_await EndBody();
  }
  // The request is over: a client leaving now has nothing left to abort.
  watch_->upstream = nullptr;
  if (failed || !upstream_reusable || ClientGone() || watch_->body_failed) {
    up->conn->Close();
  } else {
    idle_->Put(tasks_, std::move(*up));
  }
  co_return !failed && keep_alive && !ClientGone() && !watch_->body_failed;
}

Task<void> Session::Upgrade(RequestHead& req) {
  RemoveProxyHeaders(req.header);
  std::string host = req.header.Get("Host");
  auto url = component::http::ParseURL(req.target);
  if (host.empty() && url) host = url->host;
  host = RemoveExtraHTTPHostPort(host);
  std::string dest = host;
  if (!netip::SplitHostPort(dest)) {
    dest = netip::JoinHostPort(dest.size() > 1 && dest.front() == '[' ? dest.substr(1, dest.size() - 2) : dest, "80");
  }
  auto pipe = DialPipe(dest);
  if (!pipe) {
    client_->Close();
    co_return;
  }
  auto up = net::NewBufferedConn(*pipe);
  if (url && !url->scheme.empty()) req.target = url->RequestURI();
  req.header.Set("Host", host);
  const std::string head = WriteRequestHead(req);
  Result<std::string> text = Fail(errors::Closed());
  if (!(co_await net::WriteAll(*up, AsBytes(head)))) text = co_await ReadHead(*up);
  auto resp = text ? ParseResponseHead(*text) : Result<ResponseHead>(Fail(text.error()));
  if (resp) {
    RemoveProxyHeaders(resp->header);
    const std::string resp_head = WriteResponseHead(*resp);
    if (!(co_await net::WriteAll(*client_, AsBytes(resp_head)))) {
      if (resp->status == 101) {
        co_await net::Relay(client_, up);
      } else if (auto framing = ResponseFraming(resp->header, req.method, resp->status)) {
        Scratch scratch;
        co_await CopyBody(*up, *client_, *framing, scratch.Span());
      }
    }
  }
  up->Close();
  client_->Close();
}

Task<void> Session::Run() {
  bool keep_alive = true;
  bool first = true;
  while (keep_alive) {
    if (!first) {
      // The client has as long for its next request as for its first.
      adapter::inbound::SetHandshakeDeadline(*client_);
      if (watch_) {
        // The watcher holds the connection until the next request's first
        // byte arrives or the client has gone.
        co_await watch_->done.Wait();
        if (watch_->client_gone) break;
        watch_.reset();
      }
    }
    first = false;
    auto text = co_await ReadHead(*client_);
    if (!text) break;
    // The head is complete: the body, the tunnel or the upstream take as
    // long as they need.
    client_->SetDeadline(kNoDeadline);
    auto req = ParseRequestHead(*text);
    if (!req) break;
    keep_alive = Lower(TrimSpaces(req->header.Get("Proxy-Connection"))) == "keep-alive";

    AuthOutcome auth = Authenticate(*req, auth_, client_name_);
    if (!auth.refusal) trusted_ = true;
    additions_.back() = adapter::inbound::WithInUser(auth.user);
    if (!trusted_) {
      // The body of a refused request is not read: the connection ends
      // after the answer unless there is none.
      auto framing = RequestFraming(req->header);
      const bool can_go_on = keep_alive && framing && framing->kind == Framing::kNone;
      if (!(co_await WriteAnswer(std::move(*auth.refusal), can_go_on)) || !can_go_on) break;
      continue;
    }

    if (req->method == "CONNECT") {
      auto metadata = adapter::inbound::NewHTTPS(req->target, *client_, additions_);
      if (!metadata) {
        co_await WriteAnswer(Answer(*req, 400), false);
        break;
      }
      const std::string established =
          Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req->major, req->minor, 200, "Connection established");
      if (co_await net::WriteAll(*client_, AsBytes(established))) break;
      idle_->CloseAll();
      co_await tunnel_->HandleTCPConn(client_, std::move(metadata));
      co_return;
    }

    if (IsUpgradeRequest(req->header)) {
      idle_->CloseAll();
      co_await Upgrade(*req);
      co_return;
    }
    if (auth.user != last_user_) {
      // A pooled upstream's record names the user it was opened for.
      idle_->CloseAll();
      last_user_ = auth.user;
    }
    keep_alive = co_await Forward(*req, keep_alive);
  }
  idle_->CloseAll();
  if (linger_ && !ClientGone()) co_await Linger();
  client_->Close();
  if (watch_) {
    if (watch_->upstream) watch_->upstream->Close();
    co_await watch_->done.Wait();
  }
}

}  // namespace

Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  return server::Listener::New(cfg, std::move(tunnel), std::move(additions), kDefaultName, HandleConn);
}

Task<void> HandleConn(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
                      server::AdditionsPtr additions) {
  auto session =
      std::make_unique<Session>(net::NewBufferedConn(std::move(conn)), std::move(tunnel), std::move(store), additions);
  co_await session->Run();
  co_await session->Close();
}

}  // namespace harlix::listener::http
