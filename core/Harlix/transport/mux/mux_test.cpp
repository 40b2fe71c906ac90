// Multiplexed sessions on the wire and end to end in memory: the request
// bytes, yamux's frames, streams and datagram flows through each
// multiplexer with and without padding, an unread stream beside a busy one,
// and how many sessions the stream limits open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/mux/client.h"
#include "Harlix/transport/mux/server.h"
#include "Harlix/transport/mux/yamux.h"

namespace harlix::transport::mux {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// Spells out wire bytes as ints; values are expected in 0 to 255, as the cast keeps just the low
// eight bits.
std::vector<std::byte> V(std::initializer_list<int> b) {
  std::vector<std::byte> out;
  for (int v : b) out.push_back(static_cast<std::byte>(v));
  return out;
}
std::vector<std::byte> V(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}
std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(MuxWire, Requests) {
  // First byte 0 without padding and 1 with it, then the protocol number (smux 0, yamux 1, h2mux
  // 2); the third byte, the padding flag, is there only in the form starting with 1.
  EXPECT_EQ(EncodeSessionRequest({Protocol::kSmux, false}), V({0, 0}));
  EXPECT_EQ(EncodeSessionRequest({Protocol::kYamux, true}), V({1, 1, 1}));
  EXPECT_EQ(EncodeSessionRequest({Protocol::kH2Mux, false}), V({0, 2}));
  // Two flag bytes, address type 1 for IPv4, the address, and the port high byte first.
  EXPECT_EQ(EncodeStreamRequest({false, false, net::SocketAddr("tcp", *netip::AddrPort::Parse("1.2.3.4:80"))}),
            V({0, 0, 1, 1, 2, 3, 4, 0, 80}));
  // Both flags set give 3. Address type 3 is a name, preceded by its length, 11 for example.org.
  EXPECT_EQ(EncodeStreamRequest({true, true, net::SocketAddr("udp", "example.org", 53)}),
            Cat(Cat(V({0, 3, 3, 11}), V("example.org")), V({0, 53})));
  // Success is the single byte 0; a failure is 1, the length of the text (8 for "no route") and
  // the text.
  EXPECT_EQ(EncodeStreamAnswer(Error()), V({0}));
  EXPECT_EQ(EncodeStreamAnswer(Error::New("no route")), Cat(V({1, 8}), V("no route")));
}

TEST(MuxWire, ProtocolNames) {
  struct Case {
    std::string name;
    std::optional<Protocol> want;
  };
  // An empty name selects h2mux, the same default as in ClientOptions.
  for (const Case& c : std::vector<Case>{{"", Protocol::kH2Mux},
                                         {"h2mux", Protocol::kH2Mux},
                                         {"smux", Protocol::kSmux},
                                         {"yamux", Protocol::kYamux},
                                         {"quic", std::nullopt}}) {
    auto p = ParseProtocol(c.name);
    if (c.want) {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(*p, *c.want);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Text(), "unknown protocol: " + c.name);
    }
  }
}

Task<std::vector<std::byte>> ReadN(net::NetConnPtr c, size_t n) {
  std::vector<std::byte> out(n);
  if (Error e = co_await net::ReadFull(*c, out)) co_return std::vector<std::byte>{};
  co_return out;
}

Task<std::vector<std::byte>> ParseBack(std::vector<std::byte> wire) {
  auto [a, b] = net::deadline::Pipe();
  auto parse = [](net::NetConnPtr c) -> Task<std::vector<std::byte>> {
    auto req = co_await ReadStreamRequest(*c);
    if (!req.has_value()) co_return std::vector<std::byte>{};
    co_return EncodeStreamRequest(*req);
  };
  // The reader is started before the write, because a write into an unbuffered pipe waits for its
  // reader.
  auto reader = harlix::testing::Start(parse(b));
  (void)co_await net::WriteAll(*a, wire);
  auto got = co_await reader->Recv();
  if (!got) co_return std::vector<std::byte>();
  co_return std::move(*got);
}

