#include "Harlix/transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/kcptun/comp.h"
#include "Harlix/transport/kcptun/fec.h"
#include "Harlix/transport/kcptun/kcp.h"
#include "Harlix/transport/kcptun/session.h"

namespace harlix::transport::kcptun {
namespace {

using harlix::testing::RunTask;

std::vector<std::byte> Pattern(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 16);
  }
  return v;
}

TEST(Config, DefaultsPresetsAndCaps) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "");  // no built-in key
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(std::tuple(c.NoDelay, c.Interval, c.Resend, c.NoCongestion), std::tuple(0, 30, 2, 1));
  EXPECT_EQ(std::tuple(c.Conn, c.ScavengeTTL, c.MTU, c.SndWnd, c.RcvWnd, c.DataShard, c.ParityShard),
            std::tuple(1, 600, 1350, 128, 512, 10, 3));
  EXPECT_EQ(std::tuple(c.SockBuf, c.SmuxVer, c.SmuxBuf, c.StreamBuf, c.KeepAlive),
            std::tuple(4194304, 1, 4194304, 2097152, 10));
  EXPECT_TRUE(CheckConfig(c).Text().starts_with("kcptun key missing"));

  Config m{.Key = "k", .Mode = "manual", .NoDelay = 1, .Resend = 5, .SmuxVer = 3, .KeepAlive = 40};
  m.FillDefaults();
  EXPECT_EQ(std::tuple(m.NoDelay, m.Interval, m.Resend, m.NoCongestion), std::tuple(1, 50, 5, 0));
  EXPECT_EQ(m.SmuxVer, 2);
  EXPECT_FALSE(CheckConfig(m));
  EXPECT_EQ(SmuxConfigOf(m).KeepAliveTimeout, std::chrono::seconds(120));
  EXPECT_EQ(SmuxConfigOf(c).KeepAliveTimeout, std::chrono::seconds(30));
}

TEST(Config, ErrorCorrectionIsDefaultAtZeroAndOffBelowZero) {
  struct Case {
    int data, parity;
    std::pair<int, int> want;
  };
  for (const Case& c : {Case{0, 0, {10, 3}}, Case{5, 2, {5, 2}},
                        // Either count below zero turns the error correction off at both.
                        Case{-1, -1, {0, 0}}, Case{-1, 0, {0, 0}}, Case{0, -1, {0, 0}}}) {
    Config cfg{.Key = "k", .DataShard = c.data, .ParityShard = c.parity};
    cfg.FillDefaults();
    EXPECT_EQ(std::pair(cfg.DataShard, cfg.ParityShard), c.want) << c.data << "+" << c.parity;
    EXPECT_FALSE(CheckConfig(cfg));
  }
}

TEST(Crypt, EveryCipherRoundTripsAndUnknownNamesAreRefused) {
  // A name the table lacks would make the two ends disagree silently.
  Config unknown{.Key = "k", .Crypt = "aes-256"};
  unknown.FillDefaults();
  EXPECT_TRUE(CheckConfig(unknown).Text().starts_with("kcptun crypt aes-256 is not supported"));
  EXPECT_EQ(NewBlock("k", "null").block, nullptr);
  for (const char* name : {"aes", "aes-128", "aes-192", "sm4", "tea", "xtea", "3des", "cast5", "salsa20", "twofish",
                           "blowfish", "xor", "none"}) {
    SCOPED_TRACE(name);
    const auto cipher = NewBlock("loopback", name);
    ASSERT_NE(cipher.block, nullptr);
    auto enc = cipher.block->Clone(), dec = cipher.block->Clone();
    for (size_t n : {1u, 7u, 8u, 17u, 1350u}) {
      const auto plain = Pattern(n, static_cast<unsigned>(n));
      auto packet = plain;
      enc->Encrypt(packet);
      if (std::string(name) != "none" && n > 8) {
        EXPECT_NE(packet, plain);
      }
      dec->Decrypt(packet);
      EXPECT_EQ(packet, plain);
    }
  }
  // Another key, another stream.
  auto a = Pattern(64, 1), b = a;
  NewBlock("one", "aes").block->Clone()->Encrypt(a);
  NewBlock("two", "aes").block->Clone()->Encrypt(b);
  EXPECT_NE(a, b);
}

