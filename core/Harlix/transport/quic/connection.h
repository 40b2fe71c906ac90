// A QUIC connection of the engine (client or server side) over a Transport's
// packet socket, with its streams (Stream: the engine's byte-stream
// connection) and unreliable datagrams.
//
// Every method may be called from any task on any worker; the connection's
// state is guarded by one lock, and its packets are written by its own task
// on the transport's worker.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/quic/config.h"

struct ngtcp2_conn;

namespace harlix::transport::quic {

class Connection;
class Transport;

class Stream;
using StreamPtr = std::shared_ptr<Stream>;
struct Callbacks;
namespace testing {
class ServerHandshake;  // drives a listener's new connection by hand (server_handshake_testing.h)
}  // namespace testing

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  // A bidirectional stream now, or ErrStreamLimit() when the peer's limit
  // allows none.
  Result<StreamPtr> OpenStream();
  // The same, waiting for the peer to allow another stream.
  Task<Result<StreamPtr>> OpenStreamSync(const Context* ctx = nullptr);
  Result<StreamPtr> OpenUniStream();
  // The next stream the peer opened.
  Task<Result<StreamPtr>> AcceptStream(const Context* ctx = nullptr);
  Task<Result<StreamPtr>> AcceptUniStream(const Context* ctx = nullptr);

  // Queues one datagram; DatagramTooLargeError() (its detail gives the
  // largest payload) when it cannot fit a packet, ErrDatagramsDisabled()
  // when the peer takes none.
  Error SendDatagram(std::span<const std::byte> payload);
  // The next datagram received.
  Task<Result<std::vector<std::byte>>> ReceiveDatagram(const Context* ctx = nullptr);
  // The largest datagram payload SendDatagram takes now (0: none).
  size_t MaxDatagramSize();

  // Closes the connection with an application error code and reason; every
  // stream and waiter then fails with that error.
  Error CloseWithError(std::uint64_t code, std::string_view reason);

  // True once the handshake completed; false when the connection ended
  // first or `ctx` was done.
  Task<bool> HandshakeComplete(const Context* ctx = nullptr);
  bool IsHandshakeComplete();
  // Whether the server took the client's 0-RTT data.
  bool UsedEarlyData();
  // Client: whether this connection sent early data (on a kept ticket).
  bool AttemptedEarlyData();
  // Keying material exported from the TLS session (RFC 5705 / 8446).
  Result<std::vector<std::byte>> ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                      size_t length);
  std::string NegotiatedProtocol();

  // Replaces the built-in congestion control by `sender`, from the next
  // packet on; the connection drives it through congestion::SenderDriver.
  void SetCongestionSender(std::unique_ptr<congestion::CongestionSender> sender);

  // Waits until the connection ended; returns why.
  Task<Error> Done();
  // Nil while the connection lives.
  Error Err();

  net::SocketAddr LocalAddr() const { return local_; }
  net::SocketAddr RemoteAddr() const { return remote_; }
  bool IsServer() const { return server_; }

  struct Impl;

 private:
  friend class Transport;
  friend class Stream;
  friend struct Impl;
  friend struct Callbacks;
  friend class testing::ServerHandshake;
  Connection(std::shared_ptr<Transport> transport, bool server, net::SocketAddr local, net::SocketAddr remote,
             const Config& cfg);

  // One datagram for this connection from `from` (lock not held). A server
  // connection hands a datagram from a new peer address to ngtcp2 on that
  // path, which validates it and moves the connection there (a client
  // whose address changed, by a NAT or by hopping).
  void Input(std::span<const std::uint8_t> data, const net::SocketAddr& from = {});
  // The packet writer: runs on the transport's worker until the end.
  Task<void> Drive();
  // Wakes the packet writer.
  void Kick();
  // Ends the connection with `err` (lock held); streams and waiters fail.
  void Terminate(Error err);
  StreamPtr NewStream(std::int64_t id);  // lock held
  // Opens again, under their old ids, the streams that carried early data
  // the server refused, to send all of it again (lock held).
  void ResendRejectedEarlyData();
  void QueueSend(Stream& s);                                            // lock held
  Error StreamLocked(std::int64_t id, std::uint64_t code, bool write);  // lock held

  const std::shared_ptr<Transport> transport_;
  const bool server_;
  const net::SocketAddr local_, remote_;
  const Config cfg_;

  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
  Error err_;
  bool handshake_done_ = false;
  bool kicked_ = false;
  CondVar wake_;       // the packet writer
  CondVar accept_;     // accept queues, stream credit
  CondVar datagrams_;  // received datagrams
  Event done_;
  Event handshake_;
  std::unordered_map<std::int64_t, StreamPtr> streams_;
  std::deque<StreamPtr> accept_bidi_, accept_uni_;
  std::deque<std::int64_t> send_queue_;
  std::deque<std::vector<std::byte>> dgram_in_, dgram_out_;
  std::vector<std::string> cids_;  // ours, registered with the transport
};

using ConnectionPtr = std::shared_ptr<Connection>;

// One QUIC stream. Bidirectional streams read and write; a unidirectional
// stream only writes (ours) or only reads (the peer's).
class Stream final : public net::NetConn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Connection> conn, std::int64_t id);
  ~Stream() override;

  std::int64_t StreamID() const { return id_; }

  // Reads what arrived in order; errors::EndOfStream() after the peer's FIN,
  // the peer's reset or the connection's error otherwise.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Queues all of `buf` for sending, waiting while the stream's send buffer
  // is full.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Finishes sending (FIN after the queued bytes) and stops reading.
  Error Close() override;
  // Finishes sending; reading goes on.
  Error CloseWrite() override;
  // Abandons sending (RESET_STREAM with `code`).
  void CancelWrite(std::uint64_t code);
  // Asks the peer to stop sending (STOP_SENDING with `code`).
  void CancelRead(std::uint64_t code);

  net::SocketAddr LocalAddr() const override;
  net::SocketAddr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  friend class Connection;
  friend struct Connection::Impl;
  friend struct Callbacks;

  // Gives the peer back `n` bytes of flow-control credit (lock held); false
  // when the connection is gone.
  bool Credit(size_t n);
  // Drops what arrived and was not read, and gives its credit back.
  void DiscardUnread();

  const std::shared_ptr<Connection> conn_;
  const std::int64_t id_;
  // Everything below is guarded by the connection's lock.
  std::deque<std::vector<std::byte>> recv_;
  size_t recv_front_ = 0;  // bytes of recv_.front() already read
  bool fin_received_ = false;
  Error read_error_;  // a reset by the peer or the connection's end
  bool read_stopped_ = false;

  std::deque<std::vector<std::byte>> send_;  // bytes not yet acknowledged
  std::uint64_t send_base_ = 0;              // the stream offset of send_.front()
  std::uint64_t acked_ = 0;                  // bytes the peer acknowledged (all before)
  std::uint64_t sent_ = 0;                   // bytes handed to the connection's packets
  std::uint64_t written_ = 0;                // bytes queued by Write
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool in_send_queue_ = false;
  Error write_error_;
  bool closed_ = false;  // ngtcp2 forgot the stream

  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
  CondVar readable_, writable_;
};

}  // namespace harlix::transport::quic
