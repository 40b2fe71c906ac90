/*
 * Builds the enhanced forms of a packet connection and the decorators on top of them. Each read by
 * EnhanceAny or EnhanceUDP takes a Block from the pool, fills it, and passes through Finish, which
 * either returns the block at once or hands it to the caller together with its release function.
 * The decorators first turn their argument into an enhanced connection through
 * NewEnhancePacketConn, then forward to it, so the choice of reader is made in one place.
 */
#include "Harlix/common/net/packet/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"

namespace harlix::net::packet {

SocketAddr SenderAddr(const sockaddr_storage& from);

namespace {

namespace pool = common::pool;

// A pooled block for one datagram and the function that gives it back.
struct Block {
  pool::Bytes bytes = pool::Get(kUDPBufferSize);
  // The view is always kUDPBufferSize long, whatever the pool handle itself reports, so both
  // readers offer the same room to a datagram.
  std::span<std::byte> Span() const { return {bytes.data(), kUDPBufferSize}; }
};

// The block moves into the closure, which keeps the memory behind `data` owned until the function
// runs. The lambda is mutable because giving the block back moves it out of the capture.
std::move_only_function<void()> Releaser(pool::Bytes b) {
  return [b = std::move(b)]() mutable {
    if (b.data() != nullptr) pool::Put(std::move(b));
  };
}

// Shapes the result of a read into a pooled block: an empty datagram gives
// its block back at once and hands out no release function.
WaitReadResult Finish(Block blk, size_t n, SocketAddr addr, Error err) {
  WaitReadResult r;
  r.addr = std::move(addr);
  r.err = std::move(err);
  // Failed reads come here too, since their callers pass n = 0 with the error. An error from these
  // readers therefore never comes with data or a release function.
  if (n == 0) {
    pool::Put(std::move(blk.bytes));
    return r;
  }
  // Take the span before the block is moved on the next line; afterwards blk.bytes can no longer
  // be asked for its address.
  r.data = blk.Span().first(n);
  r.put = Releaser(std::move(blk.bytes));
  return r;
}

// The coroutine keeps only a reference to `pc`, so the connection must outlive the returned task.
// The block sits in the coroutine frame and stays owned while the read is suspended.
Task<WaitReadResult> ReadInto(NetPacketConn& pc) {
  Block blk;
  auto r = co_await pc.ReadFrom(blk.Span());
  if (!r) co_return Finish(std::move(blk), 0, {}, r.error());
  co_return Finish(std::move(blk), r->first, std::move(r->second), Error());
}

using PassThroughEnhanced = BasicPassThroughPacketConn<EnhancePacketConn>;

// Any packet connection: WaitReadFrom through ReadFrom.
class EnhanceAny final : public PassThroughEnhanced {
 public:
  using PassThroughEnhanced::PassThroughEnhanced;
  Task<WaitReadResult> WaitReadFrom() override { return ReadInto(*inner_); }
};

// The engine's UDP socket: a ready datagram is received with one recvmsg
// straight into the pooled buffer; when none is ready the socket's own
// ReadFrom waits for one (with its deadlines and Close) into the same buffer.
class EnhanceUDP final : public PassThroughEnhanced {
 public:
  EnhanceUDP(NetPacketConnPtr pc, common::socket::UdpConn& udp) : PassThroughEnhanced(std::move(pc)), udp_(udp) {}

  Task<WaitReadResult> WaitReadFrom() override {
    Block blk;
    // Zeroed so that the family matches neither IP case if the kernel fills in no name; SenderAddr
    // then gives an empty address.
    sockaddr_storage from{};
    iovec iov{blk.Span().data(), kUDPBufferSize};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_DONTWAIT keeps this call from blocking the worker thread, whatever mode the socket is
    // in.
    ssize_t n = ::recvmsg(udp_.NativeHandle(), &msg, MSG_DONTWAIT);
    // For a datagram socket 0 is a valid empty datagram, not an end of stream, so it counts as
    // success and keeps its sender.
    if (n >= 0) co_return Finish(std::move(blk), static_cast<size_t>(n), SenderAddr(from), Error());
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Finish(std::move(blk), 0, {}, Error::FromErrno(errno));
    auto r = co_await inner_->ReadFrom(blk.Span());
    if (!r) co_return Finish(std::move(blk), 0, {}, r.error());
    co_return Finish(std::move(blk), r->first, std::move(r->second), Error());
  }

