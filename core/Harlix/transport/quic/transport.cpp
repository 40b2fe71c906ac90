#include "Harlix/transport/quic/transport.h"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/clock.h"
#include "Harlix/transport/quic/connection_impl.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/intake.h"
#include "Harlix/transport/quic/tls.h"

namespace harlix::transport::quic {
namespace {

// The largest datagram read from the socket.
constexpr size_t kReadBuffer = 65536;
// Datagrams read at once after each awaited read.
constexpr size_t kReadBatch = 32;
// Reads at once when each may hold coalesced datagrams of up to 64 KB.
constexpr size_t kGroBatch = 8;
// Room for the segment size of a coalesced read.
constexpr size_t kGroControl = CMSG_SPACE(sizeof(int));

// The segment size a read's control messages carry; 0 for a plain datagram.
size_t SegmentSize(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return netip::AddrPort(netip::Addr::From16(b), ntohs(in6.sin6_port));
  }
  return {};
}

std::string RandomCid() {
  std::string cid(kCidLength, '\0');
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid.data(), cid.size());
  return cid;
}

std::span<const std::uint8_t> U8(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace {
constexpr int kReceiveBuffer = 4 << 20;
}  // namespace

std::shared_ptr<Transport> Transport::New(net::NetPacketConnPtr pc, bool close_with_last) {
  std::shared_ptr<Transport> t(new Transport(std::move(pc), close_with_last));
  t->Start();
  return t;
}

Transport::Transport(net::NetPacketConnPtr pc, bool close_with_last)
    : pc_(std::move(pc)), close_with_last_(close_with_last), gso_(!component::settings::Current()->QUICDisableGSO) {
  (void)gnutls_rnd(GNUTLS_RND_KEY, reset_key_.data(), reset_key_.size());
}

Transport::~Transport() = default;

void Transport::Start() {
  // The reader and every connection's writer run where the socket is served.
  if (auto* udp = dynamic_cast<common::socket::UdpConn*>(pc_.get())) {
    worker_ = udp->Worker();
    // A window of a fast long path arrives in bursts larger than the
    // kernel's default receive buffer (208 KB), which then drops what the
    // reader has not taken yet: losses the path never made, which the
    // loss-based senders answer by backing off. The kernel caps the size
    // at its own maximum. (The send side keeps its default: a full send
    // buffer holds the writer back instead of dropping.)
    const int size = kReceiveBuffer;
    (void)::setsockopt(udp->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The kernel hands a run of datagrams from one sender over as one
    // (a segmentation-offload batch stays whole on its way), so that a bulk
    // transfer costs a fraction of the per-datagram work on both sides.
    const int on = 1;
    gro_ = ::setsockopt(udp->NativeHandle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  } else {
    worker_ = Runtime::CurrentWorker() >= 0 ? Runtime::CurrentWorker() : Runtime::Default().NextWorker();
  }
  tasks_.SpawnOn(worker_, ReadLoop(), "quic reader");
}

std::array<std::uint8_t, 16> Transport::ResetToken(std::string_view cid) const {
  std::array<std::uint8_t, 32> mac{};
  (void)gnutls_hmac_fast(GNUTLS_MAC_SHA256, reset_key_.data(), reset_key_.size(), cid.data(), cid.size(), mac.data());
  std::array<std::uint8_t, 16> token{};
  std::memcpy(token.data(), mac.data(), token.size());
  return token;
}

void Transport::Register(std::string cid, const ConnectionPtr& c) {
  std::lock_guard lk(mu_);
  cids_[std::move(cid)] = c;
}

void Transport::Unregister(const std::string& cid) {
  std::lock_guard lk(mu_);
  cids_.erase(cid);
}

void Transport::Forget(Connection* c) {
  std::vector<std::string> cids;
  {
    std::lock_guard lk(c->mu_);
    cids = c->cids_;
  }
  bool close_socket = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : cids) {
      auto it = cids_.find(id);
      if (it != cids_.end() && it->second.get() == c) cids_.erase(it);
    }
    conns_.erase(c);
    close_socket = close_with_last_ && conns_.empty() && !listener_ && !closed_;
    if (close_socket) closed_ = true;
  }
  if (close_socket) CloseSocketAfterSends();
}

bool Transport::Listening() {
  std::lock_guard lk(mu_);
  return listener_ != nullptr;
}

Task<void> Transport::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(kReadBuffer);
  std::vector<std::byte> batch(gro_ ? kGroBatch * kReadBuffer : kReadBatch * kPacketSlot);
  auto* udp = gro_ ? dynamic_cast<common::socket::UdpConn*>(pc_.get()) : nullptr;
  std::array<std::byte, kGroControl> control{};
  for (;;) {
    if (udp) {
      auto r = co_await udp->ReadMsg(buf, control);
      if (!r.has_value()) {
        if (r.error().IsTimeout()) continue;
        break;
      }
      msghdr msg{};
      msg.msg_control = control.data();
      msg.msg_controllen = r->oobn;
      HandleCoalesced(std::span(buf).first(r->n), SegmentSize(msg), r->from);
    } else {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r.has_value()) {
        if (r.error().IsTimeout()) continue;
        break;
      }
      HandleDatagram(std::span(buf).first(r->first), r->second);
    }
    ReadBatchNow(batch);
  }
  // The socket is gone: so is every connection on it.
  std::vector<ConnectionPtr> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [p, c] : conns_) conns.push_back(c);
    conns_.clear();
    cids_.clear();
  }
  for (auto& c : conns) {
    std::lock_guard lk(c->mu_);
    c->Terminate(errors::Closed());
  }
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    l = listener_;
  }
  if (l) {
    std::lock_guard lk(l->mu_);
    l->closed_ = true;
    l->ready_.NotifyAll();
  }
}

