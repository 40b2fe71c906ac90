/*
 * Carries a byte stream in WebSocket frames over an existing connection, as client and as server.
 * On the client side StreamWebsocketConn either shakes hands at once or, when early data is
 * enabled, returns a wrapper that does so at the first write. The handshake adds TLS if
 * configured, sends the upgrade request, checks the answer and returns a framing connection, or
 * the plain stream in HTTP upgrade mode. A server calls ReadServerRequest first and then hands the
 * same request to StreamUpgradedWebsocketConn. On both sides the reader that parsed the HTTP head
 * is carried on, because it may already hold bytes that follow the head.
 */
#include "Harlix/transport/vmess/websocket.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/early_conn.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/pool/buffer.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/log/level.h"
#include "Harlix/transport/vmess/base64.h"
#include "Harlix/transport/vmess/headroom.h"
#include "Harlix/transport/vmess/http_head.h"
#include "Harlix/transport/vmess/websocket_frame.h"

namespace harlix::transport::vmess {
namespace {

// Fixed suffix from the WebSocket standard, hashed after the client's key. Both ends must use the
// same text or their accept values differ.
constexpr std::string_view kWebsocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Largest length that fits the 7-bit field, since 126 and 127 announce an extended length. It also
// sizes the stack buffer in HandleControl.
constexpr std::uint64_t kMaxControlPayload = 125;
constexpr auto kCloseWriteBound = std::chrono::seconds(5);

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One established WebSocket: frames in both directions over `conn_`. The
// client masks what it sends; the server does not. One reader and one
// writer may run at once; control answers share the writer's lock.
class WebsocketConn final : public net::NetConn,
                            public net::ConnDecorator,
                            public ExtendedWriter,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  // `client` decides whether outgoing frames are masked. Incoming frames are unmasked by their own
  // header flag, whatever the role.
  WebsocketConn(net::NetConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}

