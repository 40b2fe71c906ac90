#include "Harlix/component/tun/stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include "Harlix/component/tun/device.h"
#include "Harlix/component/tun/packet.h"

namespace harlix::component::tun {
namespace {

netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// A device that keeps what the stack writes and reads nothing until closed.
class FakeDevice final : public Device {
 public:
  const std::string& Name() const override { return name_; }
  int Index() const override { return 0; }
  std::uint32_t MTU() const override { return 9000; }
  Result<size_t> Read(std::span<std::byte>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_; });
    return Fail(errors::Closed());
  }
  Error Write(std::span<const std::byte> packet) override {
    std::lock_guard lk(mu_);
    written_.emplace_back(packet.begin(), packet.end());
    return {};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::vector<std::vector<std::byte>> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(written_, {});
  }

 private:
  std::string name_ = "fake0";
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::vector<std::byte>> written_;
};

class FakeRoute final : public DirectRoute {
 public:
  explicit FakeRoute(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~FakeRoute() override { Close(); }
  Error WritePacket(std::span<const std::byte>) override { return {}; }
  void Close() override {
    if (!closed_.exchange(true)) --alive_;
  }

 private:
  std::atomic<int>& alive_;
  std::atomic<bool> closed_{false};
};

class FakeHandler final : public Handler {
 public:
  Task<Error> NewConnection(net::NetConnPtr, netip::AddrPort, netip::AddrPort) override { co_return Error(); }
  void NewPacket(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination,
                 PacketWriterPtr writer) override {
    std::lock_guard lk(mu);
    packets.push_back({std::vector<std::byte>(payload.begin(), payload.end()), source, destination, writer});
    if (reply) writer->WritePacket(payload, destination);
  }
  Result<DirectRoutePtr> PrepareConnection(const std::string& network, netip::AddrPort, netip::AddrPort, EchoReplySink,
                                           Duration) override {
    ++prepared;
    EXPECT_EQ(network, "icmp");
    if (forward) return DirectRoutePtr(std::make_shared<FakeRoute>(alive_routes));
    return DirectRoutePtr();
  }
  void NewError(const Error&) override {}

  struct Packet {
    std::vector<std::byte> payload;
    netip::AddrPort source, destination;
    PacketWriterPtr writer;
  };
  std::mutex mu;
  std::vector<Packet> packets;
  bool reply = false;
  bool forward = false;
  std::atomic<int> prepared{0};
  std::atomic<int> alive_routes{0};
};

struct Fixture {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::unique_ptr<Stack> stack;

  // The device address is loopback, so the stack's kernel listener binds
  // without a real device.
  explicit Fixture(size_t icmp_capacity = 1024, const std::function<void(StackOptions&)>& tweak = {}) {
    StackOptions o;
    o.device = device;
    o.handler = handler;
    o.device_options.inet4_address = {*netip::Prefix::Parse("127.0.0.1/8")};
    o.icmp_flow_capacity = icmp_capacity;
    if (tweak) tweak(o);
    auto s = NewStack("system", std::move(o));
    EXPECT_TRUE(s.has_value());
    stack = std::move(*s);
    EXPECT_FALSE(stack->Start());
  }
  ~Fixture() { stack->Close(); }
  void Feed(std::vector<std::byte> p) { stack->HandlePacket(p); }
};

std::vector<std::byte> Udp(const char* src, const char* dst, std::string_view payload) {
  std::vector<std::byte> p;
  EXPECT_TRUE(BuildUDP(p, AP(src), AP(dst), std::as_bytes(std::span(payload.data(), payload.size()))));
  return p;
}

// A TCP segment: an IPv4 header and a 20-byte header carrying `flags`.
std::vector<std::byte> Tcp(const char* src, const char* dst, std::uint8_t flags) {
  auto p = Udp(src, dst, std::string(12, '\0'));  // 8 + 12 bytes: room for the TCP header
  p[9] = std::byte{kProtoTCP};
  p[10] = p[11] = std::byte{0};
  const auto c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(p).first(20))));
  p[10] = std::byte(c >> 8), p[11] = std::byte(c & 0xff);
  p[32] = std::byte{0x50};
  p[33] = std::byte{flags};
  return p;
}

TEST(SystemStackTest, UnknownStackNameIsRefused) {
  StackOptions o;
  o.device = std::make_shared<FakeDevice>();
  o.handler = std::make_shared<FakeHandler>();
  auto s = NewStack("lwip", std::move(o));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "unknown stack: lwip");
}

// A captured segment goes to the kernel's listener from the stack's own
// source address; the listener's answer goes back as the original peer.
TEST(SystemStackTest, TranslatesTcpBothWays) {
  Fixture f;
  f.Feed(Tcp("10.1.1.1:40000", "10.9.9.9:80", 0x02));
  auto out = f.device->Take();
  ASSERT_EQ(out.size(), 1u);
  auto v = ParsePacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source.addr(), IP("127.0.0.2"));
  EXPECT_EQ(v->destination.addr(), IP("127.0.0.1"));
  const netip::AddrPort listener = v->destination, translated = v->source;

  // The listener's segment to the translated peer.
  std::string src = listener.String(), dst = translated.String();
  f.Feed(Tcp(src.c_str(), dst.c_str(), 0x12));
  out = f.device->Take();
  ASSERT_EQ(out.size(), 1u);
  v = ParsePacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source, AP("10.9.9.9:80"));
  EXPECT_EQ(v->destination, AP("10.1.1.1:40000"));

  // A segment from the listener to a port nobody holds is dropped.
  f.Feed(Tcp(src.c_str(), "127.0.0.2:65000", 0x10));
  EXPECT_TRUE(f.device->Take().empty());
}

