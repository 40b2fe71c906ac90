#include "Harlix/common/net/relay.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::net {
namespace {

using namespace std::chrono_literals;
using common::socket::TcpConn;
using common::socket::TcpListener;
using harlix::testing::RunTask;

// Bytes waiting in a socket's receive queue.
int Queued(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// A connected pair of loopback TCP connections.
std::pair<NetConnPtr, NetConnPtr> TcpPair() {
  auto ln = TcpListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  EXPECT_TRUE(ln.has_value());
  return RunTask([](TcpListener& ln) -> Task<std::pair<NetConnPtr, NetConnPtr>> {
    auto accepted = std::make_shared<Result<std::shared_ptr<TcpConn>>>(Fail(Error::New("none")));
    auto got = std::make_shared<Event>();
    harlix::testing::Spawn([](TcpListener& ln, auto out, auto got) -> Task<void> {
      *out = co_await ln.Accept();
      got->Set();
    }(ln, accepted, got));
    netip::AddrPort to = ln.Addr().AddrPort();
    auto dialed = co_await common::socket::DialTcp(Context::Background(), to);
    co_await got->Wait(Clock::now() + 5s);
    if (!dialed || !*accepted) co_return std::pair<NetConnPtr, NetConnPtr>{};
    co_return std::pair<NetConnPtr, NetConnPtr>{*dialed, **accepted};
  }(**ln));
}

// Reads until end of stream or an error; the bytes read and the final error.
struct ReadAll {
  std::string data;
  Error err;
};
Task<ReadAll> Drain(NetConnPtr c) {
  ReadAll out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      out.err = n.error();
      co_return out;
    }
    out.data.append(reinterpret_cast<const char*>(buf), *n);
  }
}

using harlix::testing::Start;

template <class T>
std::optional<T> Await(const std::shared_ptr<Chan<T>>& ch, Duration limit = 5s) {
  return RunTask(ch->Recv(Clock::now() + limit));
}

Task<bool> RelayTask(NetConnPtr l, NetConnPtr r) {
  co_await Relay(std::move(l), std::move(r));
  co_return true;
}

// peer_l <-> left [Relay] right <-> peer_r
struct Topology {
  NetConnPtr peer_l, left, right, peer_r;
  std::shared_ptr<Chan<bool>> relay;
  explicit Topology(bool tcp = true) {
    std::tie(peer_l, left) = tcp ? TcpPair() : deadline::Pipe();
    std::tie(right, peer_r) = tcp ? TcpPair() : deadline::Pipe();
  }
  void Run() { relay = Start(RelayTask(left, right)); }
};

// One side finishes cleanly first: the other is half-closed and keeps sending
// until it finishes too, then the relay closes both.
TEST(Relay, CleanEndOfOneSideHalfClosesTheOtherWhichKeepsFlowing) {
  struct Case {
    const char* name;
    bool left_first;
  };
  for (const Case& c : {Case{"left ends first", true}, Case{"right ends first", false}}) {
    SCOPED_TRACE(c.name);
    Topology t;
    t.Run();
    NetConnPtr first = c.left_first ? t.peer_l : t.peer_r;
    NetConnPtr second = c.left_first ? t.peer_r : t.peer_l;
    auto at_second = Start(Drain(second));
    ASSERT_FALSE(RunTask(WriteAll(*first, Bytes("request"))));
    ASSERT_FALSE(first->CloseWrite());
    auto got = Await(at_second);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, "request");
    EXPECT_EQ(got->err, errors::EndOfStream()) << got->err.Text();
    // The half-closed direction still carries the answer.
    auto at_first = Start(Drain(first));
    std::string answer(300000, 'a');
    ASSERT_FALSE(RunTask(WriteAll(*second, Bytes(answer))));
    EXPECT_EQ(t.relay->size(), 0u) << "the relay must wait for the second side";
    ASSERT_FALSE(second->CloseWrite());
    auto back = Await(at_first);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data.size(), answer.size());
    EXPECT_EQ(back->data, answer);
    EXPECT_EQ(back->err, errors::EndOfStream()) << back->err.Text();
    EXPECT_TRUE(Await(t.relay).has_value()) << "relay did not return";
    EXPECT_EQ(t.left->Close(), errors::Closed()) << "relay closes both";
    EXPECT_EQ(t.right->Close(), errors::Closed());
  }
}

