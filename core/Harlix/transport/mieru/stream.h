// One mieru session over its own underlay connection, seen as a byte
// stream: writes become data segments (split at kMaxPayload), reads return
// the payload of the peer's data segments, CloseWrite sends the session's
// close segment and the peer's close segment reads as end of stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/mieru/segment.h"

namespace harlix::transport::mieru {

// Reads the next whole segment of `c` through `reader`.
Task<Result<Segment>> ReadSegment(net::NetConn& c, SegmentReader& reader);

class Stream final : public net::NetConn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(net::NetConnPtr underlay, std::uint32_t session_id, SegmentWriter writer,
         std::shared_ptr<SegmentReader> reader);

  // Reads the next segment of the underlay, whatever its type.
  Task<Result<Segment>> ReadSegment();
  // Writes control segments (no payload) and `payload` as data segments in
  // one underlay write; writers from several tasks take turns.
  Task<Error> WriteSegments(std::span<const Segment> control, std::span<const std::byte> payload);

  // Client: the server's open response, then its SOCKS5-style answer to
  // the request, come before the first bytes of the session; the first
  // Read takes them unless AwaitAnswer did.
  void ExpectAnswer() { awaiting_open_ = awaiting_answer_ = true; }
  // Reads the answer now; a failure code gives SocksError(code).
  Task<Error> AwaitAnswer();

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  net::SocketAddr LocalAddr() const override { return underlay_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return underlay_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return underlay_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return underlay_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return underlay_->SetWriteDeadline(t); }

  std::uint32_t SessionId() const { return session_id_; }
  const net::NetConnPtr& Underlay() const { return underlay_; }

 private:
  net::NetConnPtr underlay_;
  AsyncMutex write_mu_;
  std::uint32_t session_id_;
  SegmentWriter writer_;
  std::shared_ptr<SegmentReader> reader_;
  std::vector<std::byte> pending_;
  size_t pending_at_ = 0;
  bool awaiting_open_ = false;
  bool awaiting_answer_ = false;
  bool peer_closed_ = false;
  bool write_closed_ = false;
  // The close frame sent after CloseWrite.
  TaskGroup tasks_;
};

}  // namespace harlix::transport::mieru
