/*
 * Renders socket addresses as text and builds whole-buffer transfers on single NetConn calls,
 * turning a short one into an error.
 */
#include "Harlix/common/net/conn.h"

namespace harlix::net {

std::string SocketAddr::String() const {
  // Tested first: a named address also keeps its text in host_ and would otherwise gain port 0.
  if (named_) return host_;
  if (ap_.IsValid()) return ap_.String();
  if (host_.empty()) return "<nil>";
  return netip::JoinHostPort(host_, std::to_string(port_));
}

Task<Error> ReadFull(NetConn& c, std::span<std::byte> buf) {
  size_t got = 0;
  // An empty buffer succeeds without a read.
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(errors::EndOfStream()) && got > 0) co_return errors::UnexpectedEOF();
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

Task<Error> WriteAll(NetConn& c, std::span<const std::byte> buf) {
  auto n = co_await c.Write(buf);
  if (!n) co_return n.error();
  if (*n != buf.size()) co_return errors::ShortWrite();
  co_return Error();
}

}  // namespace harlix::net
