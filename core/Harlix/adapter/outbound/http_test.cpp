/*
 * Tests the HTTP outbound mostly against ScriptedProxy, a coroutine on a loopback listener that
 * records one CONNECT request, sends a fixed reply and then echoes. Tests of the request text call
 * ConnectRequest directly and need no network. The last test runs real programs, tinyproxy behind
 * a TLS front, and is skipped where they are missing. In the scripted tests the listener must
 * exist before the adapter, which takes its port from it.
 */
#include "Harlix/adapter/outbound/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/tls_peer_testing.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

using common::socket::TcpListener;

// Port 0 lets the system pick a free port, which the tests read back through Addr().
std::shared_ptr<TcpListener> ListenLoopback() {
  return std::move(*TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")));
}

// A proxy that answers one CONNECT with `reply` (which may carry bytes behind
// the header), hands the request text to `seen`, then echoes.
Task<void> ScriptedProxy(std::shared_ptr<TcpListener> ln, std::string reply, std::shared_ptr<Chan<std::string>> seen) {
  // Serves a single connection, so each dial needs a proxy of its own.
  auto c = co_await ln->Accept();
  if (!c.has_value()) co_return;
  std::string req;
  std::byte b[1];
  // Reads one byte at a time to stop exactly at the blank line; anything the client sends after it
  // is left for the echo loop.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(b);
    if (!n.has_value()) co_return;
    req.push_back(static_cast<char>(b[0]));
  }
  // Handed over before the reply goes out, so once a dial has succeeded the request is there to be
  // read. Some tests never receive it, so this must not wait for a reader.
  co_await seen->Send(req);
  // Header and early tunnel bytes go out in one write, so the client may well find both in its
  // receive buffer at once.
  co_await net::WriteAll(**c, std::as_bytes(std::span(reply)));
  std::vector<std::byte> buf(1024);
  while (true) {
    auto n = co_await (*c)->Read(buf);
    // The echo ends when the client closes its side or the connection fails.
    if (!n.has_value()) break;
    co_await net::WriteAll(**c, std::span(buf.data(), *n));
  }
  (*c)->Close();
}

// Makes an adapter without TLS for a loopback port; with the default arguments it sends no
// credentials. The result is dereferenced unchecked, so only options NewHttp accepts belong here.
std::shared_ptr<Http> NewLocalHttp(std::uint16_t port, std::string user = "", std::string pass = "") {
  HttpOption o;
  o.name = "h";
  o.server = "127.0.0.1";
  o.port = port;
  o.username = std::move(user);
  o.password = std::move(pass);
  return std::move(*NewHttp(std::move(o)));
}

// Pass either a host or an IP literal and leave the other empty. An empty ip leaves dst_ip unset;
// any other text must parse, since the result is dereferenced at once.
constant::MetadataPtr Target(std::string host, std::string ip, std::uint16_t port) {
  auto md = std::make_shared<constant::Metadata>();
  md->host = std::move(host);
  if (!ip.empty()) md->dst_ip = *netip::Addr::Parse(ip);
  md->dst_port = port;
  return md;
}

// Writes `out` and reads back as many bytes as `want` holds.
Task<std::string> Exchange(constant::ConnPtr c, std::string out, size_t want) {
  // An empty out only reads, for tests where the proxy side speaks first.
  if (!out.empty()) co_await net::WriteAll(*c, std::as_bytes(std::span(out)));
  std::string in(want, '\0');
  Error err = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(in)));
  // The failure is returned as text, so the caller's comparison fails and prints the reason.
  if (err) co_return "read failed: " + err.Text();
  co_return in;
}

// Runs a full dial for each reply line and compares the exact error text, or uses the tunnel if
// the dial should succeed.
TEST(HttpTest, ReplyStatusDecidesTheDial) {
  struct Case {
    std::string reply;
    std::string want_error;  // empty: success
  };
  // 201 and 204 are here to show that a 2xx code other than 200 is no success, and the HTTP/1.0
  // reply to show that the minor version does not matter.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nX-A: b\r\n\r\n", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", "can not connect remote err code: 301"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh listener and proxy for every case, as ScriptedProxy answers only once.
    auto ln = ListenLoopback();
    auto seen = std::make_shared<Chan<std::string>>(1);
    harlix::testing::Spawn(ScriptedProxy(ln, c.reply, seen));
    auto h = NewLocalHttp(ln->Addr().Port());
    auto conn = testing::RunTask(h->DialContext(Context::Background(), Target("example.org", "", 443)));
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      // The chain holds just this adapter's name, as no other proxy is configured to dial through.
      EXPECT_EQ((*conn)->Chains(), (constant::Chain{"h"}));
      // The echo proves the returned connection carries data both ways once the header has been
      // consumed.
      EXPECT_EQ(testing::RunTask(Exchange(*conn, "ping", 4)), "ping");
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Text(), c.want_error);
    }
    ln->Close();
  }
}

