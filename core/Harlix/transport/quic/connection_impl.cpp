/*
 * Connects ngtcp2 to Connection and Stream. StartClient or StartServer fills the settings, creates
 * the ngtcp2 connection and then attaches one of two TLS implementations to it. From then on
 * ngtcp2 calls the functions in Callbacks, with the connection's lock held, to deliver data,
 * acknowledgements and stream events, while WritePackets turns the send queues into packets. An
 * installed congestion sender gets its events through the slot functions, which gather packet
 * events and pass them to the driver as one frame. The Fail functions turn an ngtcp2 error into
 * the connection's final error and, where the peer should hear of it, a closing packet.
 */
#include "Harlix/transport/quic/connection_impl.h"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/clock.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/intake.h"
#include "Harlix/transport/quic/tls.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic {
namespace {

// Received datagrams kept for ReceiveDatagram; past this number new ones are dropped.
constexpr size_t kDatagramQueue = 1024;
constexpr size_t kDatagramFrameOverhead = 1 + 8;     // type and length fields at most
constexpr size_t kShortHeaderOverhead = 1 + 4 + 16;  // flags, packet number, AEAD tag
// Chunks of a stream offered to ngtcp2 in one call; further chunks wait for a later call.
constexpr size_t kMaxVecs = 16;

// The pointer is the owner that StartClient and StartServer pass when they create the ngtcp2
// connection.
Connection* ConnOf(void* user_data) { return static_cast<Connection*>(user_data); }

// Lets ngtcp2's TLS helper get from a GnuTLS session to its connection. Prepare fills the
// reference before conn exists, so conn is read when asked for, not stored.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection::Impl*>(ref->user_data)->conn; }

void Rand(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

}  // namespace

// Copies the address bytes as they are and turns the port to host order. A null pointer or another
// family, such as the zeroed address of a path that was not written, gives a default AddrPort.
netip::AddrPort FromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return netip::AddrPort(netip::Addr::From16(b), ntohs(in6->sin6_port));
  }
  return {};
}

// Returns the length for the family it wrote, which the path needs beside the address. Clearing
// the storage first leaves the IPv6 flow label and scope at zero. Whatever is not IPv4 takes the
// IPv6 form.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  const netip::Addr a = ap.addr();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    const auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  const auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

// ---- ngtcp2's callbacks (the connection's lock is held) ----

