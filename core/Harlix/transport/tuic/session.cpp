/*
 * Holds what both ends of a TUIC connection share: token derivation, the choice of congestion
 * controller, one-shot commands on unidirectional streams, and the stream and UDP connection
 * objects. A UDP write becomes a Packet that leaves by stream or as a datagram, cut into fragments
 * where version 5 needs it. A read takes Packets from the input queue and feeds them to the
 * defragmenter until one is whole. Closing happens once per object, and later calls return the
 * first result.
 */
#include "Harlix/transport/tuic/session.h"

#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/quic/errors.h"

namespace harlix::transport::tuic {
namespace {

// The initial packet size of the connections this transport makes.
constexpr congestion::ByteCount kInitialPacketSize = 1280;

// The largest number of fragments a datagram is cut into (one-byte count).
constexpr size_t kMaxFragments = 255;

Error ErrFragmentSize() { return Error::New("tuic: datagram limit leaves no room for a fragment"); }

}  // namespace

// Derives the version-5 token from the TLS session's exporter, with the UUID as label and the
// password as context. Both ends compute it separately and get equal tokens when the session, the
// UUID and the password agree.
Result<std::array<std::uint8_t, 32>> GenToken(quic::Connection& conn, const common::utils::UUID& uuid,
                                              std::string_view password) {
  // The label is the 16 raw bytes, not the UUID's text form; the other end must use the same form
  // or the tokens differ.
  const std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  auto km = conn.ExportKeyingMaterial(label, std::as_bytes(std::span(password.data(), password.size())), 32);
  if (!km) return Fail(km.error());
  std::array<std::uint8_t, 32> token{};
  std::memcpy(token.data(), km->data(), token.size());
  return token;
}

// Installs the controller named by `keyword` and returns its initial window in bytes. An unknown
// keyword returns 0 and leaves the connection's current controller in place.
std::uint64_t SetCongestionController(quic::Connection& conn, std::string_view keyword, int cwnd) {
  // Counted in packets: zero or less falls back to 32, which at 1280 bytes each gives an initial
  // window of 40960.
  const congestion::ByteCount window = cwnd <= 0 ? 32 : cwnd;
  const congestion::ByteCount p = kInitialPacketSize;
  std::unique_ptr<congestion::CongestionSender> sender;
  congestion::ByteCount initial = 0;
  if (keyword == "bbr" || keyword == "bbr_harlix_v2") {
    initial = window * p;
    sender = congestion::bbr_v2::NewBbrSender(p, initial, 20000 * p);
  } else if (keyword == "bbr_harlix_v1") {
    initial = window * 1280;
    sender = congestion::bbr_v1::NewBBRSender(p, initial, 12800000);
  } else if (keyword == "cubic" || keyword == "new_reno") {
    // The configured window is not used here; cubic and new_reno start at 32 packets.
    initial = 32 * p;
    sender = congestion::NewCubicSender(keyword == "new_reno", p, initial, 20000 * p);
  } else {
    return 0;
  }
  conn.SetCongestionSender(std::move(sender));
  return static_cast<std::uint64_t>(initial);
}

bool IsNetworkError(const Error& e) {
  if (!e) return false;
  // A connection closed with a close record does not count as a network error, whatever kind the
  // error also has.
  if (e.Detail<quic::CloseInfo>()) return false;
  return e.IsTimeout() || e.Is(ErrorKind::kReset) || e.Is(ErrorKind::kRefused) || e.Is(ErrorKind::kUnreachable);
}

bool IsClosedWithCode(const Error& e, std::uint64_t code) {
  auto info = e.Detail<quic::CloseInfo>();
  // Both conditions matter, because transport errors have a code space of their own where the same
  // number means something else.
  return info && info->application && info->code == code;
}

Error StreamConn::Close() {
  // The write deadline of now comes first, so that a write still under way does not hold on.
  // Concurrent callers wait for the first to finish and then read its result. The callback must
  // not call Close() itself, since re-entering the same once flag deadlocks.
  std::call_once(once_, [this] {
    stream_->SetWriteDeadline(RuntimeNow());
    stream_->CancelRead(0);
    result_ = stream_->Close();
    if (on_close_) on_close_();
  });
  return result_;
}

Task<Error> SendUni(quic::Connection& conn, std::span<const std::byte> bytes) {
  auto s = conn.OpenUniStream();
  if (!s) co_return s.error();
  auto w = co_await (*s)->Write(bytes);
  // The stream is closed even after a failed write, and the write's error takes precedence.
  // `bytes` must stay valid until the task ends.
  Error closed = (*s)->Close();
  if (!w) co_return w.error();
  co_return closed;
}

// Collects a unidirectional stream up to its end. End of stream is the success case; any other
// read error, or too many bytes, cancels the stream and fails.
Task<Result<std::vector<std::byte>>> ReadUni(quic::Stream& s) {
  std::vector<std::byte> out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEOF)) break;
      s.CancelRead(0);
      co_return Fail(n.error());
    }
    // Tested before appending, so the buffer never grows past the limit; a command of exactly that
    // size still passes.
    if (out.size() + *n > kMaxUniCommand) {
      s.CancelRead(0);
      co_return Fail(Error::New("tuic: command too long"));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  s.CancelRead(0);
  co_return out;
}