  // Streams payload without collecting whole frames: remaining_, masked_ and mask_ carry the
  // current frame from call to call. A 5-byte frame read into a 3-byte buffer gives up to 3 bytes
  // first and the rest later. Control frames met between data frames are handled here, so pings
  // are answered only while someone is reading.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      if (remaining_ > 0) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        auto n = co_await conn_->Read(buf.first(want));
        if (!n) co_return n;
        // The returned key is turned to match the next payload byte. Without storing it, a frame
        // read in pieces would be unmasked wrongly after a piece whose length is not a multiple of
        // four.
        if (masked_) mask_ = net::MaskWebSocket(mask_, buf.first(*n));
        remaining_ -= *n;
        co_return *n;
      }
      // With no payload pending, an empty read must return here, or it would wait for the peer's
      // next frame.
      if (buf.empty()) co_return 0;
      FrameHeader h;
      if (Error e = co_await ReadFrameHeader(h)) co_return Fail(e);
      // This opcode bit marks control frames. A close comes back from HandleControl as an
      // end-of-stream error, which ends the read.
      if ((h.opcode & 0x8) != 0) {
        if (Error e = co_await HandleControl(h)) co_return Fail(e);
        continue;
      }
      if (h.opcode == kOpText || h.opcode == kOpBinary) {
        // A zero-length data frame leaves remaining_ at 0, so the loop goes on to the next header
        // instead of returning 0 bytes.
        remaining_ = h.length;
        masked_ = h.masked;
        mask_ = h.mask_key;
        continue;
      }
      // Continuation and unknown frames carry nothing this stream uses.
      if (Error e = co_await Skip(h.length)) co_return Fail(e);
    }
  }

  // Sends the whole input as one binary frame through a copy, because masking must not change the
  // caller's bytes. The result is the full size or an error, not a partial count.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (Error e = co_await SendFrame(kOpBinary, buf)) co_return Fail(e);
    co_return buf.size();
  }

  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom; }

  // Avoids the copy made by Write: the payload is masked in place and the header goes into the
  // buffer's free space in front. For 1000 bytes a client header takes 2 + 2 + 4 = 8 bytes; with
  // less headroom the data goes through SendFrame.
  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    const size_t hsize = FrameHeaderSize(buf.Len(), client_);
    if (buf.Headroom() < hsize) co_return co_await SendFrame(kOpBinary, buf.Bytes());
    const std::uint32_t key = client_ ? static_cast<std::uint32_t>(common::utils::FastRand64()) : 0;
    // The length is taken and the payload masked before ExtendHeader, because afterwards Bytes()
    // also covers the header.
    const std::uint64_t n = buf.Len();
    if (client_) net::MaskWebSocket(key, buf.Bytes());
    EncodeFrameHeader(buf.ExtendHeader(hsize), kOpBinary, n, client_, key);
    // Held until the frame is fully written, so a pong or close sent from the reading side cannot
    // land in the middle of it.
    auto guard = co_await write_mu_.Lock();
    co_return co_await net::WriteAll(*conn_, buf.Bytes());
  }

  // Sends the close frame (status 1000) within 5 s in the background, then
  // closes the connection below; always succeeds.
  Error Close() override {
    // The exchange lets one caller through; a repeated Close returns success without a second
    // close frame from here.
    if (closed_.exchange(true)) return {};
    conn_->SetWriteDeadline(Clock::now() + kCloseWriteBound);
    // The task owns a reference, so the object outlives its last user until the close frame is
    // dealt with. This requires the object to be held by a shared_ptr.
    auto self = shared_from_this();
    tasks_.Spawn(
        [](std::shared_ptr<WebsocketConn> c) -> Task<void> {
          // Status 1000 with the high byte first: 3 * 256 + 232.
          static constexpr std::array<std::byte, 2> kNormal = {std::byte{0x03}, std::byte{0xE8}};
          // The result is ignored on purpose of closing: the connection below is shut even when
          // the frame cannot be sent.
          co_await c->SendFrame(kOpClose, kNormal);
          c->conn_->Close();
        }(std::move(self)),
        "websocket close");
    return {};
  }

  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::NetConnPtr& Upstream() const override { return conn_; }
  // Reads and writes may not go around this layer, since the connection below carries headers and
  // possibly masked payload.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Reads two bytes, then exactly the rest of the header, so no payload byte is consumed. A second
  // byte of 0xFE means masked with a 16-bit length: need is 2 + 2 + 4 = 8, six more bytes are
  // read, and the second decode succeeds.
  Task<Error> ReadFrameHeader(FrameHeader& h) {
    // The longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
    std::array<std::byte, 14> raw;
    if (Error e = co_await net::ReadFull(*conn_, std::span(raw).first(2))) co_return e;
    size_t have = 2;
    for (;;) {
      auto decoded = DecodeFrameHeader(std::span(raw).first(have));
      if (decoded) {
        h = decoded->first;
        co_return Error{};
      }
      // The second byte tells how much follows: extended length and mask.
      const auto b1 = std::to_integer<std::uint8_t>(raw[1]);
      size_t need = 2 + ((b1 & 0x7F) == 126 ? 2 : ((b1 & 0x7F) == 127 ? 8 : 0)) + ((b1 & 0x80) ? 4 : 0);
      if (Error e = co_await net::ReadFull(*conn_, std::span(raw).subspan(have, need - have))) co_return e;
      have = need;
    }
  }

  // Success lets Read continue with the next frame; an error ends that read.
  Task<Error> HandleControl(const FrameHeader& h) {
    // Must come before the payload is read, because the length is the peer's and the buffer below
    // holds 125 bytes.
    if (h.length > kMaxControlPayload) {
      co_return Errorf("websocket error: %s", "control frame payload too large");
    }
    std::array<std::byte, kMaxControlPayload> payload;
    auto body = std::span(payload).first(static_cast<size_t>(h.length));
    // The payload is consumed even for frames that are then dropped, otherwise the next header
    // would be read from the middle of it.
    if (Error e = co_await net::ReadFull(*conn_, body)) co_return e;
    if (h.masked) net::MaskWebSocket(h.mask_key, body);
    switch (h.opcode) {
      case kOpPing:
        // A pong returns the ping's payload. It is unmasked by now, and SendFrame masks its own
        // copy with a new key on the client side.
        co_return co_await SendFrame(kOpPong, body);
      case kOpClose: {
        // Answer with the peer's status, then end reading.
        auto status = body.first(std::min<size_t>(body.size(), 2));
        // End of stream is reported whether or not this answer gets out. A close without a status
        // is answered with an empty one.
        co_await SendFrame(kOpClose, status);
        co_return errors::EndOfStream();
      }
      default:
        co_return Error{};  // pongs and unknown control frames are dropped
    }
  }

  Task<Error> Skip(std::uint64_t n) {
    std::array<std::byte, 4096> scratch;
    while (n > 0) {
      // Bounded by what is left, so the next frame's header is not swallowed: for 5000 bytes a
      // full first read takes 4096 and the next asks for 904.
      auto r = co_await conn_->Read(std::span(scratch).first(static_cast<size_t>(std::min<std::uint64_t>(n, 4096))));
      if (!r) co_return r.error();
      n -= *r;
    }
    co_return Error{};
  }

  // One final frame of `opcode` with `payload`, copied (and masked on the
  // client side) into one buffer so it leaves in one write.
  Task<Error> SendFrame(std::uint8_t opcode, std::span<const std::byte> payload) {
    const size_t hsize = FrameHeaderSize(payload.size(), client_);
    const std::uint32_t key = client_ ? static_cast<std::uint32_t>(common::utils::FastRand64()) : 0;
    const size_t total = hsize + payload.size();
    std::vector<std::byte> big;
    common::pool::Buffer pooled;
    std::span<std::byte> frame;
    // Frames up to 64 KiB, header included, come from the buffer pool; larger ones use a vector of
    // their own. `frame` points into whichever is used, so both live until the write ends.
    if (total <= 64 * 1024) {
      pooled = common::pool::Buffer::NewSize(total);
      frame = pooled.Extend(total);
    } else {
      big.resize(total);
      frame = big;
    }
    EncodeFrameHeader(frame, opcode, payload.size(), client_, key);
    std::memcpy(frame.data() + hsize, payload.data(), payload.size());
    if (client_) net::MaskWebSocket(key, frame.subspan(hsize));
    // The frame is built before the lock is taken, so other writers wait only for the write
    // itself.
    auto guard = co_await write_mu_.Lock();
    co_return co_await net::WriteAll(*conn_, frame);
  }

  net::NetConnPtr conn_;
  const bool client_;
  std::uint64_t remaining_ = 0;  // payload bytes of the current data frame
  bool masked_ = false;
  // Mask key aligned to the next payload byte, meaningful while masked_ is true. Like the two
  // fields above, it is used by Read without a lock, which is why there may be just one reader.
  std::uint32_t mask_ = 0;
  AsyncMutex write_mu_;
  std::atomic<bool> closed_{false};
  // The close frame sent after Close.
  TaskGroup tasks_;
};

