/*
 * Exercises the TUN listener's decisions and helpers without creating a TUN device. Plain
 * functions such as the name check and the range parser are tested with tables of inputs, and the
 * listener itself is started over one end of a socket pair. The hijack tests install a fake DNS
 * service in the resolver's global slot, push raw queries into a handler and collect the answers
 * through a fake writer. Log lines are captured where the log is the visible result. The interface
 * tests expect a loopback interface named "lo".
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "Harlix/component/dialer/options.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/msg/msg.h"
#include "Harlix/listener/inbound/tun.h"
#include "Harlix/listener/parse/parse.h"
#include "Harlix/listener/sing_tun/handler.h"
#include "Harlix/listener/sing_tun/manager.h"
#include "Harlix/listener/sing_tun/tun.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"

namespace harlix::listener::sing_tun {
namespace {

using namespace std::chrono_literals;
namespace tun = component::tun;

netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

// The bridge is given a type but no tunnel, so tests can use only the paths that stop short of it:
// the hijack check, hijacked queries and the echo decision.
std::shared_ptr<ListenerHandler> Handler(std::vector<std::string> adds, bool disable_icmp = false) {
  std::vector<netip::AddrPort> list;
  for (const auto& a : adds) list.push_back(AP(a));
  auto bridge = sing::ListenerHandler::New(sing::ListenerConfig{.type = constant::Type::kTUN});
  return std::make_shared<ListenerHandler>(*bridge, std::move(list), disable_icmp);
}

TEST(ShouldHijackDnsTest, FollowsTheListInOrder) {
  struct Case {
    std::vector<std::string> adds;
    std::string destination;
    bool hijack;
  } cases[] = {
      {{}, "127.0.0.1:53", true},  // loopback port 53, whatever the list
      {{}, "[::1]:53", true},
      {{}, "[::ffff:127.0.0.9]:53", true},
      {{}, "127.0.0.1:5353", false},
      {{}, "192.0.2.53:53", false},
      {{"0.0.0.0:53"}, "192.0.2.53:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::53]:53", true},
      {{"0.0.0.0:53"}, "192.0.2.53:5353", false},
      {{"0.0.0.0:5353"}, "192.0.2.53:53", true},  // an unspecified entry hijacks port 53 whatever its own port
      {{"0.0.0.0:5353"}, "192.0.2.53:5353", false},
      {{"0.0.0.0:5353"}, "0.0.0.0:5353", true},
      {{"192.0.2.53:53"}, "192.0.2.53:53", true},
      {{"192.0.2.53:53"}, "192.0.2.54:53", false},
      {{"[::]:53"}, "10.0.0.1:53", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handler(c.adds)->ShouldHijackDns(AP(c.destination)), c.hijack)
        << c.destination << " with " << (c.adds.empty() ? "" : c.adds[0]);
  }
}

TEST(TunNameTest, AcceptsOnlyUtunWithA16BitNumber) {
  log::logtest::LogLines lines;
  // The number is read as signed 16-bit, so utun-1 passes, 32767 is the largest accepted and 32768
  // the first refused.
  for (const char* ok : {"utun0", "utun7", "utun32767", "utun-1"}) EXPECT_TRUE(checkTunName(ok)) << ok;
  for (const char* bad : {"tun0", "utun", "utunX", "utun32768", "utun1x", "eth0"}) {
    EXPECT_FALSE(checkTunName(bad)) << bad;
  }
  EXPECT_NE(lines.WaitFor("[TUN] Unsupported tunName(tun0) in "), "");
}

TEST(TunNameTest, CalculatesTheSmallestFreeNumber) {
  // Numbers 0, 1 and 3 are taken, which leaves 2 as the first gap; listing utun1 twice must not
  // shift the count.
  EXPECT_EQ(CalculateInterfaceNameFrom({"lo", "utun0", "utun1", "utun1", "utun3"}), "utun2");
  EXPECT_EQ(CalculateInterfaceNameFrom({"lo", "eth0"}), "utun0");
  // utunX carries no number and so takes none, and utun1 alone leaves 0 free.
  EXPECT_EQ(CalculateInterfaceNameFrom({"utun1", "utunX"}), "utun0");
}

TEST(ParseRangeTest, SinglesThenRangesInOrder) {
  // Numbers may carry a base prefix, a leading zero for octal, and underscores: 0x10 is 16, 0b11
  // is 3, 0o17 is 15, 010 is 8 and 0x_ff is 255. The pair passed in stays first, and 16 to 3 shows
  // that a reversed range is kept as written.
  auto r = parseRange({{1000, 1000}}, {"2000:2100", "0x10:0b11", "0o17:010", "1_000:0x_ff", "0:00"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<tun::Range>{{1000, 1000}, {2000, 2100}, {16, 3}, {15, 8}, {1000, 255}, {0, 0}}));
}

TEST(ParseRangeTest, Failures) {
  // A missing colon or end is reported with the whole text, a bad number with that number alone.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"2000-2100", "missing ':' in range: 2000-2100"},
      {":5", "missing range start: :5"},
      {"5:", "missing range end: 5:"},
      {"x:5", "parse range start: parsing \"x\": invalid syntax"},
      {"5:4294967296", "parse range end: parsing \"4294967296\": value out of range"},
      {"1__0:5", "parse range start: parsing \"1__0\": invalid syntax"},
      {"0x:5", "parse range start: parsing \"0x\": invalid syntax"},
      {"-1:5", "parse range start: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parseRange({}, {c.text});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Failures of New before any device is made: each error as the caller sees it.
TEST(ListenerNewTest, SettingsErrors) {
  // Port ranges get a bound that the range parser does not apply: 1000:65536 parses, but its end
  // is one past the last port, 65535. Each message starts with the setting it concerns.
  struct Case {
    std::function<void(config::Tun&)> set;
    std::string error;
  } cases[] = {
      {[](auto& t) { t.IncludeUIDRange = {"2000-2100"}; }, "parse include_uid_range: missing ':' in range: 2000-2100"},
      {[](auto& t) { t.ExcludeUIDRange = {":5"}; }, "parse exclude_uid_range: missing range start: :5"},
      {[](auto& t) { t.ExcludeSrcPortRange = {"5:"}; }, "parse exclude_src_port_range: missing range end: 5:"},
      {[](auto& t) { t.ExcludeSrcPortRange = {"1000:65536"}; },
       "parse exclude_src_port_range: port out of range: 1000:65536"},
      {[](auto& t) { t.ExcludeDstPortRange = {"70000:70010"}; },
       "parse exclude_dst_port_range: port out of range: 70000:70010"},
      {[](auto& t) { t.ExcludeDstPortRange = {"a:b"}; },
       "parse exclude_dst_port_range: parse range start: parsing \"a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    config::Tun t;
    c.set(t);
    auto l = Listener::New(nullptr, {}, t);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), c.error);
  }
  config::Tun t;
  // The address has no port, which a hijack entry needs. Only the start of the message is
  // compared.
  t.DNSHijack = {"192.0.2.53"};
  auto l = Listener::New(nullptr, {}, t);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Text().starts_with("parse dns-hijack url error: ")) << l.error().Text();
}

// A TUN over an already open descriptor: no name is computed, the address
// text shows the descriptor, defaults fill MTU, and the DNS addresses are
// registered with the system-DNS exclusion set until Close.
TEST(ListenerNewTest, FileDescriptorAndAddressText) {
  int fds[2];
  // One end of a datagram socket pair takes the place of the device. The test closes just the
  // other end, fds[1], and leaves fds[0] to the listener.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  config::Tun t;
  t.FileDescriptor = fds[0];
  t.AutoRedirect = true;
  t.Stack = constant::TUNStack::kSystem;
  t.Inet4Address = {P("127.0.0.1/8")};  // bindable without a real device
  auto l = Listener::New(nullptr, {}, t);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Address(), "(fd=" + std::to_string(fds[0]) +
                                 ")([127.0.0.1/8],[]), mtu: 9000, auto route: false, auto redir: false, "
                                 "ip stack: System");
  // The size was left unset above, so this value is the listener's default.
  EXPECT_EQ((*l)->Config().GSOMaxSize, 65536u);
  // Redirect was requested above but reads back as off, in agreement with the address text; Config
  // gives the settings in effect, not those passed in.
  EXPECT_FALSE((*l)->Config().AutoRedirect);
  EXPECT_TRUE(component::resolver::IsSystemDnsBlacklisted({"127.0.0.2"}));
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"127.0.0.2"}));
  ::close(fds[1]);
}

// Answers every A question with `records` records.
class RecordsService final : public component::resolver::Service {
 public:
  explicit RecordsService(int records) : records_(records) {}
  // The reply's id is not set here, so the id that the hijack test finds in the answer has to come
  // from the relay.
  Task<Result<component::resolver::MsgPtr>> ServeMsg(ContextPtr, component::resolver::MsgPtr query) override {
    auto m = std::make_shared<dns::Msg>();
    m->question = query->question;
    // The index is split over the last two bytes to keep the addresses distinct beyond 256
    // records: number 300 becomes 10.1.1.44.
    for (int i = 0; i < records_; ++i) {
      m->answer.push_back(dns::NewA(
          query->question.at(0).name, 60,
          netip::Addr::From4({10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)})));
    }
    co_return m;
  }

 private:
  int records_;
};

// Collects the answers a hijacked query gets.
class Writer final : public tun::PacketWriter {
 public:
  Error WritePacket(std::span<const std::byte> payload, const netip::AddrPort& source) override {
    std::lock_guard lk(mu);
    // The payload is copied because it lies in the relay's pooled block, which is given back right
    // after this call.
    answers.emplace_back(std::vector<std::byte>(payload.begin(), payload.end()), source);
    cv.notify_all();
    return {};
  }
  bool Wait(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The predicate also covers answers that came before the wait began. The result is false if
    // fewer than n have arrived when the limit runs out.
    return cv.wait_for(lk, limit, [&] { return answers.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::byte>, netip::AddrPort>> answers;
};

class HijackTest : public ::testing::Test {
 protected:
  // The service slot is global to the process, so it is emptied after each test to keep a fake
  // service from answering in later ones.
  void TearDown() override { component::resolver::DefaultService.store(nullptr); }
  std::vector<std::byte> Query(std::uint16_t id) {
    auto q = dns::Msg::Query("hijack.test.", dns::type::kA);
    q.id = id;
    auto wire = q.Pack();
    EXPECT_TRUE(wire.has_value());
    // Pack yields unsigned 8-bit values while NewPacket takes std::byte, hence the casts around
    // the copy.
    return std::vector<std::byte>(reinterpret_cast<const std::byte*>(wire->data()),
                                  reinterpret_cast<const std::byte*>(wire->data()) + wire->size());
  }
};

// The answer leaves from the address the client asked; garbage gets none.
TEST_F(HijackTest, UdpQueryIsAnsweredFromTheAskedAddress) {
  component::resolver::DefaultService.store(std::make_shared<RecordsService>(1));
  auto h = Handler({"0.0.0.0:53"});
  auto w = std::make_shared<Writer>();
  const std::byte garbage[] = {std::byte{1}, std::byte{2}, std::byte{3}};
  // Three bytes are less than the 12-byte DNS header, so this cannot be parsed as a query. It goes
  // first and shares the writer with the real query, so a wrong answer to it would show up in the
  // count.
  h->NewPacket(garbage, AP("198.18.0.1:4000"), AP("192.0.2.9:53"), w);
  const auto q = Query(0x4242);
  h->NewPacket(q, AP("198.18.0.1:4000"), AP("192.0.2.9:53"), w);
  ASSERT_TRUE(w->Wait(1, 5s));
  std::this_thread::sleep_for(100ms);  // Fixed wait: an answer that wrongly comes gives no event
  ASSERT_EQ(w->answers.size(), 1u);    // nothing for the garbage
  EXPECT_EQ(w->answers[0].second, AP("192.0.2.9:53"));
  auto m = dns::Msg::Unpack(
      std::span(reinterpret_cast<const std::uint8_t*>(w->answers[0].first.data()), w->answers[0].first.size()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0x4242);
  EXPECT_EQ(m->answer.size(), 1u);
}

TEST_F(HijackTest, LargeUdpAnswerIsTruncatedToFit) {
  // An A record takes at least 16 bytes even with a compressed name, so 400 of them need 6400 or
  // more, well over the 2048 bytes the block offers.
  component::resolver::DefaultService.store(std::make_shared<RecordsService>(400));
  auto h = Handler({"0.0.0.0:53"});
  auto w = std::make_shared<Writer>();
  h->NewPacket(Query(7), AP("198.18.0.1:4000"), AP("192.0.2.9:53"), w);
  ASSERT_TRUE(w->Wait(1, 5s));
  EXPECT_LE(w->answers[0].first.size(), kDnsAnswerSize);
  auto m = dns::Msg::Unpack(
      std::span(reinterpret_cast<const std::uint8_t*>(w->answers[0].first.data()), w->answers[0].first.size()));
  ASSERT_TRUE(m.has_value());
  // The client has to learn that records were left out, so the truncated flag must be set along
  // with the shorter list.
  EXPECT_TRUE(m->truncated);
  EXPECT_LT(m->answer.size(), 400u);
}

TEST(IcmpDecisionTest, DisabledForwardingIsAnsweredByTheStack) {
  log::logtest::LogLines lines;
  auto h = Handler({}, /*disable_icmp=*/true);
  // The null reply sink is enough because the decision falls before the ICMP connector is reached.
  auto r = h->PrepareConnection("icmp", AP("198.18.0.1:0"), AP("192.0.2.1:0"), nullptr, 30s);
  ASSERT_TRUE(r.has_value());
  // The call succeeded, but the route inside is empty, which leaves the echo to the stack.
  EXPECT_FALSE(*r);
  EXPECT_EQ(lines.WaitFor("[ICMP]"), "[ICMP] icmp 198.18.0.1 --> 192.0.2.1 using fake ping echo");
  // Other networks get no route and no decision.
  auto udp = h->PrepareConnection("udp", AP("198.18.0.1:1"), AP("192.0.2.1:2"), nullptr, 30s);
  ASSERT_TRUE(udp.has_value());
  EXPECT_FALSE(*udp);
}