Error UdpConn::SetReadDeadline(TimePoint t) {
  // Next() loads this once per pass, so a new deadline counts from its next pass on.
  read_deadline_ = t.time_since_epoch().count();
  return {};
}

Task<Result<Packet>> UdpConn::Next() {
  // A connection without an input queue can write but not read, as with the server's reply
  // connections.
  if (!o_.input) co_return Fail(errors::Closed());
  for (;;) {
    const TimePoint deadline{TimePoint::duration(read_deadline_.load())};
    // An expired deadline fails here even when a packet is already queued.
    if (deadline != kNoDeadline && deadline <= RuntimeNow()) co_return Fail(errors::Timeout());
    auto p = co_await o_.input->Recv(deadline);
    if (!p) {
      // A failed receive does not tell why, so the causes are tried in order: our own Close(),
      // then the deadline, and otherwise the queue was closed from elsewhere.
      if (closed_) co_return Fail(errors::Closed());
      if (deadline != kNoDeadline && deadline <= RuntimeNow()) co_return Fail(errors::Timeout());
      co_return Fail(errors::ClosedPipe());
    }
    if (auto whole = defrag_.Feed(std::move(*p))) co_return std::move(*whole);
  }
}

Task<Result<std::pair<size_t, net::SocketAddr>>> UdpConn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await Next();
  if (!p) co_return Fail(p.error());
  // A short buffer truncates the datagram: 100 bytes read into 60 give 60, and the rest is lost.
  const size_t n = std::min(buf.size(), p->data.size());
  std::memcpy(buf.data(), p->data.data(), n);
  co_return std::make_pair(n, SourceAddr(p->addr));
}

Task<net::packet::WaitReadResult> UdpConn::WaitReadFrom() {
  net::packet::WaitReadResult r;
  auto p = co_await Next();
  if (!p) {
    r.err = p.error();
    co_return r;
  }
  // The payload moves to the heap so that the span in the result stays valid while the result
  // itself is moved. `put` takes over the ownership, and calling it frees the bytes.
  auto owned = std::make_unique<std::vector<std::byte>>(std::move(p->data));
  r.addr = SourceAddr(p->addr);
  // An empty datagram returns its address with neither data nor `put`, so a caller must not assume
  // `put` is set.
  if (owned->empty()) co_return r;
  r.data = std::span(*owned);
  r.put = [owned = std::move(owned)]() mutable { owned.reset(); };
  co_return r;
}

Error UdpConn::SendFragments(const Packet& head, std::span<const std::byte> payload, size_t frag_size) {
  if (frag_size == 0) return ErrFragmentSize();
  // Rounds up: 2500 bytes at 1170 each give 3 fragments of 1170, 1170 and 160. The zero test above
  // keeps this division valid.
  const size_t total = (payload.size() + frag_size - 1) / frag_size;
  // Also keeps the one-byte casts below from wrapping.
  if (total > kMaxFragments) return Errorf("tuic: datagram of %d bytes needs more than 255 fragments", payload.size());
  std::vector<std::byte> out;
  for (size_t i = 0; i < total; ++i) {
    Packet frag;
    frag.assoc_id = head.assoc_id;
    frag.pkt_id = head.pkt_id;
    frag.frag_total = static_cast<std::uint8_t>(total);
    frag.frag_id = static_cast<std::uint8_t>(i);
    if (i == 0) frag.addr = head.addr;  // later fragments: no address
    const auto part = payload.subspan(i * frag_size, std::min(frag_size, payload.size() - i * frag_size));
    frag.data.assign(part.begin(), part.end());
    // Keeps the capacity, so later fragments reuse the buffer.
    out.clear();
    WritePacket(out, frag, o_.ver);
    // Stops at the first failure. Fragments already sent stay sent, and the receiver is left with
    // an incomplete datagram.
    if (Error e = conn_->SendDatagram(out)) return e;
  }
  return {};
}

