// The AnyTLS outbound (proxy entry type "anytls"): every connection is a
// stream on a pooled TLS session to the server; UDP flows ride such a
// stream as UDP-over-TCP version 2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/transport/anytls/client.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::adapter::outbound {

struct AnyTLSOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string password;
  std::vector<std::string> alpn;
  std::string sni;
  std::optional<ECHOptions> ech_opts;
  std::string client_fingerprint;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  bool udp = false;
  int idle_session_check_interval = 0;
  int idle_session_timeout = 0;
  int min_idle_session = 0;
};
HARLIX_STRUCTURE(AnyTLSOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(password, R"(proxy:"password")"), HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
                 HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"), HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
                 HARLIX_FIELD(client_fingerprint, R"(proxy:"client-fingerprint,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(idle_session_check_interval, R"(proxy:"idle-session-check-interval,omitempty")"),
                 HARLIX_FIELD(idle_session_timeout, R"(proxy:"idle-session-timeout,omitempty")"),
                 HARLIX_FIELD(min_idle_session, R"(proxy:"min-idle-session,omitempty")"))

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option, transport::vmess::TLSConfig tls);
  ~AnyTLS() override;

  // A stream on a pooled session that has sent the destination.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // A UDP-over-TCP version 2 flow on such a stream.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes every session of the pool.
  Error Close() override;

 private:
  // TCP through the dial options (and `dialer-proxy`), then TLS.
  Task<Result<net::NetConnPtr>> DialSession(ContextPtr ctx);

  AnyTLSOption option_;
  transport::vmess::TLSConfig tls_;
  std::unique_ptr<transport::anytls::Client> client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace harlix::adapter::outbound
