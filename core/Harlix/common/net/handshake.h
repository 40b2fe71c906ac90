// Server and client handshakes around connections: a listener that runs each
// accepted connection's handshake in its own task and hands out only those
// that succeeded, binding a connection to a context for the length of a
// handshake, and the WebSocket payload mask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Harlix/common/net/listener.h"
#include "Harlix/common/runtime/context.h"

namespace harlix::net {

// Runs the server handshake on a raw accepted connection; returns the
// connection to hand out.
using HandshakeFunc = std::function<Task<Result<NetConnPtr>>(ContextPtr, NetConnPtr)>;
// Receives the text of an exception caught in one of the listener's tasks.
using PanicLog = std::function<void(const std::string&)>;

// Wraps `inner`: the first Accept starts the accept loop; every accepted
// connection runs `handle` in a task of its own under a context derived from
// `ctx` (cancelled by Close), so a silent client never holds up another.
// Failed handshakes close the raw connection; Accept hands out the others.
ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr inner, HandshakeFunc handle, PanicLog panic_log);

// Ties a connection to a context for the length of a handshake: when the
// context ends first, the connection is closed, which aborts the handshake.
class ContextConnGuard {
 public:
  // Call on every way out of the handshake with its error variable (may be
  // null): when the context closed the connection, the variable becomes the
  // context's error.
  Task<void> Done(Error* err);

  struct State;
  ContextConnGuard(ContextPtr ctx, std::shared_ptr<State> st, Context::AfterFuncHandle h)
      : ctx_(std::move(ctx)), st_(std::move(st)), handle_(std::move(h)) {}

 private:
  ContextPtr ctx_;
  std::shared_ptr<State> st_;
  Context::AfterFuncHandle handle_;
};

ContextConnGuard SetupContextForConn(ContextPtr ctx, NetConnPtr conn);

// Masks `payload` in place with the RFC 6455 mask `key` (its least
// significant byte is the first mask byte) and returns the key advanced past
// the payload, so a following part continues the mask.
std::uint32_t MaskWebSocket(std::uint32_t key, std::span<std::byte> payload);

}  // namespace harlix::net