void Transport::ReadBatchNow(std::vector<std::byte>& batch) {
  // What else waits in an engine UDP socket, in one system call: a worker
  // in a virtual machine pays dearly for each call and each wake-up.
  auto* udp = dynamic_cast<common::socket::UdpConn*>(pc_.get());
  if (!udp) return;
  const size_t count = gro_ ? kGroBatch : kReadBatch;
  const size_t slot = gro_ ? kReadBuffer : kPacketSlot;
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<iovec, kReadBatch> iovs{};
  std::array<sockaddr_storage, kReadBatch> from{};
  std::array<std::array<std::byte, kGroControl>, kGroBatch> control{};
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = {batch.data() + i * slot, slot};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (gro_) {
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
  }
  const int n = ::recvmmsg(udp->NativeHandle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    // A datagram cut to the slot is no QUIC packet of ours; drop it.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    const net::SocketAddr addr("udp", FromSockaddr(from[i]));
    auto data = std::span(batch).subspan(i * slot, msgs[i].msg_len);
    if (gro_) {
      HandleCoalesced(data, SegmentSize(msgs[i].msg_hdr), addr);
    } else {
      HandleDatagram(data, addr);
    }
  }
}

void Transport::HandleCoalesced(std::span<std::byte> data, size_t segment, const net::SocketAddr& from) {
  if (segment == 0 || segment >= data.size()) {
    HandleDatagram(data, from);
    return;
  }
  // Every datagram of the run has the segment size but the last, which may
  // be shorter.
  for (size_t at = 0; at < data.size(); at += segment) {
    HandleDatagram(data.subspan(at, std::min(segment, data.size() - at)), from);
  }
}

