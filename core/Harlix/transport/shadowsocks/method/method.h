// Shadowsocks methods by their lower-case names, as the outbound adapter and
// the inbound server use them: per method, a client stream to a destination
// (the request sent at once or with the first write), a client datagram
// connection whose datagrams each carry their destination, and the codecs
// the server side needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"

namespace harlix::transport::shadowsocks::method {

// Enciphers and deciphers single datagrams in place.
class DatagramCodec {
 public:
  virtual ~DatagramCodec() = default;
  // Room a sealed datagram needs in front of and behind its plaintext.
  virtual size_t Front() const = 0;
  virtual size_t Rear() const = 0;
  // Seals the plaintext found at dst[Front(), Front() + len); the datagram.
  virtual Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const = 0;
  // Opens `pkt` in place; the plaintext (inside `pkt`).
  virtual Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const = 0;
};

// A client's datagram opened by the server: the plaintext (target address
// and payload, inside the datagram) and the codec that seals the replies
// to that client.
struct ServerDatagram {
  std::span<std::byte> plain;
  std::shared_ptr<const DatagramCodec> reply;
};

class Method : public std::enable_shared_from_this<Method> {
 public:
  virtual ~Method() = default;
  const std::string& Name() const { return name_; }
  // A stream to `destination` (SOCKS address bytes) over `c`; the request
  // leaves together with the first data written.
  virtual net::NetConnPtr DialEarlyConn(net::NetConnPtr c, std::vector<std::byte> destination) const = 0;
  // The same with the request sent before this completes.
  Task<Result<net::NetConnPtr>> DialConn(net::NetConnPtr c, std::vector<std::byte> destination) const;
  // Sends the request (and salt) an early stream still holds, without data.
  static Task<Error> Flush(net::NetConn& early);
  // Datagrams to and from `server` over `pc`, each carrying the
  // destination (written) or source (read) address inside the cipher.
  net::packet::EnhancePacketConnPtr DialPacketConn(net::NetPacketConnPtr pc, net::SocketAddr server) const;
  // Server side: the deciphering stream whose first bytes are the request;
  // `salt_check` (may be empty) judges the client's salt where the method
  // has one.
  virtual net::NetConnPtr ServerConn(net::NetConnPtr c, const shadowaead::SaltCheck& salt_check = {}) const = 0;
  // Server side: opens a client's datagram in place.
  virtual Result<ServerDatagram> OpenServerDatagram(std::span<std::byte> pkt) const;
  // The codec of methods whose datagrams carry no session: it seals and
  // opens both ways. The 2022 methods' one opens as the server does and
  // refuses to seal (replies need the client's session).
  virtual const DatagramCodec& Codec() const = 0;

 protected:
  // The codec of one client packet connection (sessions live in it).
  virtual std::shared_ptr<const DatagramCodec> ClientCodec() const;

  explicit Method(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};
using MethodPtr = std::shared_ptr<const Method>;

// "unknown method: <name>" for a name in no list; "unsupported method:
// <name>" for a listed one this build has no cipher for.
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password);

// A method over a cipher of the name-insensitive cipher table.
Result<MethodPtr> MethodFromCipher(std::string name, const core::CipherPtr& cipher);

// The method families of the published lists, matched exactly.
bool IsNone(std::string_view name);
bool IsAeadMethod(std::string_view name);
bool Is2022Method(std::string_view name);
bool IsStreamMethod(std::string_view name);

}  // namespace harlix::transport::shadowsocks::method
