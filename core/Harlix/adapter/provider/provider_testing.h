// Test fixtures of the provider and group tests: a loopback HTTP endpoint
// whose answer delay the test sets (and which can be taken down), and an
// outbound that always leads to one such endpoint, whatever the destination.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::provider::providertest {

// Answers every HTTP request with 204 after `delay_ms`; while down it closes
// every connection at once. Counts requests and the most served at once.
class DelayServer {
 public:
  struct State {
    std::atomic<int> delay_ms{0};
    std::atomic<bool> down{false};
    std::atomic<int> requests{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
  };

  DelayServer() : state_(std::make_shared<State>()) {
    ln_ = std::shared_ptr<common::socket::TcpListener>(
        std::move(*common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"))));
    harlix::testing::Spawn(AcceptLoop(ln_, state_), "delay-server");
  }
  ~DelayServer() { ln_->Close(); }

  State& state() { return *state_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(ln_->Addr().Port()) + "/generate_204"; }
  netip::AddrPort Addr() const { return ln_->Addr().AddrPort(); }

 private:
  static Task<void> Serve(std::shared_ptr<common::socket::TcpConn> c, std::shared_ptr<State> st) {
    std::string head;
    std::vector<std::byte> buf(4096);
    while (!st->down.load()) {
      auto n = co_await c->Read(buf);
      if (!n.has_value()) break;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
      size_t end;
      while ((end = head.find("\r\n\r\n")) != std::string::npos) {
        head.erase(0, end + 4);
        st->requests.fetch_add(1);
        const int now = st->in_flight.fetch_add(1) + 1;
        int seen = st->max_in_flight.load();
        while (now > seen && !st->max_in_flight.compare_exchange_weak(seen, now)) {
        }
        co_await Sleep(std::chrono::milliseconds(st->delay_ms.load()));
        st->in_flight.fetch_sub(1);
        if (st->down.load()) break;
        const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
        if (!(co_await c->Write(std::as_bytes(std::span(reply)))).has_value()) break;
      }
    }
    c->Close();
  }
  static Task<void> AcceptLoop(std::shared_ptr<common::socket::TcpListener> ln, std::shared_ptr<State> st) {
    while (true) {
      auto c = co_await ln->Accept();
      if (!c.has_value()) co_return;
      harlix::testing::Spawn(Serve(*c, st), "delay-serve");
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<common::socket::TcpListener> ln_;
};

// An outbound named `name` whose every connection leads to `to`.
class FixedAdapter final : public outbound::Base {
 public:
  FixedAdapter(std::string name, netip::AddrPort to, constant::AdapterType type)
      : Base(MakeOption(std::move(name), to, type)), to_(to) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr&) override {
    auto c = co_await common::socket::DialTcp(ctx, to_);
    if (!c.has_value()) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *this);
  }

 private:
  static outbound::BaseOption MakeOption(std::string name, netip::AddrPort to, constant::AdapterType type) {
    outbound::BaseOption o;
    o.name = std::move(name);
    o.addr = to.String();
    o.type = type;
    return o;
  }
  netip::AddrPort to_;
};

inline constant::ProxyPtr FixedProxy(std::string name, netip::AddrPort to,
                                     constant::AdapterType type = constant::AdapterType::kHttp) {
  return adapter::NewProxy(std::make_shared<FixedAdapter>(std::move(name), to, type));
}

}  // namespace harlix::adapter::provider::providertest

namespace harlix::adapter::provider::providertest {

// Polls `done` until it holds (true) or `limit` has passed (false).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace harlix::adapter::provider::providertest