struct Callbacks {
  // A FIN counts by itself: with 100 bytes written and 100 sent, a queued FIN still makes this
  // true until fin_sent_ is set.
  static bool HasToSend(const Stream& s) { return s.sent_ < s.written_ || (s.fin_queued_ && !s.fin_sent_); }
  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, size_t len, void* user_data, void* stream_user_data) {
    auto* s = static_cast<Stream*>(stream_user_data);
    if (!s) {
      // Data on a stream the application gave up: let the peer go on.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // Nobody will read these bytes, so their credit goes back at once. On a stream still being
    // read, Read returns it as bytes are consumed, which is what holds back a peer that sends
    // faster than the application reads.
    if (s->read_stopped_) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else if (len > 0) {
      // Copied, because ngtcp2's buffer is valid only during the callback.
      s->recv_.emplace_back(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    s->readable_.NotifyAll();
    (void)user_data;
    return 0;
  }

  // Runs when the peer opens a stream. It goes both into streams_ and into the accept queue for
  // its kind, so data can arrive on it before the application accepts it.
  static int StreamOpen(ngtcp2_conn*, std::int64_t id, void* user_data) {
    Connection* c = ConnOf(user_data);
    auto s = c->NewStream(id);
    (ngtcp2_is_bidi_stream(id) ? c->accept_bidi_ : c->accept_uni_).push_back(std::move(s));
    // Both kinds of accept and OpenStreamSync wait here, so one wake-up could reach the wrong
    // waiter.
    c->accept_.NotifyAll();
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*,
                                   void* stream_user_data) {
    auto* s = static_cast<Stream*>(stream_user_data);
    if (!s) return 0;
    // Frees whole chunks only. With chunks of 1000 and 500 bytes, an acknowledgement up to 1200
    // drops the first and moves send_base_ to 1000; the second stays until 1500, as its tail may
    // have to be sent again.
    s->acked_ = std::max(s->acked_, offset + len);
    while (!s->send_.empty() && s->send_base_ + s->send_.front().size() <= s->acked_) {
      s->send_base_ += s->send_.front().size();
      s->send_.pop_front();
    }
    s->writable_.NotifyAll();
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                         void* stream_user_data) {
    Connection* c = ConnOf(user_data);
    if (auto* s = static_cast<Stream*>(stream_user_data)) {
      // From now on the stream is not queued again and Credit leaves its own window alone, raising
      // the connection's instead.
      s->closed_ = true;
      // A reader that saw neither a FIN nor a reset must still be released. It gets a reset when
      // ngtcp2 reports an application error code, otherwise the end of the stream.
      if (!s->fin_received_ && !s->read_error_) {
        s->read_error_ = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                             ? Error::New(Sprintf("stream %d canceled with error code %d", id, code), ErrorKind::kReset)
                             : errors::EndOfStream();
      }
      // Sending fails only if something was still waiting; a stream that had sent its bytes and
      // FIN ended normally.
      if (!s->write_error_ && HasToSend(*s)) s->write_error_ = errors::Closed();
      s->readable_.NotifyAll();
      s->writable_.NotifyAll();
    }
    // This may drop the last reference to the stream, so s must not be used after it.
    c->streams_.erase(id);
    // The peer may open another stream in its place.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void*,
                         void* stream_user_data) {
    if (auto* s = static_cast<Stream*>(stream_user_data)) {
      // Bytes not yet read are thrown away, so the next Read reports the reset and not the data
      // before it. Their credit goes back to the connection.
      s->DiscardUnread();
      s->read_error_ =
          Error::New(Sprintf("stream %d canceled by peer with error code %d", id, code), ErrorKind::kReset);
      s->readable_.NotifyAll();
    }
    return 0;
  }

  // The peer allows more streams: OpenStreamSync waits on accept_ and tries again.
  static int ExtendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ConnOf(user_data)->accept_.NotifyAll();
    return 0;
  }

  // Puts back a stream that WritePackets took out of the queue when the peer's window was full.
  // Without it the rest of its data would wait until the next Write.
  static int ExtendMaxStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void* stream_user_data) {
    if (auto* s = static_cast<Stream*>(stream_user_data); s && HasToSend(*s)) ConnOf(user_data)->QueueSend(*s);
    return 0;
  }

  static int ExtendMaxData(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Streams that stopped on the connection's window go on.
    Connection* c = ConnOf(user_data);
    for (auto& [id, s] : c->streams_) {
      if (HasToSend(*s)) c->QueueSend(*s);
    }
    return 0;
  }

  static int RecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, size_t len, void* user_data) {
    Connection* c = ConnOf(user_data);
    // The newest datagram is the one dropped. It returns success, since datagrams are unreliable
    // and an error here would end the connection.
    if (c->dgram_in_.size() >= kDatagramQueue) return 0;
    c->dgram_in_.emplace_back(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + len);
    c->datagrams_.NotifyAll();
    return 0;
  }

  // Replaces ngtcp2's GnuTLS helper when the engine's own TLS runs the handshake.
  static int OwnTlsRecvCryptoData(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                                  size_t len, void* user_data) {
    return ConnOf(user_data)->impl_->own_tls->Received(level, std::span(data, len));
  }

  static int HandshakeCompleted(ngtcp2_conn* conn, void* user_data) {
    Connection* c = ConnOf(user_data);
    c->handshake_done_ = true;
    // A server that refused the early data dropped it: ngtcp2 forgets the
    // streams it carried, and they are opened and sent again.
    Connection::Impl& impl = *c->impl_;
    // Resume sets early_attempted, and it needs a GnuTLS session, so session is not null on this
    // path.
    if (impl.early_attempted && (gnutls_session_get_flags(impl.session) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
      if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      c->ResendRejectedEarlyData();
    }
    // A ticket lets the client resume, with early data, next time.
    if (c->server_ && c->impl_->session) (void)gnutls_session_ticket_send(c->impl_->session, 1, 0);
    c->handshake_.Set();
    return 0;
  }

  // A ticket the server sent after the handshake: kept, with the limits of
  // its transport parameters, for the next dial.
  static int TicketReceived(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
    // Zero means that the message was sent, not received.
    if (!incoming) return 0;
    auto* impl = static_cast<Connection::Impl*>(
        static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(impl->conn);
    gnutls_datum_t d{};
    // Fetching the session data comes last because it allocates: when an earlier test fails there
    // is nothing to free.
    if (!impl->session_cache || !p || gnutls_session_get_data2(session, &d) != 0) return 0;
    SessionCache::Ticket t;
    t.session.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    // Early data leaves before the server's new parameters arrive, so the next dial needs these
    // limits to know how much it may send. Resume reads the same fields back.
    t.max_streams_bidi = p->initial_max_streams_bidi;
    t.max_streams_uni = p->initial_max_streams_uni;
    t.max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
    t.max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
    t.max_stream_data_uni = p->initial_max_stream_data_uni;
    t.max_data = p->initial_max_data;
    t.active_connection_id_limit = p->active_connection_id_limit;
    t.max_datagram_frame_size = p->max_datagram_frame_size;
    impl->session_cache->Put(impl->cache_key, std::move(t));
    return 0;
  }

  // FailOnRead tests this flag to tell a stateless reset from an ordinary close by the peer, as
  // both come back from ngtcp2 as draining.
  static int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    ConnOf(user_data)->impl_->reset_received = true;
    return 0;
  }

  // Makes a further id by which the peer may address this connection. Registering it lets the
  // transport route such packets here, and the reset token is derived by the transport from the id
  // itself.
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t cidlen, void* user_data) {
    Connection* c = ConnOf(user_data);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    const auto t = c->transport_->ResetToken(key);
    std::memcpy(token, t.data(), t.size());
    // The copy for cids_ is made before the key is moved into the transport's table.
    c->cids_.push_back(key);
    c->transport_->Register(std::move(key), c->shared_from_this());
    return 0;
  }

  // Undoes GetNewConnectionId for an id that is retired, in cids_ and in the transport.
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection* c = ConnOf(user_data);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    std::erase(c->cids_, key);
    c->transport_->Unregister(key);
    return 0;
  }

  // The congestion slot: ngtcp2's packet events become the driver's calls.
  // Per-packet events of an ACK are collected and handed over as one frame
  // once the ACK has been processed.
  static void SlotPacketSent(void* ud, ngtcp2_conn_stat* cstat, std::int64_t pn, size_t len, ngtcp2_tstamp ts) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    // InstallSender sets -1 and packet numbers start at 0, so a negative value means that nothing
    // has been sent under this sender yet.
    if (impl->first_sender_packet < 0) impl->first_sender_packet = pn;
    // ngtcp2 counted the packet already; the driver adds it itself.
    congestion::ByteCount in_flight = static_cast<congestion::ByteCount>(cstat->bytes_in_flight - len);
    impl->rtt_tracker.OnPacketSent(static_cast<congestion::MonoTime>(ts));
    impl->driver->OnPacketSent(static_cast<congestion::MonoTime>(ts), in_flight, pn,
                               static_cast<congestion::ByteCount>(len), true);
    // The driver may have changed the sender's window, and ngtcp2 must see it before it decides on
    // the next packet.
    impl->SyncWindow(cstat);
  }
  static void SlotPacketAcked(void* ud, ngtcp2_conn_stat*, std::int64_t pn, size_t len, ngtcp2_tstamp) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    // A packet for which Sent is false is left out, so the driver does not hear of it.
    if (impl->Sent(pn)) impl->acked.push_back({pn, static_cast<congestion::ByteCount>(len), 0});
  }
  static void SlotPacketLost(void* ud, ngtcp2_conn_stat* cstat, std::int64_t pn, size_t len, ngtcp2_tstamp) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    if (!impl->Sent(pn)) return;
    // Outside an ACK the packet has already left the bytes in flight.
    if (impl->lost.empty()) impl->loss_prior = static_cast<std::int64_t>(cstat->bytes_in_flight + len);
    // loss_prior was set by the first loss of the group: with 10800 bytes left in flight and a
    // lost packet of 1200 it is 12000. Later losses are added here without changing it.
    impl->lost.push_back({pn, static_cast<congestion::ByteCount>(len)});
  }
  static void SlotCongestionEvent(void* ud, ngtcp2_conn_stat*, ngtcp2_tstamp, ngtcp2_tstamp) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    // ngtcp2 calls it after losses, or alone for an ECN mark.
    if (impl->lost.empty() && impl->ecn) impl->ecn_mark = true;
  }
  static void SlotNewRttSample(void* ud, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    // The tracker takes the sample before SlotAckRecv hands the frame to the driver, with a flag
    // telling that one was taken.
    impl->TakeRtt(cstat, ts);
    impl->rtt_sampled = true;
  }
  // Hands over what the packet events of this ACK collected, as one event, and then empties the
  // lists for the next ACK. Losses taken here are gone when AfterAckEvents looks, so they are not
  // reported twice.
  static void SlotAckRecv(void* ud, ngtcp2_conn_stat* cstat, std::uint64_t prior, ngtcp2_tstamp ts) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    congestion::AckFrameEvent event;
    event.prior_in_flight = static_cast<congestion::ByteCount>(prior);
    event.ack_time = static_cast<congestion::MonoTime>(ts);
    event.took_rtt_sample = impl->rtt_sampled;
    // An ECN mark counts only when the ACK covers packets kept for this sender.
    event.ecn_congestion = impl->ecn_mark && !impl->acked.empty();
    for (const auto& a : impl->acked) event.largest_acked = std::max(event.largest_acked, a.packet_number);
    event.lost = impl->lost;
    event.acked = impl->acked;
    impl->driver->OnAckFrame(event);
    // Emptied after the driver has used the event, and before another ACK can add to them.
    impl->acked.clear();
    impl->lost.clear();
    impl->ecn_mark = false;
    impl->rtt_sampled = false;
    impl->SyncWindow(cstat);
  }
  // Answers for the window alone; the pacer's part is left to SlotNextSend.
  static int SlotCanSend(void* ud, ngtcp2_conn_stat*, std::uint64_t bytes_in_flight) {
    auto* impl = static_cast<Connection::Impl*>(ud);
    return impl->driver->CheckSend(MonotonicNanos(), static_cast<congestion::ByteCount>(bytes_in_flight)).window_allows;
  }
  // After each packet: when the pacer lets the next one go. Asked whether
  // or not the window is open now, since an ACK that opens it must not let
  // a burst past the pacer.
  static ngtcp2_tstamp SlotNextSend(void* ud, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
    congestion::CongestionSender& s = static_cast<Connection::Impl*>(ud)->driver->sender();
    // Zero lies in the past, so the next packet may go at once.
    if (s.HasPacingBudget(static_cast<congestion::MonoTime>(ts))) return 0;
    // TimeUntilSend may be negative; without the lower bound the unsigned cast would turn it into
    // a time far in the future and stop sending.
    return static_cast<ngtcp2_tstamp>(
        std::max<congestion::MonoTime>(0, s.TimeUntilSend(static_cast<congestion::ByteCount>(cstat->bytes_in_flight))));
  }
};

