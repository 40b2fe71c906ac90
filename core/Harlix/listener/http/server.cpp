#include "Harlix/listener/http/server.h"

#include <algorithm>
#include <vector>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/common/runtime/runtime.h"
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
constexpr size_t kScratchSize = 32 << 10;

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
// serves, read through a buffer.
struct Upstream {
  std::string key;  // "host:port" it was dialled for
  std::shared_ptr<net::BufferedConn> conn;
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
        scratch_(kScratchSize) {
    // The slot for the user of the request under way.
    additions_.push_back(adapter::inbound::Placeholder());
  }

  ~Session() { CloseIdle(); }

  Task<void> Run();

 private:
  // Forwards one request in absolute form and writes its answer; false
  // when the client connection cannot go on.
  Task<bool> Forward(RequestHead& req, bool keep_alive);
  Task<void> Upgrade(RequestHead& req);
  Result<Upstream> Dial(const std::string& hostport);
  Task<bool> WriteAnswer(ResponseHead resp, bool keep_alive);
  void CloseIdle() {
    for (auto& u : idle_) u.conn->Close();
    idle_.clear();
  }

  std::shared_ptr<net::BufferedConn> client_;
  std::shared_ptr<constant::Tunnel> tunnel_;
  Additions additions_;
  component::auth::AuthenticatorPtr auth_;
  bool trusted_;
  std::string last_user_;
  std::string client_name_;
  std::vector<Upstream> idle_;
  std::vector<std::byte> scratch_;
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

Result<Upstream> Session::Dial(const std::string& hostport) {
  const socks5::Addr target = socks5::ParseAddr(hostport);
  if (target.empty()) return Fail(socks5::SocksError(8));
  auto [ours, theirs] = net::deadline::Pipe();
  auto metadata = adapter::inbound::NewHTTP(target, *client_, additions_);
  Spawn(IntoTunnel(tunnel_, theirs, std::move(metadata)), "http upstream");
  return Upstream{hostport, net::NewBufferedConn(ours)};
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

  // Only plain HTTP is forwarded; an absolute https URL would need TLS to
  // the origin inside the proxy.
  if (url->scheme != "http") {
    const bool go_on = keep_alive && req_framing->kind == Framing::kNone;
    ResponseHead bad = Answer(req, 502);
    co_return co_await WriteAnswer(std::move(bad), go_on) && go_on;
  }
  const std::string port = url->Port().empty() ? "80" : url->Port();
  const std::string key = netip::JoinHostPort(url->Hostname(), port);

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
  auto pooled = std::find_if(idle_.begin(), idle_.end(), [&](const Upstream& u) { return u.key == key; });
  std::optional<Upstream> up;
  bool reused = false;
  if (pooled != idle_.end()) {
    up = std::move(*pooled);
    idle_.erase(pooled);
    reused = true;
  }
  std::optional<ResponseHead> resp;
  for (int attempt = 0; attempt < 2 && !resp; ++attempt) {
    if (!up) {
      auto dialled = Dial(key);
      if (!dialled) break;
      up = std::move(*dialled);
      reused = false;
    }
    bool sent = !(co_await net::WriteAll(*up->conn, AsBytes(head)));
    if (sent && req_framing->kind != Framing::kNone) {
      if (Error e = co_await CopyBody(*client_, *up->conn, *req_framing, scratch_)) {
        up->conn->Close();
        co_return false;  // the request body is lost either way
      }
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
  if (!resp) {
    ResponseHead bad = Answer(req, 502);
    co_return co_await WriteAnswer(std::move(bad), keep_alive) && keep_alive;
  }

  auto framing = ResponseFraming(resp->header, req.method, resp->status);
  if (!framing) {
    up->conn->Close();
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
  if (!failed) failed = co_await CopyBody(*up->conn, *client_, *framing, scratch_);
  if (failed || !upstream_reusable) {
    up->conn->Close();
  } else {
    if (idle_.size() == kMaxIdleUpstreams) {
      idle_.front().conn->Close();
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(*up));
  }
  co_return !failed && keep_alive;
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
  auto up = Dial(dest);
  if (!up) {
    client_->Close();
    co_return;
  }
  if (url && !url->scheme.empty()) req.target = url->RequestURI();
  req.header.Set("Host", host);
  const std::string head = WriteRequestHead(req);
  Result<std::string> text = Fail(errors::Closed());
  if (!(co_await net::WriteAll(*up->conn, AsBytes(head)))) text = co_await ReadHead(*up->conn);
  auto resp = text ? ParseResponseHead(*text) : Result<ResponseHead>(Fail(text.error()));
  if (resp) {
    RemoveProxyHeaders(resp->header);
    const std::string resp_head = WriteResponseHead(*resp);
    if (!(co_await net::WriteAll(*client_, AsBytes(resp_head)))) {
      if (resp->status == 101) {
        co_await net::Relay(client_, up->conn);
      } else if (auto framing = ResponseFraming(resp->header, req.method, resp->status)) {
        co_await CopyBody(*up->conn, *client_, *framing, scratch_);
      }
    }
  }
  up->conn->Close();
  client_->Close();
}

Task<void> Session::Run() {
  bool keep_alive = true;
  while (keep_alive) {
    auto text = co_await ReadHead(*client_);
    if (!text) break;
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
      CloseIdle();
      co_await tunnel_->HandleTCPConn(client_, std::move(metadata));
      co_return;
    }

    if (IsUpgradeRequest(req->header)) {
      CloseIdle();
      co_await Upgrade(*req);
      co_return;
    }
    if (auth.user != last_user_) {
      // A pooled upstream's record names the user it was opened for.
      CloseIdle();
      last_user_ = auth.user;
    }
    keep_alive = co_await Forward(*req, keep_alive);
  }
  CloseIdle();
  client_->Close();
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
}

}  // namespace harlix::listener::http
