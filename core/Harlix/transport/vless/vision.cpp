/*
 * Wraps a stream in padded frames while watching the inner TLS handshake, then drops the framing
 * and, if the handshake allows it, moves to the connection beneath the outer TLS. Write passes its
 * buffer to FilterTLS, cuts it with Reshape and sends the pieces through Frame until a command
 * ends the framing. Read is a loop over staged bytes, frame content, padding and the next header,
 * and feeds the content to the same FilterTLS. The two directions thus share what was learned
 * about the handshake, but each one leaves framing on its own, by its own last command.
 */
#include "Harlix/transport/vless/vision.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/component/ca/handover.h"
#include "Harlix/log/log.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::vless {
namespace {

constexpr std::byte B(int v) { return static_cast<std::byte>(v); }

constexpr std::array kTls13SupportedVersions = {B(0x00), B(0x2b), B(0x00), B(0x02), B(0x03), B(0x04)};
constexpr std::array kTlsClientHandshakeStart = {B(0x16), B(0x03)};
constexpr std::array kTlsServerHandshakeStart = {B(0x16), B(0x03), B(0x03)};
constexpr std::array kTlsApplicationDataStart = {B(0x17), B(0x03), B(0x03)};

// The 21 bytes are the 16 of the UUID plus the 5-byte header, so a piece of at most 8171 bytes
// still fits in 8192 once framed, even in the first frame.
constexpr size_t kReshapeLimit = 8192 - 21;
constexpr size_t kReshapePiece = 4096;
// Serves two headers that happen to have the same length: that of a TLS record and that of a
// padded frame.
constexpr size_t kHeaderSize = 5;

struct Suite {
  std::uint16_t code;
  std::string_view name;
};
constexpr Suite kTls13Suites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256"}, {0x1302, "TLS_AES_256_GCM_SHA384"},   {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0x1304, "TLS_AES_128_CCM_SHA256"}, {0x1305, "TLS_AES_128_CCM_8_SHA256"},
};
// This suite is in the table, so it is recognised and logged by name, yet it does not turn direct
// mode on.
constexpr std::uint16_t kNoDirectSuite = 0x1305;

// The result is an offset into the whole of b, not into the window, and -1 when nothing matches. A
// match has to lie completely between from and to.
template <size_t N>
std::ptrdiff_t Find(std::span<const std::byte> b, const std::array<std::byte, N>& pattern, size_t from = 0,
                    size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  if (from >= to) return -1;
  auto window = b.subspan(from, to - from);
  auto it = std::search(window.begin(), window.end(), pattern.begin(), pattern.end());
  return it == window.end() ? -1 : static_cast<std::ptrdiff_t>(from + (it - window.begin()));
}

template <size_t N>
bool StartsWith(std::span<const std::byte> b, const std::array<std::byte, N>& pattern) {
  return b.size() >= N && std::equal(pattern.begin(), pattern.end(), b.begin());
}

std::string_view SuiteName(std::uint16_t code) {
  for (const auto& s : kTls13Suites) {
    if (s.code == code) return s.name;
  }
  return "";
}

