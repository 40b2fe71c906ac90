#include "Harlix/transport/simpleobfs/obfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::simpleobfs {
namespace {

using harlix::testing::RunTask;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// Reads exactly `n` bytes of `c`.
std::string Take(net::NetConn& c, size_t n) {
  std::string out(n, '\0');
  EXPECT_FALSE(RunTask(net::ReadFull(c, std::as_writable_bytes(std::span(out)))));
  return out;
}

size_t U16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]);
}

// Writes on a task of its own, so the test can read the other end.
std::shared_ptr<Chan<Result<size_t>>> WriteLater(net::NetConnPtr c, std::string data) {
  // The lambda captures nothing and takes its arguments by value: these live in the coroutine
  // frame, whereas captures would die with the temporary lambda while the write is still under
  // way.
  return harlix::testing::Start([](net::NetConnPtr c, std::string data) -> Task<Result<size_t>> {
    co_return co_await c->Write(Bytes(data));
  }(std::move(c), std::move(data)));
}

TEST(TLSObfs, FirstWriteRidesInTheClientHelloAndTheRestInRecords) {
  auto [near, far] = net::deadline::Pipe();
  auto obfs = NewTLSObfs(near, "cdn.example");
  // 20000 bytes exceed one record, so the write has to split: 16384 in the ClientHello's ticket
  // and 20000 - 16384 = 3616 in a data record.
  const std::string data(20000, 'd');
  auto written = WriteLater(obfs, data);
  const std::string head = Take(*far, 5);
  EXPECT_EQ(head.substr(0, 3), std::string("\x16\x03\x01", 3));
  const size_t n = 16384, m = std::string("cdn.example").size();
  // With the 11-byte name the length is 212 + 16384 + 11 = 16607, stored high byte first; the
  // 5-byte record head is not counted.
  ASSERT_EQ(U16(head, 3), 212 + n + m);
  const std::string hello = Take(*far, U16(head, 3));
  // Type 1, then a three-byte length that leaves out these 4 bytes: 16607 - 4 = 16603, or 00 40
  // DB.
  EXPECT_EQ(hello.substr(0, 4), std::string("\x01\x00", 2) + std::string(1, static_cast<char>((208 + n + m) >> 8)) +
                                    std::string(1, static_cast<char>((208 + n + m) & 0xFF)));
  // The extensions follow the 4-byte handshake head, version, time, random,
  // session id, suites and compression.
  const size_t ext = 4 + 2 + 4 + 28 + 1 + 32 + 2 + 56 + 2;
  // ext is 131; with the 2-byte length field and 79 + n + m bytes of extensions this adds up to
  // the record's 212 + n + m.
  EXPECT_EQ(U16(hello, ext), 79 + n + m);
  EXPECT_EQ(U16(hello, ext + 2), 0x0023u);
  EXPECT_EQ(U16(hello, ext + 4), n);
  EXPECT_EQ(hello.substr(ext + 6, n), data.substr(0, n));
  EXPECT_NE(hello.find("cdn.example"), std::string::npos);
  const std::string record = Take(*far, 5);
  EXPECT_EQ(record.substr(0, 3), std::string("\x17\x03\x03", 3));
  ASSERT_EQ(U16(record, 3), 3616u);
  EXPECT_EQ(Take(*far, 3616), data.substr(n));
  auto w = RunTask(written->Recv());
  ASSERT_TRUE(w && *w);
  // The count is that of the caller's own bytes, without the added headers.
  EXPECT_EQ(**w, data.size());
}

TEST(TLSObfs, ReaderSkipsTheFakeHandshakeAndDeliversRecordsInPieces) {
  auto [near, far] = net::deadline::Pipe();
  auto obfs = NewTLSObfs(near, "cdn.example");
  std::string record(1000, '\0');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 31);
  // 105 bytes of server handshake (ending in the first record's type and
  // version), the first record's length and body; an empty record; a second
  // record.
  std::string answer(102, 'h');
  // 0x03e8 is 1000, the body length; the 102 filler bytes plus this type and version make the 105
  // to be skipped.
  answer += std::string("\x17\x03\x03\x03\xe8", 5) + record;
  answer += std::string("\x17\x03\x03\x00\x00", 5);
  answer += std::string("\x17\x03\x03\x00\x02", 5) + "ok";
  auto written = WriteLater(far, answer);
  std::string got;
  std::vector<size_t> reads;
  while (got.size() < record.size() + 2) {
    std::string buf(300, '\0');
    auto n = RunTask(obfs->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_TRUE(n) << n.error().Text();
    // The empty record must be passed over within a read, not reported as a read of zero bytes.
    ASSERT_GT(*n, 0u);
    reads.push_back(*n);
    got += buf.substr(0, *n);
  }
  EXPECT_EQ(got, record + "ok");
  // No read crosses the record's end.
  size_t sum = 0;
  for (size_t r : reads) {
    // Reads of 300, 300, 300 and 100 pass, for example; a fourth read of 102 that also took in
    // "ok" would not.
    EXPECT_TRUE(sum >= record.size() || sum + r <= record.size()) << sum << " + " << r;
    sum += r;
  }
  ASSERT_TRUE(RunTask(written->Recv()));
}

