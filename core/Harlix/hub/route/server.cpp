// The three servers of the control interface: HTTP/1.1 over TCP, TLS (with
// HTTP/2 when the client negotiates "h2") and a unix socket, all serving
// one router, with read-header and idle time-outs. WebSocket upgrades of
// the live streams are answered here and written frame by frame.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <mutex>
#include <set>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/descriptors.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/http/stream.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/constant/path.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/route.h"
#include "Harlix/hub/route/router.h"
#include "Harlix/hub/route/unix_conn.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/websocket.h"
#include "Harlix/transport/vmess/websocket_frame.h"

namespace harlix::hub::route {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a client may take to send a request head (and the TLS
// handshake), and how long a kept-alive connection may sit idle before its
// next request. A client that stalls cannot hold a connection forever.
constexpr Duration kReadHeaderTimeout = 10s;
constexpr Duration kIdleTimeout = 60s;
constexpr Duration kBodyTimeout = 60s;
constexpr size_t kHeaderLimit = 64 << 10;

// One running server: its listener, router and ordinary connections.
class Server {
 public:
  Server(RouterOptions options, bool unix_socket)
      : router_(std::make_shared<const Router>(std::move(options))), unix_(unix_socket) {}

  const Router& router() const { return *router_; }
  bool unix_socket() const { return unix_; }

  bool Track(const net::NetConnPtr& c) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    conns_.insert(c);
    return true;
  }
  void Untrack(const net::NetConnPtr& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  // Closes the listener and every ordinary connection; upgraded streams
  // were untracked and go on until their next write fails.
  void Close() {
    std::set<net::NetConnPtr> conns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      conns.swap(conns_);
    }
    if (tcp) tcp->Close();
    if (ux) ux->Close();
    tasks.Stop();
    for (const auto& c : conns) c->Close();
  }

  // The unix socket's accept loop and the tasks serving its connections.
  TaskGroup tasks;
  std::unique_ptr<common::socket::SpreadListener> tcp;
  std::unique_ptr<UnixListener> ux;
  std::shared_ptr<const component::ca::TLSServerContext> tls;
  std::shared_ptr<const component::tls::EchServer> ech;  // with the tls section's ECH keys
  std::string address;
  std::string unix_path;

 private:
  std::shared_ptr<const Router> router_;
  const bool unix_;
  std::mutex mu_;
  std::set<net::NetConnPtr> conns_;
  bool closed_ = false;
};
using ServerPtr = std::shared_ptr<Server>;

std::string Reason(int status) { return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))); }

std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", status, Reason(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

Task<Error> WriteText(net::NetConn& c, const std::string& text) {
  co_return co_await net::WriteAll(c, std::as_bytes(std::span(text.data(), text.size())));
}

// Runs what the answer asks for once it is out, in a task of `owner` (the
// server's).
void RunAfter(TaskGroup& owner, Response& resp) {
  if (!resp.after) return;
  auto after = std::move(resp.after);
  auto task = [](std::function<void()> f) -> Task<void> {
    f();
    co_return;
  };
  owner.Spawn(task(std::move(after)), "control after answer");
}

// Reads and drops what the WebSocket client sends; once the client leaves or
// sends a close frame it closes the connection and calls `gone`, which ends
// the stream even while it waits for its next message.
Task<void> DrainWebSocket(net::NetConnPtr conn, CancelFunc gone) {
  std::vector<std::byte> buf(4096);
  std::vector<std::byte> pending;
  while (true) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    bool closing = false;
    while (auto frame = transport::vmess::DecodeFrameHeader(pending)) {
      const auto& [header, size] = *frame;
      if (pending.size() < size + header.length) break;
      if (header.opcode == 8) closing = true;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size + header.length));
    }
    if (closing || pending.size() > (1 << 20)) break;
  }
  conn->Close();
  gone();
}

