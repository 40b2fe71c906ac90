/*
 * Runs the application's side of a QUIC connection: stream reads and writes, datagrams, opening,
 * accepting and closing, around one ngtcp2 connection that is entered under mu_. Outgoing data is
 * queued on a stream or in dgram_out_, then Kick wakes Drive, which builds packets under the lock
 * and sends them after releasing it. Received packets come through Input, where ngtcp2's callbacks
 * fill the queues and wake the coroutines waiting on them. The first error reaches Terminate,
 * which records it, fails the waiters and drops the streams.
 */
#include "Harlix/transport/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/clock.h"
#include "Harlix/transport/quic/connection_impl.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/tls.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic {
namespace {

// Bytes a stream keeps queued for sending before Write waits.
constexpr std::uint64_t kStreamSendBuffer = 4 * 1024 * 1024;
// Packets built before they are sent in one go.
constexpr size_t kBatchPackets = 64;

// Moves an ngtcp2 time to the runtime's clock by way of the wait that is left, as the two clocks
// need not share an epoch. With now at 100 ms, 105 ms becomes RuntimeNow() plus 5 ms, and 90 ms
// becomes no wait; the comparison keeps the unsigned subtraction from wrapping. UINT64_MAX is how
// ngtcp2 says that no timer runs.
TimePoint ToRuntime(ngtcp2_tstamp at, ngtcp2_tstamp now) {
  if (at == UINT64_MAX) return kNoDeadline;
  const auto wait = at > now ? std::chrono::nanoseconds(at - now) : std::chrono::nanoseconds(0);
  return RuntimeNow() + std::chrono::duration_cast<Duration>(wait);
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<Connection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
Stream::~Stream() = default;

net::SocketAddr Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::SocketAddr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

// Waits until something can be copied, then returns what is there, up to buf.size(), without
// waiting to fill the buffer. End of stream, errors and the deadline are looked at only while
// recv_ is empty, so queued bytes are delivered before them. An empty buffer returns 0 at once,
// whatever the stream's state.
Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return 0;
  std::unique_lock lk(conn_->mu_);
  while (recv_.empty()) {
    // The FIN is tested before the errors, so a stream that ended cleanly still reads as ended
    // after the connection has failed.
    if (fin_received_) co_return Fail(errors::EndOfStream());
    if (read_error_) co_return Fail(read_error_);
    if (read_stopped_) co_return Fail(errors::Closed());
    if (read_deadline_ != kNoDeadline && RuntimeNow() >= read_deadline_) co_return Fail(errors::Timeout());
    (void)co_await readable_.Wait(lk, read_deadline_);
  }
  size_t n = 0;
  while (n < buf.size() && !recv_.empty()) {
    auto& front = recv_.front();
    // A chunk larger than the room left stays at the front, and recv_front_ marks how far it was
    // read. With one chunk of 1000 bytes and a buffer of 600, the first call takes 600 and the
    // next takes the other 400.
    const size_t take = std::min(buf.size() - n, front.size() - recv_front_);
    std::memcpy(buf.data() + n, front.data() + recv_front_, take);
    n += take;
    recv_front_ += take;
    if (recv_front_ == front.size()) {
      recv_.pop_front();
      recv_front_ = 0;
    }
  }
  // The peer may send as much again.
  if (Credit(n)) {
    // Kick takes the same lock, and a std::mutex must not be locked twice by its holder.
    lk.unlock();
    conn_->Kick();
  }
  co_return n;
}

// Raises ngtcp2's receive limits by n. The peer learns of it from a packet that Drive writes, so
// the packet writer has to be woken afterwards.
bool Stream::Credit(size_t n) {
  auto* c = conn_->impl_->conn;
  if (!c || conn_->err_) return false;
  // The connection's window takes back every byte consumed, also of a
  // stream ngtcp2 already forgot; otherwise many streams would shrink it
  // for good.
  if (!closed_) (void)ngtcp2_conn_extend_max_stream_offset(c, id_, n);
  ngtcp2_conn_extend_max_offset(c, n);
  return true;
}

void Stream::DiscardUnread() {
  size_t unread = 0;
  for (const auto& chunk : recv_) unread += chunk.size();
  // The read part of the front chunk was credited by Read already. Chunks of 1000 and 500 bytes
  // with recv_front_ at 200 give back 1300, not 1500.
  if (!recv_.empty()) unread -= recv_front_;
  recv_.clear();
  recv_front_ = 0;
  if (unread > 0) (void)Credit(unread);
}

// Copies buf into send_ piece by piece and returns once the last piece is queued, not when it is
// sent or acknowledged. The deadline matters only while the buffer is full. A failure after some
// pieces were queued reports the error alone, not how much was queued.
Task<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  std::unique_lock lk(conn_->mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (write_error_) co_return Fail(write_error_);
    if (fin_queued_) co_return Fail(errors::Closed());
    if (written_ - acked_ >= kStreamSendBuffer) {
      if (write_deadline_ != kNoDeadline && RuntimeNow() >= write_deadline_) co_return Fail(errors::Timeout());
      (void)co_await writable_.Wait(lk, write_deadline_);
      continue;
    }
    // Unacknowledged bytes count against the buffer, sent or not. With 3 MiB outstanding, a 2 MiB
    // write queues 1 MiB now and waits for acknowledgements before it queues more.
    const size_t take = std::min<size_t>(buf.size() - done, kStreamSendBuffer - (written_ - acked_));
    auto chunk = buf.subspan(done, take);
    send_.emplace_back(chunk.begin(), chunk.end());
    written_ += take;
    done += take;
    conn_->QueueSend(*this);
    // The lock is given up for Kick, so the stream may fail or be closed meanwhile; the loop tests
    // for both again before it queues more.
    lk.unlock();
    conn_->Kick();
    lk.lock();
  }
  co_return done;
}

