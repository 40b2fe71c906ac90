/*
 * Wraps raw stream and packet connections so that they carry a proxy chain, a remote destination
 * and a way to keep other objects alive. NewConn and NewPacketConn first add deadline emulation
 * where the connection is not a system socket, then build the wrapper, which forwards its traffic
 * to the connection beneath. AddRef later swaps that inner connection for one that also holds the
 * reference, so each pointer to it has to be changed together.
 */
#include "Harlix/adapter/outbound/conn.h"

#include "Harlix/common/net/buffer_io.h"
#include "Harlix/common/net/deadline/conn.h"
#include "Harlix/common/net/deadline/packet_conn.h"
#include "Harlix/common/net/early_conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/common/utils/uuid.h"

namespace harlix::adapter::outbound {
namespace {

// Text that does not split into host and port, such as the empty address of a built-in adapter,
// gives an empty string.
std::string HostOf(const std::string& addr) {
  auto parts = netip::SplitHostPort(addr);
  return parts.has_value() ? parts->first : std::string();
}

class StreamConn final : public net::BasicPassThroughConn<constant::Conn, net::NetConn>, public RefHolder {
 public:
  StreamConn(net::NetConnPtr c, std::string name, std::string adapter_addr)
      : BasicPassThroughConn(std::move(c)), chain_{std::move(name)}, adapter_addr_(std::move(adapter_addr)) {}

  const constant::Chain& Chains() const override { return chain_; }
  void AppendToChains(const constant::ProxyAdapter& adapter) override { chain_.push_back(adapter.Name()); }
  // Prefers the peer the connection really has: a host if the address yields one, else its IP. The
  // adapter's configured server is the fallback, for instance when RemoteAddr is empty.
  std::string RemoteDestination() const override {
    const net::SocketAddr remote = inner_->RemoteAddr();
    if (remote.IsValid()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(remote).IsNil()) {
        if (!m.host.empty()) return m.host;
        if (m.dst_ip.IsValid()) return m.dst_ip.String();
      }
    }
    return HostOf(adapter_addr_);
  }
  Task<Error> ReadBuffer(common::pool::Buffer& buf) override { return net::ReadBuffer(*inner_, buf); }
  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    // Awaited here instead of returning the inner task, so that buf, a by-value parameter, lives
    // in this coroutine's frame until the write is over.
    Error err = co_await net::WriteBuffer(*inner_, buf);
    co_return err;
  }
  void AddRef(std::shared_ptr<const void> ref) override {
    inner_ = net::NewRefConn(inner_, std::move(ref));
    // Kept equal to inner_; otherwise users of upstream_ would bypass the connection that holds
    // the reference.
    upstream_ = inner_;
  }

 private:
  constant::Chain chain_;
  std::string adapter_addr_;
};

class PacketWrapper final : public net::BasicPassThroughPacketConn<constant::PacketConn>, public RefHolder {
 public:
  // pc is copied into the base before it is moved into pc_. The later members read adapter_, so
  // adapter_ has to stay declared ahead of them.
  PacketWrapper(net::packet::EnhancePacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter)
      : BasicPassThroughPacketConn(pc),
        pc_(std::move(pc)),
        adapter_(std::move(adapter)),
        chain_{adapter_->Name()},
        conn_id_(common::utils::NewUUIDV4().String()),
        adapter_addr_(adapter_->Addr()) {}

  Task<net::packet::WaitReadResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  const constant::Chain& Chains() const override { return chain_; }
  void AppendToChains(const constant::ProxyAdapter& adapter) override { chain_.push_back(adapter.Name()); }
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), metadata);
  }
  // Distinct per connection even when the sockets beneath share an address.
  net::SocketAddr LocalAddr() const override { return net::SocketAddr::Named(adapter_->Name(), conn_id_); }
  void AddRef(std::shared_ptr<const void> ref) override {
    pc_ = net::packet::NewRefPacketConn(pc_, std::move(ref));
    // WaitReadFrom uses pc_ while the base class works on inner_, so both must name the same
    // connection.
    inner_ = pc_;
  }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  std::shared_ptr<ProxyAdapter> adapter_;
  constant::Chain chain_;
  std::string conn_id_;
  std::string adapter_addr_;
};

}  // namespace

constant::ConnPtr NewConn(net::NetConnPtr c, const constant::ProxyAdapter& adapter) {
  // System sockets have working deadlines of their own, also beneath
  // decorators that are transparent for reading.
  if (dynamic_cast<common::socket::TcpConn*>(net::ReadLookThrough(*c)) == nullptr) {
    c = net::deadline::NewDeadlineConn(std::move(c));
  }
  // Only the adapter's name and address are copied, so the stream may outlive the adapter.
  return std::make_shared<StreamConn>(std::move(c), adapter.Name(), adapter.Addr());
}

constant::PacketConnPtr NewPacketConn(net::NetPacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter) {
  // Tested before pc is moved away and before the enhancing wrapper could hide the socket's type.
  const bool system_socket = dynamic_cast<common::socket::UdpConn*>(pc.get()) != nullptr;
  auto enhanced = net::packet::NewEnhancePacketConn(std::move(pc));
  if (!system_socket) enhanced = net::deadline::NewEnhancePacketConn(std::move(enhanced));
  return std::make_shared<PacketWrapper>(std::move(enhanced), std::move(adapter));
}

}  // namespace harlix::adapter::outbound
