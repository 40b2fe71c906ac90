/*
 * Runs QUIC clients and servers against each other over UDP sockets and checks what an application
 * sees of streams, datagrams, closes, time-outs and resets. The fixture starts an echo server
 * whose accept loop runs as a background task and hands each accepted connection to a channel,
 * from which a test takes the server's end when it has to act on both sides. Clients are dialled
 * from the test body, which blocks in RunTask until each awaited step is over. The server must be
 * listening before a test dials, since that is when the fixture learns its address.
 */
#include "Harlix/transport/quic/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/quic_testing.h"

namespace harlix::transport::quic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// A server that echoes every stream until its FIN and every datagram.
struct EchoServer {
  // Must be set before AcceptLoop is spawned, which uses it without a check.
  std::shared_ptr<Listener> listener;
  // Atomic because the accept loop's task adds to it while the test body reads it.
  std::atomic<int> accepted{0};
  // The server's end of each accepted connection, in the order of acceptance. A test that needs
  // only the client's end leaves its entries here untaken.
  std::shared_ptr<Chan<ConnectionPtr>> conns = std::make_shared<Chan<ConnectionPtr>>(16);

  // The FIN reaches this loop as a failed read, and so does every other read error: either way the
  // loop ends and the echo's own side is closed. A failed write returns at once instead.
  static Task<void> EchoStream(StreamPtr s) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (!(co_await s->Write(std::span(buf).first(*n)))) co_return;
    }
    (void)s->CloseWrite();
  }
  static Task<void> EchoDatagrams(ConnectionPtr c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      (void)c->SendDatagram(*d);
    }
  }
  // Datagrams are echoed in a task of their own, because the loop below spends its time waiting
  // for streams. Each stream gets its own task too, so a stalled one does not hold up the rest.
  // Both loops end once the connection fails their awaits.
  static Task<void> Serve(ConnectionPtr c) {
    harlix::testing::Spawn(EchoDatagrams(c));
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      harlix::testing::Spawn(EchoStream(*s));
    }
  }
  // Takes the server by shared pointer, so the task can go on after the fixture has let go of it.
  // Closing the listener makes Accept fail, which ends the loop.
  static Task<void> AcceptLoop(std::shared_ptr<EchoServer> self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      if (!c) co_return;
      // Counted before the connection is handed over, so a test that has received it also sees it
      // in the count.
      ++self->accepted;
      (void)co_await self->conns->Send(*c);
      harlix::testing::Spawn(Serve(*c));
    }
  }
};

class QuicTransportTest : public testing::CertFixture {
 protected:
  // Returns void because ASSERT_TRUE can only be used in such a function.
  void StartServer(Config cfg = {}) {
    server_cfg_ = cfg;
    auto udp = Udp();
    // Read from the bound socket, so that clients dial the very port the server got.
    addr_ = udp->LocalAddr();
    auto l = Listen(udp, Server(), cfg);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    echo_->listener = *l;
    harlix::testing::Spawn(EchoServer::AcceptLoop(echo_));
  }
  // The listener is null in a test that starts no server. As Listen made its transport, closing
  // the listener also closes the remaining connections and the socket.
  void TearDown() override {
    if (echo_->listener) (void)echo_->listener->Close();
  }
  // Dials from a fresh socket on each call, through a transport that closes together with this
  // connection. The 5 second context bounds the wait for the handshake only and is not used by the
  // returned connection.
  Result<ConnectionPtr> DialServer(ClientTls tls, Config cfg = {}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto c = RunTask(Dial(Udp(), addr_, std::move(tls), cfg, ctx.get()));
    cancel();
    return c;
  }
  // Writes all of the data, sends the FIN, then collects the echo until the peer's FIN. The result
  // therefore shows lost or surplus bytes at the end as well as changed ones.
  static Task<Result<std::vector<std::byte>>> RoundTrip(StreamPtr s, std::vector<std::byte> data) {
    auto w = co_await s->Write(data);
    if (!w) co_return Fail(w.error());
    (void)s->CloseWrite();
    std::vector<std::byte> got, buf(65536);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) {
        // Only a clean end of stream counts as success; a reset, a time-out or a closed connection
        // is returned as the failure.
        if (n.error().Is(ErrorKind::kEOF)) break;
        co_return Fail(n.error());
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  }

