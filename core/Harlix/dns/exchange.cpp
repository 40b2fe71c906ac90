/*
 * Sends one packed query over an open connection and returns the parsed answer. ExchangeConn packs
 * the message and sets the deadline, then hands over to the datagram or the stream variant; the
 * stream one uses the framing helpers, which can also be called on their own.
 */
#include "Harlix/dns/exchange.h"

#include <algorithm>

#include "Harlix/common/errors/format.h"

namespace harlix::dns {

namespace {

std::span<const std::byte> AsBytes(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

Task<Result<MsgPtr>> ExchangeDatagram(net::NetConn& conn, const Msg& m, std::span<const std::uint8_t> wire,
                                      size_t udp_size) {
  size_t size = std::max(udp_size, kMinMsgSize);
  // An OPT record carries the sender's UDP payload size in its class field. A query stating 1232
  // gets a 1232-byte buffer; one stating 400 is ignored in favour of udp_size.
  if (const RR* opt = m.IsEdns0(); opt && opt->rclass >= kMinMsgSize) size = opt->rclass;
  if (auto w = co_await conn.Write(AsBytes(wire)); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(size);
  // Only a wrong id leads to another read; a short or unparsable datagram ends the exchange. The
  // deadline set by ExchangeConn bounds the loop.
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return Fail(n.error());
    if (*n < 12) co_return Fail(ErrorfKind(ErrorKind::kInvalid, "dns: short read"));
    auto answer = Msg::Unpack(std::span<const std::byte>(buf.data(), *n));
    if (!answer) co_return Fail(answer.error());
    if (answer->id != m.id) continue;  // a late answer to an earlier query
    co_return std::make_shared<Msg>(std::move(*answer));
  }
}

Task<Result<MsgPtr>> ExchangeStream(net::NetConn& conn, const Msg& m, std::span<const std::uint8_t> wire) {
  if (auto err = co_await WriteFramed(conn, wire)) co_return Fail(err);
  std::vector<std::uint8_t> buf;
  if (auto err = co_await ReadFramed(conn, buf)) co_return Fail(err);
  auto answer = Msg::Unpack(buf);
  if (!answer) co_return Fail(answer.error());
  if (answer->id != m.id) co_return Fail(ErrorfKind(ErrorKind::kInvalid, "dns: id mismatch"));
  co_return std::make_shared<Msg>(std::move(*answer));
}

}  // namespace

// Prefix and message go out in a single write. The message may have at most 65535 bytes, the most
// that two length bytes can state.
Task<Error> WriteFramed(net::NetConn& conn, std::span<const std::uint8_t> wire) {
  std::vector<std::uint8_t> framed(wire.size() + 2);
  framed[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  auto w = co_await conn.Write(AsBytes(framed));
  co_return w ? Error{} : w.error();
}

Task<Error> ReadFramed(net::NetConn& conn, std::vector<std::uint8_t>& buf, size_t max) {
  std::array<std::uint8_t, 2> len{};
  if (auto err = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(len)))) co_return err;
  const size_t n = size_t(len[0]) << 8 | len[1];
  // Checked before the resize, so buf stays as it was. The message itself remains unread, and the
  // stream is no longer at a message boundary.
  if (n > max) co_return ErrorfKind(ErrorKind::kInvalid, "dns: message too long");
  buf.resize(n);
  co_return co_await net::ReadFull(conn, std::as_writable_bytes(std::span(buf)));
}

Task<Result<MsgPtr>> ExchangeConn(net::NetConn& conn, bool stream, const Msg& m, size_t udp_size, Duration limit) {
  auto wire = m.Pack();
  if (!wire) co_return Fail(wire.error());
  // One absolute deadline covers the write and all reads together, so skipped answers do not
  // extend it. It is still set on the connection afterwards.
  conn.SetDeadline(Clock::now() + limit);
  if (stream) co_return co_await ExchangeStream(conn, m, *wire);
  co_return co_await ExchangeDatagram(conn, m, *wire, udp_size);
}

}  // namespace harlix::dns
