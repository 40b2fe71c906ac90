// The bridge: which destinations are special, how a datagram flow reaches
// the tunnel and what replies get once it has ended, and the UDP-over-TCP
// request it reads.
#include "Harlix/listener/sing/sing.h"

#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/mux/client.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"

namespace harlix::listener::sing {
namespace {

namespace uot = transport::shadowsocks::uot;
namespace inbound = adapter::inbound;
using transport::shadowsocks::testing::RecordConn;

// Keeps what the bridge hands over so that a test can inspect it later. Streams are closed at
// once; packets are held, with their buffers and reply path, past the end of their flow, which is
// what lets a test try a late WriteBack.
class KeepTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr m) override {
    tcp.push_back(m);
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    packets.emplace_back(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<constant::MetadataPtr> tcp;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

TEST(Bridge, SpecialDomainsAreExact) {
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  EXPECT_TRUE(IsSpecialFqdn(transport::mux::kMarkerHost));
  // Upper case, or a missing first label as in the last line, is enough to make an ordinary domain
  // of it, to be dialed like any other.
  EXPECT_FALSE(IsSpecialFqdn("SP.MUX.ARPA"));
  EXPECT_FALSE(IsSpecialFqdn("SP.UDP-OVER-TCP.ARPA"));
  EXPECT_FALSE(IsSpecialFqdn("udp-over-tcp.arpa"));
}

// One UDP-over-TCP frame: the encoded address, the payload length in two bytes with the high one
// first, then the payload. For "q1" the length bytes are 0 and 2.
std::string Datagram(const net::SocketAddr& to, const std::string& payload) {
  auto a = uot::EncodeAddr(to);
  std::string s(a.begin(), a.end());
  s += char(payload.size() >> 8);
  s += char(payload.size() & 0xff);
  return s + payload;
}

TEST(Bridge, FlowPacketsShareOneKeyAndRepliesAfterTheEndAreRefused) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::kSHADOWSOCKS, {}, {}, {}});
  const net::SocketAddr dns("udp", *netip::AddrPort::Parse("127.0.0.1:53"));
  const net::SocketAddr name("udp", "example.org", 443);
  // Two frames to different targets, then the end of the stream, which the bridge counts as a
  // normal finish.
  auto stream = std::make_shared<RecordConn>(Datagram(dns, "q1") + Datagram(name, "q2"));
  auto pc = std::make_shared<uot::Conn>(stream, std::nullopt, false);
  // The destination is left empty because each datagram brings its own; the source is IPv4-mapped
  // to see it unmapped below.
  AddrRecord rec{"shadowsocks", net::SocketAddr("tcp", *netip::AddrPort::Parse("[::ffff:10.0.0.1]:5000")), {}};
  EXPECT_FALSE(testing::RunTask(h->NewPacketConnection(pc, rec)));  // ends quietly at the end of the stream

  ASSERT_EQ(tunnel->packets.size(), 2u);
  const auto& [p1, m1] = tunnel->packets[0];
  const auto& [p2, m2] = tunnel->packets[1];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p1->Data().data()), p1->Data().size()), "q1");
  // Both packets answer with the same generated key although their targets differ.
  EXPECT_EQ(p1->LocalAddr().String(), p2->LocalAddr().String());
  EXPECT_EQ(m1->dst_port, 53);
  EXPECT_EQ(m2->host, "example.org");
  EXPECT_EQ(m1->src_ip.String(), "10.0.0.1");  // mapped address unmapped
  EXPECT_EQ(m1->type, constant::Type::kSHADOWSOCKS);

  const std::string reply = "a1";
  // The packet is still held but its flow is over, so the shared writer is gone and the reply is
  // refused rather than written.
  auto w = testing::RunTask(p1->WriteBack(std::as_bytes(std::span(reply.data(), 2)), dns));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "writeBack to closed connection");
  // With no address the first check answers, even though the flow has ended too.
  auto none = testing::RunTask(p1->WriteBack(std::as_bytes(std::span(reply.data(), 2)), {}));
  EXPECT_EQ(none.error().Text(), "address is invalid");
}

