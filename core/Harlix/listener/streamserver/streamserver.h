// The transports the VMess, VLESS and Trojan servers share: TCP listeners
// on one or more addresses, each connection optionally behind TLS (with the
// server's certificate) or REALITY, and optionally carried in WebSocket
// (HTTP/1.1 upgrade on one path) or in the gRPC tunnel (HTTP/2, with or
// without TLS). The protocol server only sees the resulting streams.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/auth_server.h"
#include "Harlix/listener/sing/sing.h"

namespace harlix::listener::streamserver {

// The transport keys of a server's settings.
struct Transport {
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  config::RealityConfig reality_config;
};

// The REALITY settings as the listeners section writes them.
nlohmann::ordered_json RealityJSON(const config::RealityConfig& r);
// Adds the transport keys ("ws-path" … "reality-config") to `j`.
void AddTransportFields(nlohmann::ordered_json& j, const Transport& t);

// The "MuxOption" value of a VMess, VLESS or Trojan server's settings text.
nlohmann::ordered_json MuxOptionJSON(const sing::MuxOption& m);

// The bridge into the tunnel of a stream protocol server, with `additions`;
// a server given none takes `default_name` as its inbound name and no
// special rules.
Result<sing::ListenerHandlerPtr> NewHandler(std::shared_ptr<constant::Tunnel> tunnel, constant::Type type,
                                            adapter::inbound::Additions additions, std::string_view default_name,
                                            const sing::MuxOption& mux_option);

// Serves one decoded stream to its end; owns it. The stream has the
// handshake deadline of the accepted connection still set when it comes
// straight from TCP, TLS or REALITY; the handler clears it once the
// protocol's request is read.
using ConnHandler = std::function<Task<void>(net::NetConnPtr)>;

class Server {
 public:
  struct State;

  // Loads the TLS or REALITY settings ("certificate is unavailable in
  // reality", "client-auth is unavailable in reality" and the loading
  // errors), then opens every address of `listen` (separated by ","). When
  // a listener would carry the protocol in the clear and `plain_refusal` is
  // not empty, creation fails with that text. Whatever was opened before a
  // failure is closed again.
  static Result<std::unique_ptr<Server>> New(const std::string& listen, const Transport& transport,
                                             std::shared_ptr<constant::Tunnel> tunnel, ConnHandler handler,
                                             const std::string& plain_refusal);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound addresses, in the order of `listen`.
  std::vector<std::string> AddrList() const;
  // Closes the listening sockets; connections already served go on.
  Error Close();

  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The addresses of a server joined by ","; empty without one.
std::string JoinAddrs(const std::vector<std::string>& addrs);

}  // namespace harlix::listener::streamserver
