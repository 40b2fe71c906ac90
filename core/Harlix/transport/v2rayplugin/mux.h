// The Mux.Cool client stream of the v2ray-plugin transport: one session
// (id 0) over a WebSocket connection, opened by a "new" frame that rides in
// front of the first data frame, and ended by an "end" frame on Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::transport::v2rayplugin {

// The most metadata a frame header may announce.
inline constexpr size_t kMaxMetaLength = 512;
// The most payload one data frame carries (its length field has 16 bits);
// a longer write goes out as several frames.
inline constexpr size_t kMaxFramePayload = 65535;

// One Mux.Cool session over `conn`. One reader and one writer at a time.
class Mux final : public net::PassThroughConn, public std::enable_shared_from_this<Mux> {
 public:
  // The opening frame names `network` ("" or "tcp": TCP, "udp": UDP),
  // `address` (IPv4, IPv6 or a domain) and `port`.
  Mux(net::NetConnPtr conn, std::uint16_t id, std::uint16_t port, const std::string& address,
      const std::string& network);

  // Sends the data in frames of at most kMaxFramePayload bytes, all in one
  // write below (the opening frame in front of the first).
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Delivers payload of data frames only; keep-alive frames, frames without
  // data and the payload of frames that carry data for no stream (keep-alive
  // with data) are passed over. Fails with "invalid metalen" on a header
  // announcing more than kMaxMetaLength bytes of metadata.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Sends the end frame and closes the connection beneath once it is out,
  // or after one second when the peer does not take it.
  Error Close() override;

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Reads exactly `out.size()` bytes through the read buffer.
  Task<Error> ReadExact(std::span<std::byte> out);
  Task<Error> SkipBytes(size_t n);
  // Refills the read buffer with one read below; fails at the end.
  Task<Error> Fill();

  std::uint16_t id_;
  std::vector<std::byte> buf_;  // the opening frame until the first write
  AsyncMutex write_lock_;       // keeps the end frame off a pending write
  size_t remain_ = 0;           // payload bytes of the current frame not delivered
  std::vector<std::byte> in_;   // bytes read below and not parsed yet: in_[in_at_, in_end_)
  size_t in_at_ = 0, in_end_ = 0;
  bool closed_ = false;
  // The end frame sent after Close.
  TaskGroup tasks_;
};

// The frame v2ray-plugin sends to open its one session: id 0, port 0,
// 127.0.0.1, TCP.
std::shared_ptr<Mux> NewMux(net::NetConnPtr conn, std::uint16_t id, std::uint16_t port, const std::string& address,
                            const std::string& network);

}  // namespace harlix::transport::v2rayplugin
