#include "Harlix/transport/v2rayplugin/mux.h"

#include <gtest/gtest.h>

#include <string>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::v2rayplugin {
namespace {

using harlix::testing::RunTask;
using harlix::testing::Start;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

std::string Take(net::NetConn& c, size_t n) {
  std::string out(n, '\0');
  EXPECT_FALSE(RunTask(net::ReadFull(c, std::as_writable_bytes(std::span(out)))));
  return out;
}

std::shared_ptr<Chan<Result<size_t>>> WriteLater(net::NetConnPtr c, std::string data) {
  return Start([](net::NetConnPtr c, std::string data) -> Task<Result<size_t>> {
    co_return co_await c->Write(Bytes(data));
  }(std::move(c), std::move(data)));
}

std::string Hex(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Mux, FirstWriteCarriesTheOpeningFrameAndLongWritesAreSplit) {
  auto [near, far] = net::deadline::Pipe();
  auto mux = NewMux(near, 0, 0, "127.0.0.1", "");
  auto w1 = WriteLater(mux, "hello");
  EXPECT_EQ(Take(*far, 14 + 8 + 5),
            Hex({0, 12, 0, 0, 1, 0, 1, 0, 0, 1, 127, 0, 0, 1}) + Hex({0, 4, 0, 0, 2, 1, 0, 5}) + "hello");
  ASSERT_EQ(**RunTask(w1->Recv()), 5u);
  auto w2 = WriteLater(mux, "again");
  EXPECT_EQ(Take(*far, 13), Hex({0, 4, 0, 0, 2, 1, 0, 5}) + "again");
  ASSERT_EQ(**RunTask(w2->Recv()), 5u);
  // 70000 bytes do not fit one length field: 65535, then 4465.
  const std::string big(70000, 'b');
  auto w3 = WriteLater(mux, big);
  EXPECT_EQ(Take(*far, 8), Hex({0, 4, 0, 0, 2, 1, 0xFF, 0xFF}));
  EXPECT_EQ(Take(*far, 65535), big.substr(0, 65535));
  EXPECT_EQ(Take(*far, 8), Hex({0, 4, 0, 0, 2, 1, 0x11, 0x71}));
  EXPECT_EQ(Take(*far, 4465), big.substr(65535));
  ASSERT_EQ(**RunTask(w3->Recv()), 70000u);
}

TEST(Mux, ReaderPassesOverFramesWithoutStreamData) {
  auto [near, far] = net::deadline::Pipe();
  auto mux = NewMux(near, 0, 0, "127.0.0.1", "");
  const std::string stream = Hex({0, 4, 0, 0, 2, 1, 0, 3}) + "abc" +
                             // keep-alive without data
                             Hex({0, 4, 0, 0, 4, 0}) +
                             // keep-alive with data: its payload is not the stream's
                             Hex({0, 4, 0, 0, 4, 1, 0, 2}) + "zz" +
                             // keep with extra metadata (a UDP address) and data
                             Hex({0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 10, 0, 0, 1, 0, 2}) + "de" +
                             // keep without the data option
                             Hex({0, 4, 0, 0, 2, 0}) + Hex({0, 4, 0, 0, 2, 1, 0, 1}) + "f";
  auto w = WriteLater(far, stream);
  std::string got;
  while (got.size() < 6) {
    std::string chunk(2, '\0');
    auto n = RunTask(mux->Read(std::as_writable_bytes(std::span(chunk))));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    got += chunk.substr(0, *n);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(Mux, OverlongMetadataFails) {
  auto [near, far] = net::deadline::Pipe();
  auto mux = NewMux(near, 0, 0, "127.0.0.1", "");
  auto w = WriteLater(far, Hex({0x02, 0x58, 0, 0, 2, 1}));
  std::string buf(16, '\0');
  auto n = RunTask(mux->Read(std::as_writable_bytes(std::span(buf))));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "invalid metalen");
}

TEST(Mux, CloseSendsTheEndFrameOrGivesUpAfterASecond) {
  {
    auto [near, far] = net::deadline::Pipe();
    auto mux = NewMux(near, 0, 0, "127.0.0.1", "");
    EXPECT_FALSE(mux->Close());
    EXPECT_EQ(Take(*far, 6), Hex({0, 4, 0, 0, 3, 0}));
  }
  // The peer does not read for a while: the end frame is given up after a
  // second of the runtime's clock and the connection beneath is closed.
  SimulatedClock clock;
  auto [near, far] = net::deadline::Pipe();
  auto mux = NewMux(near, 0, 0, "127.0.0.1", "");
  EXPECT_FALSE(mux->Close());
  // The frame's write may set its deadline a moment after Close returned:
  // the clock moves a second at a time until the connection is gone.
  auto closed = Start([](net::NetConnPtr far) -> Task<Result<size_t>> {
    std::byte b[1];
    co_return co_await far->Read(b);
  }(far));
  std::optional<Result<size_t>> r;
  for (int second = 0; second < 5 && !r; ++second) {
    clock.Advance(std::chrono::seconds(1));
    harlix::testing::Eventually([&] { return (r = closed->TryRecv()).has_value(); }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(r) << "the connection beneath stayed open";
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(RunTask(mux->Write(Bytes("x"))).has_value());
}

}  // namespace
}  // namespace harlix::transport::v2rayplugin
