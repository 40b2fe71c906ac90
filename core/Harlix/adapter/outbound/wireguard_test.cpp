// The wireguard entry: its construction errors, the configuration text the
// device receives, the remembered start failure and the reserved bytes the
// binding writes into the messages for each peer.
#include "Harlix/adapter/outbound/wireguard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Harlix/common/convert/base64.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/wireguard/noise.h"

namespace harlix::adapter::outbound {
namespace {

using structure::List;
using structure::Map;
namespace conv = common::convert;
namespace wg = transport::wireguard;

// Entries carry keys as base64 text, while the device's configuration text carries them in
// hexadecimal; this turns the raw key bytes into the entry form, and the tests use wg::KeyToHex
// for the other.
std::string B64(const wg::Key& k) {
  return conv::EncodeBase64With(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                                conv::Base64Alphabet::kStd, true);
}

// The keys are random on each run but fixed within it, so the expected texts must be built from
// these constants and not from literals. The private halves of kPeer and kPeer2 are thrown away at
// once, as nothing in these tests answers a handshake.
const wg::Key kPriv = wg::GeneratePrivateKey();
const wg::Key kPeer = wg::PublicKey(wg::GeneratePrivateKey());
const wg::Key kPeer2 = wg::PublicKey(wg::GeneratePrivateKey());

// The smallest entry that builds: one peer described at the top level and an IPv4 address only. A
// test states just its difference from this through With.
Map Entry() {
  return Map{{"name", "wg"},       {"type", "wireguard"},       {"server", "127.0.0.1"},   {"port", 51820},
             {"ip", "172.16.0.2"}, {"private-key", B64(kPriv)}, {"public-key", B64(kPeer)}};
}

// Runs the same two stages for each test, decoding and then construction. Both failures come back
// in one Result, so a caller can compare either kind of message.
Result<std::shared_ptr<WireGuard>> Build(const Map& m) {
  static const structure::Decoder decoder =
      structure::NewDecoder({.TagKey = "proxy", .WeakTypes = true, .KeyNormalizer = structure::DashKeyNormalizer});
  WireGuardOption o;
  if (Error e = decoder.Decode(m, o)) return Fail(e);
  return NewWireGuard(std::move(o));
}

// Works on its own copy of the map. A key that is already present is replaced, so {"ip", ""}
// blanks the address that Entry() set.
Map With(Map m, std::initializer_list<std::pair<std::string, structure::Value>> kv) {
  for (auto& [k, v] : kv) m.Set(k, v);
  return m;
}

// A peer entry; each gets a key of its own (a device merges entries of one key).
Map Peer(const std::string& server, int port, List allowed, List reserved = {}, const wg::Key& key = kPeer) {
  Map p{{"server", server}, {"port", port}, {"public-key", B64(key)}, {"allowed-ips", std::move(allowed)}};
  // An empty list leaves the key out altogether, which lets a test see what a peer without
  // reserved bytes of its own falls back to.
  if (!reserved.empty()) p.Set("reserved", std::move(reserved));
  return p;
}

TEST(WireGuardOption, ConstructionErrors) {
  struct Case {
    Map entry;
    std::string error;  // empty: builds
  } cases[] = {
      {Entry(), ""},
      {With(Entry(), {{"reserved", List{1, 2}}}), "invalid reserved value, required 3 bytes, got 2"},
      {With(Entry(), {{"ip", "not-an-ip"}}), "ip address parse error"},
      {With(Entry(), {{"ipv6", "fd00::zz"}}), "ipv6 address parse error"},
      {With(Entry(), {{"ip", ""}}), "missing local address"},
      {With(Entry(), {{"private-key", "***"}}), "decode private key"},
      {With(Entry(), {{"public-key", "***"}}), "decode peer public key"},
      {With(Entry(), {{"pre-shared-key", "%%"}}), "decode pre shared key"},
      {With(Entry(), {{"peers", List{Peer("127.0.0.1", 1, List{"0.0.0.0/0"}), Peer("127.0.0.1", 2, List{})}}}),
       "missing allowed_ips for peer 1"},
      {With(Entry(), {{"peers", List{Peer("127.0.0.1", 1, List{"0.0.0.0/0"}, List{1, 2, 3, 4})}}}),
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      // The AmneziaWG keys the device builds pass; the others are named, not ignored.
      {With(Entry(), {{"amnezia-wg-option", Map{{"jc", 4}, {"s1", 10}, {"h1", "5"}, {"s3", 0}}}}), ""},
      {With(Entry(), {{"amnezia-wg-option", Map{{"jc", 4}, {"s3", 20}, {"i1", "<b 0x01>"}, {"itime", 60}}}}),
       "amnezia-wg-option: s3, i1, itime not supported"},
  };
  for (const Case& c : cases) {
    auto a = Build(c.entry);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // reached on a result that holds a value.
      EXPECT_TRUE(a.has_value()) << a.error().Text();
    } else {
      ASSERT_FALSE(a.has_value()) << c.error;
      // Compares only the leading part, because some messages go on with the underlying cause. An
      // error shorter than the expected text still fails.
      EXPECT_EQ(a.error().Text().substr(0, c.error.size()), c.error) << a.error().Text();
    }
  }
  // A missing required key is the decoder's error.
  Map m = Entry();
  m.Erase("private-key");
  auto a = Build(m);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "key 'private-key' missing");
}

// An address written without a length becomes a prefix of that single host: /32 for IPv4 and /128
// for IPv6. The IPv4 prefix must come first, whatever else changes.
TEST(WireGuardOption, PrefixesGetTheirHostLength) {
  WireGuardOption o;
  o.ip = "172.16.0.2";
  o.ipv6 = "fd00::2";
  auto p = o.Prefixes();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].String(), "172.16.0.2/32");
  EXPECT_EQ((*p)[1].String(), "fd00::2/128");
}