// --- URL and query handling of the path -----------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not a hex digit; callers test for a negative value.
  return -1;
}

// Query unescaping: "+" is a blank, "%XX" a byte; nothing for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" fails because 0 + 2 reaches its size of 2, while "%41" passes
      // and yields 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Counterpart of QueryUnescape: a blank becomes "+" and "/" becomes "%2F". Bytes are taken as
// unsigned so that the shift below gives a table index from 0 to 15.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;

// Pairs with a ";" or a bad escape are dropped, as query readers do.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The last pair has no "&" after it; clearing the rest then ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // A pair without "=" is a key with an empty value. Repeated keys keep their values in order of
    // appearance.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q[*key].push_back(std::move(*value));
  }
  return q;
}

// The text can differ from what was parsed: "b=1&a" comes back as "a=&b=1".
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {  // keys in sorted order
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Pieces of the configured path, still in their escaped form so that they can go into the request
// line as written.
struct PathURL {
  std::string path;
  std::string raw_query;
  bool has_query = false;
};

// Splits "/ws?ed=2048#x" into the path "/ws" and the raw query "ed=2048". Refusing control
// characters keeps line breaks out of the request line built from the result.
Result<PathURL> ParsePath(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      return Fail(Error::New("net/url: invalid control character in URL", ErrorKind::kInvalid));
  }
  // The fragment is cut first, so a "?" behind "#" does not start a query.
  std::string_view rest = text.substr(0, text.find('#'));
  PathURL u;
  const size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
  }
  // Escapes in the path are checked but not decoded; those in the query are left to ParseQuery.
  for (size_t i = 0; i < u.path.size(); ++i) {
    if (u.path[i] != '%') continue;
    if (i + 2 >= u.path.size() || HexValue(u.path[i + 1]) < 0 || HexValue(u.path[i + 2]) < 0) {
      return Fail(Errorf("invalid URL escape %q", u.path.substr(i, 3)));
    }
  }
  return u;
}

