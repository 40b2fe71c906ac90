/*
 * Encodes the client's hello and request, decodes the server's replies, and packs, splits and
 * rejoins UDP messages. The stream readers take a fixed-size header first and then just the text
 * length it announces, so they consume nothing beyond their message. Datagrams go through a
 * bounds-checked cursor instead. An oversized message is cut by FragUDPMessage into fragments
 * sharing one message id, and Defragger hands such fragments to a FragmentGroup, which keeps state
 * for a single id at a time.
 */
#include "Harlix/transport/hysteria/protocol.h"

#include <algorithm>
#include <array>

namespace harlix::transport::hysteria {
namespace {

void PutU16(std::vector<std::byte>& b, std::uint16_t v) {
  b.push_back(static_cast<std::byte>(v >> 8));
  b.push_back(static_cast<std::byte>(v));
}
void PutU32(std::vector<std::byte>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::byte>(v >> s));
}
void PutU64(std::vector<std::byte>& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::byte>(v >> s));
}
void PutBytes(std::vector<std::byte>& b, std::span<const std::byte> v) { b.insert(b.end(), v.begin(), v.end()); }
void PutText(std::vector<std::byte>& b, std::string_view v) {
  PutBytes(b, std::as_bytes(std::span(v.data(), v.size())));
}

// Each byte shifts the earlier ones up by eight bits, so the bytes 01 bb give 443. At most 8 bytes
// fit the result.
std::uint64_t GetBE(std::span<const std::byte> b) {
  std::uint64_t v = 0;
  for (std::byte x : b) v = (v << 8) | static_cast<std::uint8_t>(x);
  return v;
}

// Reads the `m`-byte text that follows a fixed header.
Task<Result<std::string>> ReadText(net::NetConn& r, size_t m) {
  std::string out(m, '\0');
  // An empty text completes without another read, so the caller does not wait for bytes the server
  // may never send.
  if (m == 0) co_return out;
  Error e = co_await net::ReadFull(r, std::as_writable_bytes(std::span(out.data(), out.size())));
  if (e) co_return Fail(e);
  co_return out;
}

// A cursor over one datagram; every read fails once the bytes run out.
struct Cursor {
  std::span<const std::byte> rest;
  // Once false it stays false: later reads return zero or an empty span and leave `rest` alone. A
  // parser can therefore read all its fields and test this once at the end.
  bool ok = true;
  std::uint64_t Int(size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return 0;
    }
    const std::uint64_t v = GetBE(rest.first(n));
    rest = rest.subspan(n);
    return v;
  }
  std::span<const std::byte> Bytes(size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    auto v = rest.first(n);
    rest = rest.subspan(n);
    return v;
  }
};

}  // namespace

std::vector<std::byte> ClientHelloBytes(std::uint64_t send_bps, std::uint64_t recv_bps,
                                        std::span<const std::byte> auth) {
  std::vector<std::byte> b;
  // 19 is version (1), two rates (8 each) and the length field (2).
  b.reserve(19 + auth.size());
  b.push_back(static_cast<std::byte>(kProtocolVersion));
  PutU64(b, send_bps);
  PutU64(b, recv_bps);
  PutU16(b, static_cast<std::uint16_t>(auth.size()));
  PutBytes(b, auth.first(std::min<size_t>(auth.size(), 0xFFFF)));
  return b;
}

std::vector<std::byte> ClientRequestBytes(bool udp, std::string_view host, std::uint16_t port) {
  std::vector<std::byte> b;
  // Cut before the length is written, so the 16-bit field and the bytes that follow agree.
  host = host.substr(0, 0xFFFF);
  b.reserve(5 + host.size());
  b.push_back(static_cast<std::byte>(udp ? kRequestUDP : kRequestTCP));
  PutU16(b, static_cast<std::uint16_t>(host.size()));
  PutText(b, host);
  PutU16(b, port);
  return b;
}

Task<Error> WriteClientHello(net::NetConn& w, std::uint64_t send_bps, std::uint64_t recv_bps,
                             std::span<const std::byte> auth) {
  // The buffer lives in the coroutine frame and so outlasts the suspended write. `w` is held by
  // reference and must stay alive until the task finishes.
  const auto b = ClientHelloBytes(send_bps, recv_bps, auth);
  co_return co_await net::WriteAll(w, b);
}

Task<Error> WriteClientRequest(net::NetConn& w, bool udp, std::string_view host, std::uint16_t port) {
  const auto b = ClientRequestBytes(udp, host, port);
  co_return co_await net::WriteAll(w, b);
}

Task<Result<ServerHello>> ReadServerHello(net::NetConn& r) {
  std::array<std::byte, 19> head{};
  Error e = co_await net::ReadFull(r, head);
  if (e) co_return Fail(e);
  ServerHello h;
  // Any status byte other than 1 counts as a refusal. The message is still read then, as it may
  // carry the reason.
  h.ok = static_cast<std::uint8_t>(head[0]) == 1;
  h.send_bps = GetBE(std::span(head).subspan(1, 8));
  h.recv_bps = GetBE(std::span(head).subspan(9, 8));
  auto text = co_await ReadText(r, GetBE(std::span(head).subspan(17, 2)));
  if (!text.has_value()) co_return Fail(text.error());
  h.message = std::move(*text);
  co_return h;
}

Task<Result<ServerResponse>> ReadServerResponse(net::NetConn& r) {
  // One status byte, a 4-byte session id at offset 1 and a 2-byte message length at offset 5.
  std::array<std::byte, 7> head{};
  Error e = co_await net::ReadFull(r, head);
  if (e) co_return Fail(e);
  ServerResponse resp;
  resp.ok = static_cast<std::uint8_t>(head[0]) == 1;
  resp.udp_session_id = static_cast<std::uint32_t>(GetBE(std::span(head).subspan(1, 4)));
  auto text = co_await ReadText(r, GetBE(std::span(head).subspan(5, 2)));
  if (!text.has_value()) co_return Fail(text.error());
  resp.message = std::move(*text);
  co_return resp;
}