// The TLS connection under `c`, looking through decorators whose reader is
// replaceable.
std::shared_ptr<component::ca::TLSHandOver> FindTLS(net::NetConnPtr c) {
  // The cast comes before the decorator test, so the outermost suitable TLS connection is the one
  // returned. A decorator whose reader cannot be replaced ends the search, even if TLS lies below
  // it.
  while (c) {
    if (auto tls = std::dynamic_pointer_cast<component::ca::TLSHandOver>(c)) return tls;
    auto* d = dynamic_cast<net::ConnDecorator*>(c.get());
    if (!d || !d->ReaderReplaceable()) return nullptr;
    c = d->Upstream();
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<VisionConn>> VisionConn::New(net::NetConnPtr conn, const net::NetConnPtr& beneath,
                                                    const common::utils::UUID& id) {
  auto tls = FindTLS(beneath);
  if (!tls) {
    log::Warnln("vision: not a valid supported TLS connection: %s", typeid(*beneath).name());
    return Fail(Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  }
  if (!tls->IsTLS13()) return Fail(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
  return std::make_shared<VisionConn>(std::move(conn), std::move(tls), id);
}

// The members are initialised in declaration order, and raw_, reader_ and writer_ are built from
// members because the parameters have been moved from by then. Keep tls_ declared before raw_, and
// conn_ before reader_ and writer_.
VisionConn::VisionConn(net::NetConnPtr conn, std::shared_ptr<component::ca::TLSHandOver> tls,
                       const common::utils::UUID& id)
    : conn_(std::move(conn)),
      tls_(std::move(tls)),
      raw_(tls_ ? tls_->Raw() : nullptr),
      reader_(conn_),
      writer_(conn_),
      id_(id) {}

// Each call uses up one of the 8 packets that reads and writes share. A verdict on the TLS version
// sets the count to 0, which turns later calls into no-ops.
void VisionConn::FilterTLS(std::span<const std::byte> b) {
  if (packets_to_filter_ <= 0) return;
  --packets_to_filter_;
  std::ptrdiff_t i = Find(b, kTlsServerHandshakeStart);
  if (i >= 0) {
    const size_t at = static_cast<size_t>(i);
    if (b.size() > at + 5) {
      if (at == 0) is_tls_ = true;
      if (b[at + 5] == B(2)) {  // ServerHello
        // The whole record is counted, header included: length bytes 00 7A give 122 + 5 = 127
        // bytes to look through.
        remaining_server_hello_ =
            ((static_cast<size_t>(b[at + 3]) << 8) | static_cast<size_t>(b[at + 4])) + kHeaderSize;
        is_tls12_or_above_ = true;
        if (b.size() - at >= 79 && remaining_server_hello_ >= 79) {
          // Offset 43 is the session id length, after 5 bytes of record header, 4 of handshake
          // header, 2 of version and 32 of random. With a 32-byte session id the suite is at
          // offsets 76 and 77. If the buffer is too short, cipher_ keeps its value, and the
          // initial 0 matches no suite.
          const size_t s = static_cast<size_t>(b[at + 43]);
          if (b.size() > at + 45 + s) {
            cipher_ = static_cast<std::uint16_t>((static_cast<unsigned>(b[at + 44 + s]) << 8) |
                                                 static_cast<unsigned>(b[at + 45 + s]));
          }
        }
      }
    }
  } else {
    i = Find(b, kTlsClientHandshakeStart);
    if (i >= 0 && b.size() > static_cast<size_t>(i) + 5 && b[static_cast<size_t>(i) + 5] == B(1)) is_tls_ = true;
  }
  // Also runs for a buffer that merely continues a ServerHello from an earlier call; i is then -1
  // and the search starts at 0.
  if (remaining_server_hello_ > 0) {
    const size_t from = static_cast<size_t>(std::max<std::ptrdiff_t>(i, 0));
    const size_t to = std::min(b.size(), from + remaining_server_hello_);
    const size_t searched = to > from ? to - from : 0;
    // With 127 bytes due and a 100-byte buffer starting at the record, 100 are searched and 27
    // remain. The next call then looks only at its first 27 bytes.
    remaining_server_hello_ = from + remaining_server_hello_ > b.size() ? remaining_server_hello_ - searched : 0;
    if (Find(b, kTls13SupportedVersions, from, to) >= 0) {
      enable_xtls_ = !SuiteName(cipher_).empty() && cipher_ != kNoDirectSuite;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", b.size(), SuiteName(cipher_));
      packets_to_filter_ = 0;
      return;
    }
    // The complete ServerHello has gone by without the TLS 1.3 version extension, so the session
    // counts as TLS 1.2 and enable_xtls_ stays false.
    if (remaining_server_hello_ == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", b.size());
      packets_to_filter_ = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d", b.size(),
                 remaining_server_hello_);
  }
  if (packets_to_filter_ <= 0) log::Debugln("XTLS Vision stop filtering");
}

// The pieces are views into b, not copies, so b has to outlive them. There is at least one piece,
// even for an empty b.
std::vector<std::span<const std::byte>> VisionConn::Reshape(std::span<const std::byte> b) {
  std::vector<std::span<const std::byte>> pieces;
  while (b.size() >= kReshapeLimit) {
    // The last application-data record start in what is left.
    std::ptrdiff_t last = -1;
    for (std::ptrdiff_t at = Find(b, kTlsApplicationDataStart); at >= 0;
         at = Find(b, kTlsApplicationDataStart, static_cast<size_t>(at) + 1)) {
      last = at;
    }
    // Cutting at a record start makes the next piece begin with 17 03 03, which is what Write
    // looks for to end the framing. For example, 10000 bytes with their last record start at 6000
    // become 6000 and 4000; without a usable start they become 4096 and 5904.
    const size_t cut =
        (last >= 21 && last <= static_cast<std::ptrdiff_t>(kReshapeLimit)) ? static_cast<size_t>(last) : kReshapePiece;
    pieces.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  pieces.push_back(b);
  return pieces;
}

std::vector<std::byte> VisionConn::Frame(std::uint8_t command, std::span<const std::byte> content, bool long_padding) {
  const size_t n = content.size();
  size_t padding = 0;
  // With long padding, 100 bytes of content and r % 500 = 250 give 250 + 900 - 100 = 1050 bytes of
  // padding, 1150 together. Short padding is 0 to 255 bytes, and content of 900 bytes or more gets
  // none.
  if (n < 900) {
    const std::uint64_t r = common::utils::FastRand64();
    padding = long_padding ? static_cast<size_t>(r % 500) + 900 - n : static_cast<size_t>(r % 256);
  }
  std::vector<std::byte> out;
  out.reserve(16 + kHeaderSize + n + padding);
  if (!uuid_sent_) {
    const auto* id = reinterpret_cast<const std::byte*>(id_.bytes.data());
    out.insert(out.end(), id, id + 16);
    uuid_sent_ = true;
  }
  out.push_back(B(command));
  // Both lengths are two bytes, high byte first, so content must stay below 65536 bytes; the
  // pieces from Reshape are far smaller.
  out.push_back(B(static_cast<int>(n >> 8)));
  out.push_back(B(static_cast<int>(n & 0xff)));
  out.push_back(B(static_cast<int>(padding >> 8)));
  out.push_back(B(static_cast<int>(padding & 0xff)));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", command, n, padding);
  return out;
}

Task<Result<size_t>> VisionConn::Write(std::span<const std::byte> buf) {
  // Framing is over here, and writer_ is either the original stream or, after the direct command,
  // the raw connection.
  if (!write_filter_) co_return co_await writer_->Write(buf);
  // An empty write still sends a frame made only of padding, which also delivers the UUID if it
  // has not gone out yet.
  if (buf.empty()) {
    auto frame = Frame(kCommandContinue, {}, true);
    if (Error e = co_await net::WriteAll(*writer_, frame)) co_return Fail(e);
    co_return 0;
  }
  // Has to come before the loop, because the flags it updates choose the command of each piece.
  FilterTLS(buf);
  for (auto piece : Reshape(buf)) {
    // An earlier piece of this same buffer may have ended the framing, so the rest goes out bare,
    // on whichever connection writer_ now points to.
    if (!write_filter_) {
      if (Error e = co_await net::WriteAll(*writer_, piece)) co_return Fail(e);
      continue;
    }
    std::uint8_t command = kCommandContinue;
    // The first piece that starts with an inner application-data record carries the last command:
    // direct if the filter approved the suite, otherwise a plain end.
    if (is_tls_ && piece.size() > 6 && StartsWith(piece, kTlsApplicationDataStart)) {
      command = enable_xtls_ ? kCommandDirect : kCommandEnd;
      write_filter_ = false;
    } else if (!is_tls12_or_above_ && packets_to_filter_ <= 1) {
      command = kCommandEnd;
      write_filter_ = false;
    }
    auto frame = Frame(command, piece, is_tls_);
    if (Error e = co_await net::WriteAll(*writer_, frame)) co_return Fail(e);
    // The switch waits until the frame is written, because the frame announcing direct mode must
    // itself travel on the old writer; the peer is still reading frames there.
    if (command == kCommandDirect) {
      writer_ = raw_;
      write_direct_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return buf.size();
}

Task<Result<size_t>> VisionConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    // Staged bytes come first, since they precede whatever the raw connection delivers next. They
    // are handed out over as many calls as the caller's buffer requires.
    if (staged_at_ < staged_.size()) {
      const size_t n = std::min(buf.size(), staged_.size() - staged_at_);
      std::memcpy(buf.data(), staged_.data() + staged_at_, n);
      staged_at_ += n;
      if (staged_at_ == staged_.size()) {
        staged_.clear();
        staged_.shrink_to_fit();
        staged_at_ = 0;
      }
      co_return n;
    }
    if (!read_process_) co_return co_await reader_->Read(buf);
    if (remaining_content_ > 0) {
      // Capped at the content left in the frame, so padding and the next header never reach the
      // caller's buffer.
      auto r = co_await conn_->Read(buf.first(std::min(buf.size(), remaining_content_)));
      if (!r) co_return r;
      remaining_content_ -= *r;
      FilterTLS(buf.first(*r));
      co_return *r;
    }
    if (remaining_padding_ > 0) {
      // Padding is read completely into a scratch buffer and dropped; its two-byte length limits
      // it to 65535 bytes.
      std::vector<std::byte> skip(remaining_padding_);
      if (Error e = co_await net::ReadFull(*conn_, skip)) co_return Fail(e);
      remaining_padding_ = 0;
    }
    // Reached only when the content and padding of the current frame are used up, so last_command_
    // tells what follows that frame. Its initial value, continue, makes the first call read a
    // header.
    switch (last_command_) {
      case kCommandContinue: {
        std::array<std::byte, 16 + kHeaderSize> head;
        // The peer's first header is 21 bytes, UUID included, and later ones are 5. Asking for 21
        // each time would eat into the content.
        const size_t size = read_filter_uuid_ ? head.size() : kHeaderSize;
        if (Error e = co_await net::ReadFull(*conn_, std::span(head).first(size))) co_return Fail(e);
        const std::byte* h = head.data();
        if (read_filter_uuid_) {
          if (std::memcmp(h, id_.bytes.data(), 16) != 0) {
            common::utils::UUID got;
            std::memcpy(got.bytes.data(), h, 16);
            Error e = Errorf("XTLS Vision server responded unknown UUID: %s", got.String());
            log::Errorln("%s", e.Text());
            co_return Fail(e);
          }
          read_filter_uuid_ = false;
          h += 16;
        }
        last_command_ = static_cast<std::uint8_t>(h[0]);
        // High byte first: 01 2C gives 300 bytes of content. A frame may have no content, in which
        // case the loop goes straight to its padding.
        remaining_content_ = (static_cast<size_t>(h[1]) << 8) | static_cast<size_t>(h[2]);
        remaining_padding_ = (static_cast<size_t>(h[3]) << 8) | static_cast<size_t>(h[4]);
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", last_command_,
                     remaining_content_, remaining_padding_);
        continue;
      }
      case kCommandEnd:
        read_process_ = false;
        continue;
      case kCommandDirect: {
        // What the outer TLS holds: plaintext it decrypted and did not hand
        // out yet, then the peer's inner records it received but did not
        // decrypt. Both go out before anything read from the raw connection.
        staged_ = tls_->TakePlaintext();
        const auto undecrypted = tls_->TakeUndecrypted();
        staged_.insert(staged_.end(), undecrypted.begin(), undecrypted.end());
        staged_at_ = 0;
        // From here on Direct() is true and Upstream() returns the raw connection, but
        // ReaderReplaceable() stays false until the staged bytes have been handed out.
        read_process_ = false;
        reader_ = raw_;
        log::Debugln("XTLS Vision direct read start");
        continue;
      }
      default: {
        Error e = Errorf("XTLS Vision read unknown command: %d", static_cast<int>(last_command_));
        log::Debugln("%s", e.Text());
        co_return Fail(e);
      }
    }
  }
}

// In direct mode the raw connection is closed as well, after conn_. Only the error from conn_ is
// returned; that of the raw close is dropped.
Error VisionConn::Close() {
  Error e = conn_->Close();
  if (Direct()) raw_->Close();
  return e;
}

}  // namespace harlix::transport::vless

#pragma GCC diagnostic pop