// A reset on either side ends both directions.
TEST(Relay, ResetOnEitherSideEndsBothDirections) {
  for (bool reset_left : {true, false}) {
    SCOPED_TRACE(reset_left ? "left peer resets" : "right peer resets");
    Topology t;
    t.Run();
    NetConnPtr resetting = reset_left ? t.peer_l : t.peer_r;
    NetConnPtr other = reset_left ? t.peer_r : t.peer_l;
    ASSERT_FALSE(RunTask(WriteAll(*resetting, Bytes("x"))));
    std::byte first[1];
    ASSERT_FALSE(RunTask(ReadFull(*other, first))) << "the relay carries data before the reset";
    auto at_other = Start(Drain(other));
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(dynamic_cast<TcpConn&>(*resetting).NativeHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)),
              0);
    // Unread data makes the close a reset too.
    ASSERT_FALSE(RunTask(WriteAll(*other, Bytes("unread"))));
    const int resetting_fd = dynamic_cast<TcpConn&>(*resetting).NativeHandle();
    ASSERT_TRUE(harlix::testing::Eventually([&] { return Queued(resetting_fd) > 0; })) << "the relay carried it";
    resetting->Close();
    EXPECT_TRUE(Await(t.relay).has_value()) << "relay did not end";
    auto got = Await(at_other);
    ASSERT_TRUE(got.has_value()) << "the other peer's connection was not ended";
    EXPECT_EQ(got->data, "");
    EXPECT_TRUE(got->err) << "the other peer sees the end";
  }
}

// Bytes a decorator already holds (the tunnel peeked at them) reach the far
// side before anything the copy reads beneath the decorator.
TEST(Relay, BytesHeldByADecoratorAreForwardedFirst) {
  Topology t;
  ASSERT_FALSE(RunTask(WriteAll(*t.peer_l, Bytes("GET / HTTP/1.1"))));
  auto buffered = NewBufferedConn(t.left);
  ASSERT_TRUE(RunTask(buffered->Peek(3)).has_value());
  ASSERT_GT(buffered->Buffered(), 0u);
  t.left = buffered;
  t.Run();
  auto at_r = Start(Drain(t.peer_r));
  ASSERT_FALSE(RunTask(WriteAll(*t.peer_l, Bytes("\r\n\r\n"))));
  ASSERT_FALSE(t.peer_l->CloseWrite());
  auto got = Await(at_r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "GET / HTTP/1.1\r\n\r\n");
  t.peer_r->Close();
  EXPECT_TRUE(Await(t.relay).has_value());
  // Read once the relay has ended: its task is what drops the reader.
  EXPECT_EQ(buffered->Reader(), nullptr) << "the copier drops the emptied reader";
}

// Closing a relayed connection from outside (the connection list's "close")
// ends the relay even while bytes stream through it without pause.
TEST(Relay, ClosingOneConnectionFromOutsideEndsTheRelayMidStream) {
  Topology t;
  t.Run();
  auto sent_chunks = std::make_shared<std::atomic<int>>(0);
  auto sender = Start([](NetConnPtr c, std::shared_ptr<std::atomic<int>> sent) -> Task<Error> {
    std::vector<std::byte> chunk(1 << 20, std::byte{'s'});
    for (int i = 0; i < 1024; ++i) {
      if (Error e = co_await WriteAll(*c, chunk)) co_return e;
      ++*sent;
    }
    co_return Error();
  }(t.peer_l, sent_chunks));
  auto at_r = Start(Drain(t.peer_r));
  // More than the sockets on the way hold: the relay is streaming.
  ASSERT_TRUE(harlix::testing::Eventually([&] { return sent_chunks->load() >= 32; }));
  t.left->Close();
  EXPECT_TRUE(Await(t.relay, 5s).has_value()) << "relay did not end";
  auto got = Await(at_r, 5s);
  ASSERT_TRUE(got.has_value()) << "the far peer was not released";
  EXPECT_LT(got->data.size(), size_t{1} << 30) << "the stream was cut, not finished";
  auto sent = Await(sender, 5s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent) << "the sender sees its connection fail";
}

