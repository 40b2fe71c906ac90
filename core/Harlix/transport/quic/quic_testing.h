// Shared pieces of the QUIC tests: a certificate made with openssl, a
// listener and a client on loopback, and byte patterns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/transport.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::transport::quic::testing {

inline std::vector<std::byte> Pattern(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 16);
  }
  return v;
}

// A packet socket that hands everything to `inner`; the test sockets below
// override what they change.
class WrappedSocket : public net::NetPacketConn {
 public:
  explicit WrappedSocket(net::NetPacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    return inner_->WriteTo(buf, addr);
  }
  Error Close() override { return inner_->Close(); }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 protected:
  net::NetPacketConnPtr inner_;
};

// A packet socket that loses every n-th datagram it sends (none for 0),
// and all of them while `drop_all` is set.
class DroppingSocket final : public WrappedSocket {
 public:
  explicit DroppingSocket(net::NetPacketConnPtr inner, int every = 0)
      : WrappedSocket(std::move(inner)), every_(every) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    if (drop_all || (every_ > 0 && ++count_ % every_ == 0)) co_return buf.size();
    co_return co_await inner_->WriteTo(buf, addr);
  }

  std::atomic<bool> drop_all{false};

 private:
  const int every_;
  std::atomic<int> count_{0};
};

// A packet socket whose sent datagrams leave `delay` late, in the order
// they were sent; the delay may change while it runs (a path whose delay
// grows).
class DelayedSocket final : public net::NetPacketConn {
 public:
  DelayedSocket(net::NetPacketConnPtr inner, Duration delay)
      : inner_(std::move(inner)), delay_(delay.count()), queue_(std::make_shared<Chan<Item>>(1 << 16)) {
    harlix::testing::Spawn(Pump(inner_, queue_));
  }
  void SetDelay(Duration d) { delay_ = d.count(); }
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    // A full queue loses the datagram, as a full link would.
    (void)queue_->TrySend(
        {RuntimeNow() + Duration(delay_.load()), std::vector<std::byte>(buf.begin(), buf.end()), addr});
    co_return buf.size();
  }
  Error Close() override {
    queue_->Close();
    return inner_->Close();
  }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  struct Item {
    TimePoint due;
    std::vector<std::byte> bytes;
    net::SocketAddr to;
  };
  static Task<void> Pump(net::NetPacketConnPtr inner, std::shared_ptr<Chan<Item>> queue) {
    for (;;) {
      auto item = co_await queue->Recv();
      if (!item) co_return;
      co_await SleepUntil(item->due);
      (void)co_await inner->WriteTo(item->bytes, item->to);
    }
  }
  net::NetPacketConnPtr inner_;
  std::atomic<Duration::rep> delay_;
  std::shared_ptr<Chan<Item>> queue_;
};

// A certificate for "localhost" and 127.0.0.1 with its key, in a temporary
// folder.
class CertFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string openssl = e2e::FindProgram({"/usr/bin/openssl"});
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    const auto dir = dir_.path();
    auto gen = e2e::Child::Start(
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
        dir, dir / "gen.out", dir / "gen.err");
    ASSERT_TRUE(gen && gen->Wait(std::chrono::seconds(20)) == 0) << e2e::ReadFile(dir / "gen.err");
    cert_ = (dir / "cert.pem").string();
    key_ = (dir / "key.pem").string();
  }

  ServerTls Server(std::vector<std::string> alpn = {"norvane-test"}) const { return {cert_, key_, std::move(alpn)}; }
  ClientTls Client(std::vector<std::string> alpn = {"norvane-test"}) const {
    ClientTls t;
    t.server_name = "localhost";
    t.alpn = std::move(alpn);
    t.ca_file = cert_;
    return t;
  }

  static std::shared_ptr<common::socket::UdpConn> Udp() {
    auto u = common::socket::ListenUdp(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
    EXPECT_TRUE(u.has_value());
    return *u;
  }

  e2e::TempDir dir_;
  std::string cert_, key_;
};

}  // namespace harlix::transport::quic::testing
