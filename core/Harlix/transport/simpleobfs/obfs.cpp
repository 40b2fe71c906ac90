/*
 * Wraps a connection so that its opening bytes look like a WebSocket upgrade over HTTP, or its
 * whole stream like a TLS session. In the HTTP form only the first write gains a request head and
 * only the first answer loses its head; later bytes pass straight through to the inner connection.
 * In the TLS form the first chunk written travels inside a made-up ClientHello, later chunks go
 * out as application-data records, and reads strip the matching framing. Neither form encrypts its
 * payload. In both classes reads and writes keep separate state, and the factories at the end are
 * the way in.
 */
#include "Harlix/transport/simpleobfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/ntp/clock.h"

namespace harlix::transport::simpleobfs {

namespace {

void Append(std::vector<std::byte>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

// Big-endian, as TLS lengths are. Only the low 16 bits are kept, so a caller must pass a value
// below 65536 or the length written will be wrong.
void AppendU16(std::vector<std::byte>& out, size_t v) {
  out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::byte>(v & 0xFF));
}

void AppendHex(std::vector<std::byte>& out, std::initializer_list<unsigned> bytes) {
  for (unsigned b : bytes) out.push_back(static_cast<std::byte>(b));
}

// Base64 with the URL alphabet and padding.
std::string Base64URL(std::span<const std::byte> in) {
  // Padded Base64 gives 4 characters per started group of 3 bytes: 16 bytes make 6 groups, so 24
  // characters. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                  static_cast<int>(in.size()));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Bytes from the system's secure random source; what was obtained is used
// even when the source fails (the bytes only vary the disguise).
void SecureRandom(std::span<std::byte> out) {
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
}

// --- HTTP form ------------------------------------------------------------------

class HTTPObfs final : public net::PassThroughConn {
 public:
  HTTPObfs(net::NetConnPtr conn, std::string host, std::string port)
      : PassThroughConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!first_request_) co_return co_await inner_->Write(b);
    // These characters would end the host early or break the request line and headers, so such a
    // host is refused before anything is sent. The first-request flag stays set, so a later write
    // is refused the same way.
    if (host_.empty() || host_.find_first_of(" \t\r\n/?#@") != std::string::npos) {
      co_return Fail(Errorf("parse \"http://%s/\": invalid host", host_));
    }
    std::array<std::byte, 16> key{};
    SecureRandom(key);
    const std::uint64_t r = common::utils::FastRand64();
    std::vector<std::byte> req;
    req.reserve(256 + b.size());
    Append(req, "GET / HTTP/1.1\r\nHost: ");
    // The port is left out when it is HTTP's default, as ordinary clients do.
    Append(req, port_ == "80" ? host_ : host_ + ":" + port_);
    Append(req, "\r\nUser-Agent: curl/7." + std::to_string(r % 54) + "." + std::to_string((r >> 32) % 2));
    // The caller's first bytes are sent as the request's body, so the announced length is theirs
    // alone.
    Append(req, "\r\nContent-Length: " + std::to_string(b.size()));
    Append(req, "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
    Append(req, Base64URL(key));
    Append(req, "\r\nUpgrade: websocket\r\n\r\n");
    req.insert(req.end(), b.begin(), b.end());
    // Cleared before the write is awaited, so a failed write is not followed by a second request
    // head.
    first_request_ = false;
    auto w = co_await inner_->Write(req);
    if (!w) co_return Fail(w.error());
    // Counts the caller's bytes only; the head added in front of them must not show in the result.
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (offset_ < buf_.size()) co_return Deliver(b);
    if (!first_response_) co_return co_await inner_->Read(b);
    // The first answer's head, however many reads it takes, up to a bound.
    std::vector<std::byte> head;
    std::array<std::byte, 4096> chunk{};
    size_t end = std::string_view::npos;
    while (end == std::string_view::npos) {
      if (head.size() >= kMaxAnswerHead) co_return Fail(errors::EndOfStream());
      // Each read is capped at the room left, so the head cannot grow past the bound and the check
      // above ends the loop exactly there.
      auto n = co_await inner_->Read(std::span(chunk).first(std::min(chunk.size(), kMaxAnswerHead - head.size())));
      if (!n) co_return Fail(n.error());
      // The blank line may be split between two reads, so the search restarts 3 bytes back. With
      // 10 bytes held that end in CR LF CR, it starts at 7 and finds the match once the last LF
      // arrives.
      const size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
      head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
      end = text.find("\r\n\r\n", scan_from);
    }
    first_response_ = false;
    // Skips the 4 bytes of the blank line: with it found at 20, the payload starts at 24. What
    // follows came in the same read and has to be kept for the caller.
    buf_.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
    offset_ = 0;
    // A read returns at least one byte: with nothing after the head, the
    // connection is read at once.
    if (buf_.empty()) co_return co_await inner_->Read(b);
    co_return Deliver(b);
  }

  // The inner connection may be read directly only once the answer's head is gone and no payload
  // is still held here; earlier, those bytes would be lost or the head taken for data.
  bool ReaderReplaceable() const override { return !first_response_ && offset_ >= buf_.size(); }
  bool WriterReplaceable() const override { return !first_request_; }
  bool ReaderPossiblyReplaceable() const override { return true; }
  std::span<const std::byte> ReadCached() override {
    // The span points into buf_, so the buffer is marked as consumed but not freed. A second call
    // returns an empty span.
    std::span<const std::byte> held(buf_.data() + offset_, buf_.size() - offset_);
    offset_ = buf_.size();
    return held;
  }

 private:
  // Copies out what fits and frees the buffer once it is drained, after which reads go to the
  // inner connection.
  size_t Deliver(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), buf_.size() - offset_);
    std::memcpy(b.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }

  const std::string host_;
  const std::string port_;
  bool first_request_ = true;
  bool first_response_ = true;
  std::vector<std::byte> buf_;  // bytes of the first answer after its head
  size_t offset_ = 0;
};

// --- TLS form -------------------------------------------------------------------

// The server's fake handshake before the first record's length: its
// ServerHello, ChangeCipherSpec and Finished records and the type and
// version bytes of the first application-data record.
constexpr size_t kServerHandshake = 105;

// Builds a ClientHello record whose session ticket extension holds the payload. The fixed parts
// take 217 bytes, and each enclosing length adds the ticket and server name sizes. The numbers
// nest: 217 less the 5-byte record header is 212, less the 4-byte handshake header is 208, of
// which 79 are extensions. Changing any fixed field or extension means changing each length around
// it.
std::vector<std::byte> ClientHello(std::span<const std::byte> ticket, std::string_view server) {
  const size_t a = ticket.size() + server.size();
  std::vector<std::byte> out;
  out.reserve(217 + a);
  AppendHex(out, {0x16, 0x03, 0x01});
  AppendU16(out, 212 + a);
  AppendHex(out, {0x01, 0x00});
  AppendU16(out, 208 + a);
  AppendHex(out, {0x03, 0x03});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  const auto t = static_cast<std::uint32_t>(now);
  // The random field opens with the time in seconds, high byte first, and 28 random bytes complete
  // its 32.
  AppendHex(out, {t >> 24 & 0xFF, t >> 16 & 0xFF, t >> 8 & 0xFF, t & 0xFF});
  // One draw serves two fields: 28 bytes for the random and 32 for the session id.
  std::array<std::byte, 28 + 32> random{};
  SecureRandom(random);
  out.insert(out.end(), random.begin(), random.begin() + 28);
  out.push_back(std::byte{0x20});
  out.insert(out.end(), random.begin() + 28, random.end());
  // The cipher suite list's length in bytes, 56; it must match the list below.
  AppendHex(out, {0x00, 0x38});
  AppendHex(out, {0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B,
                  0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
                  0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33,
                  0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF});
  AppendHex(out, {0x01, 0x00});
  AppendU16(out, 79 + a);
  // Session ticket: the first chunk.
  AppendHex(out, {0x00, 0x23});
  AppendU16(out, ticket.size());
  out.insert(out.end(), ticket.begin(), ticket.end());
  // Server name.
  AppendHex(out, {0x00, 0x00});
  // Three nested lengths: for an 11-character name they are 16 for the extension, 14 for the name
  // list and 11 for the name, the list counting a type byte and a 2-byte length.
  AppendU16(out, server.size() + 5);
  AppendU16(out, server.size() + 3);
  out.push_back(std::byte{0x00});
  AppendU16(out, server.size());
  Append(out, server);
  AppendHex(out, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  AppendHex(out, {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  AppendHex(out, {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
                  0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03,
                  0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03});
  AppendHex(out, {0x00, 0x16, 0x00, 0x00});
  AppendHex(out, {0x00, 0x17, 0x00, 0x00});
  return out;
}

class TLSObfs final : public net::PassThroughConn {
 public:
  TLSObfs(net::NetConnPtr conn, std::string server) : PassThroughConn(std::move(conn)), server_(std::move(server)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // An empty write sends nothing and leaves the ClientHello for the first write that has data.
    for (size_t off = 0; off < b.size(); off += kMaxRecord) {
      const auto chunk = b.subspan(off, std::min(kMaxRecord, b.size() - off));
      std::vector<std::byte> record;
      if (first_request_) {
        record = ClientHello(chunk, server_);
        first_request_ = false;
      } else {
        record.reserve(5 + chunk.size());
        AppendHex(record, {0x17, 0x03, 0x03});
        AppendU16(record, chunk.size());
        record.insert(record.end(), chunk.begin(), chunk.end());
      }
      if (Error e = co_await net::WriteAll(*inner_, record)) co_return Fail(e);
    }
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Returned at once, since going on could wait for a record header with no room to deliver
    // anything.
    if (b.empty()) co_return 0;
    if (remain_ > 0) {
      const size_t n = std::min(b.size(), remain_);
      if (Error e = co_await net::ReadFull(*inner_, b.first(n))) co_return Fail(e);
      remain_ -= n;
      co_return n;
    }
    size_t length = 0;
    // An empty record carries nothing to return: the next one is read.
    while (length == 0) {
      std::array<std::byte, kServerHandshake> skipped{};
      // Both skips stop right before a 2-byte length: the 105 bytes already include the first data
      // record's type and version, and later records have just those 3 bytes there.
      const size_t skip = first_response_ ? kServerHandshake : 3;
      first_response_ = false;
      if (Error e = co_await net::ReadFull(*inner_, std::span(skipped).first(skip))) co_return Fail(e);
      std::array<std::byte, 2> len{};
      if (Error e = co_await net::ReadFull(*inner_, len)) co_return Fail(e);
      length = static_cast<size_t>(len[0]) << 8 | static_cast<size_t>(len[1]);
    }
    if (b.size() < length) {
      auto n = co_await inner_->Read(b);
      if (!n) {
        // The header is already consumed, so the whole payload is recorded as outstanding; a later
        // read then goes on inside this record instead of taking payload for a header.
        remain_ = length;
        co_return Fail(n.error());
      }
      // With a 1000-byte record, a 400-byte buffer and 300 bytes read, 700 remain; the next read
      // with that buffer fills all 400 and leaves 300.
      remain_ = length - *n;
      co_return *n;
    }
    if (Error e = co_await net::ReadFull(*inner_, b.first(length))) co_return Fail(e);
    co_return length;
  }

  // Every record has its own header in both directions, so this layer has to stay in place for the
  // life of the connection.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  const std::string server_;
  bool first_request_ = true;
  bool first_response_ = true;
  size_t remain_ = 0;  // bytes of the current record not yet delivered
};

}  // namespace

// The host is not checked here: an unusable one shows up as an error from the first write.
net::NetConnPtr NewHTTPObfs(net::NetConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

net::NetConnPtr NewTLSObfs(net::NetConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace harlix::transport::simpleobfs
