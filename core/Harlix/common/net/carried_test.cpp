/*
 * Checks that SetNoDelay reaches the kernel socket through the layers stacked above it, and that a
 * stack ending in an in-memory pipe is refused. TcpPair opens a real loopback connection, whose
 * accepted end is then wrapped in decorators and Wrapping layers. NoDelayOf asks the bare socket
 * for the option, so the result is read without the walk under test.
 */
#include "Harlix/common/net/carried.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::net {
namespace {

using namespace std::chrono_literals;
using common::socket::TcpConn;
using common::socket::TcpListener;
using harlix::testing::RunTask;

// Both ends of a loopback connection, dialed end first, or two nulls when the dial or the accept
// fails. Port 0 lets the kernel pick a free port, which the dial takes from ln.Addr().
std::pair<NetConnPtr, NetConnPtr> TcpPair() {
  auto ln = TcpListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  EXPECT_TRUE(ln.has_value());
  return RunTask([](TcpListener& ln) -> Task<std::pair<NetConnPtr, NetConnPtr>> {
    // Shared ownership keeps the result and the event alive for the spawned accept even if the
    // wait below gives up after 5 seconds. Until Accept stores its result, the initial error
    // stands for a failed accept.
    auto accepted = std::make_shared<Result<std::shared_ptr<TcpConn>>>(Fail(Error::New("none")));
    auto got = std::make_shared<Event>();
    harlix::testing::Spawn([](TcpListener& ln, auto out, auto got) -> Task<void> {
      *out = co_await ln.Accept();
      got->Set();
    }(ln, accepted, got));
    auto dialed = co_await common::socket::DialTcp(Context::Background(), ln.Addr().AddrPort());
    co_await got->Wait(Clock::now() + 5s);
    if (!dialed || !*accepted) co_return std::pair<NetConnPtr, NetConnPtr>{};
    co_return std::pair<NetConnPtr, NetConnPtr>{*dialed, **accepted};
  }(**ln));
}

// A layer that transforms bytes over its carrier (as TLS does): neither a
// decorator nor a socket, only the capability.
class Wrapping final : public NetConn, public Carried {
 public:
  explicit Wrapping(NetConnPtr inner) : inner_(std::move(inner)) {}
  // Bytes pass unchanged, since the walk looks only at the capabilities: it finds no ConnDecorator
  // here and goes on through Carrier().
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  const NetConnPtr& Carrier() const override { return inner_; }

 private:
  NetConnPtr inner_;
};

// Needs the bare socket: the reference cast throws std::bad_cast for a layer that is not itself a
// KernelStream.
int NoDelayOf(const NetConnPtr& socket) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(dynamic_cast<KernelStream&>(*socket).NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

TEST(SetNoDelay, ReachesTheSocketThroughEveryKindOfLayer) {
  using Layer = std::function<NetConnPtr(NetConnPtr)>;
  const Layer decorate = [](NetConnPtr c) -> NetConnPtr { return std::make_shared<PassThroughConn>(std::move(c)); };
  const Layer wrap = [](NetConnPtr c) -> NetConnPtr { return std::make_shared<Wrapping>(std::move(c)); };
  struct Case {
    std::string name;
    std::vector<Layer> layers;  // innermost first
  };
  const std::vector<Case> cases = {
      {"the socket itself", {}},
      {"a decorator", {decorate}},
      // The inbound's session socket: TLS over the accepted socket, then the
      // protocol's own layer, then the engine's decorators.
      {"carried layers under decorators", {wrap, wrap, decorate}},
      {"decorators under a carried layer", {decorate, wrap}},
  };
  for (const Case& c : cases) {
    auto [dialed, accepted] = TcpPair();
    ASSERT_TRUE(accepted) << c.name;
    // Cleared first, so an option found on afterwards comes from SetNoDelay and not from how the
    // socket was set up.
    const int zero = 0;
    ::setsockopt(dynamic_cast<KernelStream&>(*accepted).NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
    ASSERT_EQ(NoDelayOf(accepted), 0) << c.name;
    NetConnPtr top = accepted;
    // The last layer ends up outermost: {wrap, wrap, decorate} gives decorate(wrap(wrap(socket))),
    // which the walk descends by Upstream, Carrier, Carrier.
    for (const Layer& l : c.layers) top = l(top);
    EXPECT_EQ(KernelStreamBeneath(*top), &dynamic_cast<KernelStream&>(*accepted)) << c.name;
    EXPECT_TRUE(SetNoDelay(*top)) << c.name;
    EXPECT_NE(NoDelayOf(accepted), 0) << c.name;
    dialed->Close();
    accepted->Close();
  }
}

TEST(SetNoDelay, AnswersFalseWithoutASocketBeneath) {
  auto [a, b] = deadline::Pipe();
  // The walk passes both layers and ends at the pipe, so SetNoDelay returns before any setsockopt.
  auto top = std::make_shared<Wrapping>(std::make_shared<PassThroughConn>(a));
  EXPECT_EQ(KernelStreamBeneath(*top), nullptr);
  EXPECT_FALSE(SetNoDelay(*top));
}

}  // namespace
}  // namespace harlix::net