std::string Gen(const Map& m, bool update_only = false, std::shared_ptr<WireGuard>* keep = nullptr) {
  auto a = Build(m);
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  // The ASSERT macros need a function returning void, so failure is reported by the EXPECT above
  // and this return keeps the empty result from being dereferenced.
  if (!a) return {};
  // The full text is produced even when the update is wanted: the update form reports only peers
  // whose address changed, so it needs an earlier pass to compare with.
  auto text = testing::RunTask((*a)->GenIpcConf(Context::Background(), false));
  EXPECT_TRUE(text.has_value());
  if (update_only) text = testing::RunTask((*a)->GenIpcConf(Context::Background(), true));
  if (keep) *keep = *a;
  return text.value_or("");
}

TEST(WireGuardIpc, ConfigurationTextIsExact) {
  const std::string priv = "private_key=" + wg::KeyToHex(kPriv) + "\n";
  const std::string pub = "public_key=" + wg::KeyToHex(kPeer) + "\n";
  struct Case {
    Map entry;
    bool update_only;
    std::string want;
  } cases[] = {
      {With(Entry(), {{"persistent-keepalive", 25}}), false,
       priv + pub + "endpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n"},
      {With(Entry(), {{"ipv6", "fd00::2/64"}, {"pre-shared-key", B64(kPeer)}}), false,
       priv + pub + "endpoint=127.0.0.1:51820\npreshared_key=" + wg::KeyToHex(kPeer) +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {With(Entry(), {{"amnezia-wg-option", Map{{"jc", 4}, {"h1", "1"}}}}), false,
       priv + "jc=4\nh1=1\n" + pub + "endpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {With(Entry(), {{"server", "::1"}, {"ip", ""}, {"ipv6", "fd00::2"}}), false,
       priv + pub + "endpoint=[::1]:51820\nallowed_ip=::/0\n"},
      {With(Entry(), {{"peers", List{Peer("127.0.0.1", 1000, List{"10.0.0.0/8", "fd00::/8"}),
                                     Peer("127.0.0.2", 2000, List{"0.0.0.0/0"})}}}),
       false,
       priv + pub + "endpoint=127.0.0.1:1000\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n" + pub +
           "endpoint=127.0.0.2:2000\nallowed_ip=0.0.0.0/0\n"},
      // Nothing changed since the full text: the refresh has nothing to say.
      {Entry(), true, ""},
      {With(Entry(),
            {{"peers", List{Peer("127.0.0.1", 1000, List{"10.0.0.0/8"}), Peer("127.0.0.2", 2000, List{"0.0.0.0/0"})}}}),
       true, ""},
  };
  // An update with no changed address must be wholly empty, without even the private_key line.
  for (const Case& c : cases) EXPECT_EQ(Gen(c.entry, c.update_only), c.want);
}

// Sets the address and no host name, so a dial has nothing to resolve. The parse result is
// dereferenced unchecked: pass only valid IP literals.
constant::MetadataPtr Target(const std::string& ip, std::uint16_t port) {
  auto md = std::make_shared<constant::Metadata>();
  md->network = constant::NetWork::kTCP;
  md->dst_ip = *netip::Addr::Parse(ip);
  md->dst_port = port;
  return md;
}

// The bad prefix passes construction, which asks only that the list is not empty, and fails when
// the first dial sets up the device. The second round shows that a later dial reports the setup
// failure too.
TEST(WireGuardInit, DeviceFailureIsRememberedForEveryLaterDial) {
  auto a = Build(With(Entry(), {{"peers", List{Peer("127.0.0.1", 1, List{"not-a-prefix"})}}}));
  ASSERT_TRUE(a.has_value());
  for (int i = 0; i < 2; ++i) {
    auto c = testing::RunTask((*a)->DialContext(Context::Background(), Target("10.0.0.1", 80)));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text().rfind("setup wireguard: ", 0), 0u) << c.error().Text();
  }
}

