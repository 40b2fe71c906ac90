// Small stream decorators: EarlyConn for transports that send their request
// before the server's answer arrived (fast open), RefConn that keeps a
// shared object alive while the connection lives, and CustomAddr.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::net {

class EarlyConn final : public PassThroughConn {
 public:
  using ResponseFunc = std::function<Task<Error>()>;
  EarlyConn(NetConnPtr inner, ResponseFunc res) : PassThroughConn(std::move(inner)), res_func_(std::move(res)) {}

  // Runs the answer check once, on the first call; callers that arrive
  // meanwhile wait for it. Every call returns the stored result.
  Task<Error> Response();
  // True once the answer check finished without an error.
  bool Success() const;

  // Reads wait for the answer first; a failed answer is returned by this and
  // every later read. Writes never wait.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  ResponseFunc res_func_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool finished_ = false;
  Error res_err_;
  Event done_;
};

// `inner` with `res` as the check of the server's answer; `res` reads it
// from `inner`.
std::shared_ptr<EarlyConn> NewEarlyConn(NetConnPtr inner, EarlyConn::ResponseFunc res);

// Holds `ref` for as long as the connection lives, so that `ref` (a pooled
// client, say) outlives every connection made through it.
NetConnPtr NewRefConn(NetConnPtr inner, std::shared_ptr<const void> ref);

// An address given by its network, its text and the address beneath.
class CustomAddr {
 public:
  CustomAddr(std::string network, std::string text, SocketAddr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  const SocketAddr& RawAddr() const { return raw_; }

 private:
  std::string network_, text_;
  SocketAddr raw_;
};

inline CustomAddr NewCustomAddr(std::string network, std::string text, SocketAddr raw) {
  return CustomAddr(std::move(network), std::move(text), std::move(raw));
}

}  // namespace harlix::net