TEST(InterfaceFinderTest, LocalNetworkGivesItsInterface) {
  // No monitor is needed: the address lookup already finds the loopback interface, whose name
  // differs from the TUN's.
  cDialerInterfaceFinder finder("utun9", nullptr);
  EXPECT_EQ(finder.FindInterfaceName(*netip::Addr::Parse("127.0.0.1")), "lo");
}

// With no usable name for any candidate the dialer gets a name that
// matches no interface, so it fails instead of looping into the TUN.
TEST(InterfaceFinderTest, NothingUsableGivesInvalid) {
  log::logtest::LogLines lines;
  // Calling the TUN "lo" makes the destination's own lookup give the TUN's name. The two
  // unspecified addresses match no interface and there is no monitor, so both come back empty: one
  // warning of the first kind and two of the second.
  cDialerInterfaceFinder finder("lo", nullptr);
  EXPECT_EQ(finder.FindInterfaceName(*netip::Addr::Parse("127.0.0.1")), "<invalid>");
  // The closing line is awaited before counting, because it is logged after the three warnings
  // about the candidates.
  lines.WaitFor("[TUN] Auto detect interface for 127.0.0.1 failed");
  EXPECT_EQ(lines.Count("[TUN] Auto detect interface for 127.0.0.1 get same name with tun"), 1);
  EXPECT_EQ(lines.Count("[TUN] Auto detect interface for 127.0.0.1 get empty name."), 2);
  EXPECT_EQ(lines.Count("[TUN] Auto detect interface for 127.0.0.1 failed, return '<invalid>' to avoid lookback"), 1);
}