TEST(MuxWire, StreamRequestsReadBack) {
  // The third request has flag 1 alone and address type 4, IPv6: the loopback address with port 1
  // * 256 + 187 = 443.
  for (const auto& wire : {V({0, 0, 1, 1, 2, 3, 4, 0, 80}), Cat(Cat(V({0, 3, 3, 11}), V("example.org")), V({0, 53})),
                           V({0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})}) {
    EXPECT_EQ(RunTask(ParseBack(wire)), wire);
  }
}

Task<std::vector<std::byte>> YamuxOpenAndWrite() {
  auto [a, b] = net::deadline::Pipe();
  auto session = YamuxSession::New(a, /*client=*/true);
  // Frame headers are 12 bytes. This read is started before OpenStream, so that the window update
  // finds a reader at the pipe's other end.
  auto header = harlix::testing::Start(ReadN(b, 12));
  auto stream = co_await session->OpenStream();
  auto first = co_await header->Recv();
  auto data = harlix::testing::Start(ReadN(b, 14));
  (void)co_await (*stream)->Write(V("hi"));
  auto second = co_await data->Recv();
  session->Close();
  co_return Cat(*first, *second);
}

// Header layout: version, type (0 data, 1 window update), two flag bytes with SYN as 1, a
// four-byte stream id and a four-byte length, which is 2 for the data frame.
TEST(MuxWire, YamuxFrames) {
  // A window update with SYN opens stream 1; the data frame follows.
  EXPECT_EQ(RunTask(YamuxOpenAndWrite()),
            Cat(V({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}), V("hi")));
}

Task<std::string> PadRoundTrip() {
  auto [a, b] = net::deadline::Pipe();
  auto w = std::make_shared<PaddingConn>(a);
  auto r = std::make_shared<PaddingConn>(b);
  std::string want;
  // Goes four writes past kPaddedFrames, so frames on both sides of that count are covered. The
  // bytes are compared as one run; where one chunk ends is not checked.
  for (int i = 0; i < kPaddedFrames + 4; ++i) want += "chunk" + std::to_string(i) + ";";
  auto reader = harlix::testing::Start(ReadN(r, want.size()));
  for (int i = 0; i < kPaddedFrames + 4; ++i) {
    (void)co_await w->Write(V("chunk" + std::to_string(i) + ";"));
  }
  co_return S(*co_await reader->Recv());
}

TEST(MuxWire, PaddingRoundTrip) {
  std::string want;
  for (int i = 0; i < kPaddedFrames + 4; ++i) want += "chunk" + std::to_string(i) + ";";
  EXPECT_EQ(RunTask(PadRoundTrip()), want);
}

// A server in memory: streams to "echo" echo, streams to "flood" get 4 MiB,
// streams to "refuse" are closed unanswered; datagrams are echoed to their
// sender with the destination they named.
struct Fixture {
  // Copied for each connection in Connect, so changes count only for sessions dialed afterwards.
  ServerOptions server;
  // Counts completed dials, that is, sessions opened and not sessions still open.
  std::atomic<int> sessions{0};