TEST(Fec, LostDataPacketsAreRebuiltFromParity) {
  FecEncoder enc(3, 2, 0);
  FecDecoder dec(3, 2);
  std::vector<std::vector<std::byte>> sent;
  for (size_t n : {10u, 300u, 41u}) {
    std::vector<std::byte> p(kFecHeaderSizePlus2 + n);
    const auto body = Pattern(n, static_cast<unsigned>(n));
    std::memcpy(p.data() + kFecHeaderSizePlus2, body.data(), n);
    auto parity = enc.Encode(p);
    sent.push_back(p);
    for (auto& q : parity) sent.push_back(q);
  }
  ASSERT_EQ(sent.size(), 5u);
  // Data packets 0 and 2 are lost; 1 and both parity packets arrive.
  std::vector<std::vector<std::byte>> got;
  for (size_t i : {1u, 3u, 4u}) {
    for (auto& k : dec.Decode(sent[i])) got.push_back(k);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Pattern(300, 300));
  EXPECT_EQ(got[1], Pattern(10, 10));
  EXPECT_EQ(got[2], Pattern(41, 41));
  // Junk and a repeated packet give nothing.
  EXPECT_TRUE(dec.Decode(std::vector<std::byte>(3)).empty());
  EXPECT_TRUE(dec.Decode(sent[3]).empty());
}

