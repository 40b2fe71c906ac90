/*
 * Carries UDP packets over one QUIC connection as messages tagged with a session id. Incoming data
 * runs from ReadDatagrams through SessionTable to Deliver, which reassembles fragments and queues
 * whole messages for ReadFrom; WriteTo sends straight to the connection, splitting what doesn't
 * fit. The table holds weak references, so a session lives as long as its owner keeps it, and its
 * destructor closes it. Once the connection yields no more datagrams, the sessions still in the
 * table are closed.
 */
#include "Harlix/transport/hysteria2/udp.h"

#include <charconv>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/quic/errors.h"

namespace harlix::transport::hysteria2 {

UDPSession::UDPSession(quic::ConnectionPtr conn, std::uint32_t id, size_t mtu, Duration idle,
                       std::function<void(UDPSession*)> on_close)
    : conn_(std::move(conn)), id_(id), mtu_(mtu), idle_(idle), on_close_(std::move(on_close)) {}

UDPSession::~UDPSession() { Close(); }

Task<Result<std::pair<size_t, net::SocketAddr>>> UDPSession::ReadFrom(std::span<std::byte> buf) {
  TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    deadline = read_deadline_;
  }
  // The idle time runs from the start of this call: with no read deadline and an idle limit of 300
  // s, the wait ends 300 s from now.
  if (idle_ > Duration::zero()) deadline = std::min(deadline, RuntimeNow() + idle_);
  for (;;) {
    auto m = co_await queue_.Recv(deadline);
    if (!m) {
      // Recv fails for a closed queue as well as for a passed deadline; closed_ tells the two
      // apart.
      if (closed_) co_return Fail(errors::Closed());
      if (idle_ > Duration::zero() && RuntimeNow() >= deadline) Close();
      co_return Fail(errors::Timeout());
    }
    auto addr = ParseAddress(m->address);
    // A message with an unusable address is dropped, and the wait goes on under the same deadline.
    if (!addr.has_value()) continue;
    // A payload longer than `buf` loses its tail; the rest is not kept for the next call.
    const size_t n = std::min(buf.size(), m->data.size());
    std::memcpy(buf.data(), m->data.data(), n);
    co_return std::pair<size_t, net::SocketAddr>(n, *addr);
  }
}

Error UDPSession::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  return {};
}

Task<Result<size_t>> UDPSession::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  if (closed_) co_return Fail(errors::Closed());
  UDPMessage m;
  m.session_id = id_;
  m.address = addr.String();
  m.data = buf;
  size_t limit = mtu_;
  if (m.HeaderSize() + buf.size() <= limit) {
    Error e = conn_->SendDatagram(m.Pack());
    auto too_large = e ? e.Detail<quic::DatagramTooLarge>() : nullptr;
    // Only a "too large" refusal falls through to fragmentation, with the size the connection
    // reported as the new limit.
    if (!too_large) {
      if (e) co_return Fail(e);
      co_return buf.size();
    }
    limit = too_large->max_size;
  }
  limit = std::min(limit, conn_->MaxDatagramSize());
  m.packet_id = static_cast<std::uint16_t>(packet_id_.fetch_add(1) + 1);
  // Fragments never carry id 0: after 65535 the 16-bit value wraps to 0, and the second increment
  // yields 1.
  if (m.packet_id == 0) m.packet_id = static_cast<std::uint16_t>(packet_id_.fetch_add(1) + 1);
  const auto frags = FragUDP(m, limit);
  if (frags.empty()) co_return Fail(Error::New("udp message too large"));
  for (const auto& f : frags) {
    if (Error e = conn_->SendDatagram(f.Pack())) co_return Fail(e);
  }
  co_return buf.size();
}

Error UDPSession::Close() {
  // The exchange lets only the first caller through, and closed_ is set before the queue closes so
  // that a woken ReadFrom reports closure, not a timeout.
  if (closed_.exchange(true)) return {};
  queue_.Close();
  if (on_close_) std::exchange(on_close_, nullptr)(this);
  return {};
}

void UDPSession::Deliver(const UDPMessage& m) {
  auto whole = defrag_.Feed(m);
  // The result is ignored: a message the queue doesn't take is lost, as UDP allows.
  if (whole) queue_.TrySend(std::move(*whole));
}

std::shared_ptr<UDPSession> SessionTable::Find(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second.lock();
}

void SessionTable::Add(const std::shared_ptr<UDPSession>& s) {
  std::lock_guard lk(mu_);
  table_[s->ID()] = s;
}

void SessionTable::Remove(std::uint32_t id, const UDPSession* s) {
  std::lock_guard lk(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  auto held = it->second.lock();
  // A live session that has since taken over the same id keeps its entry.
  if (!held || held.get() == s) table_.erase(it);
}

void SessionTable::CloseAll() {
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : table_) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
    table_.clear();
  }
  // Runs after mu_ is released, since Close calls on_close_, and a callback that uses Remove would
  // lock mu_ again.
  for (auto& s : all) s->Close();
}

Task<void> ReadDatagrams(quic::ConnectionPtr conn, std::shared_ptr<SessionTable> table,
                         std::function<void(const UDPMessage&)> unknown) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d.has_value()) break;
    auto m = UnpackUDP(*d);
    if (!m.has_value()) continue;
    if (auto s = table->Find(m->session_id)) {
      s->Deliver(*m);
    } else if (unknown) {
      // This message isn't delivered here; a callback that opens a session must pass it on itself.
      unknown(*m);
    }
  }
  table->CloseAll();
}

Result<net::SocketAddr> ParseAddress(std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp.has_value()) return Fail(hp.error());
  unsigned port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The end check refuses trailing characters, so "80x" fails as "70000" does.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return Fail(Errorf("invalid port: %s", p));
  }
  if (auto ip = netip::Addr::Parse(hp->first); ip.has_value()) {
    return net::SocketAddr("udp", netip::AddrPort(*ip, static_cast<std::uint16_t>(port)));
  }
  return net::SocketAddr("udp", hp->first, static_cast<std::uint16_t>(port));
}

}  // namespace harlix::transport::hysteria2
