// Shared fixtures of the tunnel tests: a loopback echo server, plain
// blocking client sockets, the built-in proxy table and a state reset.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/rules/parser.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"

namespace harlix::tunnel::road::testing {

// Echoes every TCP connection and every UDP datagram on 127.0.0.1.
class EchoServer {
 public:
  EchoServer() {
    tcp_ = std::shared_ptr<common::socket::TcpListener>(
        std::move(*common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"))));
    udp_ = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    harlix::testing::Spawn(AcceptLoop(tcp_), "echo-accept");
    harlix::testing::Spawn(UdpLoop(udp_), "echo-udp");
  }
  ~EchoServer() {
    tcp_->Close();
    udp_->Close();
  }
  netip::AddrPort TcpAddr() const { return tcp_->Addr().AddrPort(); }
  netip::AddrPort UdpAddr() const { return udp_->LocalAddr().AddrPort(); }

 private:
  static Task<void> Echo(std::shared_ptr<common::socket::TcpConn> c) {
    std::vector<std::byte> buf(16384);
    while (true) {
      auto n = co_await c->Read(buf);
      if (!n.has_value() || *n == 0) break;
      if (!(co_await c->Write(std::span(buf.data(), *n))).has_value()) break;
    }
    c->CloseWrite();
    c->Close();
  }
  static Task<void> AcceptLoop(std::shared_ptr<common::socket::TcpListener> l) {
    while (true) {
      auto c = co_await l->Accept();
      if (!c.has_value()) co_return;
      harlix::testing::Spawn(Echo(*c), "echo");
    }
  }
  static Task<void> UdpLoop(std::shared_ptr<common::socket::UdpConn> u) {
    std::vector<std::byte> buf(2048);
    while (true) {
      auto got = co_await u->ReadFrom(buf);
      if (!got.has_value()) co_return;
      co_await u->WriteTo(std::span(buf.data(), got->first), got->second);
    }
  }
  std::shared_ptr<common::socket::TcpListener> tcp_;
  std::shared_ptr<common::socket::UdpConn> udp_;
};

// A blocking client socket with a receive time-out.
class Client {
 public:
  Client(const netip::AddrPort& to, int type = SOCK_STREAM) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    const auto b = to.addr().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    SetTimeout(std::chrono::milliseconds(3000));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // One receive: the bytes, "" at end of stream, nullopt on time-out or error.
  std::optional<std::string> Recv() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
  }
  // Reads until `want` bytes came, the stream ended or a receive timed out.
  std::string RecvN(size_t want) {
    std::string out;
    while (out.size() < want) {
      auto got = Recv();
      if (!got || got->empty()) break;
      out += *got;
    }
    return out;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  std::uint16_t LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// A resolver that knows one name and counts its lookups. Any other name is
// an error ("no such host"), or with `unknown_is_empty` an empty answer;
// with `answers_ipv6` false, IPv6 lookups answer nothing and are not counted.
// It exchanges no DNS messages.
class OneNameResolver final : public component::resolver::Resolver {
 public:
  OneNameResolver(std::string name, netip::Addr addr, bool unknown_is_empty, bool answers_ipv6)
      : name_(std::move(name)), addr_(addr), unknown_is_empty_(unknown_is_empty), answers_ipv6_(answers_ipv6) {}
  void ClearCache() override {}
  Task<Result<component::resolver::MsgPtr>> ExchangeContext(ContextPtr, component::resolver::MsgPtr) override {
    co_return Fail(errors::Unsupported());
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::AddrList>> LookupIP(ContextPtr, std::string host) override {
    co_return Answer(host);
  }
  Task<Result<component::resolver::AddrList>> LookupIPv4(ContextPtr, std::string host) override {
    co_return Answer(host);
  }
  Task<Result<component::resolver::AddrList>> LookupIPv6(ContextPtr, std::string host) override {
    if (!answers_ipv6_) co_return component::resolver::AddrList{};
    co_return Answer(host);
  }
  void ResetConnection() override {}
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr, std::string) override {
    co_return Fail(errors::Unsupported());
  }
  std::atomic<int> lookups{0};

 private:
  Result<component::resolver::AddrList> Answer(const std::string& host) {
    lookups.fetch_add(1);
    if (host == name_) return component::resolver::AddrList{addr_};
    if (unknown_is_empty_) return component::resolver::AddrList{};
    return Fail(Error::New("no such host"));
  }

  const std::string name_;
  const netip::Addr addr_;
  const bool unknown_is_empty_, answers_ipv6_;
};

inline constant::ProxyPtr Wrap(constant::ProxyAdapterPtr adapter) { return adapter::adapter::NewProxy(adapter); }

// The built-in outbounds; "GLOBAL" stands in for the global group.
inline ProxyTable Builtins() {
  namespace outbound = adapter::outbound;
  ProxyTable t;
  t["DIRECT"] = Wrap(outbound::NewDirect());
  t["REJECT"] = Wrap(outbound::NewReject());
  t["REJECT-DROP"] = Wrap(outbound::NewRejectDrop());
  t["PASS"] = Wrap(outbound::NewPass());
  t["GLOBAL"] = Wrap(outbound::NewDirectWithOption("GLOBAL", {}));
  return t;
}

inline constant::RulePtr Rule(std::string_view type, std::string_view payload, std::string_view target) {
  auto r = rules::ParseRule(type, payload, target, {}, nullptr);
  if (!r.has_value()) throw std::runtime_error(r.error().Text());
  return *r;
}

// The built-ins plus `adapter` under `name`, and one rule sending
// everything to it.
inline void RouteAllTo(const std::string& name, constant::ProxyAdapterPtr adapter) {
  ProxyTable table = Builtins();
  table[name] = Wrap(std::move(adapter));
  DefaultState().UpdateProxies(table);
  DefaultState().UpdateRules({Rule("MATCH", "", name)}, {}, {});
}

// Back to a running tunnel in rule mode with the built-ins, no rules, no
// hosts and no sniffer.
inline void ResetTunnel() {
  DefaultState().UpdateProxies(Builtins());
  DefaultState().UpdateRules({}, {}, {});
  DefaultState().UpdateSniffer(nullptr);
  component::settings::Engine().SetMode(mode::TunnelMode::kRule);
  component::settings::Engine().SetFindProcessMode(component::process::FindProcessMode::kStrict);
  component::resolver::DefaultHosts.store(std::make_shared<const component::resolver::Hosts>());
  DefaultState().OnRunning();
}

}  // namespace harlix::tunnel::road::testing