TEST(DefaultInterfaceFinderTest, LooksUpByNameIndexAndAddress) {
  auto f = DefaultInterfaceFinder();
  auto lo = f->ByName("lo");
  ASSERT_TRUE(lo.has_value());
  // The index comes from the lookup by name, so the test does not depend on the number the system
  // gave the interface.
  auto by_index = f->ByIndex((*lo)->Index);
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ((*by_index)->Name, "lo");
  EXPECT_EQ((*f->ByAddr(*netip::Addr::Parse("127.0.0.5")))->Name, "lo");
  EXPECT_FALSE(f->ByName("no-such-if0").has_value());
  auto none = f->ByIndex(999999);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "interface not found");
}

// A failed creation is remembered as disabled, and the same settings are
// tried again at the next apply (no TUN runs, so nothing is kept).
TEST(ManagerTest, FailedCreationIsReportedAsOffAndRetried) {
  log::logtest::LogLines lines;
  config::Tun t;
  // With Enable off, ReCreateTun would only remember the settings and return before trying to
  // create a listener.
  t.Enable = true;
  // An entry without a port makes creation fail while the settings are still being read, so the
  // test needs no device and no privileges.
  t.DNSHijack = {"192.0.2.53"};
  ReCreateTun(t, nullptr);
  EXPECT_FALSE(GetTunConf().Enable);
  EXPECT_TRUE(lines.WaitFor("Start TUN listening error: ")
                  .starts_with("Start TUN listening error: parse dns-hijack url error: "));
  ReCreateTun(t, nullptr);
  EXPECT_NE(lines.WaitFor("Start TUN listening error: "), "");
}