// ---- Impl ----

Connection::Impl::~Impl() {
  own_tls.reset();  // a handshake still running ends before the connection it submits to
  // The connection holds the session as its TLS handle, so the session is released after it.
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Fills what client and server share; each then adds the callbacks and parameters of its role
// before creating the connection. Nothing here needs conn, which does not exist yet.
void Connection::Impl::Prepare(const Config& cfg, ngtcp2_callbacks* cb, ngtcp2_settings* settings,
                               ngtcp2_transport_params* params) {
  const socklen_t local_len = ToSockaddr(owner->local_.AddrPort(), &local);
  const socklen_t remote_len = ToSockaddr(owner->remote_.AddrPort(), &remote);
  // The path is kept in Impl because Input uses it again for packets from the known peer, and its
  // local half for packets from a new address.
  ngtcp2_path_storage_init(&path, reinterpret_cast<sockaddr*>(&local), local_len, reinterpret_cast<sockaddr*>(&remote),
                           remote_len, nullptr);
  ref.get_conn = GetConn;
  ref.user_data = this;

  // Callbacks that are not set below stay null, which is how ngtcp2 knows that an optional one is
  // absent.
  std::memset(cb, 0, sizeof *cb);
  cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb->encrypt = ngtcp2_crypto_encrypt_cb;
  cb->decrypt = ngtcp2_crypto_decrypt_cb;
  cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb->update_key = ngtcp2_crypto_update_key_cb;
  cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb->rand = Rand;
  cb->recv_stream_data = Callbacks::RecvStreamData;
  cb->stream_open = Callbacks::StreamOpen;
  cb->acked_stream_data_offset = Callbacks::AckedStreamDataOffset;
  cb->stream_close = Callbacks::StreamClose;
  cb->stream_reset = Callbacks::StreamReset;
  cb->extend_max_local_streams_bidi = Callbacks::ExtendMaxLocalStreams;
  cb->extend_max_local_streams_uni = Callbacks::ExtendMaxLocalStreams;
  cb->extend_max_stream_data = Callbacks::ExtendMaxStreamData;
  cb->recv_datagram = Callbacks::RecvDatagram;
  cb->handshake_completed = Callbacks::HandshakeCompleted;
  cb->recv_stateless_reset = Callbacks::RecvStatelessReset;
  cb->get_new_connection_id = Callbacks::GetNewConnectionId;
  cb->remove_connection_id = Callbacks::RemoveConnectionId;

  ngtcp2_settings_default(settings);
  settings->initial_ts = NowTs();
  settings->handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.handshake_idle_timeout).count());
  settings->max_window = cfg.max_connection_window;
  settings->max_stream_window = cfg.max_stream_window;
  // QUIC needs paths that carry 1200 bytes, and a packet must fit its slot in the batch. A
  // configured 0 thus becomes 1200, and a value above kPacketSlot becomes kPacketSlot.
  settings->max_tx_udp_payload_size = std::clamp<size_t>(cfg.max_udp_payload_size, 1200, kPacketSlot);
  settings->no_pmtud = cfg.disable_path_mtu_discovery ? 1 : 0;
  // Used until InstallSender puts a sender in its place.
  settings->cc_algo = NGTCP2_CC_ALGO_CUBIC;

  // These are the limits set for the peer, not the ones this side must keep to.
  ngtcp2_transport_params_default(params);
  params->initial_max_stream_data_bidi_local = cfg.initial_stream_window;
  params->initial_max_stream_data_bidi_remote = cfg.initial_stream_window;
  params->initial_max_stream_data_uni = cfg.initial_stream_window;
  params->initial_max_data = cfg.initial_connection_window;
  params->initial_max_streams_bidi = cfg.max_incoming_streams;
  params->initial_max_streams_uni = cfg.max_incoming_uni_streams;
  params->max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.max_idle_timeout).count());
  params->active_connection_id_limit = 4;
  // A datagram frame size of 0 tells the peer to send none; 65535 leaves the path as the real
  // limit.
  params->max_datagram_frame_size = cfg.enable_datagrams ? 65535 : 0;
}