  static Task<void> Echo(net::NetConnPtr c) {
    std::vector<std::byte> buf(16384);
    while (true) {
      auto n = co_await c->Read(buf);
      if (!n.has_value()) break;
      if (Error e = co_await net::WriteAll(*c, std::span(buf).first(*n))) break;
    }
    c->Close();
  }
  static Task<void> Flood(net::NetConnPtr c) {
    std::vector<std::byte> chunk(65536, std::byte{'x'});
    // 64 chunks of 65536 bytes make 4 MiB; a failed write, as when the client closes the stream,
    // ends it early.
    for (int i = 0; i < 64; ++i) {
      if (Error e = co_await net::WriteAll(*c, chunk)) break;
    }
    c->Close();
  }
  static Task<void> OnStream(net::NetConnPtr c, net::SocketAddr dest) {
    // The host name alone picks the behaviour; the port is ignored.
    if (dest.Host() == "echo")
      co_await Echo(std::move(c));
    else if (dest.Host() == "flood")
      co_await Flood(std::move(c));
    else
      c->Close();
  }
  static Task<void> OnPacket(net::packet::EnhancePacketConnPtr pc, net::SocketAddr) {
    std::vector<std::byte> buf(2048);
    while (true) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r.has_value()) break;
      // r->second is the address the client named for this packet, so the answer appears to come
      // from there.
      if (!(co_await pc->WriteTo(std::span(buf).first(r->first), r->second)).has_value()) break;
    }
    pc->Close();
  }

  // A loopback TCP connection whose far end runs the server: buffered both
  // ways as a session's connection is, unlike an in-memory pipe.
  static Task<Result<net::NetConnPtr>> Connect(ContextPtr ctx, Fixture* f) {
    auto l = common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!l.has_value()) co_return Fail(l.error());
    // Accept runs in its own task, as this coroutine goes on to dial the same listener.
    auto accepted = harlix::testing::Start((*l)->Accept());
    auto c = co_await common::socket::DialTcp(ctx, (*l)->Addr().AddrPort());
    auto far = co_await accepted->Recv();
    (*l)->Close();
    if (!c.has_value() || !far || !far->has_value()) co_return Fail(Error::New("loopback dial failed"));
    ++f->sessions;
    // Serve takes the options by value and runs on after this returns, so it holds no reference to
    // the fixture.
    harlix::testing::Spawn(Serve(**far, f->server));
    co_return net::NetConnPtr(*c);
  }
  static Task<void> Serve(net::NetConnPtr c, ServerOptions opt) {
    ServerHandlers handlers{&OnStream, &OnPacket};
    (void)co_await ServeConn(std::move(c), opt, std::move(handlers));
  }

  ClientOptions Client(Protocol p, bool padding) {
    ClientOptions o;
    o.protocol = p;
    o.padding = padding;
    // Captures the fixture by pointer, so the fixture must outlive the client; the tests declare
    // it first.
    o.dial = [this](ContextPtr ctx) { return Connect(ctx, this); };
    return o;
  }
};

// What each step of RoundTripThrough saw; an empty string means the step failed or was not
// reached.
struct RoundTrip {
  std::string echoed;
  std::string refused;
  std::string datagram;
  std::string datagram_from;
  std::string beside_unread;
};

Task<RoundTrip> RoundTripThrough(Client& client) {
  RoundTrip out;
  auto ctx = Context::Background();
  auto echo = co_await client.DialContext(ctx, net::SocketAddr("tcp", "echo", 7));
  if (!echo.has_value()) co_return out;
  (void)co_await net::WriteAll(**echo, V("hello"));
  out.echoed = S(co_await ReadN(*echo, 5));
  (*echo)->Close();

  // The dial succeeds even here, since the answer is read with the first Read; the refusal shows
  // up there.
  auto refuse = co_await client.DialContext(ctx, net::SocketAddr("tcp", "refuse", 7));
  std::array<std::byte, 4> buf{};
  auto r = co_await (*refuse)->Read(buf);
  out.refused = r.has_value() ? "read" : r.error().Text();

  auto pc = co_await client.ListenPacket(ctx, net::SocketAddr("udp", *netip::AddrPort::Parse("127.0.0.1:53")));
  const net::SocketAddr to("udp", *netip::AddrPort::Parse("10.0.0.1:5353"));
  (void)co_await (*pc)->WriteTo(V("ping"), to);
  std::array<std::byte, 64> d{};
  auto got = co_await (*pc)->ReadFrom(d);
  if (got.has_value()) {
    out.datagram = S(std::span(d).first(got->first));
    out.datagram_from = got->second.String();
  }
  (*pc)->Close();

  // A stream whose 4 MiB nobody reads does not hold back another one.
  auto flood = co_await client.DialContext(ctx, net::SocketAddr("tcp", "flood", 7));
  (void)co_await net::WriteAll(**flood, V("go"));
  // Fixed wait: the flood fills the session's buffers meanwhile; nothing tells when they are full.
  co_await Sleep(100ms);
  auto second = co_await client.DialContext(ctx, net::SocketAddr("tcp", "echo", 7));
  (void)co_await net::WriteAll(**second, V("still"));
  (void)(*second)->SetReadDeadline(RuntimeNow() + 5s);
  // If the flood blocked this stream, the 5 s deadline would end the read and leave an empty
  // string.
  out.beside_unread = S(co_await ReadN(*second, 5));
  (*second)->Close();
  (*flood)->Close();
  co_return out;
}

