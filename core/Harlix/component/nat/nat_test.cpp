/*
 * Tests the NAT table and the write-back proxy, both in single steps and under racing threads. The
 * table tests create a flow with GetOrCreate before they expect its sockets or locks to be kept,
 * and compare pointers to tell a kept object from a new one. The proxy tests give each target a
 * number that it returns from WriteBack, so the result of a write shows which target served it.
 * Senders and sockets are fakes that carry no traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/nat/proxy.h"
#include "Harlix/component/nat/table.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::nat {
namespace {

// Does nothing in any method; the table tests need only its identity and lifetime.
class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::MetadataPtr&, const constant::MetadataPtr&) override {}
  void Close() override {}
  Task<Error> DoSniff(const constant::MetadataPtr&) override { co_return Error(); }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  net::SocketAddr RestoreReadFrom(const net::SocketAddr& addr) const override { return addr; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Serves as a distinct pointer to store. Reads fail as closed at once and writes claim the full
// length, so no call would wait.
class FakePacketConn final : public net::NetPacketConn {
 public:
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(errors::Closed());
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const net::SocketAddr&) override { co_return b.size(); }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

std::string Key(int i) { return "127.0.0.1:" + std::to_string(40000 + i); }

constant::PacketSenderPtr MakeSender() { return std::make_shared<FakeSender>(); }

TEST(NatTable, RacingGetOrCreateMakesOneSenderPerKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 64;
  constexpr int kRounds = 3;
  auto table = New();
  // Holds the senders of the round before. While they live, a new sender cannot reuse their
  // address, so unequal pointers really mean another object.
  std::vector<constant::PacketSenderPtr> previous(kKeys);
  for (int round = 0; round < kRounds; ++round) {
    // Counts how often the maker ran for each key; more than 1 would mean that two threads both
    // created the sender.
    std::vector<std::atomic<int>> makes(kKeys);
    std::vector<std::atomic<int>> fresh(kKeys);  // answers "did not exist"
    std::vector<std::vector<constant::PacketSenderPtr>> seen(kThreads, std::vector<constant::PacketSenderPtr>(kKeys));
    // Releases all threads together once each has its order ready, so that the calls overlap as
    // much as possible.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> order(kKeys);
        for (int i = 0; i < kKeys; ++i) order[i] = i;
        // Each thread has its own fixed seed, 0 to 7 in round 0 and 8 to 15 in round 1, so the
        // threads walk the keys in different orders.
        std::shuffle(order.begin(), order.end(), std::mt19937(round * kThreads + t));
        start.arrive_and_wait();
        for (int k : order) {
          auto [sender, existed] = table->GetOrCreate(Key(k), [&] {
            makes[k].fetch_add(1);
            return MakeSender();
          });
          if (!existed) fresh[k].fetch_add(1);
          // Each thread writes only its own row, so no lock is needed; the rows are read after the
          // join.
          seen[t][k] = sender;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int k = 0; k < kKeys; ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + " key " + Key(k));
      EXPECT_EQ(makes[k].load(), 1);
      EXPECT_EQ(fresh[k].load(), 1);
      ASSERT_NE(seen[0][k], nullptr);
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]);
      // A deleted key gets a new sender from the next GetOrCreate.
      EXPECT_NE(seen[0][k], previous[k]);
      previous[k] = seen[0][k];
      // Empties the table for the next round, in which each key must be made anew.
      table->Delete(Key(k));
    }
  }
}

TEST(NatTable, GetOrCreateRacingDeleteNeverAnswersWithoutSender) {
  constexpr int kCreators = 6;
  constexpr int kKeys = 8;
  // Few keys and many rounds, so that creators and the deleter keep meeting on the same key.
  constexpr int kIterations = 20000;
  auto table = New();
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kIterations; ++i) {
        auto [sender, existed] = table->GetOrCreate(Key(rng() % kKeys), MakeSender);
        // Counted and checked after the join. A delete may fall at any moment of the call, yet the
        // caller must still receive a sender.
        if (!sender) missing.fetch_add(1);
      }
    });
  }
  std::thread deleter([&] {
    std::mt19937 rng(99);
    while (!stop.load()) table->Delete(Key(rng() % kKeys));
  });
  for (auto& th : threads) th.join();
  // Set only after the creators are done, so the deleter is not told to stop while any of them
  // still runs.
  stop = true;
  deleter.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(NatTable, DeleteLetsGoOfTheSenderAtOnce) {
  auto table = New();
  std::weak_ptr<constant::PacketSender> weak;
  {
    auto [sender, existed] = table->GetOrCreate(Key(1), MakeSender);
    EXPECT_FALSE(existed);
    // A weak reference watches the sender without keeping it alive; the strong one ends with this
    // block, leaving the table's.
    weak = sender;
  }
  auto [again, existed] = table->GetOrCreate(Key(1), []() -> constant::PacketSenderPtr {
    ADD_FAILURE() << "maker ran for an existing key";
    return nullptr;
  });
  EXPECT_TRUE(existed);
  EXPECT_EQ(again, weak.lock());
  // This copy would keep the sender alive past the delete and hide whether the table let go of it.
  again.reset();
  table->Delete(Key(1));
  // Not left for the map's reclaimer thread.
  EXPECT_TRUE(weak.expired());
  table->Delete(Key(1));  // deleting a missing key does nothing
}

TEST(NatTable, LocalConnsBelongToTheirFlow) {
  auto table = New();
  auto a = std::make_shared<FakePacketConn>();
  auto b = std::make_shared<FakePacketConn>();

  // No entry for the flow: nothing is kept.
  EXPECT_FALSE(table->AddForLocalConn(Key(1), "10.0.0.1:53", a));
  EXPECT_EQ(table->GetForLocalConn(Key(1), "10.0.0.1:53"), nullptr);

  table->GetOrCreate(Key(1), MakeSender);
  table->GetOrCreate(Key(2), MakeSender);
  EXPECT_TRUE(table->AddForLocalConn(Key(1), "10.0.0.1:53", a));
  EXPECT_TRUE(table->AddForLocalConn(Key(1), "10.0.0.2:53", b));
  EXPECT_EQ(table->GetForLocalConn(Key(1), "10.0.0.1:53"), a);
  EXPECT_EQ(table->GetForLocalConn(Key(1), "10.0.0.2:53"), b);
  // The same remote address under another flow finds nothing, as sockets are looked up by flow and
  // remote together.
  EXPECT_EQ(table->GetForLocalConn(Key(2), "10.0.0.1:53"), nullptr);

  table->DeleteForLocalConn(Key(1), "10.0.0.1:53");
  EXPECT_EQ(table->GetForLocalConn(Key(1), "10.0.0.1:53"), nullptr);
  std::map<std::string, net::NetPacketConnPtr> visited;
  table->RangeForLocalConn(Key(1), [&](const std::string& remote, net::NetPacketConnPtr conn) {
    visited[remote] = conn;
    return true;
  });
  // Comparing the whole map checks both that the deleted socket is gone and that the other one
  // kept its remote address.
  EXPECT_EQ(visited, (std::map<std::string, net::NetPacketConnPtr>{{"10.0.0.2:53", b}}));

  int calls = 0;
  // The comma expression counts the visit and then answers true to go on. Key(2) is a flow without
  // sockets and Key(3) has no entry at all; neither may call the visitor.
  table->RangeForLocalConn(Key(2), [&](const std::string&, net::NetPacketConnPtr) { return ++calls, true; });
  table->RangeForLocalConn(Key(3), [&](const std::string&, net::NetPacketConnPtr) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  // A deleted flow forgets its sockets.
  table->Delete(Key(1));
  EXPECT_EQ(table->GetForLocalConn(Key(1), "10.0.0.2:53"), nullptr);
}

TEST(NatTable, RangeForLocalConnStopsWhenVisitorSaysSo) {
  auto table = New();
  table->GetOrCreate(Key(1), MakeSender);
  for (int i = 0; i < 40; ++i) {
    table->AddForLocalConn(Key(1), "10.0.0." + std::to_string(i) + ":53", std::make_shared<FakePacketConn>());
  }
  // Stops at the first visit, in the middle and at the last of the 40 sockets.
  for (int stop_after : {1, 7, 40}) {
    int visits = 0;
    std::set<std::string> remotes;
    table->RangeForLocalConn(Key(1), [&](const std::string& remote, net::NetPacketConnPtr conn) {
      EXPECT_NE(conn, nullptr);
      remotes.insert(remote);
      // For stop_after 7 the first six visits answer true and the seventh false, so exactly seven
      // are made.
      return ++visits < stop_after;
    });
    EXPECT_EQ(visits, stop_after);
    // As many different remotes as visits means that no socket was visited twice.
    EXPECT_EQ(remotes.size(), static_cast<size_t>(stop_after));
  }
}

TEST(NatTable, LocalConnLocks) {
  auto table = New();

  // A flow without entry still gets a usable lock, which is not kept.
  auto [loose, loose_existed] = table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.1:53");
  EXPECT_FALSE(loose_existed);
  ASSERT_NE(loose.mu, nullptr);
  ASSERT_NE(loose.cond, nullptr);
  // A second request still reports a new lock, which shows that the first was not stored.
  EXPECT_FALSE(table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.1:53").second);

  table->GetOrCreate(Key(1), MakeSender);
  auto [first, first_existed] = table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.1:53");
  auto [second, second_existed] = table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.1:53");
  auto [other, other_existed] = table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.2:53");
  EXPECT_FALSE(first_existed);
  EXPECT_TRUE(second_existed);
  EXPECT_FALSE(other_existed);
  ASSERT_NE(first.mu, nullptr);
  // Callers that name the same flow and remote must share one mutex and condition to be able to
  // wait for each other; another remote has its own.
  EXPECT_EQ(first.mu, second.mu);
  EXPECT_EQ(first.cond, second.cond);
  EXPECT_NE(first.mu, other.mu);

  table->DeleteLockForLocalConn(Key(1), "10.0.0.1:53");
  // After the delete the same key counts as new and gets a different mutex, while `first` still
  // holds the old one for comparison.
  auto [renewed, renewed_existed] = table->GetOrCreateLockForLocalConn(Key(1), "10.0.0.1:53");
  EXPECT_FALSE(renewed_existed);
  EXPECT_NE(renewed.mu, first.mu);
}

// Answers every reply with its own number, after letting other tasks run, so
// a target freed while a reply is being written shows up under the sanitizers.
class NumberedWriteBack final : public constant::PacketWriteBack {
 public:
  explicit NumberedWriteBack(size_t n) : n_(n) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte>, const net::SocketAddr& addr) override {
    {
      std::lock_guard lk(mu_);
      last_source_ = addr;
    }
    // The lock above is released before this suspension, so it is not held while other tasks run.
    // Reading n_ afterwards touches the object again, which needs the target to be still alive.
    co_await Yield();
    co_return n_;
  }
  net::SocketAddr last_source() {
    std::lock_guard lk(mu_);
    return last_source_;
  }

 private:
  const size_t n_;
  std::mutex mu_;
  net::SocketAddr last_source_;
};

Result<size_t> WriteBackOnce(WriteBackProxy& proxy, const net::SocketAddr& from) {
  const std::byte payload[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  // The payload lives on this stack frame, which is enough because the task has finished when its
  // result is returned.
  return testing::RunTask(proxy.WriteBack(payload, from));
}

TEST(WriteBackProxy, ForwardsToTheLatestTarget) {
  auto first = std::make_shared<NumberedWriteBack>(1);
  auto second = std::make_shared<NumberedWriteBack>(2);
  auto proxy = NewWriteBackProxy(first);
  net::SocketAddr from("udp", netip::AddrPort(*netip::Addr::Parse("198.51.100.7"), 53));

  EXPECT_EQ(WriteBackOnce(*proxy, from), 1u);
  EXPECT_EQ(first->last_source(), from);

  std::weak_ptr<NumberedWriteBack> weak_first = first;
  // Leaves the proxy as the only owner, so the weak reference can tell whether the replacement
  // releases the target.
  first.reset();
  proxy->UpdateWriteBack(second);
  EXPECT_TRUE(weak_first.expired());  // the replaced target is not kept
  EXPECT_EQ(WriteBackOnce(*proxy, from), 2u);

  // A proxy may start without a target: a write then returns an error, and works once a target is
  // set.
  auto empty = NewWriteBackProxy(nullptr);
  auto r = WriteBackOnce(*empty, from);
  ASSERT_FALSE(r.has_value());
  empty->UpdateWriteBack(second);
  EXPECT_EQ(WriteBackOnce(*empty, from), 2u);
}

TEST(WriteBackProxy, ReplacedWhileWriting) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 400;
  // The first target is number 0, matching the start value of `latest`, so a write made before any
  // replacement passes the check.
  auto proxy = NewWriteBackProxy(std::make_shared<NumberedWriteBack>(0));
  std::atomic<size_t> latest{0};
  std::atomic<int> writers_left{kWriters};
  std::thread replacer([&] {
    for (size_t n = 1; writers_left.load() > 0; ++n) {
      // Only the proxy holds the target: a replace frees the one before.
      proxy->UpdateWriteBack(std::make_shared<NumberedWriteBack>(n));
      // Stored only after the target is in place. In the other order a writer could read a floor
      // whose target is not yet set and count a false failure.
      latest.store(n);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      size_t last = 0;
      for (int i = 0; i < kWrites; ++i) {
        // Read before the write: with a floor of 5, an answer of 5 or 8 is right, as the target
        // may be replaced meanwhile, but 4 is stale.
        size_t floor = latest.load();
        auto r = WriteBackOnce(*proxy, net::SocketAddr());
        // Never an older target than the one current before the call.
        if (!r || *r < floor || *r < last) failures.fetch_add(1);
        if (r) last = *r;
      }
      // Tells the replacer that this writer is done; it goes on replacing until the count is 0.
      writers_left.fetch_sub(1);
    });
  }
  for (auto& th : writers) th.join();
  replacer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(latest.load(), 0u);
  // With both sides joined, the last number stored belongs to the target still in the proxy, so
  // the two must agree exactly.
  EXPECT_EQ(WriteBackOnce(*proxy, net::SocketAddr()), latest.load());
}

}  // namespace
}  // namespace harlix::component::nat