std::vector<std::byte> UdpMessage::Pack() const {
  std::vector<std::byte> b;
  b.reserve(Size());
  PutU32(b, session_id);
  PutU16(b, static_cast<std::uint16_t>(host.size()));
  PutText(b, host);
  PutU16(b, port);
  PutU16(b, msg_id);
  b.push_back(static_cast<std::byte>(frag_id));
  b.push_back(static_cast<std::byte>(frag_count));
  PutU16(b, static_cast<std::uint16_t>(data.size()));
  PutBytes(b, data);
  return b;
}

Result<UdpMessage> Unpack(std::span<const std::byte> datagram) {
  Cursor c{datagram};
  UdpMessage m;
  m.session_id = static_cast<std::uint32_t>(c.Int(4));
  // If the length itself was cut off, Int yields 0 and Bytes still fails, because the cursor is
  // already marked bad.
  const auto host = c.Bytes(c.Int(2));
  m.host.assign(reinterpret_cast<const char*>(host.data()), host.size());
  m.port = static_cast<std::uint16_t>(c.Int(2));
  m.msg_id = static_cast<std::uint16_t>(c.Int(2));
  m.frag_id = static_cast<std::uint8_t>(c.Int(1));
  m.frag_count = static_cast<std::uint8_t>(c.Int(1));
  const size_t length = c.Int(2);
  if (!c.ok) return Fail(errors::UnexpectedEOF());
  if (length != c.rest.size()) return Fail(Error::New("invalid data length"));
  // A view, not a copy: the datagram must outlive the returned message.
  m.data = c.rest;
  return m;
}

std::vector<std::pair<size_t, size_t>> FragmentSlices(size_t header_size, size_t data_size, size_t max_size) {
  if (header_size >= max_size) return {};
  const size_t payload = max_size - header_size;
  // Division rounded up. With a 17-byte header, 3000 data bytes and a limit of 1200, each slice
  // holds 1183 bytes, giving 3 slices of 1183, 1183 and 634.
  const size_t count = (data_size + payload - 1) / payload;
  // The fragment count travels in one byte.
  if (count > 255) return {};
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(count);
  for (size_t start = 0; start < data_size; start += payload) {
    out.emplace_back(start, std::min(payload, data_size - start));
  }
  return out;
}

std::vector<UdpMessage> FragUDPMessage(const UdpMessage& m, size_t max_size) {
  if (m.Size() <= max_size) return {m};
  const auto slices = FragmentSlices(m.HeaderSize(), m.data.size(), max_size);
  std::vector<UdpMessage> out;
  out.reserve(slices.size());
  for (const auto& [start, length] : slices) {
    // Copies session, address and message id, so every fragment has the same header size the
    // slices were computed from. The data remains a view into the bytes behind `m`.
    UdpMessage f = m;
    f.frag_id = static_cast<std::uint8_t>(out.size());
    f.frag_count = static_cast<std::uint8_t>(slices.size());
    f.data = m.data.subspan(start, length);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::vector<std::byte>> FragmentGroup::Add(std::uint16_t msg_id, std::uint8_t frag_id,
                                                         std::uint8_t frag_count, std::span<const std::byte> data) {
  // Also rejects a count of 0, so a group always has at least one slot.
  if (frag_id >= frag_count) return std::nullopt;
  // The empty test matters for the very first fragment: its id may be 0, which equals the initial
  // msg_id_ although no group exists yet.
  if (msg_id != msg_id_ || frags_.empty()) {
    msg_id_ = msg_id;
    frags_.assign(frag_count, {});
    filled_.assign(frag_count, false);
    count_ = 0;
    bytes_ = 0;
  } else if (frag_id >= frags_.size() || filled_[frag_id]) {
    return std::nullopt;
  }
  // Checked before storing. With 1000-byte fragments, 65 fit (65000) and the 66th would make
  // 66000, which ends the group.
  if (bytes_ + data.size() > kMaxReassembled) {
    // More than a UDP payload can hold: the group is abandoned.
    filled_.assign(filled_.size(), true);
    // Frees the stored bytes but keeps the slot count. An emptied table would let the next
    // fragment of this id start the group again, while full slots marked as filled drop it.
    frags_.assign(frags_.size(), {});
    return std::nullopt;
  }
  frags_[frag_id].assign(data.begin(), data.end());
  filled_[frag_id] = true;
  bytes_ += data.size();
  // Slots are counted once each, since duplicates returned earlier, so equality means none is
  // missing, whatever the arrival order.
  if (++count_ != frags_.size()) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(bytes_);
  for (auto& f : frags_) {
    out.insert(out.end(), f.begin(), f.end());
    std::vector<std::byte>().swap(f);  // the table stays, its bytes go
  }
  return out;
}

std::optional<Defragger::Complete> Defragger::Feed(const UdpMessage& m) {
  // Unfragmented messages bypass the group and leave a half-assembled one intact. The data is
  // copied because `m` only views its datagram.
  if (m.frag_count <= 1) {
    return Complete{m.session_id, m.host, m.port, m.msg_id, std::vector<std::byte>(m.data.begin(), m.data.end())};
  }
  auto joined = group_.Add(m.msg_id, m.frag_id, m.frag_count, m.data);
  if (!joined) return std::nullopt;
  // Session, host and port come from the fragment that completed the group, as the group itself
  // stores only data.
  return Complete{m.session_id, m.host, m.port, m.msg_id, std::move(*joined)};
}

}  // namespace harlix::transport::hysteria
