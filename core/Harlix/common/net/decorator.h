// The decorator contract: what a connection wrapper offers besides the
// connection itself, so that copiers and capability searches can look
// beneath it. PassThroughConn is the base every stream decorator builds on.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "Harlix/common/net/conn.h"

namespace harlix::net {

// A stream connection that wraps another one.
class ConnDecorator {
 public:
  virtual ~ConnDecorator() = default;

  // The stream directly beneath this decorator (null only where the thing
  // beneath is not a stream, as for the stream view of a packet connection).
  virtual const NetConnPtr& Upstream() const = 0;
  // True when reading from Upstream() directly is, at this moment, the same
  // as reading through this decorator (it holds no bytes, waits for nothing,
  // emulates nothing). The answer may change after any read.
  virtual bool ReaderReplaceable() const = 0;
  // The same for writing.
  virtual bool WriterReplaceable() const = 0;
  // True while the decorator is not replaceable yet but may become so; a
  // copier then moves one chunk through it and asks again.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // Hands over the bytes the decorator already holds, so a copier can forward
  // them before it reads beneath the decorator. The view stays valid until
  // the next read on this connection; empty when nothing is held. Called by
  // the reading side only.
  virtual std::span<const std::byte> ReadCached() { return {}; }
};

// A datagram connection that wraps another one.
class PacketConnDecorator {
 public:
  virtual ~PacketConnDecorator() = default;
  virtual const NetPacketConnPtr& Upstream() const = 0;
  virtual bool ReaderReplaceable() const = 0;
  virtual bool WriterReplaceable() const = 0;
};

// A decorator that counts the bytes moving through it (a connection tracker).
// A copier that reads or writes beneath it calls the counting functions with
// the size of every chunk it moves there instead of going through it. A
// counting decorator may also derive from PassThroughConn; copiers treat it
// as counting first.
class CountingConn {
 public:
  virtual ~CountingConn() = default;
  virtual const NetConnPtr& CountedUpstream() const = 0;
  // Bytes read from the connection beneath (travelling from the peer).
  virtual void CountRead(size_t n) = 0;
  // Bytes written to the connection beneath (travelling to the peer).
  virtual void CountWrite(size_t n) = 0;
};

// A connection that may still owe its handshake, which its first write sends.
class HandshakeAware {
 public:
  virtual ~HandshakeAware() = default;
  virtual bool NeedHandshake() const = 0;
};

// Forwards every stream operation of `Base` (NetConn or a contract that
// extends it) to the wrapped connection of type `Inner`, and is replaceable
// both ways. A subclass overrides what it changes.
template <class Base, class Inner = Base>
class BasicPassThroughConn : public Base, public ConnDecorator {
 public:
  explicit BasicPassThroughConn(std::shared_ptr<Inner> inner) : inner_(std::move(inner)), upstream_(inner_) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  const NetConnPtr& Upstream() const override { return upstream_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> inner_;
  NetConnPtr upstream_;  // inner_ seen as a stream
};

// The decorator every plain stream wrapper derives from.
class PassThroughConn : public BasicPassThroughConn<NetConn> {
 public:
  using BasicPassThroughConn::BasicPassThroughConn;
};

// The datagram counterpart of PassThroughConn. `Base` is NetPacketConn or a
// contract that extends it (so decorators of an extended contract reuse the
// forwarding).
template <class Base>
class BasicPassThroughPacketConn : public Base, public PacketConnDecorator {
 public:
  explicit BasicPassThroughPacketConn(NetPacketConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const SocketAddr& addr) override {
    return inner_->WriteTo(buf, addr);
  }
  Error Close() override { return inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  const NetPacketConnPtr& Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  NetPacketConnPtr inner_;
};
using PassThroughPacketConn = BasicPassThroughPacketConn<NetPacketConn>;

// The connection beneath `c` when `c` is a decorator or a counting wrapper,
// else null. This is the unconditional look-through of capability searches.
NetConn* UpstreamOf(NetConn& c);

// The connection reached from `c` by following Upstream through decorators
// that are, at this moment, replaceable for reading.
NetConn* ReadLookThrough(NetConn& c);

// Follows UpstreamOf from `c` to the first connection that can tell whether
// it still owes its handshake, and returns its answer; false when none can.
bool NeedHandshake(NetConn& c);

// Closes the write side of the first connection from `c` downwards that can
// do so (the connection stays readable); closes `c` whole when none can.
Error CloseWriteOrClose(NetConn& c);

// Waits until `c` has bytes to read (true) or its stream has ended (false),
// taking none, where the socket beneath can tell, under the read deadline
// and Close; true at once for a connection that holds buffered bytes or has
// no such socket. A server calls it before it takes a read buffer, so a
// client that has sent nothing yet holds none.
Task<Result<bool>> WaitFirstBytes(NetConn& c);

}  // namespace harlix::net