// A server that speaks first, as SSH does, may have its greeting arrive together with the proxy's
// reply. If the reply were read in larger pieces, those bytes would be swallowed with the header
// and the read below would wait for them.
TEST(HttpTest, BytesBehindTheReplyHeaderAreTheTunnelsFirstBytes) {
  auto ln = ListenLoopback();
  auto seen = std::make_shared<Chan<std::string>>(1);
  harlix::testing::Spawn(ScriptedProxy(ln, "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-early", seen));
  auto h = NewLocalHttp(ln->Addr().Port());
  // With no host name the CONNECT target is made from the IP address.
  auto conn = testing::RunTask(h->DialContext(Context::Background(), Target("", "10.1.2.3", 22)));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Sends nothing and expects exactly the 13 bytes that followed the blank line.
  EXPECT_EQ(testing::RunTask(Exchange(*conn, "", 13)), "SSH-2.0-early");
  // The recorded request also shows the default headers as they went over the wire.
  auto req = BlockOn(seen->Recv());
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->starts_with("CONNECT 10.1.2.3:22 HTTP/1.1\r\n")) << *req;
  EXPECT_NE(req->find("Proxy-Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_NE(req->find(std::string("User-Agent: ") + kHttpConnectUserAgent + "\r\n"), std::string::npos);
  (*conn)->Close();
  ln->Close();
}

// Checks which headers win when defaults, configured headers and credentials meet in one request.
TEST(HttpTest, ConnectRequestHeaders) {
  struct Case {
    std::string name;
    std::string user, pass;
    std::map<std::string, std::string> headers;
    constant::MetadataPtr md;
    // Substrings the request must contain, and below those it must not. Entries ending in CRLF
    // also pin the end of the line, so a longer value would not match.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The Basic value is the Base64 of "alice:s3cret": 12 bytes, so 16 characters without padding.
  const std::vector<Case> cases = {
      {"user without password sends no credentials",
       "alice",
       "",
       {},
       Target("a.example", "", 80),
       {"Host: a.example:80\r\n"},
       {"Proxy-Authorization"}},
      {"user and password",
       "alice",
       "s3cret",
       {},
       Target("a.example", "", 80),
       {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
       {}},
      {"credentials replace a configured header",
       "alice",
       "s3cret",
       {{"Proxy-Authorization", "Bearer x"}},
       Target("a.example", "", 80),
       {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
       {"Bearer x"}},
      {"configured Host replaces the target",
       "",
       "",
       {{"Host", "cdn.example"}},
       Target("a.example", "", 443),
       {"CONNECT a.example:443 HTTP/1.1\r\n", "Host: cdn.example\r\n"},
       {"Host: a.example"}},
      {"configured host in other case is a second line",
       "",
       "",
       {{"host", "cdn.example"}},
       Target("a.example", "", 443),
       {"Host: a.example:443\r\n", "host: cdn.example\r\n"},
       {}},
      {"IPv6 destination in brackets",
       "",
       "",
       {},
       Target("", "2001:db8::1", 8443),
       {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n", "Host: [2001:db8::1]:8443\r\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOption o;
    o.name = "h";
    o.server = "127.0.0.1";
    // Never dialed; the adapter is made only to build the text.
    o.port = 1;
    o.username = c.user;
    o.password = c.pass;
    o.headers = c.headers;
    auto h = NewHttp(o);
    ASSERT_TRUE(h.has_value());
    const auto made = (*h)->ConnectRequest(*c.md);
    ASSERT_TRUE(made) << made.error().Text();
    const std::string& req = *made;
    // Without the closing blank line a proxy would go on waiting for more headers.
    EXPECT_TRUE(req.ends_with("\r\n\r\n"));
    for (const auto& p : c.present) EXPECT_NE(req.find(p), std::string::npos) << p << " in\n" << req;
    for (const auto& a : c.absent) EXPECT_EQ(req.find(a), std::string::npos) << a << " in\n" << req;
  }
}

// Neither a configured header nor the destination may break the request's
// lines: bad headers are refused when the proxy is made, a destination that
// is no host name when the request is made.
TEST(HttpTest, NoRequestLineHoldsALineBreak) {
  // The values break a line with CRLF, with a bare LF, or hold a NUL; the names hold a line break,
  // a space, or nothing. The NUL case gives its length, 3, because a plain literal would end at
  // the NUL.
  const std::map<std::string, std::string> bad_headers[] = {
      {{"X-A", "v\r\nX-Injected: yes"}},
      {{"X-A", "v\nX-Injected: yes"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A\r\nX-Injected", "v"}},
      {{"X A", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad_headers) {
    HttpOption o;
    o.name = "h";
    o.server = "127.0.0.1";
    o.port = 1;
    o.headers = headers;
    auto h = NewHttp(o);
    ASSERT_FALSE(h.has_value()) << headers.begin()->first;
    // Both messages of CheckHeader share these words, so one check covers bad names and bad
    // values.
    EXPECT_NE(h.error().Text().find("cannot be sent"), std::string::npos) << h.error().Text();
  }

  // This adapter has no configured headers, so a failure below can only come from the destination.
  HttpOption o;
  o.name = "h";
  o.server = "127.0.0.1";
  o.port = 1;
  auto h = NewHttp(o);
  ASSERT_TRUE(h.has_value());
  auto req =
      (*h)->ConnectRequest(*Target("a.example:80 HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET http://b.example/", "", 80));
  ASSERT_FALSE(req);
  // The host contains a complete second request. The error must name the destination, which shows
  // it was refused before any request text was built.
  EXPECT_NE(req.error().Text().find("is no host name"), std::string::npos) << req.error().Text();
}

// Covers a server that refuses the connection, one that accepts but stays silent, and the UDP
// calls this outbound does not support.
TEST(HttpTest, FailuresOfTheServerConnection) {
  // Nothing listens on a port just freed.
  auto ln = ListenLoopback();
  // Read before the listener is closed, while it still has its address.
  const auto port = ln->Addr().Port();
  ln->Close();
  ln.reset();
  auto h = NewLocalHttp(port);
  auto refused = testing::RunTask(h->DialContext(Context::Background(), Target("a.example", "", 80)));
  ASSERT_FALSE(refused.has_value());
  // The error has to begin with the proxy's address, not the destination's, so that a user can
  // tell which hop failed.
  EXPECT_TRUE(refused.error().Text().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
      << refused.error().Text();

  // A proxy that never answers: the caller's deadline ends the exchange.
  auto silent = ListenLoopback();
  // Nothing calls Accept on this listener, yet the system completes the TCP connection from its
  // backlog. The dial therefore gets as far as waiting for the reply.
  auto h2 = NewLocalHttp(silent->Addr().Port());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = testing::RunTask(h2->DialContext(ctx, Target("a.example", "", 80)));
  cancel();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().IsTimeout()) << timed_out.error().Text();
  // Far above the 200 ms deadline, to allow for a slow machine while still showing that the
  // context ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // UDP is not offered.
  EXPECT_FALSE(h->SupportUDP());
  // Uses the first adapter, whose port is closed; the fixed error text shows the call is turned
  // down without trying the server.
  auto udp = testing::RunTask(h->ListenPacketContext(Context::Background(), Target("a.example", "", 53)));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "no support");
}

// Settings that cannot work are reported by NewHttp itself, not by the first dial.
TEST(HttpTest, UnusableTLSSettingsFailConstruction) {
  HttpOption o;
  o.name = "h";
  o.server = "proxy.example";
  o.port = 443;
  o.tls = true;
  o.fingerprint = "not-a-fingerprint";
  EXPECT_FALSE(NewHttp(o).has_value());
  // Cleared so that the second failure can come only from the certificate and key files.
  o.fingerprint.clear();
  o.certificate = "/nonexistent/cert.pem";
  o.private_key = "/nonexistent/key.pem";
  EXPECT_FALSE(NewHttp(o).has_value());
}

using HttpTlsPeerTest = tlspeer::TlsPeerTest;

// CONNECT over TLS to tinyproxy behind stunnel, with the certificate
// skipped, pinned, or wrongly pinned.
TEST_F(HttpTlsPeerTest, HttpOverTlsToTinyproxy) {
  // The program is looked for first, so a machine without it skips the test instead of failing.
  const std::string tinyproxy = e2e::FindProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  if (!Ready()) GTEST_SKIP() << skip_;
  // Two ports are in play: tinyproxy listens in plain text on backend, while the adapter dials
  // port, where TLS is ended in front of it.
  const std::uint16_t backend = e2e::FreeLoopbackPort();
  const auto conf = dir_.path() / "tinyproxy.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tinyproxy starts and reads it.
  std::ofstream(conf) << "Port " << backend << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n";
  // The -d flag keeps tinyproxy in the foreground, so the started process is the server itself and
  // not a parent that exits.
  const std::uint16_t port = StartBehindTls({tinyproxy, "-d", "-c", conf.string()}, backend);
  ASSERT_NE(port, 0) << "tinyproxy or stunnel did not start: " << e2e::ReadFile(dir_.path() / "stunnel.err");
  for (const auto& c : PinCases()) {
    SCOPED_TRACE(c.name);
    HttpOption o;
    o.name = "tls-http";
    o.server = "127.0.0.1";
    o.port = port;
    o.tls = true;
    o.sni = "proxy.test";
    o.skip_cert_verify = c.skip_cert_verify;
    o.fingerprint = c.fingerprint;
    auto h = NewHttp(o);
    // Construction succeeds even with a wrong pin: a well-formed fingerprint can be compared only
    // with the certificate shown in the handshake. The outcome is therefore judged on the dial.
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    auto conn = testing::RunTask((*h)->DialContext(Context::Background(), To(echo_.Port())));
    ExpectOutcome(c, std::move(conn));
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound
