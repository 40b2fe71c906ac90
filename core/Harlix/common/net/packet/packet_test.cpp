/*
 * Tests the enhanced packet connections and their decorators, mostly over real UDP sockets on
 * loopback, with an in-memory flow where a write has to be split in two. Coroutines are driven
 * from the test thread by RunTask, while spawned tasks report back through channels. Receives from
 * those channels have a deadline, so a lost result fails the test rather than hanging it.
 */
#include "Harlix/common/net/packet/packet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

namespace harlix::net::packet {
namespace {

using namespace std::chrono_literals;
using common::socket::ListenUdp;
using common::socket::UdpConn;
using harlix::testing::RunTask;

// Port 0 lets the system pick a free port, so several sockets can coexist; tests learn the port
// from LocalAddr.
std::shared_ptr<UdpConn> Loopback() {
  auto c = ListenUdp(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A view, not a copy: `s` must outlive its use. A temporary string is enough only when RunTask
// finishes the write within the same expression.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(NewEnhancePacketConn, PicksTheFittingForm) {
  auto udp = Loopback();
  auto raw = NewEnhancePacketConn(udp);
  EXPECT_NE(raw.get(), static_cast<NetPacketConn*>(udp.get()));
  EXPECT_EQ(dynamic_cast<PacketConnDecorator&>(*raw).Upstream(), udp);
  EXPECT_EQ(NewEnhancePacketConn(raw), raw) << "already has WaitReadFrom";
  // The wrapper is not itself a UdpConn, so the cast fails even though a socket lies beneath, and
  // the ReadFrom form is chosen. The next test uses the same trick to reach that reader.
  auto wrapped = std::make_shared<PassThroughPacketConn>(udp);
  auto through = NewEnhancePacketConn(wrapped);
  EXPECT_EQ(dynamic_cast<PacketConnDecorator&>(*through).Upstream(), wrapped);
  udp->Close();
}

// Datagrams of every size arrive whole in a pooled buffer that the receiver
// owns; an empty datagram hands out no buffer and no release function.
TEST(WaitReadFrom, HandsOutOnePooledBufferPerDatagram) {
  auto rx = Loopback();
  auto tx = Loopback();
  for (bool raw_reader : {true, false}) {
    SCOPED_TRACE(raw_reader ? "system socket reader" : "ReadFrom reader");
    EnhancePacketConnPtr pc =
        raw_reader ? NewEnhancePacketConn(rx) : NewEnhancePacketConn(std::make_shared<PassThroughPacketConn>(rx));
    // Size 0 takes the early return that hands out nothing, 5 is an ordinary datagram, and 16,384
    // fills the buffer to its last byte.
    for (size_t size : {size_t{0}, size_t{5}, kUDPBufferSize}) {
      SCOPED_TRACE(size);
      std::string payload(size, 'p');
      // Reading first exercises the wait for a datagram, not only a ready one.
      auto got = std::make_shared<Chan<WaitReadResult>>(1);
      // The lambdas capture nothing and take everything as parameters, because parameters are kept
      // in the coroutine frame while captures would die with the temporary lambda.
      const bool wrote = RunTask([](EnhancePacketConnPtr pc, std::shared_ptr<Chan<WaitReadResult>> got,
                                    std::shared_ptr<UdpConn> tx, SocketAddr to, std::string payload) -> Task<bool> {
        harlix::testing::Spawn([](EnhancePacketConnPtr pc, std::shared_ptr<Chan<WaitReadResult>> got) -> Task<void> {
          WaitReadResult r = co_await pc->WaitReadFrom();
          co_await got->Send(std::move(r));
        }(pc, got));
        // Without this step the datagram could be sent before the read starts, and the path that
        // waits would go untested.
        co_await harlix::testing::LetQueuedTasksRun();  // the read waits
        co_return (co_await tx->WriteTo(Bytes(payload), to)).has_value();
      }(pc, got, tx, rx->LocalAddr(), payload));
      ASSERT_TRUE(wrote);
      auto r = RunTask(got->Recv(Clock::now() + 2s));
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->err) << r->err.Text();
      EXPECT_EQ(r->addr, tx->LocalAddr());
      EXPECT_EQ(r->data.size(), size);
      EXPECT_EQ(static_cast<bool>(r->put), size > 0);
      if (size > 0) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data.data()), size), payload);
        // Remember the address before the release, because `data` must not be used after put; it
        // is compared with the next block from the pool below.
        std::byte* block = r->data.data();
        r->put();
        // The block went back to this thread's free list: the next Get of
        // its class returns it.
        auto again = common::pool::Get(kUDPBufferSize);
        EXPECT_EQ(again.data(), block);
        common::pool::Put(std::move(again));
      }
    }
  }
  rx->Close();
  tx->Close();
}

