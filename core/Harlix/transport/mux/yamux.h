// A yamux session: many streams over one byte stream in frames of a 12-byte
// header (version 0, type, flags u16, stream id u32, length u32, all big
// endian). Types: 0 data, 1 window update, 2 ping, 3 go away; flags: 1 SYN,
// 2 ACK, 4 FIN, 8 RST. Each stream has a 256 KiB receive window that the
// reader opens again by window updates, so a stream nobody reads holds back
// only its own sender. A server session holds at most kMaxSessionStreams
// streams; an opening beyond them is reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::transport::mux {

class YamuxStream;

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  // A session over `conn` (owned: closed with the session); its reader and
  // keep-alive start at once and belong to the session.
  static std::shared_ptr<YamuxSession> New(net::NetConnPtr conn, bool client);
  ~YamuxSession();

  Task<Result<net::NetConnPtr>> OpenStream();
  // The next stream the peer opened; errors::Closed() once the session ended.
  Task<Result<net::NetConnPtr>> AcceptStream();
  Error Close();
  bool IsClosed() const { return closed_.load(); }
  size_t NumStreams();

  YamuxSession(net::NetConnPtr conn, bool client);

 private:
  friend class YamuxStream;
  Task<void> RecvLoop();
  Task<void> KeepAlive();
  Task<Error> WriteFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                         std::span<const std::byte> payload = {});
  void StreamClosed(std::uint32_t sid);

  const net::NetConnPtr conn_;
  const bool client_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<YamuxStream>> streams_;
  std::uint32_t next_id_;
  Chan<std::shared_ptr<YamuxStream>> accepts_{256};
  AsyncMutex write_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> heard_{false};
  Event done_;
  TaskGroup tasks_;
};

}  // namespace harlix::transport::mux
