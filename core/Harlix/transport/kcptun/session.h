// One KCP session over UDP: the KCP engine with its packet cipher and error
// correction, seen as a byte stream. A client session reads its own socket;
// a server session is fed by the listener that demultiplexes one socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/kcptun/config.h"
#include "Harlix/transport/kcptun/crypt.h"
#include "Harlix/transport/kcptun/fec.h"
#include "Harlix/transport/kcptun/kcp.h"

namespace harlix::transport::kcptun {

// The largest datagram a session reads.
inline constexpr size_t kMaxPacket = 1500;

class Session final : public net::NetConn, public std::enable_shared_from_this<Session> {
 public:
  // `owns_conn`: the session reads `pc` itself and closes it on Close.
  // `on_close` runs once when the session closes.
  Session(net::NetPacketConnPtr pc, net::SocketAddr remote, std::uint32_t conv, const Config& cfg,
          const PacketCipher& cipher, bool owns_conn, std::function<void()> on_close = {});
  ~Session() override;

  // Starts the session's tasks (the timer and, owning its socket, the
  // reader); they belong to the session and end once it is closed.
  void Start();
  // One datagram as received (cipher header first); bad ones are dropped.
  Task<void> InputPacket(std::span<std::byte> packet);

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // True once closed, or failed (the socket broke or the link died).
  bool IsClosed() const { return closed_.load(); }
  std::uint32_t Conv() const { return conv_; }
  // The session's tasks still running; 0 some time after Close.
  int RunningTasks() const { return tasks_.Running(); }

 private:
  // Adds one KCP packet to the queue of datagrams to send (mu_ held).
  void Output(std::span<const std::byte> kcp_packet);
  // Sends the queued datagrams.
  Task<void> SendQueued();
  Task<void> ReadLoop();
  Task<void> TimerLoop();
  void MarkFailed();

  const net::NetPacketConnPtr pc_;
  const net::SocketAddr remote_;
  const std::uint32_t conv_;
  const bool owns_conn_;
  const bool ack_nodelay_;
  const int interval_;
  const size_t header_offset_;  // cipher header size
  const bool fec_;
  std::function<void()> on_close_;

  std::mutex mu_;  // the KCP engine, the encoder, the send queue, the deadlines
  Kcp kcp_;
  FecEncoder encoder_;
  FecDecoder decoder_;  // reader side only
  std::unique_ptr<BlockCrypt> enc_crypt_, dec_crypt_;
  std::vector<std::vector<std::byte>> out_;
  CondVar readable_, writable_;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
  AsyncMutex send_lock_;
  std::atomic<bool> closed_{false};
  Event done_;
  TaskGroup tasks_;
};

// Sets a UDP socket's buffer sizes and DSCP where the socket beneath allows.
void TuneSocket(const net::NetPacketConnPtr& pc, int sockbuf, int dscp);

}  // namespace harlix::transport::kcptun
