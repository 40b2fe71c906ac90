/*
 * Sends replies through the one shared socket and returns each datagram's buffer to the pool once.
 * Packet passes its replies to UdpReplies, where a one-slot channel puts them in turn.
 */
#include "Harlix/tunnel/tunneltest/packet.h"

#include "Harlix/common/pool/alloc.h"

namespace harlix::tunnel::tunneltest {

Task<Result<size_t>> UdpReplies::Reply(std::span<const std::byte> b, net::SocketAddr client, net::SocketAddr source) {
  {
    std::lock_guard lk(mu_);
    last_source_ = std::move(source);
  }
  // Filling the only slot takes the turn; a second sender waits here until TryRecv empties it. A
  // closed channel makes the send fail.
  if (!co_await turn_.Send(true)) co_return Fail(errors::Closed());
  auto written = co_await conn_->WriteTo(b, client);
  turn_.TryRecv();
  co_return written;
}

net::SocketAddr UdpReplies::LastSource() const {
  std::lock_guard lk(mu_);
  return last_source_;
}

Packet::Packet(std::shared_ptr<UdpReplies> replies, common::pool::Bytes payload, net::SocketAddr client)
    : replies_(std::move(replies)), client_(std::move(client)), payload_(std::move(payload)) {}

Packet::~Packet() { Drop(); }

std::span<const std::byte> Packet::Data() const {
  std::lock_guard lk(mu_);
  return payload_.span();
}

void Packet::Drop() {
  common::pool::Bytes payload;
  {
    std::lock_guard lk(mu_);
    if (dropped_) return;
    dropped_ = true;
    // Taken out under the lock, but given back to the pool after it is released.
    payload = std::move(payload_);
  }
  common::pool::Put(std::move(payload));
}

Task<Result<size_t>> Packet::WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) {
  // The local copy keeps the shared socket object alive during the wait, even if this packet is
  // destroyed meanwhile.
  auto replies = replies_;
  co_return co_await replies->Reply(b, client_, addr);
}

}  // namespace harlix::tunnel::tunneltest
