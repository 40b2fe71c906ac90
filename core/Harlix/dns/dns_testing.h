// Fixtures of the DNS tests: a scripted upstream client, a small UDP
// nameserver on 127.0.0.1 that answers from a function and counts queries,
// and a domain matcher by suffix.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/rule.h"
#include "Harlix/dns/client.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns::testing {

inline netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Matches the names that end with a text.
class SuffixMatcher final : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

// The reply to `q` with one A or AAAA record per address.
inline Msg Answer(const Msg& q, std::initializer_list<const char*> ips, std::uint32_t ttl = 300) {
  Msg m = ReplyTo(q, rcode::kSuccess);
  for (const char* s : ips) {
    const auto ip = IP(s);
    m.answer.push_back(ip.Is4() ? NewA(q.question.front().name, ttl, ip) : NewAAAA(q.question.front().name, ttl, ip));
  }
  return m;
}

using Script = std::function<Result<Msg>(const Msg& query)>;

// An upstream that answers after `delay` (or the context's end) by `script`.
class FakeClient final : public dnsClient {
 public:
  FakeClient(std::string name, Script script, Duration delay = {})
      : name_(std::move(name)), script_(std::move(script)), delay_(delay) {}
  std::string Address() const override { return name_; }
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override {
    ++calls;
    last_query = Copy(*m);
    if (delay_ > Duration::zero()) {
      auto w = Waiter::Make();
      if (co_await w->Wait(Clock::now() + delay_, ctx.get()) == WakeReason::kCanceled) co_return Fail(ctx->Err());
    }
    auto r = script_(*m);
    if (!r) co_return Fail(r.error());
    co_return std::make_shared<Msg>(std::move(*r));
  }
  void ResetConnection() override { ++resets; }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  MsgPtr last_query;

 private:
  std::string name_;
  Script script_;
  Duration delay_;
};

// A nameserver on 127.0.0.1 over UDP; Close stops it (later queries time out).
class FakeServer {
 public:
  explicit FakeServer(Script script, Duration delay = {}) : script_(std::make_shared<Script>(std::move(script))) {
    conn_ = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    harlix::testing::Spawn(Serve(conn_, script_, queries_, delay), "fake dns server");
  }
  ~FakeServer() { Close(); }
  void Close() { conn_->Close(); }
  // "127.0.0.1:<port>"
  std::string Addr() const { return conn_->LocalAddr().AddrPort().String(); }
  int queries() const { return queries_->load(); }

 private:
  static Task<void> Serve(std::shared_ptr<common::socket::UdpConn> conn, std::shared_ptr<Script> script,
                          std::shared_ptr<std::atomic<int>> queries, Duration delay) {
    std::vector<std::byte> buf(4096);
    while (true) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) co_return;
      ++*queries;
      auto q = Msg::Unpack(std::span<const std::byte>(buf.data(), got->first));
      if (!q) continue;
      auto a = (*script)(*q);
      if (!a) continue;  // a silent server
      if (delay > Duration::zero()) co_await Sleep(delay);
      auto wire = a->Pack();
      co_await conn->WriteTo(std::as_bytes(std::span(*wire)), got->second);
    }
  }

  std::shared_ptr<Script> script_;
  std::shared_ptr<std::atomic<int>> queries_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<common::socket::UdpConn> conn_;
};

}  // namespace harlix::dns::testing
