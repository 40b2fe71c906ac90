/*
 * Accepts QUIC connections and serves authentication, TCP streams and UDP sessions on them.
 * AcceptLoop starts a ServeConn task per connection, which runs the HTTP/3 server and a datagram
 * reader side by side. The HTTP/3 handler records a successful login in ConnState; the stream
 * taker and the datagram callback check it before they pass anything to the handlers in State.
 * These tasks run in the group in State and hold State by shared pointer, so it stays valid until
 * they have ended.
 */
#include "Harlix/transport/hysteria2/server.h"

#include <charconv>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/hysteria2/salamander.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::hysteria2 {

struct Server::State {
  ServerConfig config;
  ServerHandler handler;
  std::shared_ptr<quic::Listener> listener;
  // The accept loop and every connection's streams, sessions and datagram
  // reader; Close stops it and the closed listener ends them.
  TaskGroup tasks;
};

namespace {

constexpr congestion::ByteCount kPacketSize = 1252;

// What one connection learnt from its authentication.
struct ConnState {
  // Guards the two fields below, which the authentication writes and the streams and datagrams
  // read.
  std::mutex mu;
  bool authed = false;
  std::string user;
};

// A stream whose first bytes were read already.
class PrefixedStream final : public net::NetConn {
 public:
  PrefixedStream(quic::StreamPtr s, std::vector<std::byte> prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // The prefix is used up before the stream is touched. A read that ends the prefix returns just
    // what was left of it, even if `buf` has more room.
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      co_return n;
    }
    co_return co_await s_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  Error Close() override {
    s_->CancelRead(0);
    return s_->Close();
  }
  Error CloseWrite() override { return s_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  const quic::StreamPtr s_;
  const std::vector<std::byte> prefix_;
  size_t pos_ = 0;
};

h3::Response NotFound() {
  h3::Response r;
  r.status = 404;
  return r;
}

Task<void> ServeTCP(std::shared_ptr<Server::State> st, std::string user, std::shared_ptr<PrefixedStream> conn) {
  // The taker looked at the frame type without consuming it, so it is read again here from the
  // prefix.
  auto frame = co_await ReadVarint(*conn);
  // Starts as a failure, which stays in place for an unreadable or different frame type.
  Result<std::string> address = Fail(Error::New("not a request"));
  if (frame.has_value() && *frame == kFrameTCPRequest) address = co_await ReadTCPRequest(*conn);
  if (!address.has_value()) {
    conn->Close();
    co_return;
  }
  // Sent before the handler runs, so it tells the client that the request was accepted, not that
  // the target was reached.
  const auto ok = TCPResponseBytes(true, "", Padding(64, 512).size());
  if (Error e = co_await net::WriteAll(*conn, ok)) {
    conn->Close();
    co_return;
  }
  // The handler takes over the stream here, closing it included.
  co_await st->handler.tcp(std::move(user), std::move(*address), conn);
}

// Sets the sending side's congestion control from the client's announced
// receive rate, and answers what the client should do.
std::string ChooseCongestion(const ServerConfig& c, const quic::ConnectionPtr& conn, std::uint64_t client_rx) {
  // An announced 100 with send_bps 50 gives 50. A client that announces 0 gets BBR even when
  // send_bps is set, as the limit can only lower a rate.
  std::uint64_t rate = c.ignore_client_bandwidth ? 0 : client_rx;
  if (c.send_bps > 0 && rate > c.send_bps) rate = c.send_bps;
  if (rate == 0) {
    const congestion::ByteCount window = (c.cwnd > 0 ? c.cwnd : 32) * kPacketSize;
    conn->SetCongestionSender(congestion::bbr_v2::NewBbrSender(kPacketSize, window, 20000 * kPacketSize));
  } else {
    conn->SetCongestionSender(congestion::NewBrutalSender(static_cast<std::int64_t>(rate)));
  }
  // The client answers "auto" by using BBR for its own sending, whatever rate it has configured.
  if (c.ignore_client_bandwidth) return "auto";
  // Sent even when it is 0, which the client reads as no limit from this side.
  return std::to_string(c.recv_bps);
}

Task<void> ServeConn(std::shared_ptr<Server::State> st, quic::ConnectionPtr conn) {
  auto cs = std::make_shared<ConnState>();
  auto sessions = std::make_shared<SessionTable>();
  // The handler holds the connection weakly so that it does not keep it alive by itself.
  std::weak_ptr<quic::Connection> weak = conn;
  h3::Handler handler = [st, cs, weak](h3::Request req) -> Task<h3::Response> {
    auto conn = weak.lock();
    // The authority may carry a port, so both "hysteria" and "hysteria:443" match.
    const bool auth_request = req.method == "POST" && req.path == kAuthPath &&
                              (req.authority == kAuthHost || req.authority.starts_with(std::string(kAuthHost) + ":"));
    if (conn && auth_request) {
      // Users are looked up by the password the client sent; the mapped value is the name given to
      // the handlers.
      auto it = st->config.users.find(h3::HeaderValue(req.headers, kHeaderAuth));
      if (it != st->config.users.end()) {
        std::uint64_t rx = 0;
        const std::string text = h3::HeaderValue(req.headers, kHeaderCCRX);
        std::from_chars(text.data(), text.data() + text.size(), rx);
        h3::Response ok;
        ok.status = kStatusAuthOK;
        ok.headers = {{std::string(kHeaderUDP), st->config.udp ? "true" : "false"},
                      {std::string(kHeaderCCRX), ChooseCongestion(st->config, conn, rx)},
                      {std::string(kHeaderPadding), Padding(256, 2048)}};
        // Taken after the congestion control is set, and held for both writes so that a reader
        // that sees authed also sees the user.
        std::lock_guard lk(cs->mu);
        cs->authed = true;
        cs->user = it->second;
        co_return ok;
      }
    }
    // A wrong password ends up here too and gets the same answer as any other web request.
    if (st->config.masquerade) co_return co_await st->config.masquerade(std::move(req));
    co_return NotFound();
  };
  h3::StreamTaker taker = [st, cs](quic::StreamPtr s, std::vector<std::byte> first) {
    std::span<const std::byte> view = first;
    // TakeVarint advances the view, not `first`, so the whole prefix is still there for
    // PrefixedStream. Another or a cut frame type leaves the stream to HTTP/3.
    if (TakeVarint(view) != kFrameTCPRequest) return false;
    std::string user;
    {
      std::lock_guard lk(cs->mu);
      if (!cs->authed) {
        // Not for HTTP/3 either: the stream is refused.
        s->CancelRead(0);
        s->CancelWrite(0);
        return true;
      }
      user = cs->user;
    }
    st->tasks.Spawn(ServeTCP(st, std::move(user), std::make_shared<PrefixedStream>(std::move(s), std::move(first))),
                    "hysteria2 stream");
    return true;
  };
  auto unknown = [st, cs, conn, sessions](const UDPMessage& m) {
    std::string user;
    {
      std::lock_guard lk(cs->mu);
      // Datagrams that arrive before the login, or with UDP turned off, are dropped without an
      // answer.
      if (!cs->authed || !st->config.udp) return;
      user = cs->user;
    }
    // Weak for the same reason as in the client: a session must not keep the table alive.
    std::weak_ptr<SessionTable> table = sessions;
    auto s = std::make_shared<UDPSession>(conn, m.session_id, st->config.udp_mtu, st->config.udp_timeout,
                                          [table](UDPSession* s) {
                                            if (auto t = table.lock()) t->Remove(s->ID(), s);
                                          });
    // Added before the handler starts, so the next datagram with this id can find the session
    // instead of opening a second one.
    sessions->Add(s);
    // The message that opened the session is also its first data and would otherwise be lost.
    s->Deliver(m);
    st->tasks.Spawn(
        [](std::shared_ptr<Server::State> st, std::string user, std::shared_ptr<UDPSession> s) -> Task<void> {
          // The session is closed once the handler returns, whether or not the handler did so.
          // State, user and session are parameters because the lambda object is gone while the
          // task runs.
          co_await st->handler.udp(std::move(user), s);
          s->Close();
        }(st, std::move(user), s),
        "hysteria2 udp session");
  };
  // Started before the call below, which keeps this coroutine until HTTP/3 serving has ended.
  st->tasks.Spawn(ReadDatagrams(conn, sessions, std::move(unknown)), "hysteria2 datagrams");
  co_await h3::Server::ServeConn(conn, std::move(handler), 64 * 1024, std::move(taker));
}

Task<void> AcceptLoop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto c = co_await st->listener->Accept();
    // Accept fails once the listener is closed, which ends the loop.
    if (!c.has_value()) co_return;
    // A task of its own, so a slow client does not hold up the next accept.
    st->tasks.Spawn(ServeConn(st, *c), "hysteria2 connection");
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(net::NetPacketConnPtr pc, ServerConfig config, ServerHandler handler) {
  if (!config.salamander.empty()) {
    pc = std::make_shared<hysteria::ObfsUDPConn>(std::move(pc), std::make_shared<Salamander>(config.salamander));
  }
  if (config.tls.alpn.empty()) config.tls.alpn = {"h3"};
  config.quic.enable_datagrams = true;
  auto st = std::make_shared<State>();
  // Reads the configuration, so it has to come before the move into State. The accept loop starts
  // last, when the fields it uses are filled.
  auto l = quic::Listen(pc, config.tls, config.quic);
  if (!l.has_value()) return Fail(l.error());
  st->config = std::move(config);
  st->handler = std::move(handler);
  st->listener = std::move(*l);
  st->tasks.Spawn(AcceptLoop(st), "hysteria2 accept");
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() { Close(); }

Error Server::Close() {
  // The destructor calls Close as well, so after an explicit Close both steps run a second time.
  st_->tasks.Stop();
  return st_->listener->Close();
}

net::SocketAddr Server::Addr() const { return st_->listener->Addr(); }

}  // namespace harlix::transport::hysteria2
