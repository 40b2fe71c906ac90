/*
 * Runs the connection trackers and the manager against real loopback sockets and compares the
 * counters with the bytes that crossed. Small connection classes with a fixed chain stand at the
 * outbound end; the tracker factories wrap them, and traffic sent through the wrapper must show in
 * the tracker's own record and, when pushing is on, in the manager's totals. Rates change only on
 * a tick, so the rate tests call Tick by hand or wait for the ticker. Trackers are closed at the
 * end of a test, since the manager's list holds a reference to each until then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/net/buffer_io.h"
#include "Harlix/common/net/copy.h"
#include "Harlix/common/net/op_error.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/conn_decorator.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::statistic {
namespace {

using common::socket::TcpConn;
using common::socket::TcpListener;

// An outbound stream connection over a real socket with a fixed chain.
class ChainedConn : public net::BasicPassThroughConn<constant::Conn, net::NetConn> {
 public:
  ChainedConn(net::NetConnPtr c, constant::Chain chain)
      : BasicPassThroughConn(std::move(c)), chain_(std::move(chain)) {}
  const constant::Chain& Chains() const override { return chain_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  std::string RemoteDestination() const override { return "127.0.0.1"; }
  Task<Error> ReadBuffer(common::pool::Buffer& buf) override { return net::ReadBuffer(*inner_, buf); }
  Task<Error> WriteBuffer(common::pool::Buffer buf) override { return net::WriteBuffer(*inner_, buf); }

 private:
  constant::Chain chain_;
};

// The datagram counterpart of ChainedConn. The constructor wraps the socket with
// NewEnhancePacketConn before the base stores it; the unchecked cast in WaitReadFrom relies on
// that.
class ChainedPacketConn : public net::BasicPassThroughPacketConn<constant::PacketConn> {
 public:
  ChainedPacketConn(net::NetPacketConnPtr pc, constant::Chain chain)
      : BasicPassThroughPacketConn(net::packet::NewEnhancePacketConn(std::move(pc))), chain_(std::move(chain)) {}
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    return static_cast<net::packet::EnhancePacketConn&>(*inner_).WaitReadFrom();
  }
  const constant::Chain& Chains() const override { return chain_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  std::string RemoteDestination() const override { return "127.0.0.1"; }
  Task<Error> ResolveUDP(ContextPtr, const constant::MetadataPtr&) override { co_return Error(); }

 private:
  constant::Chain chain_;
};

// The memory reader fails on purpose, so the stored reading stays 0 and a snapshot's memory field
// is predictable.
ManagerPtr NewTestManager() {
  return std::make_shared<Manager>(
      1, [](std::int32_t) -> Result<component::memory::MemoryInfoStat> { return Fail(Error::New("no reading")); });
}

// Both ends of one TCP connection. The tracker wraps `local`, so bytes written to `remote` are
// downloads and bytes read from it were uploads.
struct Pipe {
  std::shared_ptr<TcpConn> local;   // the engine's side
  std::shared_ptr<TcpConn> remote;  // the destination's side
};

Task<Pipe> Connect() {
  auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(ln.has_value());
  auto ctx = Context::Background();
  // Dialling before accepting works in one task: the kernel completes the handshake and keeps the
  // connection in the listener's backlog until Accept takes it.
  auto dialed = co_await common::socket::DialTcp(ctx, (*ln)->Addr().AddrPort());
  auto accepted = co_await (*ln)->Accept();
  EXPECT_TRUE(dialed.has_value() && accepted.has_value());
  co_return Pipe{*dialed, *accepted};
}

std::vector<std::byte> Bytes(size_t n) { return std::vector<std::byte>(n, std::byte{'x'}); }

TEST(TrackerTest, CountsWhatCrossedPerChainAndFlag) {
  struct Case {
    const char* name;
    constant::Chain chain;
    bool push;
    bool proxied;
  };
  // Only the first name decides, and only the exact text DIRECT is not proxied: {"DIRECT",
  // "select"} stays direct, while {"direct"} and {"REJECT"} go to the proxied totals. The last
  // case turns pushing off, so the manager must stay at zero.
  const std::vector<Case> cases = {
      {"direct", {"DIRECT"}, true, false},
      {"group with direct member", {"DIRECT", "select"}, true, false},
      {"group with proxy member", {"proxy-a", "select"}, true, true},
      {"lower-case direct is a proxy name", {"direct"}, true, true},
      {"reject", {"REJECT"}, true, true},
      {"dialer-made tracker", {"proxy-a"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewTestManager();
    auto pipe = testing::RunTask(Connect());
    auto md = std::make_shared<constant::Metadata>();
    // 7 up and 3 down stand for bytes that crossed before the tracker was made; they must appear
    // in the counts like any others.
    auto conn = NewTCPTracker(std::make_shared<ChainedConn>(pipe.local, c.chain), m, md, nullptr, 7, 3, c.push);
    auto tracker = AsTracker(conn);
    ASSERT_TRUE(tracker);
    EXPECT_EQ(md->remote_dst, "127.0.0.1");
    // The connection and the pipe are parameters rather than captures: a coroutine's frame holds
    // its parameters, while captures live in the lambda object.
    testing::RunTask([](std::shared_ptr<constant::Conn> conn, Pipe pipe) -> Task<void> {
      auto out = Bytes(1000);
      EXPECT_TRUE((co_await net::WriteAll(*conn, out)).IsNil());
      auto back = Bytes(700);
      EXPECT_TRUE((co_await net::WriteAll(*pipe.remote, back)).IsNil());
      std::vector<std::byte> in(700);
      EXPECT_TRUE((co_await net::ReadFull(*conn, in)).IsNil());
      // Buffer forms count too.
      auto buf = common::pool::Buffer::NewSize(100);
      buf.Extend(100);
      EXPECT_TRUE((co_await conn->WriteBuffer(std::move(buf))).IsNil());
      std::vector<std::byte> sink(1100);
      EXPECT_TRUE((co_await net::ReadFull(*pipe.remote, sink)).IsNil());
      const auto more = Bytes(50);
      EXPECT_TRUE((co_await net::WriteAll(*pipe.remote, more)).IsNil());
      auto rb = common::pool::Buffer::NewSize(100);
      size_t got = 0;
      // A stream may deliver the 50 bytes in pieces. ReadBuffer appends to what the buffer holds,
      // so Len is the running sum and the tracker must count just the growth of each call.
      while (got < 50) {
        EXPECT_TRUE((co_await conn->ReadBuffer(rb)).IsNil());
        got = rb.Len();
      }
    }(conn, pipe));
    // Up is 7 + 1000 + 100 = 1107, down is 3 + 700 + 50 = 753.
    const std::int64_t up = 7 + 1000 + 100, down = 3 + 700 + 50;
    EXPECT_EQ(tracker->Info().upload_total.load(), up);
    EXPECT_EQ(tracker->Info().download_total.load(), down);
    // The record counts in every case; the manager's totals depend on the push flag, and the
    // proxied ones on the chain as well.
    const auto want_all = c.push ? std::pair{up, down} : std::pair<std::int64_t, std::int64_t>{0, 0};
    const auto want_proxy = c.push && c.proxied ? want_all : std::pair<std::int64_t, std::int64_t>{0, 0};
    EXPECT_EQ(m->Total(false), want_all);
    EXPECT_EQ(m->Total(true), want_proxy);
    EXPECT_EQ(m->Get(tracker->ID()), tracker);
    EXPECT_TRUE(tracker->Close().IsNil());
    EXPECT_EQ(m->Get(tracker->ID()), nullptr);
    pipe.remote->Close();
  }
}

// Connections made and counting on every worker at once: each lists itself
// and counts in its own worker's shard, and every read (totals, rates, the
// list, a look-up by id) sees all of them, however many workers made them; a
// close from another thread unlists the connection where it was listed.
TEST(ManagerTest, ConnectionsOnEveryWorkerAreSeenWhole) {
  auto m = NewTestManager();
  const int workers = Runtime::Default().workers();
  constexpr int kPerWorker = 20;
  auto pipe = testing::RunTask(Connect());
  // One vector per worker, sized beforehand, so each task appends to its own without a lock. The
  // latch orders those appends before the test's reads.
  std::vector<std::vector<std::shared_ptr<constant::Conn>>> made(static_cast<size_t>(workers));
  std::latch done(workers);
  for (int w = 0; w < workers; ++w) {
    harlix::testing::SpawnOn(
        w,
        [](ManagerPtr m, std::shared_ptr<TcpConn> local, std::vector<std::shared_ptr<constant::Conn>>& out,
           std::latch& done) -> Task<void> {
          for (int i = 0; i < kPerWorker; ++i) {
            const bool proxied = i % 2 == 0;
            out.push_back(
                NewTCPTracker(std::make_shared<ChainedConn>(local, constant::Chain{proxied ? "proxy-a" : "DIRECT"}), m,
                              std::make_shared<constant::Metadata>(), nullptr, 3, 5, true));
            // No payload crosses the shared socket: the bytes are reported through the interface a
            // copy uses for what it moved beneath the tracker.
            auto* counting = dynamic_cast<net::CountingConn*>(out.back().get());
            counting->CountWrite(10);
            counting->CountRead(100);
          }
          done.count_down();
          co_return;
        }(m, pipe.local, made[static_cast<size_t>(w)], done));
  }
  done.wait();
  const std::int64_t n = static_cast<std::int64_t>(workers) * kPerWorker;
  // Each connection adds 3 + 10 = 13 up and 5 + 100 = 105 down. Half of each worker's 20 are
  // proxied, so the halved totals come out whole: with 2 workers n is 40, giving 520 up in all and
  // 260 proxied.
  EXPECT_EQ(m->Total(false), (std::pair<std::int64_t, std::int64_t>{13 * n, 105 * n}));
  EXPECT_EQ(m->Total(true), (std::pair<std::int64_t, std::int64_t>{13 * n / 2, 105 * n / 2}));
  // The first tick moves everything counted so far into the rates, the starting bytes included;
  // the second finds nothing new and brings the rates back to 0.
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{13 * n, 105 * n}));
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  std::set<std::string> ids;
  m->Range([&](const std::string& id, const TrackerPtr& t) {
    EXPECT_EQ(id, t->ID());
    ids.insert(id);
    return true;
  });
  EXPECT_EQ(static_cast<std::int64_t>(ids.size()), n);
  for (auto& on_worker : made) {
    for (auto& conn : on_worker) {
      const std::string id = AsTracker(conn)->ID();
      EXPECT_EQ(m->Get(id), AsTracker(conn));
      // The first 35 of an id's 36 characters are not a full UUID, and Get must answer null rather
      // than give a near match.
      EXPECT_EQ(m->Get(id.substr(0, 35)), nullptr);
      AsTracker(conn)->Close();  // from the test's thread, not the maker's
      EXPECT_EQ(m->Get(id), nullptr);
    }
  }
  int live = 0;
  m->Range([&](const std::string&, const TrackerPtr&) { return ++live > 0; });
  EXPECT_EQ(live, 0);
  m->ResetStatistic();
  EXPECT_EQ(m->Total(false), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  pipe.remote->Close();
}

// A connection whose writes fail after handing over part of the bytes.
class FailingWrites final : public ChainedConn {
 public:
  using ChainedConn::ChainedConn;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    co_return Fail(net::WithWritten(errors::ShortWrite(), buf.size() / 2));
  }
};

// The tracker takes the count from the error: a write of 10 fails with 5 handed over, and 5 is
// what both the record and the proxied total must show.
TEST(TrackerTest, FailedWriteCountsWhatWasHandedOver) {
  auto m = NewTestManager();
  auto pipe = testing::RunTask(Connect());
  auto conn = NewTCPTracker(std::make_shared<FailingWrites>(pipe.local, constant::Chain{"p"}), m,
                            std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  const auto out = Bytes(10);
  auto w = testing::RunTask(conn->Write(out));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(AsTracker(conn)->Info().upload_total.load(), 5);
  EXPECT_EQ(m->Total(true).first, 5);
  AsTracker(conn)->Close();
  pipe.remote->Close();
}

// A tracker offers its upstream to a copy, so bytes may move without a call to the tracker's own
// Read; the counts must be whole either way.
TEST(TrackerTest, CopyBeneathTheTrackerStillCounts) {
  auto m = NewTestManager();
  auto a = testing::RunTask(Connect());
  auto b = testing::RunTask(Connect());
  auto conn = NewTCPTracker(std::make_shared<ChainedConn>(a.local, constant::Chain{"proxy"}), m,
                            std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  testing::RunTask([](std::shared_ptr<constant::Conn> conn, Pipe a, Pipe b) -> Task<void> {
    const auto bulk = Bytes(300000);
    EXPECT_TRUE((co_await net::WriteAll(*a.remote, bulk)).IsNil());
    // Ending the remote's write side gives Copy the end of stream it needs to return.
    EXPECT_TRUE(a.remote->CloseWrite().IsNil());
    Error err = co_await net::Copy(*b.local, *conn);
    EXPECT_TRUE(err.IsNil()) << err.Text();
  }(conn, a, b));
  EXPECT_EQ(AsTracker(conn)->Info().download_total.load(), 300000);
  EXPECT_EQ(m->Total(true).second, 300000);
  AsTracker(conn)->Close();
  b.local->Close();
  a.remote->Close();
  b.remote->Close();
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> ExchangeDatagrams(std::shared_ptr<constant::PacketConn> pc, std::shared_ptr<common::socket::UdpConn> peer) {
  auto to_peer = peer->LocalAddr();
  const auto out = Bytes(120);
  auto w = co_await pc->WriteTo(out, to_peer);
  EXPECT_TRUE(w.has_value());
  std::vector<std::byte> buf(2000);
  auto got = co_await peer->ReadFrom(buf);
  EXPECT_TRUE(got.has_value());
  // Two replies, one for each way to read: 40 bytes through ReadFrom and 60 through WaitReadFrom,
  // so 100 down in all.
  const auto d40 = Bytes(40), d60 = Bytes(60);
  EXPECT_TRUE((co_await peer->WriteTo(d40, got->second)).has_value());
  EXPECT_TRUE((co_await peer->WriteTo(d60, got->second)).has_value());
  auto r1 = co_await pc->ReadFrom(buf);
  EXPECT_TRUE(r1.has_value());
  auto r2 = co_await pc->WaitReadFrom();
  EXPECT_EQ(r2.data.size(), 60u);
  if (r2.put) r2.put();
}
#pragma GCC diagnostic pop

TEST(TrackerTest, UdpTrackerCountsDatagrams) {
  auto m = NewTestManager();
  auto engine = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  auto peer = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(engine.has_value() && peer.has_value());
  auto pc = NewUDPTracker(std::make_shared<ChainedPacketConn>(*engine, constant::Chain{"DIRECT"}), m,
                          std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  testing::RunTask(ExchangeDatagrams(pc, *peer));
  auto t = AsTracker(pc);
  EXPECT_EQ(t->Info().upload_total.load(), 120);
  EXPECT_EQ(t->Info().download_total.load(), 100);
  EXPECT_EQ(m->Total(false), (std::pair<std::int64_t, std::int64_t>{120, 100}));
  EXPECT_EQ(m->Total(true), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  t->Close();
  (*peer)->Close();
}

TEST(ManagerTest, RatesMoveOnTickAndResetClearsAll) {
  auto m = NewTestManager();
  m->PushUploaded(10, true);
  m->PushDownloaded(20, false);
  // Pushed bytes wait for the next tick: the rates are still 0 here and become {10, 20} after it.
  // Only the upload was proxied, hence {10, 0} for the proxied rates.
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{10, 20}));
  EXPECT_EQ(m->Current(true), (std::pair<std::int64_t, std::int64_t>{10, 0}));
  // These 5 bytes have not been ticked when the reset comes. The later tick shows {0, 4}, so the
  // reset must drop waiting counts along with rates and totals.
  m->PushUploaded(5, false);
  m->ResetStatistic();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(m->Current(true), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(m->Total(false), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  m->PushDownloaded(4, true);
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{0, 4}));
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(ManagerTest, TickerTurnsCountsIntoRates) {
  auto m = NewTestManager();
  m->StartTicker();
  m->PushUploaded(42, false);
  bool seen = false;
  // The rate is 42 for one tick only, then falls back to 0. Looking every 100 ms gives several
  // chances within that second, and 30 looks allow the ticker about 3 seconds.
  for (int i = 0; i < 30 && !seen; ++i) {
    testing::RunTask(Sleep(std::chrono::milliseconds(100)));
    seen = m->Now().first == 42;
  }
  EXPECT_TRUE(seen);
}

TEST(ManagerTest, ReplacingTheHookEndsTheOldDeliveryTask) {
  // The ticker and each hook's delivery are the manager's own tasks; a
  // replaced or removed hook leaves no delivery task behind.
  auto m = NewTestManager();
  m->StartTicker();
  m->SetNewConnectionHook([](const TrackerPtr&, const TrackerInfo&) {});
  EXPECT_EQ(m->RunningTasks(), 2);
  m->SetNewConnectionHook([](const TrackerPtr&, const TrackerInfo&) {});
  m->SetNewConnectionHook(nullptr);
  // An old delivery task may end after SetNewConnectionHook has returned, so the test polls for up
  // to 5 seconds (500 times 10 ms) until just the ticker is left.
  for (int i = 0; i < 500 && m->RunningTasks() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m->RunningTasks(), 1);
}

TEST(ManagerTest, MemoryKeepsTheLastGoodReading) {
  std::atomic<int> calls{0};
  auto m = std::make_shared<Manager>(1, [&](std::int32_t) -> Result<component::memory::MemoryInfoStat> {
    // Fails on the first call, succeeds on the second and fails again on the third, so Memory
    // gives 0, then 4096, then 4096 once more. The figure reported is `rss`, not the 8192 of
    // `vms`.
    if (calls++ == 1) return component::memory::MemoryInfoStat{.rss = 4096, .vms = 8192};
    return Fail(Error::New("cannot open"));
  });
  EXPECT_EQ(m->Memory(), 0u);
  EXPECT_EQ(m->Memory(), 4096u);
  EXPECT_EQ(m->Memory(), 4096u);
  // A snapshot uses the stored reading: the reader's calls stay at 3, one for each Memory call.
  EXPECT_EQ(m->GetSnapshot().memory, 4096u);
  EXPECT_EQ(calls.load(), 3);
}

TEST(ManagerTest, SnapshotJson) {
  auto m = NewTestManager();
  // ordered_json keeps keys in the order they were added, so comparing the text also pins the
  // order.
  nlohmann::ordered_json empty;
  to_json(empty, m->GetSnapshot());
  EXPECT_EQ(empty.dump(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");

  auto pipe = testing::RunTask(Connect());
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  auto conn = NewTCPTracker(std::make_shared<ChainedConn>(pipe.local, constant::Chain{"DIRECT", "g"}), m, md, nullptr,
                            5, 0, true);
  nlohmann::ordered_json j;
  to_json(j, m->GetSnapshot());
  EXPECT_EQ(j["uploadTotal"], 5);
  ASSERT_EQ(j["connections"].size(), 1u);
  const auto& one = j["connections"][0];
  std::vector<std::string> keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "rule",
                                            "rulePayload"}));
  EXPECT_EQ(one["id"].get<std::string>().size(), 36u);
  // Character 14 opens the third group (8 + 1 + 4 + 1 = 14), where a UUID carries its version, 4
  // for a random one.
  EXPECT_EQ(one["id"].get<std::string>()[14], '4');
  EXPECT_EQ(one["chains"], nlohmann::ordered_json::parse(R"(["DIRECT","g"])"));
  EXPECT_EQ(one["metadata"]["host"], "example.org");
  EXPECT_EQ(one["upload"], 5);
  AsTracker(conn)->Close();
  pipe.remote->Close();
}

TEST(ManagerTest, SlowHookDoesNotHoldUpNewConnections) {
  auto m = NewTestManager();
  std::latch release(1);
  std::atomic<int> delivered{0};
  std::atomic<std::int64_t> first_upload{-1};
  m->SetNewConnectionHook([&](const TrackerPtr&, const TrackerInfo& info) {
    if (delivered++ == 0) {
      first_upload = info.upload_total.load();
      release.wait();  // a subscriber that does not keep up
    }
  });
  // 1224 connections. The blocked hook holds one record and the queue 1024 more, so at least 199
  // are dropped before the release.
  const int n = static_cast<int>(Manager::kHookQueueSize) + 200;
  std::vector<std::shared_ptr<constant::Conn>> conns;
  auto pipe = testing::RunTask(Connect());
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    conns.push_back(NewTCPTracker(std::make_shared<ChainedConn>(pipe.local, constant::Chain{"DIRECT"}), m,
                                  std::make_shared<constant::Metadata>(), nullptr, 9, 0, false));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  int live = 0;
  m->Range([&](const std::string&, const TrackerPtr&) { return ++live > 0; });
  EXPECT_EQ(live, n);
  EXPECT_GT(m->DroppedHookRecords(), 0u);
  // The first connection moves on after it was made; its record keeps the creation counts.
  AsTracker(conns[0])->Info().upload_total += 100;
  release.count_down();
  // Delivered and dropped records must add up to n. The queued ones need a moment to drain after
  // the release, so the loop allows about a second.
  for (int i = 0; i < 50 && delivered.load() + static_cast<int>(m->DroppedHookRecords()) < n; ++i) {
    testing::RunTask(Sleep(std::chrono::milliseconds(20)));
  }
  EXPECT_EQ(delivered.load() + static_cast<int>(m->DroppedHookRecords()), n);
  // Still 9, not 109: the hook gets the record as copied at creation, however late it reads it.
  EXPECT_EQ(first_upload.load(), 9);
  m->SetNewConnectionHook(nullptr);
  for (auto& c : conns) AsTracker(c)->Close();
  pipe.remote->Close();
  pipe.local->Close();
}

// The recorder hears of each connection inside its making, on the same
// thread, with the record as it was made (early bytes counted), before the
// connection is listed; once cleared it hears nothing more.
TEST(ManagerTest, RecorderHearsEachConnectionAtOnceOnTheMakingThread) {
  auto m = NewTestManager();
  struct Heard {
    std::thread::id thread;
    std::int64_t upload;
    bool listed;
  };
  std::vector<Heard> heard;
  // Looking at the list from inside the recorder shows whether the connection is there yet. It
  // also means that Join must not hold a lock that Range needs while it calls the recorder.
  m->SetNewConnectionRecorder([&](const TrackerInfo& info) {
    bool listed = false;
    // Assigns true and returns false, so the walk stops at the first tracker it meets; an empty
    // list leaves `listed` false.
    m->Range([&](const std::string&, const TrackerPtr&) { return !(listed = true); });
    heard.push_back({std::this_thread::get_id(), info.upload_total.load(), listed});
  });
  auto pipe = testing::RunTask(Connect());
  auto make = [&] {
    return NewTCPTracker(std::make_shared<ChainedConn>(pipe.local, constant::Chain{"DIRECT"}), m,
                         std::make_shared<constant::Metadata>(), nullptr, 7, 0, false);
  };
  auto first = make();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].thread, std::this_thread::get_id());
  EXPECT_EQ(heard[0].upload, 7);
  EXPECT_FALSE(heard[0].listed);
  m->SetNewConnectionRecorder(nullptr);
  auto second = make();
  EXPECT_EQ(heard.size(), 1u);
  for (auto* c : {&first, &second}) AsTracker(*c)->Close();
  pipe.remote->Close();
  pipe.local->Close();
}

}  // namespace
}  // namespace harlix::tunnel::statistic
