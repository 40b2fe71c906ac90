// Two socat processes exchange 256 MiB each way through Relay on loopback;
// both receive exactly what the other sent and see the end of the stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

// Two socat child processes each push a random file into their own loopback port, and a coroutine
// accepts both connections and joins them with Relay, so each file ends up in the other peer's
// output. The listeners are bound before the peers start, because socat connects at once. The test
// thread then polls for both exits against one shared limit and compares sizes and SHA-256 sums
// last, when the output files are complete.
extern char** environ;

namespace harlix {
namespace {

using namespace std::chrono_literals;
using common::socket::TcpConn;
using common::socket::TcpListener;
using testing::RunTask;
namespace fs = std::filesystem;

constexpr size_t kSize = 256u << 20;
constexpr const char* kSocat = "/usr/bin/socat";

// Writes 1 MiB blocks (131072 words of 8 bytes), so 256 rounds give exactly kSize; a size that is
// not a multiple of 1 MiB would be overshot. The fixed seed makes the contents the same on each
// run.
void WriteRandomFile(const fs::path& p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (size_t done = 0; done < kSize; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

std::string Sha256(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> f(::popen(cmd.c_str(), "r"), ::pclose);
  // One byte more than the 64 hex digits and zeroed, so the text stays terminated. A failure
  // returns the path instead of a sum, so two unreadable files do not compare equal.
  std::array<char, 65> hex{};
  if (!f || std::fread(hex.data(), 1, 64, f.get()) != 64) return "unreadable " + p.string();
  return hex.data();
}

// A socat peer connected to `port` that sends `in` and stores what it receives in `out`.
pid_t StartPeer(std::uint16_t port, const fs::path& in, const fs::path& out) {
  std::vector<std::string> args = {kSocat,
                                   "-t",
                                   "60",
                                   "-b",
                                   "65536",
                                   "TCP:127.0.0.1:" + std::to_string(port),
                                   "OPEN:" + in.string() + ",rdonly!!OPEN:" + out.string() + ",wronly,creat,trunc"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kSocat, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for `pid` until `until`; its exit status, or -1 after killing it.
int WaitExit(pid_t pid, TimePoint until) {
  int status = 0;
  while (Clock::now() < until) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A peer killed by a signal counts as 128, so it cannot pass for a clean exit.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(RelayEndToEnd, TwoSocatPeersExchange256MiBIntactAndSeeTheEnd) {
  if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  char tmpl[] = "/tmp/relay_e2e_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir(tmpl);
  const fs::path in_a = dir / "in_a", in_b = dir / "in_b", out_a = dir / "out_a", out_b = dir / "out_b";
  WriteRandomFile(in_a, 1);
  WriteRandomFile(in_b, 2);

  auto loopback = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0);
  auto ln_left = TcpListener::Listen(loopback);
  auto ln_right = TcpListener::Listen(loopback);
  ASSERT_TRUE(ln_left && ln_right);

  auto relay_done = std::make_shared<Event>();
  auto accepted = std::make_shared<Event>();
  // The lambda captures nothing: a coroutine keeps its parameters in its frame but not the
  // closure. The listeners go in by reference and must outlive the relay.
  harlix::testing::Spawn(
      [](TcpListener& l, TcpListener& r, std::shared_ptr<Event> accepted, std::shared_ptr<Event> done) -> Task<void> {
        auto left = co_await l.Accept();
        auto right = co_await r.Accept();
        accepted->Set();
        if (left && right) co_await net::Relay(*left, *right);
        done->Set();
      }(**ln_left, **ln_right, accepted, relay_done));

  auto start = Clock::now();
  pid_t a = StartPeer((*ln_left)->Addr().Port(), in_a, out_a);
  pid_t b = StartPeer((*ln_right)->Addr().Port(), in_b, out_b);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Each peer exits only after it has sent everything and read the end of
  // the other's stream, which reaches it only through the relay's half-close
  // (socat would otherwise wait its 60 s).
  auto limit = Clock::now() + 45s;
  // The second wait gets only what the first left of the 45 s. That limit lies below socat's 60 s,
  // so a missing half-close shows as -1.
  int status_a = WaitExit(a, limit);
  int status_b = WaitExit(b, limit);
  auto took = Clock::now() - start;
  EXPECT_EQ(status_a, 0);
  EXPECT_EQ(status_b, 0);
  EXPECT_TRUE(RunTask(relay_done->Wait(Clock::now() + 5s))) << "relay did not return";
  EXPECT_EQ(fs::file_size(out_a), kSize);
  EXPECT_EQ(fs::file_size(out_b), kSize);
  // The sums are compared crosswise, since what one peer sent is what the other stored.
  EXPECT_EQ(Sha256(in_a), Sha256(out_b));
  EXPECT_EQ(Sha256(in_b), Sha256(out_a));
  std::printf("relayed 2 x 256 MiB in %.2f s\n", std::chrono::duration<double>(took).count());
  (*ln_left)->Close();
  (*ln_right)->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harlix
