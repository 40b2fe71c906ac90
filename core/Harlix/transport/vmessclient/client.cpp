/*
 * Checks a user's settings, derives that user's key and alternate ids, and wraps stream
 * connections into VMess conns that hold a shared reference to the Client. The Dial methods differ
 * in the command byte and in when the request goes out: the early ones leave it to the first
 * write, the others push it with an empty Write and pass on its error. Packet variants put a
 * PacketConn or an XUDP conn on top of the same Conn. The port and address encoding of the request
 * header lives here too.
 */
#include "Harlix/transport/vmessclient/client.h"

#include <cstring>

#include "Harlix/common/netip/addr.h"
#include "Harlix/transport/vmessclient/conn.h"

namespace harlix::transport::vmessclient {
namespace {

struct SecurityName {
  std::string_view name;
  Security security;
};
constexpr SecurityName kSecurities[] = {
    {"auto", Security::kAes128Gcm},
    {"aes-128-gcm", Security::kAes128Gcm},
    {"none", Security::kNone},
    {"zero", Security::kZero},
    {"aes-128-cfb", Security::kAes128Cfb},
    {"chacha20-poly1305", Security::kChacha20Poly1305},
};

std::span<const std::uint8_t> AsU8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// MD5 of the id's bytes and a fixed text gives the next id. Should the hash equal its input, more
// text is appended and the longer data hashed again, so an id never follows itself in the chain.
common::utils::UUID NextId(const common::utils::UUID& u) {
  std::vector<std::uint8_t> data(u.bytes.begin(), u.bytes.end());
  const auto first = AsU8("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
  data.insert(data.end(), first.begin(), first.end());
  while (true) {
    common::utils::UUID next;
    next.bytes = Md5(data);
    if (next != u) return next;
    const auto more = AsU8("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
    data.insert(data.end(), more.begin(), more.end());
  }
}

}  // namespace

Bytes16 CmdKeyOf(const common::utils::UUID& id) {
  std::vector<std::uint8_t> data(id.bytes.begin(), id.bytes.end());
  // The server derives its key from the same text, so a change here would leave it unable to read
  // the headers.
  const auto salt = AsU8("c48619fe-8f02-49e0-b9e9-edf763e17e21");
  data.insert(data.end(), salt.begin(), salt.end());
  return Md5(data);
}

// `count` must not be negative, as the cast in reserve would turn it into a huge size; New checks
// the range first. A count of 0 gives an empty list, which IsAEAD takes as the AEAD mode.
std::vector<common::utils::UUID> NewAlterIds(const common::utils::UUID& primary, int count) {
  std::vector<common::utils::UUID> ids;
  ids.reserve(static_cast<size_t>(count));
  common::utils::UUID prev = primary;
  for (int i = 0; i < count; ++i) {
    prev = NextId(prev);
    ids.push_back(prev);
  }
  return ids;
}

Result<ClientPtr> Client::New(std::string_view user_id, std::string_view security, int alter_id,
                              ClientOptions options) {
  const SecurityName* found = nullptr;
  for (const auto& s : kSecurities) {
    if (s.name == security) found = &s;
  }
  if (!found) return Fail(Error::New("vmess: unsupported security type: " + std::string(security)));
  // EncodeRequestHeader picks an alternate id with a 16-bit random number, so up to this bound any
  // index can come up.
  if (alter_id < 0 || alter_id > 65535) return Fail(Error::New("vmess: invalid alterId"));
  // The constructor is private, which rules out make_shared. The object must still be owned by a
  // shared_ptr, because NewConn calls shared_from_this.
  std::shared_ptr<Client> c(new Client());
  c->id_ = common::utils::UUIDMap(user_id);
  c->cmd_key_ = CmdKeyOf(c->id_);
  c->security_ = found->security;
  c->alter_ids_ = NewAlterIds(c->id_, alter_id);
  c->options_ = std::move(options);
  return ClientPtr(std::move(c));
}

std::chrono::system_clock::time_point Client::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::shared_ptr<Conn> Client::NewConn(net::NetConnPtr c, std::uint8_t command,
                                      const net::SocketAddr& destination) const {
  return std::make_shared<Conn>(std::move(c), shared_from_this(), command, destination);
}

net::NetConnPtr Client::DialEarlyConn(net::NetConnPtr c, const net::SocketAddr& destination) const {
  return NewConn(std::move(c), kCommandTCP, destination);
}

Task<Result<net::NetConnPtr>> Client::DialConn(net::NetConnPtr c, const net::SocketAddr& destination) const {
  auto conn = NewConn(std::move(c), kCommandTCP, destination);
  auto w = co_await conn->Write({});
  if (!w.has_value()) co_return Fail(w.error());
  co_return net::NetConnPtr(conn);
}

net::NetPacketConnPtr Client::DialEarlyPacketConn(net::NetConnPtr c, const net::SocketAddr& destination) const {
  return std::make_shared<PacketConn>(NewConn(std::move(c), kCommandUDP, destination), destination);
}

Task<Result<net::NetPacketConnPtr>> Client::DialPacketConn(net::NetConnPtr c,
                                                           const net::SocketAddr& destination) const {
  auto conn = NewConn(std::move(c), kCommandUDP, destination);
  auto w = co_await conn->Write({});
  if (!w.has_value()) co_return Fail(w.error());
  co_return net::NetPacketConnPtr(std::make_shared<PacketConn>(conn, destination));
}

net::NetPacketConnPtr Client::DialEarlyXUDPPacketConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                                      const net::SocketAddr& destination) const {
  // The request header leaves out the address for the Mux command, so the destination also goes to
  // the XUDP conn.
  return NewXUDPConn(NewConn(std::move(c), kCommandMux, destination), global_id, destination);
}

Task<Result<net::NetPacketConnPtr>> Client::DialXUDPPacketConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                                               const net::SocketAddr& destination) const {
  auto conn = NewConn(std::move(c), kCommandMux, destination);
  auto w = co_await conn->Write({});
  if (!w.has_value()) co_return Fail(w.error());
  co_return NewXUDPConn(conn, global_id, destination);
}

Error AppendPortThenAddr(std::vector<std::uint8_t>& out, const net::SocketAddr& addr) {
  const std::uint16_t port = addr.Port();
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  netip::Addr ip = addr.AddrPort().addr();
  if (!ip.IsValid()) {
    // A host that is an IP literal is sent as an address, not as a domain.
    if (auto parsed = netip::Addr::Parse(addr.Host()); parsed.has_value()) ip = *parsed;
  }
  if (ip.IsValid()) {
    ip = ip.Unmap();
    if (ip.Is4()) {
      out.push_back(1);
      const auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(3);
      const auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
    return Error();
  }
  const std::string& host = addr.Host();
  // The length has to fit in one byte. On this error the two port bytes are already in `out`, so
  // the caller must discard the buffer.
  if (host.empty() || host.size() > 255) return Error::New("vmess: invalid destination address");
  out.push_back(2);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  return Error();
}

}  // namespace harlix::transport::vmessclient