// The request a first HTTP write sends, up to its body.
std::string HTTPRequestOf(const std::string& port, const std::string& first) {
  auto [near, far] = net::deadline::Pipe();
  auto obfs = NewHTTPObfs(near, "cdn.example", port);
  auto written = WriteLater(obfs, first);
  // Reading byte by byte stops exactly at the blank line, so the body is left for the Take after
  // it.
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) got += Take(*far, 1);
  got += Take(*far, first.size());
  EXPECT_TRUE(RunTask(written->Recv()));
  return got;
}

TEST(HTTPObfs, FirstWriteIsTheBodyOfAnUpgradeRequest) {
  struct Case {
    std::string port;
    std::string host_line;
  };
  for (const Case& c : {Case{"80", "Host: cdn.example\r\n"}, Case{"8388", "Host: cdn.example:8388\r\n"}}) {
    SCOPED_TRACE(c.port);
    const std::string req = HTTPRequestOf(c.port, "first bytes");
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find(c.host_line), std::string::npos) << req;
    // The 11 is the length of "first bytes". The last two entries are prefixes: the rest of those
    // values is not checked.
    for (const char* h : {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "Content-Length: 11\r\n",
                          "User-Agent: curl/7.", "Sec-WebSocket-Key: "}) {
      EXPECT_NE(req.find(h), std::string::npos) << h << " in " << req;
    }
    EXPECT_TRUE(req.ends_with("\r\n\r\nfirst bytes")) << req;
  }
}

TEST(HTTPObfs, AnswerHeadIsSkippedHoweverItArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // what the server sends, write by write
    std::string want;                 // what the client reads; empty: end of stream
  };
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // The third case cuts the closing blank line in half, so its end has to be found across two
  // reads. The last sends 32778 bytes without an end and expects no data, just the end of the
  // stream.
  const Case cases[] = {
      {"head and data at once", {head + "payload"}, "payload"},
      {"head in two pieces", {head.substr(0, 20), head.substr(20) + "payload"}, "payload"},
      {"head split inside its end", {head.substr(0, head.size() - 2), "\r\npayload"}, "payload"},
      {"nothing after the head", {head, "payload"}, "payload"},
      {"head longer than the bound", {std::string(kMaxAnswerHead + 10, 'x')}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [near, far] = net::deadline::Pipe();
    auto obfs = NewHTTPObfs(near, "cdn.example", "80");
    auto writer = harlix::testing::Start([](net::NetConnPtr far, std::vector<std::string> pieces) -> Task<bool> {
      for (const auto& p : pieces) {
        if (!co_await far->Write(Bytes(p))) co_return false;
      }
      // Closing the far end is what ends the read loop below after the payload.
      far->Close();
      co_return true;
    }(far, c.pieces));
    std::string got;
    for (;;) {
      std::string buf(4096, '\0');
      auto n = RunTask(obfs->Read(std::as_writable_bytes(std::span(buf))));
      if (!n) {
        EXPECT_TRUE(n.error().Is(errors::EndOfStream())) << n.error().Text();
        break;
      }
      // When the head arrives alone, the read has to go on to the payload instead of returning
      // zero bytes.
      ASSERT_GT(*n, 0u);
      got += buf.substr(0, *n);
    }
    EXPECT_EQ(got, c.want);
    // In the overlong case the writer may still be waiting to hand over unread bytes, so the near
    // end is closed before its result is awaited.
    obfs->Close();
    RunTask(writer->Recv());
  }
}

}  // namespace
}  // namespace harlix::transport::simpleobfs