// A context in `tls` selects GnuTLS; a null one selects the engine's own TLS. The ngtcp2
// connection is created first, since either TLS works on it. On failure the members made so far
// stay with Impl and its destructor frees them.
Error Connection::Impl::StartClient(const Config& cfg, const ClientTls& tls_settings,
                                    std::shared_ptr<const ClientTlsContext> tls,
                                    std::span<const std::uint8_t> scid_bytes) {
  client_tls = std::move(tls);
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Prepare(cfg, &cb, &settings, &params);
  cb.client_initial = client_tls ? ngtcp2_crypto_client_initial_cb : OwnTlsClientInitial;
  if (!client_tls) cb.recv_crypto_data = Callbacks::OwnTlsRecvCryptoData;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  ngtcp2_cid dcid, scid;
  // A client picks a random id for the server, at least 8 bytes long by QUIC's rules, and uses it
  // until the server answers with its own.
  dcid.datalen = 16;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, owner);
      rv != 0) {
    return Errorf("quic: %s", ngtcp2_strerror(rv));
  }
  if (client_tls) {
    if (Error err = Attach(cfg, client_tls->NewSession(&ref)); err) return err;
    // Needs the attached session, and must run before the first packet, as that is where early
    // data can begin.
    Resume(cfg, tls_settings);
    return {};
  }
  auto own = OwnTls::Client(conn, tls_settings);
  if (!own) return own.error();
  // Kept before Start, so that its failure can still be asked for. Attach without a session then
  // sets just the keep-alive.
  own_tls = std::move(*own);
  (void)Attach(cfg, gnutls_session_t{nullptr});
  // The first hello goes out with the first packet.
  if (own_tls->Start() != 0) return own_tls->Failure() ? own_tls->Failure() : Error::New("quic: TLS handshake failed");
  return {};
}