// Moves an `ed=<n>` query into the early-data fields (see StreamWebsocketConn).
void ApplyEarlyDataQuery(WebsocketConfig& cfg) {
  auto u = ParsePath(cfg.Path);
  // A parse error is passed over here because ClientHandshake parses the same path again and
  // reports it.
  if (!u || !u->has_query) return;
  Query q = ParseQuery(u->raw_query);
  auto it = q.find("ed");
  if (it == q.end() || it->second.empty() || it->second.front().empty()) return;
  const std::string& text = it->second.front();
  int n = 0;
  const char* first = text.data();
  // from_chars does not accept a plus sign. One arrives here as "%2B", since a bare "+" was
  // already turned into a blank.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  // The whole text must be a number that fits an int. "2048x" or an overflow leaves the
  // configuration, path included, as it was.
  if (ec != std::errc() || end != text.data() + text.size()) return;
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // Removes every "ed" value and rebuilds the path, so "/ws?b=1&ed=2048" becomes "/ws?b=1" and the
  // server does not see the setting.
  q.erase(it);
  std::string query = EncodeQuery(q);
  cfg.Path = query.empty() ? u->path : u->path + "?" + query;
}

// --- client handshake --------------------------------------------------------

Error CheckUpgradeAnswer(const ResponseHead& head) {
  // Compares without regard to case, so "WebSocket" and "Upgrade" pass. The casts matter because
  // tolower is undefined for negative char values.
  auto equal_fold = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (head.status != 101 || !equal_fold(HeaderGet(head.headers, "Connection"), "upgrade") ||
      !equal_fold(HeaderGet(head.headers, "Upgrade"), "websocket")) {
    return Errorf("unexpected status: %s", head.status_text);
  }
  return {};
}

// Reads through the connection's own buffer, so bytes that arrive together with the head stay
// available to later reads.
Task<Result<ResponseHead>> ReadAnswer(net::BufferedConn& bc) {
  auto text = co_await ReadHead(*bc.Reader());
  if (!text) co_return Fail(text.error());
  co_return ParseResponseHead(*text);
}

// Works on a copy of the configured headers and sets the upgrade fields afterwards, so they
// replace configured entries of the same name. The key is used only for a real WebSocket upgrade.
std::string BuildRequest(const WebsocketConfig& cfg, const PathURL& u, std::string_view key,
                         std::string_view early_data) {
  Header headers = cfg.Headers;
  std::string host = cfg.Host;
  // A configured Host header overrides cfg.Host. It is taken out of the map so the request carries
  // one Host line.
  if (auto it = headers.find("Host"); it != headers.end()) {
    if (!it->second.empty()) host = it->second.front();
    headers.erase(it);
  }
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  if (!cfg.V2rayHttpUpgrade) {
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {std::string(key)};
  }
  std::string path = u.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Early data goes into the named header or, without a name, onto the end of the path and before
  // the query: "/ws/" with "aGk" and "a=1" gives "/ws/aGk?a=1".
  if (!early_data.empty()) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      headers[CanonicalHeaderKey(cfg.EarlyDataHeaderName)] = {std::string(early_data)};
    } else {
      path += early_data;
    }
  }
  std::string req = "GET " + path;
  if (u.has_query && !u.raw_query.empty()) req += "?" + u.raw_query;
  req += " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, values] : headers) {
    for (const auto& v : values) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  return req;
}

