// Answers raw DNS messages that reach the engine outside its DNS server
// (queries the TUN device hijacks, those sent to the DNS outbound, the
// control interface's DNS-over-HTTPS requests) through the installed DNS
// service, on a stream with two-byte length framing or one datagram at a
// time. A failing or missing service gives SERVFAIL, never an error.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::component::resolver::relay {

// The stream buffer, and the longest query a stream may carry.
inline constexpr size_t kRelayBufferSize = 16384;
// The longest datagram answer; a longer one is truncated.
inline constexpr size_t kPacketAnswerLimit = 2048;
// Every query is answered within this time.
inline constexpr auto kRelayQueryTimeout = std::chrono::seconds(5);

// A packed answer: in the caller's answer area when it fitted, else in a
// block of its own. Moving keeps `bytes()` valid.
class PackedAnswer {
 public:
  PackedAnswer(std::span<std::byte> area, size_t n) : bytes_(area.first(n)) {}
  explicit PackedAnswer(std::vector<std::byte> own) : own_(std::move(own)), bytes_(own_) {}
  PackedAnswer(PackedAnswer&&) = default;
  PackedAnswer& operator=(PackedAnswer&&) = default;
  PackedAnswer(const PackedAnswer&) = delete;
  PackedAnswer& operator=(const PackedAnswer&) = delete;

  std::span<const std::byte> bytes() const { return bytes_; }
  bool InArea() const { return own_.empty(); }

 private:
  std::vector<std::byte> own_;
  std::span<const std::byte> bytes_;
};

// Serves DNS on `conn`, one query after the other, until the peer stops,
// a query is longer than kRelayBufferSize, or the read deadline (renewed
// before each query; none for a zero `read_timeout`) passes: those end the
// relay without an error. A malformed query or a failed write ends it with
// that error. The connection is closed either way.
Task<Error> RelayDnsConn(ContextPtr ctx, net::NetConnPtr conn, Duration read_timeout);

// The answer to one datagram, at most kPacketAnswerLimit bytes. The answer
// area may be the query's own buffer. Fails only for a malformed query.
Task<Result<PackedAnswer>> RelayDnsPacket(ContextPtr ctx, std::span<const std::byte> query, std::span<std::byte> area);

// The common step: the service's answer made a reply to `query`, truncated
// to `limit` bytes when `limit` is positive, packed with name compression;
// the SERVFAIL reply when the service fails.
Task<Result<PackedAnswer>> relayDnsPacket(ContextPtr ctx, std::span<const std::byte> query, std::span<std::byte> area,
                                          size_t limit);

}  // namespace harlix::component::resolver::relay
