/*
 * Frames one byte stream as Mux.Cool frames over an inner connection. The constructor builds the
 * opening frame into buf_, and the first Write sends it ahead of its own data in a single write
 * below. Read parses frame headers through ReadExact and SkipBytes, which share one buffer
 * refilled by Fill, and keeps the undelivered payload count in remain_ between calls. Write and
 * the task spawned by Close take the same lock, so an end frame cannot land inside a data write.
 */
#include "Harlix/transport/v2rayplugin/mux.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::transport::v2rayplugin {
namespace {

constexpr std::byte kStatusNew{0x01};
constexpr std::byte kStatusKeep{0x02};
constexpr std::byte kStatusEnd{0x03};
constexpr std::byte kStatusKeepAlive{0x04};
constexpr std::byte kOptionData{0x01};

void PutU16(std::vector<std::byte>& out, size_t v) {
  out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::byte>(v & 0xFF));
}

size_t U16(const std::byte* p) { return std::to_integer<size_t>(p[0]) << 8 | std::to_integer<size_t>(p[1]); }

// The opening frame: metadata of id, status "new", option 0, network, port
// and address (Mux.Cool's address form: 1 IPv4, 2 domain, 3 IPv6).
std::vector<std::byte> OpeningFrame(std::uint16_t id, std::uint16_t port, const std::string& address,
                                    const std::string& network) {
  std::vector<std::byte> meta;
  PutU16(meta, id);
  meta.push_back(kStatusNew);
  meta.push_back(std::byte{0});
  meta.push_back(std::byte{network == "udp" ? std::uint8_t{2} : std::uint8_t{1}});
  PutU16(meta, port);
  auto ip = netip::Addr::Parse(address);
  if (ip.has_value() && ip->Unmap().Is4()) {
    meta.push_back(std::byte{1});
    for (auto b : ip->Unmap().As4()) meta.push_back(static_cast<std::byte>(b));
  } else if (ip.has_value()) {
    meta.push_back(std::byte{3});
    for (auto b : ip->As16()) meta.push_back(static_cast<std::byte>(b));
  } else {
    // The length has to fit one byte, so at most 255 characters of a domain are sent, and the
    // length byte always matches the bytes that follow.
    const size_t n = std::min<size_t>(address.size(), 255);
    meta.push_back(std::byte{2});
    meta.push_back(static_cast<std::byte>(n));
    for (size_t i = 0; i < n; ++i) meta.push_back(static_cast<std::byte>(address[i]));
  }
  std::vector<std::byte> frame(2 + meta.size());
  frame[0] = static_cast<std::byte>((meta.size() >> 8) & 0xFF);
  frame[1] = static_cast<std::byte>(meta.size() & 0xFF);
  std::memcpy(frame.data() + 2, meta.data(), meta.size());
  return frame;
}

// Serves both as the size of the read buffer and as the size from which a caller's buffer is worth
// reading into directly.
constexpr size_t kReadBuffer = 16384;

const Error& ErrInvalidMetaLen() {
  static const Error e = Error::New("invalid metalen", ErrorKind::kInvalid);
  return e;
}

}  // namespace

Mux::Mux(net::NetConnPtr conn, std::uint16_t id, std::uint16_t port, const std::string& address,
         const std::string& network)
    : PassThroughConn(std::move(conn)), id_(id), buf_(OpeningFrame(id, port, address, network)) {}

std::shared_ptr<Mux> NewMux(net::NetConnPtr conn, std::uint16_t id, std::uint16_t port, const std::string& address,
                            const std::string& network) {
  return std::make_shared<Mux>(std::move(conn), id, port, address, network);
}

Task<Result<size_t>> Mux::Write(std::span<const std::byte> b) {
  auto guard = co_await write_lock_.Lock();
  // Checked under the lock, so a write that was queued when Close ran fails here instead of
  // sending data after the end frame.
  if (closed_) co_return Fail(errors::Closed());
  std::vector<std::byte> out = std::move(buf_);
  buf_.clear();
  // Each frame adds 8 header bytes: metadata length, id, status, option and payload length. A
  // 70000-byte write gives 70000 / 65535 + 1 = 2 frames, so 16 bytes are added.
  out.reserve(out.size() + b.size() + 8 * (b.size() / kMaxFramePayload + 1));
  size_t at = 0;
  // Runs at least once, so an empty write still sends a frame with payload length 0, and with it a
  // pending opening frame.
  do {
    const size_t n = std::min(kMaxFramePayload, b.size() - at);
    PutU16(out, 4);
    PutU16(out, id_);
    out.push_back(kStatusKeep);
    out.push_back(kOptionData);
    PutU16(out, n);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < b.size());
  if (Error e = co_await net::WriteAll(*inner_, out)) co_return Fail(e);
  co_return b.size();
}