// A loopback UDP socket standing in for a peer: it only records what arrives.
struct FakePeer {
  FakePeer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname then reads it back
    // for the peer's entry.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A message that never comes ends the wait after five seconds, and Next() returns an empty
    // vector, so the size check fails instead of the test hanging.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakePeer() { close(fd); }
  std::vector<std::uint8_t> Next() {
    std::vector<std::uint8_t> buf(2048);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  int fd;
  std::uint16_t port;
};

TEST(WireGuardBinding, EachPeerGetsItsOwnReservedBytes) {
  // Declared before the adapters because their entries need the ports, and so also closed after
  // the adapters are gone.
  FakePeer p0, p1, single;
  auto two = Build(With(Entry(), {{"reserved", List{9, 9, 9}},
                                  {"peers", List{Peer("127.0.0.1", p0.port, List{"10.0.0.0/8"}, List{1, 2, 3}),
                                                 Peer("127.0.0.1", p1.port, List{"192.168.0.0/16"}, {}, kPeer2)}}}));
  auto one = Build(With(Entry(), {{"port", single.port}, {"reserved", List{7, 8, 9}}}));
  ASSERT_TRUE(two.has_value() && one.has_value());
  struct Case {
    std::shared_ptr<WireGuard> adapter;
    std::string dst;
    // Points at the socket owner, since the destructor of a copy would close the same descriptor.
    FakePeer* peer;
    std::array<std::uint8_t, 3> want;
  } cases[] = {{*two, "10.1.1.1", &p0, {1, 2, 3}},
               {*two, "192.168.1.1", &p1, {9, 9, 9}},
               {*one, "10.1.1.1", &single, {7, 8, 9}}};
  for (const Case& c : cases) {
    // Nobody answers: the dial gives up at its deadline, after the
    // initiation went out.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto conn = testing::RunTask(c.adapter->DialContext(ctx, Target(c.dst, 80)));
    cancel();
    EXPECT_FALSE(conn.has_value());
    auto msg = c.peer->Next();
    ASSERT_EQ(msg.size(), wg::kInitiationSize) << c.dst;
    EXPECT_EQ(msg[0], wg::kTypeInitiation);
    // The message type takes byte 0 and the reserved bytes follow it in bytes 1 to 3.
    EXPECT_EQ((std::array<std::uint8_t, 3>{msg[1], msg[2], msg[3]}), c.want) << c.dst;
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound

namespace harlix::adapter::outbound {
namespace {

TEST(WireGuardRemoteDns, OwnResolverComesFromTheEngineAndReachesItsServersThroughTheAdapter) {
  struct Seen {
    std::vector<std::string> servers;
    constant::ProxyAdapterPtr via;
    bool ipv6 = false;
    int calls = 0;
  };
  // Shared between the test and the replacement factory, which outlives single cases; each case
  // starts by resetting it.
  auto seen = std::make_shared<Seen>();
  constant::ServicesOverride services([seen](constant::EngineServices& s) {
    s.new_proxied_resolver = [seen](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
                                    bool ipv6) -> Result<std::shared_ptr<component::resolver::Resolver>> {
      seen->servers = servers;
      seen->via = std::move(via);
      seen->ipv6 = ipv6;
      ++seen->calls;
      // front() needs a non-empty list. The case without nameservers expects no call at all, so it
      // does not get this far.
      if (servers.front() == "bad") return Fail(Error::New("bad nameserver"));
      // A null resolver counts as success here: only the arguments of the call matter, and no
      // lookup is made.
      return std::shared_ptr<component::resolver::Resolver>();
    };
  });
  const Map dns = With(Entry(), {{"remote-dns-resolve", true}, {"dns", List{"10.0.0.53", "tls://10.0.0.54"}}});
  struct Case {
    Map entry;
    int calls;
    bool ipv6;
    std::string error;
  } cases[] = {
      {dns, 1, false, ""},
      {With(dns, {{"ipv6", "fd00::2"}}), 1, true, ""},
      {With(dns, {{"dns", List{"bad"}}}), 1, false, "bad nameserver"},
      {With(Entry(), {{"dns", List{"10.0.0.53"}}}), 0, false, ""},    // not switched on
      {With(Entry(), {{"remote-dns-resolve", true}}), 0, false, ""},  // no nameservers
  };
  // The reset at the top of each round also drops the reference to the previous adapter that via
  // was holding.
  for (const Case& c : cases) {
    *seen = Seen{};
    auto a = Build(c.entry);
    // Checked before the error, so the failing case also proves that the factory was called
    // exactly once, during construction and without a dial.
    EXPECT_EQ(seen->calls, c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    if (c.calls == 0) continue;
    EXPECT_EQ(seen->servers, (std::vector<std::string>{"10.0.0.53", "tls://10.0.0.54"}));
    // The flag follows the interface's own addresses: it is true only for the entry that adds
    // fd00::2.
    EXPECT_EQ(seen->ipv6, c.ipv6);
    // The nameservers are reached through the adapter itself.
    EXPECT_EQ(seen->via.get(), static_cast<constant::ProxyAdapter*>(a->get()));
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound
