// Two interfaces of the stack joined back to back by a pump thread: UDP
// between them, a TCP dial to a port nobody listens on, and packets for
// addresses that are not the interface's, which the stack must not forward.
#include "Harlix/component/netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

#undef TCP_MSS
extern "C" {
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcpip.h>
}

namespace harlix::component::netstack {
namespace {

// Carries what one interface sends to the other, off the stack's lock.
class Link {
 public:
  Link() : pump_([this] { Run(); }) {}
  ~Link() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pump_.join();
  }
  std::function<void(std::span<const std::uint8_t>)> To(int side) {
    return [this, side](std::span<const std::uint8_t> p) {
      std::lock_guard lk(mu_);
      q_.push_back({side, std::vector<std::uint8_t>(p.begin(), p.end())});
      ++sent_[1 - side];
      cv_.notify_all();
    };
  }
  int SentBy(int side) {
    std::lock_guard lk(mu_);
    return sent_[side];
  }
  std::shared_ptr<Interface> ends[2];

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto [to, bytes] = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      if (ends[to]) ends[to]->Input(bytes);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::vector<std::uint8_t>>> q_;
  int sent_[2] = {0, 0};
  bool stop_ = false;
  std::thread pump_;
};

std::shared_ptr<Interface> Make(Link& link, int side, std::vector<std::string> addrs) {
  InterfaceOptions o;
  for (auto& a : addrs) o.addresses.push_back(*netip::Prefix::Parse(a));
  o.output = link.To(1 - side);
  auto i = Interface::Create(std::move(o));
  EXPECT_TRUE(i.has_value());
  link.ends[side] = *i;
  return *i;
}

TEST(Netstack, UdpBetweenTwoInterfacesBothFamilies) {
  Link link;
  auto a = Make(link, 0, {"10.77.0.1/32", "fd77::1/128"});
  auto b = Make(link, 1, {"10.77.0.2/32", "fd77::2/128"});
  for (int family : {4, 6}) {
    auto pa = a->ListenUdp(family);
    auto pb = b->ListenUdp(family);
    ASSERT_TRUE(pa.has_value() && pb.has_value());
    const std::string msg = "datagram over the user-space stack";
    auto sent = testing::RunTask((*pa)->WriteTo(std::as_bytes(std::span(msg)), (*pb)->LocalAddr()));
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    (*pb)->SetReadDeadline(RuntimeNow() + std::chrono::seconds(5));
    std::vector<std::byte> buf(2048);
    auto got = testing::RunTask((*pb)->ReadFrom(buf));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->first), msg);
    EXPECT_EQ(got->second.AddrPort(), (*pa)->LocalAddr().AddrPort());
    EXPECT_EQ(got->second.AddrPort().addr().Is4(), family == 4);
    // A closed endpoint fails its operations at once.
    (*pb)->Close();
    EXPECT_FALSE(testing::RunTask((*pb)->ReadFrom(buf)).has_value());
  }
}

// A listener accepts what the other interface dials, in both families; the
// accepted connection names the dialer's address and port, and bytes pass
// both ways. A closed listener fails Accept and refuses new dials.
TEST(Netstack, ListenerAcceptsDialsOfBothFamilies) {
  Link link;
  auto a = Make(link, 0, {"10.76.0.1/32", "fd76::1/128"});
  auto b = Make(link, 1, {"10.76.0.2/32", "fd76::2/128"});
  for (const char* host : {"10.76.0.2", "fd76::2"}) {
    const int family = std::string(host).find(':') == std::string::npos ? 4 : 6;
    auto l = b->ListenTcp(family);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    const netip::AddrPort to(*netip::Addr::Parse(host), (*l)->Port());
    auto dialed = testing::RunTask(a->DialTcp(Context::Background(), to));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto accepted = testing::RunTask((*l)->Accept(ctx));
    cancel();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
    EXPECT_EQ((*accepted)->RemoteAddr().AddrPort(), (*dialed)->LocalAddr().AddrPort());
    EXPECT_EQ((*accepted)->LocalAddr().AddrPort(), to);

    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    std::thread writer([&, c = *dialed] { testing::RunTask(c->Write(std::as_bytes(std::span(big)))); });
    std::string got;
    std::vector<std::byte> buf(65536);
    (*accepted)->SetReadDeadline(RuntimeNow() + std::chrono::seconds(10));
    while (got.size() < big.size()) {
      auto n = testing::RunTask((*accepted)->Read(buf));
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    writer.join();
    EXPECT_TRUE(got == big) << got.size();
    const std::string reply = "and back";
    ASSERT_TRUE(testing::RunTask((*accepted)->Write(std::as_bytes(std::span(reply)))).has_value());
    (*dialed)->SetReadDeadline(RuntimeNow() + std::chrono::seconds(5));
    auto n = testing::RunTask((*dialed)->Read(buf));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), reply);

    (*l)->Close();
    EXPECT_FALSE(testing::RunTask((*l)->Accept(Context::Background())).has_value());
    auto refused = testing::RunTask(a->DialTcp(Context::Background(), to));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "dial tcp: connection refused");
  }
}