// Frame headers and payload come through one buffer, so a frame costs one
// read below however its parts were split.
Task<Error> Mux::Fill() {
  // Allocated on the first refill, so a stream that is never read holds no buffer. Callers refill
  // only when in_at_ equals in_end_, since resetting both indexes drops whatever was left.
  if (in_.empty()) in_.resize(kReadBuffer);
  in_at_ = in_end_ = 0;
  auto n = co_await inner_->Read(in_);
  if (!n) co_return n.error();
  in_end_ = *n;
  co_return Error();
}

Task<Error> Mux::ReadExact(std::span<std::byte> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (in_at_ == in_end_) {
      // An end of stream before the first requested byte is passed on as it is; after a partial
      // read it becomes an unexpected EOF.
      if (Error e = co_await Fill()) co_return got > 0 && e == errors::EndOfStream() ? errors::UnexpectedEOF() : e;
    }
    const size_t k = std::min(out.size() - got, in_end_ - in_at_);
    std::memcpy(out.data() + got, in_.data() + in_at_, k);
    in_at_ += k;
    got += k;
  }
  co_return Error();
}

Task<Error> Mux::SkipBytes(size_t n) {
  while (n > 0) {
    if (in_at_ == in_end_) {
      // Skipping happens inside a frame, so an end of stream here is always unexpected.
      if (Error e = co_await Fill()) co_return e == errors::EndOfStream() ? errors::UnexpectedEOF() : e;
    }
    const size_t k = std::min(n, in_end_ - in_at_);
    in_at_ += k;
    n -= k;
  }
  co_return Error();
}

Task<Result<size_t>> Mux::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // Loops until a frame with payload is found; a data frame of length 0 leaves remain_ at 0 and
  // the next header is read.
  while (remain_ == 0) {
    std::array<std::byte, 6> head{};
    if (Error e = co_await ReadExact(std::span(head).first(2))) co_return Fail(e);
    const size_t meta_len = U16(head.data());
    if (meta_len > kMaxMetaLength) co_return Fail(ErrInvalidMetaLen());
    if (meta_len < 4) {
      // Too short for an id, a status and an option: nothing of it is usable.
      if (Error e = co_await SkipBytes(meta_len)) co_return Fail(e);
      continue;
    }
    // The length is at least 4 here, so the subtraction below cannot wrap; 12 bytes of metadata
    // leave 8 to skip.
    if (Error e = co_await ReadExact(std::span(head).subspan(2, 4))) co_return Fail(e);
    // Metadata past id, status and option (a target in "new" frames, a UDP
    // address in "keep" frames) is not used by a TCP client stream.
    if (Error e = co_await SkipBytes(meta_len - 4)) co_return Fail(e);
    const std::byte status = head[4];
    const bool has_data = (head[5] & kOptionData) == kOptionData;
    if (!has_data) continue;
    std::array<std::byte, 2> len{};
    if (Error e = co_await ReadExact(len)) co_return Fail(e);
    const size_t payload = U16(len.data());
    // The payload of a keep-alive or unknown status must still be consumed, or its bytes would be
    // parsed as the next header.
    if (status == kStatusKeepAlive || (status != kStatusNew && status != kStatusKeep && status != kStatusEnd)) {
      if (Error e = co_await SkipBytes(payload)) co_return Fail(e);
      continue;
    }
    remain_ = payload;
  }
  if (in_at_ == in_end_) {
    // Nothing buffered: a large payload is read straight into the caller's buffer.
    if (b.size() >= kReadBuffer) {
      // Capped at remain_ so the read cannot swallow the next frame's header: with 100 bytes left,
      // a 20000-byte buffer is offered only its first 100.
      auto n = co_await inner_->Read(b.first(std::min(b.size(), remain_)));
      if (!n) co_return Fail(n.error());
      remain_ -= *n;
      co_return *n;
    }
    if (Error e = co_await Fill()) co_return Fail(e);
  }
  // What does not fit stays for the next call: a 3-byte payload read with a 2-byte buffer comes
  // back as 2 bytes, then 1.
  const size_t n = std::min({b.size(), remain_, in_end_ - in_at_});
  std::memcpy(b.data(), in_.data() + in_at_, n);
  in_at_ += n;
  remain_ -= n;
  co_return n;
}

Error Mux::Close() {
  if (closed_) return errors::Closed();
  closed_ = true;
  // The end frame waits behind a pending write; the deadline bounds both.
  (void)inner_->SetWriteDeadline(RuntimeNow() + std::chrono::seconds(1));
  // The task's shared pointer keeps this object and its lock alive while it waits, so a Mux must
  // be owned by a shared_ptr. It is passed as a parameter, not captured, because a coroutine's
  // parameters live in its frame while captures would die with the lambda.
  tasks_.Spawn(
      [](std::shared_ptr<Mux> self) -> Task<void> {
        auto guard = co_await self->write_lock_.Lock();
        std::vector<std::byte> end;
        PutU16(end, 4);
        PutU16(end, self->id_);
        end.push_back(kStatusEnd);
        end.push_back(std::byte{0});
        (void)co_await net::WriteAll(*self->inner_, end);
        (void)self->inner_->Close();
      }(shared_from_this()),
      "mux close");
  return Error();
}

}  // namespace harlix::transport::v2rayplugin
