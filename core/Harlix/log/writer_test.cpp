#include "Harlix/log/writer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/errors/format.h"

namespace harlix::log {
namespace {

using std::chrono::seconds;

// An output that records what reaches it and can be held shut, like a
// terminal or pipe that nobody reads.
class Output {
 public:
  LineWriter::Sink Sink() {
    return [this](std::string_view text) {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return open_; });
      text_ += text;
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the writer is inside the sink.
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds(5), [this] { return entered_; });
  }
  // The messages of the lines written so far, in order.
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (size_t pos = 0, end; (end = text_.find('\n', pos)) != std::string::npos; pos = end + 1) {
      std::string msg = text_.substr(pos, end - pos);
      msg = msg.substr(msg.find(" msg=") + 5);
      if (msg.size() >= 2 && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
      out.push_back(msg);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
  std::string text_;
};

TEST(LineWriter, FullQueueDropsAndCountsInsteadOfBlocking) {
  constexpr size_t kCapacity = 8;
  constexpr int kDropped = 12;
  Output out;
  out.Hold();
  LineWriter writer(out.Sink(), false, kCapacity);
  ASSERT_TRUE(writer.Push(PrintLevel::kInfo, "line 0"));
  ASSERT_TRUE(out.WaitEntered());  // the writer holds line 0 and cannot write it

  // With the output stuck, the queue fills and further lines are refused at once.
  auto pushes = std::async(std::launch::async, [&] {
    std::vector<bool> accepted;
    for (size_t i = 1; i <= kCapacity + kDropped; ++i) {
      accepted.push_back(writer.Push(PrintLevel::kInfo, Sprintf("line %d", i)));
    }
    return accepted;
  });
  if (pushes.wait_for(seconds(5)) != std::future_status::ready) {
    out.Open();
    FAIL() << "a full queue blocked the caller";
  }
  std::vector<bool> want_accepted(kCapacity, true);
  want_accepted.resize(kCapacity + kDropped, false);
  EXPECT_EQ(pushes.get(), want_accepted);

  // Once the output moves again: the kept lines in order, then the count of
  // the dropped ones, then the lines logged after.
  out.Open();
  writer.Flush();
  ASSERT_TRUE(writer.Push(PrintLevel::kInfo, "after"));
  writer.Flush();
  std::vector<std::string> want;
  for (size_t i = 0; i <= kCapacity; ++i) want.push_back(Sprintf("line %d", i));
  want.push_back(Sprintf("log: %d lines dropped", kDropped));
  want.push_back("after");
  EXPECT_EQ(out.Messages(), want);
}

// Lines of each thread come out in the order that thread logged them, none
// lost, whether the writer thread or the final drain writes them.
TEST(LineWriter, LinesKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 1000;  // all fit in the queue: nothing is dropped
  Output out;
  {
    LineWriter writer(out.Sink(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) writer.Push(PrintLevel::kDebug, Sprintf("%d.%d", t, i));
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<int> next(kThreads, 0);
  const auto messages = out.Messages();
  for (const std::string& m : messages) {
    const int t = std::stoi(m.substr(0, m.find('.')));
    const int i = std::stoi(m.substr(m.find('.') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace harlix::log