  Config server_cfg_;
  net::SocketAddr addr_;
  // Shared with the accept loop's task, which may outlive the fixture.
  std::shared_ptr<EchoServer> echo_ = std::make_shared<EchoServer>();
};

TEST_F(QuicTransportTest, StreamsCarryDataBothWaysAndAgreeOnProtocolAndExporter) {
  StartServer();
  auto c = DialServer(Client());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "norvane-test");
  // Several streams at once, one of them larger than every window.
  std::vector<std::shared_ptr<Chan<Result<std::vector<std::byte>>>>> runs;
  // 70000 bytes do not fit the 65536-byte buffers of the echo and of RoundTrip, so that stream
  // takes at least two reads on each side.
  const std::vector<size_t> sizes = {1, 70000, 8 * 1024 * 1024};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    runs.push_back(harlix::testing::Start(RoundTrip(*s, testing::Pattern(sizes[i], static_cast<unsigned>(i)))));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Two results are nested here: the outer one fails when nothing arrives within 20 seconds, the
    // inner one when the round trip itself failed.
    auto got = RunTask(runs[i]->Recv(RuntimeNow() + 20s));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << (*got).error().Text();
    EXPECT_EQ(**got, testing::Pattern(sizes[i], static_cast<unsigned>(i))) << "stream " << i;
  }
  // Both ends derive the same keying material, and only the same.
  auto server = RunTask(echo_->conns->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(server.has_value());
  const std::vector<std::byte> context = testing::Pattern(8, 9);
  auto mine = (*c)->ExportKeyingMaterial("EXPORTER-norvane", context, 32);
  auto theirs = (*server)->ExportKeyingMaterial("EXPORTER-norvane", context, 32);
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  EXPECT_EQ(*mine, *theirs);
  // Another label with the same context and length must give other bytes.
  EXPECT_NE(*mine, *(*c)->ExportKeyingMaterial("EXPORTER-other", context, 32));
  (void)(*c)->CloseWithError(0, "");
}

TEST_F(QuicTransportTest, OpenStreamSaysTheLimitAndOpenStreamSyncWaitsForIt) {
  Config cfg;
  // The server's limit on streams opened by its peer, so it is the client that runs into it.
  cfg.max_incoming_streams = 1;
  StartServer(cfg);
  auto c = DialServer(Client());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto first = (*c)->OpenStream();
  ASSERT_TRUE(first.has_value());
  auto second = (*c)->OpenStream();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrStreamLimit())) << second.error().Text();
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    // The first stream is still open and unused, so no room can appear and the wait has to end on
    // the context.
    auto waited = RunTask((*c)->OpenStreamSync(ctx.get()));
    cancel();
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().IsTimeout()) << waited.error().Text();
  }
  // Once the first stream is done both ways, the peer allows the next.
  auto pending = harlix::testing::Start((*c)->OpenStreamSync());
  // The round trip finishes both directions of the first stream, which frees its place. The waiter
  // was started before this, so the test covers waking a caller that already waits.
  auto echoed = RunTask(RoundTrip(*first, testing::Pattern(100, 1)));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Text();
  auto next = RunTask(pending->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value()) << (*next).error().Text();
  auto echoed2 = RunTask(RoundTrip(**next, testing::Pattern(100, 2)));
  ASSERT_TRUE(echoed2.has_value()) << echoed2.error().Text();
  EXPECT_EQ(*echoed2, testing::Pattern(100, 2));
}

