#include "Harlix/common/ossl/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace harlix::common::ossl {
namespace {

using Salt = std::array<std::uint8_t, 16>;

Salt Draw() {
  Salt s{};
  EXPECT_TRUE(RandomBytes(s));
  return s;
}

// Short draws come from a block per thread: no two draws repeat, across
// threads and across block refills, and long draws work as well.
TEST(RandomBytes, DrawsNeverRepeatAcrossThreadsAndBlocks) {
  constexpr int kThreads = 4, kDraws = 300;  // several blocks per thread
  std::vector<std::vector<Salt>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(Draw());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Salt> seen;
  for (const auto& d : drawn) seen.insert(d.begin(), d.end());
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kDraws});

  std::vector<std::uint8_t> a(4096), b(4096);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
}

// A forked child does not hand out the bytes its parent still holds.
TEST(RandomBytes, ForkedChildDrawsOtherBytesThanItsParent) {
  Draw();  // the parent's block is filled now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Salt s{};
    const bool ok = RandomBytes(s);
    const ssize_t n = ::write(fds[1], s.data(), s.size());
    ::_exit(ok && n == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const Salt parent = Draw();
  Salt child{};
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace harlix::common::ossl
