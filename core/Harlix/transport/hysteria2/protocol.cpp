/*
 * Encodes and parses the messages of the protocol, for both client and server. The stream readers
 * take exactly the bytes of one message, so whatever follows on the stream is left for the relayed
 * connection. Length fields from a peer are checked against a limit before memory is set aside for
 * them. UDP messages go through FragUDP and Pack on the way out, and through UnpackUDP and
 * Defragger::Feed on the way in.
 */
#include "Harlix/transport/hysteria2/protocol.h"

#include <random>

#include "Harlix/common/errors/format.h"

namespace harlix::transport::hysteria2 {
namespace {

void PutText(std::vector<std::byte>& out, std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// A varint length, then that many bytes (at most `limit`).
Task<Result<std::string>> ReadLengthPrefixed(net::NetConn& r, size_t limit, const char* what) {
  auto n = co_await ReadVarint(r);
  if (!n.has_value()) co_return Fail(n.error());
  // Must come before the allocation: the peer can announce a length of up to 2^62 - 1.
  if (*n > limit) co_return Fail(Errorf("invalid %s length", what));
  std::string s(*n, '\0');
  if (*n > 0) {
    Error e = co_await net::ReadFull(r, std::as_writable_bytes(std::span(s.data(), s.size())));
    if (e) co_return Fail(e);
  }
  co_return s;
}

}  // namespace

// Picks the shortest of the four sizes. The top two bits of the first byte hold the size as a
// power of two, which leaves 6, 14, 30 or 62 bits for the value, so `v` must be below 2^62.
void AppendVarint(std::vector<std::byte>& out, std::uint64_t v) {
  int len;
  std::uint64_t prefix;
  if (v < (1u << 6)) {
    len = 1, prefix = 0;
  } else if (v < (1u << 14)) {
    len = 2, prefix = 1;
  } else if (v < (1u << 30)) {
    len = 4, prefix = 2;
  } else {
    len = 8, prefix = 3;
  }
  // Puts the size bits on top of the value: 0x401 takes 2 bytes with prefix 1, so 1 << 14 is added
  // and the bytes are 44 01.
  v |= prefix << (len * 8 - 2);
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::optional<std::uint64_t> TakeVarint(std::span<const std::byte>& in) {
  if (in.empty()) return std::nullopt;
  // The top two bits give the length: 0x80 >> 6 is 2, so 1 << 2 = 4 bytes.
  const size_t len = size_t{1} << (static_cast<std::uint8_t>(in[0]) >> 6);
  // `in` has not been moved yet, so a caller keeps the whole input when the varint is cut.
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = static_cast<std::uint8_t>(in[0]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | static_cast<std::uint8_t>(in[i]);
  in = in.subspan(len);
  return v;
}

Task<Result<std::uint64_t>> ReadVarint(net::NetConn& r) {
  std::array<std::byte, 8> b{};
  // The first byte is read alone because it tells how many follow; reading more could swallow
  // bytes of the next field.
  if (Error e = co_await net::ReadFull(r, std::span(b).first(1))) co_return Fail(e);
  const size_t len = size_t{1} << (static_cast<std::uint8_t>(b[0]) >> 6);
  if (len > 1) {
    if (Error e = co_await net::ReadFull(r, std::span(b).subspan(1, len - 1))) co_return Fail(e);
  }
  std::span<const std::byte> view(b.data(), len);
  // The view holds exactly the length its first byte announces, so TakeVarint has a value here.
  co_return *TakeVarint(view);
}

std::string Padding(size_t lo, size_t hi) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, since mt19937 may not be used from several threads at once without a
  // lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // The distribution includes its upper end, hence hi - 1. With hi <= lo the length is exactly lo,
  // which the message builders use for a fixed size.
  const size_t n = hi > lo ? std::uniform_int_distribution<size_t>(lo, hi - 1)(rng) : lo;
  std::string s(n, 'a');
  // sizeof counts the terminating zero: 63 for 62 letters, so the last index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
  for (char& c : s) c = kLetters[pick(rng)];
  return s;
}

std::vector<std::byte> TCPRequestBytes(std::string_view address, size_t padding) {
  std::vector<std::byte> out;
  AppendVarint(out, kFrameTCPRequest);
  AppendVarint(out, address.size());
  PutText(out, address);
  AppendVarint(out, padding);
  PutText(out, Padding(padding, padding));
  return out;
}

Task<Result<std::string>> ReadTCPRequest(net::NetConn& r) {
  auto address = co_await ReadLengthPrefixed(r, kMaxAddressLength, "address");
  if (!address.has_value()) co_return Fail(address.error());
  // The padding is dropped but has to be read, or it would reach the relay as the first bytes of
  // payload.
  auto padding = co_await ReadLengthPrefixed(r, kMaxPaddingLength, "padding");
  if (!padding.has_value()) co_return Fail(padding.error());
  co_return std::move(*address);
}

std::vector<std::byte> TCPResponseBytes(bool ok, std::string_view message, size_t padding) {
  std::vector<std::byte> out{static_cast<std::byte>(ok ? 0 : 1)};
  AppendVarint(out, message.size());
  PutText(out, message);
  AppendVarint(out, padding);
  PutText(out, Padding(padding, padding));
  return out;
}

Task<Result<TCPResponse>> ReadTCPResponse(net::NetConn& r) {
  std::array<std::byte, 1> status{};
  if (Error e = co_await net::ReadFull(r, status)) co_return Fail(e);
  auto message = co_await ReadLengthPrefixed(r, kMaxMessageLength, "message");
  if (!message.has_value()) co_return Fail(message.error());
  auto padding = co_await ReadLengthPrefixed(r, kMaxPaddingLength, "padding");
  if (!padding.has_value()) co_return Fail(padding.error());
  // Any status other than 0 counts as an error, not just 1.
  co_return TCPResponse{status[0] == std::byte{0}, std::move(*message)};
}

size_t UDPMessage::HeaderSize() const {
  std::vector<std::byte> len;
  AppendVarint(len, address.size());
  return 8 + len.size() + address.size();
}

std::vector<std::byte> UDPMessage::Pack() const {
  std::vector<std::byte> out;
  out.reserve(HeaderSize() + data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::byte>(session_id >> s));
  out.push_back(static_cast<std::byte>(packet_id >> 8));
  out.push_back(static_cast<std::byte>(packet_id));
  out.push_back(static_cast<std::byte>(frag_id));
  out.push_back(static_cast<std::byte>(frag_count));
  AppendVarint(out, address.size());
  PutText(out, address);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<UDPMessage> UnpackUDP(std::span<const std::byte> datagram) {
  if (datagram.size() < 8) return Fail(Error::New("invalid message"));
  UDPMessage m;
  auto u8 = [&](size_t i) { return static_cast<std::uint8_t>(datagram[i]); };
  m.session_id = static_cast<std::uint32_t>(u8(0)) << 24 | static_cast<std::uint32_t>(u8(1)) << 16 |
                 static_cast<std::uint32_t>(u8(2)) << 8 | u8(3);
  m.packet_id = static_cast<std::uint16_t>(u8(4) << 8 | u8(5));
  m.frag_id = u8(6);
  m.frag_count = u8(7);
  auto rest = datagram.subspan(8);
  auto len = TakeVarint(rest);
  // The missing length is tested first, as the other tests dereference it. An empty address is
  // refused; empty data after the address is accepted.
  if (!len || *len > kMaxAddressLength || *len > rest.size() || *len == 0) {
    return Fail(Error::New("invalid message"));
  }
  m.address.assign(reinterpret_cast<const char*>(rest.data()), *len);
  m.data = rest.subspan(*len);
  return m;
}

std::vector<UDPMessage> FragUDP(const UDPMessage& m, size_t max_size) {
  if (m.HeaderSize() + m.data.size() <= max_size) return {m};
  // The header size is passed along because each fragment repeats the full header, address
  // included.
  const auto slices = hysteria::FragmentSlices(m.HeaderSize(), m.data.size(), max_size);
  std::vector<UDPMessage> out;
  out.reserve(slices.size());
  for (const auto& [start, length] : slices) {
    // Copies the ids and the address; the data stays a view into m's bytes, which must outlive the
    // fragments.
    UDPMessage f = m;
    // The size before the push is the index of this fragment, starting at 0.
    f.frag_id = static_cast<std::uint8_t>(out.size());
    f.frag_count = static_cast<std::uint8_t>(slices.size());
    f.data = m.data.subspan(start, length);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<Defragger::Complete> Defragger::Feed(const UDPMessage& m) {
  // A whole message bypasses the group, so it does not disturb fragments still waiting there. A
  // count of 0 is treated as whole too. The data is copied because m.data is a view.
  if (m.frag_count <= 1) return Complete{m.address, std::vector<std::byte>(m.data.begin(), m.data.end())};
  auto joined = group_.Add(m.packet_id, m.frag_id, m.frag_count, m.data);
  if (!joined) return std::nullopt;
  // The address comes from the fragment that completed the message, whichever arrived last.
  return Complete{m.address, std::move(*joined)};
}

}  // namespace harlix::transport::hysteria2
