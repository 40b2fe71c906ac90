// The mieru client: a stored profile (user, servers with their ports,
// multiplexing level, handshake mode, dialer), start and stop, and the
// dials of sessions that carry one TCP connection or one UDP association
// each, every session on an underlay connection of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/transport/mieru/segment.h"

namespace harlix::transport::mieru {

// One port of a server: a single port, or a range text "begin-end" of which
// each underlay takes one at random.
struct PortBinding {
  int port = 0;
  std::string port_range;
  std::string protocol = "TCP";
};

using DialFunc = std::function<Task<Result<net::NetConnPtr>>(ContextPtr ctx, std::string address)>;

struct ClientProfile {
  std::string profile_name;
  std::string user_name;
  std::string password;
  // The server by IP address or by domain name (exactly one is set).
  std::string ip_address;
  std::string domain_name;
  std::vector<PortBinding> port_bindings;
  std::optional<int> multiplexing;    // 0 to 4: DEFAULT, OFF, LOW, MIDDLE, HIGH
  std::optional<int> handshake_mode;  // 0 to 2: DEFAULT, STANDARD, NO_WAIT
  DialFunc dialer;
};

inline constexpr int kHandshakeNoWait = 2;

// A destination: a host name, or an IP address in 4 or 16 bytes; and a port.
struct AddrSpec {
  std::string host;
  std::vector<std::uint8_t> ip;
  std::uint16_t port = 0;
};

// "begin-end" as two ports; nothing when the text is not two decimal numbers.
std::optional<std::pair<int, int>> BeginAndEndPort(const std::string& range);

class Client {
 public:
  Error StoreConfig(ClientProfile profile);
  Result<ClientProfile> LoadConfig() const;
  Error Start();
  Error Stop();
  bool IsRunning() const { return running_.load(); }

  // A session to `dest`: a TCP connection ("tcp") or a UDP association
  // ("udp") whose stream carries framed datagrams. Unless the handshake
  // mode is NO_WAIT the server's answer is awaited here.
  Task<Result<net::NetConnPtr>> Dial(ContextPtr ctx, std::string network, AddrSpec dest);

 private:
  mutable std::mutex mu_;
  std::optional<ClientProfile> profile_;
  Key key_{};
  std::atomic<bool> running_{false};
};

}  // namespace harlix::transport::mieru
