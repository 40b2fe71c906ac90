// One new server connection of a real listener, driven by hand in the
// caller's thread for tests and fuzz targets: each datagram goes to ngtcp2
// as the transport's intake and Connection::Input hand it over, and the
// packets the connection answers with are built at once, as its packet
// writer (Connection::Drive) builds them, a CONNECTION_CLOSE included. No
// packet is sent; nothing runs on the transport's worker.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/transport/quic/clock.h"
#include "Harlix/transport/quic/connection_impl.h"
#include "Harlix/transport/quic/intake.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic::testing {

class ServerHandshake {
 public:
  ServerHandshake(std::shared_ptr<Listener> listener, net::SocketAddr from)
      : listener_(std::move(listener)), from_(std::move(from)) {}
  ~ServerHandshake() {
    if (conn_) {
      std::lock_guard lk(conn_->mu_);
      conn_->Terminate(errors::Closed());  // lets go of the streams, which hold the connection
    }
  }

  // One datagram from the client; the datagrams written in answer. The
  // first one starts the connection when ngtcp2 takes it as an Initial.
  std::vector<std::vector<std::byte>> Input(std::span<const std::uint8_t> datagram) {
    std::vector<std::vector<std::byte>> out;
    if (!conn_ && !Start(datagram)) return out;
    std::lock_guard lk(conn_->mu_);
    if (conn_->err_ || !conn_->impl_->conn) return out;
    Connection::Impl& impl = *conn_->impl_;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(impl.conn, &impl.path.path, &pi, datagram.data(), datagram.size(), NowTs());
    if (rv != 0) {
      if (auto close = impl.FailOnRead(rv); !close.empty()) out.push_back(std::move(close));
      return out;
    }
    impl.AfterAckEvents();
    std::vector<std::byte> batch(kBatch * kPacketSlot);
    std::vector<size_t> sizes;
    std::vector<std::pair<std::vector<std::byte>, netip::AddrPort>> elsewhere;
    netip::AddrPort to;
    if (int w = impl.WritePackets(batch, sizes, kBatch, to, elsewhere); w != 0) {
      if (auto close = impl.FailOnWrite(w); !close.empty()) out.push_back(std::move(close));
      return out;
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto* p = batch.data() + i * kPacketSlot;
      out.emplace_back(p, p + sizes[i]);
    }
    for (auto& [packet, peer] : elsewhere) out.push_back(std::move(packet));
    return out;
  }

  // The connection's failure (none while it lives or before it started).
  Error Err() { return conn_ ? conn_->Err() : Error(); }
  bool Started() const { return conn_ != nullptr; }
  // The version ngtcp2 negotiated (0 before the client's transport
  // parameters are in).
  std::uint32_t NegotiatedVersion() {
    if (!conn_) return 0;
    std::lock_guard lk(conn_->mu_);
    return conn_->impl_->conn ? ngtcp2_conn_get_negotiated_version(conn_->impl_->conn) : 0;
  }

 private:
  static constexpr size_t kBatch = 16;

  bool Start(std::span<const std::uint8_t> datagram) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return false;
    Transport& t = *listener_->transport_;
    auto c =
        std::shared_ptr<Connection>(new Connection(listener_->transport_, true, t.LocalAddr(), from_, listener_->cfg_));
    c->impl_->owner = c.get();
    const std::string scid(kCidLength, 's');
    const std::array<std::uint8_t, 16> token{};
    std::lock_guard lk(c->mu_);
    if (c->impl_->StartServer(listener_->cfg_, listener_->tls_, hd,
                              {reinterpret_cast<const std::uint8_t*>(scid.data()), scid.size()}, token)) {
      return false;
    }
    conn_ = std::move(c);
    return true;
  }

  std::shared_ptr<Listener> listener_;
  net::SocketAddr from_;
  ConnectionPtr conn_;
};

}  // namespace harlix::transport::quic::testing
