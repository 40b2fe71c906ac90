/*
 * Turns plaintext into TLS records for a connection and the received bytes back into plaintext,
 * for TLS 1.2 and 1.3. On the way out, a record's size is computed first, room is reserved, and
 * the header and sealed body are written straight into it. On the way in, Fill gathers one whole
 * record at start_, Open decrypts it and moves start_ past it, and Next or Read hands it out. What
 * does not fit the caller's buffer stays in pending_, a view into the read buffer or the spare
 * one, so it has to be drained before more is read. A fatal error is kept in end_error_, and Read
 * reports it once the data before it is delivered.
 */
#include "Harlix/component/tls/record.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"

namespace harlix::component::tls::wire {
namespace {

enum : std::uint8_t { kTypeChangeCipherSpec = 20, kTypeAlert = 21, kTypeApplicationData = 23 };

constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kRecordPlainMax = 16384;
// Bounds the header's length field at 16640, so that a longer record is refused before its body is
// awaited.
constexpr std::size_t kRecordBodyMax = 16384 + 256;
// A reader's buffer holds one largest record at first and four once a read
// has filled it (a connection with more to give than one record).
constexpr std::size_t kReadRoomMin = kRecordHeader + kRecordBodyMax;
constexpr std::size_t kReadRoomMax = 4 * kReadRoomMin;
// The plaintext sealed for one write of application data.
constexpr std::size_t kWriteBatch = 64 << 10;

std::size_t BodyLength(const std::uint8_t* header) { return std::size_t{header[3]} << 8 | header[4]; }

// The additional data of a TLS 1.2 record: sequence number, type, version
// and plaintext length.
void Aad12(std::uint8_t out[13], std::uint64_t seq, std::uint8_t type, std::size_t length) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  out[8] = type;
  out[9] = 3;
  out[10] = 3;
  out[11] = static_cast<std::uint8_t>(length >> 8);
  out[12] = static_cast<std::uint8_t>(length);
}

Error Oversized() { return Error::New("tls: oversized record received"); }

}  // namespace

// The TLS 1.3 plaintext carries the real record type as one extra byte, so 100 payload bytes are
// sealed as 101.
std::size_t RecordSize(const RecordCipher* cipher, bool tls13, std::size_t payload) {
  if (cipher == nullptr) return kRecordHeader + payload;
  return kRecordHeader + cipher->SealedSize(payload + (tls13 ? 1 : 0));
}

// `out` must have RecordSize bytes of room for the same cipher, version and payload length. The
// caller's `version` counts only for plaintext records.
Error PutRecord(std::uint8_t* out, RecordCipher* cipher, bool tls13, std::uint8_t type, ByteView payload,
                std::uint16_t version) {
  const std::size_t len = RecordSize(cipher, tls13, payload.size()) - kRecordHeader;
  if (cipher != nullptr) version = 0x0303;
  // TLS 1.3 hides the real type: the header says application data, and the type travels encrypted
  // behind the payload.
  out[0] = cipher != nullptr && tls13 ? std::uint8_t{kTypeApplicationData} : type;
  out[1] = static_cast<std::uint8_t>(version >> 8);
  out[2] = static_cast<std::uint8_t>(version);
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = static_cast<std::uint8_t>(len);
  if (cipher == nullptr) {
    if (!payload.empty()) std::memcpy(out + kRecordHeader, payload.data(), payload.size());
    return {};
  }
  // The header is the additional data here, so its five bytes must be final before sealing.
  if (tls13) return cipher->Seal(ByteView(out, kRecordHeader), payload, ByteView(&type, 1), out + kRecordHeader);
  std::uint8_t aad[13];
  Aad12(aad, cipher->Sequence(), type, payload.size());
  return cipher->Seal(aad, payload, {}, out + kRecordHeader);
}

// `payload` must not point into `out`, since the resize may move its storage. When sealing fails,
// `out` keeps its added length.
Error AppendRecord(Bytes& out, RecordCipher* cipher, bool tls13, std::uint8_t type, ByteView payload,
                   std::uint16_t version) {
  const std::size_t at = out.size();
  out.resize(at + RecordSize(cipher, tls13, payload.size()));
  return PutRecord(out.data() + at, cipher, tls13, type, payload, version);
}

