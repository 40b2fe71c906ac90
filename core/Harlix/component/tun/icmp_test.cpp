#include "Harlix/component/tun/icmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace harlix::component::tun {
namespace {

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

// An echo to this host comes back to the sink under the client's own
// identifier; the reply thread exists while the connector does and is gone
// once it is destroyed, while a route that outlived it still closes.
TEST(IcmpConnector, RepliesArriveAndTheThreadEndsWithTheConnector) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::byte>> replies;
  DirectRoutePtr route;
  ASSERT_EQ(ThreadsNamed("tun-icmp"), 0);
  {
    IcmpConnector connector;
    auto r = connector.Connect(*netip::Addr::Parse("127.0.0.1"), {}, [&](std::span<const std::byte> m) {
      std::lock_guard lk(mu);
      replies.emplace_back(m.begin(), m.end());
      cv.notify_all();
    });
    if (!r) GTEST_SKIP() << "no ICMP socket here: " << r.error().Text();
    route = *r;
    // Echo request, identifier 0x4242, sequence 1, checksum left to the
    // socket (datagram) or given (raw sockets recompute it from this one).
    std::vector<std::byte> echo = {std::byte{8},    std::byte{0},    std::byte{0xb5}, std::byte{0xbc},
                                   std::byte{0x42}, std::byte{0x42}, std::byte{0},    std::byte{1}};
    ASSERT_FALSE(route->WritePacket(echo));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !replies.empty(); }));
    EXPECT_EQ(std::to_integer<int>(replies[0][0]), 0);  // echo reply
    EXPECT_EQ(std::to_integer<int>(replies[0][4]), 0x42);
    EXPECT_EQ(std::to_integer<int>(replies[0][5]), 0x42);
    EXPECT_EQ(ThreadsNamed("tun-icmp"), 1);
  }
  EXPECT_EQ(ThreadsNamed("tun-icmp"), 0);
  route->Close();
}

}  // namespace
}  // namespace harlix::component::tun