TEST_F(QuicTransportTest, DatagramsArriveAndOversizedOnesAreRefusedWithTheMaximum) {
  Config cfg;
  // Set on both ends: the echo needs datagrams allowed in each direction.
  cfg.enable_datagrams = true;
  StartServer(cfg);
  auto c = DialServer(Client(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const size_t max = (*c)->MaxDatagramSize();
  ASSERT_GT(max, 1000u);
  ASSERT_LT(max, 1500u);
  // One byte over the maximum, the smallest size that has to be refused.
  const auto big = testing::Pattern(max + 1, 3);
  Error err = (*c)->SendDatagram(big);
  ASSERT_TRUE(err);
  ASSERT_NE(err.Detail<DatagramTooLarge>(), nullptr) << err.Text();
  EXPECT_EQ(err.Detail<DatagramTooLarge>()->max_size, max);
  // The echo of a full-size datagram comes back (a lost one is sent again).
  const auto full = testing::Pattern(max, 4);
  // Datagrams may be lost, so up to ten tries of 500 ms each are made, about 5 seconds in all,
  // before the test fails.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_FALSE((*c)->SendDatagram(full));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
    auto got = RunTask((*c)->ReceiveDatagram(ctx.get()));
    cancel();
    if (got.has_value()) {
      EXPECT_EQ(*got, full);
      return;
    }
  }
  FAIL() << "no datagram came back";
}

TEST_F(QuicTransportTest, DatagramsToAPeerThatTakesNoneAreRefused) {
  StartServer();
  Config cfg;
  // Only the client turns datagrams on; the server was started with the default configuration, so
  // the refusal comes from what the peer accepts.
  cfg.enable_datagrams = true;
  auto c = DialServer(Client(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE((*c)->SendDatagram(testing::Pattern(10, 1)).Is(ErrDatagramsDisabled()));
}

TEST_F(QuicTransportTest, CloseWithErrorGivesThePeerTheCodeAndReason) {
  StartServer();
  auto c = DialServer(Client());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.has_value());
  // An echo first: before the handshake is confirmed, an application's
  // code and reason are not disclosed (they go as a bare transport error).
  ASSERT_TRUE(RunTask((*s)->Write(testing::Pattern(10, 1))).has_value());
  std::vector<std::byte> echo(10);
  // Waits for all ten bytes to return, which proves that the server has handled application data
  // before the close is sent.
  ASSERT_FALSE(RunTask(net::ReadFull(**s, echo)));
  auto server = RunTask(echo_->conns->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(server.has_value());
  ASSERT_FALSE((*c)->CloseWithError(0x42, "bye"));
  const Error theirs = RunTask((*server)->Done());
  ASSERT_NE(theirs.Detail<CloseInfo>(), nullptr) << theirs.Text();
  EXPECT_EQ(theirs.Detail<CloseInfo>()->code, 0x42u);
  EXPECT_EQ(theirs.Detail<CloseInfo>()->reason, "bye");
  // The same close counts as remote on the server and, further down, as local on the client's own
  // stream.
  EXPECT_TRUE(theirs.Detail<CloseInfo>()->remote);
  EXPECT_TRUE(theirs.Detail<CloseInfo>()->application);
  // Our own streams fail with our close.
  std::vector<std::byte> buf(16);
  auto r = RunTask((*s)->Read(buf));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Detail<CloseInfo>(), nullptr) << r.error().Text();
  EXPECT_FALSE(r.error().Detail<CloseInfo>()->remote);
  // The first close stands; a second one changes nothing and reports that the connection is
  // already closed.
  EXPECT_TRUE((*c)->CloseWithError(1, "again").Is(errors::Closed()));
}

TEST_F(QuicTransportTest, HandshakeFailuresAreReported) {
  ServerTls tls = Server();
  StartServer();
  struct Case {
    const char* name;
    ClientTls tls;
  };
  // Each case departs from a working client configuration in one setting, so the failure can be
  // traced to that setting.
  ClientTls wrong_name = Client();
  wrong_name.server_name = "example.org";
  ClientTls wrong_alpn = Client({"h3"});
  ClientTls system_roots = Client();
  system_roots.ca_file.clear();
  for (const Case& k : {Case{"name not in the certificate", wrong_name}, Case{"no common protocol", wrong_alpn},
                        Case{"certificate not trusted", system_roots}}) {
    SCOPED_TRACE(k.name);
    auto c = DialServer(k.tls);
    ASSERT_FALSE(c.has_value());
    // Looks only for the mention of TLS, so the rest of the message may change freely.
    EXPECT_NE(c.error().Text().find("TLS"), std::string::npos) << c.error().Text();
  }
  // The same settings as the untrusted case except for the skipped verification. Its success shows
  // that trust alone made that case fail.
  ClientTls skip = system_roots;
  skip.insecure_skip_verify = true;
  EXPECT_TRUE(DialServer(skip).has_value());
}

TEST_F(QuicTransportTest, SilentServersTimeOut) {
  // A socket that never answers: the handshake gives up.
  auto silent = Udp();
  Config cfg;
  cfg.handshake_idle_timeout = 300ms;
  // No context is passed, so the limit that ends this dial is the configuration's 300 ms.
  auto c = RunTask(Dial(Udp(), silent->LocalAddr(), Client(), cfg));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrHandshakeTimeout())) << c.error().Text();

  // An established connection without traffic ends on the idle time-out.
  StartServer();
  Config idle;
  // Set on the client alone: QUIC applies the smaller of the idle time-outs the two ends announce.
  idle.max_idle_timeout = 300ms;
  auto live = DialServer(Client(), idle);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  const Error err = RunTask((*live)->Done());
  EXPECT_TRUE(err.Is(ErrIdleTimeout())) << err.Text();
  EXPECT_TRUE(err.IsTimeout());
}

