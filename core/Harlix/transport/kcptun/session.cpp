/*
 * Runs one KCP session over a datagram socket and offers it as a byte stream. Write, the timer and
 * incoming packets drive the KCP engine under mu_; its packets come back through Output, which
 * adds parity and queues them in out_. SendQueued then takes the queue, encrypts it and writes it
 * to the socket without holding mu_, so every step that may have filled the queue is followed by a
 * SendQueued call. Incoming datagrams take the reverse path through InputPacket, which decrypts,
 * checks, decodes and feeds the engine, then wakes waiting readers and writers.
 */
#include "Harlix/transport/kcptun/session.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"

namespace harlix::transport::kcptun {
namespace {

// Cut to 32 bits, the value wraps about every 49.7 days. It comes from the steady clock, so a
// change of the system time does not move it.
std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint32_t Crc32(std::span<const std::byte> b) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Walks down through the packet decorators until it meets the UDP socket; if there is none,
// nothing is set. Results are ignored, since the settings are only a tuning aid and one of the
// IPv4 and IPv6 options may not fit the socket's family.
void TuneSocket(const net::NetPacketConnPtr& pc, int sockbuf, int dscp) {
  net::NetPacketConnPtr c = pc;
  while (c) {
    if (auto* udp = dynamic_cast<common::socket::UdpConn*>(c.get())) {
      const int fd = udp->NativeHandle();
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
      if (dscp > 0) {
        // DSCP fills the upper six bits of the traffic class byte, above the two ECN bits: 46
        // becomes 184.
        const int tos = dscp << 2;
        (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
      }
      return;
    }
    auto* d = dynamic_cast<net::PacketConnDecorator*>(c.get());
    c = d ? d->Upstream() : nullptr;
  }
}

// The engine's output callback uses the encoder and the queue, which are declared after kcp_, so
// it must not run before construction ends. Each direction gets its own clone of the cipher: one
// is used under mu_, the other by InputPacket without it.
Session::Session(net::NetPacketConnPtr pc, net::SocketAddr remote, std::uint32_t conv, const Config& cfg,
                 const PacketCipher& cipher, bool owns_conn, std::function<void()> on_close)
    : pc_(std::move(pc)),
      remote_(std::move(remote)),
      conv_(conv),
      owns_conn_(owns_conn),
      ack_nodelay_(cfg.AckNodelay),
      interval_(cfg.Interval),
      header_offset_(cipher.block ? kCryptHeaderSize : 0),
      fec_(cfg.DataShard > 0 && cfg.ParityShard > 0),
      on_close_(std::move(on_close)),
      kcp_(conv, [this](std::span<const std::byte> p) { Output(p); }),
      encoder_(cfg.DataShard, cfg.ParityShard, header_offset_),
      decoder_(cfg.DataShard, cfg.ParityShard),
      enc_crypt_(cipher.block ? cipher.block->Clone() : nullptr),
      dec_crypt_(cipher.block ? cipher.block->Clone() : nullptr) {
  // Room for the cipher and FEC headers inside the MTU.
  kcp_.SetMtu(cfg.MTU - static_cast<int>(header_offset_ + (fec_ ? kFecHeaderSizePlus2 : 0)));
  kcp_.SetNoDelay(cfg.NoDelay, cfg.Interval, cfg.Resend, cfg.NoCongestion);
  kcp_.SetWindow(cfg.SndWnd, cfg.RcvWnd);
}

Session::~Session() = default;

void Session::Start() {
  // Both loops call shared_from_this, so the session must already be held by a shared_ptr here.
  tasks_.Spawn(TimerLoop(), "kcp timer");
  if (owns_conn_) tasks_.Spawn(ReadLoop(), "kcp reader");
}

// Runs inside kcp_.Flush, whose callers hold mu_. The room for the cipher header stays zero until
// SendQueued fills it; parity packets follow the data packet that completed their group.
void Session::Output(std::span<const std::byte> kcp_packet) {
  const size_t fec_room = fec_ ? kFecHeaderSizePlus2 : 0;
  std::vector<std::byte> pkt(header_offset_ + fec_room + kcp_packet.size());
  std::memcpy(pkt.data() + header_offset_ + fec_room, kcp_packet.data(), kcp_packet.size());
  std::vector<std::vector<std::byte>> parity;
  if (fec_) parity = encoder_.Encode(pkt);
  out_.push_back(std::move(pkt));
  for (auto& p : parity) out_.push_back(std::move(p));
}

Task<void> Session::SendQueued() {
  std::vector<std::vector<std::byte>> batch;
  {
    // The cipher work stays under mu_ because the timer, writers and the packet input can all be
    // in here at once and share enc_crypt_.
    std::lock_guard lk(mu_);
    batch.swap(out_);
    if (enc_crypt_) {
      for (auto& pkt : batch) {
        (void)RAND_bytes(reinterpret_cast<unsigned char*>(pkt.data()), static_cast<int>(kNonceSize));
        // The checksum covers what follows the cipher header and is taken before encryption, so
        // the receiver can check it only after decrypting. It is stored low byte first: 0x11223344
        // becomes 44 33 22 11.
        const std::uint32_t crc = Crc32(std::span(pkt).subspan(kCryptHeaderSize));
        for (int i = 0; i < 4; ++i) pkt[kNonceSize + i] = static_cast<std::byte>(crc >> (8 * i));
        enc_crypt_->Encrypt(pkt);
      }
    }
  }
  if (batch.empty()) co_return;
  // Socket writes can suspend, so they run under this separate lock, and mu_ stays free for the
  // engine. A batch goes out whole before another one starts.
  auto guard = co_await send_lock_.Lock();
  for (const auto& pkt : batch) {
    auto w = co_await pc_->WriteTo(pkt, remote_);
    if (!w.has_value() && !w.error().IsTimeout()) {
      // A full socket buffer loses a datagram like the network would; a
      // closed or broken socket ends the session.
      if (w.error().Is(ErrorKind::kClosed)) {
        MarkFailed();
        co_return;
      }
    }
  }
}

// Decrypts in place, so the caller's buffer is changed. This happens before mu_ is taken, so calls
// for one session must not overlap.
Task<void> Session::InputPacket(std::span<std::byte> packet) {
  if (closed_) co_return;
  if (dec_crypt_) {
    if (packet.size() < kCryptHeaderSize) co_return;
    dec_crypt_->Decrypt(packet);
    if (Crc32(packet.subspan(kCryptHeaderSize)) != LE32(packet.data() + kNonceSize)) co_return;
    packet = packet.subspan(kCryptHeaderSize);
  }
  bool send = false;
  {
    std::lock_guard lk(mu_);
    const std::uint32_t now = NowMs();
    // Compared again after the input: a smaller count means the peer acknowledged segments, and a
    // writer waiting on the send window may go on.
    const size_t before = kcp_.WaitSnd();
    if (fec_) {
      for (const auto& k : decoder_.Decode(packet)) (void)kcp_.Input(k, now);
    } else {
      (void)kcp_.Input(packet, now);
    }
    if (kcp_.Readable() > 0) readable_.NotifyAll();
    if (kcp_.WaitSnd() < before) writable_.NotifyAll();
    // Acknowledgements go at the next tick, or at once when asked to or
    // when a whole packet of them is waiting (a sender in a burst would
    // otherwise stall on its window until the tick).
    if ((ack_nodelay_ && kcp_.HasAcks()) || kcp_.AcksFillPacket()) {
      // Flushing only fills out_; the sending waits until mu_ is released, because SendQueued
      // locks it again.
      kcp_.Flush(now, /*ack_only=*/true);
      send = !out_.empty();
    }
  }
  if (send) co_await SendQueued();
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(kMaxPacket);
  while (!closed_) {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r.has_value()) {
      if (r.error().IsTimeout()) continue;
      break;
    }
    // Awaited before the next read because the packet is a view into buf, which that read
    // overwrites.
    co_await InputPacket(std::span(buf).first(r->first));
  }
  MarkFailed();
}

Task<void> Session::TimerLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await Sleep(std::chrono::milliseconds(interval_));
    bool dead = false;
    {
      // Checking closed_ again after the sleep avoids flushing a session that was closed in the
      // meantime.
      std::lock_guard lk(mu_);
      if (closed_) break;
      kcp_.Flush(NowMs());
      dead = kcp_.Dead();
    }
    co_await SendQueued();
    if (dead) MarkFailed();
  }
}

