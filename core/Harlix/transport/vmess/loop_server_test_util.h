// A loopback TCP server for the transport tests: every accepted connection
// runs the test's handler in a task of its own.
#pragma once

#include <functional>
#include <memory>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::vmess::testutil {

using Handler = std::function<Task<void>(net::NetConnPtr)>;

class LoopServer {
 public:
  explicit LoopServer(Handler handler) : handler_(std::make_shared<Handler>(std::move(handler))) {
    auto l = common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!l) return;
    listener_ = std::shared_ptr<common::socket::TcpListener>(std::move(*l));
    port_ = listener_->Addr().Port();
    done_->Add();
    harlix::testing::Spawn(Loop(listener_, handler_, done_));
  }
  ~LoopServer() {
    if (listener_) {
      listener_->Close();
      done_->WaitBlocking();
    }
  }
  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static Task<void> Loop(std::shared_ptr<common::socket::TcpListener> l, std::shared_ptr<Handler> h,
                         std::shared_ptr<WaitGroup> done) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) break;
      harlix::testing::Spawn(Serve(h, *c));
    }
    done->Done();
  }
  // The connection's task holds the handler: a coroutine lambda's captures
  // live in it, and the server may be destroyed while the task still runs.
  static Task<void> Serve(std::shared_ptr<Handler> h, net::NetConnPtr c) { co_await (*h)(std::move(c)); }

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<common::socket::TcpListener> listener_;
  std::shared_ptr<WaitGroup> done_ = std::make_shared<WaitGroup>();
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:`port`.
inline Task<Result<net::NetConnPtr>> DialLoopback(int port) {
  auto c = co_await common::socket::DialTcp(Context::Background(),
                                            *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!c) co_return Fail(c.error());
  co_return net::NetConnPtr(*c);
}

// Reads exactly `n` bytes (fewer when the stream ends or fails first).
inline Task<std::string> ReadN(net::NetConn& c, size_t n, size_t chunk = 65536) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  while (out.size() < n) {
    auto r = co_await c.Read(std::span(buf).first(std::min(chunk, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

inline std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace harlix::transport::vmess::testutil