TEST_F(QuicTransportTest, AStatelessResetEndsTheClientsConnection) {
  // The server forgets a connection without the client hearing of it; the
  // client's next packet earns a stateless reset.
  auto udp = Udp();
  // The wrapper lets the test discard the server's packets at a chosen moment.
  auto lossy = std::make_shared<testing::DroppingSocket>(udp);
  addr_ = udp->LocalAddr();
  auto l = Listen(lossy, Server(), {});
  ASSERT_TRUE(l.has_value());
  // StartServer is not used here because the listener needs the wrapped socket; storing the
  // listener still lets TearDown close it.
  echo_->listener = *l;
  harlix::testing::Spawn(EchoServer::AcceptLoop(echo_));
  auto c = DialServer(Client());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto server = RunTask(echo_->conns->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(server.has_value());
  // Accept hands out connections before their handshake completes, so this has to be awaited
  // separately.
  ASSERT_TRUE(RunTask((*server)->HandshakeComplete()));
  RunTask(Sleep(100ms));  // the handshake's last packets settle
  // Switched on before the close, so that the CONNECTION_CLOSE is lost and the client still
  // believes in the connection.
  lossy->drop_all = true;
  (void)(*server)->CloseWithError(0, "");
  // The close is sent by a task of the transport; it must be over before packets pass again, or
  // the client would hear of it.
  RunTask(Sleep(50ms));
  lossy->drop_all = false;
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.has_value());
  // The server no longer knows the connection ID and answers with a reset one byte shorter than
  // the packet. With 100 bytes of data the packet is over 100 bytes long, so the answer has at
  // least 100, leaving 83 or more random bytes beside the 16-byte token and one further byte.
  ASSERT_TRUE(RunTask((*s)->Write(testing::Pattern(100, 1))).has_value());
  const Error err = RunTask((*c)->Done());
  EXPECT_TRUE(err.Is(ErrStatelessReset())) << err.Text();
  EXPECT_TRUE(err.Is(ErrorKind::kReset));
}

TEST_F(QuicTransportTest, ConnectionsShareOneClientSocketUntilTheTransportCloses) {
  StartServer();
  auto udp = Udp();
  // Made without close_with_last, so the socket stays open when a connection ends and only Close
  // shuts it.
  auto shared = Transport::New(udp);
  auto first = RunTask(shared->Dial(addr_, Client(), {}));
  auto second = RunTask(shared->Dial(addr_, Client(), {}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->LocalAddr(), (*second)->LocalAddr());
  auto echo = [&](const ConnectionPtr& c, unsigned seed) {
    auto s = c->OpenStream();
    if (!s) return false;
    auto got = RunTask(RoundTrip(*s, testing::Pattern(5000, seed)));
    return got.has_value() && *got == testing::Pattern(5000, seed);
  };
  EXPECT_TRUE(echo(*first, 1));
  EXPECT_TRUE(echo(*second, 2));
  // One connection's end leaves the socket to the other.
  ASSERT_FALSE((*first)->CloseWithError(0, ""));
  // Ending the first connection must remove only its own connection IDs from the shared transport.
  EXPECT_TRUE(echo(*second, 3));
  EXPECT_EQ(echo_->accepted.load(), 2);
  ASSERT_FALSE(shared->Close());
  // Closing the transport closes its connections, so Done returns an error here instead of
  // waiting.
  EXPECT_TRUE(RunTask((*second)->Done()));
  // Dial finds the transport marked closed when it goes to register the new connection, and fails
  // without waiting for a handshake.
  auto late = RunTask(shared->Dial(addr_, Client(), {}));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(errors::Closed())) << late.error().Text();
}

