#include "Harlix/listener/shadowsocks/server.h"

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/listener/inbound/listen_list.h"
#include "Harlix/listener/shadowsocks/salt_filter.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowtls/shadowtls.h"
#include "Harlix/transport/socks5/socks5.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::shadowsocks {
namespace {

namespace method = transport::shadowsocks::method;
namespace socks5 = transport::socks5;
namespace inbound = adapter::inbound;

constexpr std::string_view kDefaultName = "DEFAULT-SHADOWSOCKS";

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "none" and the published AEAD and 2022 lists, compared exactly: the
// methods the ShadowTLS and KCP layers serve.
bool PublishedMethod(std::string_view cipher) {
  return method::IsNone(cipher) || method::IsAeadMethod(cipher) || method::Is2022Method(cipher);
}

// Whether `host` could name a handshake server: an IP address or a domain
// name of letters, digits, dashes and dots.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (netip::Addr::Parse(host)) return true;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return host.front() != '.' && host.back() != '.';
}

// A connection to a handshake server through the engine.
Task<Result<net::NetConnPtr>> DialHandshakeServer(std::shared_ptr<constant::Tunnel> tunnel,
                                                  ShadowTLSHandshakeOptions target, ContextPtr ctx) {
  sing::Dialer dialer(std::move(tunnel), target.proxy);
  co_return co_await dialer.DialContext(std::move(ctx), "tcp", target.dest);
}

// The ShadowTLS service of a server record: the users, and the handshake
// server each client hello is relayed to (by its server name for versions
// above 1, then by wildcard SNI, else the default one), reached through the
// engine with the proxy each names.
Result<transport::shadowtls::ServerConfig> ShadowTLSService(const ShadowTLS& st,
                                                            std::shared_ptr<constant::Tunnel> tunnel) {
  namespace shadowtls = transport::shadowtls;
  shadowtls::ServerConfig cfg;
  cfg.version = st.version;
  cfg.password = st.password;
  for (const auto& u : st.users) cfg.users.push_back({u.name, u.password});
  cfg.strict_mode = st.strict_mode;
  if (Error e = shadowtls::CheckServerConfig(cfg)) return Fail(e);
  const std::string wildcard = st.wildcard_sni == "authed" || st.wildcard_sni == "all" ? st.wildcard_sni : "";
  const auto host = netip::SplitHostPort(st.handshake.dest);
  if (wildcard.empty() && (!host.has_value() || !ValidHost(host->first))) {
    return Fail(Error::New("missing default handshake information"));
  }
  std::map<std::string, ShadowTLSHandshakeOptions> per_sni;
  if (st.version > 1) per_sni = st.handshake_for_server_name;
  // The choice is made outside the coroutine: GCC 12 destroys a
  // coroutine lambda's by-value parameters twice.
  cfg.dial = [tunnel, per_sni = std::move(per_sni), fallback = st.handshake, wildcard](
                 ContextPtr ctx, std::string server_name, bool authed) {
    ShadowTLSHandshakeOptions target = fallback;
    if (auto it = per_sni.find(server_name); it != per_sni.end()) {
      target = it->second;
    } else if (!server_name.empty() && (wildcard == "all" || (wildcard == "authed" && authed))) {
      target.dest = server_name + ":443";
    }
    return DialHandshakeServer(tunnel, std::move(target), std::move(ctx));
  };
  return cfg;
}

// The method by name: "none" and the published AEAD and 2022 lists exactly,
// anything else through the case-insensitive cipher table.
Result<method::MethodPtr> ChooseMethod(const ShadowsocksServer& s) {
  if (PublishedMethod(s.cipher)) return method::CreateMethod(s.cipher, s.password);
  auto cipher = transport::shadowsocks::core::PickCipher(s.cipher, {}, s.password);
  if (!cipher.has_value()) return Fail(cipher.error());
  return method::MethodFromCipher(s.cipher, *cipher);
}