TEST(Kcp, StreamArrivesWholeOverALossyLink) {
  std::vector<std::vector<std::byte>> a_out, b_out;
  Kcp a(7, [&](std::span<const std::byte> p) { a_out.emplace_back(p.begin(), p.end()); });
  Kcp b(7, [&](std::span<const std::byte> p) { b_out.emplace_back(p.begin(), p.end()); });
  for (Kcp* k : {&a, &b}) {
    k->SetNoDelay(1, 10, 2, 1);
    k->SetWindow(64, 64);
  }
  const auto data = Pattern(200000, 3);
  a.Send(data);
  std::vector<std::byte> got, buf(4096);
  std::uint32_t rng = 12345;
  // About one packet in six of each direction is lost, in no fixed rhythm.
  auto lost = [&rng] {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % 6 == 0;
  };
  for (std::uint32_t now = 0; now < 60000 && got.size() < data.size(); now += 10) {
    a.Flush(now);
    b.Flush(now);
    for (auto& p : a_out) {
      if (!lost()) b.Input(p, now);
    }
    for (auto& p : b_out) {
      if (!lost()) a.Input(p, now);
    }
    a_out.clear();
    b_out.clear();
    while (size_t n = b.Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // Another conversation's packet is refused.
  std::vector<std::byte> other;
  Kcp d(8, [&](std::span<const std::byte> p) { other.assign(p.begin(), p.end()); });
  d.Send(std::span(data).first(10));
  d.Flush(0);
  EXPECT_FALSE(a.Input(other, 0));
}

// Acknowledgements whose echoed timestamp lies as far back as an int32
// difference reaches (what a peer with a forged clock sends): the RTT
// sample is the largest one, so the next segment waits the longest RTO
// before its resend; later sound samples bring the RTO back down. Each
// step of the smoothing overflowed before (the sanitizer build aborted,
// the release build kept garbage).
TEST(Kcp, AForgedAckTimestampGivesTheLongestRtoWithoutOverflow) {
  std::vector<std::vector<std::byte>> out;
  Kcp a(7, [&](std::span<const std::byte> p) { out.emplace_back(p.begin(), p.end()); });
  a.SetNoDelay(0, 100, 0, 1);  // as kcptun's "normal" mode: no congestion window
  auto ack = [](std::uint32_t sn, std::uint32_t ts) {
    std::vector<std::byte> p;
    for (std::uint32_t v : {7u, 82u | 128u << 16, ts, sn, 0u, 0u}) {
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::byte>(v >> (8 * i)));
    }
    return p;
  };
  std::uint32_t now = 0x80000000u, sn = 0;
  const std::byte one[1] = {std::byte{1}};
  // Sends one segment, acknowledges it at once with an RTT sample of `rtt`.
  auto exchange = [&](std::uint32_t rtt) {
    a.Send(one);
    a.Flush(now);
    ASSERT_EQ(out.size(), 1u);
    out.clear();
    ASSERT_TRUE(a.Input(ack(sn++, now - rtt), now));
    ASSERT_EQ(a.WaitSnd(), 0u);
  };
  // How long a new segment waits for its resend; it is acknowledged then.
  auto resend_after = [&]() -> std::uint32_t {
    a.Send(one);
    a.Flush(now);
    out.clear();
    std::uint32_t waited = 0;
    while (out.empty() && waited < 200000) {
      waited += 10;
      a.Flush(now + waited);
    }
    out.clear();
    now += waited;
    EXPECT_TRUE(a.Input(ack(sn++, now - 50), now));
    return waited;
  };
  for (int i = 0; i < 3; ++i) exchange(0x7fffffffu);
  const std::uint32_t longest = resend_after();
  EXPECT_GE(longest, 60000u);
  EXPECT_LE(longest, 60000u + 60000u / 8 + 20u);
  for (int i = 0; i < 100; ++i) exchange(50);
  EXPECT_LE(resend_after(), 400u);
}

TEST(Comp, ChunksRoundTripAndDamageIsRefused) {
  // CRC-32C of "123456789" is E3069283, stored masked; longer inputs take
  // the eight-byte path too.
  const std::string check = "123456789";
  EXPECT_EQ(MaskedCrc32c(std::as_bytes(std::span(check))), 0xc78ab0e5u);
  std::vector<std::byte> out;
  const std::string magic("sNaPpY");
  EXPECT_TRUE(DecodeChunk(0xFF, std::as_bytes(std::span(magic)), out));
  const auto plain = Pattern(100, 9);
  std::vector<std::byte> body(4 + plain.size());
  const std::uint32_t crc = MaskedCrc32c(plain);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::byte>(crc >> (8 * i));
  std::memcpy(body.data() + 4, plain.data(), plain.size());
  EXPECT_TRUE(DecodeChunk(0x01, body, out));
  EXPECT_EQ(out, plain);
  body[10] ^= std::byte{1};
  EXPECT_FALSE(DecodeChunk(0x01, body, out));  // checksum
  EXPECT_FALSE(DecodeChunk(0x00, body, out));  // not Snappy data
  EXPECT_FALSE(DecodeChunk(0x02, body, out));  // reserved, unskippable
  EXPECT_TRUE(DecodeChunk(0x80, body, out));   // skippable
  EXPECT_EQ(out, plain);
}

// A kcptun server on a loopback UDP socket that echoes every stream.
struct EchoServer {
  std::shared_ptr<common::socket::UdpConn> socket;
  explicit EchoServer(const Config& cfg) {
    socket = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    auto server = *Server::New(cfg);
    harlix::testing::Spawn([](std::shared_ptr<Server> s, net::NetPacketConnPtr pc) -> Task<void> {
      (void)co_await s->Serve(pc, [](net::NetConnPtr c) -> Task<void> {
        std::vector<std::byte> buf(65536);
        while (true) {
          auto n = co_await c->Read(buf);
          if (!n.has_value()) break;
          if (co_await net::WriteAll(*c, std::span(buf).first(*n))) break;
        }
        (void)c->Close();
      });
    }(server, socket));
  }
  ~EchoServer() { (void)socket->Close(); }
};

TEST(Client, StreamsGoToTheSlotsInTurnAndCloseEndsThemAll) {
  Config cfg{.Key = "loopback", .Crypt = "salsa20", .Conn = 3, .SmuxVer = 2};
  EchoServer server(cfg);
  auto client = *Client::New(cfg);
  std::atomic<int> dials = 0;
  const auto addr = server.socket->LocalAddr();
  DialFunc dial = [&](ContextPtr) -> Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> {
    ++dials;
    auto pc = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!pc.has_value()) co_return Fail(pc.error());
    co_return std::pair<net::NetPacketConnPtr, net::SocketAddr>(*pc, addr);
  };
  std::vector<net::NetConnPtr> streams;
  for (int i = 0; i < 5; ++i) {
    auto s = RunTask(client->OpenStream(Context::Background(), dial));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    streams.push_back(*s);
  }
  EXPECT_EQ(dials.load(), 3);
  const auto data = Pattern(300000, 5);
  for (auto& s : streams) {
    auto w = harlix::testing::Start([](net::NetConnPtr s, std::vector<std::byte> d) -> Task<Error> {
      co_return co_await net::WriteAll(*s, d);
    }(s, data));
    std::vector<std::byte> got(data.size());
    ASSERT_FALSE(RunTask(net::ReadFull(*s, got)));
    EXPECT_EQ(got, data);
    EXPECT_FALSE(*RunTask(w->Recv()));
  }
  client->Close();
  std::vector<std::byte> one(1);
  EXPECT_FALSE(RunTask(streams[0]->Read(one)).has_value());
  // After Close no stream opens, and nothing is dialed.
  auto late = RunTask(client->OpenStream(Context::Background(), dial));
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(dials.load(), 3);
}

