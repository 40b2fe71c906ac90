// One VMess stream: the request header in front of the first body chunk,
// the response header before the first read, and the body in chunks of the
// user's security (AEAD, AES-CFB with FNV checks, or plain).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/vmessclient/client.h"

namespace harlix::transport::vmessclient {

// Sealing of one direction's body chunks (also used by tests to play the
// server side with the response keys).
class ChunkSealer {
 public:
  ChunkSealer(Security security, std::uint8_t option, const Bytes16& key, const Bytes16& iv, bool packet,
              const Bytes16& length_key, const Bytes16& length_iv);
  // Appends one chunk carrying `plain` (at most kMaxChunkPlain bytes).
  void Seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Appends the chunk that ends a stream.
  void SealEnd(std::vector<std::uint8_t>& out);

 private:
  void SealChunk(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out, bool end);
  Security security_;
  std::uint8_t option_;
  bool packet_;
  Bytes16 iv_;
  std::uint16_t count_ = 0;
  std::uint16_t length_count_ = 0;
  Bytes16 length_iv_;
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<Aead> length_aead_;
  std::unique_ptr<CfbStream> cfb_;
  std::optional<ShakeStream> shake_;
};

// The largest plaintext one chunk carries when writing.
inline constexpr size_t kMaxChunkPlain = 16384;

// Request and response keys of one connection.
struct SessionKeys {
  Bytes16 request_key, request_iv, response_key, response_iv;
  std::uint8_t response_v = 0;
};

// The option byte a client sends for `security` and its options.
std::uint8_t RequestOption(Security security, const ClientOptions& options);

// The response header of the AEAD form: its sealed length, then the sealed
// header (the response byte, no option, no command).
std::vector<std::uint8_t> EncodeResponseHeader(const SessionKeys& keys);

// The request header as sent: AEAD-sealed or legacy-encrypted.
Result<std::vector<std::uint8_t>> EncodeRequestHeader(const Client& client, const SessionKeys& keys,
                                                      std::uint8_t option, std::uint8_t command,
                                                      const net::SocketAddr& destination);

// What a server read from a client's request header.
struct ServerSession {
  SessionKeys keys;
  bool legacy = false;  // the legacy header: its response header is AES-CFB
  Security security = Security::kNone;
  std::uint8_t option = 0;
  std::uint8_t command = 0;
};

class Conn final : public net::NetConn,
                   public net::HandshakeAware,
                   public net::Carried,
                   public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::NetConnPtr inner, std::shared_ptr<const Client> client, std::uint8_t command, net::SocketAddr destination);
  // The server side of a stream whose request header was read: reads the
  // request body; the first write carries the response header.
  Conn(net::NetConnPtr inner, const ServerSession& session);

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // The first write carries the request header; a write of nothing sends
  // only the header (once).
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return inner_->Close(); }
  // Ends the request body: the end-of-stream chunk goes out (from a task of
  // its own, the write side being idle now), then the connection beneath is
  // half-closed where it can be. Where it cannot (TLS, WebSocket) it stays
  // open: the chunk alone tells the server, and the response keeps coming.
  Error CloseWrite() override;
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  const net::NetConnPtr& Carrier() const override { return inner_; }
  bool NeedHandshake() const override { return !header_sent_; }

  // One body chunk's plaintext (one datagram of a UDP flow); the view stays
  // valid until the next read. EndOfStream at the end chunk.
  Task<Result<std::span<std::uint8_t>>> ReadChunk();
  // Sends `plain` as exactly one chunk (with the header first when due).
  Task<Error> WriteChunk(std::span<const std::uint8_t> plain);

  const SessionKeys& Keys() const { return keys_; }

 private:
  Task<Error> Need(size_t n);
  static Task<void> WriteEnd(std::shared_ptr<Conn> self);
  Task<Error> ReadResponseHeader();
  // The body ciphers of the reading direction, under `key` and read_iv_.
  void SetUpBodyReader(const Bytes16& key);
  Error AppendHeaderOnce(std::vector<std::uint8_t>& out);

  net::NetConnPtr inner_;
  std::shared_ptr<const Client> client_;  // none on the server side
  Security security_;
  std::uint8_t command_;
  net::SocketAddr destination_;
  std::uint8_t option_;
  bool packet_;
  SessionKeys keys_;

  // Write side.
  bool header_sent_ = false;
  bool end_sent_ = false;
  ChunkSealer sealer_;
  std::vector<std::uint8_t> wbuf_;

  // Read side.
  bool response_read_ = false;
  std::vector<std::uint8_t> rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  std::vector<std::uint8_t> pending_;
  size_t pending_pos_ = 0;
  bool eof_ = false;
  std::uint16_t read_count_ = 0;
  std::uint16_t read_length_count_ = 0;
  std::unique_ptr<Aead> read_aead_;
  std::unique_ptr<Aead> read_length_aead_;
  std::unique_ptr<CfbStream> read_cfb_;
  std::optional<ShakeStream> read_shake_;
  Bytes16 read_iv_{};
  bool legacy_ = false;  // server side: answers with the legacy header
  // The end of the request written after CloseWrite.
  TaskGroup tasks_;
};

// A UDP flow over a VMess stream with command 2: each datagram one chunk.
class PacketConn final : public net::NetPacketConn {
 public:
  PacketConn(std::shared_ptr<Conn> conn, net::SocketAddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn& Stream() { return *conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  net::SocketAddr destination_;
};

}  // namespace harlix::transport::vmessclient