// Seals a reply, the address it came from in front, with `codec`.
std::shared_ptr<const udpserver::Encoder> MakeEncoder(std::shared_ptr<const method::DatagramCodec> codec) {
  return std::make_shared<const udpserver::Encoder>(
      [codec = std::move(codec)](std::span<const std::byte> data,
                                 const net::SocketAddr& from) -> Result<std::vector<std::uint8_t>> {
        const socks5::Addr addr = socks5::ParseAddrToSocksAddr(from);
        if (addr.empty()) return Fail(Error::New("address is invalid"));
        std::vector<std::uint8_t> out(codec->Front() + addr.size() + data.size() + codec->Rear());
        std::memcpy(out.data() + codec->Front(), addr.data(), addr.size());
        if (!data.empty()) std::memcpy(out.data() + codec->Front() + addr.size(), data.data(), data.size());
        auto sealed = codec->Seal(std::as_writable_bytes(std::span(out)), addr.size() + data.size());
        if (!sealed.has_value()) return Fail(sealed.error());
        // The sealed datagram starts at the front of the buffer.
        out.resize(sealed->size());
        return out;
      });
}

}  // namespace

struct Listener::State {
  std::atomic<bool> closed{false};
  method::MethodPtr method;
  sing::ListenerHandlerPtr handler;
  inbound::Additions additions;
  SaltFilter salts;
  std::optional<transport::shadowtls::ServerConfig> shadow_tls;
  // The KCP serving loops; stopped and awaited with the listener.
  TaskGroup tasks;
};

std::string ConfigJSON(const ShadowsocksServer& s) {
  nlohmann::ordered_json j;
  j["Enable"] = s.enable;
  j["Listen"] = s.listen;
  j["Password"] = s.password;
  j["Cipher"] = s.cipher;
  j["Udp"] = s.udp;
  j["MuxOption"] = {
      {"padding", s.mux_option.padding},
      {"brutal",
       {{"enabled", s.mux_option.brutal.enabled}, {"up", s.mux_option.brutal.up}, {"down", s.mux_option.brutal.down}}}};
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : s.shadow_tls.users) users.push_back({{"Name", u.name}, {"Password", u.password}});
  nlohmann::ordered_json per_sni = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.shadow_tls.handshake_for_server_name) per_sni[k] = {{"Dest", v.dest}, {"Proxy", v.proxy}};
  j["ShadowTLS"] = {{"Enable", s.shadow_tls.enable},
                    {"Version", s.shadow_tls.version},
                    {"Password", s.shadow_tls.password},
                    {"Users", users},
                    {"Handshake", {{"Dest", s.shadow_tls.handshake.dest}, {"Proxy", s.shadow_tls.handshake.proxy}}},
                    {"HandshakeForServerName", per_sni},
                    {"StrictMode", s.shadow_tls.strict_mode},
                    {"WildcardSNI", s.shadow_tls.wildcard_sni}};
  const transport::kcptun::Config& k = s.kcp_tun.config;
  j["KcpTun"] = {{"Enable", s.kcp_tun.enable},
                 {"Key", k.Key},
                 {"Crypt", k.Crypt},
                 {"Mode", k.Mode},
                 {"Conn", k.Conn},
                 {"AutoExpire", k.AutoExpire},
                 {"ScavengeTTL", k.ScavengeTTL},
                 {"MTU", k.MTU},
                 {"SndWnd", k.SndWnd},
                 {"RcvWnd", k.RcvWnd},
                 {"DataShard", k.DataShard},
                 {"ParityShard", k.ParityShard},
                 {"DSCP", k.DSCP},
                 {"NoComp", k.NoComp},
                 {"AckNodelay", k.AckNodelay},
                 {"NoDelay", k.NoDelay},
                 {"Interval", k.Interval},
                 {"Resend", k.Resend},
                 {"NoCongestion", k.NoCongestion},
                 {"SockBuf", k.SockBuf},
                 {"SmuxVer", k.SmuxVer},
                 {"SmuxBuf", k.SmuxBuf},
                 {"StreamBuf", k.StreamBuf},
                 {"KeepAlive", k.KeepAlive}};
  return j.dump();
}