// A datagram flow that hands out `datagrams`, then sets `drained` (the
// reader has handed every earlier one on) and waits for `release` before
// it hands out `last`; it keeps every write.
class ScriptedFlow final : public net::NetPacketConn {
 public:
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    // Reached when the reader comes back for more, which proves that it has finished with the
    // earlier datagrams. It then stays here until the test releases it.
    if (next_ == datagrams.size()) {
      drained.Set();
      co_await release.Wait();
    }
    // `next_` stops at the end of the list, so any read after the release returns `last`.
    const std::string d = next_ < datagrams.size() ? datagrams[next_++] : last;
    // Assumes that the caller's buffer holds the whole datagram; the test's are a few bytes long.
    std::memcpy(buf.data(), d.data(), d.size());
    // No source address is given: it has to come from the packet-addr header inside the data.
    co_return std::pair{d.size(), net::SocketAddr()};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) override {
    // `sent` is filled by the bridge's task and read by the test, hence the lock. No co_await
    // follows while it is held.
    std::lock_guard lk(mu);
    sent.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  std::vector<std::string> datagrams;
  std::string last;
  Event drained, release;
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  size_t next_ = 0;
};

TEST(Bridge, PacketAddrFlowCarriesEachDatagramsAddress) {
  using namespace std::string_literals;
  // Each datagram starts with a family byte, 1 for IPv4 or 2 for IPv6, then the address, the port
  // with its high byte first, and the payload. In the first case 0x0035 gives port 53. The
  // literals need their `s` suffix, since a plain C string would end at the first zero byte.
  struct Case {
    std::string datagram;
    std::string destination, payload;
  } cases[] = {
      {"\x01\x01\x02\x03\x04\x00\x35q4"s, "1.2.3.4:53", "q4"},
      {"\x02"s + std::string(15, '\0') + "\x01\x01\xbbq6"s, "[::1]:443", "q6"},
      // An IPv4-mapped destination is taken as IPv4.
      {"\x02"s + std::string(10, '\0') + "\xff\xff\x0a\x00\x00\x01\x00\x35"s + "qm", "10.0.0.1:53", "qm"},
      {"\x01\x05\x06\x07\x08\x00\x50"s, "5.6.7.8:80", ""},
  };
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::kVMESS, {}, {}, {}});
  auto flow = std::make_shared<ScriptedFlow>();
  // The script must be complete before the flow is started below, as the reader takes from it
  // without a lock.
  for (const auto& c : cases) flow->datagrams.push_back(c.datagram);
  flow->last = "\x03\x01a\x00\x35q"s;  // a name: no packet-addr address
  // The marker as destination host is what makes the bridge decode an address from each datagram.
  AddrRecord rec{"vmess", net::SocketAddr("tcp", *netip::AddrPort::Parse("10.9.9.9:5000")),
                 net::SocketAddr("udp", "sp.packet-addr.v2fly.arpa", 0)};
  // Runs in the background, because the flow has to stay open while the packets are checked and a
  // reply is sent.
  auto done = testing::Start(h->NewPacketConnection(net::packet::NewEnhancePacketConn(flow), rec));

  // After this the reader is parked, so `packets` is complete and no longer growing while the test
  // walks through it. The time limit turns a hang into a failure.
  ASSERT_TRUE(testing::RunTask(flow->drained.Wait(RuntimeNow() + std::chrono::seconds(5))));
  ASSERT_EQ(tunnel->packets.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].destination);
    const auto& [p, m] = tunnel->packets[i];
    EXPECT_EQ(m->RemoteAddress(), cases[i].destination);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size()), cases[i].payload);
  }
  // A reply names its source the same way.
  const std::string reply = "answer";
  // Works because the flow is still waiting for `release`, so its writer has not been cleared yet.
  auto w = testing::RunTask(
      tunnel->packets[0].first->WriteBack(std::as_bytes(std::span(reply.data(), reply.size())),
                                          net::SocketAddr("udp", *netip::AddrPort::Parse("9.9.9.9:443"))));
  ASSERT_TRUE(w.has_value());
  {
    std::lock_guard lk(flow->mu);
    ASSERT_EQ(flow->sent.size(), 1u);
    EXPECT_EQ(flow->sent[0], "\x01\x09\x09\x09\x09\x01\xbb"s + "answer");
  }
  // A datagram without a packet-addr address ends the flow with that error.
  flow->release.Set();
  auto result = testing::RunTask(done->Recv(RuntimeNow() + std::chrono::seconds(5)));
  ASSERT_TRUE(result.has_value());
  // A malformed address is not among the errors that quietly end a flow, so it comes back to the
  // caller.
  EXPECT_EQ(result->Text(), "packet-addr: bad address");
  // The count is unchanged: the bad datagram did not reach the tunnel.
  EXPECT_EQ(tunnel->packets.size(), std::size(cases));
}