void Transport::HandleDatagram(std::span<std::byte> data, const net::SocketAddr& from) {
  const bool server = Listening();
  ConnectionPtr target;
  const Intake in = ClassifyDatagram(data, server, [&](std::string_view dcid) {
    std::lock_guard lk(mu_);
    auto it = cids_.find(std::string(dcid));
    if (it == cids_.end()) return false;
    target = it->second;
    return true;
  });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (!in.long_header && in.action != IntakeAction::kDeliver && DeliverToPeerOf(from, {bytes, data.size()})) return;
  switch (in.action) {
    case IntakeAction::kDeliver:
      target->Input({bytes, data.size()}, from);
      return;
    case IntakeAction::kAccept:
      Accept({bytes, data.size()}, from);
      return;
    case IntakeAction::kVersionNegotiation: {
      std::vector<std::byte> out(kPacketSlot);
      const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      std::uint8_t unused = 0;
      (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
      const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
          reinterpret_cast<std::uint8_t*>(out.data()), out.size(), unused, U8(in.scid).data(), in.scid.size(),
          U8(in.dcid).data(), in.dcid.size(), versions, 1);
      if (n > 0) {
        out.resize(static_cast<size_t>(n));
        SendNow(std::move(out), from);
      }
      return;
    }
    case IntakeAction::kStatelessReset: {
      // Shorter than what it answers, so two endpoints never answer each
      // other's resets for ever.
      const size_t len = std::min(data.size() - 1, kPacketSlot);
      std::vector<std::byte> out(len);
      std::vector<std::uint8_t> rand(len);
      (void)gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), rand.size());
      const auto token = ResetToken(in.dcid);
      const size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
      const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                                              token.data(), rand.data(), randlen);
      if (n > 0) {
        out.resize(static_cast<size_t>(n));
        SendNow(std::move(out), from);
      }
      return;
    }
    case IntakeAction::kDrop:
      return;
  }
}

bool Transport::DeliverToPeerOf(const net::SocketAddr& from, std::span<const std::uint8_t> data) {
  // A stateless reset names no connection ID of ours: the connections with
  // that peer check its token.
  std::vector<ConnectionPtr> peers;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, c] : conns_) {
      if (c->RemoteAddr().AddrPort() == from.AddrPort()) peers.push_back(c);
    }
  }
  for (auto& c : peers) c->Input(data);
  return !peers.empty();
}

void Transport::Accept(std::span<const std::uint8_t> data, const net::SocketAddr& from) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    l = listener_;
  }
  if (!l) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  std::string scid = RandomCid();
  auto c = std::shared_ptr<Connection>(new Connection(shared_from_this(), true, pc_->LocalAddr(), from, l->cfg_));
  c->impl_->owner = c.get();
  const auto token = ResetToken(scid);
  {
    std::lock_guard lk(c->mu_);
    if (Error err = c->impl_->StartServer(l->cfg_, l->tls_, hd, U8(scid), token); err) {
      log::Debugln("[QUIC] accept from %s failed: %s", from.String(), err.Text());
      return;
    }
    c->cids_ = {scid, std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)};
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (const auto& id : c->cids_) cids_[id] = c;
    conns_[c.get()] = c;
  }
  tasks_.SpawnOn(worker_, c->Drive(), "quic connection");
  c->Input(data);
  std::lock_guard lk(l->mu_);
  if (l->closed_) return;
  l->queue_.push_back(std::move(c));
  l->ready_.NotifyOne();
}

void Transport::SendNow(std::vector<std::byte> packet, net::SocketAddr to) {
  auto send = [](std::shared_ptr<Transport> self, std::vector<std::byte> p, net::SocketAddr dst) -> Task<void> {
    auto guard = co_await self->send_lock_.Lock();
    (void)co_await self->pc_->WriteTo(p, dst);
  };
  tasks_.SpawnOn(worker_, send(shared_from_this(), std::move(packet), std::move(to)), "quic send");
}

