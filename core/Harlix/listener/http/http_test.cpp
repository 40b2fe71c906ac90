// The HTTP proxy handler over an in-memory pipe, against a tunnel that
// records what reaches it and answers every forwarded request itself.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/listener/http/body.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/testing/testing.h"

namespace harlix::listener::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Records each connection's record and the request heads it carried, and
// answers each with a redirect.
class RecordingTunnel final : public constant::Tunnel {
 public:
  // Plays the upstream side of one connection and stays in the loop until a read or a write fails.
  // Request bodies are not read, so the tests must send requests without one.
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    {
      // The lock has its own block here and around `heads_`, so it is not held across a co_await;
      // the test thread reads the same lists.
      std::lock_guard lk(mu_);
      records_.push_back(metadata);
    }
    if (metadata->type == constant::Type::kHTTPS) {  // CONNECT: nothing to answer
      conn->Close();
      co_return;
    }
    auto bc = net::NewBufferedConn(conn);
    for (;;) {
      auto head = co_await ReadHead(*bc);
      if (!head) break;
      {
        std::lock_guard lk(mu_);
        heads_.push_back(*head);
      }
      const std::string answer =
          "HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok";
      // WriteAll yields an Error, which is true on failure, so this leaves the loop when the
      // handler has gone.
      if (co_await net::WriteAll(*bc, AsBytes(answer))) break;
    }
    conn->Close();
    std::lock_guard lk(mu_);
    ended_.emplace_back(metadata->host, RuntimeNow());
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  // Reaching this ends the test program: the handler has no use for a NAT table.
  constant::NatTable& NatTable() override { std::abort(); }

