// The user-space TCP/IP stack (lwIP) that the WireGuard outbound uses as its
// tunnel interface: an Interface holds addresses, takes the IP packets that
// arrive for it (Input) and hands what it sends to its output function; TCP
// connections and UDP endpoints made on it are the engine's NetConn and
// NetPacketConn.
//
// Debian's lwIP is one shared library with process-wide state, so there is
// exactly one stack in the process, serialised by lwIP's core lock: every
// Interface is one lwIP network interface of that stack. lwIP's own thread
// runs the protocol timers; the engine's workers call into the stack under
// the core lock (input, dial, read, write), and lwIP's callbacks only record
// what happened and wake the waiting task on its own worker, so no task ever
// runs on lwIP's thread and no worker waits for lwIP beyond the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::component::netstack {

struct InterfaceOptions {
  // The interface addresses (IPv4 and/or IPv6) with their prefix lengths.
  std::vector<netip::Prefix> addresses;
  int mtu = 1408;
  // Receives each IP packet the stack sends out of this interface (those of
  // one thread in the order sent), on a worker or on lwIP's thread: on lwIP's thread with the
  // stack's lock held, elsewhere just after the call into the stack that
  // sent it released the lock (so several threads may call it at once, and
  // never after Close returned). It must not call back into the stack.
  std::function<void(std::span<const std::uint8_t> packet)> output;
};

// TCP connections accepted on one port of an interface.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The next connection whose handshake completed; fails once the listener
  // is closed or with the context's error.
  virtual Task<Result<net::NetConnPtr>> Accept(ContextPtr ctx) = 0;
  virtual std::uint16_t Port() const = 0;
  // Stops accepting; connections already accepted go on.
  virtual void Close() = 0;
};

class Interface {
 public:
  static Result<std::shared_ptr<Interface>> Create(InterfaceOptions options);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Hands one IP packet to the stack. Packets not addressed to one of the
  // interface's addresses are dropped (the stack never forwards). Safe from
  // any thread except from inside `output`.
  void Input(std::span<const std::uint8_t> packet);

  // A TCP connection from the interface's address of the destination's
  // family; fails with the stack's error (refused, reset, unreachable) or
  // the context's.
  Task<Result<net::NetConnPtr>> DialTcp(ContextPtr ctx, netip::AddrPort destination);
  // The segment size to send a new connection from `remote` in, above the
  // one lwIP was built with (0: lwIP's). Runs with the stack's lock held:
  // it must not call into the stack.
  using SegmentSize = std::function<std::uint16_t(const netip::AddrPort& remote)>;
  // Accepts TCP connections to the interface's address of `family` (4 or 6)
  // on a free port. At most `backlog` accepted connections wait for Accept;
  // more are reset.
  Result<std::shared_ptr<TcpListener>> ListenTcp(int family, size_t backlog = 1024, SegmentSize segment_size = {});
  // A UDP endpoint on the interface's address of `family` (4 or 6) and a
  // free port, which sends to and receives from any address.
  Result<net::NetPacketConnPtr> ListenUdp(int family);

  // Takes the interface out of the stack; its connections fail.
  void Close();

  struct State;

 private:
  explicit Interface(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace harlix::component::netstack
