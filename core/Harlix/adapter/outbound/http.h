// The "http" outbound: reaches destinations through an HTTP proxy with the
// CONNECT method, optionally speaking TLS to the proxy. TCP only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/component/ca/config.h"

namespace harlix::adapter::outbound {

struct HttpOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  std::string sni;
  bool skip_cert_verify = false;  // "skip-cert-verify"
  std::string fingerprint;
  std::string certificate;
  std::string private_key;  // "private-key"
  std::map<std::string, std::string> headers;
};

HARLIX_STRUCTURE(HttpOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(username, R"(proxy:"username,omitempty")"),
                 HARLIX_FIELD(password, R"(proxy:"password,omitempty")"), HARLIX_FIELD(tls, R"(proxy:"tls,omitempty")"),
                 HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(headers, R"(proxy:"headers,omitempty")"))

// The User-Agent of every CONNECT request.
inline constexpr const char* kHttpConnectUserAgent = "HTTP-Client/1.1";

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, component::ca::TLSConfigPtr tls_config);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  // TLS (when configured), then the CONNECT exchange for the destination.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }
  constant::ProxyInfo ProxyInfo() const override;

  // The CONNECT request text for `metadata`'s destination; an error instead
  // of a request whose destination or header would break its lines.
  Result<std::string> ConnectRequest(const constant::Metadata& metadata) const;

 private:
  Task<Error> ShakeHandContext(ContextPtr ctx, net::NetConnPtr c, const constant::MetadataPtr& metadata);

  std::string user_;
  std::string pass_;
  component::ca::TLSConfigPtr tls_config_;
  HttpOption option_;
};

// Builds the adapter; a TLS configuration that cannot be completed (bad
// pin, unreadable certificate or key) is returned as the error.
Result<std::shared_ptr<Http>> NewHttp(HttpOption option);

}  // namespace harlix::adapter::outbound
