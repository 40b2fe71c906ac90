#include "Harlix/component/http/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <string>
#include <tuple>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/component/http/client.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
constexpr auto kAwaitOutcome = asio::as_tuple(asio::use_awaitable);

// Serves one request on `conn` with Beast: answers with the request's Host
// header followed by its body, then closes.
Task<Error> EchoOnce(net::NetConnPtr conn) {
  Stream stream(conn);
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, req, kAwaitOutcome);
  if (read_ec) co_return Error::FromCode(read_ec);
  bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
  res.body() = std::string(req[bhttp::field::host]) + "\n" + req.body();
  res.prepare_payload();
  auto [write_ec, written] = co_await bhttp::async_write(stream, res, kAwaitOutcome);
  if (write_ec) co_return Error::FromCode(write_ec);
  co_return conn->Close();
}

// A request and a response larger than one write of the stream and one read
// of the pipe cross intact in both directions.
TEST(Stream, CarriesBeastMessagesBothWays) {
  auto [client_end, server_end] = net::deadline::Pipe();
  auto served = testing::Start(EchoOnce(server_end));
  auto url = ParseURL("http://pipe.test/echo");
  ASSERT_TRUE(url);
  auto client = ClientConn::New(client_end, *url, nullptr);
  ASSERT_TRUE(client);

  Request req{"POST", *url, {{"X-Test", "1"}}, std::string(200 * 1024 + 1, '\0')};
  for (size_t i = 0; i < req.body.size(); ++i) req.body[i] = static_cast<char>(i * 7 % 251);
  auto resp = testing::RunTask((*client)->RoundTrip(Context::Background(), req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "pipe.test\n" + req.body);
  auto err = testing::RunTask(served->Recv(Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Text();
}

Task<std::tuple<error_code, size_t>> ReadSome(Stream& stream) {
  char byte = 0;
  auto buf = asio::buffer(&byte, 1);
  co_return co_await stream.async_read_some(buf, kAwaitOutcome);
}

Task<std::tuple<error_code, size_t>> WriteSome(Stream& stream) {
  char byte = 'x';
  auto buf = asio::buffer(&byte, 1);
  co_return co_await stream.async_write_some(buf, kAwaitOutcome);
}

// How the connection's failures reach Asio: the end of the stream as
// asio::error::eof, anything else as the engine's own error.
TEST(Stream, Failures) {
  using Ends = std::pair<net::NetConnPtr, net::NetConnPtr>;  // this stream's end, the peer's
  struct Case {
    std::string name;
    std::function<void(const Ends&)> setup;
    bool write;
    error_code code;  // when the engine's error is not expected
    ErrorKind kind;   // the engine's error otherwise
  };
  const Case cases[] = {
      {"peer closed", [](const Ends& e) { e.second->Close(); }, false, asio::error::eof, {}},
      {"closed", [](const Ends& e) { e.first->Close(); }, false, {}, ErrorKind::kClosed},
      {"read deadline passed",
       [](const Ends& e) { e.first->SetReadDeadline(Clock::now()); },
       false,
       {},
       ErrorKind::kTimeout},
      {"closed before writing", [](const Ends& e) { e.first->Close(); }, true, {}, ErrorKind::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, peer] = net::deadline::Pipe();
    Ends ends{mine, peer};
    c.setup(ends);
    Stream stream(mine);
    auto [ec, n] = testing::RunTask(c.write ? WriteSome(stream) : ReadSome(stream));
    EXPECT_EQ(n, 0u);
    if (c.code) {
      EXPECT_EQ(ec, c.code);
      continue;
    }
    ASSERT_EQ(&ec.category(), &Stream::Category()) << ec.message();
    EXPECT_TRUE(stream.LastError().Is(c.kind)) << stream.LastError().Text();
  }
}

}  // namespace
}  // namespace harlix::component::http