Result<std::tuple<std::string, std::string, std::string>> ParseSSURL(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    return Fail(Error::New("parse \"" + std::string(text) + "\": missing protocol scheme", ErrorKind::kInvalid));
  }
  std::string_view rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string cipher, password;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = rest.substr(0, at);
    const size_t colon = user.find(':');
    cipher = PercentDecode(user.substr(0, colon));
    if (colon != std::string_view::npos) password = PercentDecode(user.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  return std::tuple{std::string(rest), std::move(cipher), std::move(password)};
}

Result<std::unique_ptr<Listener>> Listener::New(ShadowsocksServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName(std::string(kDefaultName)), inbound::WithSpecialRules("")};
  auto m = ChooseMethod(config);
  if (!m.has_value()) return Fail(m.error());
  auto handler = sing::ListenerHandler::New(
      {tunnel, constant::Type::kSHADOWSOCKS, additions, std::chrono::seconds(300), config.mux_option});
  if (!handler.has_value()) return Fail(handler.error());

  // KCP serves the methods of the published lists; a method of the legacy
  // cipher table is served on plain TCP and UDP whatever kcp-tun says.
  std::shared_ptr<transport::kcptun::Server> kcp;
  if (config.kcp_tun.enable && PublishedMethod(config.cipher)) {
    auto server = transport::kcptun::Server::New(config.kcp_tun.config);
    if (!server.has_value()) return Fail(server.error());
    kcp = std::move(*server);
    config.udp = true;
  }

  auto state = std::make_shared<State>();
  if (config.shadow_tls.enable && PublishedMethod(config.cipher)) {
    auto st = ShadowTLSService(config.shadow_tls, tunnel);
    if (!st.has_value()) return Fail(st.error());
    state->shadow_tls = std::move(*st);
  }
  state->method = std::move(*m);
  state->handler = std::move(*handler);
  state->additions = std::move(additions);
  std::unique_ptr<Listener> l(new Listener(config, state));

  for (const std::string& address : listener::inbound::SplitListen(config.listen)) {
    if (kcp) {
      // The address's UDP socket carries KCP sessions, whose streams are
      // Shadowsocks connections; nothing else listens there.
      auto pc = inbound::ListenPacketContext("udp", address);
      if (!pc.has_value()) {
        l->Close();
        return Fail(pc.error());
      }
      if (Error e = common::sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
      l->kcp_sockets_.push_back(*pc);
      state->tasks.Spawn(
          [](std::shared_ptr<transport::kcptun::Server> kcp, std::shared_ptr<common::socket::UdpConn> pc,
             std::shared_ptr<State> state) -> Task<void> {
            auto serve = [state](net::NetConnPtr c) { return ServeConn(state, std::move(c)); };
            (void)co_await kcp->Serve(pc, std::move(serve));
          }(kcp, *pc, state),
          "shadowsocks kcp");
      continue;
    }
    if (config.udp) {
      // Each datagram is opened in place in its pooled buffer; a reply is
      // sealed with the address it came from in front, by the codec the
      // opening named (the method's own, or the client's 2022 session).
      const method::DatagramCodec* shared_codec = &state->method->Codec();
      auto shared_encode = MakeEncoder(std::shared_ptr<const method::DatagramCodec>(state->method, shared_codec));
      udpserver::Receive receive = [state, tunnel, shared_codec, shared_encode](
                                       const std::shared_ptr<udpserver::Replier>& replier, common::pool::Bytes buf,
                                       size_t n, net::SocketAddr from) {
        auto opened = state->method->OpenServerDatagram(std::span(buf.data(), n));
        const std::span<const std::uint8_t> view =
            opened.has_value()
                ? std::span(reinterpret_cast<const std::uint8_t*>(opened->plain.data()), opened->plain.size())
                : std::span<const std::uint8_t>();
        const auto target = socks5::SplitAddr(view);
        if (target.empty()) {
          // Undecipherable, replayed or without a valid address: dropped
          // silently.
          common::pool::Put(std::move(buf));
          return;
        }
        auto encode = opened->reply.get() == shared_codec ? shared_encode : MakeEncoder(std::move(opened->reply));
        const socks5::Addr dest(target.begin(), target.end());
        const auto payload = std::as_bytes(view.subspan(target.size()));
        auto packet =
            std::make_shared<udpserver::Packet>(replier, std::move(encode), std::move(buf), payload, std::move(from));
        auto metadata = inbound::NewPacket(dest, *packet, constant::Type::kSHADOWSOCKS, state->additions);
        tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
      };
      auto u = udpserver::Server::Listen(address, std::move(receive));
      if (!u.has_value()) {
        l->Close();
        return Fail(u.error());
      }
      if (Error e = common::sockopt::UDPReuseaddr(*(*u)->conn()))
        log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
      l->udp_listeners_.push_back(std::move(*u));
    }
    common::socket::SpreadListener::Serve serve = [state](std::shared_ptr<common::socket::TcpConn> raw) {
      return ServeConn(state, std::move(raw));
    };
    auto t = inbound::ListenContext("tcp", address, std::move(serve));
    if (!t.has_value()) {
      l->Close();
      return Fail(t.error());
    }
    l->listeners_.push_back(std::move(*t));
  }
  return l;
}

