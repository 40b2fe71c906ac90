/*
 * Reads datagrams from one socket and passes each, in its own pooled buffer, to a receive
 * callback. A callback can wrap the buffer in a Packet, which returns it to the pool when dropped
 * and sends replies through the shared Replier. The read loop holds shared references to the
 * socket, the replier and the closed flag rather than to the Server, so it does not rely on that
 * object staying alive.
 */
#include "Harlix/listener/udpserver/udpserver.h"

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/pool/alloc.h"

namespace harlix::listener::udpserver {

Task<Result<size_t>> Replier::Send(std::span<const std::byte> b, const net::SocketAddr& to) {
  // The lock is held until the write completes, so replies from several packets go out one at a
  // time.
  auto guard = co_await mu_.Lock();
  co_return co_await conn_->WriteTo(b, to);
}

Packet::Packet(std::shared_ptr<Replier> replier, std::shared_ptr<const Encoder> encode, common::pool::Bytes buffer,
               std::span<const std::byte> payload, net::SocketAddr client)
    : replier_(std::move(replier)),
      encode_(std::move(encode)),
      client_(std::move(client)),
      buffer_(std::move(buffer)),
      payload_(payload) {}

Packet::~Packet() { Drop(); }

std::span<const std::byte> Packet::Data() const {
  std::lock_guard lk(mu_);
  return payload_;
}

// Takes the buffer out under the lock and returns it to the pool after unlocking. A later call,
// such as the destructor's, finds no data and does nothing. Spans obtained from Data must not be
// used after this.
void Packet::Drop() {
  common::pool::Bytes buffer;
  {
    std::lock_guard lk(mu_);
    payload_ = {};
    buffer = std::move(buffer_);
  }
  if (buffer.data()) common::pool::Put(std::move(buffer));
}

Task<Result<size_t>> Packet::WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) {
  // Without an encoder addr is ignored; with one it goes into the datagram. Either way the
  // datagram is sent to the client, not to addr.
  if (!encode_ || !*encode_) co_return co_await replier_->Send(b, client_);
  auto datagram = (*encode_)(b, addr);
  if (!datagram) co_return Fail(datagram.error());
  co_return co_await replier_->Send(std::as_bytes(std::span(*datagram)), client_);
}

namespace {

Task<void> ReadLoop(std::shared_ptr<common::socket::UdpConn> conn, std::shared_ptr<Replier> replier,
                    std::shared_ptr<const std::atomic<bool>> closed, Receive receive) {
  for (;;) {
    common::pool::Bytes buf = common::pool::Get(kBufferSize);
    auto got = co_await conn->ReadFrom(buf.span());
    if (!got) {
      common::pool::Put(std::move(buf));
      // A read error ends the loop only once the server is closed; otherwise reading goes on with
      // a new buffer.
      if (closed->load()) co_return;
      continue;
    }
    // Ownership of the buffer passes to the callback, which must return it to the pool or hand it
    // to a Packet.
    receive(replier, std::move(buf), got->first, std::move(got->second));
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Receive receive) {
  auto conn = adapter::inbound::ListenPacketContext("udp", address);
  if (!conn) return Fail(conn.error());
  auto s = std::make_unique<Server>(std::move(*conn), std::string(address));
  s->loop_.Spawn(ReadLoop(s->conn_, s->replier_, s->closed_, std::move(receive)), "udp listener");
  return s;
}

Server::Server(std::shared_ptr<common::socket::UdpConn> conn, std::string raw)
    : conn_(std::move(conn)),
      replier_(std::make_shared<Replier>(conn_)),
      raw_(std::move(raw)),
      bound_(conn_->LocalAddr().String()) {}

Server::~Server() { Close(); }

Error Server::Close() {
  // The exchange lets only the first call do the work. It also sets the flag before the socket
  // closes, so a read that fails because of the close finds it set and the loop ends.
  if (closed_->exchange(true)) return {};
  loop_.Stop();
  return conn_->Close();
}

}  // namespace harlix::listener::udpserver
