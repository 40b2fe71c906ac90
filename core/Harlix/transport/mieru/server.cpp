/*
 * Accepts mieru connections and turns each into a stream with a decoded request. Start opens one
 * listener per port, and each connection runs Serve, which lets Handshake check the user, clock
 * and nonce and then puts the result in a channel that Accept reads. The connection coroutines
 * share State through a shared_ptr, so it lives on while they run. StoreConfig must come before
 * Start, and a server stopped after running does not start again.
 */
#include "Harlix/transport/mieru/server.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/tcp.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::mieru {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A first segment may be this many minutes off the server's clock; its
// nonce is remembered for twice as long, so a replay is refused.
constexpr std::uint32_t kClockSkewMinutes = 2;
constexpr size_t kAcceptBacklog = 256;

}  // namespace

struct Server::State {
  std::vector<Key> keys;
  std::vector<std::string> names;
  Chan<Accepted> accepted{kAcceptBacklog};
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::set<std::string> seen;  // first nonces of the window
  // The same nonces with the minute each was seen, oldest in front, so expiry only has to look at
  // the front.
  std::deque<std::pair<std::uint32_t, std::string>> seen_order;
  std::vector<std::weak_ptr<net::NetConn>> underlays;

  // False when the nonce was seen within the window.
  bool Remember(const Nonce& n, std::uint32_t now) {
    std::lock_guard lk(mu);
    // A nonce seen at minute 100 stays through 104 and goes at 105. That covers a client clock two
    // minutes ahead: a segment stamped 102 and first seen at 100 passes the clock check until 104.
    while (!seen_order.empty() && seen_order.front().first + 2 * kClockSkewMinutes < now) {
      seen.erase(seen_order.front().second);
      seen_order.pop_front();
    }
    std::string k(reinterpret_cast<const char*>(n.data()), n.size());
    if (!seen.insert(k).second) return false;
    seen_order.emplace_back(now, std::move(k));
    return true;
  }

  // Holds weak pointers, so tracking does not keep a finished connection alive; expired entries
  // are cleared out on each new one.
  void Track(const net::NetConnPtr& c) {
    std::lock_guard lk(mu);
    std::erase_if(underlays, [](const auto& w) { return w.expired(); });
    underlays.push_back(c);
  }

  void CloseAll() {
    std::vector<std::weak_ptr<net::NetConn>> all;
    {
      // The list is taken out under the lock and closed after it is released, so no Close runs
      // while `mu` is held.
      std::lock_guard lk(mu);
      all.swap(underlays);
    }
    for (auto& w : all) {
      if (auto c = w.lock()) c->Close();
    }
  }
};

namespace {

Task<Result<Accepted>> Handshake(std::shared_ptr<Server::State> state, net::NetConnPtr underlay) {
  auto reader = std::make_shared<SegmentReader>(state->keys);
  auto first = co_await ReadSegment(*underlay, *reader);
  if (!first) co_return Fail(first.error());
  if (first->type != SegmentType::kOpenSessionRequest) co_return Fail(Error::New("mieru: session not opened"));
  const std::uint32_t now = NowMinutes();
  // Subtracts the smaller from the larger, since an unsigned difference would wrap for a client
  // ahead of the server. At minute 100, stamps from 98 to 102 pass.
  const std::uint32_t skew = now > first->timestamp ? now - first->timestamp : first->timestamp - now;
  if (skew > kClockSkewMinutes) co_return Fail(Error::New("mieru: stale first segment"));
  // Comes after the key and clock checks, so only nonces from a known user with a fresh stamp take
  // up room in the window.
  if (!state->Remember(reader->FirstNonce(), now)) co_return Fail(Error::New("mieru: replayed first segment"));
  // Set by now, because a segment only comes out once some key has opened it. The index fits both
  // keys and names, which StoreConfig fills in step.
  const size_t user = *reader->KeyIndex();
  auto stream =
      std::make_shared<Stream>(underlay, first->session_id, SegmentWriter(state->keys[user]), std::move(reader));
  const Segment open{SegmentType::kOpenSessionResponse, first->session_id, now, 0, {}};
  // The answer goes out before the request is read, so a client that waits for it is not left
  // hanging.
  if (Error e = co_await stream->WriteSegments(std::span(&open, 1), {})) co_return Fail(e);
  std::byte head[3];
  if (Error e = co_await net::ReadFull(*stream, head)) co_return Fail(e);
  const auto command = static_cast<std::uint8_t>(head[1]);
  if (head[0] != std::byte{5} || command < socks5::kCmdConnect || command > socks5::kCmdUDPAssociate) {
    co_return Fail(Error::New("mieru: bad request"));
  }
  auto target = co_await socks5::ReadAddr(*stream);
  if (!target) co_return Fail(target.error());
  co_return Accepted{stream, Request{command, std::move(*target), state->names[user]}};
}

Task<void> Serve(std::shared_ptr<Server::State> state, net::NetConnPtr underlay) {
  state->Track(underlay);
  // One deadline covers the whole handshake, so a client that stalls at any step is dropped after
  // ten seconds. It is lifted below, before the stream is handed on.
  underlay->SetDeadline(RuntimeNow() + kRequestTimeout);
  auto accepted = co_await Handshake(state, underlay);
  if (!accepted) {
    // A wrong user, a replay or a broken request: closed without an answer.
    underlay->Close();
    co_return;
  }
  underlay->SetDeadline(kNoDeadline);
  const bool queued = co_await state->accepted.Send(std::move(*accepted));
  // The channel was closed by Stop, so nobody will take this connection.
  if (!queued) underlay->Close();
}

}  // namespace

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { Stop(); }