size_t Transport::SendBatchNow(std::span<const std::byte> packets, std::span<const size_t> sizes,
                               const net::SocketAddr& to) {
  auto* udp = dynamic_cast<common::socket::UdpConn*>(pc_.get());
  if (!udp || !to.AddrPort().IsValid()) return 0;
  netip::AddrPort ap = to.AddrPort();
  // An IPv6 socket reaches IPv4 peers through their mapped addresses.
  if (ap.addr().Is4() && !pc_->LocalAddr().AddrPort().addr().Is4()) {
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    const auto v4 = ap.addr().As4();
    std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
    ap = netip::AddrPort(netip::Addr::From16(mapped), ap.port());
  }
  sockaddr_storage dst{};
  const socklen_t dst_len = ToSockaddr(ap, &dst);
  const size_t n = std::min<size_t>(sizes.size(), 64);
  std::array<mmsghdr, 64> msgs{};
  std::array<iovec, 64> iovs{};
  std::array<size_t, 64> covers{};  // packets each message carries
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, 64> controls{};
  size_t nmsg = 0;
  for (size_t i = 0; i < n;) {
    // A run of equal-size packets (the last may be shorter) goes as one
    // datagram the kernel cuts up (UDP segmentation offload), at most 64 KiB.
    size_t run = 1;
    if (gso_) {
      while (i + run < n && sizes[i + run - 1] == sizes[i] && sizes[i + run] <= sizes[i] &&
             (run + 1) * sizes[i] <= 65000) {
        ++run;
      }
    }
    for (size_t k = 0; k < run; ++k) {
      iovs[i + k] = {const_cast<std::byte*>(packets.data() + (i + k) * kPacketSlot), sizes[i + k]};
    }
    msghdr& h = msgs[nmsg].msg_hdr;
    h.msg_name = &dst;
    h.msg_namelen = dst_len;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = run;
    if (run > 1) {
      h.msg_control = controls[nmsg].data();
      h.msg_controllen = controls[nmsg].size();
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(sizes[i]);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    }
    covers[nmsg++] = run;
    i += run;
  }
  const int sent = ::sendmmsg(udp->NativeHandle(), msgs.data(), static_cast<unsigned>(nmsg), MSG_DONTWAIT);
  if (sent < 0 && gso_ && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
    gso_ = false;  // no segmentation offload here: one datagram a message from now on
    return SendBatchNow(packets, sizes, to);
  }
  size_t done = 0;
  for (int m = 0; m < sent; ++m) done += covers[static_cast<size_t>(m)];
  return done;
}

Task<void> Transport::Send(std::span<const std::byte> packets, std::span<const size_t> sizes,
                           const net::SocketAddr& to) {
  auto guard = co_await send_lock_.Lock();
  // As many as the kernel takes at once without waiting; the rest through
  // the socket's awaited writes.
  const size_t first = SendBatchNow(packets, sizes, to);
  for (size_t i = first; i < sizes.size(); ++i) {
    // A full socket buffer loses the packet as the network would; QUIC
    // sends it again.
    (void)co_await pc_->WriteTo(packets.subspan(i * kPacketSlot, sizes[i]), to);
  }
}

Task<Result<ConnectionPtr>> Transport::Dial(net::SocketAddr remote, ClientTls tls, Config cfg, const Context* ctx) {
  if (tls.ech_config_list.empty() && tls.ech_lookup) {
    auto list = co_await tls.ech_lookup(tls.server_name);
    if (!list) co_return Fail(list.error());
    tls.ech_config_list = std::move(*list);
  }
  // With ECH the engine's own TLS runs the handshake.
  Result<std::shared_ptr<ClientTlsContext>> tls_ctx = std::shared_ptr<ClientTlsContext>();
  if (tls.ech_config_list.empty()) tls_ctx = ClientTlsContext::New(tls);
  if (!tls_ctx) co_return Fail(tls_ctx.error());
  if (!remote.AddrPort().IsValid()) co_return Fail(Errorf("quic: dial %s: an IP address is needed", remote.String()));
  std::string scid = RandomCid();
  auto c = std::shared_ptr<Connection>(new Connection(shared_from_this(), false, pc_->LocalAddr(), remote, cfg));
  c->impl_->owner = c.get();
  {
    std::lock_guard lk(c->mu_);
    if (Error err = c->impl_->StartClient(cfg, tls, *tls_ctx, U8(scid)); err) co_return Fail(err);
    c->cids_ = {scid};
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errors::Closed());
    cids_[scid] = c;
    conns_[c.get()] = c;
  }
  tasks_.SpawnOn(worker_, c->Drive(), "quic connection");
  c->Kick();
  // With early data the caller writes at once; the handshake finishes
  // behind its first streams.
  if (c->AttemptedEarlyData()) co_return c;
  const bool ok = co_await c->HandshakeComplete(ctx);
  if (!ok) {
    Error err = c->Err();
    if (!err) {
      err = ctx && ctx->Err() ? ctx->Err() : ErrHandshakeTimeout();
      (void)c->CloseWithError(0, "");
    }
    co_return Fail(err);
  }
  co_return c;
}