// Watches a plain stream's connection: the client sends nothing more, so
// the end of its side (or a failure) means it left.
Task<void> WatchPeer(net::NetConnPtr conn, CancelFunc gone) {
  std::vector<std::byte> buf(512);
  while (co_await conn->Read(buf)) {
  }
  gone();
}

// Answers the upgrade and writes each message as one unmasked text frame.
Task<void> ServeWebSocket(const Request& req, net::NetConnPtr conn, std::shared_ptr<MessageSource> source) {
  const std::string key = req.Header("Sec-WebSocket-Key");
  std::string connection = req.Header("Connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.empty() || req.Header("Sec-WebSocket-Version") != "13" || connection.find("upgrade") == std::string::npos ||
      req.method != "GET") {
    const std::string body = "Bad Request\n";
    std::string text = Head(400, {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"Content-Length", std::to_string(body.size())},
                                  {"Connection", "close"}}) +
                       "\r\n" + body;
    co_await WriteText(*conn, text);
    conn->Close();
    co_return;
  }
  const std::string head = Head(101, {{"Upgrade", "websocket"},
                                      {"Connection", "Upgrade"},
                                      {"Sec-WebSocket-Accept", transport::vmess::WebsocketAcceptKey(key)}}) +
                           "\r\n";
  if (co_await WriteText(*conn, head)) {
    conn->Close();
    co_return;
  }
  auto [gone, cancel] = Context::WithCancel(Context::Background());
  // The reader is this answer's: closing the connection ends it, and the
  // answer ends once it has.
  TaskGroup reader;
  reader.Spawn(DrainWebSocket(conn, cancel), "control websocket reader");
  std::vector<std::byte> frame;
  while (auto msg = co_await source->Next(*gone)) {
    const size_t hsize = transport::vmess::FrameHeaderSize(msg->size(), false);
    frame.resize(hsize + msg->size());
    transport::vmess::EncodeFrameHeader(std::span(frame).first(hsize), 1, msg->size(), false, {});
    std::memcpy(frame.data() + hsize, msg->data(), msg->size());
    if (co_await net::WriteAll(*conn, frame)) break;
  }
  conn->Close();
  co_await reader.Wait();
}

// A never-ending chunked answer: each message is one chunk, written at once.
Task<void> ServePlainStream(net::NetConnPtr conn, Response& resp) {
  auto headers = resp.headers;
  headers.emplace_back("Transfer-Encoding", "chunked");
  const std::string head = Head(200, headers) + "\r\n";
  if (co_await WriteText(*conn, head)) co_return;
  auto [gone, cancel] = Context::WithCancel(Context::Background());
  // The watcher is this answer's, as the WebSocket reader is.
  TaskGroup watcher;
  watcher.Spawn(WatchPeer(conn, cancel), "control stream watcher");
  bool written = true;
  while (auto msg = co_await resp.stream->Next(*gone)) {
    std::string chunk = Sprintf("%x\r\n", msg->size()) + *msg + "\r\n";
    if (co_await WriteText(*conn, chunk)) {
      written = false;
      break;
    }
  }
  if (written) co_await WriteText(*conn, "0\r\n\r\n");
  conn->Close();
  co_await watcher.Wait();
}

// Answers 413 and closes gently: the write side first, then what the
// client still sends is read and dropped for a moment, so that the answer
// is not lost to a reset.
Task<void> RefuseLargeBody(net::NetConn& conn) {
  const Response too_large = ErrorAnswer(413, "Request body too large");
  const std::string refusal = Head(413, {{"Content-Type", "application/json"},
                                         {"Content-Length", std::to_string(too_large.body.size())},
                                         {"Connection", "close"}}) +
                              "\r\n" + too_large.body;
  if (co_await WriteText(conn, refusal)) co_return;
  conn.CloseWrite();
  conn.SetReadDeadline(Clock::now() + 2s);
  std::vector<std::byte> sink(16 << 10);
  size_t dropped = 0;
  while (dropped < (64u << 20)) {
    auto n = co_await conn.Read(sink);
    if (!n) break;
    dropped += *n;
  }
}