TEST(Client, WrongKeyOpensNoWorkingStream) {
  EchoServer server(Config{.Key = "right"});
  auto client = *Client::New(Config{.Key = "wrong"});
  const auto addr = server.socket->LocalAddr();
  DialFunc dial = [&](ContextPtr) -> Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> {
    auto pc = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!pc.has_value()) co_return Fail(pc.error());
    co_return std::pair<net::NetPacketConnPtr, net::SocketAddr>(*pc, addr);
  };
  auto s = RunTask(client->OpenStream(Context::Background(), dial));
  ASSERT_TRUE(s.has_value());
  const std::string hello = "hello";
  (void)RunTask(net::WriteAll(**s, std::as_bytes(std::span(hello))));
  (void)(*s)->SetReadDeadline(RuntimeNow() + std::chrono::milliseconds(800));
  std::vector<std::byte> buf(5);
  EXPECT_FALSE(RunTask((*s)->Read(buf)).has_value());
  client->Close();
}

// Polls `done` for up to five seconds.
using harlix::testing::Eventually;

TEST(Sessions, ClosingASessionEndsTheTasksItOwns) {
  // Two multiplexers over a pipe: closing one ends its tasks (reader,
  // keep-alive, frame writes), and the peer, whose reader sees the end,
  // closes and ends its own.
  auto [a, b] = net::deadline::Pipe();
  auto client = SmuxSession::New(a, SmuxConfig{}, /*client=*/true);
  auto server = SmuxSession::New(b, SmuxConfig{}, /*client=*/false);
  auto opened = RunTask(client->OpenStream());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(RunTask(server->AcceptStream()).has_value());
  EXPECT_GE(client->RunningTasks(), 2);
  EXPECT_GE(server->RunningTasks(), 2);
  (void)(*opened)->Close();
  (void)client->Close();
  EXPECT_TRUE(Eventually([&] { return client->RunningTasks() == 0 && server->RunningTasks() == 0; }))
      << client->RunningTasks() << " " << server->RunningTasks();
  EXPECT_TRUE(server->IsClosed());

  // A KCP session that reads its own socket: its timer and reader.
  const Config settings = (*Client::New(Config{.Key = "k"}))->Settings();
  auto pc = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  auto kcp = std::make_shared<Session>(pc, pc->LocalAddr(), 7, settings, NewBlock(settings.Key, settings.Crypt),
                                       /*owns_conn=*/true);
  kcp->Start();
  EXPECT_EQ(kcp->RunningTasks(), 2);
  (void)kcp->Close();
  EXPECT_TRUE(Eventually([&] { return kcp->RunningTasks() == 0; })) << kcp->RunningTasks();
}

}  // namespace
}  // namespace harlix::transport::kcptun
