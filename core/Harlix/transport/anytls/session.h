// The AnyTLS session: many proxied streams over one connection as small
// frames (command, stream id, length, payload). The client opens streams
// and shapes its first writes by the padding scheme; the server accepts
// streams, answers the client's settings and reports connect results.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/deadline/pipe_deadline.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/anytls/padding.h"
#include "Harlix/transport/anytls/pipe.h"

namespace harlix::transport::anytls {

enum Command : std::uint8_t {
  kCmdWaste = 0,
  kCmdSYN = 1,
  kCmdPSH = 2,
  kCmdFIN = 3,
  kCmdSettings = 4,
  kCmdAlert = 5,
  kCmdUpdatePaddingScheme = 6,
  kCmdSYNACK = 7,
  kCmdHeartRequest = 8,
  kCmdHeartResponse = 9,
  kCmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFramePayload = 65535;
// The most streams a server session holds at once; a SYN beyond them is
// answered with FIN: one connection must not make the server hold any
// number of streams, each with its pipe and handler.
inline constexpr size_t kMaxServerStreams = 1024;
inline constexpr std::string_view kClientName = "Harlix/1.10.0";

// One frame: header and payload in one buffer.
std::vector<std::byte> EncodeFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload = {});

// Whether a command's length field announces a payload that follows.
bool CarriesPayload(std::uint8_t cmd);

class Session;

// One proxied stream of a session, a stream connection for its users.
class Stream final : public net::NetConn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::uint32_t id, std::shared_ptr<Session> sess);

  // The pipe's bytes; once it died with nothing read, its reason.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // All of `buf` as data frames of at most 65,535 bytes each.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Closes with the closed-pipe error as reason; the FIN goes out after the
  // writes already made.
  Error Close() override;
  net::SocketAddr LocalAddr() const override;
  net::SocketAddr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The server's report of the outbound connect: a SYNACK to version-2
  // peers, empty on success, with the error text on failure. Once.
  Task<Error> HandshakeSuccess();
  Task<Error> HandshakeFailure(Error e);

  std::uint32_t Id() const { return id_; }
  // Runs once when the stream dies (locally or by a close).
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  // Records `reason`, closes the pipe's read end and runs the die hook;
  // false when the stream had already died.
  bool Die(Error reason);
  // On FIN from the peer or when the session ends: no FIN is sent.
  void CloseLocally();
  Task<Error> Report(std::string text);

  const std::uint32_t id_;
  std::shared_ptr<Session> sess_;
  PipePtr pipe_;
  net::deadline::PipeDeadline write_deadline_;
  std::mutex mu_;
  bool dead_ = false;
  Error die_err_;
  std::function<void()> die_hook_;
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  using StreamHandler = std::function<Task<void>(StreamPtr)>;

  static std::shared_ptr<Session> NewClient(net::NetConnPtr conn, PaddingSlotPtr padding);
  static std::shared_ptr<Session> NewServer(net::NetConnPtr conn, StreamHandler on_new_stream, PaddingSlotPtr padding);

  // Client: holds back the settings and starts the receive loop in a task
  // of its own. Server: runs the receive loop until the session ends.
  Task<void> Run();
  // Opens a stream (client); the closed-pipe error once the session ended.
  Task<Result<StreamPtr>> OpenStream();
  // Ends the session, its streams and the connection; the closed-pipe
  // error when it had already ended.
  Error Close();
  bool IsClosed() const { return die_.IsSet(); }

  // Runs once when the session closes (the pool's bookkeeping).
  void SetDieHook(std::function<void()> hook);
  std::uint8_t PeerVersion() const { return peer_version_.load(); }

  // Pool bookkeeping.
  std::uint64_t seq = 0;
  TimePoint idle_since{};

 private:
  friend class Stream;
  Session(net::NetConnPtr conn, bool client, StreamHandler on_new_stream, PaddingSlotPtr padding);

  Task<void> RecvLoop();
  // One step of the loop; an error stops it.
  Task<Error> HandleFrame(std::uint8_t cmd, std::uint32_t sid, std::uint16_t len);
  // Reads `n` payload bytes.
  Task<Result<std::vector<std::byte>>> ReadPayload(size_t n);
  // A session-level frame under a 5 s write deadline; a failure ends the
  // session.
  Task<Error> WriteControlFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload = {});
  Task<Result<size_t>> WriteDataFrame(std::uint32_t sid, std::span<const std::byte> data);
  // Every write to the connection: held back while buffering, shaped by the
  // padding scheme while the packet count is below its stop.
  Task<Result<size_t>> WriteConn(std::vector<std::byte> b);
  void RemoveStream(std::uint32_t sid);
  void StartSynAckWatch();
  void StopSynAckWatch();

  net::NetConnPtr conn_;
  AsyncMutex conn_lock_;
  std::mutex streams_mu_;
  std::map<std::uint32_t, StreamPtr> streams_;
  std::atomic<std::uint32_t> stream_id_{0};
  Event die_;
  std::atomic<bool> died_{false};
  std::mutex hook_mu_;
  std::function<void()> die_hook_;
  std::mutex syn_mu_;
  std::shared_ptr<Event> syn_done_;
  PaddingSlotPtr padding_;
  std::atomic<std::uint8_t> peer_version_{0};
  const bool is_client_;
  std::atomic<bool> send_padding_;
  std::atomic<bool> buffering_{false};
  std::vector<std::byte> buffer_;  // under conn_lock_
  std::atomic<std::uint32_t> pkt_counter_{0};
  StreamHandler on_new_stream_;
  bool received_settings_ = false;  // receive loop only
  // The session's own tasks (the client's receive loop, FIN frames, the
  // SYN-ACK watch, the server's stream handlers); stopped by Close.
  TaskGroup tasks_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace harlix::transport::anytls