TEST(Bridge, UdpOverTcpVersionTwoRequestCutShort) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::kSHADOWSOCKS, {}, {}, {}});
  // The length is explicit because the data begins with zero bytes, at which a C string would
  // stop.
  auto stream = std::make_shared<RecordConn>(std::string("\x00\x00\x7f", 3));
  AddrRecord rec{"shadowsocks", {}, net::SocketAddr("tcp", std::string(uot::kMagicAddressV2), 443)};
  Error e = testing::RunTask(h->ParseSpecialFqdn(stream, rec, {}));
  ASSERT_TRUE(e);
  // Only the start is compared; what follows it depends on how the read failed.
  EXPECT_EQ(e.Text().rfind("read UoT request", 0), 0u) << e.Text();
  // The used-up stream does no harm here: an ordinary host is turned down without reading from it.
  EXPECT_EQ(
      testing::RunTask(h->ParseSpecialFqdn(stream, AddrRecord{"x", {}, net::SocketAddr("tcp", "a.b", 1)}, {})).Text(),
      "not special fqdn");
}

// Streams a multiplexing client opens over one connection to the marker,
// with the session handed to the bridge as a server would hand it.
Task<std::vector<std::string>> DialTwoOverOneSession(ListenerHandlerPtr h, transport::mux::Protocol protocol) {
  transport::mux::ClientOptions o;
  o.protocol = protocol;
  // Limits the client to one connection, so that the second dial must share the first one's
  // session.
  o.max_connections = 1;
  o.dial = [h](ContextPtr) -> Task<Result<net::NetConnPtr>> {
    // `a` is returned as the client's end, and `b` is served by the bridge.
    auto [a, b] = net::deadline::Pipe();
    AddrRecord rec{"ShadowSocks", net::SocketAddr("tcp", *netip::AddrPort::Parse("10.0.0.9:4000")),
                   net::SocketAddr("tcp", std::string(transport::mux::kMarkerHost), transport::mux::kMarkerPort)};
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would be lost with the temporary lambda while the session is
    // still running.
    harlix::testing::Spawn([](ListenerHandlerPtr h, net::NetConnPtr c, AddrRecord rec) -> Task<void> {
      inbound::Additions extra{inbound::WithInName("ss-in")};
      (void)co_await h->ParseSpecialFqdn(std::move(c), std::move(rec), std::move(extra));
    }(h, b, rec));
    co_return net::NetConnPtr(a);
  };
  transport::mux::Client client(o);
  std::vector<std::string> answers;
  for (const char* host : {"example.org", "192.0.2.7"}) {
    auto c = co_await client.DialContext(Context::Background(), net::SocketAddr("tcp", host, 443));
    if (!c.has_value()) {
      answers.push_back(c.error().Text());
      continue;
    }
    // The dial's success does not yet show the far end's answer; the one-byte read waits for it
    // and gets the reason for the refusal.
    std::array<std::byte, 1> b{};
    auto r = co_await (*c)->Read(b);
    answers.push_back(r.has_value() ? "data" : r.error().Text());
  }
  client.Reset();
  co_return answers;
}

