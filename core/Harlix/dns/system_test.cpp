/*
 * Drives systemClient with a temporary resolv.conf and a clock the test moves by hand, so the read
 * interval and the ageing of entries are checked without waiting. The fixture writes the file,
 * builds clients that read it, and lists those in use through getDnsClients, which is also what
 * triggers a due read. Tests therefore have to advance now_ before a rewritten file can be
 * noticed.
 */
#include "Harlix/dns/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using testing::Answer;
using testing::FakeClient;

class SystemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("resolv-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next read.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  std::shared_ptr<systemClient> New(std::vector<dnsClientPtr> default_ns = {}) {
    systemClient::Options options;
    options.path = path_.string();
    // The clock reads the fixture's now_ at each call, so later changes to it reach clients
    // already built.
    options.now = [this] { return now_; };
    return newSystemClient(std::move(default_ns), options);
  }

  std::vector<std::string> InUse(systemClient& c) {
    auto [clients, err] = RunTask(c.getDnsClients());
    std::vector<std::string> out;
    for (const auto& cl : clients) out.push_back(cl->Address());
    // Sorted, so that expectations do not depend on the client's own order.
    std::sort(out.begin(), out.end());
    return out;
  }
  dnsClientPtr First(systemClient& c) {
    auto [clients, err] = RunTask(c.getDnsClients());
    return clients.empty() ? nullptr : clients.front();
  }

  std::filesystem::path path_;
  TimePoint now_ = Clock::now();
};

TEST_F(SystemClientTest, ReadsTheNameserverLinesOnly) {
  // Only three lines count: comments, other keys, a host name and a missing value are all skipped,
  // while indentation and a trailing comment do no harm.
  Write(
      "# nameserver 192.0.2.1\n"
      "; nameserver 192.0.2.2\n"
      "search example.org\n"
      "nameserver 192.0.2.53\n"
      "nameserver 2001:db8::53\n"
      "nameserver ns.example.org\n"
      "nameserver\n"
      "  nameserver 192.0.2.54 # a comment after\n");
  auto c = New();
  EXPECT_EQ(InUse(*c),
            (std::vector<std::string>{"udp://192.0.2.53:53", "udp://192.0.2.54:53", "udp://[2001:db8::53]:53"}));
  EXPECT_TRUE(c->Address().starts_with("system(udp://"));
  auto missing = dnsReadConfig("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read /nonexistent/resolv.conf: "))
      << missing.error().Text();
}

TEST_F(SystemClientTest, ReadsTheFileAtMostEveryFiveMinutes) {
  Write("nameserver 192.0.2.53\n");
  auto c = New();
  EXPECT_EQ(InUse(*c), std::vector<std::string>{"udp://192.0.2.53:53"});
  Write("nameserver 192.0.2.99\n");
  // At 299 s the old list still holds; the next step makes 301 s, past the 300 s limit, and the
  // new file is read.
  now_ += 299s;
  EXPECT_EQ(InUse(*c), std::vector<std::string>{"udp://192.0.2.53:53"});
  now_ += 2s;
  EXPECT_EQ(InUse(*c), std::vector<std::string>{"udp://192.0.2.99:53"});
}

TEST_F(SystemClientTest, KeepsAVanishedNameserverForThirteenReads) {
  for (int reads : {13, 14}) {
    SCOPED_TRACE(reads);
    Write("nameserver 192.0.2.53\n");
    auto c = New();
    // Holding the old client keeps its memory from being reused, so equal pointers below really
    // mean the same client.
    auto before = First(*c);
    ASSERT_TRUE(before);
    Write("");
    for (int i = 0; i < reads; ++i) {
      // Each step passes the interval, so each InUse call is one read that misses the address.
      now_ += 301s;
      EXPECT_TRUE(InUse(*c).empty());
    }
    Write("nameserver 192.0.2.53\n");
    now_ += 301s;
    auto after = First(*c);
    ASSERT_TRUE(after);
    // After 13 missing reads the entry still exists and is revived; the fourteenth erased it, so a
    // new client is built.
    EXPECT_EQ(after == before, reads == 13);
  }
}

TEST_F(SystemClientTest, NeverAsksTheExcludedAddressesAndFallsBackToItsDefaults) {
  Write("nameserver 192.0.2.77\n");
  component::resolver::AddSystemDnsBlacklist({"192.0.2.77"});
  auto fallback = std::make_shared<FakeClient>("udp://fallback:53",
                                               [](const Msg& q) -> Result<Msg> { return Answer(q, {"192.0.2.8"}); });
  auto c = New({fallback});
  auto answer =
      RunTask(c->ExchangeContext(Context::Background(), std::make_shared<Msg>(Msg::Query("x.org", type::kA))));
  // The exclusion set is shared by the process, so it is restored before an assertion can leave
  // the test.
  component::resolver::RemoveSystemDnsBlacklist({"192.0.2.77"});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(fallback->calls.load(), 1);
  EXPECT_EQ(c->Address(), "system[defaultNS](udp://fallback:53)");

  std::filesystem::remove(path_);
  // With neither a file nor defaults, the read error itself must reach the caller.
  auto lonely = New();
  auto failed =
      RunTask(lonely->ExchangeContext(Context::Background(), std::make_shared<Msg>(Msg::Query("x.org", type::kA))));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to read ")) << failed.error().Text();
}

}  // namespace
}  // namespace harlix::dns
