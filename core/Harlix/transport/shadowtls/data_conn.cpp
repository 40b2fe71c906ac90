/*
 * Carries a byte stream inside TLS application-data records once the handshake is over. FramedConn
 * does the reading, splitting and buffering, and leaves to its subclasses what a record delivers
 * (Open) and what goes in front of a payload (Sign). V2Conn signs one frame and then passes data
 * plainly, while V3Conn chains a tag through all frames of a direction. Both keep running HMACs,
 * so records must be opened and signed strictly in stream order.
 */
#include "Harlix/transport/shadowtls/data_conn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace harlix::transport::shadowtls {

const Error& ErrSignature() {
  static const Error e = Error::New("shadow-tls: frame signature mismatch", ErrorKind::kInvalid);
  return e;
}

// The suffix is hashed after the random, so the same password and random give separate chains for
// the two directions.
RunningHmac V3Hmac(std::string_view password, std::span<const std::uint8_t> server_random, std::string_view suffix) {
  RunningHmac h(password, server_random);
  h.Update(std::span(reinterpret_cast<const std::uint8_t*>(suffix.data()), suffix.size()));
  return h;
}

Task<Result<size_t>> FramedConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  // An empty payload from Open leaves both sides equal and the loop reads on, so skipped records
  // never show up as a zero-byte read. Bytes set by a constructor are delivered before the first
  // record is read.
  while (off_ == pending_.size()) {
    auto r = co_await reader_->Next();
    if (!r.has_value()) co_return Fail(r.error());
    // The peer's close_notify (or any alert) ends the stream.
    if (r->Type() == kAlert) co_return Fail(errors::EndOfStream());
    auto payload = Open(*r);
    if (!payload.has_value()) {
      // After a refused record the connection beneath is closed before the error is reported.
      inner_->Close();
      co_return Fail(payload.error());
    }
    pending_ = std::move(*payload);
    off_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - off_);
  std::memcpy(buf.data(), pending_.data() + off_, n);
  off_ += n;
  co_return n;
}

Task<Result<size_t>> FramedConn::Write(std::span<const std::byte> buf) {
  Bytes out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  size_t at = 0;
  // Runs at least once, so an empty write still sends a frame. One byte more than kMaxWrite makes
  // two frames.
  do {
    const size_t n = std::min(kMaxWrite, buf.size() - at);
    const std::span<const std::uint8_t> payload(p + at, n);
    const Bytes tag = Sign(payload);
    // The header's length covers tag and payload together; the return value counts only the
    // caller's bytes.
    const auto h = Header(kApplicationData, tag.size() + n);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), payload.begin(), payload.end());
    at += n;
  } while (at < buf.size());
  if (Error e = co_await net::WriteAll(*inner_, std::as_bytes(std::span(out)))) co_return Fail(e);
  co_return buf.size();
}

V2Conn::V2Conn(std::shared_ptr<RecordReader> reader, std::optional<Bytes> first_tag, std::optional<RunningHmac> match,
               Bytes pending)
    : FramedConn(std::move(reader)), first_tag_(std::move(first_tag)), match_(std::move(match)) {
  SetPending(std::move(pending));
}

Result<Bytes> V2Conn::Open(const Record& r) {
  // Before the data starts, other record types belong to the handshake server and are hashed and
  // dropped. Afterwards they are an error.
  if (r.Type() != kApplicationData) {
    if (match_) {
      match_->Update(r.raw);
      return Bytes();
    }
    return Fail(ErrBadRecord());
  }
  const auto payload = r.Payload();
  if (!match_) return Bytes(payload.begin(), payload.end());
  // The digest is taken before this record is added, since the tag covers only what came earlier.
  // Adding it first would make the match fail.
  const auto digest = match_->Digest();
  if (payload.size() >= 8 && CRYPTO_memcmp(payload.data(), digest.data(), 8) == 0) {
    // From here on payloads pass through whole; just this one loses its 8 leading bytes.
    match_.reset();
    return Bytes(payload.begin() + 8, payload.end());
  }
  // The handshake server's own records, relayed before the data began.
  match_->Update(r.raw);
  return Bytes();
}

Bytes V2Conn::Sign(std::span<const std::uint8_t>) {
  if (!first_tag_) return {};
  Bytes tag = std::move(*first_tag_);
  // Moving the bytes out leaves the optional engaged, so without the reset later frames would not
  // take the early return.
  first_tag_.reset();
  return tag;
}

V3Conn::V3Conn(std::shared_ptr<RecordReader> reader, RunningHmac read, RunningHmac write,
               std::optional<RunningHmac> skip, Bytes pending)
    : FramedConn(std::move(reader)), read_(std::move(read)), write_(std::move(write)), skip_(std::move(skip)) {
  SetPending(std::move(pending));
}

Result<Bytes> V3Conn::Open(const Record& r) {
  const auto payload = r.Payload();
  if (r.Type() != kApplicationData || payload.size() < 4) return Fail(ErrSignature());
  const auto tag = payload.first(4), body = payload.subspan(4);
  // Verify works on a copy, so a mismatch leaves read_ untouched and the record can still be tried
  // against skip_.
  if (Verify(read_, body, tag)) {
    read_.Update(body);
    return Bytes(body.begin(), body.end());
  }
  if (skip_ && Verify(*skip_, body, tag)) {
    // The skip chain advances by itself, so dropped records do not disturb the tags of the data
    // frames.
    skip_->Update(body);
    return Bytes();
  }
  return Fail(ErrSignature());
}

Bytes V3Conn::Sign(std::span<const std::uint8_t> payload) {
  // The payload is added before the digest is taken, and tags are not hashed. After frames "ab"
  // and "cd" the second tag covers "abcd" behind the chain's opening bytes.
  write_.Update(payload);
  const auto d = write_.Digest();
  return Bytes(d.begin(), d.begin() + 4);
}

}  // namespace harlix::transport::shadowtls
