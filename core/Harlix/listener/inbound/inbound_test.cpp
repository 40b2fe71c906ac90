#include <gtest/gtest.h>
#include <unistd.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/listener/inbound/local.h"
#include "Harlix/listener/inbound/transparent.h"
#include "Harlix/listener/inbound/tunnel.h"

namespace harlix::listener::inbound {
namespace {

// Returns n distinct loopback ports as "p1,p2". All n listeners are held until the return, because
// a port released early could be handed out again; the return drops them so that the entry under
// test can bind the same numbers.
std::string FreePorts(int n) {
  std::string out;
  std::vector<std::unique_ptr<common::socket::TcpListener>> held;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::move(*common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"))));
    out += (out.empty() ? "" : ",") + std::to_string(held.back()->Addr().Port());
  }
  return out;
}

TEST(ListenersBase, ListenDefaultAndPortRanges) {
  BaseOption o;
  o.port = "7890-7892,8000";
  auto b = NewBase(o);
  ASSERT_TRUE(b);
  EXPECT_EQ(o.listen, "0.0.0.0") << "the default is written into the record";
  EXPECT_EQ(b->RawAddress(), "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:8000");
  // A reversed range is read from its low end, so 8000-7998 gives three ports in rising order.
  o.port = "8000-7998";
  EXPECT_EQ(NewBase(o)->RawAddress(), "0.0.0.0:7998,0.0.0.0:7999,0.0.0.0:8000");
  o.port = "";
  o.listen = "::1";
  EXPECT_EQ(NewBase(o)->RawAddress(), "[::1]:0");

  // Builds "1,2,...,29". The last case below cuts at the final comma and so has 28 parts, which
  // pass, while 29 fail.
  std::string many;
  for (int i = 1; i <= 29; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  struct Case {
    std::string listen, port;
    bool ok;
  };
  // A host name is no IP literal, and 70000 exceeds the 16-bit maximum of 65535.
  const Case cases[] = {
      {"localhost", "", false},
      {"0.0.0.0", "70000", false},
      {"0.0.0.0", many, false},
      {"0.0.0.0", many.substr(0, many.rfind(',')), true},
  };
  for (const auto& c : cases) {
    BaseOption x;
    x.listen = c.listen;
    x.port = c.port;
    EXPECT_EQ(NewBase(x).has_value(), c.ok) << c.listen << " " << c.port;
  }
}

TEST(ListenersBase, UsersSelectTheStoreAndRecordsCompareByTheirText) {
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::Default());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::Nil());
  auto own = GetAuthStore(std::vector<AuthUser>{{"u", "p"}});
  ASSERT_TRUE(own->Authenticator());
  EXPECT_TRUE(own->Authenticator()->Verify("u", "p"));

  LocalOption a, b;
  a.base.name = b.base.name = "in";
  EXPECT_TRUE(a.Equal(b));
  b.users = std::vector<AuthUser>{};
  EXPECT_FALSE(a.Equal(b)) << "an absent list differs from an empty one";
  TunnelOption t1, t2;
  t1.network = {"tcp", "udp"};
  t2.network = {"udp", "tcp"};
  EXPECT_FALSE(t1.Equal(t2)) << "list order matters";
  EXPECT_FALSE(a.Equal(t1));
}

TEST(ListenersEntries, SocksEntryOpensTcpAndUdpPerPortAndNamesOnlyTcp) {
  LocalOption o;
  o.base.name = "in";
  o.base.listen = "127.0.0.1";
  o.base.port = FreePorts(2);
  auto s = LocalServer::New(LocalKind::kSocks, o);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Listen(nullptr));
  // The text is still "p1,p2", so cutting at the comma gives the two expected addresses. The UDP
  // relays, on by default, must not show up among them.
  const auto ports = o.base.port;
  EXPECT_EQ((*s)->Address(),
            "127.0.0.1:" + ports.substr(0, ports.find(',')) + ",127.0.0.1:" + ports.substr(ports.find(',') + 1));
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ((*s)->Address(), "");
}

TEST(ListenersEntries, TunnelEntryListsTcpThenUdp) {
  TunnelOption o;
  o.base.listen = "127.0.0.1";
  o.base.port = FreePorts(2);
  // "sctp" is unknown to Listen, which logs a warning and goes on, so it neither fails the call
  // nor appears in Address.
  o.network = {"tcp", "udp", "sctp"};
  o.target = "127.0.0.1:53";
  auto t = Tunnel::New(o);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*t)->Listen(nullptr));
  const auto ports = o.base.port;
  const std::string a = "127.0.0.1:" + ports.substr(0, ports.find(',')),
                    b = "127.0.0.1:" + ports.substr(ports.find(',') + 1);
  // Listen opens tcp and udp in turn for each address; Address still groups them by protocol.
  EXPECT_EQ((*t)->Address(), "tcp://" + a + ",tcp://" + b + ",udp://" + a + ",udp://" + b);
  (*t)->Close();
  // With no network named, the inner loop of Listen has nothing to do: the call succeeds and opens
  // no socket.
  TunnelOption none;
  none.target = "127.0.0.1:53";
  auto empty = Tunnel::New(none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Listen(nullptr));
  EXPECT_EQ((*empty)->Address(), "");
}

}  // namespace
}  // namespace harlix::listener::inbound

namespace harlix::listener::inbound {
namespace {

TEST(ListenersEntries, RedirEntryListensOnEveryPortAndTProxyNeedsTheCapability) {
  RedirOption r;
  r.base.name = "r";
  r.base.listen = "127.0.0.1";
  auto redir = Redir::New(r);
  ASSERT_TRUE(redir);
  ASSERT_FALSE((*redir)->Listen(nullptr));
  EXPECT_TRUE((*redir)->Address().starts_with("127.0.0.1:"));
  EXPECT_FALSE((*redir)->Close());

  TProxyOption t;
  t.base.listen = "127.0.0.1";
  auto tp = TProxy::New(t);
  ASSERT_TRUE(tp);
  const Error e = (*tp)->Listen(nullptr);
  // Transparent sockets, stream and datagram, need the network
  // administration capability; without it they are refused.
  if (::geteuid() == 0) {
    EXPECT_FALSE(e) << e.Text();
    EXPECT_TRUE((*tp)->Address().starts_with("127.0.0.1:"));
    EXPECT_FALSE((*tp)->Close());
  } else {
    EXPECT_TRUE(e);
  }
  EXPECT_FALSE(r.Equal(t)) << "different fields";
}

}  // namespace
}  // namespace harlix::listener::inbound