TEST(SystemStackTest, UdpGoesToTheHandlerAndRepliesComeBackFromTheTarget) {
  Fixture f;
  f.handler->reply = true;
  f.Feed(Udp("10.1.1.1:5353", "10.9.9.9:7", "ping"));
  ASSERT_EQ(f.handler->packets.size(), 1u);
  EXPECT_EQ(f.handler->packets[0].source, AP("10.1.1.1:5353"));
  EXPECT_EQ(f.handler->packets[0].destination, AP("10.9.9.9:7"));
  auto out = f.device->Take();
  ASSERT_EQ(out.size(), 1u);
  auto v = ParsePacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source, AP("10.9.9.9:7"));
  EXPECT_EQ(v->destination, AP("10.1.1.1:5353"));
  auto payload = v->Payload(out[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), "ping");
}

// Which datagrams share a flow, where a flow takes replies from, and how
// long it lives, for each kind of NAT: one client port talks to two
// destinations, and each flow is offered a reply from the other one.
TEST(SystemStackTest, UdpFlowsFollowTheNatKind) {
  for (bool independent : {false, true}) {
    SCOPED_TRACE(independent ? "endpoint-independent" : "endpoint-dependent");
    Fixture f(1024, [&](StackOptions& o) {
      o.endpoint_independent_nat = independent;
      o.udp_timeout = std::chrono::seconds(7);
    });
    f.Feed(Udp("10.1.1.1:5353", "10.9.9.9:7", "a"));
    f.Feed(Udp("10.1.1.1:5353", "10.8.8.8:9", "b"));
    ASSERT_EQ(f.handler->packets.size(), 2u);
    const PacketWriterPtr to_first = f.handler->packets[0].writer, to_second = f.handler->packets[1].writer;
    EXPECT_EQ(to_first->FlowKey() == to_second->FlowKey(), independent);
    EXPECT_EQ(to_first->IdleTimeout(), std::chrono::seconds(7));
    for (const auto& [writer, own, other] :
         {std::tuple{to_first, "10.9.9.9:7", "10.8.8.8:9"}, std::tuple{to_second, "10.8.8.8:9", "10.9.9.9:7"}}) {
      const std::string payload = "reply";
      ASSERT_FALSE(writer->WritePacket(std::as_bytes(std::span(payload)), AP(own)));
      ASSERT_FALSE(writer->WritePacket(std::as_bytes(std::span(payload)), AP(other)));
      auto out = f.device->Take();
      ASSERT_EQ(out.size(), independent ? 2u : 1u);
      auto v = ParsePacket(out[0]);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->source, AP(own));
      EXPECT_EQ(v->destination, AP("10.1.1.1:5353"));
    }
  }
}

std::vector<std::byte> Echo(const char* src, const char* dst, std::uint16_t id) {
  std::vector<std::byte> p;
  const std::vector<std::byte> msg = {std::byte{8},       std::byte{0},         std::byte{0}, std::byte{0},
                                      std::byte(id >> 8), std::byte(id & 0xff), std::byte{0}, std::byte{1}};
  EXPECT_TRUE(BuildICMP(p, IP(src), IP(dst), msg));
  return p;
}

// Without a route the stack answers the echo itself; the decision is taken
// once per flow.
TEST(SystemStackTest, EchoWithoutRouteIsAnsweredByTheStack) {
  Fixture f;
  f.Feed(Echo("10.1.1.1", "10.9.9.9", 7));
  f.Feed(Echo("10.1.1.1", "10.9.9.9", 7));
  EXPECT_EQ(f.handler->prepared.load(), 1);
  auto out = f.device->Take();
  ASSERT_EQ(out.size(), 2u);
  auto v = ParsePacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->icmp_type, 0);
  EXPECT_EQ(v->source.addr(), IP("10.9.9.9"));
}

// A flood of echo flows keeps at most the table's bound of direct routes
// open: the oldest are closed as new ones come.
TEST(SystemStackTest, EchoFlowTableIsBounded) {
  Fixture f(16);
  f.handler->forward = true;
  for (int i = 0; i < 2000; ++i) f.Feed(Echo("10.1.1.1", "10.9.9.9", static_cast<std::uint16_t>(i)));
  EXPECT_EQ(f.handler->prepared.load(), 2000);
  EXPECT_LE(f.handler->alive_routes.load(), 16);
  EXPECT_TRUE(f.device->Take().empty());  // forwarded, not answered
}

// Malformed packets of every kind are dropped without harm.
TEST(SystemStackTest, GarbageNeverCrashes) {
  Fixture f;
  std::mt19937 rng(7);
  const auto good = Udp("10.1.1.1:1", "10.9.9.9:2", "abcdefgh");
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::byte> p = good;
    p.resize(rng() % (good.size() + 8));
    for (int k = 0; k < 3 && !p.empty(); ++k) p[rng() % p.size()] = std::byte(rng());
    f.Feed(p);
  }
  SUCCEED();
}

}  // namespace
}  // namespace harlix::component::tun