Task<Error> WriteApplicationData(net::NetConn& conn, RecordCipher& cipher, bool tls13, ByteView data, std::size_t limit,
                                 OutBuffer& batch) {
  // The largest multiple of `limit` within 64 KiB, but at least one record: a limit of 1400 gives
  // 46 records, 64400 bytes. `limit` must not be zero.
  const std::size_t per_batch = std::max<std::size_t>(1, kWriteBatch / limit) * limit;
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t take = std::min(data.size() - off, per_batch);
    const std::size_t last = take % limit;
    // Must add up to exactly what the loop below writes. With a limit of 16384, 40000 bytes make
    // two full records and one of 7232.
    const std::size_t size =
        take / limit * RecordSize(&cipher, tls13, limit) + (last > 0 ? RecordSize(&cipher, tls13, last) : 0);
    std::uint8_t* const p = batch.Reserve(size);
    std::uint8_t* at = p;
    for (std::size_t done = 0; done < take;) {
      const std::size_t n = std::min(limit, take - done);
      if (Error e = PutRecord(at, &cipher, tls13, kTypeApplicationData, data.subspan(off + done, n))) co_return e;
      at += RecordSize(&cipher, tls13, n);
      done += n;
    }
    // The next round reuses the same batch buffer, so this write has to finish first.
    if (Error e = co_await net::WriteAll(conn, std::as_bytes(std::span(p, size)))) co_return e;
    off += take;
  }
  co_return Error{};
}

const char* AlertText(std::uint8_t code) {
  switch (code) {
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return "alert";
  }
}

// The level byte is not looked at, so a warning ends the connection like a fatal alert. Code 0,
// close_notify, is the orderly end of the stream.
Error RecordReader::AlertError(ByteView body) {
  if (body.size() != 2) return Error::New("tls: malformed alert");
  if (body[1] == 0) return errors::EndOfStream();
  return Errorf("remote error: tls: %s", AlertText(body[1]));
}

// Reads nothing from the connection. An oversized length counts as not ready, which leaves the
// error to the next Fill.
bool RecordReader::Ready() const {
  if (end_ - start_ < kRecordHeader) return false;
  const std::size_t len = BodyLength(buf_.get() + start_);
  return len <= kRecordBodyMax && end_ - start_ >= kRecordHeader + len;
}

// Returns at once when a whole record is already buffered. Otherwise it may move or replace the
// buffer, which invalidates views handed out earlier.
Task<Error> RecordReader::Fill(net::NetConn& conn) {
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= kRecordHeader) {
      const std::size_t len = BodyLength(buf_.get() + start_);
      if (len > kRecordBodyMax) {
        end_error_ = Oversized();
        co_return end_error_;
      }
      if (have >= kRecordHeader + len) co_return Error{};
    }
    if (!buf_) {
      buf_.reset(new std::uint8_t[kReadRoomMin]);
      cap_ = kReadRoomMin;
    }
    // The part of a record that is here moves to the front when the room
    // behind it is less than a record.
    if (have == 0) {
      start_ = end_ = 0;
    } else if (start_ > 0 && cap_ - end_ < kReadRoomMin) {
      std::memmove(buf_.get(), buf_.get() + start_, have);
      start_ = 0;
      end_ = have;
    }
    // Not zero: an unfinished record is shorter than 16645 bytes, and it either starts at the
    // front or has at least that much room behind it.
    const std::size_t room = cap_ - end_;
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf_.get() + end_, room)));
    if (!n) {
      // An end inside a record is a truncation, while one at a record boundary passes through as
      // the plain end of the stream.
      if (n.error().Is(errors::EndOfStream()) && end_ > start_) co_return errors::UnexpectedEOF();
      co_return n.error();
    }
    end_ += *n;
    if (*n == room && cap_ < kReadRoomMax) {
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[kReadRoomMax]);
      std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      buf_ = std::move(bigger);
      cap_ = kReadRoomMax;
    }
  }
}