// Has three results: a framing connection, the buffered plain stream for HTTP upgrade, or with
// fast open a connection handed back before the server's answer is read.
Task<Result<net::NetConnPtr>> HandshakeOverConn(net::NetConnPtr conn, const WebsocketConfig& cfg, const PathURL& u,
                                                std::string early_data) {
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::array<std::byte, 16> raw;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1) {
      co_return Fail(Errorf("rand read error: %w", Error::New("the system's random source failed")));
    }
    // 16 random bytes become 24 Base64 characters, the key length WebsocketAcceptKey works with.
    key = Base64Std(raw);
  }
  const std::string request = BuildRequest(cfg, u, key, early_data);
  if (Error e = co_await net::WriteAll(*conn, AsBytes(request))) co_return Fail(e);
  // From here on reads must go through bc, not conn: reading the answer may also pull in the first
  // bytes of the stream.
  auto bc = net::NewBufferedConn(conn);
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    // The check holds the connection weakly, so it does not keep it alive by itself. It takes a
    // strong reference while it reads the answer and reports a closed connection if none is left.
    std::weak_ptr<net::BufferedConn> weak = bc;
    auto check = [weak]() -> Task<Error> {
      auto c = weak.lock();
      if (!c) co_return errors::Closed();
      auto head = co_await ReadAnswer(*c);
      if (!head) co_return head.error();
      co_return CheckUpgradeAnswer(*head);
    };
    co_return net::NetConnPtr(net::NewEarlyConn(bc, std::move(check)));
  }
  auto head = co_await ReadAnswer(*bc);
  if (!head) co_return Fail(head.error());
  if (Error e = CheckUpgradeAnswer(*head)) co_return Fail(e);
  if (cfg.V2rayHttpUpgrade) co_return net::NetConnPtr(bc);
  if (log::Level() == log::LogLevel::kDebug) {
    const std::string accept = HeaderGet(head->headers, "Sec-Websocket-Accept");
    // A 20-byte SHA-1 digest is 28 characters in Base64.
    if (accept.size() != 28) co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
    if (accept != WebsocketAcceptKey(key)) co_return Fail(Error::New("unexpected Sec-Websocket-Accept"));
  }
  co_return net::deadline::NewDeadlineConn(std::make_shared<WebsocketConn>(bc, true));
}

Task<Result<net::NetConnPtr>> ClientHandshake(ContextPtr ctx, net::NetConnPtr conn, const WebsocketConfig& cfg,
                                              std::string early_data) {
  // Parsed before TLS starts, so a bad path fails without a byte being sent.
  auto u = ParsePath(cfg.Path);
  if (!u) co_return Fail(Errorf("parse url %s error: %w", cfg.Path, u.error()));
  if (cfg.TLS) {
    if (Error e = CheckTLSOptions(cfg.ClientFingerprint, DefaultFingerprint(ctx), cfg.ECHConfig, nullptr)) {
      co_return Fail(e);
    }
    std::shared_ptr<const component::ca::TLSConfig> tls = cfg.TLSConfig;
    if (!tls) {
      auto fresh = std::make_shared<component::ca::TLSConfig>();
      // The upgrade request is HTTP/1.1, so that is the protocol offered when no TLS configuration
      // is given.
      fresh->next_protos = {"http/1.1"};
      tls = fresh;
    }
    // Certificate checking needs a name, so cfg.Host fills an empty one. The change is made on a
    // copy because the given configuration is shared and const.
    if (tls->server_name.empty() && !tls->insecure_skip_verify) {
      auto named = std::make_shared<component::ca::TLSConfig>(*tls);
      named->server_name = cfg.Host;
      tls = named;
    }
    auto wrapped = co_await HandshakeTLS(ctx, conn, std::move(tls), cfg.ClientFingerprint, true, cfg.Sessions, nullptr,
                                         cfg.ECHConfig);
    if (!wrapped) co_return Fail(wrapped.error());
    conn = *wrapped;
  }
  // Ties the upgrade exchange to ctx and is set up after TLS, so it acts on the wrapped
  // connection. Done runs on success and failure alike and may change err through the pointer,
  // hence the test after it.
  auto guard = net::SetupContextForConn(ctx, conn);
  auto result = co_await HandshakeOverConn(conn, cfg, *u, std::move(early_data));
  Error err = result ? Error{} : result.error();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return result;
}

