/*
 * Drives HandleTCPConn from end to end: a client connects to an acceptor, which hands the
 * connection to a tunnel with a preset target. The tests judge the result by what the client
 * receives, the log lines and the statistics. Tests of separation build their own states or
 * managers; the others share the process-wide defaults, which the fixture resets around each test.
 * Rules, mode and status are read anew for each connection, so they can change under a running
 * acceptor but must be set before the client connects. Special outbounds fail their dial or ask
 * for a handshake, to reach the retry and early-data paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"

namespace harlix::tunnel::road {
namespace {

using namespace std::chrono_literals;
using log::logtest::LogLines;
using testing::Builtins;
using testing::Client;
using testing::EchoServer;
using testing::Rule;
using tunneltest::Acceptor;

using testing::IP;

// Holds one echo server and at most one acceptor. A test that calls Accept again closes the
// earlier acceptor first, since Accept merely replaces the pointer.
class TcpRoad : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetTunnel(); }
  void TearDown() override {
    // Closed before the reset, so no new connection arrives while the state is being replaced. The
    // pointer is null in tests that start their own acceptors or have already dropped this one.
    if (acceptor_) acceptor_->Close();
    testing::ResetTunnel();
  }
  // An acceptor whose connections go to the echo server (or `options`'s target).
  Acceptor& Accept(tunneltest::Options options = {}) {
    // Options that set just a type, a special proxy or a wrapper still get the echo server as
    // target. A test of a record without any target therefore can't use this method.
    if (options.host.empty() && !options.dst_ip.IsValid()) {
      options.dst_ip = echo_.TcpAddr().addr();
      options.dst_port = echo_.TcpAddr().port();
    }
    auto a = Acceptor::Start(Default(), options);
    EXPECT_TRUE(a.has_value());
    acceptor_ = *a;
    // The reference is good until acceptor_ is replaced or reset.
    return *acceptor_;
  }
  // True when a line sent through the tunnel comes back.
  bool RoundTrip(Acceptor& a) {
    Client c(a.TcpAddr());
    // A refused connection, an early close and wrong bytes all give false.
    return c.connected() && c.Send("ping\n") && c.RecvN(5) == "ping\n";
  }

  EchoServer echo_;
  std::shared_ptr<Acceptor> acceptor_;
};

TEST_F(TcpRoad, EveryModeReachesTheServerAndLogsItsChoice) {
  struct Case {
    mode::TunnelMode mode;
    std::string want_suffix;
  };
  const Case cases[] = {
      {mode::TunnelMode::kGlobal, "using GLOBAL"},
      {mode::TunnelMode::kDirect, "using DIRECT"},
      {mode::TunnelMode::kRule, "match Match using DIRECT"},
  };
  // Only rule mode consults this rule. Global and direct mode choose the proxy without one, so
  // their expected endings have no match part.
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  Acceptor& a = Accept();
  for (const auto& c : cases) {
    component::settings::Engine().SetMode(c.mode);
    // A new collector for each mode keeps WaitFor from finding the previous mode's line.
    LogLines logs;
    EXPECT_TRUE(RoundTrip(a)) << c.mode.String();
    const std::string line = logs.WaitFor("[TCP] 127.0.0.1:");
    EXPECT_TRUE(line.ends_with(c.want_suffix)) << line;
    EXPECT_NE(line.find("--> " + echo_.TcpAddr().String()), std::string::npos) << line;
  }
}

TEST_F(TcpRoad, TunnelsWithManagersOfTheirOwnListCountAndCloseApart) {
  // Both tunnels share this state, so whatever they keep apart comes from their managers alone.
  const auto state = std::make_shared<State>();
  state->UpdateProxies(Builtins());
  state->UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  // Admission depends on the status, so a state built by hand is set to running explicitly.
  state->OnRunning();
  const statistic::ManagerPtr managers[] = {statistic::NewProcessManager(), statistic::NewProcessManager()};
  // The lengths differ, 5 and 14 bytes, so counters that were swapped or added together would
  // show.
  const std::string lines[] = {"ping\n", "a longer line\n"};
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    auto a = Acceptor::Start(New(managers[i], state),
                             {.dst_ip = echo_.TcpAddr().addr(), .dst_port = echo_.TcpAddr().port()});
    ASSERT_TRUE(a.has_value());
    acceptors.push_back(*a);
    clients.push_back(std::make_unique<Client>((*a)->TcpAddr()));
    ASSERT_TRUE(clients[i]->Send(lines[i]));
    // The whole echo is awaited before the snapshots below, so both directions have been relayed
    // by then.
    ASSERT_EQ(clients[i]->RecvN(lines[i].size()), lines[i]);
  }
  for (int i = 0; i < 2; ++i) {
    const auto n = static_cast<std::int64_t>(lines[i].size());
    const auto snapshot = managers[i]->GetSnapshot();
    ASSERT_EQ(snapshot.connections.size(), 1u) << i;
    EXPECT_EQ(snapshot.connections[0].upload_total.load(), n) << i;
    // The echo returns what was sent, so upload equals download: 5 and 5 for the first manager, 14
    // and 14 for the second.
    EXPECT_EQ(managers[i]->Total(false), std::make_pair(n, n)) << i;
  }
  // Closing every connection of one manager leaves the other's open.
  managers[0]->Range([](const std::string&, const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  // Read with no wait after Close, so closing a tracker must take it off its manager's list before
  // it returns.
  EXPECT_EQ(managers[0]->GetSnapshot().connections.size(), 0u);
  // Closing the tracker ends the relay, and HandleTCPConn then closes the inbound side, which the
  // client sees as the end of the stream.
  EXPECT_EQ(clients[0]->Recv(), std::optional<std::string>(""));
  ASSERT_EQ(managers[1]->GetSnapshot().connections.size(), 1u);
  ASSERT_TRUE(clients[1]->Send(lines[1]));
  EXPECT_EQ(clients[1]->RecvN(lines[1].size()), lines[1]);
  for (auto& a : acceptors) a->Close();
}

TEST_F(TcpRoad, TunnelsWithStatesOfTheirOwnRouteAndAdmitApart) {
  struct Case {
    std::string target;
    // A pointer to the State method that sets the status, so the table can name it.
    void (State::*status)();
    bool served;
  };
  // The second case is refused by its rule, the third by its status although its rule would let it
  // through.
  const Case cases[] = {
      {"DIRECT", &State::OnRunning, true},
      {"REJECT", &State::OnRunning, false},
      {"DIRECT", &State::OnSuspend, false},
  };
  // All three run side by side; each connection follows its own tunnel's state.
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  for (const auto& c : cases) {
    const auto state = std::make_shared<State>();
    state->UpdateProxies(Builtins());
    state->UpdateRules({Rule("MATCH", "", c.target)}, {}, {});
    ((*state).*c.status)();
    auto a = Acceptor::Start(New(statistic::NewProcessManager(), state),
                             {.dst_ip = echo_.TcpAddr().addr(), .dst_port = echo_.TcpAddr().port()});
    ASSERT_TRUE(a.has_value());
    acceptors.push_back(*a);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    // If the tunnels shared one state, the last setup, suspended, would refuse the first
    // connection too.
    EXPECT_EQ(RoundTrip(*acceptors[i]), cases[i].served) << i;
    acceptors[i]->Close();
  }
}

TEST_F(TcpRoad, NoRuleMatchedFallsBackToDirect) {
  // The target is a bare address without a host name, so a domain rule can't match it. REJECT as
  // the rule's proxy makes a wrong match visible as a failed round trip.
  DefaultState().UpdateRules({Rule("DOMAIN-SUFFIX", "example.com", "REJECT")}, {}, {});
  Acceptor& a = Accept();
  LogLines logs;
  EXPECT_TRUE(RoundTrip(a));
  EXPECT_TRUE(logs.WaitFor("[TCP] ").ends_with("doesn't match any rule using DIRECT"));
}

TEST_F(TcpRoad, AdmissionFollowsTheStatus) {
  struct Case {
    void (State::*status)();
    constant::Type type;
    bool served;
  };
  // While inner loading, inner connections are served and SOCKS5 ones are not; suspension refuses
  // both.
  const Case cases[] = {
      {&State::OnSuspend, constant::Type::kSOCKS5, false},      {&State::OnSuspend, constant::Type::kINNER, false},
      {&State::OnInnerLoading, constant::Type::kSOCKS5, false}, {&State::OnInnerLoading, constant::Type::kINNER, true},
      {&State::OnRunning, constant::Type::kSOCKS5, true},
  };
  for (const auto& c : cases) {
    tunneltest::Options options;
    options.type = c.type;
    Acceptor& a = Accept(options);
    (DefaultState().*c.status)();
    LogLines logs;
    Client client(a.TcpAddr());
    ASSERT_TRUE(client.connected());
    // The result is ignored, because a refusing tunnel may have closed the connection already.
    client.Send("ping\n");
    const auto got = client.RecvN(5);
    EXPECT_EQ(got == "ping\n", c.served) << c.type.String() << " " << DefaultState().Status().String();
    if (!c.served) {
      // Refused means closed at once: the client gets the end of the stream rather than a timeout.
      EXPECT_EQ(got, "");
      // The status check comes first in HandleTCPConn, before anything is logged or dialled.
      EXPECT_EQ(logs.Count("[TCP]"), 0);
    }
    acceptor_->Close();
    acceptor_.reset();
    DefaultState().OnRunning();
  }
}

TEST_F(TcpRoad, RejectClosesAndRejectDropStaysSilent) {
  DefaultState().UpdateRules({Rule("DOMAIN-SUFFIX", "ads.example", "REJECT"),
                              Rule("DOMAIN-SUFFIX", "track.example", "REJECT-DROP"), Rule("MATCH", "", "DIRECT")},
                             {}, {});
  {
    tunneltest::Options options;
    options.host = "x.ADS.example";  // letter case does not matter
    options.dst_port = 80;
    Acceptor& a = Accept(options);
    LogLines logs;
    Client c(a.TcpAddr());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Recv(), std::optional<std::string>(""));  // closed, nothing sent
    // The rejecting outbound hands back a connection instead of an error, so the choice is logged
    // like that of a served connection.
    EXPECT_TRUE(logs.WaitFor("[TCP] ").ends_with("match DomainSuffix(ads.example) using REJECT"));
    acceptor_->Close();
  }
  {
    tunneltest::Options options;
    options.host = "t.track.example";
    options.dst_port = 80;
    Acceptor& a = Accept(options);
    Client c(a.TcpAddr());
    // Well beyond the 200 ms the tunnel may wait for a client's first bytes, so the silence is not
    // just that wait.
    c.SetTimeout(700ms);
    EXPECT_EQ(c.Recv(), std::nullopt);  // a waiting client sees neither data nor end of stream
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Recv(), std::nullopt);  // nor does one whose request was swallowed
  }
}

// HandleTCPConn writes the hosts address into the connection's record and dials with a copy made
// by Pure, while the log line is still made from the record and shows the name.
TEST_F(TcpRoad, HostsEntryIsDialledByAddressAndLoggedByName) {
  auto trie = std::make_shared<component::trie::DomainTrie<component::resolver::HostValue>>();
  ASSERT_FALSE(trie->Insert("echo.test", component::resolver::HostValue{false, {IP("127.0.0.1")}, ""}));
  component::resolver::DefaultHosts.store(std::make_shared<const component::resolver::Hosts>(trie));
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  tunneltest::Options options;
  options.host = "echo.test";
  options.dst_port = echo_.TcpAddr().port();
  Acceptor& a = Accept(options);
  LogLines logs;
  Client c(a.TcpAddr());
  ASSERT_TRUE(c.Send("ping\n"));
  ASSERT_EQ(c.RecvN(5), "ping\n");
  EXPECT_NE(logs.WaitFor("[TCP] ").find("--> echo.test:"), std::string::npos);
  // The live connection's record carries the address with DNS mode hosts.
  const auto snapshot = DefaultStatistics()->GetSnapshot();
  // Without this flag the loop would pass even if the connection were not listed at all.
  bool seen = false;
  for (const auto& info : snapshot.connections) {
    if (info.metadata->host != "echo.test") continue;
    seen = true;
    EXPECT_EQ(info.metadata->dst_ip, IP("127.0.0.1"));
    EXPECT_EQ(info.metadata->dns_mode, constant::DNSMode::kHosts);
  }
  EXPECT_TRUE(seen);
}

TEST_F(TcpRoad, BadRecordsAndUnknownSpecialProxyCloseWithTheirLines) {
  struct Case {
    tunneltest::Options options;
    std::string want;
  };
  tunneltest::Options invalid;
  invalid.dst_port = 80;  // neither host nor address
  invalid.host = "";
  tunneltest::Options unknown;
  unknown.dst_ip = IP("127.0.0.1");
  // Nothing is dialled here: the unknown proxy name already fails in ResolveMetadata.
  unknown.dst_port = 9;
  unknown.special_proxy = "nope";
  const Case cases[] = {
      {invalid, "[Metadata] not valid: &Metadata{"},
      {unknown, "[Metadata] parse failed: proxy nope not found"},
  };
  for (const auto& c : cases) {
    // Started directly, because Accept would fill the missing target with the echo server and make
    // the invalid record valid.
    auto started = Acceptor::Start(Default(), c.options);
    ASSERT_TRUE(started.has_value());
    LogLines logs;
    Client client((*started)->TcpAddr());
    EXPECT_EQ(client.Recv(), std::optional<std::string>(""));
    EXPECT_TRUE(logs.WaitFor(c.want).starts_with(c.want)) << c.want;
    (*started)->Close();
  }
}

TEST_F(TcpRoad, SpecialProxyBypassesRulesAndIsLoggedByName) {
  // If the rules were consulted, this one would reject the connection, so a completed round trip
  // proves they were passed over.
  DefaultState().UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  tunneltest::Options options;
  options.special_proxy = "DIRECT";
  Acceptor& a = Accept(options);
  LogLines logs;
  EXPECT_TRUE(RoundTrip(a));
  EXPECT_TRUE(logs.WaitFor("[TCP] ").ends_with("using DIRECT"));
}

// An outbound that fails every dial with a given error and counts attempts.
class Failing final : public adapter::outbound::Base {
 public:
  Failing(std::string name, Error err)
      : Base(adapter::outbound::BaseOption{.name = std::move(name), .type = constant::AdapterType::kHttp}),
        err_(std::move(err)) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, const constant::MetadataPtr&) override {
    attempts.fetch_add(1);
    co_return Fail(err_);
  }
  // Atomic because the tunnel's tasks count while the test thread reads.
  std::atomic<int> attempts{0};

 private:
  Error err_;
};

TEST_F(TcpRoad, DialRetriesUntilTenFailuresUnlessTheErrorIsFinal) {
  struct Case {
    Error err;
    int want_attempts;
  };
  // A final error ends the loop after one attempt, even when wrapped, as in the second and third
  // cases. The plain error is tried ten times.
  const Case cases[] = {
      {component::resolver::ErrIPNotFound(), 1},
      {Errorf("wrapped: %w", component::loopback::ErrRejectLoopback()), 1},
      // As the VLESS, VMess and Trojan nodes report it.
      {Errorf("%s connect error: %w", "127.0.0.1:443", component::tls::ErrRealityAuthenticationFailed()), 1},
      {Error::New("connection refused"), 10},
  };
  for (const auto& c : cases) {
    auto failing = std::make_shared<Failing>("failing", c.err);
    testing::RouteAllTo("failing", failing);
    Acceptor& a = Accept();
    LogLines logs;
    const auto start = Clock::now();
    Client client(a.TcpAddr());
    // Longer than the bound checked below, so a slow loop fails on the elapsed time.
    client.SetTimeout(6000ms);
    EXPECT_EQ(client.Recv(), std::optional<std::string>(""));  // closed once the loop gave up
    EXPECT_LT(Clock::now() - start, 5500ms);
    EXPECT_EQ(failing->attempts.load(), c.want_attempts) << c.err.Text();
    // Each failed attempt passes through on_error once, so the dial lines equal the attempts.
    EXPECT_EQ(logs.Count("[TCP] dial failing (match Match/) 127.0.0.1:"), c.want_attempts);
    acceptor_->Close();
    acceptor_.reset();
  }
}

// Both parameters are taken by value: they live in the coroutine's frame while the write is
// suspended, and the span points into that text. A reference could outlast the caller's string.
Task<Error> Say(net::NetConnPtr c, std::string text) {
  co_return co_await net::WriteAll(*c, std::as_bytes(std::span(text.data(), text.size())));
}

// Drops the write's result to fit the refusal callback, which returns nothing.
Task<void> SayNo(net::NetConnPtr c) {
  std::string no = "NO\n";
  (void)co_await Say(std::move(c), std::move(no));
}

// An inbound that holds its answer back: "OK" once the tunnel has dialled,
// before anything was relayed; "NO" when the dial failed.
TEST_F(TcpRoad, LateAnswerGoesOutOnceTheDestinationIsDialled) {
  struct Case {
    bool reachable;
    std::string want;
  };
  for (const Case& c : {Case{true, "OK\n"}, Case{false, "NO\n"}}) {
    if (c.reachable) {
      DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
    } else {
      // This error is final, so one attempt settles the dial and the refusal comes well within the
      // client's timeout.
      testing::RouteAllTo("failing", std::make_shared<Failing>("failing", component::resolver::ErrIPNotFound()));
    }
    tunneltest::Options options;
    options.wrap = [](net::NetConnPtr inner) -> net::NetConnPtr {
      // Both answers capture and write to the inner connection. Capturing the wrapper that stores
      // them would make it keep itself alive.
      auto ok = [inner]() { return Say(inner, "OK\n"); };
      auto no = [inner]() { return SayNo(inner); };
      return std::make_shared<net::LateAnswerConn>(inner, std::move(ok), std::move(no));
    };
    Acceptor& a = Accept(options);
    Client client(a.TcpAddr());
    client.SetTimeout(3000ms);
    // The client has sent nothing yet, so the answer can't depend on relayed data.
    EXPECT_EQ(client.RecvN(3), c.want);
    if (c.reachable) {
      EXPECT_TRUE(client.Send("ping\n"));
      EXPECT_EQ(client.RecvN(5), "ping\n");
    } else {
      EXPECT_EQ(client.Recv(), std::optional<std::string>(""));
    }
    acceptor_->Close();
    acceptor_.reset();
  }
}

// What the handshake write of the latest dialled connection carried; the
// test thread reads it while the tunnel's tasks write it.
struct HandshakeRecord {
  // The readers lock and return copies. HandshakeConn sets all three fields under one lock, so
  // once this is true the other two are filled as well.
  bool Done() const {
    std::lock_guard lk(mu);
    return done;
  }
  std::string FirstWrite() const {
    std::lock_guard lk(mu);
    return first_write;
  }
  TimePoint At() const {
    std::lock_guard lk(mu);
    return at;
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu;
  bool done = false;
  std::string first_write;
  TimePoint at;
};

// A connection that owes its handshake until its first write.
class HandshakeConn final : public net::PassThroughConn, public net::HandshakeAware {
 public:
  HandshakeConn(net::NetConnPtr inner, std::shared_ptr<HandshakeRecord> record, bool fail_first)
      : PassThroughConn(std::move(inner)), record_(std::move(record)), fail_first_(fail_first) {}
  // Becomes false as soon as the first write begins, even if that write then fails.
  bool NeedHandshake() const override { return !written_.load(); }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // The exchange lets exactly one caller be the first writer, even if two writes overlap.
    if (!written_.exchange(true)) {
      {
        // The inner block releases the lock before the co_await below; a mutex must not stay held
        // while the coroutine is suspended.
        std::lock_guard lk(record_->mu);
        record_->done = true;
        // Copied, because the span shows the tunnel's own read buffer, whose bytes are discarded
        // after the write.
        record_->first_write = std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
        record_->at = Clock::now();
      }
      // Fails after recording but before anything reaches the inner connection, so the server sees
      // no byte of a refused handshake.
      if (fail_first_) co_return Fail(Error::New("handshake refused"));
    }
    co_return co_await inner_->Write(buf);
  }

 private:
  std::shared_ptr<HandshakeRecord> record_;
  bool fail_first_;
  std::atomic<bool> written_{false};
};

// Dials the target directly but hands back a connection that needs its
// handshake; `fail_first` makes that handshake write fail.
class Handshaking final : public adapter::outbound::Base {
 public:
  Handshaking(std::string name, bool fail_first)
      : Base(adapter::outbound::BaseOption{.name = std::move(name), .type = constant::AdapterType::kHttp}),
        fail_first_(fail_first) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& m) override {
    auto raw = co_await component::dialer::DialContext(ctx, "tcp", m->RemoteAddress());
    if (!raw.has_value()) co_return Fail(raw.error());
    // Passing this outbound puts its name in the connection's chain, where DialAttempt looks for
    // REJECT.
    co_return adapter::outbound::NewConn(std::make_shared<HandshakeConn>(*raw, record, fail_first_), *this);
  }
  // Shared with each connection dialled here, so a retry overwrites what the previous attempt
  // recorded.
  const std::shared_ptr<HandshakeRecord> record = std::make_shared<HandshakeRecord>();

 private:
  bool fail_first_;
};

// The peek finds the 5 bytes of "hello", DialAttempt writes them as the handshake, discards them
// from the inbound buffer and passes 5 to the tracker as early data. The relay must then start
// after them.
TEST_F(TcpRoad, EarlyDataGoesWithTheHandshakeExactlyOnce) {
  auto hs = std::make_shared<Handshaking>("hs", false);
  testing::RouteAllTo("hs", hs);
  Acceptor& a = Accept();
  Client c(a.TcpAddr());
  ASSERT_TRUE(c.Send("hello"));  // sent before the outbound is dialled
  ASSERT_EQ(c.RecvN(5), "hello");
  EXPECT_EQ(hs->record->FirstWrite(), "hello");
  // The tracker's upload starts at the early bytes.
  bool seen = false;
  for (const auto& info : DefaultStatistics()->GetSnapshot().connections) {
    if (info.chain.empty() || info.chain.front() != "hs") continue;
    seen = true;
    // Without the early count this would be 0; with the bytes relayed a second time it would be
    // 10.
    EXPECT_EQ(info.upload_total.load(), 5);
    EXPECT_EQ(info.download_total.load(), 5);
  }
  EXPECT_TRUE(seen);
  // Ending the client's side lets the relay finish, so a second "hello" would have to appear
  // before the end of the stream.
  c.ShutdownWrite();
  EXPECT_EQ(c.Recv(), std::optional<std::string>(""));  // nothing was delivered twice
}

TEST_F(TcpRoad, SilentClientDelaysTheHandshakeAtMostThePeekWait) {
  auto hs = std::make_shared<Handshaking>("hs", false);
  testing::RouteAllTo("hs", hs);
  Acceptor& a = Accept();
  // Taken before the connection is made, so the measured time includes the whole peek wait.
  const auto start = Clock::now();
  Client c(a.TcpAddr());
  // Polls for up to 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !hs->record->Done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hs->record->Done());
  EXPECT_EQ(hs->record->FirstWrite(), "");  // the handshake carried no bytes
  EXPECT_LT(hs->record->At() - start, 1500ms);
  // The two bounds bracket the 200 ms wait: a shorter time means the client was not waited for,
  // and the upper bound leaves room for a slow machine.
  EXPECT_GE(hs->record->At() - start, 150ms);  // it did wait for the client
  // These bytes travel through the relay. They arrive only if the peek's read deadline was lifted
  // again, since an expired one would fail the relay's first read.
  ASSERT_TRUE(c.Send("late"));
  EXPECT_EQ(c.RecvN(4), "late");
}

TEST_F(TcpRoad, FailedHandshakeCountsAsDialledOnlyForReject) {
  struct Case {
    std::string name;
    bool dialled;
  };
  // The chain holds the outbound's name: "REJECT" names a rejecting one.
  const Case cases[] = {{"REJECT", true}, {"hs", false}};
  for (const auto& c : cases) {
    auto hs = std::make_shared<Handshaking>(c.name, true);
    // The route is called "target" in both cases, so the name that decides comes from the
    // connection's chain, not from the rule.
    testing::RouteAllTo("target", hs);
    Acceptor& a = Accept();
    LogLines logs;
    Client client(a.TcpAddr());
    // One byte ends the peek at once instead of after 200 ms.
    client.Send("x");
    // Waits for an outcome that the log lines then judge. With REJECT the connection is kept, and
    // "x" is still buffered for the relay because a failed write discards nothing.
    client.Recv();
    if (c.dialled) {
      EXPECT_TRUE(logs.WaitFor("[TCP] ").ends_with("match Match using " + c.name)) << c.name;
      // A failed attempt would log a line with this prefix, so none may appear when the connection
      // counts as dialled.
      EXPECT_EQ(logs.Count("[TCP] dial "), 0);
    } else {
      EXPECT_NE(logs.WaitFor("[TCP] dial hs").find("error: handshake refused"), std::string::npos);
    }
    acceptor_->Close();
    acceptor_.reset();
  }
}

}  // namespace
}  // namespace harlix::tunnel::road