// The expected strings also check the port's byte order, and "<nil>" is how an empty address
// prints.
TEST(SenderAddr, ReportsTheIPv6ZoneOnlyWhenSet) {
  struct Case {
    const char* name;
    int family;
    std::uint32_t scope;
    std::string want;
  };
  const Case cases[] = {
      {"link-local with zone 4", AF_INET6, 4, "[fe80::1%4]:53"},
      {"zone 0", AF_INET6, 0, "[fe80::1]:53"},
      {"IPv4", AF_INET, 0, "10.0.0.1:53"},
      {"other family", AF_UNIX, 0, "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(c.family);
    if (c.family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      in6.sin6_port = htons(53);
      // Bytes 0, 1 and 15 are fe, 80 and 01 and the rest stay zero, which prints as fe80::1.
      in6.sin6_addr.s6_addr[0] = 0xfe;
      in6.sin6_addr.s6_addr[1] = 0x80;
      in6.sin6_addr.s6_addr[15] = 1;
      in6.sin6_scope_id = c.scope;
    } else if (c.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_port = htons(53);
      // htonl puts 0a first in memory, the order in which SenderAddr copies the bytes, giving
      // 10.0.0.1.
      in.sin_addr.s_addr = htonl(0x0a000001);
    }
    EXPECT_EQ(SenderAddr(ss).String(), c.want);
  }
}

// A stream-carried flow: each datagram is written in two pieces with a pause
// between, as a length-prefixed frame would be.
class StreamCarried : public NetPacketConn {
 public:
  Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(errors::Unsupported());
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const SocketAddr&) override {
    // An 8-byte write goes out as 4 + 4. With two unguarded writers the wire could read
    // "aaaabbbbaaaabbbb", which is what the lock has to prevent.
    size_t half = b.size() / 2;
    Append(b.first(half));
    co_await Yield();  // lets any other writer in between the halves
    Append(b.subspan(half));
    co_return b.size();
  }
  Error Close() override { return Error(); }
  SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Returns a copy taken under the lock, so the caller can inspect it without holding mu_.
  std::string wire() {
    std::lock_guard lk(mu_);
    return wire_;
  }

 private:
  void Append(std::span<const std::byte> b) {
    std::lock_guard lk(mu_);
    wire_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::mutex mu_;
  std::string wire_;
};

TEST(ThreadSafePacketConn, WritesFromSeveralTasksNeverInterleave) {
  auto flow = std::make_shared<StreamCarried>();
  auto pc = NewThreadSafePacketConn(flow);
  EXPECT_FALSE(dynamic_cast<PacketConnDecorator&>(*pc).WriterReplaceable());
  auto done = std::make_shared<Chan<int>>(4);
  for (char c : {'a', 'b', 'c', 'd'}) {
    harlix::testing::Spawn([](EnhancePacketConnPtr pc, char c, std::shared_ptr<Chan<int>> done) -> Task<void> {
      // The string lives in this task's frame, so the span handed to WriteTo stays valid while the
      // task queues for the write lock.
      std::string d(8, c);
      (void)co_await pc->WriteTo(Bytes(d), SocketAddr());
      co_await done->Send(1);
    }(pc, c, done));
  }
  // One token per writer; after four of them every write has returned and the wire is complete.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(RunTask(done->Recv(Clock::now() + 2s)).has_value());
  std::string wire = flow->wire();
  ASSERT_EQ(wire.size(), 32u);
  // Four writers of 8 bytes make 32, and each 8-byte slice must hold a single letter. The order of
  // the letters is left open, since the tasks may take the lock in any order.
  for (size_t i = 0; i < wire.size(); i += 8) EXPECT_EQ(wire.substr(i, 8), std::string(8, wire[i])) << wire;
}

// Three sockets are needed: the bound one, its fixed destination, and a stranger whose datagram
// must still be readable through the stream.
TEST(BindPacketConn, IsAStreamToOneAddressThatReadsFromAnySender) {
  auto local = Loopback();
  auto remote = Loopback();
  auto other = Loopback();
  auto conn = NewBindPacketConn(local, remote->LocalAddr());
  EXPECT_EQ(conn->RemoteAddr(), remote->LocalAddr());
  EXPECT_EQ(conn->LocalAddr(), local->LocalAddr());
  ASSERT_TRUE(RunTask(conn->Write(Bytes("ping"))).has_value());
  std::byte buf[16];
  auto at_remote = RunTask(remote->ReadFrom(buf));
  ASSERT_TRUE(at_remote.has_value());
  EXPECT_EQ(at_remote->first, 4u);
  // Sent by the socket that `conn` is not bound to, so the read would fail to deliver this if it
  // filtered by sender.
  ASSERT_TRUE(RunTask(other->WriteTo(Bytes("from elsewhere"), local->LocalAddr())).has_value());
  auto n = RunTask(conn->Read(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "from elsewhere");

  auto unbound = NewBindPacketConn(std::make_shared<StreamCarried>(), remote->LocalAddr());
  EXPECT_EQ(unbound->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(unbound->LocalAddr().Network(), "udp");
  // Closing `local` closes the socket beneath `conn`, which therefore needs no Close of its own.
  for (auto& c : {local, remote, other}) c->Close();
}

}  // namespace
}  // namespace harlix::net::packet