Error Server::StoreConfig(ServerConfig config) {
  if (config.port_bindings.empty()) return Error::New("no port binding");
  if (config.users.empty()) return Error::New("no user");
  if (!config.stream_listener_factory) return Error::New("no listener factory");
  for (const auto& b : config.port_bindings) {
    // UDP passes here, but Start refuses it.
    if (b.protocol != "TCP" && b.protocol != "UDP") return Errorf("unknown transport protocol %s", b.protocol);
    if (b.port == 0) {
      auto range = BeginAndEndPort(b.port_range);
      if (!range || range->first < 1 || range->second > 65535 || range->first > range->second) {
        return Errorf("invalid port range %s", b.port_range);
      }
    } else if (b.port < 1 || b.port > 65535) {
      return Errorf("invalid port %d", b.port);
    }
  }
  // Filled only after every binding has passed, so a refused config leaves the former keys and
  // config in place.
  state_->keys.clear();
  state_->names.clear();
  for (const auto& u : config.users) {
    state_->keys.push_back(DeriveKey(u.name, u.password));
    state_->names.push_back(u.name);
  }
  config_ = std::move(config);
  return Error();
}

Error Server::Start() {
  if (running_) return Error();
  if (stopped_) return Error::New("server stopped");
  if (!config_.stream_listener_factory) return Error::New("no server config");
  const std::string host = config_.listen_host.empty() ? "0.0.0.0" : config_.listen_host;
  // An IPv6 host needs brackets before the port: "::1" becomes "[::1]:".
  const std::string prefix = host.find(':') != std::string::npos ? "[" + host + "]:" : host + ":";
  for (const auto& b : config_.port_bindings) {
    if (b.protocol != "TCP") {
      Stop();
      return Errorf("transport protocol %s is not supported", b.protocol);
    }
    // A single port is treated as a range of one. StoreConfig has already checked the range text,
    // so `range` holds a value here.
    auto range = b.port != 0 ? std::optional(std::pair{b.port, b.port}) : BeginAndEndPort(b.port_range);
    for (int port = range->first; port <= range->second; ++port) {
      common::socket::SpreadListener::Serve serve = [state = state_](std::shared_ptr<common::socket::TcpConn> c) {
        return Serve(state, std::move(c));
      };
      auto l = config_.stream_listener_factory("tcp", prefix + std::to_string(port), std::move(serve));
      if (!l) {
        // Closes the listeners opened so far. As running_ is still false, stopped_ stays unset and
        // Start may be tried again.
        Stop();
        return l.error();
      }
      listeners_.push_back(std::move(*l));
    }
  }
  running_ = true;
  return Error();
}

Error Server::Stop() {
  Error last;
  // Listeners close first to end the intake, then the channel, then the open connections. The
  // exchange lets the later steps run once, so a second call, as from the destructor, does nothing
  // more.
  for (auto& l : listeners_) {
    if (Error e = l->Close()) last = e;
  }
  listeners_.clear();
  if (running_.exchange(false)) {
    stopped_ = true;
    state_->accepted.Close();
    state_->CloseAll();
  }
  return last;
}

Task<Result<Accepted>> Server::Accept() {
  auto next = co_await state_->accepted.Recv();
  if (!next) co_return Fail(errors::Closed());
  co_return std::move(*next);
}

std::vector<std::string> Server::Addresses() const {
  std::vector<std::string> out;
  // One entry for each open port, so a range of three ports gives three; empty after Stop.
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  return out;
}

}  // namespace harlix::transport::mieru

#pragma GCC diagnostic pop