TEST(MuxClientServer, EachProtocolWithAndWithoutPadding) {
  for (Protocol p : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(p)) + (padding ? " padded" : ""));
      Fixture f;
      ClientOptions o = f.Client(p, padding);
      // Forces the busy streams onto one session. With all limits 0 a second session would be
      // opened beside the flood, and nothing would be shown about sharing.
      o.max_connections = 1;
      Client client(o);
      RoundTrip got = RunTask(RoundTripThrough(client));
      EXPECT_EQ(got.echoed, "hello");
      EXPECT_EQ(got.refused, "destination closed before answering");
      EXPECT_EQ(got.datagram, "ping");
      EXPECT_EQ(got.datagram_from, "10.0.0.1:5353");
      EXPECT_EQ(got.beside_unread, "still");
      EXPECT_EQ(f.sessions.load(), 1);
      client.Reset();
    }
  }
}

Task<int> ParallelEchoes(Client& client, int n) {
  // All dials start before the first is awaited, and no stream is closed until all are counted, so
  // the streams are open together and the limits come into play.
  std::vector<std::shared_ptr<Chan<Result<net::NetConnPtr>>>> dials;
  for (int i = 0; i < n; ++i) {
    dials.push_back(
        harlix::testing::Start(client.DialContext(Context::Background(), net::SocketAddr("tcp", "echo", 7))));
  }
  std::vector<net::NetConnPtr> conns;
  for (auto& d : dials) {
    auto c = co_await d->Recv();
    // A failed dial is left out and lowers the count returned.
    if (c && c->has_value()) conns.push_back(**c);
  }
  int ok = 0;
  for (auto& c : conns) {
    (void)co_await net::WriteAll(*c, V("x"));
    if (S(co_await ReadN(c, 1)) == "x") ++ok;
  }
  for (auto& c : conns) c->Close();
  co_return ok;
}

TEST(MuxClientServer, SessionsTheLimitsOpen) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int want_sessions;
  };
  // 8 streams open at once: one session when it may hold them all, one per
  // 4 with a stream limit, all of them without any reuse of a busy session.
  for (const Case& c : std::vector<Case>{{1, 0, 0, 1}, {2, 4, 0, 2}, {0, 0, 4, 2}, {0, 0, 0, 8}}) {
    Fixture f;
    ClientOptions o = f.Client(Protocol::kYamux, false);
    o.max_connections = c.max_connections;
    o.min_streams = c.min_streams;
    o.max_streams = c.max_streams;
    Client client(o);
    EXPECT_EQ(RunTask(ParallelEchoes(client, 8)), 8);
    EXPECT_EQ(f.sessions.load(), c.want_sessions) << c.max_connections << " " << c.min_streams << " " << c.max_streams;
    client.Reset();
  }
}

Task<std::string> BrutalWith(Fixture& f, bool server_enabled) {
  // Set before the dial, as Connect copies the server options.
  f.server.brutal = {server_enabled, 0, 1000};
  ClientOptions o = f.Client(Protocol::kSmux, false);
  o.brutal = {true, 2000, 3000};
  Client client(o);
  auto c = co_await client.DialContext(Context::Background(), net::SocketAddr("tcp", "echo", 7));
  client.Reset();
  co_return c.has_value() ? "ok" : c.error().Text();
}

TEST(MuxClientServer, BrutalExchange) {
  Fixture on, off;
  EXPECT_EQ(RunTask(BrutalWith(on, true)), "ok");
  // The server's refusal text comes back in the stream answer; OpenSession puts "brutal exchange:
  // " before it and closes the session. OpenStream tries twice and returns the last error.
  EXPECT_EQ(RunTask(BrutalWith(off, false)), "brutal exchange: brutal is not enabled by the server");
}

}  // namespace
}  // namespace harlix::transport::mux
