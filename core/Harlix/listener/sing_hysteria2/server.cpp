/*
 * Starts Hysteria2 servers from one configuration record and hands their traffic to a common
 * listener handler. Listener::New checks the settings, fills in defaults, writes the certificate
 * and key to a private folder and then opens one server per listen address, all with the same
 * settings and callbacks. A State held by shared pointer owns the servers and the folder name, so
 * Close can undo a start that got only part of the way. ConfigJSON renders the same record as text
 * for callers that need its keys.
 */
#include "Harlix/listener/sing_hysteria2/server.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/listener/sing_hysteria2/masquerade.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/hysteria2/server.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::sing_hysteria2 {
namespace inbound = adapter::inbound;
namespace h2 = transport::hysteria2;

struct Listener::State {
  sing::ListenerHandlerPtr handler;
  std::vector<std::unique_ptr<h2::Server>> servers;
  std::string key_dir;  // the PEM files the QUIC server reads; removed on Close
};

namespace {

constexpr std::string_view kDefaultName = "DEFAULT-HYSTERIA2";

// Empty pieces are dropped: ":443,,:8443" gives two addresses, and an empty string gives none, so
// New then returns a listener with no servers.
std::vector<std::string> SplitListen(const std::string& listen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = listen.find(',', start);
    const size_t end = comma == std::string::npos ? listen.size() : comma;
    if (end > start) out.push_back(listen.substr(start, end - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Writes the loaded pair as PEM files in a folder only this user reads.
Result<std::string> WriteKeyFiles(const component::ca::Certificate& pair) {
  // mkdtemp replaces the six X in place, so tmpl holds the real folder name afterwards, and it
  // creates the folder with mode 0700.
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-hy2-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Fail(Error::FromErrno(errno));
  auto write = [&](const std::string& name, auto&& fn) -> Error {
    const std::string path = tmpl + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return Error::FromErrno(errno);
    ::fchmod(fileno(f), 0600);
    const bool ok = fn(f);
    std::fclose(f);
    return ok ? Error() : Error::New("writing " + name);
  };
  Error e = write("cert.pem", [&](FILE* f) {
    for (const auto& c : pair.chain) {
      if (PEM_write_X509(f, c.get()) != 1) return false;
    }
    return true;
  });
  // An Error is true when it holds a failure, so the key is written only after the certificate
  // succeeded.
  if (!e) {
    e = write("key.pem", [&](FILE* f) {
      return PEM_write_PrivateKey(f, pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
  }
  if (e) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return Fail(e);
  }
  return tmpl;
}

}  // namespace

// Hysteria2Option::AddFields parses this text back and copies its keys except enable and listen,
// so a key added or renamed here changes the entry's JSON too. ordered_json keeps the keys in the
// order they are set.
std::string ConfigJSON(const Hysteria2Server& s) {
  nlohmann::ordered_json j;
  j["enable"] = s.enable;
  j["listen"] = s.listen;
  j["users"] = s.users;
  j["obfs"] = s.obfs;
  j["obfs-password"] = s.obfs_password;
  j["certificate"] = s.certificate;
  j["private-key"] = s.private_key;
  j["client-auth-type"] = s.client_auth_type;
  j["client-auth-cert"] = s.client_auth_cert;
  j["ech-key"] = s.ech_key;
  j["max-idle-time"] = s.max_idle_time;
  j["alpn"] = s.alpn;
  j["up"] = s.up;
  j["down"] = s.down;
  j["ignore-client-bandwidth"] = s.ignore_client_bandwidth;
  j["masquerade"] = s.masquerade;
  j["cwnd"] = s.cwnd;
  j["udp-mtu"] = s.udp_mtu;
  j["mux-option"] = {
      {"padding", s.mux_option.padding},
      {"brutal",
       {{"enabled", s.mux_option.brutal.enabled}, {"up", s.mux_option.brutal.up}, {"down", s.mux_option.brutal.down}}}};
  j["initial-stream-receive-window"] = s.initial_stream_receive_window;
  j["max-stream-receive-window"] = s.max_stream_receive_window;
  j["initial-connection-receive-window"] = s.initial_connection_receive_window;
  j["max-connection-receive-window"] = s.max_connection_receive_window;
  return j.dump();
}

Result<std::unique_ptr<Listener>> Listener::New(Hysteria2Server config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  // The defaults apply only when the caller brings no additions; a single one of its own replaces
  // both.
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto st = std::make_shared<State>();
  auto handler = sing::ListenerHandler::New(
      {tunnel, constant::Type::kHYSTERIA2, additions, std::chrono::seconds(300), config.mux_option});
  if (!handler.has_value()) return Fail(handler.error());
  st->handler = std::move(*handler);

  // No built-in certificate: a server without one is a configuration error.
  if (config.certificate.empty() || config.private_key.empty()) {
    return Fail(Error::New("hysteria2 needs a certificate and a private-key"));
  }
  auto tls = component::ca::LoadServerTLSConfig(
      {config.certificate, config.private_key, config.client_auth_type, config.client_auth_cert, config.ech_key});
  if (!tls.has_value()) return Fail(tls.error());
  if (tls->client_auth != component::ca::ClientAuthType::kNoClientCert) {
    return Fail(Error::New("hysteria2: client-auth-type is not supported"));
  }
  // With ECH keys the engine's own TLS answers every connection.
  auto ech = component::tls::QuicEchServer(*tls);
  if (!ech) return Fail(ech.error());

  h2::ServerConfig sc;
  if (!config.obfs.empty()) {
    // The password is checked first, so an unknown type without one reports the missing password.
    // With obfs empty, obfs_password has no effect.
    if (config.obfs_password.empty()) return Fail(Error::New("missing obfs password"));
    if (config.obfs != "salamander") return Fail(Errorf("unknown obfs type: %s", config.obfs));
    sc.salamander = config.obfs_password;
  }
  if (!config.masquerade.empty()) {
    auto m = NewMasquerade(config.masquerade);
    if (!m.has_value()) return Fail(m.error());
    sc.masquerade = std::move(*m);
  }
  // The sign is tested before the cast, because a negative int would turn into a huge size_t.
  sc.udp_mtu = config.udp_mtu > 0 ? static_cast<size_t>(config.udp_mtu) : 1197;
  // Zero means unset: the stream windows then get 8388608 bytes (8 MiB) and the connection windows
  // 20971520 (20 MiB).
  auto window = [](std::uint64_t v, std::uint64_t fallback) { return v > 0 ? v : fallback; };
  sc.quic.initial_stream_window = window(config.initial_stream_receive_window, 8388608);
  sc.quic.max_stream_window = window(config.max_stream_receive_window, 8388608);
  sc.quic.initial_connection_window = window(config.initial_connection_receive_window, 20971520);
  sc.quic.max_connection_window = window(config.max_connection_receive_window, 20971520);
  sc.quic.keep_alive_period = std::chrono::seconds(10);
  // The idle time-out the entry asks for; 30 s without one.
  sc.quic.max_idle_timeout = std::chrono::seconds(config.max_idle_time > 0 ? config.max_idle_time : 30);
  sc.send_bps = adapter::outbound::StringToBps(config.up).value_or(0);
  sc.recv_bps = adapter::outbound::StringToBps(config.down).value_or(0);
  sc.ignore_client_bandwidth = config.ignore_client_bandwidth;
  sc.cwnd = config.cwnd;
  sc.udp = true;
  sc.udp_timeout = std::chrono::seconds(300);
  // The map is turned round, from name to password into password to name. If two names share a
  // password, the one visited last keeps it.
  for (const auto& [name, password] : config.users) sc.users[password] = name;

  // The files are written only after the checks above, so settings refused there leave no key on
  // disk. Only the first certificate is used.
  auto dir = WriteKeyFiles(tls->certificates.front());
  if (!dir.has_value()) return Fail(dir.error());
  st->key_dir = *dir;
  sc.tls = {*dir + "/cert.pem", *dir + "/key.pem", config.alpn.empty() ? std::vector<std::string>{"h3"} : config.alpn};
  sc.tls.ech = std::move(*ech);

  h2::ServerHandler sh;
  // The callbacks hold the handler and not st, because st owns the servers that receive them and a
  // reference back to it could keep both alive.
  sing::ListenerHandlerPtr bridge = st->handler;
  sh.tcp = [bridge](std::string user, std::string address, net::NetConnPtr conn) -> Task<void> {
    auto dest = h2::ParseAddress(address);
    if (!dest.has_value()) {
      conn->Close();
      co_return;
    }
    sing::AddrRecord record;
    record.protocol = "hysteria2";
    record.source = conn->RemoteAddr();
    if (dest->Host().empty()) {
      record.destination = net::SocketAddr("tcp", dest->AddrPort());
    } else {
      record.destination = net::SocketAddr("tcp", dest->Host(), dest->Port());
    }
    inbound::Additions extra;
    extra.push_back(inbound::WithInUser(user));
    co_await bridge->NewConnection(conn, std::move(record), std::move(extra));
  };
  sh.udp = [bridge](std::string user, std::shared_ptr<h2::UDPSession> s) -> Task<void> {
    // The destination stays unset here, unlike for TCP; the session is passed on as a packet
    // connection.
    sing::AddrRecord record;
    record.protocol = "hysteria2";
    record.source = s->RemoteAddr();
    inbound::Additions extra;
    extra.push_back(inbound::WithInUser(user));
    auto pc = net::packet::NewEnhancePacketConn(s);
    co_await bridge->NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
  };

  // l shares st with this function, so servers added below are in reach of l->Close() if a later
  // address fails.
  std::unique_ptr<Listener> l(new Listener(config, st));
  for (const std::string& address : SplitListen(config.listen)) {
    auto sock = inbound::ListenPacketContext("udp", address);
    if (!sock.has_value()) {
      l->Close();
      return Fail(sock.error());
    }
    if (Error e = common::sockopt::UDPReuseaddr(**sock)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    // sc and sh are passed without std::move, since the next address needs them again.
    auto server = h2::Server::New(*sock, sc, sh);
    // On failure there is no server in st for this address, so l->Close() would not reach its
    // socket and it is closed separately.
    if (!server.has_value()) {
      (*sock)->Close();
      l->Close();
      return Fail(server.error());
    }
    st->servers.push_back(std::move(*server));
  }
  return l;
}

Listener::~Listener() { Close(); }

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : st_->servers) out.push_back(s->Addr().String());
  return out;
}

Error Listener::Close() {
  Error last;
  for (auto& s : st_->servers) {
    // One failing server doesn't stop the rest from being closed; of several errors the last is
    // returned.
    if (Error e = s->Close()) last = e;
  }
  if (!st_->key_dir.empty()) {
    std::error_code ec;
    // std::exchange empties key_dir, so a second Close, such as the destructor's, skips this step.
    std::filesystem::remove_all(std::exchange(st_->key_dir, ""), ec);
  }
  return last;
}

}  // namespace harlix::listener::sing_hysteria2

#pragma GCC diagnostic pop