 private:
  common::socket::UdpConn& udp_;
};

class RefPacketConn final : public PassThroughEnhanced {
 public:
  // The base is initialised before the members, so it copies `pc` first and only then may pc_ take
  // it by move.
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : PassThroughEnhanced(pc), pc_(std::move(pc)), ref_(std::move(ref)) {}
  // Forwarded through pc_, which keeps the enhanced type, so the reader chosen for the inner
  // connection is the one used.
  Task<WaitReadResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }

 private:
  EnhancePacketConnPtr pc_;
  std::shared_ptr<const void> ref_;
};

class ThreadSafePacketConn final : public PassThroughEnhanced {
 public:
  explicit ThreadSafePacketConn(EnhancePacketConnPtr pc) : PassThroughEnhanced(pc), pc_(std::move(pc)) {}
  Task<WaitReadResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }

  // `buf` and `addr` are only referred to while this task waits for the lock, so the caller must
  // keep both alive until the write completes.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const SocketAddr& addr) override {
    // One write at a time, held for the whole inner write.
    auto writing = co_await write_lock_.Lock();
    co_return co_await pc_->WriteTo(buf, addr);
  }
  // A copier writing straight to the inner connection would bypass write_lock_.
  bool WriterReplaceable() const override { return false; }

 private:
  EnhancePacketConnPtr pc_;
  AsyncMutex write_lock_;
};

class BindPacketConn final : public PassThroughConn {
 public:
  // The base gets no inner connection because there is no stream beneath; the methods below go to
  // pc_ instead.
  BindPacketConn(EnhancePacketConnPtr pc, SocketAddr raddr)
      : PassThroughConn(nullptr), pc_(std::move(pc)), raddr_(std::move(raddr)) {}

  // The sender's address is dropped here, since a stream read has nowhere to report it.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->first;
  }
  // raddr_ is passed by reference into the pending task, so this object must live until the write
  // is done.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return pc_->WriteTo(buf, raddr_); }
  Error Close() override { return pc_->Close(); }
  SocketAddr LocalAddr() const override {
    SocketAddr a = pc_->LocalAddr();
    if (a.IsValid()) return a;
    return SocketAddr("udp", netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
  }
  SocketAddr RemoteAddr() const override { return raddr_; }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  // The packet connection beneath (not a stream); copiers never look beneath.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  const EnhancePacketConnPtr& PacketConn() const { return pc_; }

 private:
  EnhancePacketConnPtr pc_;
  SocketAddr raddr_;
};

}  // namespace

SocketAddr SenderAddr(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddr("udp", netip::AddrPort(netip::Addr::From4(b), ntohs(in.sin_port)));
  }
  if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    std::string zone = in6.sin6_scope_id != 0 ? std::to_string(in6.sin6_scope_id) : std::string();
    return SocketAddr("udp", netip::AddrPort(netip::Addr::From16(b, std::move(zone)), ntohs(in6.sin6_port)));
  }
  return {};
}

// The UdpConn test comes first, so the engine's socket gets the direct reader whatever other
// interfaces it has. The second test avoids stacking a further wrapper on a connection that can
// already do WaitReadFrom.
EnhancePacketConnPtr NewEnhancePacketConn(NetPacketConnPtr pc) {
  if (auto* udp = dynamic_cast<common::socket::UdpConn*>(pc.get())) return std::make_shared<EnhanceUDP>(pc, *udp);
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  return std::make_shared<EnhanceAny>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(NetPacketConnPtr pc, std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(NetPacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

NetConnPtr NewBindPacketConn(NetPacketConnPtr pc, SocketAddr raddr) {
  return std::make_shared<BindPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(raddr));
}

}  // namespace harlix::net::packet