// Needs a whole record at start_. The first plaintext bytes go to `to` and the others are returned
// as `rest`. start_ moves once the record has opened, so a failure before that leaves it in place,
// and Read compares start_ to tell the two apart.
Result<RecordReader::Opened> RecordReader::Open(RecordCipher* cipher, bool tls13, std::span<std::uint8_t> to,
                                                bool spare) {
  std::uint8_t* const rec = buf_.get() + start_;
  const std::size_t len = BodyLength(rec);
  std::uint8_t* const body = rec + kRecordHeader;
  Opened o;
  o.type = rec[0];
  // ChangeCipherSpec is taken unencrypted even under a cipher, because TLS 1.3 peers may send it
  // so for compatibility with middleboxes.
  if (cipher == nullptr || o.type == kTypeChangeCipherSpec) {
    if (len > kRecordPlainMax + (o.type == kTypeApplicationData ? 0 : 256)) return Fail(Oversized());
    o.head = std::min(to.size(), len);
    if (o.head > 0) std::memcpy(to.data(), body, o.head);
    o.rest = std::span(body + o.head, len - o.head);
    start_ += kRecordHeader + len;
    return o;
  }
  if (tls13 && o.type != kTypeApplicationData) return Fail(Error::New("tls: unexpected plaintext record"));
  std::uint8_t aad[13];
  std::size_t aad_len = kRecordHeader;
  if (cipher->Cbc()) {
    // A CBC record's plaintext length shows only once it is open, so it
    // is opened where it lies, its padding and MAC checked there, and the
    // plaintext handed out from there. That changes the received bytes:
    // once data is delivered it waits for the next read.
    if (spare) return Fail(Error::New("tls: record left for the next read"));
    Aad12(aad, cipher->Sequence(), o.type, 0);
    auto plain = cipher->OpenInPlace(ByteView(aad, sizeof aad), std::span(body, len));
    if (!plain) {
      forged_ = true;
      return Fail(plain.error());
    }
    std::uint8_t* const at = body + cipher->ExplicitNonce();
    o.head = std::min(to.size(), *plain);
    if (o.head > 0) std::memcpy(to.data(), at, o.head);
    o.rest = std::span(at + o.head, *plain - o.head);
    start_ += kRecordHeader + len;
    if (*plain > kRecordPlainMax) return Fail(Oversized());
    return o;
  }
  // Without this check the subtraction below would wrap around for a body shorter than the
  // cipher's overhead.
  if (len < cipher->Overhead()) {
    forged_ = true;
    return Fail(Error::New("tls: bad record MAC"));
  }
  const std::size_t plain = len - cipher->Overhead();
  o.head = std::min(to.size(), plain);
  // Bytes beyond the caller's buffer are decrypted over their own ciphertext, at the same offset.
  // With `spare` they go to spare_ instead, which keeps the received record intact if it does not
  // open.
  std::uint8_t* tail = body + cipher->ExplicitNonce() + o.head;
  if (spare) {
    if (plain - o.head > spare_.size()) return Fail(Error::New("tls: no room for the record's plaintext"));
    tail = spare_.data();
  }
  if (tls13) {
    std::memcpy(aad, rec, kRecordHeader);
  } else {
    Aad12(aad, cipher->Sequence(), o.type, plain);
    aad_len = sizeof aad;
  }
  if (Error e = cipher->Open(ByteView(aad, aad_len), ByteView(body, len), to.first(o.head), tail)) {
    forged_ = true;
    return Fail(e);
  }
  start_ += kRecordHeader + len;
  o.rest = std::span(tail, plain - o.head);
  if (tls13) {
    // The real type is the last non-zero byte; zeros before it pad.
    const auto at = [&](std::size_t i) { return i < o.head ? to[i] : o.rest[i - o.head]; };
    // The scan runs across both pieces. Take plaintext a, b, c, d, 23, 0 with a head of 3: the
    // zero is dropped, 23 becomes the type, and 4 content bytes remain, 3 in the head and 1 in the
    // rest.
    std::size_t content = plain;
    while (content > 0 && at(content - 1) == 0) --content;
    if (content == 0) return Fail(Error::New("tls: record with no content type"));
    --content;
    o.type = at(content);
    // If the type byte fell into the head, the rest becomes empty and the head shrinks. The
    // caller's buffer may then hold type and padding bytes beyond the reported head.
    o.rest = o.rest.first(content > o.head ? content - o.head : 0);
    o.head = std::min(o.head, content);
  }
  if (o.head + o.rest.size() > kRecordPlainMax) return Fail(Oversized());
  return o;
}

