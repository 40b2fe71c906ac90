/*
 * Serves DNS over QUIC streams or HTTP/3 requests by relaying each query to a plain UDP
 * nameserver, with faults that can be switched on while it runs. Start opens the QUIC listener and
 * hands it either to the accept loop, which spawns a task per connection and per stream, or to the
 * HTTP/3 server with a handler. Both paths count what they receive and read the current behaviour
 * for each query through state shared with the server object. Closing the listener stops new
 * connections.
 */
#include "tests/dns_e2e/quic_dns_servers.h"

#include <chrono>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/base64.h"

namespace harlix::dnsquictest {

namespace {

namespace quic = transport::quic;
namespace h3 = transport::h3;
using namespace std::chrono_literals;

// Uses a new socket on its own port for every query, so concurrent queries cannot receive each
// other's replies. The deadline turns a silent upstream into an error after three seconds, and the
// buffer holds the largest possible UDP payload.
Task<Result<std::vector<std::byte>>> Forward(net::SocketAddr upstream, std::vector<std::byte> query) {
  auto u = common::socket::ListenUdp(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  if (!u) co_return Fail(u.error());
  (void)(*u)->SetReadDeadline(RuntimeNow() + 3s);
  auto sent = co_await (*u)->WriteTo(query, upstream);
  if (!sent) co_return Fail(sent.error());
  std::vector<std::byte> buf(65535);
  auto got = co_await (*u)->ReadFrom(buf);
  (void)(*u)->Close();
  if (!got) co_return Fail(got.error());
  buf.resize(got->first);
  co_return buf;
}

// Anything shorter than the 12-byte DNS header is rejected too, so a truncated message counts as
// bad.
bool IdIsZero(std::span<const std::byte> msg) {
  return msg.size() >= 12 && msg[0] == std::byte{0} && msg[1] == std::byte{0};
}

}  // namespace

// Tasks hold this by shared pointer, and it shares the counters and the behaviour with the server
// object. They can therefore outlive that object, and a change made by set_behaviour reaches
// connections that are already open.
struct QuicDnsServer::Shared {
  net::SocketAddr upstream;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<std::atomic<Behaviour>> behaviour;
};

// Unrecognised names, the empty one included, give normal answers.
Behaviour ParseBehaviour(const std::string& name) {
  if (name == "silent") return Behaviour::kSilent;
  if (name == "cut") return Behaviour::kCut;
  if (name == "close") return Behaviour::kCloseAfterAnswer;
  if (name == "404") return Behaviour::kNotFound;
  return Behaviour::kAnswer;
}

namespace {

using Shared = QuicDnsServer::Shared;

Task<void> DoQStream(std::shared_ptr<Shared> sh, quic::ConnectionPtr c, quic::StreamPtr s) {
  std::vector<std::byte> in, buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    // The end of the stream marks a complete query. Any other error abandons the stream before it
    // is counted.
    if (!n) {
      if (!n.error().Is(errors::EndOfStream())) co_return;
      break;
    }
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (in.size() > 70000) co_return;
  }
  ++sh->stats->queries;
  // The two-byte big-endian prefix must equal the bytes that follow: a 29-byte query arrives as 31
  // bytes starting 00 1D. A mismatch is only counted and does not stop the handling.
  const bool framed =
      in.size() >= 2 && ((std::to_integer<size_t>(in[0]) << 8) | std::to_integer<size_t>(in[1])) == in.size() - 2;
  if (!framed || !IdIsZero(std::span(in).subspan(2))) ++sh->stats->bad_queries;
  const Behaviour b = sh->behaviour->load();
  // Waiting for the connection to end keeps the stream open, so the client sees silence and not a
  // closed stream.
  if (b == Behaviour::kSilent) {
    (void)co_await c->Done();
    co_return;
  }
  auto answer = co_await Forward(sh->upstream, std::vector<std::byte>(in.begin() + 2, in.end()));
  if (!answer) {
    s->CancelWrite(1);
    co_return;
  }
  std::vector<std::byte> out{static_cast<std::byte>(answer->size() >> 8), static_cast<std::byte>(answer->size())};
  out.insert(out.end(), answer->begin(), answer->end());
  // The prefix keeps the full length: for a 100-byte answer it says 100, but only 50 bytes follow
  // it.
  if (b == Behaviour::kCut) out.resize(2 + answer->size() / 2);
  (void)co_await s->Write(out);
  (void)s->CloseWrite();
  if (b == Behaviour::kCloseAfterAnswer) {
    // Gives the written answer time to leave before the connection is torn down.
    co_await Sleep(100ms);
    (void)c->CloseWithError(0, "");
  }
}

Task<void> DoQConn(std::shared_ptr<Shared> sh, quic::ConnectionPtr c) {
  // Counted only on this path, so the number stays 0 in HTTP/3 mode.
  ++sh->stats->connections;
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    harlix::testing::Spawn(DoQStream(sh, c, *s), "doq test stream");
  }
}

Task<void> DoQAccept(std::shared_ptr<Shared> sh, std::shared_ptr<quic::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    harlix::testing::Spawn(DoQConn(sh, *c), "doq test conn");
  }
}

