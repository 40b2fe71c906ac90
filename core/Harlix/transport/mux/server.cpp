/*
 * Serves one multiplexed connection from its session request to the end of its last stream.
 * ServeConn reads the request, adds the padding layer if the client asked for it, and gives
 * ServeSession a callback that runs ServeStream for each stream. ServeStream reads the stream's
 * request under a deadline and then takes one of three ways: the bandwidth exchange, a datagram
 * flow, or a TCP stream whose answer is held back until the outcome is known.
 */
#include "Harlix/transport/mux/server.h"

#include <array>
#include <atomic>
#include <cstring>

#include "Harlix/common/net/deadline/conn.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"

namespace harlix::transport::mux {
namespace {

namespace uot = shadowsocks::uot;

// The listeners' deadline for a connection's first handshake.
constexpr Duration kStreamRequestTimeout = std::chrono::seconds(10);

Task<Error> Send(net::NetConn& c, Error answer) {
  const std::vector<std::byte> bytes = EncodeStreamAnswer(answer);
  co_return co_await net::WriteAll(c, bytes);
}
Task<Error> Succeed(net::NetConn& c) { return Send(c, Error()); }
Task<void> Refuse(net::NetConn& c) {
  Error refusal = Error::New("destination closed before answering");
  (void)co_await Send(c, std::move(refusal));
}

// The answer of a stream: success once the destination is connected, an
// error when the stream closes before that.
std::shared_ptr<net::LateAnswerConn> Answering(net::NetConnPtr stream) {
  // The callbacks hold a raw pointer and do not keep the stream alive themselves.
  auto success = [raw = stream.get()]() -> Task<Error> { return Succeed(*raw); };
  auto failure = [raw = stream.get()]() -> Task<void> { return Refuse(*raw); };
  return std::make_shared<net::LateAnswerConn>(stream, std::move(success), std::move(failure));
}

Task<void> ServeBrutal(net::NetConnPtr stream, BrutalSettings brutal) {
  std::array<std::byte, 8> rate{};
  if (Error e = co_await net::ReadFull(*stream, rate)) {
    stream->Close();
    co_return;
  }
  if (!brutal.enabled) {
    Error refusal = Error::New("brutal is not enabled by the server");
    (void)co_await Send(*stream, std::move(refusal));
    stream->Close();
    co_return;
  }
  std::vector<std::byte> out = EncodeStreamAnswer(Error());
  // The rate follows the one-byte status, most significant byte first: 1000000 ends in 0F 42 40
  // after five zero bytes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>(brutal.receive_bps >> (8 * i)));
  (void)co_await net::WriteAll(*stream, out);
  log::Debugln("failed to enable TCP Brutal at server: %s", "the session's socket lies beneath the inbound's layers");
  stream->Close();
}

Task<void> ServeStream(net::NetConnPtr stream, std::shared_ptr<const ServerHandlers> handlers, BrutalSettings brutal) {
  // A stream's request has as long as a connection's first handshake: a
  // stream opened and left silent must not hold its place for good.
  const TimePoint deadline = RuntimeNow() + kStreamRequestTimeout;
  if (stream->SetReadDeadline(deadline)) {
    // Streams without read deadlines of their own (HTTP/2) get the emulation.
    stream = net::deadline::NewDeadlineConn(std::move(stream));
    (void)stream->SetReadDeadline(deadline);
  }
  // The deadline covers the whole request and is lifted right after, or it would later cut off the
  // handler's own reads.
  auto req = co_await ReadStreamRequest(*stream);
  (void)stream->SetReadDeadline(kNoDeadline);
  if (!req.has_value()) {
    log::Debugln("mux: %s", req.error().Text());
    stream->Close();
    co_return;
  }
  // Tested before the UDP flag, so the host name alone selects the exchange and neither handler
  // sees such a stream.
  if (req->destination.Host() == kBrutalMarkerHost) {
    co_await ServeBrutal(std::move(stream), brutal);
    co_return;
  }
  if (req->udp) {
    // A datagram flow is answered at once, before the handler runs.
    if (Error e = co_await Succeed(*stream)) {
      stream->Close();
      co_return;
    }
    // Stays empty when packets carry their own addresses; otherwise it fixes the request's
    // destination for the flow.
    std::optional<uot::Request> connected;
    if (!req->packet_addr) connected = uot::Request{true, req->destination};
    auto flow = std::make_shared<uot::Conn>(std::move(stream), std::move(connected), /*client=*/false);
    co_await handlers->packet(std::move(flow), req->destination);
    co_return;
  }
  auto answering = Answering(std::move(stream));
  co_await handlers->stream(answering, req->destination);
  // The stream keeps its place among the session's served streams until this returns, not just
  // until the handler does.
  co_await answering->Settled();
}

}  // namespace

// `options` is a reference still read after the first suspension, so the caller must keep it alive
// while the session request is being read.
Task<Error> ServeConn(net::NetConnPtr conn, const ServerOptions& options, ServerHandlers handlers) {
  auto req = co_await ReadSessionRequest(*conn);
  if (!req.has_value()) {
    conn->Close();
    co_return req.error();
  }
  // Padding is only enforced one way: a client that pads without being required to is accepted.
  if (options.padding && !req->padding) {
    conn->Close();
    co_return Error::New("mux: padding is required", ErrorKind::kInvalid);
  }
  // Must follow ReadSessionRequest, because the request itself travels unpadded.
  if (req->padding) conn = std::make_shared<PaddingConn>(std::move(conn));
  auto shared = std::make_shared<const ServerHandlers>(std::move(handlers));
  const BrutalSettings brutal = options.brutal;
  StreamHandler each = [shared, brutal](net::NetConnPtr stream) {
    // The captures are passed as arguments, so each coroutine owns its copies and does not depend
    // on the lambda staying alive.
    return ServeStream(std::move(stream), shared, brutal);
  };
  co_return co_await ServeSession(req->protocol, std::move(conn), std::move(each));
}

}  // namespace harlix::transport::mux