// `hd` is the header of the client's first packet: its source id becomes the id to send to, and
// its version the one spoken. An ECH configuration in the context selects the engine's own TLS,
// otherwise GnuTLS is used.
Error Connection::Impl::StartServer(const Config& cfg, std::shared_ptr<const ServerTlsContext> tls,
                                    const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> scid_bytes,
                                    std::span<const std::uint8_t, 16> reset_token) {
  server_tls = std::move(tls);
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Prepare(cfg, &cb, &settings, &params);
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  if (server_tls->Ech()) cb.recv_crypto_data = Callbacks::OwnTlsRecvCryptoData;
  // QUIC has the server return the destination id the client first used, and the client refuses
  // the handshake when it differs.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // With this token the peer can recognise a stateless reset for the connection's first id.
  std::memcpy(params.stateless_reset_token, reset_token.data(), reset_token.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path.path, hd.version, &cb, &settings, &params, nullptr,
                                      owner);
      rv != 0) {
    return Errorf("quic: %s", ngtcp2_strerror(rv));
  }
  if (!server_tls->Ech()) return Attach(cfg, server_tls->NewSession(&ref, cfg.allow_0rtt));
  own_tls = OwnTls::Server(conn, server_tls->Ech(), server_tls->Alpn(), owner->RemoteAddr().String());
  (void)Attach(cfg, gnutls_session_t{nullptr});
  if (own_tls->Start() != 0) return own_tls->Failure() ? own_tls->Failure() : Error::New("quic: TLS handshake failed");
  return {};
}

// Sets up ticket keeping and, where a usable ticket exists, early data. Each early return leaves
// early_attempted false, and the connection does a full handshake or resumes without 0-RTT.
void Connection::Impl::Resume(const Config& cfg, const ClientTls& tls) {
  if (!tls.session_cache) return;
  session_cache = tls.session_cache;
  cache_key = SessionCache::Key(tls, owner->RemoteAddr().String());
  // Installed before the 0-RTT test, so tickets are kept even when this connection sends no early
  // data.
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     Callbacks::TicketReceived);
  if (!cfg.enable_0rtt) return;
  auto t = session_cache->Take(cache_key);
  // A ticket GnuTLS cannot take leaves a full handshake.
  if (!t || gnutls_session_set_data(session, t->session.data(), t->session.size()) != 0) return;
  // The kept limits stand in for the server's parameters until it sends new ones; without them
  // ngtcp2 could open no stream before the handshake.
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t->max_streams_bidi;
  p.initial_max_streams_uni = t->max_streams_uni;
  p.initial_max_stream_data_bidi_local = t->max_stream_data_bidi_local;
  p.initial_max_stream_data_bidi_remote = t->max_stream_data_bidi_remote;
  p.initial_max_stream_data_uni = t->max_stream_data_uni;
  p.initial_max_data = t->max_data;
  p.active_connection_id_limit = t->active_connection_id_limit;
  p.max_datagram_frame_size = t->max_datagram_frame_size;
  ngtcp2_conn_set_early_remote_transport_params(conn, &p);
  // Tells HandshakeCompleted to check whether the server took the data and to send it again if
  // not.
  early_attempted = true;
}

