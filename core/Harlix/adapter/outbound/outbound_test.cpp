/*
 * Checks the helpers shared by the outbound adapters, and the built-in adapters themselves,
 * against fixed inputs, in-memory pipes and live loopback sockets. The first tests cover plain
 * conversions: speed texts, SOCKS addresses and base options. Later ones drive coroutines to their
 * end with testing::RunTask, while Spawn runs the other side of an exchange, such as an echo
 * server or a closer. The engine settings are shared by the whole process, so the test that
 * shortens the drop hold publishes the saved snapshot again at its end. The last test wraps a
 * counting adapter to see when the auto-closing wrapper closes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "Harlix/adapter/outbound/autoclose.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/log.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

using common::socket::TcpListener;

// The result is bytes per second. A bare number counts as Mbps, so 100 gives 100 * 1000000 / 8 =
// 12500000; a capital B means bytes and skips the division, so 10 MBps gives 10000000. Text that
// does not parse, such as a lower-case "mbps" or a trailing space, gives 0 without an error, while
// a value too large for 64 bits is an error. "18446744073710 Mbps" shows that the limit applies to
// the bits, before the division by 8 would make it fit.
TEST(StringToBpsTest, Texts) {
  struct Case {
    std::string text;
    std::uint64_t want;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"", 0, false},
      {"0", 0, false},
      {"100", 12500000, false},
      {"+100", 12500000, false},
      {"100 Mbps", 12500000, false},
      {"10 MBps", 10000000, false},
      {"1 Kbps", 125, false},
      {"1Bps", 1, false},
      {"1 Tbps", 125000000000, false},
      {"-5", 0, false},
      {"5 mbps", 0, false},
      {"1 Mbps ", 0, false},
      {"fast", 0, false},
      {"18446744073709551615Bps", 18446744073709551615ULL, false},
      {"18446744073709551616Bps", 0, true},
      {"20000000 TBps", 0, true},
      {"99999999999999999999", 0, true},
      {"18446744073710 Mbps", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = StringToBps(c.text);
    // In the overflow rows `want` is only a filler and is not compared.
    if (c.overflow) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Turns bytes into ints so that the expected rows can mix characters and numbers, and a mismatch
// prints readable values.
std::vector<int> AsInts(const std::vector<std::byte>& b) {
  std::vector<int> out;
  for (auto x : b) out.push_back(static_cast<int>(x));
  return out;
}

// The layout is a type byte (3 for a name, 1 for IPv4, 4 for IPv6), the address, then the port
// with its high byte first: 443 is 0x01, 0xBB. A name carries its length in one byte before it. An
// IPv4-mapped address keeps its 16-byte IPv6 form, and metadata with neither host nor address
// becomes a name of length 0.
TEST(SocksAddrTest, Forms) {
  struct Case {
    std::string host;
    std::string ip;
    std::uint16_t port;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"abc", "", 443, {3, 3, 'a', 'b', 'c', 0x01, 0xBB}},
      {"", "10.0.0.1", 53, {1, 10, 0, 0, 1, 0x00, 0x35}},
      {"", "::1", 80, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"", "::ffff:1.2.3.4", 1, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 1}},
      {"", "", 7, {3, 0, 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.ip);
    constant::Metadata m;
    m.host = c.host;
    // Rows without an address text leave dst_ip unset, which is the state that the name row and
    // the empty row are about.
    if (!c.ip.empty()) m.dst_ip = *netip::Addr::Parse(c.ip);
    m.dst_port = c.port;
    auto got = SerializesSocksAddr(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(AsInts(*got), c.want);
  }
  constant::Metadata longest;
  // The length has to fit one byte, so 255 characters is the longest name accepted and 256 must
  // fail.
  longest.host = std::string(255, 'a');
  EXPECT_TRUE(SerializesSocksAddr(longest).has_value());
  longest.host.push_back('a');
  EXPECT_FALSE(SerializesSocksAddr(longest).has_value());
}

// Covers what an adapter gets from Base alone: the dial options derived from BasicOption, the id,
// the JSON form and the refusal to dial.
TEST(BaseTest, DialOptionsIdAndJson) {
  Base plain(BaseOptionFrom("p", "1.2.3.4", 443, constant::AdapterType::kHttp, false, {}));
  EXPECT_TRUE(plain.DialOptions().empty());
  BasicOption all{.tfo = true, .mptcp = true, .interface_name = "lo", .routing_mark = 7, .ip_version = "ipv4"};
  // An IPv6 server is bracketed when joined with its port, so that the port's colon stays distinct
  // from those in the address.
  Base full(BaseOptionFrom("f", "::1", 443, constant::AdapterType::kHttp, true, all));
  EXPECT_EQ(full.Addr(), "[::1]:443");
  // Each option alone sets its own field, in the order interface, mark, family, TFO, MPTCP.
  const auto opts = full.DialOptions();
  // Stops the test here on a wrong count, because the loop below indexes five entries.
  ASSERT_EQ(opts.size(), 5u);
  std::vector<component::dialer::option> each(5);
  // Applying option i to a blank struct of its own shows which field that option sets; applied
  // together, a swapped order would go unnoticed.
  for (size_t i = 0; i < 5; ++i) opts[i](each[i]);
  EXPECT_EQ(each[0].interfaceName, "lo");
  EXPECT_EQ(each[1].routingMark, 7);
  EXPECT_EQ(each[2].network, 4);
  EXPECT_TRUE(each[3].tfo);
  EXPECT_TRUE(each[4].mpTcp);
  // A plain family restricts `network`, whereas a "-prefer" version sets only `prefer` and leaves
  // `network` at 0, so the other family stays usable. "dual" sets neither.
  for (auto [version, network, prefer] : std::vector<std::tuple<const char*, int, int>>{
           {"ipv6", 6, 0}, {"ipv4-prefer", 0, 4}, {"ipv6-prefer", 0, 6}, {"dual", 0, 0}}) {
    BasicOption b{.ip_version = version};
    auto family = Base(BaseOptionFrom("x", "h", 1, constant::AdapterType::kHttp, false, b)).DialOptions();
    const auto applied = component::dialer::ApplyOptions(family);
    EXPECT_EQ(applied.network, network) << version;
    EXPECT_EQ(applied.prefer, prefer) << version;
  }

  // Versions are matched by exact text, case included; anything unknown falls back to dual stack
  // and is not reported as an error.
  for (const char* text : {"IPV4", "ip4", ""}) {
    BasicOption b{.ip_version = text};
    EXPECT_EQ(BaseOptionFrom("x", "h", 1, constant::AdapterType::kHttp, false, b).prefer,
              constant::DNSPrefer::kDualStack)
        << text;
  }
  // An adapter keeps the same id from call to call, and two adapters get different ones.
  EXPECT_EQ(plain.Id(), plain.Id());
  EXPECT_NE(plain.Id(), full.Id());
  EXPECT_EQ(plain.Id()[14], '6');
  auto j = nlohmann::json::parse(*plain.MarshalJSON());
  // The exact size pins the JSON to `type` and `id`; a new field would have to be added here too.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["type"], "Http");
  EXPECT_EQ(j["id"], plain.Id());
  auto md = std::make_shared<constant::Metadata>();
  auto dialed = testing::RunTask(plain.DialContext(Context::Background(), md));
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().Text(), "no support");
}

// A connection's chain starts with the adapter that made it, and groups append themselves after
// it, giving A, then G. The remote destination comes from the adapter's server address without the
// port, since the pipe underneath has no such address.
TEST(ConnTest, ChainsRemoteDestinationAndLocalAddr) {
  for (auto [addr, want] : std::vector<std::pair<std::string, std::string>>{{"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}}) {
    auto base = std::make_shared<Base>(BaseOptionFrom("A", addr, 443, constant::AdapterType::kHttp, true, {}));
    auto [a, b] = net::deadline::Pipe();
    auto c = NewConn(a, *base);
    EXPECT_EQ(c->Chains(), (constant::Chain{"A"}));
    Base group(BaseOptionFrom("G", "", 0, constant::AdapterType::kSelector, true, {}));
    c->AppendToChains(group);
    EXPECT_EQ(c->Chains(), (constant::Chain{"A", "G"}));
    EXPECT_EQ(c->RemoteDestination(), want);
    c->Close();
    b->Close();
  }
  auto reject = NewReject();
  auto md = std::make_shared<constant::Metadata>();
  auto p1 = testing::RunTask(reject->ListenPacketContext(Context::Background(), md));
  auto p2 = testing::RunTask(reject->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  // Two packet connections of one reject adapter must have different local address texts, so they
  // can be told apart.
  EXPECT_NE((*p1)->LocalAddr().String(), (*p2)->LocalAddr().String());
  EXPECT_EQ((*p1)->LocalAddr().Network(), "REJECT");
}

// Serves a single connection: reads exactly five bytes, the length of "hello", and sends them
// back. A failed accept ends the task quietly, and a short read closes without an answer. The
// listener is taken by shared pointer so that the coroutine keeps it alive while it waits.
Task<void> EchoOnce(std::shared_ptr<TcpListener> ln) {
  auto c = co_await ln->Accept();
  if (!c.has_value()) co_return;
  std::vector<std::byte> buf(5);
  if ((co_await net::ReadFull(**c, buf)).IsNil()) co_await net::WriteAll(**c, buf);
  (*c)->Close();
}

TEST(DirectTest, DialsLoopbackAndRefusesItsOwnConnectionComingBack) {
  // Port 0 lets the system choose a free port, which is read back from the listener below.
  std::shared_ptr<TcpListener> ln = std::move(*TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")));
  harlix::testing::Spawn(EchoOnce(ln));
  auto direct = NewDirect();
  auto md = std::make_shared<constant::Metadata>();
  md->dst_ip = *netip::Addr::Parse("127.0.0.1");
  md->dst_port = ln->Addr().Port();
  auto c = testing::RunTask(direct->DialContext(Context::Background(), md));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
  // The connection is passed as a parameter, not captured: parameters are kept in the coroutine's
  // frame, while captures would live in the temporary lambda object.
  std::string echoed = testing::RunTask([](constant::ConnPtr c) -> Task<std::string> {
    const std::string hello = "hello";
    co_await net::WriteAll(*c, std::as_bytes(std::span(hello)));
    std::vector<std::byte> in(5);
    co_await net::ReadFull(*c, in);
    co_return std::string(reinterpret_cast<const char*>(in.data()), in.size());
  }(*c));
  EXPECT_EQ(echoed, "hello");

  // A connection whose source is the local end of that dial is the engine's own traffic coming back.
  auto back = std::make_shared<constant::Metadata>(*md);
  // The copied metadata differs from the first dial only in its source, so the source alone turns
  // the success into a refusal. The first connection is still open at this point and is closed
  // after the checks.
  const auto local = (*c)->LocalAddr().AddrPort();
  back->src_ip = local.addr();
  back->src_port = local.port();
  auto refused = testing::RunTask(direct->DialContext(Context::Background(), back));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(component::loopback::ErrRejectLoopback()));
  EXPECT_EQ(refused.error().Text(), "reject loopback connection to: " + back->RemoteAddress());
  (*c)->Close();
  ln->Close();
}

// Sends "ping" to the peer, which answers to the address the packet came from, and returns what
// arrives back. On a failure it returns a text naming the step, so the caller's comparison shows
// where the trip stopped. The buffer is reused for the last read, which is fine only because the
// answer viewing it has been sent by then.
Task<std::string> UdpRoundTrip(constant::PacketConnPtr pc, std::shared_ptr<common::socket::UdpConn> peer,
                               net::SocketAddr to) {
  const std::string ping = "ping";
  auto w = co_await pc->WriteTo(std::as_bytes(std::span(ping)), to);
  if (!w.has_value()) co_return "write failed";
  std::vector<std::byte> buf(64);
  auto got = co_await peer->ReadFrom(buf);
  if (!got.has_value()) co_return "peer read failed";
  auto answer = std::span(buf).first(got->first);
  co_await peer->WriteTo(answer, got->second);
  auto back = co_await pc->ReadFrom(buf);
  if (!back.has_value()) co_return "read failed";
  co_return std::string(reinterpret_cast<const char*>(buf.data()), back->first);
}

TEST(DirectTest, UdpToLoopbackPeer) {
  auto peer = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(peer.has_value());
  auto md = std::make_shared<constant::Metadata>();
  md->network = constant::NetWork::kUDP;
  md->dst_ip = *netip::Addr::Parse("127.0.0.1");
  md->dst_port = (*peer)->LocalAddr().Port();
  auto pc = testing::RunTask(NewDirect()->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"DIRECT"}));
  EXPECT_EQ(testing::RunTask(UdpRoundTrip(*pc, *peer, (*peer)->LocalAddr())), "ping");
  (*pc)->Close();
  (*peer)->Close();
}

// Reports whether a single read ended in end of stream, and how long it took; any data or another
// error gives false.
Task<std::pair<bool, Duration>> ReadOnce(constant::ConnPtr c) {
  const auto start = Clock::now();
  std::vector<std::byte> buf(16);
  auto r = co_await c->Read(buf);
  co_return std::pair{!r.has_value() && r.error().Is(errors::EndOfStream()), Clock::now() - start};
}

// REJECT must give end of stream promptly and refuse writes, while REJECT-DROP must give the same
// end of stream only after the hold time. The elapsed times are what tell the two apart.
TEST(RejectTest, EmptyAndHoldingConnections) {
  auto md = std::make_shared<constant::Metadata>();
  auto rej = testing::RunTask(NewReject()->DialContext(Context::Background(), md));
  ASSERT_TRUE(rej.has_value());
  EXPECT_EQ((*rej)->Chains(), (constant::Chain{"REJECT"}));
  auto [eof, took] = testing::RunTask(ReadOnce(*rej));
  EXPECT_TRUE(eof);
  EXPECT_LT(took, std::chrono::milliseconds(200));
  const std::string data = "x";
  auto w = testing::RunTask((*rej)->Write(std::as_bytes(std::span(data))));
  EXPECT_FALSE(w.has_value());

  // REJECT-DROP stays silent for the hold time, even once closed (a relay
  // closes it when the client's request cannot be written into it).
  const component::settings::Snapshot saved = *component::settings::Engine().Load();
  // Set before the dial, and short enough to keep the test quick while staying above the 200 ms
  // bound used for REJECT.
  component::settings::Engine().SetDropHold(std::chrono::milliseconds(300));
  auto drop = testing::RunTask(NewRejectDrop()->DialContext(Context::Background(), md));
  ASSERT_TRUE(drop.has_value());
  auto [eof_drop, took_drop] = testing::RunTask([](constant::ConnPtr c) -> Task<std::pair<bool, Duration>> {
    auto closer = [](constant::ConnPtr c) -> Task<void> {
      co_await harlix::testing::LetQueuedTasksRun();  // the read below waits
      c->Close();
    };
    // The closer is started before the read and closes the connection during it, so an early end
    // of stream would show that closing cuts the hold short.
    harlix::testing::Spawn(closer(c));
    auto r = co_await ReadOnce(c);
    co_return r;
  }(*drop));
  EXPECT_TRUE(eof_drop);
  // Leaves 10 ms of slack below the 300 ms hold for timer and clock rounding.
  EXPECT_GE(took_drop, std::chrono::milliseconds(290));
  component::settings::Engine().Publish(saved);
}

TEST(RejectTest, UdpSwallowedAndDestinationFilled) {
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  auto pc = testing::RunTask(NewRejectDrop()->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(md->dst_ip.String(), "0.0.0.0");
  const std::string data = "query";
  auto w = testing::RunTask((*pc)->WriteTo(std::as_bytes(std::span(data)), net::SocketAddr()));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, data.size());
  std::vector<std::byte> buf(16);
  auto r = testing::RunTask((*pc)->ReadFrom(buf));
  EXPECT_FALSE(r.has_value());
}

// Only DIRECT and COMPATIBLE carry layer 3 traffic. All five claim UDP support and have an empty
// address, as they have no server.
TEST(BuiltinTest, KindsAndLayer3) {
  struct Case {
    std::shared_ptr<Base> adapter;
    std::string name;
    constant::AdapterType type;
    bool l3;
  };
  const std::vector<Case> cases = {
      {NewDirect(), "DIRECT", constant::AdapterType::kDirect, true},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::kCompatible, true},
      {NewReject(), "REJECT", constant::AdapterType::kReject, false},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::kRejectDrop, false},
      {NewPass(), "PASS", constant::AdapterType::kPass, false},
  };
  auto md = std::make_shared<constant::Metadata>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.adapter->Name(), c.name);
    EXPECT_EQ(c.adapter->Type(), c.type);
    EXPECT_EQ(c.adapter->IsL3Protocol(md), c.l3);
    EXPECT_TRUE(c.adapter->SupportUDP());
    EXPECT_EQ(c.adapter->Addr(), "");
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound

namespace harlix::adapter::outbound {
namespace {

// An adapter whose connections are pipe ends and which counts its closes.
class Counted final : public Base {
 public:
  // The name "old" is what the log line in the test below must show. The counter belongs to the
  // caller and has to outlive the adapter.
  explicit Counted(std::atomic<int>* closes) : Base(BaseOption{.name = "old"}), closes_(closes) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, const constant::MetadataPtr&) override {
    auto [a, b] = net::deadline::Pipe();
    // Keeps the far end of the pipe alive for as long as the adapter exists.
    peer = b;
    co_return NewConn(a, *this);
  }
  // Counts and then fails, so a test can see both how often it was reached and whether its error
  // is passed on.
  Error Close() override {
    ++*closes_;
    return Error::New("close failed");
  }
  net::NetConnPtr peer;

 private:
  std::atomic<int>* closes_;
};

// First the wrapper is closed by its last reference going away, then by hand. The test holds
// `inner` throughout, so the counts come from the wrapper and not from the inner adapter's
// destruction.
TEST(AutoCloseTest, ClosedOnceAfterTheLastConnectionLetGo) {
  // Subscribed before anything can close, so that the closing line is not missed.
  auto sub = *log::Subscribe();
  std::atomic<int> closes{0};
  auto inner = std::make_shared<Counted>(&closes);
  constant::ProxyAdapterPtr wrapped = NewAutoCloseProxyAdapter(inner);
  auto conn = testing::RunTask(wrapped->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(conn.has_value());
  wrapped.reset();  // the configuration let go; the connection still holds it
  EXPECT_EQ(closes.load(), 0);
  (*conn)->Close();
  conn->reset();
  EXPECT_EQ(closes.load(), 1);
  int lines = 0;
  while (auto e = sub->TryRecv()) lines += e->payload == "Closing outdated proxy [old]" ? 1 : 0;
  log::UnSubscribe(sub);
  EXPECT_EQ(lines, 1);

  constant::ProxyAdapterPtr again = NewAutoCloseProxyAdapter(inner);
  // Both calls return the inner error, yet the total only goes from 1 to 2: the second call
  // repeats the result without reaching the inner adapter, and dropping the wrapper afterwards
  // adds no further close.
  EXPECT_EQ(again->Close().Text(), "close failed");
  EXPECT_EQ(again->Close().Text(), "close failed");
  again.reset();
  EXPECT_EQ(closes.load(), 2);
}

}  // namespace
}  // namespace harlix::adapter::outbound