// Defers the handshake to the first write, whose leading bytes (up to
// MaxEarlyData) travel inside the upgrade request.
class EarlyDataConn final : public net::NetConn,
                            public net::ConnDecorator,
                            public net::HandshakeAware,
                            public ExtendedWriter {
 public:
  // Uses its own context, not the caller's, because the handshake may come long after the call
  // that created this object. Close and the destructor cancel it.
  EarlyDataConn(net::NetConnPtr underlay, WebsocketConfig cfg) : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  ~EarlyDataConn() override { cancel_(); }

  // A read before the first write waits, since there is no connection to read from until Dial sets
  // the event. Cancelling the context ends the wait with an unexpected end of file.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_.load()) co_return Fail(errors::ClosedPipe());
    if (!dialed_.IsSet()) {
      const bool ok = co_await dialed_.Wait(kNoDeadline, ctx_.get());
      if (!ok) co_return Fail(errors::UnexpectedEOF());
    }
    co_return co_await Dialed()->Read(buf);
  }

  // The first write performs the handshake and reports the full size, although part of the data
  // travelled in the request. Writers must take turns: two writes before dialed_ is set would each
  // start a handshake.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_.load()) co_return Fail(errors::ClosedPipe());
    if (dialed_.IsSet()) co_return co_await Dialed()->Write(buf);
    if (Error e = co_await Dial(buf)) co_return Fail(e);
    co_return buf.size();
  }

  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom; }

  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    if (closed_.load()) co_return errors::ClosedPipe();
    if (!dialed_.IsSet()) co_return co_await Dial(buf.Bytes());
    net::NetConnPtr c = Dialed();
    // Passing the buffer on with its headroom lets the frame header be added without a copy.
    if (ExtendedWriter* w = FindExtendedWriter(*c)) co_return co_await w->WriteBuffer(std::move(buf));
    co_return co_await net::WriteAll(*c, buf.Bytes());
  }

  Error Close() override {
    // Marked closed before the cancel, so calls that start after waiting tasks wake fail at once.
    // Dial also comes through here when the handshake fails.
    closed_.store(true);
    cancel_();
    if (net::NetConnPtr c = Dialed()) return c->Close();
    return underlay_->Close();
  }

  net::SocketAddr LocalAddr() const override {
    net::NetConnPtr c = Dialed();
    return c ? c->LocalAddr() : underlay_->LocalAddr();
  }
  net::SocketAddr RemoteAddr() const override {
    net::NetConnPtr c = Dialed();
    return c ? c->RemoteAddr() : underlay_->RemoteAddr();
  }
  // Before the handshake there is no connection to carry a deadline; the call then succeeds and
  // the value is not kept.
  Error SetDeadline(TimePoint t) override {
    net::NetConnPtr c = Dialed();
    if (!c) return {};
    if (Error e = c->SetReadDeadline(t)) return e;
    return c->SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    net::NetConnPtr c = Dialed();
    return c ? c->SetReadDeadline(t) : Error{};
  }
  Error SetWriteDeadline(TimePoint t) override {
    net::NetConnPtr c = Dialed();
    return c ? c->SetWriteDeadline(t) : Error{};
  }

  const net::NetConnPtr& Upstream() const override { return underlay_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  bool NeedHandshake() const override { return !dialed_.IsSet(); }

 private:
  // Null until Dial has succeeded. The returned copy keeps the connection alive while the caller
  // uses it outside the lock.
  net::NetConnPtr Dialed() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  Task<Error> Dial(std::span<const std::byte> b) {
    // With a limit of 2048 a first write of 5000 bytes sends 2048 in the request and 2952 after
    // it; an empty write just shakes hands. The cast relies on a positive limit, which
    // StreamWebsocketConn checks before creating this object.
    const size_t early = std::min(b.size(), static_cast<size_t>(cfg_.MaxEarlyData));
    std::string text = Base64RawURL(b.first(early));
    auto r = co_await ClientHandshake(ctx_, underlay_, cfg_, std::move(text));
    if (!r) {
      Close();
      co_return Errorf("failed to dial WebSocket: %w", r.error());
    }
    {
      std::lock_guard lk(mu_);
      conn_ = *r;
    }
    // Set after conn_ is stored, so a reader woken by it finds a connection. It precedes the
    // remaining write, so reading can start while that is still in progress.
    dialed_.Set();
    if (b.size() > early) co_return co_await net::WriteAll(**r, b.subspan(early));
    co_return Error{};
  }

  net::NetConnPtr underlay_;
  WebsocketConfig cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // Guards conn_, which Dial stores while other tasks may be calling Dialed.
  mutable std::mutex mu_;
  net::NetConnPtr conn_;  // the frame connection once dialed
  Event dialed_;
  std::atomic<bool> closed_{false};
};

// Codes not listed still get a reason phrase, so the status line stays complete.
const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

}  // namespace