// One client connection: decipher, read the target, hand it on. A free
// function, so the task owns what it uses (a coroutine lambda would keep
// only a pointer to its captures, which live in the listener).
Task<void> Listener::ServeConn(std::shared_ptr<State> state, net::NetConnPtr raw) {
  auto salt_check = [state](std::span<const std::uint8_t> salt) { return state->salts.CheckAndAdd(salt); };
  inbound::SetHandshakeDeadline(*raw);
  net::NetConnPtr inner = raw;
  inbound::Additions extra;
  if (state->shadow_tls) {
    auto accepted = co_await transport::shadowtls::Serve(Context::Background(), raw, *state->shadow_tls);
    if (!accepted.has_value()) {
      if (accepted.error() == transport::shadowtls::ErrFallback()) log::Warnln("fallback connection");
      raw->Close();
      co_return;
    }
    inner = std::move(accepted->conn);
    if (!accepted->user.empty()) extra.push_back(inbound::WithInUser(accepted->user));
  }
  // The cipher's reader takes its buffers at its first read: a client
  // that has sent nothing yet holds none.
  if (auto ready = co_await net::WaitFirstBytes(*inner); !ready || !*ready) {
    inner->Close();
    co_return;
  }
  net::NetConnPtr conn = state->method->ServerConn(inner, salt_check);
  auto target = co_await socks5::ReadAddr(*conn);
  if (!target.has_value()) {
    // A wrong key, garbage or a replayed salt: the connection is closed
    // without any answer.
    conn->Close();
    co_return;
  }
  raw->SetDeadline(kNoDeadline);
  co_await state->handler->HandleSocket(*target, std::move(conn), std::move(extra));
}

Listener::~Listener() { Close(); }

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& t : listeners_) out.push_back(t->Addr().String());
  for (const auto& u : udp_listeners_) out.push_back(u->Address());
  for (const auto& k : kcp_sockets_) out.push_back(k->LocalAddr().String());
  return out;
}

Error Listener::Close() {
  state_->closed = true;
  state_->tasks.Stop();
  Error last;
  for (auto& t : listeners_) {
    if (Error e = t->Close()) last = e;
  }
  for (auto& u : udp_listeners_) {
    if (Error e = u->Close()) last = e;
  }
  for (auto& k : kcp_sockets_) {
    if (Error e = k->Close()) last = e;
  }
  return last;
}

void Listener::WaitBlocking() {
  for (auto& t : listeners_) t->WaitBlocking();
  for (auto& u : udp_listeners_) u->WaitBlocking();
  state_->tasks.WaitBlocking();
}

}  // namespace harlix::listener::shadowsocks

#pragma GCC diagnostic pop