  // Returns a copy made under the lock, so a test can go through it while connections still add
  // records.
  std::vector<constant::MetadataPtr> records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // When the upstream connection to `host` ended, on the runtime's clock.
  std::optional<TimePoint> Ended(std::string_view host) {
    std::lock_guard lk(mu_);
    // Entries stand in the order the connections ended, so the first match is the earliest end for
    // that host.
    for (const auto& [h, at] : ended_) {
      if (h == host) return at;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<constant::MetadataPtr> records_;
  std::vector<std::string> heads_;
  std::vector<std::pair<std::string, TimePoint>> ended_;
};

// One client connection to HandleConn; `Exchange` sends bytes and reads one
// whole response head and body (Content-Length framed).
class Session {
 public:
  // `limit` is a deadline on the client's end, so a handler that does not answer makes Exchange
  // return "" instead of blocking the test for good. It runs on the runtime's clock, and a test
  // that moves that clock needs a larger limit.
  Session(std::shared_ptr<RecordingTunnel> tunnel, component::auth::AuthenticatorPtr auth, Duration limit = 5s) {
    auto [client, server] = net::deadline::Pipe();
    client_ = net::NewBufferedConn(client);
    client->SetDeadline(RuntimeNow() + limit);
    auto additions = std::make_shared<const adapter::inbound::Additions>(
        adapter::inbound::Additions{adapter::inbound::WithInName("test")});
    // In `auth::NewAuthStore` the name before `::` is looked up among namespaces and types only,
    // so the parameter `auth` does not hide the namespace.
    harlix::testing::Spawn(HandleConn(server, tunnel, auth::NewAuthStore(std::move(auth)), additions), "http handler");
  }
  ~Session() { client_->Close(); }

  // The response, or "" when the connection ended first.
  std::string Exchange(std::string_view request) {
    // The connection and the text are parameters, which a coroutine copies into its frame;
    // captures would live only as long as the lambda object.
    return testing::RunTask([](std::shared_ptr<net::BufferedConn> c, std::string req) -> Task<std::string> {
      if (co_await net::WriteAll(*c, AsBytes(req))) co_return "";
      auto head = co_await ReadHead(*c);
      if (!head) co_return "";
      auto parsed = ParseResponseHead(*head);
      // The leading "0" makes a missing Content-Length read as 0, where stoul would throw on an
      // empty string; "2" becomes "02" and still reads as 2. An answer without a length is
      // therefore taken to have no body.
      std::string body(parsed ? std::stoul("0" + parsed->header.Get("Content-Length")) : 0, '\0');
      if (!body.empty() && (co_await net::ReadFull(*c, std::as_writable_bytes(std::span(body))))) co_return "";
      co_return *head + body;
    }(client_, std::string(request)));
  }
  // True once the server closed the connection.
  bool Closed() {
    return testing::RunTask([](std::shared_ptr<net::BufferedConn> c) -> Task<bool> {
      std::array<std::byte, 1> b{};
      // A failed read of any kind counts as closed, the session's deadline included.
      co_return !(co_await c->Read(b));
    }(client_));
  }

 private:
  std::shared_ptr<net::BufferedConn> client_;
};

TEST(HttpHandler, ForwardsWithTheHostHeaderAndWithoutProxyOrPrivateHeaders) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  Session s(tunnel, nullptr);
  const std::string resp = s.Exchange(
      "GET http://a.example/path?q=1 HTTP/1.1\r\nHost: b.example\r\nProxy-Connection: Keep-Alive \r\n"
      "Proxy-Authorization: Basic dXNlcjpwdw==\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\n"
      "X-Kept: 2\r\n\r\n");
  // The tunnel's own fields come first and the handler's connection fields follow. The request's
  // "Keep-Alive " with capitals and a space at the end still counts as keep-alive.
  EXPECT_EQ(resp,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n"
            "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n\r\nok");
  ASSERT_EQ(tunnel->heads().size(), 1u);
  // The target has lost its scheme and host. X-Private is gone because Connection names it, while
  // X-Kept, which it does not name, stays.
  EXPECT_EQ(tunnel->heads()[0], "GET /path?q=1 HTTP/1.1\r\nHost: b.example\r\nX-Kept: 2\r\n\r\n");
  auto m = tunnel->records().at(0);
  // The Host field decides where the request goes, not the a.example of its target.
  EXPECT_EQ(m->host, "b.example");
  EXPECT_EQ(m->dst_port, 80);
  EXPECT_EQ(m->type, constant::Type::kHTTP);
  EXPECT_EQ(m->in_user, "user") << "a decodable credential names the user even without users";
  EXPECT_EQ(m->in_name, "test");

  // The next request on the same connection reuses the upstream pipe.
  EXPECT_NE(s.Exchange("GET http://b.example/2 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"
                       "Proxy-Connection: keep-alive\r\n\r\n"),
            "");
  // Both requests carry the same credential on purpose: a change of user closes the pooled
  // upstream and would add a second record.
  EXPECT_EQ(tunnel->records().size(), 1u);
  EXPECT_EQ(tunnel->heads().size(), 2u);
  // Without Proxy-Connection the answer closes the connection.
  EXPECT_NE(s.Exchange("GET http://b.example/3 HTTP/1.1\r\nConnection: keep-alive\r\n"
                       "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n")
                .find("Connection: close\r\n"),
            std::string::npos);
  EXPECT_TRUE(s.Closed());
}

TEST(HttpHandler, PooledUpstreamsCloseAfterNinetySecondsUnused) {
  SimulatedClock clock;
  auto tunnel = std::make_shared<RecordingTunnel>();
  // The simulated clock moves on by 95 seconds, which the usual limit of 5 would not survive.
  Session s(tunnel, nullptr, 1h);
  auto get = [&](std::string_view host) {
    return s.Exchange("GET http://" + std::string(host) + "/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  };
  ASSERT_NE(get("a.example"), "");
  const TimePoint idle_since = clock.Now();
  // The client stays busy with another host, so only the pool's own limit
  // can end the upstream to a.example.
  for (int i = 0; i < 19; ++i) {
    // Looks before the clock is moved. It applies at 0 to 85 seconds, for `i` from 0 to 17; at 90
    // the upstream may already be gone.
    if (clock.Now() - idle_since < 90s) {
      EXPECT_FALSE(tunnel->Ended("a.example")) << i;
    }
    // Nineteen steps of 5 seconds make 95, one step more than the limit of 90. That leaves room
    // for a connection that came back to the pool one step late.
    clock.Advance(5s);
    ASSERT_NE(get("b.example"), "") << i;
  }
  // The close travels through the pipe in real time. The pool may have
  // taken the connection back only after the first step of the clock.
  for (int i = 0; i < 200 && !tunnel->Ended("a.example"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tunnel->Ended("a.example"));
  // The clock only stands at multiples of 5 seconds, so the end falls on 90, or on 95 if the idle
  // time began after the first step.
  EXPECT_GE(*tunnel->Ended("a.example") - idle_since, 90s);
  EXPECT_LE(*tunnel->Ended("a.example") - idle_since, 95s);
  EXPECT_FALSE(tunnel->Ended("b.example"));
  EXPECT_EQ(tunnel->records().size(), 2u) << "b.example's upstream was reused throughout";
}

TEST(HttpHandler, HostNormalisation) {
  struct Case {
    const char* target;
    const char* host_line;  // what the upstream gets
    const char* ip;
    std::uint16_t port;
  };
  // None of these requests has a Host field, so the upstream's Host line comes from the target.
  // Port 80 is dropped from that line but stays in the record, and an address is recorded in
  // `dst_ip`.
  const Case cases[] = {
      {"http://[::1]:80/", "Host: [::1]", "::1", 80},
      {"http://127.0.0.1:8080/", "Host: 127.0.0.1:8080", "127.0.0.1", 8080},
      {"http://127.0.0.1/", "Host: 127.0.0.1", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto tunnel = std::make_shared<RecordingTunnel>();
    Session s(tunnel, nullptr);
    EXPECT_NE(s.Exchange(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"), "");
    ASSERT_EQ(tunnel->heads().size(), 1u);
    EXPECT_NE(tunnel->heads()[0].find(std::string(c.host_line) + "\r\n"), std::string::npos) << tunnel->heads()[0];
    EXPECT_EQ(tunnel->records().at(0)->dst_ip.String(), c.ip);
    EXPECT_EQ(tunnel->records().at(0)->dst_port, c.port);
  }
}

TEST(HttpHandler, AuthenticationOncePerConnection) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  Session s(tunnel, component::auth::NewAuthenticator({{"user", "pw"}}));
  const std::string get = "GET http://b.example/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n";
  // A missing credential gets a 407, and the connection stays open so that the client can try
  // again on it.
  EXPECT_EQ(s.Exchange(get + "\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nProxy-Authenticate: Basic\r\n"
            "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n\r\n");
  // The credential decodes to "user:wrong", so it is refused with 403 instead of being asked for
  // again. The 24 characters compared are the whole status line with its CRLF.
  EXPECT_EQ(s.Exchange(get + "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n\r\n").substr(0, 24),
            "HTTP/1.1 403 Forbidden\r\n");
  EXPECT_EQ(s.Exchange(get + "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n").substr(0, 13), "HTTP/1.1 301 ");
  EXPECT_EQ(s.Exchange(get + "\r\n").substr(0, 13), "HTTP/1.1 301 ") << "the connection stays trusted";
  auto records = tunnel->records();
  // The two refused requests did not reach the tunnel. The last one passed without a credential
  // and so had no user name, which differs from "user" and took a new upstream.
  ASSERT_EQ(records.size(), 2u) << "a new user closes the pooled upstream";
  EXPECT_EQ(records[0]->in_user, "user");
  EXPECT_EQ(records[1]->in_user, "");
  ASSERT_EQ(tunnel->heads().size(), 2u);
  EXPECT_EQ(tunnel->heads()[0].find("Proxy-"), std::string::npos);
}

TEST(HttpHandler, ConnectAnswersInTheRequestsVersion) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  Session s(tunnel, nullptr);
  // The answer has no Content-Length, so Exchange returns after the head and does not wait for a
  // body.
  EXPECT_EQ(s.Exchange("CONNECT example.com HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 Connection established\r\n\r\n");
  // The connection reaches the tunnel just after the answer.
  for (int i = 0; i < 200 && tunnel->records().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto records = tunnel->records();
  ASSERT_EQ(records.size(), 1u);
  // The type comes from the CONNECT method, not from the port: the target names none, and 80 is
  // filled in.
  EXPECT_EQ(records[0]->type, constant::Type::kHTTPS);
  EXPECT_EQ(records[0]->host, "example.com");
  EXPECT_EQ(records[0]->dst_port, 80);
}

TEST(HttpHead, HeaderRulesAndBasicCredentials) {
  Header h;
  // The first element spells out std::pair, which fixes the type of the list and lets the others
  // be plain braces.
  for (auto [n, v] : {std::pair{"Connection", "keep-alive, X-A ,X-B"},
                      {"X-A", "1"},
                      {"x-b", "2"},
                      {"TE", "t"},
                      {"Upgrade", "ws"},
                      {"Proxy-Connection", "k"},
                      {"X-C", "3"}}) {
    h.Add(n, v);
  }
  // An Upgrade field alone does not make an upgrade request; Connection has to list it.
  EXPECT_TRUE(IsUpgradeRequest(h) == false);
  RemoveHopByHopHeaders(h);
  // X-A goes despite the space behind its name in the list, and "x-b" despite its case.
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].first, "X-C");
  Header up;
  up.Add("Connection", "keep-alive, UPGRADE");
  EXPECT_TRUE(IsUpgradeRequest(up));

  EXPECT_EQ(RemoveExtraHTTPHostPort("[::1]:80"), "[::1]");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:80"), "example.com");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:8080"), "example.com:8080");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com"), "example.com");

  EXPECT_EQ(DecodeBasicProxyAuthorization("dTpwOng=").value(), (std::pair<std::string, std::string>{"u", "p:x"}));
  // The text decodes to "user", which has no colon to split at.
  EXPECT_EQ(DecodeBasicProxyAuthorization("dXNlcg==").error().Text(), "invalid login");
  // Three characters are no whole group. In the next line the '=' has a letter behind it, so it is
  // not padding.
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dTpw"s.substr(0, 3)));
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dT=w"));
}

}  // namespace
}  // namespace harlix::listener::http