TEST(Bridge, MultiplexedSessionsSubStreamsReachTheTunnel) {
  // Both session protocols must give the same answers and the same metadata.
  for (auto protocol : {transport::mux::Protocol::kSmux, transport::mux::Protocol::kYamux}) {
    auto tunnel = std::make_shared<KeepTunnel>();
    auto h = *ListenerHandler::New({tunnel, constant::Type::kSHADOWSOCKS, {}, {}, {}});
    // The tunnel closes each stream without dialing: the client hears why.
    auto answers = testing::RunTask(DialTwoOverOneSession(h, protocol));
    EXPECT_EQ(answers,
              (std::vector<std::string>{"destination closed before answering", "destination closed before answering"}));
    ASSERT_EQ(tunnel->tcp.size(), 2u);
    // A name lands in `host` and an IP literal in `dst_ip`, so the tunnel need not resolve the
    // second.
    EXPECT_EQ(tunnel->tcp[0]->host, "example.org");
    EXPECT_EQ(tunnel->tcp[1]->dst_ip.String(), "192.0.2.7");
    for (const auto& m : tunnel->tcp) {
      EXPECT_EQ(m->dst_port, 443);
      EXPECT_EQ(m->type, constant::Type::kSHADOWSOCKS);
      // The sub-streams have the source of the connection that carried them, and the in-name given
      // as an extra addition to the session as a whole.
      EXPECT_EQ(m->src_ip.String(), "10.0.0.9");
      EXPECT_EQ(m->in_name, "ss-in");
    }
  }
}

TEST(Bridge, DialerAndConvertMetadata) {
  Dialer d(std::make_shared<KeepTunnel>(), "");
  auto udp = testing::RunTask(d.DialContext(Context::Background(), "udp", "1.1.1.1:53"));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "unsupported network udp");
  auto pc = testing::RunTask(d.ListenPacket(Context::Background(), "udp", "", {}));
  EXPECT_EQ(pc.error().Text(), "unsupported ListenPacket");

  constant::Metadata m;
  m.type = constant::Type::kSHADOWSOCKS;
  m.src_ip = *netip::Addr::Parse("10.0.0.1");
  m.src_port = 5000;
  m.dst_port = 80;
  // The metadata is filled step by step to walk the fallbacks: with neither host nor IP the text
  // is "<nil>", then the IP is used, and once a host is set it wins over the IP.
  EXPECT_EQ(ConvertMetadata(m).destination.String(), "<nil>:80");
  m.dst_ip = *netip::Addr::Parse("192.0.2.1");
  EXPECT_EQ(ConvertMetadata(m).destination.AddrPort().String(), "192.0.2.1:80");
  m.host = "example.org";
  const AddrRecord r = ConvertMetadata(m);
  EXPECT_EQ(r.destination.Host(), "example.org");
  EXPECT_EQ(r.source.String(), "10.0.0.1:5000");
  EXPECT_EQ(r.protocol, "ShadowSocks");
}

// What the client writes is played back as the server's input, so the two sides have to agree on
// the framing without any fixed bytes in the test.
TEST(Uot, ClientAndServerRoundTripBothVersions) {
  for (bool v2 : {false, true}) {
    const net::SocketAddr dest("udp", *netip::AddrPort::Parse("[2001:db8::1]:53"));
    auto wire = std::make_shared<RecordConn>();
    std::optional<uot::Request> req;
    if (v2) req = uot::Request{false, dest};
    uot::Conn client(wire, req, true);
    const std::string q = "query";
    ASSERT_TRUE(testing::RunTask(client.WriteTo(std::as_bytes(std::span(q.data(), q.size())), dest)).has_value());
    auto in = std::make_shared<RecordConn>(wire->Written());
    std::optional<uot::Request> got;
    if (v2) {
      // Version 2 puts a request ahead of the datagrams. It has to be read off the stream first,
      // or the server side would take it for the first datagram, and the result is passed on to
      // that side.
      auto r = testing::RunTask(uot::ReadRequest(*in));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->destination, dest);
      got = *r;
    }
    uot::Conn server(in, got, false);
    std::vector<std::byte> buf(100);
    auto r = testing::RunTask(server.ReadFrom(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), q);
    EXPECT_EQ(r->second, dest);
  }
}

}  // namespace
}  // namespace harlix::listener::sing