TEST_F(QuicTransportTest, StreamsKeepTheConnectionContract) {
  StartServer();
  auto c = DialServer(Client());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  std::vector<std::byte> buf(64);

  // A read deadline that passes while nothing arrives.
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.has_value());
  // Nothing has been written on this stream, so the server has nothing to echo and the read can
  // end only on the deadline.
  ASSERT_FALSE((*s)->SetReadDeadline(RuntimeNow() + 100ms));
  auto r = RunTask((*s)->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();

  // After CloseWrite writes fail; the peer's FIN ends reading.
  ASSERT_FALSE((*s)->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(RunTask((*s)->Write(testing::Pattern(10, 1))).has_value());
  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(RunTask((*s)->Write(testing::Pattern(10, 1))).error().Is(errors::Closed()));
  ASSERT_FALSE(RunTask(net::ReadFull(**s, std::span(buf).first(10))));
  EXPECT_TRUE(RunTask((*s)->Read(buf)).error().Is(ErrorKind::kEOF));

  // A stream the peer resets: reading says so with the code.
  auto server = RunTask(echo_->conns->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(server.has_value());
  auto theirs = (*server)->OpenStream();
  ASSERT_TRUE(theirs.has_value());
  // Opening a stream sends nothing by itself; the client's AcceptStream returns once data has
  // announced it.
  ASSERT_TRUE(RunTask((*theirs)->Write(testing::Pattern(10, 2))).has_value());
  auto mine = RunTask((*c)->AcceptStream());
  ASSERT_TRUE(mine.has_value());
  // The data is read before the reset is sent, because a reset may discard bytes not yet
  // delivered.
  ASSERT_FALSE(RunTask(net::ReadFull(**mine, std::span(buf).first(10))));
  (*theirs)->CancelWrite(7);
  auto reset = RunTask((*mine)->Read(buf));
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().Is(ErrorKind::kReset)) << reset.error().Text();
  EXPECT_NE(reset.error().Text().find("error code 7"), std::string::npos) << reset.error().Text();

  // A stream whose reader stops: the writer hears of it.
  auto theirs2 = (*server)->OpenStream();
  ASSERT_TRUE(theirs2.has_value());
  ASSERT_TRUE(RunTask((*theirs2)->Write(testing::Pattern(10, 4))).has_value());
  auto mine2 = RunTask((*c)->AcceptStream());
  ASSERT_TRUE(mine2.has_value());
  (*mine2)->CancelRead(9);
  Result<size_t> w = 0;
  // The stop request takes time to reach the server, and writes succeed until then. Up to 100
  // tries with 10 ms pauses allow it about a second.
  for (int i = 0; i < 100 && w.has_value(); ++i) {
    w = RunTask((*theirs2)->Write(testing::Pattern(1000, 3)));
    if (w.has_value()) RunTask(Sleep(10ms));
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrorKind::kReset)) << w.error().Text();
  EXPECT_NE(w.error().Text().find("stopped by peer"), std::string::npos) << w.error().Text();
}