// `tracked` is the connection the server closes when it stops (beneath TLS).
Task<void> ServeHTTP1(ServerPtr server, net::NetConnPtr conn, net::NetConnPtr tracked) {
  component::http::Stream stream(conn);
  boost::beast::flat_buffer buffer;
  bool first = true;
  const std::string local = conn->LocalAddr().String();
  while (true) {
    conn->SetReadDeadline(Clock::now() + (first ? kReadHeaderTimeout : kIdleTimeout));
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBodySize);
    auto [head_ec, head_n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (head_ec) {
      // A declared length beyond the limit fails the head already.
      if (head_ec == bhttp::error::body_limit) co_await RefuseLargeBody(*conn);
      if (head_ec == bhttp::error::header_limit) {
        const std::string refusal = Head(431, {{"Content-Length", "0"}, {"Connection", "close"}}) + "\r\n";
        co_await WriteText(*conn, refusal);
      }
      co_return;
    }
    const auto declared = parser.content_length();
    if (declared && *declared > kMaxBodySize) {
      co_await RefuseLargeBody(*conn);
      co_return;
    }
    // A client that waits for leave to send its body gets it now.
    if (common::utils::EqualFoldAscii(parser.get()[bhttp::field::expect], "100-continue")) {
      const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await WriteText(*conn, go_on)) co_return;
    }
    conn->SetReadDeadline(Clock::now() + kBodyTimeout);
    auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
    if (body_ec) {
      if (body_ec == bhttp::error::body_limit) co_await RefuseLargeBody(*conn);
      co_return;
    }
    conn->SetReadDeadline(kNoDeadline);
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    const std::string target(msg.target());
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    req.unix_socket = server->unix_socket();
    req.local_address = local;
    Response resp = co_await server->router().Serve(req);

    if (resp.stream) {
      server->Untrack(tracked);
      if (resp.websocket) {
        co_await ServeWebSocket(req, conn, resp.stream);
      } else {
        co_await ServePlainStream(conn, resp);
      }
      conn->Close();
      co_return;
    }
    const bool keep_alive = msg.keep_alive();
    auto headers = resp.headers;
    const bool no_body = resp.status == 204 || resp.status == 304 || resp.status < 200;
    if (!no_body) headers.emplace_back("Content-Length", std::to_string(resp.body.size()));
    if (!keep_alive) headers.emplace_back("Connection", "close");
    std::string out = Head(resp.status, headers) + "\r\n";
    if (!no_body && req.method != "HEAD") out += resp.body;
    if (co_await WriteText(*conn, out)) co_return;
    RunAfter(server->tasks, resp);
    if (!keep_alive) co_return;
  }
}

// One HTTP/2 request stream.
Task<void> ServeH2Stream(ServerPtr server, std::string local, transport::vmess::H2StreamPtr s) {
  Request req;
  req.method = s->Method();
  const std::string& target = s->Path();
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers.emplace_back("Host", s->Authority());
  static constexpr const char* kForwarded[] = {"authorization",
                                               "origin",
                                               "content-type",
                                               "upgrade",
                                               "access-control-request-method",
                                               "access-control-request-headers",
                                               "access-control-request-private-network"};
  for (const char* name : kForwarded) {
    std::string v = s->RequestHeader(name);
    if (!v.empty()) req.headers.emplace_back(name, std::move(v));
  }
  req.local_address = local;
  std::vector<std::byte> buf(16 << 10);
  while (true) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (req.body.size() + *n > kMaxBodySize) {
      req.body_truncated = true;
      break;
    }
    req.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  Response resp = co_await server->router().Serve(req);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [k, v] : resp.headers) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), v);
  }
  if (resp.stream) {
    // No WebSocket over HTTP/2: the plain form, one flushed piece per message.
    if (s->Respond(200, headers)) co_return;
    const ContextPtr never = Context::Background();
    while (auto msg = co_await resp.stream->Next(*never)) {
      if (!co_await s->Write(std::as_bytes(std::span(msg->data(), msg->size())))) co_return;
    }
    s->CloseWrite();
    co_return;
  }
  if (resp.status != 204) headers.emplace_back("content-length", std::to_string(resp.body.size()));
  if (s->Respond(resp.status, headers)) co_return;
  if (!resp.body.empty()) {
    if (!co_await s->Write(std::as_bytes(std::span(resp.body.data(), resp.body.size())))) co_return;
  }
  s->CloseWrite();
  RunAfter(server->tasks, resp);
}