// The returned body is a view into the read buffer, good until the next Fill. Alerts come back as
// errors, close_notify as the end of the stream.
Task<Result<RecordReader::Record>> RecordReader::Next(net::NetConn& conn, RecordCipher* cipher, bool tls13) {
  if (Error e = co_await Fill(conn)) co_return Fail(e);
  auto opened = Open(cipher, tls13, {}, false);
  if (!opened) co_return Fail(opened.error());
  const Record rec{opened->type, opened->rest};
  if (rec.type == kTypeAlert) co_return Fail(AlertError(rec.body));
  co_return rec;
}

// Waits for the connection only until the first data is there, then adds records already buffered
// while they fit. For an empty `out_bytes` it returns 0 without reading. The cipher is looked up
// again for each record, so one replaced while `other` runs applies from the next record on.
Task<Result<std::size_t>> RecordReader::Read(net::NetConn& conn, std::unique_ptr<RecordCipher>& cipher, bool tls13,
                                             std::span<std::byte> out_bytes, const OtherRecord& other) {
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(out_bytes.data()), out_bytes.size());
  std::size_t n = std::min(out.size(), pending_.size());
  if (n > 0) {
    std::memcpy(out.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
  }
  while (n < out.size() && pending_.empty()) {
    // Once some data is delivered, only records already here are taken,
    // and only into the caller's buffer or the spare one: a record that
    // does not open then stays as it came, for the next call or a
    // hand-over.
    const bool delivered = n > 0;
    if (delivered && !Ready()) break;
    if (!delivered) {
      if (end_error_) co_return Fail(end_error_);
      if (Error e = co_await Fill(conn)) {
        // Other connection errors are not stored here, and the bytes received so far stay
        // buffered, so a later call can carry on.
        if (e.Is(errors::EndOfStream())) end_error_ = e;
        co_return Fail(e);
      }
    }
    const std::size_t before = start_;
    auto opened = Open(cipher.get(), tls13, out.subspan(n), delivered);
    if (!opened) {
      // A record that does not open ends the reading for good: nothing
      // after it is trusted. Left unopened behind delivered data, it is
      // met again by the next call.
      if (!delivered || start_ != before) end_error_ = opened.error();
      if (!delivered) co_return Fail(opened.error());
      break;
    }
    if (opened->type == kTypeApplicationData) {
      // An empty record adds nothing, and the loop goes on to the next one, so a caller with room
      // does not get 0.
      n += opened->head;
      pending_ = opened->rest;
      continue;
    }
    // The head was decrypted into the caller's buffer behind the data. It is copied out and `n`
    // stays, so later data overwrites it there.
    Bytes body(out.begin() + static_cast<std::ptrdiff_t>(n),
               out.begin() + static_cast<std::ptrdiff_t>(n + opened->head));
    body.insert(body.end(), opened->rest.begin(), opened->rest.end());
    Error e;
    if (opened->type == kTypeAlert) {
      e = AlertError(body);
    } else {
      e = co_await other(opened->type, body);
    }
    if (e) {
      // Behind delivered data the error waits: this call returns the bytes, and the next one fails
      // with end_error_.
      end_error_ = e;
      if (!delivered) co_return Fail(e);
      break;
    }
  }
  co_return n;
}

// For a hand-over of the connection: these bytes come before those of TakeUndecrypted in the
// stream.
std::vector<std::byte> RecordReader::TakePlaintext() {
  std::vector<std::byte> out(pending_.size());
  if (!out.empty()) std::memcpy(out.data(), pending_.data(), out.size());
  pending_ = {};
  return out;
}

// Gives the records still sealed, including a partly received one, as they came. Resetting the
// offsets lets the next Fill overwrite the buffer, so pending_ must be taken before any further
// read.
std::vector<std::byte> RecordReader::TakeUndecrypted() {
  std::vector<std::byte> out(end_ - start_);
  if (!out.empty()) std::memcpy(out.data(), buf_.get() + start_, out.size());
  start_ = end_ = 0;
  return out;
}

}  // namespace harlix::component::tls::wire
