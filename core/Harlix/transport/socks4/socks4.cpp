#include "Harlix/transport/socks4/socks4.h"

#include <array>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/netip/host.h"

namespace harlix::transport::socks4 {
namespace {

// Bytes up to a zero byte (not kept); more than `limit` fails.
Task<Result<std::string>> ReadUntilNull(net::NetConn& c, std::string_view what) {
  std::string out;
  std::array<std::byte, 1> b{};
  for (;;) {
    if (Error e = co_await net::ReadFull(c, b)) co_return Fail(e);
    if (b[0] == std::byte{0}) co_return out;
    if (out.size() == kMaxFieldLen) co_return Fail(Errorf("%s longer than %d bytes", what, kMaxFieldLen));
    out.push_back(static_cast<char>(b[0]));
  }
}

}  // namespace

Task<Result<ServerRequest>> ServerHandshake(net::NetConn& c, component::auth::AuthenticatorPtr auth) {
  std::array<std::uint8_t, 8> head{};
  if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(head)))) co_return Fail(e);
  if (head[0] != 4) co_return Fail(Error::New("version code mismatched", ErrorKind::kInvalid));
  if (head[1] != kCmdConnect) co_return Fail(Error::New("command not supported", ErrorKind::kUnsupported));

  ServerRequest req;
  req.command = kCmdConnect;
  auto user = co_await ReadUntilNull(c, "user id");
  if (!user) co_return Fail(user.error());
  req.user_id = std::move(*user);

  const netip::Addr ip = netip::Addr::From4({head[4], head[5], head[6], head[7]});
  // 0.0.0.x with x not 0 announces a host name after the user id.
  const bool named = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  std::string host;
  if (named) {
    auto name = co_await ReadUntilNull(c, "host name");
    if (!name) co_return Fail(name.error());
    host = std::move(*name);
  }
  // A 4a request whose name is empty names no destination: its marker
  // address is no place to connect to.
  const bool no_name = named && host.empty();
  if (host.empty()) host = ip.String();
  const int port = head[2] << 8 | head[3];
  req.addr = netip::JoinHostPort(host, std::to_string(port));

  Error rejected;
  std::array<std::uint8_t, 8> reply = head;
  reply[0] = 0;
  reply[1] = kRequestGranted;
  if (no_name) {
    reply[1] = kRequestFailed;
    rejected = Error::New("host name is empty", ErrorKind::kInvalid);
  } else if (!netip::IsValidHost(host)) {
    // Control bytes, spaces or delimiters would be written as they are into
    // another proxy's request.
    reply[1] = kRequestFailed;
    rejected = Errorf("host name %q is invalid", host);
  } else if (auth && !auth->Verify(req.user_id, "")) {
    reply[1] = kRequestRejected;
    rejected = Error::New("request rejected because the client program and identd report different user-ids",
                          ErrorKind::kPermission);
  }
  Error written = co_await net::WriteAll(c, std::as_bytes(std::span(reply)));
  if (rejected) co_return Fail(rejected);
  if (written) co_return Fail(written);
  co_return req;
}

}  // namespace harlix::transport::socks4