// The listeners-section entry: "tun" presets dns-hijack, reads the stack in
// any case and refuses an unknown one.
TEST(ListenersEntryTest, ParsesTheTunKind) {
  using structure::Map;
  using structure::Value;
  Map entry;
  entry.Set("type", Value("tun"));
  entry.Set("name", Value("tun-in"));
  entry.Set("stack", Value("System"));
  entry.Set("inet4-address", Value(std::vector<Value>{Value("198.19.0.1/30")}));
  auto l = parse::ParseListener(entry);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // The parser returns a general listener, so the cast also proves that the "tun" type chose the
  // right kind.
  auto* t = dynamic_cast<inbound::Tun*>(l->get());
  ASSERT_NE(t, nullptr);
  // Neither dns-hijack nor an enable key is in the entry, so this value and the Enable checked
  // below are presets.
  EXPECT_EQ(t->Settings().DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(t->Settings().Stack, constant::TUNStack::kSystem);
  EXPECT_TRUE(t->Settings().Enable);
  EXPECT_EQ(t->Settings().Inet4Address, std::vector<netip::Prefix>{P("198.19.0.1/30")});
  EXPECT_EQ(t->Config().Name(), "tun-in");

  // Only the stack changes in an entry that has just been accepted, so the refusal can have no
  // other cause.
  entry.Set("stack", Value("lwip"));
  auto bad = parse::ParseListener(entry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid tun stack");
}

}  // namespace
}  // namespace harlix::listener::sing_tun