Result<std::shared_ptr<Listener>> Transport::Listen(const ServerTls& tls, const Config& cfg) {
  auto tls_ctx = ServerTlsContext::New(tls);
  if (!tls_ctx) return Fail(tls_ctx.error());
  std::lock_guard lk(mu_);
  if (closed_) return Fail(errors::Closed());
  if (listener_) return Fail(Error::New("quic: the transport already listens"));
  listener_ = std::shared_ptr<Listener>(new Listener(shared_from_this(), *tls_ctx, cfg));
  return listener_;
}

Error Transport::Close() {
  std::vector<ConnectionPtr> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Closed();
    closed_ = true;
    for (auto& [p, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) (void)c->CloseWithError(0, "");
  CloseSocketAfterSends();
  return {};
}

void Transport::CloseSocketAfterSends() {
  // After the packets already queued (the last handshake flight, the
  // CONNECTION_CLOSE frames).
  auto close = [](std::shared_ptr<Transport> self) -> Task<void> {
    auto guard = co_await self->send_lock_.Lock();
    (void)self->pc_->Close();
  };
  tasks_.SpawnOn(worker_, close(shared_from_this()), "quic close");
}

Listener::Listener(std::shared_ptr<Transport> t, std::shared_ptr<ServerTlsContext> tls, Config cfg)
    : transport_(std::move(t)), tls_(std::move(tls)), cfg_(std::move(cfg)) {}

Task<Result<ConnectionPtr>> Listener::Accept(const Context* ctx) {
  auto self = shared_from_this();  // a waiting Accept outlives its caller's reference
  std::unique_lock lk(mu_);
  while (queue_.empty()) {
    if (closed_) co_return Fail(errors::Closed());
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    (void)co_await ready_.Wait(lk, kNoDeadline, ctx);
  }
  auto c = std::move(queue_.front());
  queue_.pop_front();
  co_return c;
}

Error Listener::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Closed();
    closed_ = true;
    queue_.clear();
    ready_.NotifyAll();
  }
  {
    std::lock_guard lk(transport_->mu_);
    transport_->listener_.reset();
  }
  if (owns_transport_) return transport_->Close();
  return {};
}

Task<Result<ConnectionPtr>> Dial(net::NetPacketConnPtr pc, net::SocketAddr remote, ClientTls tls, Config cfg,
                                 const Context* ctx) {
  auto t = Transport::New(std::move(pc), /*close_with_last=*/true);
  auto c = co_await t->Dial(std::move(remote), std::move(tls), std::move(cfg), ctx);
  if (!c) (void)t->Close();
  co_return c;
}

Result<std::shared_ptr<Listener>> Listen(net::NetPacketConnPtr pc, const ServerTls& tls, const Config& cfg) {
  auto t = Transport::New(std::move(pc));
  auto l = t->Listen(tls, cfg);
  if (!l) {
    (void)t->Close();
    return l;
  }
  (*l)->owns_transport_ = true;
  return l;
}

}  // namespace harlix::transport::quic