Task<Error> UdpConn::Send(Packet p, std::span<const std::byte> payload) {
  // A stream has no datagram limit, so the packet goes out whole in either version.
  if (!o_.native) {
    p.data.assign(payload.begin(), payload.end());
    std::vector<std::byte> out;
    WritePacket(out, p, o_.ver);
    co_return co_await SendUni(*conn_, out);
  }
  if (o_.ver == kVer4) {
    // Version 4 has no fragment fields, so an oversized payload is refused with the limit in the
    // error.
    if (payload.size() > o_.max_relay_packet_size) co_return quic::DatagramTooLargeError(o_.max_relay_packet_size);
    p.data.assign(payload.begin(), payload.end());
    std::vector<std::byte> out;
    WritePacket(out, p, o_.ver);
    co_return conn_->SendDatagram(out);
  }
  Error e;
  if (payload.size() > o_.max_relay_packet_size) {
    e = SendFragments(p, payload, o_.max_relay_packet_size);
  } else {
    p.data.assign(payload.begin(), payload.end());
    std::vector<std::byte> out;
    WritePacket(out, p, o_.ver);
    e = conn_->SendDatagram(out);
  }
  if (auto too_large = e.Detail<quic::DatagramTooLarge>()) {
    // The path carries less than we assumed: once more, in fragments that fit.
    const size_t limit = too_large->max_size;
    // A limit of 1200 leaves 1173 payload bytes per fragment; a limit of 27 or less leaves 0,
    // which SendFragments refuses. The packet id stays the same, and a receiver holding pieces
    // with another total starts over.
    e = SendFragments(p, payload, limit > kPacketHeaderReserve ? limit - kPacketHeaderReserve : 0);
  }
  co_return e;
}

Task<Result<size_t>> UdpConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  if (buf.size() > 65535) co_return Fail(quic::DatagramTooLargeError(65535));
  if (closed_) co_return Fail(errors::Closed());
  if (o_.write_closed && o_.write_closed->load()) {
    // The other end has dissociated. Closing here runs the close callback before the write fails.
    Close();
    co_return Fail(errors::Closed());
  }
  auto a = NewAddressNetAddr(addr);
  Error e;
  if (!a) {
    e = a.error();
  } else {
    Packet p;
    p.assoc_id = o_.assoc_id;
    // Keeps the low 16 bits. The id groups the fragments of one datagram at the receiver.
    p.pkt_id = static_cast<std::uint16_t>(common::utils::FastRand64());
    p.addr = std::move(*a);
    e = co_await Send(std::move(p), buf);
  }
  // Called after successful sends too, with an empty error, so the callback must test what it
  // gets.
  if (o_.on_error) o_.on_error(e);
  if (e) co_return Fail(e);
  co_return buf.size();
}

Error UdpConn::Close() {
  std::call_once(close_once_, [this] {
    // Set before the queue is closed, so a reader woken by that reports a closed connection and
    // not a closed pipe.
    closed_ = true;
    if (o_.input) {
      o_.input->Close();
      // The Dissociate goes out on its own stream.
      std::vector<std::byte> out;
      WriteDissociate(out, o_.assoc_id, o_.ver);
      auto s = conn_->OpenUniStream();
      if (!s) {
        close_result_ = s.error();
      } else {
        // Close() is not a coroutine and cannot wait for the write, so a task does it. The stream
        // and bytes are passed as parameters, which are kept in the coroutine's frame; captures
        // would die with the temporary lambda.
        tasks_.Spawn(
            [](quic::StreamPtr stream, std::vector<std::byte> bytes) -> Task<void> {
              (void)co_await stream->Write(bytes);
              stream->Close();
            }(*s, std::move(out)),
            "tuic dissociate");
      }
    }
    // Reports the result even when it is empty. It covers opening the stream, not the Dissociate's
    // write, which is still running in its task.
    if (o_.on_error) o_.on_error(close_result_);
    if (o_.on_close) o_.on_close();
  });
  return close_result_;
}

}  // namespace harlix::transport::tuic
