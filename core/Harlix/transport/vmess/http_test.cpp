/*
 * Runs StreamHTTPConn against a loopback server and checks the request head it sends, the payload
 * behind the response head and the plain stream that follows. Camouflage plays the server and
 * leaves what it received in a Captured, which the test body inspects afterwards. The order of the
 * exchange matters: the first Write triggers the answer, and having read that answer the test
 * knows the capture is filled.
 */
#include "Harlix/transport/vmess/http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Harlix/common/net/bufio.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/http_head.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::transport::vmess {
namespace {

using testutil::Bytes;
using testutil::DialLoopback;
using testutil::ReadN;

// Held by shared_ptr on both sides, because the handler's task may still run when the test body
// lets go of it.
struct Captured {
  std::mutex mu;
  std::string head;
  std::string body;
};

// Records the request head and its body, then answers `answer` (head and
// payload in one write) and echoes what follows.
Task<void> Camouflage(net::NetConnPtr c, std::shared_ptr<Captured> cap, std::string answer, size_t body) {
  // The body and the later bytes must be read through this reader too, since ReadHead may have
  // buffered them along with the head.
  net::BufferedReader r(c);
  auto head = co_await ReadHead(r);
  if (!head) co_return;
  std::string got(body, '\0');
  size_t have = 0;
  // One Read may return less than asked for, so the loop goes on until the whole body is there.
  while (have < body) {
    auto n = co_await r.Read(std::as_writable_bytes(std::span(got.data() + have, body - have)));
    if (!n) co_return;
    have += *n;
  }
  {
    // Stored before the answer is sent, so a test that has read the answer finds both fields set.
    // The scope releases the lock before the next co_await.
    std::lock_guard lk(cap->mu);
    cap->head = *head;
    cap->body = got;
  }
  co_await net::WriteAll(*c, Bytes(answer));
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await r.Read(buf);
    if (!n) break;
    co_await net::WriteAll(*c, std::span(buf).first(*n));
  }
}

TEST(HTTPCamouflage, RequestHeadAndResponseSkip) {
  struct Case {
    const char* name;
    HTTPConfig cfg;
    std::string answer;
    std::vector<std::string> head_has;
  };
  HTTPConfig defaults;
  defaults.Host = "origin.example";
  HTTPConfig hosts;
  // Must not show up in the request, because the Host list below takes precedence over this field.
  hosts.Host = "unused.example";
  hosts.Method = "POST";
  hosts.Path = {"/a"};
  // Two equal entries keep the random pick predictable, and the lower-case "user-agent" shows that
  // keys are sent in canonical form.
  hosts.Headers = {{"Host", {"h1.example", "h1.example"}}, {"user-agent", {"Probe/1"}}, {"Accept", {"*/*"}}};
  HTTPConfig v6;
  v6.Host = "::1";
  const Case cases[] = {
      {"defaults: GET / on port 80",
       defaults,
       "HTTP/1.1 200 OK\r\n\r\nfirst",
       {"GET / HTTP/1.1\r\n", "Host: origin.example:80\r\n", "Content-Length: 5\r\n"}},
      {"Host list and headers picked",
       hosts,
       "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nfirst",
       {"POST /a HTTP/1.1\r\n", "Host: h1.example:80\r\n", "User-Agent: Probe/1\r\n", "Accept: */*\r\n"}},
      {"IPv6 host in brackets", v6, "HTTP/1.1 200 OK\r\n\r\nfirst", {"Host: [::1]:80\r\n"}},
  };
  for (const Case& k : cases) {
    auto cap = std::make_shared<Captured>();
    testutil::LoopServer server(
        [cap, answer = k.answer](net::NetConnPtr c) { return Camouflage(std::move(c), cap, answer, 5); });
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    auto c = StreamHTTPConn(*raw, k.cfg);
    auto w = testing::RunTask(c->Write(Bytes("hello")));
    ASSERT_TRUE(w) << k.name;
    EXPECT_EQ(*w, 5u);
    // The payload that came with the response head is the first read.
    EXPECT_EQ(testing::RunTask(ReadN(*c, 5)), "first") << k.name;
    // A second request head would come back in the echo ahead of "again", so this checks that the
    // head is sent once.
    ASSERT_TRUE(testing::RunTask(c->Write(Bytes("again"))));
    EXPECT_EQ(testing::RunTask(ReadN(*c, 5)), "again") << k.name;
    std::lock_guard lk(cap->mu);
    EXPECT_EQ(cap->body, "hello") << k.name;
    for (const auto& part : k.head_has) EXPECT_NE(cap->head.find(part), std::string::npos) << k.name << ": " << part;
    EXPECT_EQ(cap->head.find("unused.example"), std::string::npos) << k.name;
    c->Close();
  }
}

}  // namespace
}  // namespace harlix::transport::vmess