Error Stream::CloseWrite() {
  {
    std::lock_guard lk(conn_->mu_);
    if (fin_queued_ || write_error_) return errors::Closed();
    fin_queued_ = true;
    // Queued even when no bytes are waiting, as the FIN alone is something to send.
    conn_->QueueSend(*this);
  }
  conn_->Kick();
  return {};
}

Error Stream::Close() {
  Error err = CloseWrite();
  {
    std::lock_guard lk(conn_->mu_);
    // A peer that finished, was told to stop or failed needs no STOP_SENDING. Reading is stopped
    // below in each case, also when CloseWrite returned an error.
    if (!fin_received_ && !read_stopped_ && !read_error_) {
      read_stopped_ = true;
      (void)conn_->StreamLocked(id_, 0, /*write=*/false);
    }
    read_stopped_ = true;
    DiscardUnread();
    readable_.NotifyAll();
  }
  conn_->Kick();
  return err;
}

// Sets write_error_ before anything else can be queued: it fails a waiting Write and makes the
// packet writer skip the stream. A stream whose sending failed already is left as it is, so its
// first error stays.
void Stream::CancelWrite(std::uint64_t code) {
  {
    std::lock_guard lk(conn_->mu_);
    if (write_error_) return;
    write_error_ = errors::Closed();
    (void)conn_->StreamLocked(id_, code, /*write=*/true);
    writable_.NotifyAll();
  }
  conn_->Kick();
}

void Stream::CancelRead(std::uint64_t code) {
  {
    std::lock_guard lk(conn_->mu_);
    if (read_stopped_) return;
    read_stopped_ = true;
    (void)conn_->StreamLocked(id_, code, /*write=*/false);
    // Unread bytes will not be consumed by Read now, so their credit has to be returned here or
    // the connection's window would stay smaller.
    DiscardUnread();
    readable_.NotifyAll();
  }
  conn_->Kick();
}

Error Stream::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(conn_->mu_);
  read_deadline_ = t;
  // A Read that is waiting sleeps on the old deadline; waking it makes it test the new one and
  // wait again.
  readable_.NotifyAll();
  return {};
}

Error Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(conn_->mu_);
  write_deadline_ = t;
  writable_.NotifyAll();
  return {};
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Transport> transport, bool server, net::SocketAddr local, net::SocketAddr remote,
                       const Config& cfg)
    : transport_(std::move(transport)),
      server_(server),
      local_(std::move(local)),
      remote_(std::move(remote)),
      cfg_(cfg),
      impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Connection::~Connection() = default;

// Gives ngtcp2 a raw pointer that its callbacks get back as stream_user_data. The entry in
// streams_ keeps that pointer valid, so it must last until ngtcp2 closes the stream or the
// connection ends.
StreamPtr Connection::NewStream(std::int64_t id) {
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(impl_->conn, id, s.get());
  return s;
}

