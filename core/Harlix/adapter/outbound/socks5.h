// The "socks5" outbound: reaches destinations through a SOCKS5 server
// (CONNECT for TCP, UDP ASSOCIATE for UDP, user name and password
// authentication), optionally speaking TLS to the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::adapter::outbound {

struct Socks5Option {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool udp = false;
  bool skip_cert_verify = false;  // "skip-cert-verify"
  std::string fingerprint;
  std::string certificate;
  std::string private_key;  // "private-key"
};

HARLIX_STRUCTURE(Socks5Option, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(username, R"(proxy:"username,omitempty")"),
                 HARLIX_FIELD(password, R"(proxy:"password,omitempty")"), HARLIX_FIELD(tls, R"(proxy:"tls,omitempty")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"))

// The credentials of the user name and password method.
struct Socks5User {
  std::string username;
  std::string password;
};

// The client side of the SOCKS5 handshake on `c`: method negotiation (only
// user name and password when `user` is given, else only no authentication),
// the request `command` for `target`, and the reply. Returns the bound
// address of the reply; a reply code other than success fails with the
// code's SocksError.
Task<Result<transport::socks5::Addr>> ClientHandshake(net::NetConn& c, std::span<const std::uint8_t> target,
                                                      std::uint8_t command, const std::optional<Socks5User>& user);

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, component::ca::TLSConfigPtr tls_config);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  // TLS (when configured), then the CONNECT handshake for the destination.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  // A UDP association; it ends when the caller closes the packet connection
  // or the server ends the control connection, whichever comes first.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  // ClientHandshake bound to `ctx`: when ctx ends first, `c` is closed and
  // ctx's error is the result.
  Task<Result<transport::socks5::Addr>> ClientHandshakeContext(ContextPtr ctx, net::NetConnPtr c,
                                                               std::span<const std::uint8_t> target,
                                                               std::uint8_t command);
  Task<Result<constant::PacketConnPtr>> Associate(ContextPtr ctx, std::shared_ptr<constant::Dialer> dialer,
                                                  net::NetConnPtr control);

  Socks5Option option_;
  std::optional<Socks5User> user_;
  component::ca::TLSConfigPtr tls_config_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option);

}  // namespace harlix::adapter::outbound
