// Port hopping: one packet connection to the QUIC transport that sends to
// one of several server ports and moves, every interval, to another port
// from a fresh local socket. It reads from the current socket and the one
// before it, and reports one fixed server address ("udp-hop") as the source
// of everything it receives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Harlix/common/pool/bytes.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/hysteria/obfs.h"
#include "Harlix/transport/hysteria/packet_dialer.h"

namespace harlix::transport::hysteria {

// "443", "20000-20002", "443,8443-8445": ranges in either order, duplicates
// kept. Errors: "invalid port range", "invalid port".
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text);

class HopPacketConn final : public net::NetPacketConn, public std::enable_shared_from_this<HopPacketConn> {
 public:
  // `server` is the resolved server address with the configured port.
  static Task<Result<std::shared_ptr<HopPacketConn>>> New(const std::string& server, const std::string& ports,
                                                          Duration hop_interval, ObfuscatorPtr obfs,
                                                          PacketDialerPtr dialer);
  ~HopPacketConn() override;

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  // Sends to the current server port, whatever `addr` says.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override;
  net::SocketAddr LocalAddr() const override;
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // The fixed address reported as the source of every packet.
  const net::SocketAddr& HopAddr() const { return hop_addr_; }
  // Moves to a new socket and a randomly drawn port now (the hop task calls it
  // every interval).
  Task<void> Hop();

  struct Packet {
    common::pool::Bytes buf;
    size_t n = 0;
  };

 private:
  HopPacketConn(net::SocketAddr hop_addr, std::vector<net::SocketAddr> addrs, Duration interval, ObfuscatorPtr obfs,
                PacketDialerPtr dialer);
  net::NetPacketConnPtr Wrap(net::NetPacketConnPtr raw) const;
  void StartReceiver(net::NetPacketConnPtr conn);
  size_t PickIndex() const;

  const net::SocketAddr hop_addr_;
  std::vector<net::SocketAddr> addrs_;
  const Duration interval_;
  const ObfuscatorPtr obfs_;
  const PacketDialerPtr dialer_;

  mutable std::shared_mutex mu_;  // never held across an await
  net::NetPacketConnPtr prev_, current_;
  size_t index_ = 0;
  bool closed_ = false;

  // Shared with the receivers and the hop task, which may outlive this.
  const std::shared_ptr<Chan<Packet>> recv_ = std::make_shared<Chan<Packet>>(1024);
  const std::shared_ptr<Event> close_ = std::make_shared<Event>();
  TaskGroup tasks_;
};

}  // namespace harlix::transport::hysteria