Task<void> ServeConn(ServerPtr server, net::NetConnPtr conn) {
  if (!server->Track(conn)) {
    conn->Close();
    co_return;
  }
  if (server->tls) {
    conn->SetDeadline(Clock::now() + kReadHeaderTimeout);
    auto tls = co_await component::tls::AcceptTLS(conn, server->tls, server->ech);
    Error err = tls ? co_await component::tls::Handshake(**tls) : tls.error();
    conn->SetDeadline(kNoDeadline);
    if (err) {
      server->Untrack(conn);
      conn->Close();
      co_return;
    }
    if (component::tls::NegotiatedProtocol(**tls) == "h2") {
      const std::string local = conn->LocalAddr().String();
      auto handler = [server, local](transport::vmess::H2StreamPtr s) { return ServeH2Stream(server, local, s); };
      co_await transport::vmess::ServeH2Conn(*tls, std::move(handler));
      server->Untrack(conn);
      conn->Close();
      co_return;
    }
    net::NetConnPtr inner = *tls;
    co_await ServeHTTP1(server, inner, conn);
    server->Untrack(conn);
    inner->Close();
    co_return;
  }
  co_await ServeHTTP1(server, conn, conn);
  server->Untrack(conn);
  conn->Close();
}

Task<void> AcceptUnix(ServerPtr server, UnixListener* listener) {
  common::socket::AcceptBackoff backoff;
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (conn.error().Is(ErrorKind::kClosed)) co_return;
      // Out of descriptors, for instance: the socket stays and is served
      // again once the failure passes.
      log::Errorln("External controller unix serve error: %s", conn.error());
      co_await backoff.Pause();
      continue;
    }
    backoff.Reset();
    if (!server->tasks.Spawn(ServeConn(server, *conn), "control unix conn")) (*conn)->Close();
  }
}

// The three slots; each guarded by its own lock so that a close-then-start
// of one slot never interleaves with another recreation of the same slot.
struct Slot {
  std::mutex mu;
  ServerPtr server;
};
Slot g_tcp, g_tls, g_unix;

RouterOptions OptionsOf(const Config& cfg, bool with_secret) {
  RouterOptions o;
  o.is_debug = cfg.IsDebug;
  if (with_secret) o.secret = cfg.Secret;
  o.doh_server = cfg.DohServer;
  o.allow_origins = cfg.AllowOrigins;
  o.allow_private_network = cfg.AllowPrivateNetwork;
  // The external UI's folder (absolute); empty: no UI routes.
  o.ui_folder = component::settings::Current()->ExternalUIPath;
  return o;
}

void CloseSlot(Slot& slot) {
  if (slot.server) slot.server->Close();
  slot.server.reset();
}

Result<std::unique_ptr<common::socket::SpreadListener>> ListenTCP(const std::string& addr, const ServerPtr& server) {
  std::weak_ptr<Server> weak = server;
  auto serve = [weak](std::shared_ptr<common::socket::TcpConn> c) -> Task<void> {
    auto s = weak.lock();
    if (!s) {
      c->Close();
      co_return;
    }
    co_await ServeConn(std::move(s), std::move(c));
  };
  return adapter::inbound::ListenContext("tcp", addr, std::move(serve));
}