// Accepts a null session, which the engine's own TLS passes, and then sets only the keep-alive. A
// failed NewSession arrives here as an error and is passed on.
Error Connection::Impl::Attach(const Config& cfg, Result<gnutls_session_t> s) {
  if (!s) return s.error();
  session = *s;
  if (session) ngtcp2_conn_set_tls_native_handle(conn, session);
  if (cfg.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.keep_alive_period).count()));
  }
  return {};
}

// Takes the smaller of what the path and the peer allow. With a path of 1200 bytes and a
// destination id of 8, the overhead is 21 + 8 + 9 = 38, which leaves 1162; a peer limit of 65535
// allows 65526, so the result is 1162. The comparisons keep the unsigned subtractions from
// wrapping.
size_t Connection::Impl::MaxDatagramPayload() {
  if (!conn) return 0;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const size_t dcid_len = ngtcp2_conn_get_dcid(conn)->datalen;
  const size_t overhead = kShortHeaderOverhead + dcid_len + kDatagramFrameOverhead;
  const size_t by_path = path_max > overhead ? path_max - overhead : 0;
  const size_t by_peer = params->max_datagram_frame_size > kDatagramFrameOverhead
                             ? static_cast<size_t>(params->max_datagram_frame_size) - kDatagramFrameOverhead
                             : 0;
  return std::min(by_path, by_peer);
}

// Fills one slot of `batch` per packet and records its length in `sizes`, until `max` packets are
// ready or ngtcp2 has nothing it may send. Datagrams go before stream data. Returns 0, or an
// ngtcp2 error that ends the connection. Data that did not get out stays queued for the next call.
int Connection::Impl::WritePackets(std::vector<std::byte>& batch, std::vector<size_t>& sizes, size_t max,
                                   netip::AddrPort& to,
                                   std::vector<std::pair<std::vector<std::byte>, netip::AddrPort>>& elsewhere) {
  Connection& c = *owner;
  const ngtcp2_tstamp ts = NowTs();
  const size_t maxlen = std::min(kPacketSlot, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  while (sizes.size() < max) {
    // After a "write more" answer `sizes` has not grown, so the next pass gets the same slot and
    // goes on with the packet begun there, as ngtcp2 requires.
    auto* out = reinterpret_cast<std::uint8_t*>(batch.data() + sizes.size() * kPacketSlot);
    ngtcp2_ssize nwrite = 0;
    if (!c.dgram_out_.empty()) {
      auto& d = c.dgram_out_.front();
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, maxlen, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           0, &v, 1, ts);
      // The frame is in the packet even if the packet is not finished; keeping the datagram would
      // send it twice.
      if (accepted) c.dgram_out_.pop_front();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        // The path shrank under a datagram that was queued when it fitted.
        log::Infoln("[QUIC] datagram of %d bytes dropped: the path now carries at most %d", d.size(),
                    MaxDatagramPayload());
        // Popped after the log line, which reads d, a reference into the queue.
        c.dgram_out_.pop_front();
        continue;
      }
      if (nwrite < 0) return static_cast<int>(nwrite);
      if (nwrite == 0) {
        // A datagram too large for the path would stay at the front and block those behind it.
        // Otherwise zero means that sending must wait, and the datagram keeps its place.
        if (!accepted && !c.dgram_out_.empty() && c.dgram_out_.front().size() > MaxDatagramPayload()) {
          log::Infoln("[QUIC] datagram of %d bytes dropped: the path now carries at most %d",
                      c.dgram_out_.front().size(), MaxDatagramPayload());
          c.dgram_out_.pop_front();
          continue;
        }
        break;
      }
      sizes.push_back(static_cast<size_t>(nwrite));
      if (sender) ngtcp2_conn_update_pkt_tx_time(conn, ts);
      continue;
    }

    Stream* s = nullptr;
    // Finds the first stream with something to send and leaves it at the front. Entries whose
    // stream is gone, failed or has nothing left are removed, with the flag cleared so that the
    // stream can be queued again.
    while (!c.send_queue_.empty()) {
      auto it = c.streams_.find(c.send_queue_.front());
      if (it != c.streams_.end() && Callbacks::HasToSend(*it->second) && !it->second->write_error_) {
        s = it->second.get();
        break;
      }
      if (it != c.streams_.end()) it->second->in_send_queue_ = false;
      c.send_queue_.pop_front();
    }
    size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (s) {
      id = s->id_;
      std::uint64_t pos = s->send_base_;
      std::uint64_t total = 0;
      for (auto& chunk : s->send_) {
        if (nvec == kMaxVecs) break;
        const std::uint64_t end = pos + chunk.size();
        // Leaves out what was sent and is kept only for its acknowledgement. With chunks of 1000
        // and 500 bytes from offset 0 and sent_ at 1200, the first is passed over and the second
        // gives its last 300 bytes.
        if (end > s->sent_) {
          const size_t skip = s->sent_ > pos ? static_cast<size_t>(s->sent_ - pos) : 0;
          vecs[nvec++] = {reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          total += chunk.size() - skip;
        }
        pos = end;
      }
      // The FIN is offered only when the vectors reach the end of what was written. If kMaxVecs
      // cut the list short, total falls short too and the FIN waits.
      if (s->fin_queued_ && s->sent_ + total == s->written_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    // Without a stream the flags are 0, which finishes a packet begun in an earlier pass and lets
    // ngtcp2 send acknowledgements and other frames of its own.
    nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, maxlen, &ndatalen, s ? flags : 0, id,
                                       s ? vecs.data() : nullptr, nvec, ts);
    // -1 means that no stream frame was written, while 0 is a valid length for a bare FIN. If 200
    // of 300 offered bytes fit, sent_ grows by 200 and the FIN is still owed.
    if (s && ndatalen >= 0) {
      s->sent_ += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->written_) s->fin_sent_ = true;
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          // The packet has room left. A stream with more data stays at the front to fill it; a
          // finished one makes way for the next.
          if (s && !Callbacks::HasToSend(*s)) {
            s->in_send_queue_ = false;
            c.send_queue_.pop_front();
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // We did not end it: the peer's STOP_SENDING did (ngtcp2 answered
          // with RESET_STREAM).
          if (s && !s->write_error_) {
            s->write_error_ = Error::New(Sprintf("stream %d stopped by peer", s->id_), ErrorKind::kReset);
            s->writable_.NotifyAll();
          }
          [[fallthrough]];
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Waits for the peer's window (extend_max_stream_data queues it
          // again) or is gone.
          if (s) {
            s->in_send_queue_ = false;
            c.send_queue_.pop_front();
          }
          continue;
        default:
          return static_cast<int>(nwrite);
      }
    }
    if (s) {
      // The packet is complete or nothing could be written. In both cases an unfinished stream
      // goes to the back with its flag still set, so it is not lost when the loop ends below.
      c.send_queue_.pop_front();
      if (Callbacks::HasToSend(*s)) {
        c.send_queue_.push_back(s->id_);  // round robin between streams
      } else {
        s->in_send_queue_ = false;
      }
    }
    if (nwrite == 0) break;
    const netip::AddrPort peer = FromSockaddr(ps.path.remote.addr);
    // The first packet fixes the destination of the whole batch.
    if (sizes.empty()) to = peer;
    // ngtcp2 may write for another path, for instance to probe an address the peer moved to. Such
    // a packet is copied out, because its slot is filled again in the next pass.
    if (peer.IsValid() && to.IsValid() && peer != to) {
      elsewhere.emplace_back(
          std::vector<std::byte>(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + nwrite), peer);
      continue;
    }
    sizes.push_back(static_cast<size_t>(nwrite));
    // An installed sender paces each packet; ngtcp2's own pacing spreads
    // whole batches.
    if (sender) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  }
  // Tells ngtcp2 that the writing round is over, from which it works out when its pacing allows
  // the next one.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return 0;
}

