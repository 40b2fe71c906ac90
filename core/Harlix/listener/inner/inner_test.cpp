/*
 * Checks the metadata HandleTcp gives a tunnel, using a fake tunnel that records it and closes its
 * end. The record is made by a spawned task, so it is kept under a mutex and the test polls for
 * it.
 */
#include "Harlix/listener/inner/inner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace harlix::listener::inner {
namespace {

class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    std::lock_guard lk(mu);
    seen.push_back(metadata);
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }

  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
};

// Looks up to 300 times, 10 ms apart, so about 3 seconds; null means that no record came. The lock
// is released before each sleep so that the tunnel's task can write.
constant::MetadataPtr WaitRecord(RecordingTunnel& t) {
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(t.mu);
      if (!t.seen.empty()) return t.seen.back();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

TEST(InnerListener, RecordsOfTheEnginesOwnConnections) {
  EXPECT_EQ(HandleTcp(nullptr, "example.com:443", "").error().Text(), "tunnel uninitialized");
  struct Case {
    const char* address;
    const char* proxy;
    const char* host;
    const char* ip;
    std::uint16_t port;
  };
  // A domain leaves dst_ip unset and an IP literal leaves host empty, so each row expects one of
  // the two as "".
  const Case cases[] = {
      {"example.com:443", "PROXY", "example.com", "", 443},
      {"192.0.2.1:53", "", "", "192.0.2.1", 53},
  };
  for (const auto& c : cases) {
    // A new tunnel for each case keeps WaitRecord from returning the record of the case before.
    auto t = std::make_shared<RecordingTunnel>();
    New(t);
    auto conn = HandleTcp(Tunnel(), c.address, c.proxy);
    ASSERT_TRUE(conn);
    auto m = WaitRecord(*t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, constant::Type::kINNER);
    EXPECT_EQ(m->process, "Harlix");
    EXPECT_EQ(m->special_proxy, c.proxy);
    EXPECT_EQ(m->host, c.host);
    EXPECT_EQ(m->dst_ip.IsValid() ? m->dst_ip.String() : "", c.ip);
    EXPECT_EQ(m->dst_port, c.port);
    (*conn)->Close();
  }
  auto t = std::make_shared<RecordingTunnel>();
  EXPECT_FALSE(HandleTcp(t, "example.com", ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Fixed wait: a task that wrongly starts gives no event
  std::lock_guard lk(t->mu);
  EXPECT_TRUE(t->seen.empty()) << "no task starts for an address without a port";
  // The slot outlives the test, so it is emptied here.
  New(nullptr);
}

}  // namespace
}  // namespace harlix::listener::inner
