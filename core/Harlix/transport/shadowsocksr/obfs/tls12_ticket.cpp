// tls1.2_ticket_auth: the stream dressed as a TLS 1.2 session resumed with
// a session ticket. The ClientHello's random and the finishing flight carry
// tags keyed with the cipher key and the proxy's client id; the server's
// flight is checked the same way; afterwards data travels as application
// data records.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs_internal.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::obfs {
namespace {

namespace st = shadowsocksr::tools;

// Status only moves forward: the first Write goes from kNothingSent to kHelloSent, and the empty
// Write that Read makes once the server's flight has passed goes to kEstablished. The values are
// compared for equality only, so their order carries no meaning.
constexpr int kNothingSent = 0;
constexpr int kHelloSent = 1;
constexpr int kEstablished = 8;

const Error& ErrTooShort() {
  static const Error e = Error::New("tls1.2_ticket_auth too short data", ErrorKind::kInvalid);
  return e;
}
const Error& ErrHmac() {
  static const Error e = Error::New("tls1.2_ticket_auth hmac verifying failed", ErrorKind::kInvalid);
  return e;
}
const Error& ErrMagic() {
  static const Error e = Error::New("tls1.2_ticket_auth incorrect magic number", ErrorKind::kInvalid);
  return e;
}

// Appends to `out`, so several records can be built for one send. A 3-byte payload becomes 17 03
// 03 00 03 and the payload, 8 bytes in all.
void PackRecord(st::Bytes& out, st::View payload) {
  out.insert(out.end(), {0x17, 0x03, 0x03});
  st::PutBE16(out, static_cast<std::uint16_t>(payload.size()));
  st::Append(out, payload);
}

// The length of the server's handshake flight at the start of `b`: its
// records up to and including the one after the change-cipher-spec record;
// 0 while more bytes are needed.
size_t FlightLength(st::View b) {
  size_t at = 0;
  bool after_ccs = false;
  while (at + 5 <= b.size()) {
    // A record is a 5-byte header, with the big-endian length at offset 3, and its body. Bodies of
    // 80, 1 and 32 bytes end at 85, 91 and 128; if the second is the change-cipher-spec, the
    // result is 128.
    const size_t end = at + 5 + st::BE16(b.data() + at + 3);
    if (end > b.size()) return 0;
    // Tested before the flag is updated, because the flag speaks of the previous record: the
    // change-cipher-spec itself must not end the flight.
    if (after_ccs) return end;
    after_ccs = b[at] == 0x14;
    at = end;
  }
  return 0;
}

class Tls12TicketConn final : public WrappedConn {
 public:
  Tls12TicketConn(net::NetConnPtr c, std::shared_ptr<const TicketAuth> auth)
      : WrappedConn(std::move(c)), auth_(std::move(auth)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // The read side finishes the handshake through here; the lock keeps
    // that from overlapping a write of the writing task.
    auto guard = co_await mu_.Lock();
    const st::View data = st::AsView(buf);
    if (status_ == kEstablished) {
      st::Bytes out;
      // Each cut in the loop takes at least 100 bytes, so there are at most size / 100 of them
      // with 5 header bytes each, and the last 5 cover the final record. The buffer therefore
      // never has to grow.
      out.reserve(data.size() + data.size() / 100 * 5 + 5);
      size_t at = 0;
      // Cuts have random sizes until 2048 bytes or fewer are left, which then go out as one
      // record. With 5000 bytes, cuts of 1100 and 3000 leave a last record of 900. A cut may also
      // take everything, leaving nothing for the last step.
      while (data.size() - at > 2048) {
        const size_t take = std::min<size_t>(data.size() - at, 100 + static_cast<size_t>(st::Uniform(0, 4095)));
        PackRecord(out, data.subspan(at, take));
        at += take;
      }
      if (at < data.size()) PackRecord(out, data.subspan(at));
      if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(out)))) co_return Fail(e);
      co_return buf.size();
    }
    // Data written before the handshake is done is framed now but only queued, even on the very
    // first write. It leaves with the finishing flight.
    if (!data.empty()) PackRecord(send_buf_, data);
    if (status_ == kNothingSent) {
      // Moved on before the send, so a hello that fails to go out is not followed by a second one.
      status_ = kHelloSent;
      const st::Bytes hello = ClientHello();
      if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(hello)))) co_return Fail(e);
      co_return buf.size();
    }
    // With data there is nothing more to do than queue it, and the caller is told it was taken. An
    // empty write falls through and finishes the handshake.
    if (!data.empty()) co_return buf.size();
    // A whole change-cipher-spec record of 6 bytes, then the header of a handshake record whose
    // body is 0x20 = 32 bytes: 22 random ones and the 10-byte tag.
    st::Bytes out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    st::Append(out, st::RandBytes(22));
    // The tag covers all 33 bytes built so far, both headers included, so it must be computed
    // before the queued records are added.
    st::Append(out, Tag(out));
    st::Append(out, send_buf_);
    send_buf_.clear();
    send_buf_.shrink_to_fit();
    status_ = kEstablished;
    if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(out)))) co_return Fail(e);
    co_return 0;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    common::pool::Bytes chunk = common::pool::Get(kMaxHead);
    while (true) {
      // A failure is kept in `failed_`, and from then on neither the flight nor any record is
      // parsed again.
      if (!failed_ && status_ != kEstablished) {
        failed_ = CheckFlight();
        if (handshake_ok_) {
          // The finishing flight's outcome is left to the writing side.
          handshake_ok_ = false;
          (void)co_await Write({});
        }
      }
      // Checked again in the same pass because the empty Write may just have established the
      // session; records that came in behind the flight are then unwrapped without waiting for the
      // network.
      if (!failed_ && status_ == kEstablished) failed_ = Unwrap();
      // Comes before the failure test, so payload from whole records ahead of a bad one is still
      // delivered and the error shows on a later call.
      if (!decoded_.empty()) break;
      if (failed_) {
        common::pool::Put(std::move(chunk));
        co_return Fail(failed_);
      }
      auto n = co_await conn_->Read(chunk.span());
      if (!n.has_value()) {
        common::pool::Put(std::move(chunk));
        co_return n;
      }
      st::Append(under_decoded_, st::AsView(chunk.span().first(*n)));
    }
    common::pool::Put(std::move(chunk));
    // With 1500 decoded bytes and room for 1000, this call gives 1000 and leaves `at_` at 1000;
    // the next gives 500 and resets both buffer and offset.
    const size_t n = std::min(buf.size(), decoded_.size() - at_);
    std::memcpy(buf.data(), decoded_.data() + at_, n);
    at_ += n;
    if (at_ == decoded_.size()) {
      decoded_.clear();
      at_ = 0;
    }
    co_return n;
  }

 private:
  // The first 10 bytes of HMAC-SHA1 keyed with the key and the client id.
  st::Bytes Tag(st::View data) const {
    // Works on a copy, since the key in `auth_` is shared and must not grow with each tag.
    st::Bytes key = auth_->base.Key;
    st::Append(key, auth_->client_id);
    st::Bytes mac = st::HmacSHA1(key, data);
    mac.resize(10);
    return mac;
  }

  std::string Host() const {
    std::string host = auth_->base.Param.empty() ? auth_->base.Host : auth_->base.Param;
    // The last character decides for the whole text, comma list included: a digit there, as in a
    // dotted IPv4 address, empties it. The split below then yields one empty name, so `hosts`
    // always has an entry to pick.
    if (!host.empty() && host.back() >= '0' && host.back() <= '9') host.clear();
    std::vector<std::string> hosts;
    size_t start = 0;
    while (true) {
      const size_t comma = host.find(',', start);
      hosts.push_back(host.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return hosts[static_cast<size_t>(st::Uniform(0, static_cast<std::int64_t>(hosts.size()) - 1))];
  }

  // Built from the inside out, extensions, then body, then record, because each outer part starts
  // with the length of the inner one.
  st::Bytes ClientHello() const {
    st::Bytes ext = {0xFF, 0x01, 0x00, 0x01, 0x00};
    const std::string host = Host();
    const auto h = static_cast<std::uint16_t>(host.size());
    ext.insert(ext.end(), {0x00, 0x00});
    // Three nested lengths for the server name: the name itself, the list entry with its type byte
    // and 2-byte length, and the list with its own length. A name of 11 bytes gives 11, 14 and 16.
    st::PutBE16(ext, static_cast<std::uint16_t>(h + 5));
    st::PutBE16(ext, static_cast<std::uint16_t>(h + 3));
    ext.push_back(0x00);
    st::PutBE16(ext, h);
    st::Append(ext, st::AsView(host));
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    // The made-up ticket is a multiple of 16 bytes and at least 128 long; a draw of 5 gives 16 *
    // 13 = 208.
    const auto t = static_cast<std::uint16_t>(16 * (8 + st::Uniform(0, 16)));
    ext.insert(ext.end(), {0x00, 0x23});
    st::PutBE16(ext, t);
    st::Append(ext, st::RandBytes(t));
    ext.insert(ext.end(), {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                           0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00});
    ext.insert(ext.end(), {0x75, 0x50, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    st::Bytes body = {0x03, 0x03};
    st::Bytes random;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    // The 32-byte random is 4 bytes of time, 18 random bytes and a 10-byte tag over those 22.
    st::PutBE32(random, static_cast<std::uint32_t>(now));
    st::Append(random, st::RandBytes(18));
    st::Append(random, Tag(random));
    st::Append(body, random);
    // The session id length is fixed at 0x20, so `client_id` must hold exactly 32 bytes or the
    // fields behind it shift.
    body.push_back(0x20);
    st::Append(body, auth_->client_id);
    body.insert(body.end(), {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0,
                             0x0A, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    body.insert(body.end(), {0x01, 0x00});
    st::PutBE16(body, static_cast<std::uint16_t>(ext.size()));
    st::Append(body, ext);

    st::Bytes out = {0x16, 0x03, 0x01};
    // The record also counts the 4-byte handshake header, a type and a 3-byte length: a body of
    // 500 bytes gives 504 here and 500 below.
    st::PutBE16(out, static_cast<std::uint16_t>(body.size() + 4));
    out.insert(out.end(), {0x01, 0x00});
    st::PutBE16(out, static_cast<std::uint16_t>(body.size()));
    st::Append(out, body);
    return out;
  }

  // Checks the server's flight once it is whole; bytes behind it are kept
  // as the start of the record stream.
  Error CheckFlight() {
    size_t len = FlightLength(under_decoded_);
    if (len == 0) {
      // An unfinished flight is waited for only up to kMaxHead bytes. Beyond that everything
      // received is judged as the flight, which bounds the buffer.
      if (under_decoded_.size() <= kMaxHead) return Error();
      len = under_decoded_.size();
    }
    const st::View flight(under_decoded_.data(), len);
    Error err;
    // Keeps the slices below in range. The server random starts at 11, after 5 record, 4 handshake
    // and 2 version bytes, and its tag fills 33 to 42; the second tag is the last 10 bytes.
    if (flight.size() < 76) {
      err = ErrTooShort();
    } else if (Tag(flight.subspan(11, 22)) != st::Bytes(flight.begin() + 33, flight.begin() + 43) ||
               Tag(flight.first(flight.size() - 10)) != st::Bytes(flight.end() - 10, flight.end())) {
      err = ErrHmac();
    }
    // Done after the checks, since `flight` points into this buffer.
    under_decoded_.erase(under_decoded_.begin(), under_decoded_.begin() + static_cast<std::ptrdiff_t>(len));
    if (!err) handshake_ok_ = true;
    return err;
  }

  // Moves the payload of every whole record to `decoded_`.
  Error Unwrap() {
    size_t at = 0;
    while (under_decoded_.size() - at > 5) {
      const std::uint8_t* p = under_decoded_.data() + at;
      if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
        // The stream cannot be realigned after a wrong header, so the rest is dropped; payloads
        // already moved stay in `decoded_`.
        under_decoded_.clear();
        return ErrMagic();
      }
      const size_t len = st::BE16(p + 3);
      // A header announcing 16 bytes needs 21 in the buffer. With fewer, the record stays whole
      // for the next call.
      if (under_decoded_.size() - at < len + 5) break;
      decoded_.insert(decoded_.end(), p + 5, p + 5 + len);
      at += len + 5;
    }
    under_decoded_.erase(under_decoded_.begin(), under_decoded_.begin() + static_cast<std::ptrdiff_t>(at));
    return Error();
  }

  std::shared_ptr<const TicketAuth> auth_;
  AsyncMutex mu_;
  int status_ = kNothingSent;
  bool handshake_ok_ = false;
  Error failed_;
  st::Bytes send_buf_;
  st::Bytes under_decoded_;
  st::Bytes decoded_;
  size_t at_ = 0;
};

}  // namespace

net::NetConnPtr NewTls12TicketConn(net::NetConnPtr c, std::shared_ptr<const TicketAuth> auth) {
  return std::make_shared<Tls12TicketConn>(std::move(c), std::move(auth));
}

}  // namespace harlix::transport::shadowsocksr::obfs