void Connection::ResendRejectedEarlyData() {
  // Before the handshake a client has only streams of its own.
  std::vector<StreamPtr> early;
  for (auto& [id, s] : streams_) early.push_back(s);
  // ngtcp2 hands out ids in rising order, 0, 4, 8 for a client's bidirectional streams and 2, 6,
  // 10 for the others, so opening in id order lets each stream get its old id back.
  std::sort(early.begin(), early.end(), [](const StreamPtr& a, const StreamPtr& b) { return a->id_ < b->id_; });
  streams_.clear();
  send_queue_.clear();
  for (auto& s : early) {
    s->in_send_queue_ = false;
    if (s->closed_) continue;
    std::int64_t id = -1;
    const int rv = ngtcp2_is_bidi_stream(s->id_) ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, s.get())
                                                 : ngtcp2_conn_open_uni_stream(impl_->conn, &id, s.get());
    if (rv != 0 || id != s->id_) {
      // Nothing of it reached the server, and it cannot be sent again.
      s->closed_ = true;
      s->write_error_ = s->read_error_ = Error::New("quic: early data refused and its stream not opened again");
      s->readable_.NotifyAll();
      s->writable_.NotifyAll();
      continue;
    }
    streams_[id] = s;
    // A refused 0-RTT packet is never acknowledged: every byte is still held.
    s->acked_ = 0;
    s->sent_ = 0;
    s->fin_sent_ = false;
    QueueSend(*s);
  }
}

// The flag keeps a stream from standing in the queue twice. The queue holds ids, not pointers, so
// an entry may outlive its stream and is dropped when the lookup fails.
void Connection::QueueSend(Stream& s) {
  if (s.in_send_queue_ || s.closed_) return;
  s.in_send_queue_ = true;
  send_queue_.push_back(s.id_);
}

// Once the connection has ended it returns that error and leaves ngtcp2 alone.
Error Connection::StreamLocked(std::int64_t id, std::uint64_t code, bool write) {
  if (!impl_->conn || err_) return err_;
  const int rv = write ? ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code)
                       : ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
  return rv == 0 ? Error() : Errorf("quic: %s", ngtcp2_strerror(rv));
}

Result<StreamPtr> Connection::OpenStream() {
  std::lock_guard lk(mu_);
  if (err_) return Fail(err_);
  std::int64_t id = -1;
  // Opened without user data, since the Stream can be made only when the id is known; NewStream
  // sets the pointer before the lock is released.
  const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(ErrStreamLimit());
  if (rv != 0) return Fail(Errorf("quic: open stream: %s", ngtcp2_strerror(rv)));
  return NewStream(id);
}

Result<StreamPtr> Connection::OpenUniStream() {
  std::lock_guard lk(mu_);
  if (err_) return Fail(err_);
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(ErrStreamLimit());
  if (rv != 0) return Fail(Errorf("quic: open stream: %s", ngtcp2_strerror(rv)));
  return NewStream(id);
}

// Retries the open after each wake-up. It shares accept_ with the accepting calls, so a wake-up
// may be meant for them and proves nothing about stream credit.
Task<Result<StreamPtr>> Connection::OpenStreamSync(const Context* ctx) {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  std::unique_lock lk(mu_);
  for (;;) {
    if (err_) co_return Fail(err_);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
    if (rv == 0) co_return NewStream(id);
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(Errorf("quic: open stream: %s", ngtcp2_strerror(rv)));
    (void)co_await accept_.Wait(lk, kNoDeadline, ctx);
  }
}

Task<Result<StreamPtr>> Connection::AcceptStream(const Context* ctx) {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  std::unique_lock lk(mu_);
  // The queue is looked at before the error, but Terminate empties it, so no stream of an ended
  // connection is handed out.
  while (accept_bidi_.empty()) {
    if (err_) co_return Fail(err_);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    (void)co_await accept_.Wait(lk, kNoDeadline, ctx);
  }
  auto s = std::move(accept_bidi_.front());
  accept_bidi_.pop_front();
  co_return s;
}

Task<Result<StreamPtr>> Connection::AcceptUniStream(const Context* ctx) {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  std::unique_lock lk(mu_);
  while (accept_uni_.empty()) {
    if (err_) co_return Fail(err_);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    (void)co_await accept_.Wait(lk, kNoDeadline, ctx);
  }
  auto s = std::move(accept_uni_.front());
  accept_uni_.pop_front();
  co_return s;
}

size_t Connection::MaxDatagramSize() {
  std::lock_guard lk(mu_);
  return impl_->MaxDatagramPayload();
}

Error Connection::SendDatagram(std::span<const std::byte> payload) {
  {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    if (!cfg_.enable_datagrams) return ErrDatagramsDisabled();
    // The peer's parameters are missing until the handshake delivers them, or a kept ticket
    // supplies them for early data; until then datagrams count as disabled.
    const auto* params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
    if (!params || params->max_datagram_frame_size == 0) return ErrDatagramsDisabled();
    const size_t max = impl_->MaxDatagramPayload();
    if (payload.size() > max) return DatagramTooLargeError(max);
    dgram_out_.emplace_back(payload.begin(), payload.end());
  }
  Kick();
  return {};
}