// Returns the closing packet, or an empty vector when there is none to send: the connection was
// not created, it is closing or draining already, or ngtcp2 wrote nothing. `application` selects
// whose error space the code belongs to.
std::vector<std::byte> Connection::Impl::WriteClose(std::uint64_t code, std::string_view reason, bool application) {
  if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return {};
  ngtcp2_connection_close_error ccerr;
  if (application) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  std::vector<std::byte> buf(kPacketSlot);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn, &ps.path, &pi, reinterpret_cast<std::uint8_t*>(buf.data()), buf.size(), &ccerr, NowTs());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Ends the connection for an error from reading a packet, and returns the packet to send. It is
// empty where the peer closed, reset or was dropped, as no answer is due then.
std::vector<std::byte> Connection::Impl::FailOnRead(int rv) {
  Connection& c = *owner;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    if (reset_received) {
      c.Terminate(ErrStatelessReset());
      return {};
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.code = ccerr.error_code;
    // Copied, as the reason points to memory that is not ours.
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.remote = true;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    c.Terminate(CloseError(std::move(info)));
    return {};
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    c.Terminate(Error::New("quic: connection dropped", ErrorKind::kReset));
    return {};
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    c.Terminate(Error::New("quic: no compatible QUIC version"));
    return {};
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    // QUIC carries a TLS alert as 0x100 plus its number, so alert 40 goes out as 0x128.
    auto packet = WriteClose(NGTCP2_CRYPTO_ERROR | alert, {}, false);
    // The engine's own TLS says why itself (an ECH rejection carries the
    // server's retry configurations).
    if (own_tls && own_tls->Failure()) {
      c.Terminate(own_tls->Failure());
    } else {
      c.Terminate(Errorf("quic: TLS handshake failed: %s", name ? name : "alert"));
    }
    return packet;
  }
  return FailOnWrite(rv);
}

