// The connection types behind the registry of obfuscation plug-ins.
#pragma once

#include <memory>

#include "Harlix/common/net/conn.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs.h"

namespace harlix::transport::shadowsocksr::obfs {

using BasePtr = std::shared_ptr<const Base>;

// Closing, addresses and deadlines go straight to the wrapped connection.
class WrappedConn : public net::NetConn {
 public:
  explicit WrappedConn(net::NetConnPtr c) : conn_(std::move(c)) {}
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 protected:
  net::NetConnPtr conn_;
};

net::NetConnPtr NewHttpConn(net::NetConnPtr c, BasePtr base, bool post);
net::NetConnPtr NewRandomHeadConn(net::NetConnPtr c);

// tls1.2_ticket_auth: the per-proxy part (the base and the client id).
struct TicketAuth {
  Base base;
  std::vector<std::uint8_t> client_id;  // 32 bytes, drawn once per proxy
};
net::NetConnPtr NewTls12TicketConn(net::NetConnPtr c, std::shared_ptr<const TicketAuth> auth);

}  // namespace harlix::transport::shadowsocksr::obfs
