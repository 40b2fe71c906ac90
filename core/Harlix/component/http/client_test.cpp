/*
 * Checks URL parsing on its own and the client against a scripted server on the loopback address.
 * The server's handler picks a raw reply by the start of the request line, so a test controls the
 * exact bytes the client has to parse. Connect dials that server and hands the connection to a
 * client, and RunTask drives the coroutines to their end. The success test sends its requests
 * through one client to prove reuse, while the failure and cutting tests take a new connection for
 * each row.
 */
#include "Harlix/component/http/client.h"

#include <gtest/gtest.h>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/http/httptest/server.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::http {
namespace {

// A row with an error text must fail with exactly that text; the other rows are compared part by
// part.
TEST(URL, Parse) {
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, request_uri, error;
  };
  // Pairs of rows mark the borders: port 65535 passes and 65536 fails, and 000080 fails although
  // its value would fit. User info is left out of host, the fragment out of the request URI, and
  // an empty query keeps its "?". Spaces and non-ASCII bytes in the path are escaped, while an
  // existing %20 stays as it is.
  const Case cases[] = {
      {"http://www.example.org/generate_204", "http", "www.example.org", "www.example.org", "", "/generate_204", ""},
      {"HTTPS://a.b:8443", "https", "a.b:8443", "a.b", "8443", "/", ""},
      {"http://user:pw@[::1]:81/p?q=1#frag", "http", "[::1]:81", "::1", "81", "/p?q=1", ""},
      {"http://h/?", "http", "h", "h", "", "/?", ""},
      {"ftp://files.example.org/x", "ftp", "files.example.org", "files.example.org", "", "/x", ""},
      {"example.org", "", "", "", "", "example.org", ""},
      {"http://h:8x/", "", "", "", "", "", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", "", "", "", "", "", R"(parse "http://[::1/": missing ']' in host)"},
      {"://h/", "", "", "", "", "", R"(parse "://h/": missing protocol scheme)"},
      {"http://h/\n", "", "", "", "", "", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://h:65535/", "http", "h:65535", "h", "65535", "/", ""},
      {"http://h:65536/", "", "", "", "", "", R"(parse "http://h:65536/": invalid port ":65536" after host)"},
      {"http://h:000080/", "", "", "", "", "", R"(parse "http://h:000080/": invalid port ":000080" after host)"},
      {"http://a b/", "", "", "", "", "", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a:1:2/", "", "", "", "", "", R"(parse "http://a:1:2/": invalid port ":1:2" after host)"},
      {"http://[ ::1]/", "", "", "", "", "", R"(parse "http://[ ::1]/": invalid character " " in host name)"},
      {"http://[fe80::1%25en0]:8/", "http", "[fe80::1%25en0]:8", "fe80::1%25en0", "8", "/", ""},
      {"http://h/a b?c d&e=%20", "http", "h", "h", "", "/a%20b?c%20d&e=%20", ""},
      {"http://h/\xC3\xA9", "http", "h", "h", "", "/%C3%A9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Text(), c.error);
      // A failed result holds no URL, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

// Dials the test server and makes a client for `url` over that connection.
std::unique_ptr<ClientConn> Connect(const httptest::Server& server, const URL& url, ClientOptions options = {}) {
  auto ap = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}),
                            static_cast<std::uint16_t>(std::stoi(server.HostPort().substr(10))));
  auto conn = testing::RunTask(common::socket::DialTcp(Context::Background(), ap));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(conn);
  // No TLS configuration is given, so an "https" URL gets the default one. The handshake waits for
  // the first request, so this succeeds even against a server that speaks no TLS.
  auto c = ClientConn::New(*conn, url, nullptr, options);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Sends six requests through one client, then a seventh that must be refused. The order of the
// rows matters: "/eof" ends the connection and has to come last.
TEST(ClientConn, ResponsesAndReuse) {
  // Request heads in order of arrival, so index 0 belongs to "/204" and index 1 to "/302".
  std::vector<std::string> heads;
  std::mutex mu;
  auto server = httptest::Server::Start([&](const std::string& line, const std::string& head) -> httptest::Reply {
    {
      std::lock_guard lk(mu);
      heads.push_back(head);
    }
    if (line.starts_with("HEAD /204 ")) return {"HTTP/1.1 204 No Content\r\n\r\n"};
    if (line.starts_with("HEAD /302 ")) return {httptest::Response(302, "Found", "", "Location: /elsewhere\r\n")};
    if (line.starts_with("GET /len ")) return {httptest::Response(200, "OK", "hello")};
    if (line.starts_with("GET /chunked ")) {
      // Chunks of 3 and 2 bytes make "abcde". The chunk extension and the trailer must be consumed
      // but not show up in the body, or the next request on this connection would read leftovers.
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: v\r\n\r\n"};
    }
    if (line.starts_with("GET /interim ")) {
      // Both answers come in one reply, so the 200 may already sit in the client's buffer when the
      // 100 has been parsed; it must not be lost between the two parsers.
      return {"HTTP/1.1 100 Continue\r\n\r\n" + httptest::Response(200, "OK", "z")};
    }
    // With neither a length nor chunks, only the close marks the end of this body.
    return {"HTTP/1.0 200 OK\r\n\r\nto the end", true};
  });
  ASSERT_TRUE(server);
  auto url = ParseURL("http://" + (*server)->HostPort() + "/204");
  ASSERT_TRUE(url);
  auto client = Connect(**server, *url);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"HEAD", "/204", 204, ""},         {"HEAD", "/302", 302, ""},     {"GET", "/len", 200, "hello"},
      {"GET", "/chunked", 200, "abcde"}, {"GET", "/interim", 200, "z"}, {"GET", "/eof", 200, "to the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.method = c.method;
    req.url = *url;
    // Only the path changes from row to row; scheme and host stay those the connection was made
    // for.
    req.url.path = c.path;
    auto resp = testing::RunTask(client->RoundTrip(Context::Background(), req));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  // Every request went over the one connection, with the URL's host.
  EXPECT_EQ((*server)->Connections(), 1);
  EXPECT_NE(heads.at(0).find("\r\nHost: " + url->host + "\r\n"), std::string::npos);
  EXPECT_EQ(heads.at(1).find("/elsewhere"), std::string::npos);

  // The last answer ended the connection: no further request is sent.
  Request again{"HEAD", *url, {}, {}};
  // The client was never closed, only marked broken by the "/eof" answer, so the cause is EOF and
  // not the error for a closed connection.
  auto resp = testing::RunTask(client->RoundTrip(Context::Background(), again));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), Sprintf("Head \"http://%s/204\": EOF", url->host));
  // Six rows, six requests: the redirect was not followed and the refused request never reached
  // the server.
  EXPECT_EQ((*server)->Requests(), 6);
}

// Runs each way a request can fail here and compares the whole error text, prefix included.
// Handler prefixes end in a space, so "/junk " does not also catch "/junkline".
TEST(ClientConn, Failures) {
  auto server = httptest::Server::Start([](const std::string& line, const std::string&) -> httptest::Reply {
    // The 3 s delay is longer than the 200 ms limits and the 2 s bound checked at the end.
    if (line.starts_with("HEAD /slow ")) return {"HTTP/1.1 204 No Content\r\n\r\n", false, std::chrono::seconds(3)};
    if (line.starts_with("HEAD /junk ")) return {"SMTP ready\r\n\r\n"};
    // A bad first line fails at once, before any empty line ends the head.
    if (line.starts_with("HEAD /junkline ")) return {"SMTP ready\r\n", false};
    // Announces 10 bytes, sends 3 and closes: an end inside a message is an unexpected EOF,
    // whereas "/close" ends before the first byte and gives a plain EOF.
    if (line.starts_with("GET /short ")) return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
    if (line.starts_with("GET /bighead "))
      return {httptest::Response(200, "OK", "", "X: " + std::string(100, 'a') + "\r\n")};
    if (line.starts_with("GET /biglen ")) return {httptest::Response(200, "OK", std::string(11, 'b'))};
    if (line.starts_with("GET /bigchunks ")) {
      // No length is announced, so the limit of 10 is passed only in the second chunk, at 12
      // bytes.
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"};
    }
    if (line.starts_with("GET /badlen ")) return {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"};
    if (line.starts_with("GET /badchunk ")) {
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"};
    }
    if (line.starts_with("GET /badfield ")) return {"HTTP/1.1 200 OK\r\nA: 1\r\nNoColon\r\n\r\n"};
    // The parser takes any three digits as a status; the client's own check for values below 100
    // rejects this one.
    if (line.starts_with("GET /status ")) return {"HTTP/1.1 042 Odd\r\n\r\n"};
    return {};  // closes without answering
  });
  ASSERT_TRUE(server);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string scheme, method, path;
    Duration ctx_timeout;   // the caller's context
    ClientOptions options;  // the client's own limits
    std::string cause;
  };
  const ClientOptions defaults;
  const ClientOptions short_limit{.timeout = milliseconds(200)};
  const ClientOptions short_handshake{.tls_handshake_timeout = milliseconds(200)};
  // The 100-byte header value breaks the limit of 64, while the head of "/bigchunks" takes 47
  // bytes and passes, so that row fails on its body.
  const ClientOptions small{.max_header_bytes = 64, .max_body_bytes = 10};
  // The "/slow" rows set the 200 ms once in the caller's context and once in the client's options;
  // both must give the same cause.
  const Case cases[] = {
      {"http", "HEAD", "/close", seconds(5), defaults, "EOF"},
      {"http", "HEAD", "/slow", milliseconds(200), defaults, "context deadline exceeded"},
      {"http", "HEAD", "/slow", seconds(5), short_limit, "context deadline exceeded"},
      {"http", "HEAD", "/junk", seconds(5), defaults, R"(malformed HTTP response "SMTP ready")"},
      {"http", "HEAD", "/junkline", seconds(5), defaults, R"(malformed HTTP response "SMTP ready")"},
      {"http", "GET", "/short", seconds(5), defaults, "unexpected EOF"},
      {"http", "GET", "/bighead", seconds(5), small, "net/http: response header too large"},
      {"http", "GET", "/biglen", seconds(5), small, "http: response body too large"},
      {"http", "GET", "/bigchunks", seconds(5), small, "http: response body too large"},
      {"http", "GET", "/badlen", seconds(5), defaults, R"(bad Content-Length "1x")"},
      {"http", "GET", "/badchunk", seconds(5), defaults, R"(malformed HTTP response "zz")"},
      {"http", "GET", "/badfield", seconds(5), defaults, R"(malformed HTTP response "NoColon")"},
      {"http", "GET", "/status", seconds(5), defaults, R"(malformed HTTP response "HTTP/1.1 042 Odd")"},
      // The server reads the ClientHello and never answers it.
      {"https", "HEAD", "/hs", seconds(5), short_handshake, "net/http: TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + c.path);
    auto url = ParseURL(c.scheme + "://" + (*server)->HostPort() + c.path);
    ASSERT_TRUE(url);
    // A new client per row, since a failure leaves the previous one broken.
    auto client = Connect(**server, *url, c.options);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.ctx_timeout);
    auto start = Clock::now();
    Request req{c.method, *url, {}, {}};
    auto resp = testing::RunTask(client->RoundTrip(ctx, req));
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), Sprintf("%s \"%s://%s%s\": %s", c.method == "GET" ? "Get" : "Head", c.scheme,
                                           url->host, c.path, c.cause));
    // Shows that the client gave up by itself: waiting for the slow reply would take 3 s, and the
    // 5 s context of the handshake row would take longer still.
    EXPECT_LT(Clock::now() - start, seconds(2));
  }
}

// With cutting on, a body longer than the limit comes back cut at the
// limit (by length or in chunks), one within it whole; a cut body's
// connection is not used again.
TEST(ClientConn, BodyIsCutAtTheLimitWhenAsked) {
  auto server = httptest::Server::Start([](const std::string& line, const std::string&) -> httptest::Reply {
    if (line.starts_with("GET /biglen ")) return {httptest::Response(200, "OK", std::string(11, 'b'))};
    if (line.starts_with("GET /fits ")) return {httptest::Response(200, "OK", "0123456789")};
    if (line.starts_with("GET /bigchunks ")) {
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"};
    }
    return {};
  });
  ASSERT_TRUE(server);
  // The limit of 10 lies one byte below "/biglen", inside the second chunk of "/bigchunks" and
  // exactly at the length of "/fits".
  const ClientOptions cut{.max_body_bytes = 10, .cut_body_at_limit = true};
  struct Case {
    std::string path, body;
  } cases[] = {{"/biglen", std::string(10, 'b')}, {"/bigchunks", "abcdefghij"}, {"/fits", "0123456789"}};
  // Each row dials again, because a cut body leaves its client unable to send another request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = ParseURL("http://" + (*server)->HostPort() + c.path);
    ASSERT_TRUE(url);
    auto client = Connect(**server, *url, cut);
    Request req{"GET", *url, {}, {}};
    auto resp = testing::RunTask(client->RoundTrip(Context::Background(), req));
    ASSERT_TRUE(resp) << resp.error().Text();
    // For "/bigchunks" the first chunk gives 6 bytes and the second only 4 of its 6, hence
    // "abcdefghij".
    EXPECT_EQ(resp->body, c.body);
  }
}

}  // namespace
}  // namespace harlix::component::http