TEST_F(QuicTransportTest, ClientsReachListenersOverEitherFamily) {
  struct Case {
    const char* name;
    netip::Addr listen;
    netip::Addr dial;
  };
  const netip::Addr v4 = netip::Addr::From4({127, 0, 0, 1});
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  const netip::Addr v6 = netip::Addr::From16(one);
  for (const Case& k : {Case{"IPv4", v4, v4}, Case{"IPv6", v6, v6},
                        Case{"IPv4 client, dual-stack listener", netip::Addr::IPv6Unspecified(), v4}}) {
    SCOPED_TRACE(k.name);
    // Port 0 lets the system choose a free port, which is read back below when the dialled address
    // is built.
    auto udp = common::socket::ListenUdp(netip::AddrPort(k.listen, 0));
    ASSERT_TRUE(udp.has_value()) << udp.error().Text();
    auto l = Listen(*udp, Server(), {});
    ASSERT_TRUE(l.has_value());
    auto server = std::make_shared<EchoServer>();
    server->listener = *l;
    harlix::testing::Spawn(EchoServer::AcceptLoop(server));
    auto client_udp = common::socket::ListenUdp(netip::AddrPort(k.dial, 0));
    ASSERT_TRUE(client_udp.has_value());
    ClientTls tls = Client();
    tls.server_name = k.dial.Is4() ? "127.0.0.1" : "localhost";
    // The dialled address comes from the case, not from the socket: the dual-stack listener is
    // bound to the unspecified address, which names no host to dial.
    const net::SocketAddr to("udp", netip::AddrPort(k.dial, (*udp)->LocalAddr().Port()));
    auto c = RunTask(Dial(*client_udp, to, tls, {}));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.has_value());
    // 300000 bytes need at least five reads of 65536, so the transfer goes well beyond the
    // handshake's packets in each family.
    auto got = RunTask(RoundTrip(*s, testing::Pattern(300000, 5)));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, testing::Pattern(300000, 5));
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
  }
}

TEST_F(QuicTransportTest, BytesLeftUnreadGiveTheirWindowBack) {
  // A connection window of 64 KiB that never grows, and streams closed
  // with most of their 40 KiB unread: their bytes must count as consumed,
  // or the connection stalls after the second stream.
  StartServer();
  Config cfg;
  // Starting and largest size are equal, which leaves the window no room to grow and hide missing
  // credit.
  cfg.initial_connection_window = cfg.max_connection_window = 64 * 1024;
  auto c = DialServer(Client(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  std::vector<std::byte> one(1);
  // Ten streams bring 400 KiB through a 64 KiB window. If unread bytes kept their share, the first
  // stream would take 40 KiB, the second the remaining 24 KiB, and the third could not deliver
  // even its first byte.
  for (int i = 0; i < 10; ++i) {
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(RunTask((*s)->Write(testing::Pattern(40 * 1024, 1))).has_value());
    ASSERT_FALSE((*s)->CloseWrite());
    // Turns a stalled connection into a failed read after 5 seconds instead of a test that hangs.
    ASSERT_FALSE((*s)->SetReadDeadline(RuntimeNow() + 5s));
    ASSERT_FALSE(RunTask(net::ReadFull(**s, one))) << "stream " << i;
    RunTask(Sleep(100ms));  // the rest arrives and waits unread
    (void)(*s)->Close();
  }
  auto last = (*c)->OpenStream();
  ASSERT_TRUE(last.has_value());
  ASSERT_FALSE((*last)->SetReadDeadline(RuntimeNow() + 5s));
  // A stream read to its end still works after all the abandoned ones.
  auto got = RunTask(RoundTrip(*last, testing::Pattern(1000, 2)));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, testing::Pattern(1000, 2));
}

}  // namespace
// The engine's switch decides segmentation offload for each transport made
// while it is published; a later snapshot without it gives offload back.
TEST_F(QuicTransportTest, TheSettingsSwitchSegmentationOffloadOffUntilCleared) {
  // Going through both values twice shows that the switch can be set again after being cleared.
  // Ending on false leaves offload enabled for tests that run later in the process.
  for (const bool off : {true, false, true, false}) {
    // Applied before the transport is made, because the constructor reads the setting once.
    component::settings::Engine().Apply([&](component::settings::Snapshot& s) { s.QUICDisableGSO = off; });
    auto t = Transport::New(Udp());
    // Checked before anything is sent, since a socket that refuses offload would also turn it off.
    EXPECT_EQ(t->SegmentationOffload(), !off);
    (void)t->Close();
  }
}

}  // namespace harlix::transport::quic
