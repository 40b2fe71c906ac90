// The AnyTLS client: a pool of sessions, each serving one stream at a time,
// reused newest first and closed after staying idle too long; each new
// session is dialled, authenticated by the password's SHA-256 in the
// preamble, then carries frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/anytls/session.h"

namespace harlix::transport::anytls {

// Makes a new session connection (dial and TLS handshake).
using DialFunc = std::function<Task<Result<net::NetConnPtr>>(ContextPtr)>;

// The session pool.
class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  // Idle timeout and check interval of 5 s or less become 30 s.
  static std::shared_ptr<SessionClient> New(ContextPtr ctx, DialFunc dial, PaddingSlotPtr padding,
                                            Duration check_interval, Duration idle_timeout, int min_idle);

  // A stream on the newest idle session, or on a new one.
  Task<Result<StreamPtr>> CreateStream(ContextPtr ctx);
  // Ends the pool and closes every session.
  Error Close();

  // One pass of the idle clean-up (also run by the periodic task).
  void IdleCleanup();
  size_t IdleCount();
  Duration IdleTimeout() const { return idle_timeout_; }
  Duration CheckInterval() const { return check_interval_; }

 private:
  SessionClient() = default;
  void ReturnIdle(const SessionPtr& s);

  ContextPtr die_;
  CancelFunc die_cancel_;
  DialFunc dial_;
  std::atomic<std::uint64_t> session_counter_{0};
  std::mutex idle_mu_;
  std::map<std::uint64_t, SessionPtr> idle_;  // key ~seq: the newest first
  std::mutex sessions_mu_;
  std::map<std::uint64_t, SessionPtr> sessions_;
  PaddingSlotPtr padding_;
  Duration check_interval_{};
  Duration idle_timeout_{};
  int min_idle_ = 0;
  // The idle cleanup loop and the closes of sessions returned after Close;
  // never stopped before the pool goes, so a returned session is always
  // closed.
  TaskGroup tasks_;
};

// The preamble: SHA-256 of the password, the filler length from packet 0
// of the scheme, the zero filler.
std::vector<std::byte> BuildPreamble(const std::array<std::uint8_t, 32>& password_sha256, const PaddingFactory& scheme);
std::array<std::uint8_t, 32> Sha256(std::string_view data);

class Client {
 public:
  // `dial` makes the TLS connection to the server; the client writes the
  // preamble on it.
  Client(ContextPtr ctx, std::string_view password, Duration check_interval, Duration idle_timeout, int min_idle,
         DialFunc dial);
  // A stream that has sent `dest` (a SOCKS5-form address and port).
  Task<Result<net::NetConnPtr>> CreateProxy(ContextPtr ctx, std::span<const std::uint8_t> dest);
  void Close() { pool_->Close(); }
  const PaddingSlotPtr& Padding() const { return padding_; }
  const std::shared_ptr<SessionClient>& Pool() const { return pool_; }

 private:
  std::array<std::uint8_t, 32> password_sha256_;
  PaddingSlotPtr padding_;
  std::shared_ptr<SessionClient> pool_;
};

}  // namespace harlix::transport::anytls