// Timeouts end the connection without a packet, as the peer is taken to be gone. Idling out before
// the handshake is done is reported as a handshake timeout, which is what the caller was waiting
// for.
std::vector<std::byte> Connection::Impl::FailOnExpiry(int rv) {
  Connection& c = *owner;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    c.Terminate(c.handshake_done_ ? ErrIdleTimeout() : ErrHandshakeTimeout());
    return {};
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    c.Terminate(ErrHandshakeTimeout());
    return {};
  }
  return FailOnWrite(rv);
}

// The common ending for errors without a case of their own, from reading and timers as well.
// ngtcp2 maps its library code to the transport error the peer is told, while the local error
// keeps ngtcp2's text.
std::vector<std::byte> Connection::Impl::FailOnWrite(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  auto packet = WriteClose(ccerr.error_code, {}, false);
  owner->Terminate(Errorf("quic: %s", ngtcp2_strerror(rv)));
  return packet;
}

// A minimum of UINT64_MAX means that ngtcp2 has none yet, and is passed on as 0.
void Connection::Impl::TakeRtt(const ngtcp2_conn_stat* cstat, ngtcp2_tstamp now) {
  // The minimum is kept by the tracker, not taken from ngtcp2, which never
  // raises it again.
  rtt_tracker.OnSample(static_cast<std::int64_t>(now), static_cast<std::int64_t>(cstat->latest_rtt),
                       static_cast<std::int64_t>(cstat->smoothed_rtt),
                       cstat->min_rtt == UINT64_MAX ? 0 : static_cast<std::int64_t>(cstat->min_rtt));
}

// Overwrites ngtcp2's window by the sender's. A negative window becomes 0, since the unsigned cast
// would make it huge. It needs an installed sender, which holds for the slot functions that call
// it.
void Connection::Impl::SyncWindow(ngtcp2_conn_stat* cstat) {
  cstat->cwnd = static_cast<std::uint64_t>(std::max<congestion::ByteCount>(sender->GetCongestionWindow(), 0));
}

// Can replace an earlier sender while packets are in flight. The collected events belong to the
// old one and are dropped, and the first packet number starts over so that the new sender has its
// own range.
void Connection::Impl::InstallSender(std::unique_ptr<congestion::CongestionSender> s) {
  driver.reset();  // before the sender it refers to
  sender = std::move(s);
  acked.clear();
  lost.clear();
  first_sender_packet = -1;
  // The size the driver starts from; AfterAckEvents reports growth against it.
  datagram_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  driver = std::make_unique<congestion::SenderDriver>(*sender, rtt, static_cast<congestion::ByteCount>(datagram_size));
  ngtcp2_cc_slot slot{};
  slot.user_data = this;
  slot.on_pkt_sent = Callbacks::SlotPacketSent;
  slot.on_pkt_acked = Callbacks::SlotPacketAcked;
  slot.on_pkt_lost = Callbacks::SlotPacketLost;
  slot.congestion_event = Callbacks::SlotCongestionEvent;
  slot.on_ack_recv = Callbacks::SlotAckRecv;
  slot.new_rtt_sample = Callbacks::SlotNewRttSample;
  slot.can_send = Callbacks::SlotCanSend;
  slot.next_send_ts = Callbacks::SlotNextSend;
  (void)ngtcp2_conn_set_cc_slot(conn, &slot);
}

// Reports losses found by the timer, which no ACK frame will carry, together with the bytes in
// flight before them. It does nothing while ngtcp2's own congestion control is in use.
void Connection::Impl::AfterLossTimer(ngtcp2_tstamp now) {
  if (!driver) return;
  if (!lost.empty()) {
    driver->OnLossTimer(static_cast<congestion::MonoTime>(now), loss_prior, lost);
    lost.clear();
  }
  AfterAckEvents();
}

// Runs after a packet was read. Losses still in the list were not part of an ACK frame, so they go
// through AfterLossTimer, which empties the list and calls back here once for the size check; the
// calls cannot go round again.
void Connection::Impl::AfterAckEvents() {
  if (!driver) return;
  if (!lost.empty()) {
    AfterLossTimer(NowTs());
    return;
  }
  const size_t size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // Only growth is passed on: from 1200 to 1452 the driver is told, back to 1200 it is not. The
  // new size is stored before the driver is asked, so a refused size is not offered again after
  // each packet.
  if (size > datagram_size) {
    datagram_size = size;
    // A sender that refuses the size keeps its own: the connection goes on.
    if (auto r = driver->OnPathMtuGrown(static_cast<congestion::ByteCount>(size)); !r) {
      log::Warnln("[QUIC] congestion sender kept its datagram size: %s", r.error().Text());
    }
  }
}

}  // namespace harlix::transport::quic