int TimeWaitConnections() {
  LOCK_TCPIP_CORE();
  int n = 0;
  for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) ++n;
  UNLOCK_TCPIP_CORE();
  return n;
}

// Closed connections wait in TIME_WAIT for two minutes (lwIP's build), on a
// list each new connection's first segment walks: a thousand closed in a
// row leave at most a few hundred there, and dials still succeed.
TEST(Netstack, TimeWaitIsBounded) {
  Link link;
  auto a = Make(link, 0, {"10.75.0.1/32"});
  auto b = Make(link, 1, {"10.75.0.2/32"});
  auto l = b->ListenTcp(4);
  ASSERT_TRUE(l.has_value());
  const netip::AddrPort to(*netip::Addr::Parse("10.75.0.2"), (*l)->Port());
  constexpr int kConnections = 1000;
  for (int i = 0; i < kConnections; ++i) {
    auto dialed = testing::RunTask(a->DialTcp(Context::Background(), to));
    ASSERT_TRUE(dialed.has_value()) << i << ": " << dialed.error().Text();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto accepted = testing::RunTask((*l)->Accept(ctx));
    cancel();
    ASSERT_TRUE(accepted.has_value()) << i;
    (*dialed)->Close();  // the dialer closes first: its side ends in TIME_WAIT
    std::vector<std::byte> buf(16);
    (*accepted)->SetReadDeadline(RuntimeNow() + std::chrono::seconds(5));
    auto end = testing::RunTask((*accepted)->Read(buf));  // the dialer's FIN
    EXPECT_TRUE(!end.has_value() || *end == 0);
    (*accepted)->Close();
  }
  // The last closes may still be on the link.
  EXPECT_TRUE(harlix::testing::Eventually([] { return TimeWaitConnections() > 0; }));
  EXPECT_LE(TimeWaitConnections(), 400);
}

TEST(Netstack, DialToAClosedPortIsRefusedAndDeadlinesEndReads) {
  Link link;
  auto a = Make(link, 0, {"10.78.0.1/32"});
  auto b = Make(link, 1, {"10.78.0.2/32"});
  auto c = testing::RunTask(a->DialTcp(Context::Background(), *netip::AddrPort::Parse("10.78.0.2:9")));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "dial tcp: connection refused");
  // No IPv6 address: no route for an IPv6 destination.
  auto v6 = testing::RunTask(a->DialTcp(Context::Background(), *netip::AddrPort::Parse("[fd78::2]:80")));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().Text(), "no route to host");
  // A dial that nobody answers ends with its context.
  b->Close();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto late = testing::RunTask(a->DialTcp(ctx, *netip::AddrPort::Parse("10.78.0.2:80")));
  cancel();
  ASSERT_FALSE(late.has_value());
}

TEST(Netstack, ClosingAnInterfaceLeavesAnotherWithTheSameAddressAlone) {
  Link link;
  auto a = Make(link, 0, {"10.80.0.1/32"});
  Make(link, 1, {"10.80.0.2/32"});
  // A dial from a that nobody answers waits for its deadline...
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(800));
  Result<net::NetConnPtr> dialed;
  const int sent_before = link.SentBy(0);
  std::thread dial(
      [&, ctx = ctx] { dialed = testing::RunTask(a->DialTcp(ctx, *netip::AddrPort::Parse("10.80.0.9:80"))); });
  // The dial's first segment has gone out on the link.
  EXPECT_TRUE(harlix::testing::Eventually([&] { return link.SentBy(0) > sent_before; }));
  {
    // ...while a second interface with a's address comes and goes.
    Link other;
    auto twin = Make(other, 0, {"10.80.0.1/32"});
    twin->Close();
  }
  dial.join();
  cancel();
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().Text(), "dial tcp: context deadline exceeded");
}

TEST(Netstack, PacketsForOtherAddressesAreNotForwarded) {
  Link link;
  auto a = Make(link, 0, {"10.79.0.1/32"});
  auto b = Make(link, 1, {"10.79.0.2/32"});
  // A UDP packet to 10.79.0.2 handed to a: not a's address, so dropped,
  // never sent on towards b.
  std::vector<std::uint8_t> p = {0x45, 0,  0,  29, 0, 0,    0,    0,    64,   17, 0, 0, 10, 79, 0,
                                 9,    10, 79, 0,  2, 0x30, 0x39, 0x00, 0x35, 0,  9, 0, 0,  'x'};
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  int before = link.SentBy(0) + link.SentBy(1);
  a->Input(p);
  // Fixed wait: a packet that wrongly goes on gives no event.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(link.SentBy(0) + link.SentBy(1), before);
}

}  // namespace
}  // namespace harlix::component::netstack
