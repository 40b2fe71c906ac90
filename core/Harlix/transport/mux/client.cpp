/*
 * Spreads streams over a pool of multiplexed sessions. OpenStream asks Choose for a session, which
 * reuses one from sessions_ or has OpenSession dial, send the session request, add padding and run
 * the bandwidth exchange. The stream request is written at once, while the far end's answer waits
 * for the first read through the early connection. mu_ guards sessions_ for short steps without
 * suspension; choose_mu_ is held over a whole choice, including a dial, and is taken before mu_.
 */
#include "Harlix/transport/mux/client.h"

#include <array>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/early_conn.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"

namespace harlix::transport::mux {
namespace {

constexpr auto kSessionDialLimit = std::chrono::seconds(5);

}  // namespace

Client::Client(ClientOptions options) : opt_(std::move(options)) {}

Client::~Client() { Reset(); }

void Client::Reset() {
  std::vector<ClientSessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and closed outside it, so these Close calls run without mu_.
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close();
}

size_t Client::Sessions() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Task<Result<std::uint64_t>> BrutalExchange(net::NetConn& stream, std::uint64_t receive_bps) {
  std::vector<std::byte> req =
      EncodeStreamRequest({false, false, net::SocketAddr("tcp", std::string(kBrutalMarkerHost), kBrutalMarkerPort)});
  // High byte first: 3000 is 0x0BB8, so the eight bytes are six zeros, 0x0B and 0xB8. They go out
  // with the request, before the answer is read.
  for (int i = 7; i >= 0; --i) req.push_back(static_cast<std::byte>(receive_bps >> (8 * i)));
  if (Error e = co_await net::WriteAll(stream, req)) co_return Fail(e);
  if (Error e = co_await ReadStreamAnswer(stream)) co_return Fail(e);
  std::array<std::byte, 8> rate{};
  if (Error e = co_await net::ReadFull(stream, rate)) co_return Fail(e);
  std::uint64_t v = 0;
  for (std::byte b : rate) v = v << 8 | std::to_integer<std::uint64_t>(b);
  co_return v;
}

Task<Result<ClientSessionPtr>> Client::OpenSession(ContextPtr ctx) {
  auto [dial_ctx, cancel] = Context::WithTimeout(ctx, kSessionDialLimit);
  auto conn = co_await opt_.dial(dial_ctx);
  // Ends the limit here, so the 5 s cover the dial alone and not the steps below.
  cancel();
  if (!conn.has_value()) co_return Fail(conn.error());
  net::NetConnPtr c = std::move(*conn);
  const std::vector<std::byte> head = EncodeSessionRequest(SessionRequest{opt_.protocol, opt_.padding});
  if (Error e = co_await net::WriteAll(*c, head)) {
    c->Close();
    co_return Fail(e);
  }
  // Wrapped after the head has gone out, so the head itself is not padded.
  if (opt_.padding) c = std::make_shared<PaddingConn>(std::move(c));
  auto session = co_await NewClientSession(opt_.protocol, std::move(c));
  if (!session.has_value()) co_return Fail(session.error());
  if (opt_.brutal.enabled) {
    auto stream = co_await (*session)->OpenStream();
    Error failed;
    if (!stream.has_value()) {
      failed = stream.error();
    } else {
      auto rate = co_await BrutalExchange(**stream, opt_.brutal.receive_bps);
      (*stream)->Close();
      if (!rate.has_value()) failed = rate.error();
    }
    // A failed exchange costs the whole session, not just its stream: the caller gets an error and
    // nothing joins the pool.
    if (failed) {
      (*session)->Close();
      co_return Fail(Errorf("brutal exchange: %w", failed));
    }
    // The session's socket lies beneath the wrapped proxy's own layers, out
    // of reach for a congestion control of its own.
    log::Debugln("failed to enable TCP Brutal at client: %s", "TCP Brutal is only supported on Linux");
  }
  co_return std::move(*session);
}

Task<Result<ClientSessionPtr>> Client::Choose(ContextPtr ctx) {
  // Held until the new session is in sessions_. Without it, several callers at once could each
  // find no room and each dial a session.
  auto guard = co_await choose_mu_.Lock();
  ClientSessionPtr taken;
  {
    std::lock_guard lk(mu_);
    std::erase_if(sessions_, [](const ClientSessionPtr& s) {
      if (!s->IsClosed()) return false;
      s->Close();
      return true;
    });
    if (opt_.brutal.enabled) {
      // With brutal on, one session carries all streams and the stream limits do not count.
      if (!sessions_.empty()) co_return sessions_.front();
    } else {
      size_t fewest = 0;
      for (auto& s : sessions_) {
        if (!s->CanTakeNewRequest()) continue;
        const size_t n = s->NumStreams();
        if (!taken || n < fewest) {
          taken = s;
          fewest = n;
        }
      }
      if (taken) {
        // An idle session is reused whatever the limits say.
        if (fewest == 0) co_return taken;
        if (opt_.max_connections > 0) {
          // With max_connections 2 and min_streams 4, a lone session with 3 streams is reused,
          // with 4 a second one is opened, and after that the less busy of the two is taken.
          const bool more =
              static_cast<int>(sessions_.size()) < opt_.max_connections && static_cast<int>(fewest) >= opt_.min_streams;
          if (!more) co_return taken;
        } else if (opt_.max_streams > 0 && static_cast<int>(fewest) < opt_.max_streams) {
          // max_streams counts only when max_connections is 0. With 4, a session holding 3 streams
          // takes one more and one holding 4 leads to a new session; with both limits 0, a busy
          // session is not reused.
          co_return taken;
        }
      }
    }
  }
  // mu_ is released by now, as a std::mutex must not be held across a suspension.
  auto opened = co_await OpenSession(ctx);
  if (!opened.has_value()) co_return Fail(opened.error());
  std::lock_guard lk(mu_);
  sessions_.push_back(*opened);
  co_return std::move(*opened);
}

namespace {

// Reads a stream's answer. A multiplex server always answers; a peer that
// ends the stream or the whole session unanswered does not serve
// multiplexed sessions (a server without one, such as v2ray's). Every
// stream then fails the same way, so this says it above the debug level.
Task<Error> CheckAnswer(net::NetConnPtr s, ClientSessionPtr session) {
  Error e = co_await ReadStreamAnswer(*s);
  if (e && (e.Is(ErrorKind::kEOF) || e.Is(ErrorKind::kReset) || (e.Is(ErrorKind::kClosed) && session->IsClosed()))) {
    log::Warnln("mux: %s ended the stream without an answer; does the server accept multiplexing? (%s)",
                s->RemoteAddr().String(), e.Text());
  }
  co_return e;
}

}  // namespace

Task<Result<net::NetConnPtr>> Client::OpenStream(ContextPtr ctx, StreamRequest request) {
  Error last;
  // A second try goes through Choose again, which drops closed sessions. A refusal in the answer
  // is not retried, as it is read after this returns.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await Choose(ctx);
    if (!session.has_value()) {
      last = session.error();
      continue;
    }
    auto stream = co_await (*session)->OpenStream();
    if (!stream.has_value()) {
      last = stream.error();
      continue;
    }
    const std::vector<std::byte> head = EncodeStreamRequest(request);
    if (Error e = co_await net::WriteAll(**stream, head)) {
      (*stream)->Close();
      last = e;
      continue;
    }
    net::NetConnPtr s = std::move(*stream);
    // The lambda is no coroutine: it passes copies to CheckAnswer, whose frame then keeps stream
    // and session alive by itself.
    auto answer = [s, session = *session]() -> Task<Error> { return CheckAnswer(s, session); };
    co_return net::NetConnPtr(net::NewEarlyConn(s, std::move(answer)));
  }
  co_return Fail(last);
}

Task<Result<net::NetConnPtr>> Client::DialContext(ContextPtr ctx, net::SocketAddr destination) {
  return OpenStream(std::move(ctx), StreamRequest{false, false, std::move(destination)});
}

Task<Result<net::packet::EnhancePacketConnPtr>> Client::ListenPacket(ContextPtr ctx, net::SocketAddr destination) {
  StreamRequest request{true, true, std::move(destination)};
  auto stream = co_await OpenStream(std::move(ctx), std::move(request));
  if (!stream.has_value()) co_return Fail(stream.error());
  co_return std::make_shared<shadowsocks::uot::Conn>(std::move(*stream), std::nullopt, /*client=*/true);
}

}  // namespace harlix::transport::mux