// Hashes exactly 24 key bytes plus the 36-character suffix, 60 in all, and returns the digest as
// Base64. A longer key is cut at 24.
std::string WebsocketAcceptKey(std::string_view key) {
  std::array<char, 24> fixed{};  // a shorter key is filled with zero bytes
  std::memcpy(fixed.data(), key.data(), std::min(key.size(), fixed.size()));
  std::string input(fixed.data(), fixed.size());
  input += kWebsocketGUID;
  std::array<std::byte, SHA_DIGEST_LENGTH> digest;
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       reinterpret_cast<unsigned char*>(digest.data()));
  return Base64Std(digest);
}

// Changes cfg in place: an "ed" query moves from the path into the fields, and a later call with
// the same cfg finds those values set. A limit of zero or less, even from "ed=-1", means an
// immediate handshake. Otherwise the wrapper gets a copy of cfg, and ctx plays no further part.
Task<Result<net::NetConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::NetConnPtr conn, WebsocketConfig& cfg) {
  ApplyEarlyDataQuery(cfg);
  if (cfg.MaxEarlyData <= 0) co_return co_await ClientHandshake(std::move(ctx), std::move(conn), cfg, std::string());
  co_return net::deadline::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), cfg));
}

Task<Result<ServerRequest>> ReadServerRequest(net::NetConnPtr conn) {
  auto reader = std::make_shared<net::BufferedReader>(conn);
  auto text = co_await ReadHead(*reader);
  if (!text) co_return Fail(text.error());
  auto head = ParseRequestHead(*text);
  if (!head) co_return Fail(head.error());
  ServerRequest req;
  req.Method = std::move(head->method);
  req.Target = std::move(head->target);
  req.Headers = std::move(head->headers);
  req.Conn = std::move(conn);
  // The reader travels with the request because it may have buffered bytes beyond the head;
  // reading from Conn directly would lose them.
  req.Reader = std::move(reader);
  co_return req;
}

// Sends a complete plain-text answer and announces the close, but leaves closing the connection to
// the caller.
Task<Error> WriteServerResponse(net::NetConn& conn, int status, std::string_view body) {
  std::string out = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n",
      status, StatusText(status), body.size());
  out += body;
  co_return co_await net::WriteAll(conn, AsBytes(out));
}

Task<Result<net::NetConnPtr>> StreamUpgradedWebsocketConn(ServerRequest& req) {
  // An upgrade request without a key asks for the plain stream: the answer then has no accept
  // value and no framing is added.
  const bool http_upgrade =
      HeaderGet(req.Headers, "Upgrade") == "websocket" && !req.Headers.contains("Sec-Websocket-Key");
  if (!req.Conn) co_return Fail(Error::New("invalid connection, maybe HTTP/2"));
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!http_upgrade)
    answer += "Sec-Websocket-Accept: " + WebsocketAcceptKey(HeaderGet(req.Headers, "Sec-Websocket-Key")) + "\r\n";
  answer += "\r\n";
  if (Error e = co_await net::WriteAll(*req.Conn, AsBytes(answer))) co_return Fail(Errorf("flush response: %w", e));

  // Reads drain the request's reader first, so frames sent right behind the request are not lost.
  net::NetConnPtr c = net::WarpConnWithBioReader(req.Conn, req.Reader);
  if (!http_upgrade) c = net::deadline::NewDeadlineConn(std::make_shared<WebsocketConn>(c, false));

  std::string protocol = HeaderGet(req.Headers, "Sec-Websocket-Protocol");
  // Early data may come in either Base64 alphabet. It is brought to the unpadded URL form, so
  // "+/8=" becomes "-_8" and decodes to the bytes 0xFB 0xFF.
  std::replace(protocol.begin(), protocol.end(), '+', '-');
  std::replace(protocol.begin(), protocol.end(), '/', '_');
  std::erase(protocol, '=');
  if (!protocol.empty()) {
    // Text that does not decode is taken as an ordinary protocol name and ignored. Decoded bytes
    // sit outside the framing layer, so reads return them first, without looking for a frame
    // header.
    if (auto early = DecodeBase64RawURL(protocol); early && !early->empty()) {
      c = net::NewCachedConn(std::move(c), std::move(*early));
    }
  }
  co_return c;
}

}  // namespace harlix::transport::vmess