void start(const Config& cfg) {
  std::lock_guard lk(g_tcp.mu);
  CloseSlot(g_tcp);
  if (cfg.Addr.empty()) return;
  auto server = std::make_shared<Server>(OptionsOf(cfg, true), false);
  auto l = ListenTCP(cfg.Addr, server);
  if (!l) {
    log::Errorln("External controller listen error: %s", l.error());
    return;
  }
  server->address = (*l)->Addr().String();
  server->tcp = std::move(*l);
  log::Infoln("RESTful API listening at: %s", server->address);
  g_tcp.server = std::move(server);
}

void startTLS(const Config& cfg) {
  std::lock_guard lk(g_tls.mu);
  CloseSlot(g_tls);
  if (cfg.TLSAddr.empty()) return;
  component::ca::ServerTLSOption option{cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert,
                                        cfg.EchKey};
  if (cfg.Certificate.empty() || cfg.PrivateKey.empty()) {
    log::Errorln("External controller tls listen error: %s", "certificate and private-key are required");
    return;
  }
  auto tls_config = component::ca::LoadServerTLSConfig(option);
  if (!tls_config) {
    log::Errorln("External controller tls listen error: %s", tls_config.error());
    return;
  }
  tls_config->next_protos = {"h2", "http/1.1"};
  auto ctx = component::ca::TLSServerContext::New(std::move(*tls_config));
  if (!ctx) {
    log::Errorln("External controller tls listen error: %s", ctx.error());
    return;
  }
  auto ech = component::tls::EchServer::New(*ctx);
  if (!ech) {
    log::Errorln("External controller tls serve error: %s", ech.error());
    return;
  }
  auto server = std::make_shared<Server>(OptionsOf(cfg, true), false);
  server->tls = *ctx;
  server->ech = *ech;
  auto l = ListenTCP(cfg.TLSAddr, server);
  if (!l) {
    log::Errorln("External controller tls listen error: %s", l.error());
    return;
  }
  server->address = (*l)->Addr().String();
  server->tcp = std::move(*l);
  log::Infoln("RESTful API tls listening at: %s", server->address);
  g_tls.server = std::move(server);
}

// Removes the file at `path` only when it is a unix socket nobody serves.
Error ClearSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : Error::FromErrno(errno);
  if (!S_ISSOCK(st.st_mode)) return Errorf("%s exists and is not a socket", path);
  if (!IsStaleSocket(path)) return Errorf("%s is in use", path);
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno);
  return Error();
}

void startUnix(const Config& cfg) {
  std::lock_guard lk(g_unix.mu);
  CloseSlot(g_unix);
  if (cfg.UnixAddr.empty()) return;
  const std::string path = constant::Paths().Resolve(cfg.UnixAddr);
  // The unix server asks for no secret, so only the user's own folders may
  // hold it, and only the user may connect.
  if (!constant::Paths().IsSafePath(path)) {
    log::Errorln("External controller unix listen error: %s", constant::Paths().ErrNotSafePath(path));
    return;
  }
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      log::Errorln("External controller unix listen error: %s", ec.message());
      return;
    }
    std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
  }
  if (Error err = ClearSocketPath(path)) {
    log::Errorln("External controller unix listen error: %s", err);
    return;
  }
  auto server = std::make_shared<Server>(OptionsOf(cfg, false), true);
  auto l = UnixListener::Listen(path, 0600);
  if (!l) {
    log::Errorln("External controller unix listen error: %s", l.error());
    return;
  }
  server->unix_path = path;
  server->ux = std::move(*l);
  log::Infoln("RESTful API unix listening at: %s", path);
  server->tasks.SpawnOn(server->ux->Worker(), AcceptUnix(server, server->ux.get()), "control unix accept");
  g_unix.server = std::move(server);
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  start(cfg);
  startTLS(cfg);
  startUnix(cfg);
}

std::string TCPAddress() {
  std::lock_guard lk(g_tcp.mu);
  return g_tcp.server ? g_tcp.server->address : "";
}

std::string TLSAddress() {
  std::lock_guard lk(g_tls.mu);
  return g_tls.server ? g_tls.server->address : "";
}

}  // namespace harlix::hub::route
