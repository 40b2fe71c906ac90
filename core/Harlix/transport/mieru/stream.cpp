/*
 * Turns typed mieru segments into a plain byte stream and back. Going out, Write hands its bytes
 * to WriteSegments, which cuts and seals them through writer_ and sends them in one underlay
 * write. Coming in, Read pulls segments through reader_ until one brings bytes, and keeps in
 * pending_ what the caller's buffer cannot hold. A client must call ExpectAnswer before its first
 * read, or the open response counts as an error. Reads take no lock, so they must not overlap.
 */
#include "Harlix/transport/mieru/stream.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::mieru {

Stream::Stream(net::NetConnPtr underlay, std::uint32_t session_id, SegmentWriter writer,
               std::shared_ptr<SegmentReader> reader)
    : underlay_(std::move(underlay)), session_id_(session_id), writer_(std::move(writer)), reader_(std::move(reader)) {}

Task<Result<Segment>> ReadSegment(net::NetConn& c, SegmentReader& reader) {
  std::vector<std::byte> buf;
  // Want gives the size of the next piece and Take returns nothing until a segment is whole, so
  // one segment may need several rounds.
  for (;;) {
    buf.resize(reader.Want());
    if (Error e = co_await net::ReadFull(c, buf)) co_return Fail(e);
    auto s = reader.Take(buf);
    if (!s) co_return Fail(s.error());
    if (*s) co_return std::move(**s);
  }
}

Task<Result<Segment>> Stream::ReadSegment() { return mieru::ReadSegment(*underlay_, *reader_); }

Task<Error> Stream::WriteSegments(std::span<const Segment> control, std::span<const std::byte> payload) {
  // Sealing and sending stay under one lock, so segments reach the wire in the order writer_ made
  // them.
  auto guard = co_await write_mu_.Lock();
  std::vector<std::byte> out;
  out.reserve(control.size() * kSealedMetadataSize + payload.size() +
              (payload.size() / kMaxPayload + 1) * (kSealedMetadataSize + kTagSize) + kNonceSize);
  for (const Segment& s : control) writer_.Append(s, {}, out);
  const Segment data{SegmentType::kData, session_id_, NowMinutes(), 0, {}};
  for (size_t at = 0; at < payload.size(); at += kMaxPayload) {
    writer_.Append(data, payload.subspan(at, std::min(kMaxPayload, payload.size() - at)), out);
  }
  co_return co_await net::WriteAll(*underlay_, out);
}

Task<Error> Stream::AwaitAnswer() {
  if (!awaiting_answer_) co_return Error();
  // Cleared first: ReadFull reads through Read, which would otherwise call AwaitAnswer again
  // without end.
  awaiting_answer_ = false;
  std::byte head[3];
  if (Error e = co_await net::ReadFull(*this, head)) co_return e;
  if (head[0] != std::byte{5}) co_return Error::New("mieru: bad answer");
  // The bound address is not used but has to be read, or its bytes would reach the caller as
  // session data.
  auto bound = co_await socks5::ReadAddr(*this);
  if (!bound) co_return bound.error();
  if (head[1] != std::byte{0}) co_return socks5::SocksError(static_cast<std::uint8_t>(head[1]));
  co_return Error();
}

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (awaiting_answer_) {
    if (Error e = co_await AwaitAnswer()) co_return Fail(e);
  }
  while (pending_at_ >= pending_.size()) {
    // Checked after pending_ has run out, so data ahead of the close segment is delivered first,
    // and later reads keep failing with end of stream.
    if (peer_closed_) co_return Fail(errors::EndOfStream());
    auto s = co_await ReadSegment();
    if (!s) co_return Fail(s.error());
    if (s->session_id != session_id_) co_return Fail(Error::New("mieru: segment of another session"));
    switch (s->type) {
      case SegmentType::kOpenSessionResponse:
        if (!awaiting_open_) co_return Fail(Error::New("mieru: unexpected open response"));
        if (s->status != 0) co_return Fail(Error::New("mieru: session refused"));
        awaiting_open_ = false;
        break;
      case SegmentType::kData:
        if (awaiting_open_) co_return Fail(Error::New("mieru: data before the session opened"));
        pending_ = std::move(s->payload);
        pending_at_ = 0;
        break;
      case SegmentType::kCloseSession:
        peer_closed_ = true;
        break;
      case SegmentType::kOpenSessionRequest:
        co_return Fail(Error::New("mieru: unexpected open request"));
    }
  }
  // A 10-byte segment read with a 4-byte buffer comes out as 4, 4 and 2 bytes.
  const size_t n = std::min(buf.size(), pending_.size() - pending_at_);
  std::memcpy(buf.data(), pending_.data() + pending_at_, n);
  pending_at_ += n;
  co_return n;
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  if (write_closed_) co_return Fail(errors::Closed());
  if (buf.empty()) co_return 0;
  if (Error e = co_await WriteSegments({}, buf)) co_return Fail(e);
  co_return buf.size();
}

Error Stream::Close() { return underlay_->Close(); }

namespace {

// Sends the close segment after any write in progress; a failed write
// closes the underlay, so the peer sees the end either way.
Task<void> SendClose(std::shared_ptr<Stream> s) {
  const Segment close{SegmentType::kCloseSession, s->SessionId(), NowMinutes(), 0, {}};
  if (Error e = co_await s->WriteSegments(std::span(&close, 1), {})) s->Close();
}

}  // namespace

Error Stream::CloseWrite() {
  if (write_closed_) return Error();
  // Set before the task starts, so later writes fail and a second call sends no second close
  // segment. The task holds a reference to the stream until the segment is out, so the stream must
  // be owned by a shared_ptr.
  write_closed_ = true;
  tasks_.Spawn(SendClose(shared_from_this()), "mieru close");
  return Error();
}

}  // namespace harlix::transport::mieru