Task<h3::Response> DoH3Answer(std::shared_ptr<Shared> sh, h3::Request req) {
  ++sh->stats->queries;
  // Only a `dns` parameter placed first in the query string is found; the offset 5 below is the
  // length of this marker.
  const size_t at = req.path.find("?dns=");
  std::optional<std::vector<std::byte>> query;
  if (at != std::string::npos) query = transport::vmess::DecodeBase64RawURL(req.path.substr(at + 5));
  if (!query || !IdIsZero(*query) || req.method != "GET" ||
      h3::HeaderValue(req.headers, "accept") != "application/dns-message") {
    ++sh->stats->bad_queries;
    co_return h3::Response{400, {}, {}};
  }
  switch (sh->behaviour->load()) {
    case Behaviour::kSilent:
      co_await Sleep(20s);
      co_return h3::Response{504, {}, {}};
    case Behaviour::kNotFound:
      co_return h3::Response{404, {}, {}};
    case Behaviour::kCut:
      // 70000 bytes is more than the 65535 a DNS message can hold.
      co_return h3::Response{200, {}, std::vector<std::byte>(70000, std::byte{'x'})};
    default:
      break;
  }
  auto answer = co_await Forward(sh->upstream, std::move(*query));
  if (!answer) co_return h3::Response{502, {}, {}};
  co_return h3::Response{200, {{"content-type", "application/dns-message"}}, std::move(*answer)};
}

}  // namespace

Result<std::shared_ptr<QuicDnsServer>> QuicDnsServer::Start(net::NetPacketConnPtr udp, const std::string& cert,
                                                            const std::string& key, bool doh3, net::SocketAddr upstream,
                                                            Behaviour behaviour) {
  auto s = std::make_shared<QuicDnsServer>();
  // Read before `udp` is moved into the listener.
  s->port_ = udp->LocalAddr().Port();
  s->stats_ = std::make_shared<Stats>();
  s->behaviour_ = std::make_shared<std::atomic<Behaviour>>(behaviour);
  auto l = quic::Listen(std::move(udp), quic::ServerTls{cert, key, {doh3 ? "h3" : "doq"}}, quic::Config{});
  if (!l) return Fail(l.error());
  s->listener_ = *l;
  auto sh = std::make_shared<Shared>(Shared{std::move(upstream), s->stats_, s->behaviour_});
  if (doh3) {
    s->h3_ = std::make_unique<h3::Server>(
        *l, [sh](h3::Request req) -> Task<h3::Response> { return DoH3Answer(sh, std::move(req)); });
    s->h3_->Start();
  } else {
    harlix::testing::Spawn(DoQAccept(sh, *l), "doq test accept");
  }
  return s;
}

QuicDnsServer::~QuicDnsServer() { Close(); }

void QuicDnsServer::Close() {
  // The pointer is null when listening failed, because the half-built object is still destroyed.
  if (listener_) (void)listener_->Close();
}

}  // namespace harlix::dnsquictest
