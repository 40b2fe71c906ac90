/*
 * Passes datagrams from a bounded queue to a packet connection and translates addresses both ways.
 * Send fills the queue, and Process empties it one datagram at a time until the context ends or a
 * receive yields nothing. The first datagram for a destination settles its address, which
 * AddMapping stores for later datagrams and, reversed, for RestoreReadFrom. One lock guards both
 * maps.
 */
#include "Harlix/tunnel/road/packet_sender.h"

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/road/metadata.h"
#include "Harlix/tunnel/road/tunnel.h"

namespace harlix::tunnel::road {

PacketSender::PacketSender() { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }

PacketSender::~PacketSender() { Close(); }

std::shared_ptr<PacketSender> NewPacketSender() { return std::make_shared<PacketSender>(); }

void PacketSender::Send(constant::PacketAdapterPtr packet) {
  // A full queue drops the new datagram instead of making the caller wait.
  if (ctx_->Done() || !ch_.TrySend(packet)) packet->Drop();
}

void PacketSender::Close() {
  // Cancelling first makes Send drop new datagrams itself before the queued ones are drained. The
  // destructor repeats all this after an explicit Close, so each step must bear a second run.
  cancel_();
  ch_.Close();
  while (auto packet = ch_.TryRecv()) (*packet)->Drop();
}

Task<Error> PacketSender::DoSniff(const constant::MetadataPtr&) { co_return Error(); }

Task<void> PacketSender::Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) {
  while (!ctx_->Done()) {
    auto packet = co_await ch_.Recv(kNoDeadline, ctx_.get());
    if (!packet) break;
    // Replies go back the way the latest datagram came.
    wb->UpdateWriteBack(*packet);
    co_await ProcessPacket(pc, *packet);
  }
}

netip::Addr PacketSender::OriginToTarget(const std::string& origin) const {
  std::shared_lock lk(mapping_mu_);
  const auto it = origin_to_target_.find(origin);
  return it == origin_to_target_.end() ? netip::Addr() : it->second;
}

Task<void> PacketSender::ProcessPacket(const constant::PacketConnPtr& pc, const constant::PacketAdapterPtr& packet) {
  struct DropOnExit {
    const constant::PacketAdapterPtr& p;
    // Runs on the early co_returns too, so no path needs its own Drop.
    ~DropOnExit() { p->Drop(); }
  } drop_on_exit{packet};

  const constant::MetadataPtr metadata = packet->Metadata();
  std::optional<net::SocketAddr> destination;
  if (const netip::Addr target = OriginToTarget(metadata->String()); target.IsValid()) {
    destination = net::SocketAddr("udp", netip::AddrPort(target, metadata->dst_port));
  } else {
    // The rewriting works on a copy because AddMapping needs the destination as the client gave
    // it.
    constant::MetadataPtr copy = metadata->Clone();
    PreHandleMetadata(*copy);  // the worker's pre-check already passed
    copy = DialMetadata(copy);
    if (!copy->host.empty()) {
      if (Error err = co_await pc->ResolveUDP(ctx_, copy)) {
        log::Warnln("[UDP] Resolve Ip error: %s", err.Text());
        co_return;
      }
    }
    if (!copy->dst_ip.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: %s", DumpMetadata(*copy));
      co_return;
    }
    // Stored before the write, so that even the first reply finds its mapping.
    AddMapping(metadata, copy);
    destination = copy->UDPAddr();
  }
  if (!destination || !destination->IsValid()) co_return;  // "udp addr invalid"
  auto written = co_await pc->WriteTo(packet->Data(), *destination);
  if (written.has_value()) pc->SetReadDeadline(RuntimeNow() + UDPTimeout(*packet));
}

void PacketSender::AddMapping(const constant::MetadataPtr& client, const constant::MetadataPtr& rewritten) {
  std::unique_lock lk(mapping_mu_);
  // A valid address, once stored, is never replaced.
  auto& target = origin_to_target_[client->String()];
  // A new key starts with an invalid address, which counts as not yet set.
  if (!target.IsValid()) target = rewritten->dst_ip;
  if (rewritten->dst_ip.IsValid()) {
    auto& origin = target_to_origin_[rewritten->dst_ip];
    if (!origin.IsValid()) origin = client->dst_ip;
  }
}

net::SocketAddr PacketSender::RestoreReadFrom(const net::SocketAddr& addr) const {
  const netip::AddrPort& ap = addr.AddrPort();
  if (!ap.IsValid()) return addr;
  std::shared_lock lk(mapping_mu_);
  const auto it = target_to_origin_.find(ap.addr());
  if (it == target_to_origin_.end() || !it->second.IsValid()) return addr;
  return net::SocketAddr(addr.Network(), netip::AddrPort(it->second, ap.port()));
}

}  // namespace harlix::tunnel::road
