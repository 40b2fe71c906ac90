// The stream multiplexer of a kcptun session: many streams over one byte
// stream in frames of version (1), command (1: 0 open, 1 finish, 2 data,
// 3 no-op, 4 window update), length (2 LE) and stream id (4 LE). Version 2
// adds per-stream flow control by window updates (bytes consumed and window,
// 4 bytes LE each).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::transport::kcptun {

struct SmuxConfig {
  int Version = 1;
  // No keep-alive frames are sent and a silent peer is never given up on.
  bool KeepAliveDisabled = false;
  Duration KeepAliveInterval = std::chrono::seconds(10);
  Duration KeepAliveTimeout = std::chrono::seconds(30);
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4194304;
  int MaxStreamBuffer = 65536;
  // The most streams the peer may have open at once (0: no bound); an
  // opening beyond is ended with FIN at once and takes no stream.
  size_t MaxAcceptedStreams = 0;
};

// The multiplexer's own checks of its settings.
Error VerifySmuxConfig(const SmuxConfig& c);

class SmuxStream;

class SmuxSession : public std::enable_shared_from_this<SmuxSession> {
 public:
  // A session over `conn` (owned: closed with the session); its tasks (the
  // frame reader, the keep-alive, frame writes) start at once and belong to
  // the session: Close stops them.
  static std::shared_ptr<SmuxSession> New(net::NetConnPtr conn, const SmuxConfig& cfg, bool client);
  ~SmuxSession();

  Task<Result<net::NetConnPtr>> OpenStream();
  // The next stream the peer opened; errors::Closed() once the session ended.
  Task<Result<net::NetConnPtr>> AcceptStream();
  Error Close();
  // True once closed or failed (the stream beneath broke, a bad frame came,
  // the keep-alive timed out).
  bool IsClosed() const { return closed_.load(); }
  // Streams open on the session.
  size_t NumStreams();
  net::SocketAddr LocalAddr() const { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const { return conn_->RemoteAddr(); }
  // The session's tasks still running; 0 some time after Close.
  int RunningTasks() const { return tasks_.Running(); }

  SmuxSession(net::NetConnPtr conn, const SmuxConfig& cfg, bool client);

 private:
  friend class SmuxStream;
  Task<void> RecvLoop();
  Task<void> KeepAlive();
  Task<Error> WriteFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload);
  void StreamClosed(std::uint32_t sid);
  void ReturnTokens(size_t n);

  const net::NetConnPtr conn_;
  const SmuxConfig cfg_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<SmuxStream>> streams_;
  std::uint32_t next_id_;
  std::int64_t tokens_;  // receive buffer left
  CondVar tokens_cv_;
  Chan<std::shared_ptr<SmuxStream>> accepts_{1024};
  AsyncMutex write_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> data_ready_{false};
  Event done_;
  TaskGroup tasks_;
};

}  // namespace harlix::transport::kcptun