void Session::MarkFailed() { (void)Close(); }

// Data already received is handed out before closed_ is looked at, so a reader can drain the
// engine after Close. An expired deadline likewise matters only when nothing is readable.
Task<Result<size_t>> Session::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  std::unique_lock lk(mu_);
  while (kcp_.Readable() == 0) {
    if (closed_) co_return Fail(errors::Closed());
    if (read_deadline_ != kNoDeadline && RuntimeNow() >= read_deadline_) co_return Fail(errors::Timeout());
    (void)co_await readable_.Wait(lk, read_deadline_);
  }
  co_return kcp_.Recv(buf);
}

Task<Result<size_t>> Session::Write(std::span<const std::byte> buf) {
  {
    std::unique_lock lk(mu_);
    // The window is checked only before queueing, and then the whole buffer is accepted. With a
    // window of 128 and 127 segments waiting, a write of ten segments passes and the next one
    // waits.
    while (kcp_.WaitSnd() >= kcp_.SndWnd()) {
      if (closed_) co_return Fail(errors::Closed());
      if (write_deadline_ != kNoDeadline && RuntimeNow() >= write_deadline_) co_return Fail(errors::Timeout());
      (void)co_await writable_.Wait(lk, write_deadline_);
    }
    // Needed as well as the check in the loop, which is skipped when the window has room.
    if (closed_) co_return Fail(errors::Closed());
    kcp_.Send(buf);
    // Sends at once what the window allows instead of waiting for the next tick. Datagrams lost
    // after this are left to KCP's retransmission, so the full size is returned.
    kcp_.Flush(NowMs());
  }
  co_await SendQueued();
  co_return buf.size();
}

Error Session::Close() {
  // The exchange lets exactly one caller do the teardown; later calls get the closed error.
  if (closed_.exchange(true)) return errors::Closed();
  tasks_.Stop();
  {
    // Waiters test closed_ and start waiting under mu_, so notifying under it cannot fall between
    // the two and be missed.
    std::lock_guard lk(mu_);
    readable_.NotifyAll();
    writable_.NotifyAll();
  }
  if (owns_conn_) (void)pc_->Close();
  // Called with mu_ released, so the callback may call back into the session.
  if (on_close_) std::exchange(on_close_, nullptr)();
  return Error();
}

Error Session::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error Session::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  // Wakes waiting readers so that they wait again with the new deadline, which may be earlier than
  // the old one.
  readable_.NotifyAll();
  return Error();
}

Error Session::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  writable_.NotifyAll();
  return Error();
}

}  // namespace harlix::transport::kcptun
