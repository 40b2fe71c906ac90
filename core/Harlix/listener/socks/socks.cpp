#include "Harlix/listener/socks/socks.h"

#include <array>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/listener/socks/associations.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/socks4/socks4.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::socks {

using adapter::inbound::Additions;
namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;

namespace {

Task<void> HandleSocks(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
                       server::AdditionsPtr additions) {
  // A client that has sent nothing yet holds no read buffer.
  if (auto ready = co_await net::WaitFirstBytes(*conn); !ready || !*ready) {
    conn->Close();
    co_return;
  }
  auto bc = net::NewBufferedConn(std::move(conn));
  auto first = co_await bc->Peek(1);
  const int version = first && !first->empty() ? static_cast<int>((*first)[0]) : -1;
  if (version == 4) {
    co_await HandleSocks4(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
  } else if (version == 5) {
    co_await HandleSocks5(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
  } else {
    bc->Close();
  }
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The association a UDP ASSOCIATE request of `conn` opens. The client says
// which port it will send from; its IP is the one of this connection
// whatever it says.
std::unique_ptr<Association> Associate(const net::BufferedConn& conn, std::span<const std::uint8_t> requested) {
  std::uint16_t port = 0;
  if (auto udp = socks5::UDPAddr(requested)) port = udp->Port();
  return std::make_unique<Association>(conn.LocalAddr().Port(),
                                       netip::AddrPort(conn.RemoteAddr().AddrPort().addr(), port));
}

// Holds the control connection of a UDP association open, discarding what
// the client sends, until it ends; the association ends with it.
Task<void> HoldAssociation(std::shared_ptr<net::BufferedConn> conn,
                           [[maybe_unused]] std::unique_ptr<Association> association) {
  std::array<std::byte, 512> sink{};
  while ((co_await conn->Read(sink)).has_value()) {
  }
  conn->Close();
}
#pragma GCC diagnostic pop

}  // namespace

Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  return server::Listener::New(cfg, std::move(tunnel), std::move(additions), kDefaultName, HandleSocks);
}

Task<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<constant::Tunnel> tunnel,
                        auth::AuthStorePtr store, server::AdditionsPtr additions) {
  auto req = co_await socks4::ServerHandshake(*conn, store->Authenticator());
  const socks5::Addr target = req ? socks5::ParseAddr(req->addr) : socks5::Addr{};
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  conn->SetDeadline(kNoDeadline);
  auto metadata = adapter::inbound::NewSocket(target, *conn, constant::Type::kSOCKS4, *additions);
  // The user the client named, after the listener's own additions.
  metadata->in_user = std::move(req->user_id);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Task<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<constant::Tunnel> tunnel,
                        auth::AuthStorePtr store, server::AdditionsPtr additions) {
  // An association is open before the client hears it may send datagrams,
  // so that its first datagram is not dropped.
  std::unique_ptr<Association> association;
  const auto before_reply = [&](const socks5::ServerRequest& r) {
    if (r.command == socks5::kCmdUDPAssociate) association = Associate(*conn, r.target);
  };
  auto req = co_await socks5::ServerHandshake(*conn, store->Authenticator(), before_reply);
  if (!req) {
    conn->Close();
    co_return;
  }
  conn->SetDeadline(kNoDeadline);
  if (association) {
    co_await HoldAssociation(std::move(conn), std::move(association));
    co_return;
  }
  auto metadata = adapter::inbound::NewSocket(req->target, *conn, constant::Type::kSOCKS5, *additions);
  metadata->in_user = std::move(req->user);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Result<std::unique_ptr<udpserver::Server>> NewUDP(std::string_view address, std::shared_ptr<constant::Tunnel> tunnel,
                                                  Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(kDefaultName), adapter::inbound::WithSpecialRules("")};
  }
  auto shared = std::make_shared<const Additions>(std::move(additions));
  // A reply carries the address it came from in its SOCKS5 header.
  auto encode = std::make_shared<const udpserver::Encoder>(
      [](std::span<const std::byte> data, const net::SocketAddr& from) -> Result<std::vector<std::uint8_t>> {
        const socks5::Addr addr = socks5::ParseAddrToSocksAddr(from);
        return socks5::EncodeUDPPacket(addr,
                                       std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      });
  udpserver::Receive receive = [tunnel, shared, encode](const std::shared_ptr<udpserver::Replier>& replier,
                                                        common::pool::Bytes buf, size_t n, net::SocketAddr from) {
    if (!Associated(replier->LocalAddr().Port(), from)) {
      common::pool::Put(std::move(buf));
      return;
    }
    auto decoded = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
    if (!decoded) {
      common::pool::Put(std::move(buf));
      return;
    }
    const socks5::Addr target(decoded->addr.begin(), decoded->addr.end());
    const auto payload = std::as_bytes(decoded->payload);
    auto packet = std::make_shared<udpserver::Packet>(replier, encode, std::move(buf), payload, std::move(from));
    auto metadata = adapter::inbound::NewPacket(target, *packet, constant::Type::kSOCKS5, *shared);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  };
  auto s = udpserver::Server::Listen(address, std::move(receive));
  if (!s) return Fail(s.error());
  if (Error e = common::sockopt::UDPReuseaddr(*(*s)->conn())) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
  return s;
}

}  // namespace harlix::listener::socks