// A relay cut while bytes wait between the sockets leaves none of them to
// the relays after it; a direction that carries nothing just ends.
TEST(Relay, BytesLeftInACutRelayNeverReachALaterOne) {
  {
    Topology t;
    t.Run();
    // The far peer reads nothing, so the copy stalls with bytes in hand.
    auto sender = Start([](NetConnPtr c) -> Task<Error> {
      std::vector<std::byte> chunk(1 << 20, std::byte{'x'});
      for (int i = 0; i < 64; ++i) {
        if (Error e = co_await WriteAll(*c, chunk)) co_return e;
      }
      co_return Error();
    }(t.peer_l));
    // Bytes reached the far peer, which reads none: the copy fills what lies
    // between and stalls.
    const int far_fd = dynamic_cast<TcpConn&>(*t.peer_r).NativeHandle();
    ASSERT_TRUE(harlix::testing::Eventually([&] { return Queued(far_fd) > 0; }));
    t.right->Close();
    EXPECT_TRUE(Await(t.relay).has_value()) << "relay did not end";
    ASSERT_TRUE(Await(sender).has_value());
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Topology t;
    t.Run();
    auto at_r = Start(Drain(t.peer_r));
    auto at_l = Start(Drain(t.peer_l));
    ASSERT_FALSE(t.peer_r->CloseWrite());
    std::string sent = std::to_string(i) + std::string(100000 * i, static_cast<char>('a' + i));
    ASSERT_FALSE(RunTask(WriteAll(*t.peer_l, Bytes(sent))));
    ASSERT_FALSE(t.peer_l->CloseWrite());
    auto got = Await(at_r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), sent.size());
    EXPECT_TRUE(got->data == sent) << "foreign bytes in the stream";
    EXPECT_EQ(got->err, errors::EndOfStream()) << got->err.Text();
    auto back = Await(at_l);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->data, "");
    EXPECT_EQ(back->err, errors::EndOfStream()) << back->err.Text();
    EXPECT_TRUE(Await(t.relay).has_value());
  }
}

// Connections that cannot half-close (pipe ends) are closed instead; the
// peer still reads every byte and then the end of the stream.
TEST(Relay, WithoutHalfCloseTheDestinationIsClosed) {
  Topology t(/*tcp=*/false);
  t.Run();
  auto at_r = Start(Drain(t.peer_r));
  ASSERT_FALSE(RunTask(WriteAll(*t.peer_l, Bytes("through pipes"))));
  t.peer_l->Close();
  auto got = Await(at_r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "through pipes");
  EXPECT_EQ(got->err, errors::EndOfStream());
  EXPECT_TRUE(Await(t.relay).has_value());
}

// A connection tracker: counts what moves beneath it.
class Counter : public PassThroughConn, public CountingConn {
 public:
  using PassThroughConn::PassThroughConn;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    if (n) CountRead(*n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto n = co_await inner_->Write(b);
    if (n) CountWrite(*n);
    co_return n;
  }
  const NetConnPtr& CountedUpstream() const override { return inner_; }
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }

  std::atomic<size_t> read{0}, written{0};
};

// Counting decorators see every byte, whether the copy runs on kernel
// sockets (splice) or through buffers (pipes), and half-close reaches the
// socket beneath them.
TEST(Relay, CountingDecoratorsSeeEveryByteMovedBeneathThem) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "kernel sockets" : "pipes");
    Topology t(tcp);
    auto left = std::make_shared<Counter>(std::make_shared<PassThroughConn>(t.left));
    auto right = std::make_shared<Counter>(t.right);
    t.left = left;
    t.right = right;
    t.Run();
    const size_t up = 1 << 20, down = 123457;
    auto at_r = Start(Drain(t.peer_r));
    auto sent_up = Start([](NetConnPtr c, size_t n) -> Task<Error> {
      std::string s(n, 'u');
      Error e = co_await WriteAll(*c, Bytes(s));
      if (!e) e = CloseWriteOrClose(*c);
      co_return e;
    }(t.peer_l, up));
    auto at_l = Start(Drain(t.peer_l));
    std::string d(down, 'd');
    ASSERT_FALSE(RunTask(WriteAll(*t.peer_r, Bytes(d))));
    ASSERT_TRUE(Await(sent_up).has_value());
    auto got_r = Await(at_r, 10s);
    ASSERT_TRUE(got_r.has_value());
    EXPECT_EQ(got_r->data.size(), up);
    CloseWriteOrClose(*t.peer_r);
    auto got_l = Await(at_l, 10s);
    ASSERT_TRUE(got_l.has_value());
    EXPECT_EQ(got_l->data.size(), down);
    EXPECT_TRUE(Await(t.relay).has_value());
    EXPECT_EQ(left->read, up);
    EXPECT_EQ(right->written, up);
    EXPECT_EQ(right->read, down);
    EXPECT_EQ(left->written, down);
  }
}

}  // namespace
}  // namespace harlix::net