Task<Result<std::vector<std::byte>>> Connection::ReceiveDatagram(const Context* ctx) {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  std::unique_lock lk(mu_);
  while (dgram_in_.empty()) {
    if (err_) co_return Fail(err_);
    if (ctx && ctx->Done()) co_return Fail(ctx->Err());
    (void)co_await datagrams_.Wait(lk, kNoDeadline, ctx);
  }
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  co_return d;
}

// The closing packet is built under the lock, as ngtcp2 writes it, and goes out after the lock is
// released. A connection that ended before keeps its first error, and this call returns Closed.
Error Connection::CloseWithError(std::uint64_t code, std::string_view reason) {
  std::vector<std::byte> packet;
  {
    std::lock_guard lk(mu_);
    if (err_) return errors::Closed();
    packet = impl_->WriteClose(code, reason, /*application=*/true);
    Terminate(CloseError({code, std::string(reason), false, true}));
  }
  if (!packet.empty()) transport_->SendNow(std::move(packet), remote_);
  transport_->Forget(this);
  return {};
}

// Terminate sets handshake_ too, so that a failed handshake does not leave callers waiting. The
// result therefore comes from handshake_done_, not from having been woken.
Task<bool> Connection::HandshakeComplete(const Context* ctx) {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  (void)co_await handshake_.Wait(kNoDeadline, ctx);
  std::lock_guard lk(mu_);
  co_return handshake_done_;
}

bool Connection::IsHandshakeComplete() {
  std::lock_guard lk(mu_);
  return handshake_done_;
}

bool Connection::AttemptedEarlyData() {
  std::lock_guard lk(mu_);
  return impl_->early_attempted;
}

// With the engine's own TLS there is no GnuTLS session, and the answer is false.
bool Connection::UsedEarlyData() {
  std::lock_guard lk(mu_);
  return impl_->session && (gnutls_session_get_flags(impl_->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

Result<std::vector<std::byte>> Connection::ExportKeyingMaterial(std::string_view label,
                                                                std::span<const std::byte> context, size_t length) {
  std::lock_guard lk(mu_);
  // Keys come from whichever TLS runs the connection: own_tls when present, else the GnuTLS
  // session. Both need a finished handshake; before it, either case ends in the error below.
  if (handshake_done_ && impl_->own_tls) return impl_->own_tls->ExportKeyingMaterial(label, context, length);
  if (!handshake_done_ || !impl_->session) return Fail(Error::New("quic: the handshake has not completed"));
  std::vector<std::byte> out(length);
  const int rv =
      gnutls_prf_rfc5705(impl_->session, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Fail(Errorf("quic: exporter: %s", gnutls_strerror(rv)));
  return out;
}

std::string Connection::NegotiatedProtocol() {
  std::lock_guard lk(mu_);
  if (impl_->own_tls) return impl_->own_tls->NegotiatedProtocol();
  return impl_->session ? NegotiatedAlpn(impl_->session) : std::string();
}

void Connection::SetCongestionSender(std::unique_ptr<congestion::CongestionSender> sender) {
  std::lock_guard lk(mu_);
  // On a connection that has ended the sender is destroyed unused.
  if (impl_->conn && !err_) impl_->InstallSender(std::move(sender));
}

Task<Error> Connection::Done() {
  auto self = shared_from_this();  // a waiting call outlives its caller's reference
  (void)co_await done_.Wait();
  std::lock_guard lk(mu_);
  co_return err_;
}

Error Connection::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

// Takes the lock, so the caller must not hold it. Kicks that come before the packet writer has
// woken merge into one, as kicked_ stays set until Drive clears it.
void Connection::Kick() {
  std::lock_guard lk(mu_);
  if (kicked_) return;
  kicked_ = true;
  wake_.NotifyOne();
}

// Only the first call has an effect, so the error that ended the connection is not replaced by one
// that follows from it.
void Connection::Terminate(Error err) {
  if (err_) return;
  err_ = std::move(err);
  for (auto& [id, s] : streams_) {
    // A stream that was reset or cancelled earlier keeps its own reason.
    if (!s->read_error_) s->read_error_ = err_;
    if (!s->write_error_) s->write_error_ = err_;
    s->readable_.NotifyAll();
    s->writable_.NotifyAll();
  }
  // A stream holds the connection and this map holds the stream; clearing it breaks that cycle so
  // both can be freed.
  streams_.clear();
  // Streams never accepted hold the connection too.
  accept_bidi_.clear();
  accept_uni_.clear();
  accept_.NotifyAll();
  datagrams_.NotifyAll();
  wake_.NotifyAll();
  handshake_.Set();
  done_.Set();
}

// Feeds one received datagram to ngtcp2, which calls back into the connection before it returns.
// Whatever must be sent or forgotten through the transport is noted under the lock and done after
// it.
void Connection::Input(std::span<const std::uint8_t> data, const net::SocketAddr& from) {
  std::vector<std::byte> close_packet;
  bool ended = false;
  {
    std::lock_guard lk(mu_);
    if (err_ || !impl_->conn) return;
    ngtcp2_pkt_info pi{};
    const ngtcp2_path* path = &impl_->path.path;
    ngtcp2_path_storage moved;
    sockaddr_storage peer{};
    // remote_ is fixed at construction, so after a client has moved, its packets keep taking this
    // branch. The default `from` is not valid and means the known peer.
    if (server_ && from.AddrPort().IsValid() && from.AddrPort() != remote_.AddrPort()) {
      const socklen_t len = ToSockaddr(from.AddrPort(), &peer);
      ngtcp2_path_storage_init(&moved, impl_->path.path.local.addr, impl_->path.path.local.addrlen,
                               reinterpret_cast<sockaddr*>(&peer), len, nullptr);
      path = &moved.path;
    }
    const int rv = ngtcp2_conn_read_pkt(impl_->conn, path, &pi, data.data(), data.size(), NowTs());
    if (rv != 0) {
      close_packet = impl_->FailOnRead(rv);
      ended = err_.operator bool();
    } else {
      impl_->AfterAckEvents();
    }
    // Does what Kick does, which cannot be called with the lock held. Reading may have made an
    // acknowledgement due or opened a window, so a write round follows.
    if (!ended && !kicked_) {
      kicked_ = true;
      wake_.NotifyOne();
    }
  }
  if (!close_packet.empty()) transport_->SendNow(std::move(close_packet), remote_);
  if (ended) transport_->Forget(this);
}

// Each round waits for a kick or ngtcp2's timer, handles the timer, fills a batch under the lock
// and sends it without the lock, so Input and the streams go on during a slow send. `self` keeps
// the connection alive until the loop returns.
Task<void> Connection::Drive() {
  auto self = shared_from_this();
  std::vector<std::byte> batch(kBatchPackets * kPacketSlot);
  std::vector<size_t> sizes;
  std::vector<std::pair<std::vector<std::byte>, netip::AddrPort>> elsewhere;
  netip::AddrPort to;
  for (;;) {
    std::vector<std::byte> close_packet;
    bool ended = false;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (err_) co_return;
        const ngtcp2_tstamp now = NowTs();
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(impl_->conn);
        // Wake-ups are not trusted by themselves: the error, the kick and the expiry are tested
        // again, since ngtcp2's timer may have moved during the wait.
        if (kicked_ || expiry <= now) break;
        (void)co_await wake_.Wait(lk, ToRuntime(expiry, now));
      }
      // Cleared before writing. A kick that arrives during the send below sets it again, and the
      // next round starts without waiting.
      kicked_ = false;
      const ngtcp2_tstamp now = NowTs();
      if (ngtcp2_conn_get_expiry(impl_->conn) <= now) {
        const int rv = ngtcp2_conn_handle_expiry(impl_->conn, now);
        if (rv != 0) {
          close_packet = impl_->FailOnExpiry(rv);
          ended = true;
        } else {
          impl_->AfterLossTimer(now);
        }
      }
      if (!ended) {
        sizes.clear();
        elsewhere.clear();
        to = {};
        const int rv = impl_->WritePackets(batch, sizes, kBatchPackets, to, elsewhere);
        if (rv != 0) {
          close_packet = impl_->FailOnWrite(rv);
          ended = true;
        } else if (sizes.size() == kBatchPackets) {
          kicked_ = true;  // more may be ready: write again after sending these
        }
      }
    }
    if (!close_packet.empty()) transport_->SendNow(std::move(close_packet), remote_);
    if (ended) {
      transport_->Forget(this);
      co_return;
    }
    // These were written for another address than the batch and cannot share its single
    // destination.
    for (auto& [packet, peer] : elsewhere) transport_->SendNow(std::move(packet), net::SocketAddr("udp", peer));
    // The path ngtcp2 wrote for: the connection's own, or where its peer moved.
    const net::SocketAddr dest = to.IsValid() ? net::SocketAddr("udp", to) : remote_;
    if (!sizes.empty()) co_await transport_->Send(batch, sizes, dest);
  }
}

}  // namespace harlix::transport::quic
